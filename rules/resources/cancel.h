#pragma once
// Cancellation of rule-resource commands: one token per command, and the
// process-wide table through which another thread cancels a command by its
// request id. Lock order: the table's lock, then a token's lock.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::rules {

inline constexpr std::string_view kAclUpdateCancelled = "ACL update cancelled";
inline constexpr std::string_view kDuplicateActiveRequest = "Duplicate active ACL requestId";

class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // Holds the token's lock: a cancel waits until the holder is done.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  bool cancelled_locked() const { return cancelled_; }
  // Waits up to `duration`; true when the token was cancelled.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

using CancelTokenRef = std::shared_ptr<CancelToken>;

// Fails with "ACL update cancelled" once the token is cancelled.
Status check_cancelled(const CancelToken& token);
// Success after `ms` milliseconds, or "ACL update cancelled" as soon as the
// token is cancelled.
Status wait_cancellable(const CancelToken& token, std::uint64_t ms);

// A running command's hold on its request id.
class ActiveRequestClaim {
 public:
  ActiveRequestClaim(std::string request_id, CancelTokenRef token)
      : request_id_(std::move(request_id)), token_(std::move(token)) {}
  ActiveRequestClaim(const ActiveRequestClaim&) = delete;
  ActiveRequestClaim& operator=(const ActiveRequestClaim&) = delete;
  ~ActiveRequestClaim();
  const std::string& request_id() const { return request_id_; }
  const CancelToken& token() const { return *token_; }

 private:
  std::string request_id_;
  CancelTokenRef token_;
};

// Claims `request_id` (a private token when it is empty), or fails with
// "Duplicate active ACL requestId" while another command holds it.
Result<std::unique_ptr<ActiveRequestClaim>> claim_active_request(const std::string& request_id);

// The three table entries of the C interface, by id text.
void register_active_request(const std::string& request_id);
void cancel_active_request(const std::string& request_id);
void unregister_active_request(const std::string& request_id);

}  // namespace vx::rules
