/*
 * Turns one batch command into a reply in three stages: it reads and deduplicates the operations,
 * runs them on a private event loop, then writes one entry per id. The deduplicated list gives an
 * operation its index, and results, retries and id assignments all refer to it by that index. The
 * worker coroutines share their counters and the list of finished outcomes without a lock, because
 * a single thread runs the loop. The retry pass starts only after the loop has drained, and
 * overwrites first outcomes in place.
 */
#include "rules/resources/batch.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rules/resources/download.h"
#include "rules/resources/files.h"
#include "rules/resources/records.h"
#include "rules/resources/validation.h"

namespace vx::rules {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultBatchTimeoutMs = 30000;
constexpr std::uint64_t kMaxBatchTimeoutMs = 180000;

struct UniqueOperation {
  std::optional<Operation> operation;  // empty when it could not be decoded
};

// Carries the URL and expectation along with the result index, so a retry needs nothing from the
// operation list.
struct SoftFailure {
  std::string url;
  std::size_t index = 0;
  std::optional<Expected> expected;
};

struct OperationOutcome {
  Json outcome;
  std::size_t index = 0;
  std::optional<SoftFailure> soft;
};

struct BatchContext {
  std::string request_id;
  std::string data_dir;
  Clock::time_point batch_deadline;
  MonotonicInstant start;
  std::chrono::milliseconds budget;
  // Borrowed from the caller. The loop has drained before run_rule_set_batch returns, so no
  // coroutine uses it afterwards.
  const CancelToken* token;
  // Applies to validate operations as well as inspect ones.
  bool inspect_probe = false;
};

// Decides whether a failed download deserves a second attempt. A network failure without a status
// counts as passing; with one, 503 is retried while 404 is final.
bool soft_failure(const RuleResourceError& error) {
  if (error.code == "TIMEOUT") return true;
  if (error.code != "NETWORK_FAILED") return false;
  if (!error.status_code) return true;
  switch (*error.status_code) {
    case 500: case 502: case 503: case 504: case 408: case 429: return true;
    default: return false;
  }
}

Json outcome_of(const BatchContext& batch, const RuleResult<Json>& result, const std::string& phase,
                const std::vector<Json>& probes) {
  if (result.ok()) return build_operation_outcome(true, *result, probes);
  return build_operation_outcome(false, build_error_details(batch.request_id, phase, batch.start, result.error()),
                                 probes);
}

// Hands phase and probes back through references, because the result alone does not tell how far
// the download got. The caller needs the phase to choose between a retry and a final failure.
asio::awaitable<RuleResult<Json>> run_inspect(const BatchContext& batch, const std::string& url,
                                              const std::optional<Expected>& expected, Clock::time_point deadline,
                                              std::string& phase, std::vector<Json>& probes) {
  auto task = std::make_shared<RuleDownloadTask>();
  task->request_id = batch.request_id;
  task->label = "inspectRuleSet";
  task->url = url;
  task->data_dir = batch.data_dir;
  task->expected = expected;
  task->deadline = deadline;
  task->token = batch.token;
  task->want_timings = true;
  task->want_probes = batch.inspect_probe;
  auto result = co_await download_rule_resource(task);
  phase = task->phase;
  probes = std::move(task->probes);
  co_return result;
}

asio::awaitable<OperationOutcome> run_operation(const BatchContext& batch, const UniqueOperation& unique,
                                                std::size_t index) {
  std::string phase = "begin";
  std::vector<Json> probes;
  OperationOutcome out;
  out.index = index;
  // Only a starting value: each branch below, and the catch block, assigns the real result.
  RuleResult<Json> result = RuleResourceError::invalid_argument();
  try {
    const auto now = Clock::now();
    if (batch.token->cancelled()) {
      result = RuleResourceError::cancelled();
    } else if (now >= batch.batch_deadline) {
      result = RuleResourceError::timeout();
    } else if (!unique.operation) {
      result = RuleResourceError::invalid_argument();
    } else {
      // With a 10 s budget and 4 s left in the batch, the operation gets 4 s.
      const auto deadline = std::min(now + batch.budget, batch.batch_deadline);
      if (const auto* inspect = std::get_if<InspectOperation>(&*unique.operation)) {
        result = co_await run_inspect(batch, inspect->url, inspect->expected, deadline, phase, probes);
        // Only failures in the transfer phase qualify. A timeout while inspecting or publishing
        // stays final.
        if (!result.ok() && phase == "download" && soft_failure(result.error())) {
          out.soft = SoftFailure{inspect->url, index, inspect->expected};
        }
      } else {
        // Validation runs to its end without suspending, so the other workers advance only after
        // it returns.
        const auto& validate = std::get<ValidateOperation>(*unique.operation);
        result = validate_resource(batch.data_dir, validate.resource, *batch.token, deadline, phase,
                                   batch.inspect_probe ? &probes : nullptr);
      }
    }
  } catch (...) {
    // A fault is this operation's failure; the others go on.
    result = fault_error(std::current_exception());
    // A faulted operation must not enter the retry pass.
    out.soft.reset();
  }
  out.outcome = outcome_of(batch, result, phase, probes);
  co_return out;
}

std::uint64_t unix_now_ms(bool& before_epoch) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  before_epoch = ms < 0;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

RuleResult<Json> run_rule_set_batch(const Json& command, MonotonicInstant start, const std::string& request_id,
                                    const CancelToken& token, std::chrono::milliseconds operation_budget,
                                    BatchRunStats* stats) {
  auto request = read_batch_request(command);
  if (!request.ok()) return RuleResourceError::invalid_argument();
  const std::uint64_t timeout_ms = request->timeout_ms.value_or(kDefaultBatchTimeoutMs);
  // Out-of-range timeouts are rejected, not clamped: 0 and 180001 both fail the whole batch.
  if (timeout_ms < 1 || timeout_ms > kMaxBatchTimeoutMs || !is_absolute_path(request->data_dir)) {
    return RuleResourceError::invalid_argument();
  }
  std::uint64_t budget_ms = timeout_ms;
  if (request->deadline_unix_ms) {
    bool before_epoch = false;
    const std::uint64_t now = unix_now_ms(before_epoch);
    // The wall-clock deadline becomes a remaining span, so the rest of the run depends only on the
    // steady clock. A deadline 5000 ms ahead cuts a 30000 ms timeout to 5000; one already past
    // gives 0, and the operations then answer with a timeout. For a clock set before the epoch,
    // now counts as 0 and the span is the deadline itself.
    const std::uint64_t remaining =
        before_epoch ? *request->deadline_unix_ms
                     : (*request->deadline_unix_ms > now ? *request->deadline_unix_ms - now : 0);
    budget_ms = std::min(budget_ms, remaining);
  }

  BatchContext batch;
  batch.request_id = request_id;
  batch.data_dir = request->data_dir;
  batch.start = start;
  // Counted from the command's start, so time spent on parsing is part of the budget.
  batch.batch_deadline = start + std::chrono::milliseconds(budget_ms);
  batch.budget = operation_budget;
  batch.token = &token;
  batch.inspect_probe = request->inspect_probe;

  std::vector<std::pair<std::string, std::size_t>> assignments;
  std::vector<UniqueOperation> uniques;
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& element : request->operations) {
    if (!element.is_object()) return RuleResourceError::invalid_argument();
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return RuleResourceError::invalid_argument();
    }
    const std::string id_text = id->get<std::string>();
    // A missing, empty or repeated id fails the whole batch, since its answer could not be told
    // apart. An unreadable operation under a valid id fails only its own entry.
    if (!ids.insert(id_text).second) return RuleResourceError::invalid_argument();
    Json rest = element;
    // The id is dropped before decoding, so equal operations under different ids can share one
    // key.
    rest.erase("id");
    auto operation = read_operation(rest);
    if (!operation.ok()) {
      // Undecodable operations have no key to be merged by, so each takes a slot of its own and is
      // answered as an invalid argument.
      assignments.emplace_back(id_text, uniques.size());
      uniques.push_back(UniqueOperation{std::nullopt});
      continue;
    }
    const std::string key = canonical_operation_key(*operation);
    // The candidate index is the current list size, used only if the key is new. For ids a, b, c
    // where a and b ask for the same thing, the list holds two operations and the assignments are
    // a to 0, b to 0, c to 1.
    auto [it, added] = by_key.try_emplace(key, uniques.size());
    if (added) uniques.push_back(UniqueOperation{std::move(operation).value()});
    assignments.emplace_back(id_text, it->second);
  }

  VX_ASSIGN_OR_RETURN(auto loop, make_event_loop());
  asio::io_context& context = *loop;
  std::vector<Json> results(uniques.size());
  std::vector<bool> answered(uniques.size(), false);
  std::vector<OperationOutcome> finished;
  std::size_t next = 0, in_flight = 0, max_in_flight = 0, retries = 0;
  // What a fault outside every operation left: the operations it stopped are
  // answered with it, never left without an outcome.
  std::exception_ptr escaped;
  // Also the completion handler of the spawned coroutines, which receives a null pointer on a
  // normal end. Only the first real fault is kept.
  const auto keep_fault = [&escaped](std::exception_ptr fault) {
    if (fault && !escaped) escaped = fault;
  };
  const auto fault_outcome = [&](std::exception_ptr fault) {
    return outcome_of(batch, RuleResult<Json>(fault_error(fault)), "begin", {});
  };

  auto worker = [&]() -> asio::awaitable<void> {
    while (next < uniques.size()) {
      // The index is taken before the first suspension, so no two workers can pick the same
      // operation.
      const std::size_t index = next++;
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
      std::optional<OperationOutcome> outcome;
      try {
        outcome = co_await run_operation(batch, uniques[index], index);
      } catch (...) {
        keep_fault(std::current_exception());
      }
      --in_flight;
      // Outcomes arrive in completion order, so each carries its index back to the right slot.
      if (outcome) finished.push_back(std::move(*outcome));
    }
  };
  const std::size_t workers = std::min(kMaxConcurrentOperations, uniques.size());
  // The worker lambda holds references to locals and must itself outlive its coroutines; both hold
  // because run() below blocks until they finish.
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(context, worker(), keep_fault);
  context.run();

  std::vector<SoftFailure> soft;
  for (auto& outcome : finished) {
    results[outcome.index] = std::move(outcome.outcome);
    answered[outcome.index] = true;
    if (outcome.soft) soft.push_back(std::move(*outcome.soft));
  }
  for (std::size_t i = 0; i < uniques.size(); ++i) {
    if (!answered[i]) results[i] = fault_outcome(escaped);
  }

  // Retries run one after another once every first attempt is done; one that
  // faults is answered with its fault, and a pass stopped by a fault leaves
  // the rest with their first outcome.
  auto retry_all = [&]() -> asio::awaitable<void> {
    for (const auto& failure : soft) {
      const auto now = Clock::now();
      // Stopping here keeps the first outcome of the remaining failures, so they still have an
      // answer.
      if (token.cancelled() || now >= batch.batch_deadline) break;
      std::string phase = "begin";
      std::vector<Json> probes;
      const auto deadline = std::min(now + batch.budget, batch.batch_deadline);
      ++retries;
      std::exception_ptr fault;
      try {
        auto result = co_await run_inspect(batch, failure.url, failure.expected, deadline, phase, probes);
        results[failure.index] = outcome_of(batch, result, phase, probes);
      } catch (...) {
        fault = std::current_exception();
      }
      // The fault replaces the first attempt's outcome, and the loop goes on to the next failure.
      if (fault) results[failure.index] = outcome_of(batch, RuleResult<Json>(fault_error(fault)), phase, probes);
    }
  };
  if (!soft.empty()) {
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this.
    context.restart();
    asio::co_spawn(context, retry_all(), keep_fault);
    context.run();
  }

  // The peak covers the first pass only; retries counts attempts started, whatever their outcome.
  if (stats != nullptr) *stats = BatchRunStats{uniques.size(), max_in_flight, retries};
  Json entries = Json::array();
  for (const auto& [id, index] : assignments) {
    Json entry = Json::object();
    entry["id"] = id;
    // Copied, not moved, because several ids may share one result. Entries keep the order of the
    // request.
    entry["result"] = results[index];
    entries.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["results"] = std::move(entries);
  return reply;
}

}  // namespace vx::rules
