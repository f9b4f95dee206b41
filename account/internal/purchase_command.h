#pragma once
// The recovery command language of the purchase flow: the command document
// the bundle sends through "PaymentServerCxx".recoveryCommand, its records and
// words, and the answer every command returns. The bundle keeps the purchase
// records and pending outcomes as texts and passes them in `raw`; the answer's
// mutation says what to do with them. Commands run on the caller's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vx::account {

using Json = nlohmann::ordered_json;

// In the order the command language lists them (and its messages name them).
enum class CommandWord : std::uint8_t {
  kIapOrderKey, kIapKey, kIapAppleIdentity, kIapBuild, kIapStart, kIapLegacy, kIapList, kIapSave, kIapUpdate,
  kIapRemove, kIapMigrate, kPendingMark, kPendingList, kPendingRemove, kPendingSettle, kPendingClear,
  kPendingOutcome, kPollDecision, kPollOpen, kPollTask, kVerificationDecision,
};
inline constexpr std::size_t kCommandCount = 21;
std::string_view command_word_text(CommandWord word);

enum class Reason : std::uint8_t { kVerifyPending, kIdentityMismatch, kMissingAppAccountToken };
std::string_view reason_word(Reason reason);

enum class ProgressField : std::uint8_t { kVerifiedAt, kReportedAt };
enum class Confirmation : std::uint8_t { kReported, kConfirmed };
enum class PollSource : std::uint8_t { kPoll, kManual, kRecover };
std::string_view poll_source_word(PollSource source);
enum class PollAction : std::uint8_t { kConfirm, kTerminal, kKeep, kContinue, kStopSilent, kTimeout };
std::string_view poll_action_word(PollAction action);
enum class VerificationAction : std::uint8_t { kVerify, kProcessing, kReport, kFinish, kRemove, kKeep, kBlocked, kDone };
std::string_view verification_action_word(VerificationAction action);
enum class Outcome : std::uint8_t { kConfirmed, kTerminal, kPending };
std::string_view outcome_word(Outcome outcome);
enum class Warning : std::uint8_t { kCorrupt, kNotArray, kOverflow };
std::string_view warning_word(Warning warning);

// A record's verification progress to write: absent members are not given; a
// given null is written as null.
struct ProgressPatch {
  std::optional<Json> verified_at;
  std::optional<Json> reported_at;
};

struct AppleTransactionIdentity {
  std::string transaction_id;
  std::string original_transaction_id;
  bool operator==(const AppleTransactionIdentity&) const = default;  // byte for byte
};

struct VerificationResult {
  bool success = false;
  bool pending = false;
  bool failed = false;
  bool is_first_order = false;
};

struct VerificationDecisionInput {
  std::string platform;
  std::optional<std::string> distribution_channel;
  std::optional<Reason> reason;
  std::optional<double> verified_at;
  std::optional<double> reported_at;
  std::optional<VerificationResult> result;
  bool reported = false;
  std::optional<bool> finished;
  std::optional<bool> removed;
};

struct PollDecisionInput {
  bool success = false;
  bool business = false;
  bool cancelled = false;
  std::string message;
  PollSource source = PollSource::kPoll;
  bool stopped = false;
  bool manual_after_stop = false;
};

struct Event {
  enum class Type : std::uint8_t { kStart, kTick, kManual, kRecover, kStop, kComplete };
  Type type = Type::kTick;
  bool owner_unknown = false;  // kRecover
  // kComplete: the finished order-status query of request `request_id`.
  std::string request_id;
  bool success = false;
  bool business = false;
  bool cancelled = false;
  std::string message;
  bool is_first_order = false;
};

