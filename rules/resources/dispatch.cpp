/*
 * Runs one command under a claim on its request id and turns whatever happens into a reply. Four
 * op names go to the rule-set handlers; everything else, including a command without a readable
 * op, goes to the ACL updater. A frame shared with the handlers collects the phase reached and any
 * probes, so a failure or a thrown fault can still be described afterwards. The claim lives until
 * the reply is built, which keeps the token valid for the handlers and the id closed to a second
 * command.
 */
#include "rules/resources/dispatch.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rules/acl/update.h"
#include "rules/resources/batch.h"
#include "rules/resources/cancel.h"
#include "rules/resources/download.h"
#include "rules/resources/files.h"
#include "rules/resources/records.h"
#include "rules/resources/validation.h"

namespace vx::rules {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
// Equal to the default, so a single command can shorten its time but not extend it. Batches have
// their own, higher ceiling.
constexpr std::uint64_t kMaxSingleTimeoutMs = 30000;

struct RuleSetCommand {
  std::string request_id;
  MonotonicInstant start;
  std::string phase;
  std::vector<Json> probes;
  // Borrowed from the claim, which must outlive the frame.
  const CancelToken* token;
};

// Rejects instead of clamping: a missing value becomes 30000, while 0 and 30001 are invalid
// arguments.
RuleResult<std::uint64_t> time_limit(const std::optional<std::uint64_t>& given) {
  const std::uint64_t ms = given.value_or(kDefaultTimeoutMs);
  if (ms < 1 || ms > kMaxSingleTimeoutMs) return RuleResourceError::invalid_argument();
  return ms;
}

// Takes the command by value because it removes a field before decoding.
RuleResult<Json> run_inspect_command(Json command, RuleSetCommand& frame) {
  bool probe = false;
  if (command.is_object()) {
    if (auto it = command.find("inspectProbe"); it != command.end()) {
      // A value that is not a boolean counts as false and does not fail the command.
      probe = it->is_boolean() && it->get<bool>();
      command.erase(it);
    }
  }
  auto request = read_inspect_request(command);
  if (!request.ok()) return RuleResourceError::invalid_argument();
  VX_ASSIGN_OR_RETURN(const std::uint64_t limit, time_limit(request->timeout_ms));
  if (!is_absolute_path(request->data_dir)) return RuleResourceError::invalid_argument();
  auto task = std::make_shared<RuleDownloadTask>();
  task->request_id = frame.request_id;
  task->label = request->op;
  task->url = request->url;
  task->data_dir = request->data_dir;
  task->expected = request->expected;
  task->deadline = Clock::now() + std::chrono::milliseconds(limit);
  task->token = frame.token;
  task->want_probes = probe;
  task->phase = frame.phase;

  VX_ASSIGN_OR_RETURN(auto loop, make_event_loop());
  asio::io_context& context = *loop;
  // Stays empty when the download throws. The completion handler then holds the exception, which
  // becomes the command's error below.
  std::optional<RuleResult<Json>> result;
  std::exception_ptr fault;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result = co_await download_rule_resource(task); },
      [&fault](std::exception_ptr escaped) { fault = escaped; });
  // Blocks until the coroutine has finished, which is what makes capturing locals by reference
  // valid.
  context.run();
  // Copied before the result is examined, so a failed download also reports its phase and probes.
  frame.phase = task->phase;
  frame.probes = std::move(task->probes);
  if (!result) return fault_error(fault);
  return std::move(*result);
}

RuleResult<Json> run_validate_command(const Json& command, RuleSetCommand& frame) {
  auto request = read_validation_request(command);
  if (!request.ok()) return RuleResourceError::invalid_argument();
  VX_ASSIGN_OR_RETURN(const std::uint64_t limit, time_limit(request->timeout_ms));
  if (!is_absolute_path(request->data_dir)) return RuleResourceError::invalid_argument();
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  // Cancellation is tested before the deadline, so it wins when both apply.
  if (frame.token->cancelled()) return RuleResourceError::cancelled();
  if (Clock::now() >= deadline) return RuleResourceError::timeout();
  return validate_resource(request->data_dir, request->resource, *frame.token, deadline, frame.phase,
                           request->inspect_probe ? &frame.probes : nullptr);
}

