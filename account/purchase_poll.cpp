#include "account/internal/purchase_poll.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "account/internal/purchase_pending.h"
#include "common/ecmascript.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx::account {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t time_until(std::uint64_t at, std::uint64_t now) { return at > now ? at - now : 0; }

bool same_pair(const PollTask& task, std::string_view account_id, std::string_view order_no) {
  return task.account_id == account_id && task.order_no == order_no;
}

bool request_open(const PollTask& task) { return task.request_id.has_value() && !task.request_flag; }

// A closed task's request and deadline are over: it is never live again.
void close_task(PollTask& task, std::uint64_t now) {
  task.closed = true;
  task.closed_at = now;
  task.request_id.reset();
  task.task_deadline.reset();
}

const std::string* find_live_task(const PollTaskRegistry& registry, std::string_view account_id,
                                  std::string_view order_no, std::uint64_t now, bool count_task_deadline) {
  for (const auto& [id, task] : registry.tasks) {
    if (!same_pair(task, account_id, order_no)) continue;
    if (task.request_id && now < task.request_deadline) return &id;
    if (count_task_deadline && task.task_deadline && now < *task.task_deadline) return &id;
  }
  return nullptr;
}

bool removable(const PollTask& task, std::uint64_t now) {
  if (task.closed) return now >= saturating_add(task.closed_at, kPollLingerMs);
  if (!task.started) return now >= saturating_add(task.opened_at, kPollLingerMs);
  return task.task_deadline && now >= saturating_add(*task.task_deadline, kPollLingerMs);
}

void drop_unused_pairs(PollTaskRegistry& registry) {
  std::erase_if(registry.pairs, [&](const auto& pair) {
    return std::none_of(registry.tasks.begin(), registry.tasks.end(), [&](const auto& entry) {
      return same_pair(entry.second, pair.first, pair.second);
    });
  });
}

// Closed, expired and never started tasks go after they have lingered.
void sweep(PollTaskRegistry& registry) {
  std::erase_if(registry.tasks, [&](const auto& entry) { return removable(entry.second, registry.clock); });
  drop_unused_pairs(registry);
}

// Runs the order's pending outcome classification as a command of its own.
std::optional<std::string> classified_outcome(const PollDecisionInput& input) {
  Json command = Json::object();
  command["command"] = "pending_outcome";
  command["success"] = input.success;
  command["business"] = input.business;
  command["message"] = input.message;
  auto answer = run_recovery_command(json::script_json(command));
  if (!answer.ok()) return std::nullopt;
  auto document = json::parse_json_document(answer.value());
  if (!document.ok() || !document->is_object()) return std::nullopt;
  const auto outcome = document->find("outcome");
  if (outcome == document->end() || !outcome->is_string()) return std::nullopt;
  return outcome->get<std::string>();
}

void open_window(PollTask& task, std::uint64_t now) {
  const std::uint64_t deadline = saturating_add(now, kPollWindowMs);
  if (!task.started) {
    task.started = true;
    task.task_deadline = deadline;
  } else if (task.task_deadline) {
    task.task_deadline = std::max(*task.task_deadline, deadline);
  }
}

CommandStatus issue(PollTaskRegistry& registry, PollTask& task, PollSource source, std::uint64_t now,
                    PollStatus& status) {
  PollRequest request;
  if (auto begun = begin_poll_request(registry, task, source, now, request); !begun.ok()) return begun;
  status.request = std::move(request);
  return {};
}

void complete(PollTaskRegistry& registry, PollTask& task, const Event& event, std::uint64_t now, PollStatus& status) {
  if (!request_open(task) || event.request_id != *task.request_id) return;  // a stale or repeated answer
  task.request_flag = true;
  PollDecisionInput input{event.success, event.business, event.cancelled, event.message, task.request_source,
                          task.stopped, task.stopped && task.request_source == PollSource::kManual};
  const PollDecision decision = decide_poll_action(input);
  status.completion = PollCompletion{task.request_source, decision.action};
  switch (decision.action) {
    case PollAction::kConfirm:
      close_task(task, now);
      // One report per order while its tasks are kept, none for an owner in doubt.
      status.report = !mark_poll_pair(registry, task.account_id, task.order_no) && !task.owner_unknown;
      break;
    case PollAction::kTerminal:
      close_task(task, now);
      break;
    case PollAction::kStopSilent:
      close_task(task, now);
      if (event.cancelled) status.abort = true;
      break;
    default:
      task.next_query_at = saturating_add(now, kPollIntervalMs);
      break;
  }
}

}  // namespace

LockedPollRegistry lock_poll_registry() {
  static std::mutex mutex;
  static PollTaskRegistry registry;
  return LockedPollRegistry(std::unique_lock(mutex), registry);
}

CommandStatus begin_poll_request(PollTaskRegistry& registry, PollTask& task, PollSource source, std::uint64_t now,
                                 PollRequest& request) {
  if (registry.next_poll_id == std::numeric_limits<std::uint64_t>::max()) return internal_fault("poll IDs exhausted");
  const std::string id = std::to_string(++registry.next_poll_id);
  const std::uint64_t limit = saturating_add(now, kPollRequestTimeoutMs);
  task.request_id = id;
  task.request_source = source;
  task.request_deadline = task.task_deadline ? std::min(*task.task_deadline, limit) : limit;
  task.request_flag = false;
  request = PollRequest{id, source};
  return {};
}

bool has_live_poll_request(const PollTaskRegistry& registry, std::string_view account_id, std::string_view order_no,
                           std::uint64_t now, bool count_task_deadline) {
  return find_live_task(registry, account_id, order_no, now, count_task_deadline) != nullptr;
}