// One read command: its word and the members that word has, defaults applied.
// Members of other commands keep their initial values.
struct Command {
  CommandWord word = CommandWord::kIapList;
  std::optional<std::string> raw;
  double now = 0;             // every `now` but poll_task's
  std::uint64_t poll_now = 0;  // poll_task's `now`
  Json oi;
  Json record;
  Json value;
  Json purchase_result;
  bool receipt_verified = false;
  Reason reason = Reason::kVerifyPending;
  std::string eat;
  std::string resolved_app_account_token;
  std::string key;
  ProgressPatch patch;
  std::vector<ProgressField> unset;
  std::optional<AppleTransactionIdentity> apple_identity;
  std::vector<Json> legacy_records;
  std::optional<std::string> account_id;  // pending commands
  Confirmation confirmation = Confirmation::kReported;
  bool success = false;   // pending_outcome
  bool business = false;  // pending_outcome
  std::string message;    // pending_outcome
  PollDecisionInput decision;
  std::string poll_account_id;
  std::string order_no;
  std::string task_id;
  Event event;
  VerificationDecisionInput verification;
};

enum class MutationType : std::uint8_t { kNone, kSet, kRemove };
struct Mutation {
  MutationType type = MutationType::kNone;
  std::string value;  // kSet: the new stored text
};

struct Migration {
  std::uint64_t migrated = 0;
  std::uint64_t dropped = 0;
  std::uint64_t skipped = 0;
};

struct PollRequest {
  std::string id;
  PollSource source = PollSource::kPoll;
};

struct PollCompletion {
  PollSource source = PollSource::kPoll;
  PollAction action = PollAction::kContinue;
};

// A task's state after one step ("poll" after poll_task).
struct PollStatus {
  bool active = false;
  bool closed = false;
  std::optional<bool> timed_out;
  std::optional<bool> abort;
  std::optional<std::uint64_t> wake_after_ms;
  std::optional<PollRequest> request;
  std::optional<PollCompletion> completion;
  std::optional<bool> report;
};

struct CommandAnswer {
  std::string key;
  Json record;  // null when none
  std::vector<Json> records;
  Mutation mutation;
  std::vector<Warning> warnings;
  std::optional<Migration> migration;
  std::optional<Outcome> outcome;
  std::optional<PollAction> action;
  std::optional<VerificationAction> verification_action;
  // A task id after poll_open, a task's state after poll_task.
  std::optional<std::variant<std::string, PollStatus>> poll;
  std::vector<std::string> legacy_pending_keys;
  std::vector<std::string> settled_keys;
  std::optional<AppleTransactionIdentity> apple_identity;

  void warn(Warning warning);  // each word at most once
};

// How a command fails: a reading fault or a refusal (status 1), or a fault
// while it ran (status 12).
enum class FaultKind : std::uint8_t { kInvalidArgument, kInternal };
struct CommandFault {
  FaultKind kind = FaultKind::kInvalidArgument;
  std::string message;
};

using CommandStatus = Result<void, CommandFault>;
inline CommandFault invalid_argument(std::string message) {
  return CommandFault{FaultKind::kInvalidArgument, std::move(message)};
}
inline CommandFault internal_fault(std::string message) {
  return CommandFault{FaultKind::kInternal, std::move(message)};
}

inline constexpr std::string_view kRecordNotObject = "IAP record must be an object";
inline constexpr std::string_view kPendingOrderNotText = "pending orderNo must be a string";
inline constexpr std::string_view kAccountAndOrderRequired = "accountId and orderNo are required";

// The member names read as `oi` and `eat`.
inline constexpr std::string_view kOrderInfoAlias = "orderInfo";
inline constexpr std::string_view kExpectedTokenAlias = "expectedAppAccountToken";

Result<Command, CommandFault> read_command(std::string_view text);
std::string write_command_answer(const CommandAnswer& answer);
// The text of a "set" mutation: the list as one compact JSON array.
std::string write_record_list(const std::vector<Json>& list);

// Reads and runs one command. A command that fails changes nothing: neither
// the caller's stored texts (no answer, no mutation) nor the poll tasks.
Result<std::string, CommandFault> run_recovery_command(std::string_view text);

}  // namespace vx::account
