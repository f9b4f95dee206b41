// The diagnostic archive lease: one lease per process on the published
// archive of the last valid bundle, holding archive.lock until released.
// The registry's lock covers only the slot's checks and changes, never the
// archive check itself (up to its 60-second budget).

#include <string>

#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/local_diagnostics/answers.h"
#include "diagnostics/local_diagnostics/internal/registry.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"

namespace vx::diagnostics::local_diagnostics {
namespace {

using internal::LeaseAcquiring;
using internal::LeaseHeld;
using internal::registry;

constexpr std::size_t kIdBytes = 36;

std::string code_answer(std::string_view code) { return error_answer(code, local_diagnostics_code_retryable(code)); }

// The id argument (1 to 36 bytes, as its caller has checked): exactly a
// hyphenated UUID.
std::optional<std::string> read_id(const char* text, std::size_t length) {
  std::string id(text, length);
  if (!is_hyphenated_uuid(id)) return std::nullopt;
  return id;
}

// Puts an acquisition that did not finish back to empty.
void abandon(const std::string& lease_id) {
  auto state = registry().lock();
  if (!state) return;
  auto& slot = (*state)->lease;
  if (auto* acquiring = std::get_if<LeaseAcquiring>(&slot); acquiring && acquiring->lease_id == lease_id) {
    slot = std::monostate{};
  }
}

std::string acquire(const char* text, std::size_t length) {
  if (text == nullptr || length == 0 || length > kIdBytes) return code_answer("invalid_request");
  (void)registry();
  auto bundle_id = read_id(text, length);
  if (!bundle_id) return code_answer("invalid_request");
  auto context = internal::local_diagnostics_context(false);
  if (!context.ok()) return code_answer(context.error());
  auto snapshot = bundle::read_bundle_snapshot(**context);
  if (!snapshot.ok()) return code_answer(local_diagnostics_error_code(snapshot.error()));
  if (!snapshot->last_valid_archive || snapshot->last_valid_archive->bundle_id != *bundle_id) {
    return code_answer("stale_bundle");
  }
  const std::string lease_id = internal::new_lease_id();
  if (lease_id.empty()) return code_answer("operation_failed");
  {
    auto state = registry().lock();
    if (!state) return code_answer("operation_failed");
    if (!std::holds_alternative<std::monostate>((*state)->lease)) return code_answer("archive_busy");
    (*state)->lease = LeaseAcquiring{lease_id};
  }
  // Every way out before the lease is held, a fault included, empties the slot.
  struct Abandon {
    const std::string& id;
    bool armed = true;
    ~Abandon() {
      if (armed) abandon(id);
    }
  } abandon_on_exit{lease_id};
  auto hold = bundle::check_archive_lease(**context, *bundle_id);
  if (!hold.ok()) return code_answer(local_diagnostics_error_code(hold.error()));
  auto shared = std::make_shared<bundle::PublishedArchiveHold>(std::move(hold).value());
  const std::string path = shared->path.string();
  if (!is_valid_utf8(path)) return code_answer("operation_failed");
  std::string answer = "{\"ok\":true,\"leaseId\":";
  json::append_json_string(answer, lease_id);
  answer += ",\"path\":";
  json::append_json_string(answer, path);
  answer += "}";
  if (answer.size() >= kLeaseAnswerLimit) return code_answer("operation_failed");
  {
    auto state = registry().lock();
    if (!state) return code_answer("operation_failed");
    // Nothing but this acquisition moves the slot on from its acquiring state.
    (*state)->lease = LeaseHeld{lease_id, std::move(shared)};
    abandon_on_exit.armed = false;
  }
  return answer;
}

std::string release(const char* text, std::size_t length) {
  if (text == nullptr || length == 0 || length > kIdBytes) return code_answer("invalid_request");
  (void)registry();
  auto lease_id = read_id(text, length);
  if (!lease_id) return code_answer("invalid_request");
  std::shared_ptr<bundle::PublishedArchiveHold> hold;
  {
    auto state = registry().lock();
    if (!state) return code_answer("operation_failed");
    auto& slot = (*state)->lease;
    auto* held = std::get_if<LeaseHeld>(&slot);
    if (held == nullptr || held->lease_id != *lease_id) return code_answer("invalid_lease");
    hold = std::move(held->hold);
    slot = std::monostate{};
  }
  hold.reset();  // closing the lock file ends the lock
  return "{\"ok\":true}";
}


}  // namespace
}  // namespace vx::diagnostics::local_diagnostics

using namespace vx::diagnostics::local_diagnostics;

extern "C" char* local_diagnostics_acquire_lease(const char* bundle_id, std::size_t length) {
  prepare_native_panic_answer();
  return vx::ffi_guard([&] { return vx::ffi_into_c_string(acquire(bundle_id, length)); },
                       [] { return native_panic_answer(); });
}

extern "C" char* local_diagnostics_release_lease(const char* lease_id, std::size_t length) {
  prepare_native_panic_answer();
  return vx::ffi_guard([&] { return vx::ffi_into_c_string(release(lease_id, length)); },
                       [] { return native_panic_answer(); });
}
