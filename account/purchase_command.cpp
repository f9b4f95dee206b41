// Running a recovery command and writing its answer.

#include <algorithm>
#include <array>
#include <charconv>

#include "account/internal/purchase_command.h"
#include "account/internal/purchase_pending.h"
#include "account/internal/purchase_poll.h"
#include "account/internal/purchase_records.h"
#include "account/internal/purchase_verification.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace vx::account {

namespace {

constexpr std::string_view kLogTarget = "payment_recovery";

// Uses the enum's number as an index, so each table must list its words in the order of the
// enumerators, counted from 0. A value past the end gives an empty word instead of reading outside
// the array; a new enumerator therefore needs a new word in its table, or it is written as "".
template <typename Enum, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : std::string_view();
}

void put_word(std::string& out, std::string_view word) { json::append_json_string(out, word); }

// The largest 64-bit value has 20 digits, so the 24 bytes are enough and the conversion's error
// code needs no check. The result is not null-terminated; its end is the returned pointer.
void put_u64(std::string& out, std::uint64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Writes "name":value members separated by commas.
class MemberWriter {
 public:
  // Opens the object at once, so a writer must be created exactly where its object belongs in the
  // text.
  explicit MemberWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Returns the output so that the caller can append the value. One complete value must follow
  // each call before the next one, or the text stops being valid JSON. Nothing looks for repeated
  // names.
  std::string& operator()(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  // There is no destructor doing this: each writer has to be closed by hand, and an inner one
  // before its outer one is used again.
  void close() { out_.push_back('}'); }

 private:
  // Nested writers refer to the same string, which must outlive them; the nesting comes purely
  // from the order of the calls.
  std::string& out_;
  bool first_ = true;
};

// Writes the two plain flags in every case and the optional members when they hold a value. A
// reader can thus tell an abort that is false from one that was not stated.
void put_poll_status(std::string& out, const PollStatus& status) {
  MemberWriter member(out);
  member("active") += status.active ? "true" : "false";
  member("closed") += status.closed ? "true" : "false";
  // The first test asks whether a value is present, the second reads it; an optional holding false
  // is still written.
  if (status.timed_out) member("timedOut") += *status.timed_out ? "true" : "false";
  if (status.abort) member("abort") += *status.abort ? "true" : "false";
  if (status.wake_after_ms) put_u64(member("wakeAfterMs"), *status.wake_after_ms);
  if (status.request) {
    // The member call writes "request": and hands over the string, where the inner writer then
    // opens its brace. Its close has to come before the next outer member.
    MemberWriter request(member("request"));
    json::append_json_string(request("id"), status.request->id);
    put_word(request("source"), poll_source_word(status.request->source));
    request.close();
  }
  if (status.completion) {
    MemberWriter completion(member("completion"));
    put_word(completion("source"), poll_source_word(status.completion->source));
    put_word(completion("action"), poll_action_word(status.completion->action));
    completion.close();
  }
  if (status.report) member("report") += *status.report ? "true" : "false";
  member.close();
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_json_string(out, texts[i]);
  }
  out.push_back(']');
}

// Sends the command to the handler of its family, which fills the answer in place. The switch has
// no default label, so a compiler that checks enum switches can point out a word that was not
// given a case.
CommandStatus run_command(const Command& command, CommandAnswer& answer) {
  switch (command.word) {
    case CommandWord::kIapOrderKey:
    case CommandWord::kIapKey:
    case CommandWord::kIapAppleIdentity:
    case CommandWord::kIapBuild:
    case CommandWord::kIapStart:
    case CommandWord::kIapLegacy:
    case CommandWord::kIapList:
    case CommandWord::kIapSave:
    case CommandWord::kIapUpdate:
    case CommandWord::kIapRemove:
    case CommandWord::kIapMigrate: return run_iap_command(command, answer);
    case CommandWord::kPendingMark:
    case CommandWord::kPendingList:
    case CommandWord::kPendingRemove:
    case CommandWord::kPendingSettle:
    case CommandWord::kPendingClear:
    case CommandWord::kPendingOutcome: return run_pending_command(command, answer);
    case CommandWord::kPollDecision:
    case CommandWord::kPollOpen:
    case CommandWord::kPollTask: return run_poll_command(command, answer);
    // Decided right here from the command's own facts, with no stored list involved and no way to
    // fail.
    case CommandWord::kVerificationDecision:
      answer.verification_action = decide_verification(command.verification);
      return {};
  }
  // Reached when the word's value matches no enumerator above.
  return internal_fault("unknown command");
}

// Two names cover all kinds: whatever is not internal is logged as invalid_argument.
std::string_view fault_kind_name(FaultKind kind) {
  return kind == FaultKind::kInternal ? "internal" : "invalid_argument";
}

}  // namespace

// The words of this and the following functions are matched by position; here value 1 gives
// identity_mismatch. Reordering an enum without its table would silently change what callers read.
std::string_view reason_word(Reason reason) {
  static constexpr std::array<std::string_view, 3> words = {"verify_pending", "identity_mismatch",
                                                            "missing_app_account_token"};
  return word_of(words, reason);
}

std::string_view poll_source_word(PollSource source) {
  static constexpr std::array<std::string_view, 3> words = {"poll", "manual", "recover"};
  return word_of(words, source);
}

