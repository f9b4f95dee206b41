// The probe request registry: ids and owners from one counter, request states
// (Created, Running, Finished), the cancel signal a running probe watches,
// and the run of a submitted probe on the server-selection runtime.
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/ffi.h"
#include "common/utf8.h"
#include "selection/cancel_signal.h"
#include "selection/line_probe.h"
#include "selection/ping/shared_runtime.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kInvalidRequest = "probe_request_invalid";
constexpr std::string_view kAlreadyRun = "probe_request_already_run";
constexpr std::string_view kCancelled = "probe_cancelled";
constexpr std::string_view kBadParams = "params_json is null or invalid";
constexpr std::string_view kParamsPrefix = "invalid params JSON: ";
constexpr std::string_view kSerializationPrefix = "serialization failed: ";
constexpr std::string_view kInternalFault = "probe_internal_error";
constexpr std::size_t kMaxOutstanding = 18;

enum class RequestState { created, running, finished };

struct RequestEntry {
  RequestState state = RequestState::created;
  std::shared_ptr<CancelSignal> signal = CancelSignal::make();
  bool cancelled = false;
};

struct Owner {
  bool closed = false;
  std::map<std::uint64_t, RequestEntry> requests;
};

class ProbeRequestRegistry {
 public:
  std::uint64_t open_owner() {
    std::lock_guard lock(mutex_);
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) return 0;
    const std::uint64_t handle = ++next_id_;
    owners_.emplace(handle, Owner{});
    return handle;
  }

  std::uint64_t create(std::uint64_t owner_handle) {
    std::lock_guard lock(mutex_);
    if (ended_) return 0;
    auto owner = owners_.find(owner_handle);
    if (owner == owners_.end() || owner->second.closed) return 0;
    if (owner->second.requests.size() >= kMaxOutstanding) return 0;
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) return 0;
    const std::uint64_t id = ++next_id_;
    owner->second.requests.emplace(id, RequestEntry{});
    return id;
  }

  // Marks the request Running and hands out its subscription; the error
  // message when it cannot run.
  Result<CancelSubscription, std::string_view> begin_run(std::uint64_t owner_handle, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    RequestEntry* entry = find(owner_handle, id);
    if (entry == nullptr) return kInvalidRequest;
    if (entry->state != RequestState::created) return kAlreadyRun;
    entry->state = RequestState::running;
    return CancelSubscription(entry->signal);
  }

  void finish_run(std::uint64_t owner_handle, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (RequestEntry* entry = find(owner_handle, id)) entry->state = RequestState::finished;
  }

  std::int32_t take(std::uint64_t owner_handle, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto owner = owners_.find(owner_handle);
    if (owner == owners_.end()) return 0;
    auto request = owner->second.requests.find(id);
    if (request == owner->second.requests.end() || request->second.state == RequestState::running) return 0;
    const bool cancelled = request->second.cancelled;
    request->second.signal->close_sender();
    owner->second.requests.erase(request);
    if (owner->second.closed && owner->second.requests.empty()) owners_.erase(owner);
    return cancelled ? 2 : 1;
  }

  bool cancel(std::uint64_t owner_handle, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    RequestEntry* entry = find(owner_handle, id);
    if (entry == nullptr) return false;
    entry->cancelled = true;
    entry->signal->raise();
    return true;
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto& [handle, owner] : owners_) {
      for (auto& [id, entry] : owner.requests) {
        entry.cancelled = true;
        entry.signal->raise();
      }
    }
  }

  void close(std::uint64_t owner_handle) {
    std::lock_guard lock(mutex_);
    auto owner = owners_.find(owner_handle);
    if (owner == owners_.end()) return;
    owner->second.closed = true;
    for (auto& [id, entry] : owner->second.requests) {
      entry.cancelled = true;
      entry.signal->raise();
    }
    if (owner->second.requests.empty()) owners_.erase(owner);
  }

 private:
  RequestEntry* find(std::uint64_t owner_handle, std::uint64_t id) {
    auto owner = owners_.find(owner_handle);
    if (owner == owners_.end()) return nullptr;
    auto request = owner->second.requests.find(id);
    return request == owner->second.requests.end() ? nullptr : &request->second;
  }

  std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Owner> owners_;
};

ProbeRequestRegistry& registry() {
  static ProbeRequestRegistry* instance = new ProbeRequestRegistry;
  return *instance;
}