std::optional<PollTask> insert_poll_task(PollTaskRegistry& registry, std::string task_id, PollTask task) {
  auto [it, added] = registry.tasks.try_emplace(std::move(task_id), std::move(task));
  if (added) return std::nullopt;
  PollTask previous = std::move(it->second);
  it->second = std::move(task);
  return previous;
}

bool mark_poll_pair(PollTaskRegistry& registry, std::string_view account_id, std::string_view order_no) {
  return !registry.pairs.emplace(std::string(account_id), std::string(order_no)).second;
}

PollDecision decide_poll_action(const PollDecisionInput& input) {
  PollDecision decision;
  decision.outcome = classified_outcome(input);
  if (input.cancelled) {
    decision.action = PollAction::kStopSilent;
  } else if (input.stopped && !(input.source == PollSource::kManual && input.manual_after_stop)) {
    decision.action = PollAction::kStopSilent;
  } else if (input.success) {
    decision.action = PollAction::kConfirm;
  } else if (decision.outcome == "terminal") {
    decision.action = PollAction::kTerminal;
  } else {
    switch (input.source) {
      case PollSource::kPoll: decision.action = PollAction::kContinue; break;
      case PollSource::kManual: decision.action = PollAction::kKeep; break;
      case PollSource::kRecover: decision.action = PollAction::kTerminal; break;
    }
  }
  return decision;
}

Result<std::string, CommandFault> open_poll_task(PollTaskRegistry& registry, std::string_view account_id,
                                                 std::string_view order_no) {
  if (trim_js_whitespace(account_id).empty() || trim_js_whitespace(order_no).empty()) {
    return invalid_argument(std::string(kAccountAndOrderRequired));
  }
  sweep(registry);
  if (const std::string* live = find_live_task(registry, account_id, order_no, registry.clock, true)) return *live;
  for (const auto& [id, task] : registry.tasks) {
    if (same_pair(task, account_id, order_no) && !task.started && !task.closed) return id;
  }
  PollTask task;
  task.account_id = std::string(account_id);
  task.order_no = std::string(order_no);
  task.opened_at = registry.clock;
  task.sequence = ++registry.next_task_number;
  std::string id = "task-" + std::to_string(registry.next_task_number);
  insert_poll_task(registry, id, std::move(task));
  return id;
}

Result<PollStatus, CommandFault> step_poll_task(PollTaskRegistry& registry, const std::string& task_id,
                                                std::uint64_t now, const Event& event) {
  registry.clock = now;
  const auto found = registry.tasks.find(task_id);
  PollStatus status;
  if (found == registry.tasks.end()) {
    status.closed = true;
    return status;
  }
  PollTask& task = found->second;
  if (!task.closed) {
    const bool was_started = task.started;
    CommandStatus issued;
    switch (event.type) {
      case Event::Type::kComplete: complete(registry, task, event, now, status); break;
      case Event::Type::kStart:
        if (!was_started) {
          open_window(task, now);
          issued = issue(registry, task, PollSource::kPoll, now, status);
        }
        break;
      case Event::Type::kManual:
        open_window(task, now);
        issued = issue(registry, task, PollSource::kManual, now, status);
        break;
      case Event::Type::kRecover:
        if (task.stopped) break;
        open_window(task, now);
        task.owner_unknown = event.owner_unknown;
        issued = issue(registry, task, PollSource::kRecover, now, status);
        break;
      case Event::Type::kStop: task.stopped = true; break;
      case Event::Type::kTick: break;
    }
    if (!issued.ok()) return std::move(issued).error();

    if (!task.closed && !status.request && task.task_deadline && now >= *task.task_deadline) {
      if (!task.stopped) {
        status.timed_out = true;
        status.completion = PollCompletion{task.request_source, PollAction::kTimeout};
      }
      close_task(task, now);
    }
    const bool tick = event.type == Event::Type::kTick || (event.type == Event::Type::kStart && was_started);
    if (!task.closed && tick && task.started && !task.stopped) {
      const bool due = request_open(task) ? now >= task.request_deadline : now >= task.next_query_at;
      if (due) {
        if (auto again = issue(registry, task, PollSource::kPoll, now, status); !again.ok()) return again.error();
      }
    }
    if (!task.closed) {
      if (request_open(task)) {
        status.wake_after_ms = time_until(task.request_deadline, now);
      } else if (task.started && !task.stopped) {
        std::uint64_t at = task.next_query_at;
        if (task.task_deadline) at = std::min(at, *task.task_deadline);
        status.wake_after_ms = time_until(at, now);
      }
    }
  }
  status.active = task.started && !task.stopped && !task.closed;
  status.closed = task.closed;
  return status;
}

CommandStatus run_poll_command(const Command& command, CommandAnswer& answer) {
  if (command.word == CommandWord::kPollDecision) {
    const PollDecision decision = decide_poll_action(command.decision);
    answer.action = decision.action;
    if (decision.outcome) answer.outcome = outcome_from_word(*decision.outcome);
    return {};
  }
  auto locked = lock_poll_registry();
  // Each step runs on a copy that replaces the registry only when the step
  // succeeded: a failed command leaves every task as it was.
  PollTaskRegistry scratch = *locked;
  if (command.word == CommandWord::kPollOpen) {
    auto id = open_poll_task(scratch, command.poll_account_id, command.order_no);
    if (!id.ok()) return id.error();
    answer.poll = std::move(id).value();
  } else {
    auto status = step_poll_task(scratch, command.task_id, command.poll_now, command.event);
    if (!status.ok()) return status.error();
    answer.poll = std::move(status).value();
  }
  *locked = std::move(scratch);
  return {};
}

}  // namespace vx::account
