#pragma once
// Order polling: the process-wide poll task registry behind "poll_open" and
// "poll_task", the events that drive a task, and the decision for one
// finished order-status query ("poll_decision"). Times are the bundle's
// milliseconds ("now"); the registry never reads a clock of its own.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "account/internal/purchase_command.h"

namespace vx::account {

inline constexpr std::uint64_t kPollRequestTimeoutMs = 15'000;
// The pause between two order-status queries of one task.
inline constexpr std::uint64_t kPollIntervalMs = 3'000;
// How long a task polls after its first query.
inline constexpr std::uint64_t kPollWindowMs = 300'000;
// How long a closed, expired or never started task stays before it is removed.
inline constexpr std::uint64_t kPollLingerMs = 600'000;

struct PollTask {
  std::string account_id;
  std::string order_no;
  std::uint64_t request_deadline = 0;
  // Set once the current request's result has been taken (a later Complete
  // for it changes nothing); cleared when a new request begins.
  bool request_flag = false;
  std::optional<std::string> request_id;
  PollSource request_source = PollSource::kPoll;
  std::optional<std::uint64_t> task_deadline;
  bool started = false;
  bool stopped = false;
  bool closed = false;
  bool owner_unknown = false;
  std::uint64_t next_query_at = 0;
  std::uint64_t opened_at = 0;
  std::uint64_t closed_at = 0;
  std::uint64_t sequence = 0;  // opening order
};

struct PollTaskRegistry {
  std::uint64_t next_poll_id = 0;  // the last poll id handed out
  std::map<std::string, PollTask> tasks;
  std::set<std::pair<std::string, std::string>> pairs;  // (account id, order number)
  std::uint64_t next_task_number = 0;
  // The "now" of the latest step: a stray time is forgotten at the next step.
  std::uint64_t clock = 0;
};

// The process-wide registry under its lock.
class LockedPollRegistry {
 public:
  LockedPollRegistry(std::unique_lock<std::mutex> lock, PollTaskRegistry& registry)
      : lock_(std::move(lock)), registry_(&registry) {}
  PollTaskRegistry& operator*() const { return *registry_; }
  PollTaskRegistry* operator->() const { return registry_; }

 private:
  std::unique_lock<std::mutex> lock_;
  PollTaskRegistry* registry_;
};
// The registry has no poisoned state: every step works on a copy that
// replaces it only on success, so a fault inside a step leaves it whole.
LockedPollRegistry lock_poll_registry();

CommandStatus begin_poll_request(PollTaskRegistry& registry, PollTask& task, PollSource source, std::uint64_t now,
                                 PollRequest& request);
bool has_live_poll_request(const PollTaskRegistry& registry, std::string_view account_id, std::string_view order_no,
                           std::uint64_t now, bool count_task_deadline);
std::optional<PollTask> insert_poll_task(PollTaskRegistry& registry, std::string task_id, PollTask task);
bool mark_poll_pair(PollTaskRegistry& registry, std::string_view account_id, std::string_view order_no);

struct PollDecision {
  PollAction action = PollAction::kContinue;
  std::optional<std::string> outcome;  // the pending outcome word the decision saw
};
PollDecision decide_poll_action(const PollDecisionInput& input);

// "poll_open": the pair's live or not yet started task, else a new one.
Result<std::string, CommandFault> open_poll_task(PollTaskRegistry& registry, std::string_view account_id,
                                                 std::string_view order_no);
// "poll_task": one event at `now`; an unknown task reads as closed.
Result<PollStatus, CommandFault> step_poll_task(PollTaskRegistry& registry, const std::string& task_id,
                                                std::uint64_t now, const Event& event);

CommandStatus run_poll_command(const Command& command, CommandAnswer& answer);

}  // namespace vx::account