std::mutex g_params_read_hook_mutex;
std::function<void()> g_params_read_hook;

void run_params_read_hook() {
  std::lock_guard lock(g_params_read_hook_mutex);
  if (g_params_read_hook) g_params_read_hook();
}

// Marks the request Finished on every way out of a run.
class ProbeRunGuard {
 public:
  ProbeRunGuard(std::uint64_t owner, std::uint64_t id) : owner_(owner), id_(id) {}
  ~ProbeRunGuard() { registry().finish_run(owner_, id_); }
  ProbeRunGuard(const ProbeRunGuard&) = delete;
  ProbeRunGuard& operator=(const ProbeRunGuard&) = delete;

 private:
  std::uint64_t owner_;
  std::uint64_t id_;
};

std::string run_probe(std::uint64_t owner, std::uint64_t id, const char* params_json) {
  auto begun = registry().begin_run(owner, id);
  if (!begun.ok()) return selection_error_object(begun.error());
  ProbeRunGuard guard(owner, id);
  const CancelSubscription cancel = *begun;
  if (cancel.signal()->raised()) return selection_error_object(kCancelled);
  // A cancel raised while the run reads its parameters or leases the runtime
  // wins over the fault it met there, as it wins over the probe's outcome.
  auto failed = [&cancel](std::string message) {
    return selection_error_object(cancel.signal()->raised() ? std::string(kCancelled) : std::move(message));
  };
  if (params_json == nullptr || !is_valid_utf8(params_json)) return failed(std::string(kBadParams));
  auto params = read_probe_lines_params(params_json);
  run_params_read_hook();
  if (!params.ok()) return failed(std::string(kParamsPrefix) + params.error());
  auto lease = ping::server_selection_runtime().acquire();
  if (!lease.ok()) return failed(lease.error().message);

  auto wrapped = [](ProbeLinesParams params, CancelSubscription cancel)
      -> asio::awaitable<std::optional<Result<ProbeLinesResult, std::string>>> {
    auto probing = probe_lines(std::move(params), std::move(cancel));
    co_return co_await std::move(probing);
  };
  auto outcome = asio::co_spawn(asio::make_strand(lease->executor), wrapped(std::move(params).value(), cancel),
                                asio::use_future)
                     .get();
  lease->usage.release();

  if (cancel.signal()->raised()) return selection_error_object(kCancelled);
  if (!outcome->ok()) return selection_error_object(outcome->error());
  try {
    return write_probe_lines_result(**outcome);
  } catch (const std::exception& e) {
    return selection_error_object(std::string(kSerializationPrefix) + e.what());
  }
}

}  // namespace
}  // namespace vx::selection

void vx::selection::end_probes_for_exit() { registry().end(); }

void vx::selection::set_probe_params_read_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(g_params_read_hook_mutex);
  g_params_read_hook = std::move(hook);
}

using vx::selection::registry;

extern "C" std::uint64_t server_selection_open_probe_owner(void) {
  return vx::ffi_guard([] { return registry().open_owner(); }, [] { return std::uint64_t{0}; });
}

extern "C" std::uint64_t server_selection_create_probe_request(std::uint64_t owner) {
  return vx::ffi_guard([&] { return registry().create(owner); }, [] { return std::uint64_t{0}; });
}

extern "C" char* server_selection_probe_lines(std::uint64_t owner, std::uint64_t request_id, const char* params_json) {
  return vx::ffi_guard([&] { return vx::ffi_into_c_string(vx::selection::run_probe(owner, request_id, params_json)); },
                       []() -> char* {
                         try {
                           return vx::ffi_into_c_string(
                               vx::selection::selection_error_object(vx::selection::kInternalFault));
                         } catch (...) {
                           return nullptr;
                         }
                       });
}

extern "C" std::int32_t server_selection_take_probe_request(std::uint64_t owner, std::uint64_t request_id) {
  return vx::ffi_guard([&] { return registry().take(owner, request_id); }, [] { return std::int32_t{0}; });
}

extern "C" bool server_selection_cancel_probe(std::uint64_t owner, std::uint64_t request_id) {
  return vx::ffi_guard([&] { return registry().cancel(owner, request_id); }, [] { return false; });
}

extern "C" void server_selection_close_probe_owner(std::uint64_t owner) {
  vx::ffi_guard([&] { registry().close(owner); }, [] {});
}
