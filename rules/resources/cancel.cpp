#include "rules/resources/cancel.h"

#include <unordered_map>

#include "common/saturating_time.h"

namespace vx::rules {
namespace {

struct TableEntry {
  CancelTokenRef token;
  bool active = false;
};

struct ActiveRequestTable {
  std::mutex mutex;
  std::unordered_map<std::string, TableEntry> entries;
};

ActiveRequestTable& table() {
  static auto* instance = new ActiveRequestTable();  // lives for the process: entries may run at exit
  return *instance;
}

Error cancelled_error() { return make_error("cancelled", std::string(kAclUpdateCancelled)); }

// Removes the entry whatever its state: an unregister that came while the
// command ran left the removal to the command's end.
void release_active_request_claim(const std::string& request_id) {
  if (request_id.empty()) return;
  auto& t = table();
  std::lock_guard guard(t.mutex);
  t.entries.erase(request_id);
}

}  // namespace

void CancelToken::cancel() {
  {
    std::lock_guard guard(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}

bool CancelToken::wait_for(std::chrono::milliseconds duration) const {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock guard(mutex_);
  while (!cancelled_) {
    const auto passed = std::chrono::steady_clock::now() - start;
    if (passed >= duration) break;
    // Whole milliseconds, a fraction counting as a full one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(duration - passed);
    changed_.wait_for(guard, left);
  }
  return cancelled_;
}

Status check_cancelled(const CancelToken& token) {
  if (token.cancelled()) return cancelled_error();
  return ok_status();
}

Status wait_cancellable(const CancelToken& token, std::uint64_t ms) {
  if (token.wait_for(clock_milliseconds(ms))) return cancelled_error();
  return ok_status();
}

ActiveRequestClaim::~ActiveRequestClaim() { release_active_request_claim(request_id_); }

Result<std::unique_ptr<ActiveRequestClaim>> claim_active_request(const std::string& request_id) {
  if (request_id.empty()) return std::make_unique<ActiveRequestClaim>(std::string(), std::make_shared<CancelToken>());
  auto& t = table();
  std::lock_guard guard(t.mutex);
  auto [it, added] = t.entries.try_emplace(request_id);
  if (added) it->second.token = std::make_shared<CancelToken>();
  if (it->second.active) return make_error("duplicate_request", std::string(kDuplicateActiveRequest));
  it->second.active = true;
  return std::make_unique<ActiveRequestClaim>(request_id, it->second.token);
}

void register_active_request(const std::string& request_id) {
  if (request_id.empty()) return;
  auto& t = table();
  std::lock_guard guard(t.mutex);
  auto [it, added] = t.entries.try_emplace(request_id);
  if (added) it->second.token = std::make_shared<CancelToken>();
}

void cancel_active_request(const std::string& request_id) {
  CancelTokenRef token;
  {
    auto& t = table();
    std::lock_guard guard(t.mutex);
    auto it = t.entries.find(request_id);
    if (it == t.entries.end()) return;
    token = it->second.token;
  }
  // The token's lock can be held across a publish or a state write; waiting
  // for it outside the table lock keeps every other request id usable.
  token->cancel();
}

void unregister_active_request(const std::string& request_id) {
  if (request_id.empty()) return;
  auto& t = table();
  std::lock_guard guard(t.mutex);
  auto it = t.entries.find(request_id);
  if (it != t.entries.end() && !it->second.active) t.entries.erase(it);
}

}  // namespace vx::rules