std::string_view poll_action_word(PollAction action) {
  static constexpr std::array<std::string_view, 6> words = {"confirm", "terminal", "keep",
                                                            "continue", "stop_silent", "timeout"};
  return word_of(words, action);
}

std::string_view verification_action_word(VerificationAction action) {
  static constexpr std::array<std::string_view, 8> words = {"verify", "processing", "report", "finish",
                                                            "remove", "keep", "blocked", "done"};
  return word_of(words, action);
}

std::string_view outcome_word(Outcome outcome) {
  static constexpr std::array<std::string_view, 3> words = {"confirmed", "terminal", "pending"};
  return word_of(words, outcome);
}

std::string_view warning_word(Warning warning) {
  static constexpr std::array<std::string_view, 3> words = {"corrupt", "not_array", "overflow"};
  return word_of(words, warning);
}

// Keeps each warning once, in the order first raised, however many steps report it. The list is
// bounded by the few warning kinds, so a linear search is enough.
void CommandAnswer::warn(Warning warning) {
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
}

// An empty list gives []. Elements go through the same script-style writer as the single record,
// so a value reads the same in both places.
std::string write_record_list(const std::vector<Json>& list) {
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_script_json_value(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// Builds the text by hand because the order of members is part of the answer. The seven common
// members come first in every answer, then the optional ones. Moving a call here changes the
// output, and the member order test would fail.
std::string write_command_answer(const CommandAnswer& answer) {
  std::string out;
  MemberWriter member(out);
  json::append_json_string(member("key"), answer.key);
  json::append_script_json_value(member("record"), answer.record);
  member("records") += write_record_list(answer.records);
  {
    // The type is written for each kind, the value for a set alone, so a caller must look at the
    // type before reading a value.
    MemberWriter mutation(member("mutation"));
    switch (answer.mutation.type) {
      case MutationType::kNone: put_word(mutation("type"), "none"); break;
      case MutationType::kSet:
        put_word(mutation("type"), "set");
        json::append_json_string(mutation("value"), answer.mutation.value);
        break;
      case MutationType::kRemove: put_word(mutation("type"), "remove"); break;
    }
    mutation.close();
  }
  std::vector<std::string> warnings;
  for (Warning warning : answer.warnings) warnings.emplace_back(warning_word(warning));
  put_texts(member("warnings"), warnings);
  // Migration and outcome are written as null when empty, while the members from action onwards
  // are left out altogether.
  if (answer.migration) {
    MemberWriter migration(member("migration"));
    put_u64(migration("migrated"), answer.migration->migrated);
    put_u64(migration("dropped"), answer.migration->dropped);
    put_u64(migration("skipped"), answer.migration->skipped);
    migration.close();
  } else {
    member("migration") += "null";
  }
  if (answer.outcome) {
    put_word(member("outcome"), outcome_word(*answer.outcome));
  } else {
    member("outcome") += "null";
  }
  if (answer.action) put_word(member("action"), poll_action_word(*answer.action));
  if (answer.verification_action) {
    put_word(member("verificationAction"), verification_action_word(*answer.verification_action));
  }
  if (answer.poll) {
    // A poll answer is either a bare task id, written as an object with taskId, or a full status.
    // A further alternative in the variant would need its own branch, since std::get throws on a
    // mismatch.
    if (const auto* task_id = std::get_if<std::string>(&*answer.poll)) {
      MemberWriter poll(member("poll"));
      json::append_json_string(poll("taskId"), *task_id);
      poll.close();
    } else {
      put_poll_status(member("poll"), std::get<PollStatus>(*answer.poll));
    }
  }
  // Empty lists are omitted, so a reader must take a missing member to mean that no keys were
  // reported.
  if (!answer.legacy_pending_keys.empty()) put_texts(member("legacyPendingKeys"), answer.legacy_pending_keys);
  if (!answer.settled_keys.empty()) put_texts(member("settledKeys"), answer.settled_keys);
  if (answer.apple_identity) {
    MemberWriter identity(member("appleIdentity"));
    json::append_json_string(identity("transactionId"), answer.apple_identity->transaction_id);
    json::append_json_string(identity("originalTransactionId"), answer.apple_identity->original_transaction_id);
    identity.close();
  }
  member.close();
  return out;
}

// Reads the command, runs it, then writes the answer, stopping at the first failure. The caller
// gets either the complete JSON text or a fault; an answer half filled by a failing handler is
// dropped with it.
Result<std::string, CommandFault> run_recovery_command(std::string_view text) {
  auto command = read_command(text);
  if (!command.ok()) {
    // The message may quote the bundle's values (receipts, tokens): only the
    // kind of fault is logged.
    log::warn(kLogTarget, "recovery command refused", {{"kind", "invalid_argument"}});
    return std::move(command).error();
  }
  CommandAnswer answer;
  if (auto ran = run_command(*command, answer); !ran.ok()) {
    // The command's word and the kind of fault are logged; the fault's message goes to the caller
    // alone.
    log::warn(kLogTarget, "recovery command failed",
              {{"command", std::string(command_word_text(command->word))},
               {"kind", std::string(fault_kind_name(ran.error().kind))}});
    return std::move(ran).error();
  }
  return write_command_answer(answer);
}

}  // namespace vx::account