// Prune takes no time limit; only the token can end it early from outside.
RuleResult<Json> run_prune_command(const Json& command, RuleSetCommand& frame) {
  auto request = read_prune_request(command);
  if (!request.ok() || !is_absolute_path(request->data_dir)) return RuleResourceError::invalid_argument();
  return prune_rule_set_resources(request->data_dir, request->referenced_paths, *frame.token);
}

enum class RuleSetOp { kPrepare, kInspect, kPrune, kValidate };

std::optional<RuleSetOp> rule_set_op(const Json& command) {
  if (!command.is_object()) return std::nullopt;
  const auto op = command.find("op");
  if (op == command.end() || !op->is_string()) return std::nullopt;
  const auto& name = op->get_ref<const std::string&>();
  if (name == "prepareRuleSetResources") return RuleSetOp::kPrepare;
  if (name == "inspectRuleSet") return RuleSetOp::kInspect;
  if (name == "pruneRuleSetResources") return RuleSetOp::kPrune;
  if (name == "validateRuleSetResource") return RuleSetOp::kValidate;
  return std::nullopt;
}

Json run_rule_set_command(RuleSetOp op, Json command, const ActiveRequestClaim& claim) {
  RuleSetCommand frame{claim.request_id(), Clock::now(), "", {}, &claim.token()};
  RuleResult<Json> result = RuleResourceError::invalid_argument();
  // Prune and the batch never change this value, so their failures report the phase set here.
  // Inspect and validate receive the frame's phase to work with.
  frame.phase = op == RuleSetOp::kPrune || op == RuleSetOp::kValidate ? "cache" : "begin";
  try {
    switch (op) {
      case RuleSetOp::kPrepare:
        result = run_rule_set_batch(command, frame.start, frame.request_id, claim.token(), kOperationBudget);
        break;
      case RuleSetOp::kInspect:
        result = run_inspect_command(std::move(command), frame);
        break;
      case RuleSetOp::kPrune:
        result = run_prune_command(command, frame);
        break;
      case RuleSetOp::kValidate:
        result = run_validate_command(command, frame);
        break;
    }
  } catch (...) {
    // A fault is the command's failure, answered as every other one.
    result = fault_error(std::current_exception());
  }
  // Inspect and validate wrap success and failure alike in an outcome with probes. Prepare and
  // prune return the bare value or the bare error details; for a batch, failures of single
  // operations are already inside a successful value.
  const bool framed = op == RuleSetOp::kInspect || op == RuleSetOp::kValidate;
  if (result.ok()) {
    return framed ? build_operation_outcome(true, std::move(result).value(), frame.probes) : std::move(result).value();
  }
  Json details = build_error_details(frame.request_id, frame.phase, frame.start, result.error());
  return framed ? build_operation_outcome(false, std::move(details), frame.probes) : details;
}

}  // namespace

DispatchResult rule_resources_dispatch(Json command, AclProgress progress) {
  std::string request_id;
  if (command.is_object()) {
    // A missing or non-string id stays empty. The claim then gets a private token outside the
    // table, so such commands never collide and cannot be cancelled by id.
    if (auto it = command.find("requestId"); it != command.end() && it->is_string()) request_id = it->get<std::string>();
  }
  auto claim = claim_active_request(request_id);
  // A refused claim is answered with a plain message, without phase or timing details.
  if (!claim.ok()) return claim.error().message;
  // The op is read before the command is moved into the handler.
  if (auto op = rule_set_op(command)) return run_rule_set_command(*op, std::move(command), **claim);
  auto reply = run_acl_operation(command, **claim, progress);
  if (!reply.ok()) return reply.error().message;
  return std::move(reply).value();
}

}  // namespace vx::rules
