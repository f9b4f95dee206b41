// Reading a recovery command. The document is read once for its syntax, with
// every member kept as the text of its value; the members are then read by
// the named command's member table. Faults of the reading carry no position
// (they are found on kept values); syntax faults carry the reader's.

#include <array>
#include <functional>

#include "account/internal/purchase_command.h"
#include "common/json_reader.h"

namespace vx::account {

namespace {

using json::JsonKind;
using json::JsonReader;
using Fault = std::string;

// Turns a command's text into a Command or an invalid-argument fault. read_command walks the
// document once and keeps the members as views into it, then picks the table of the named command
// and hands the members to read_members, whose rows parse the kept text straight into fields of
// the result. Nested records and events go through the same kind of table, written as objects or
// as arrays. A value reader returns false and fills a string when it refuses a value, and
// read_command wraps that string. The kept views point into the caller's text, which must stay
// alive during the reading.
constexpr std::array<std::string_view, kCommandCount> kCommandWords = {
    "iap_order_key", "iap_key", "iap_apple_identity", "iap_build", "iap_start", "iap_legacy", "iap_list",
    "iap_save", "iap_update", "iap_remove", "iap_migrate", "pending_mark", "pending_list", "pending_remove",
    "pending_settle", "pending_clear", "pending_outcome", "poll_decision", "poll_open", "poll_task",
    "verification_decision",
};

// The message builder is given a vector where the words live in an array, so one copy is built on
// the first call and shared after that.
const std::vector<std::string_view>& command_words() {
  static const std::vector<std::string_view> words(kCommandWords.begin(), kCommandWords.end());
  return words;
}

// ---- Kept values ----

struct KeptMember {
  // An owned copy, which lets read_command rename an alias without touching the document.
  std::string name;
  std::string_view value;  // the value's text inside the document
};

// Reads over the value the reader stands before and hands back its text.
bool keep_value(JsonReader& r, std::string_view text, std::string_view& value) {
  (void)r.peek();  // steps over the white space before the value
  // Offsets count from the start of the text the reader was built over, so `text` must be that
  // same text. In `{"now": 12}` the peek moves to offset 8, skip_value stops at 10, and the value
  // kept is substr(8, 2), "12".
  const std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  value = text.substr(start, r.offset() - start);
  return true;
}

// Kept values are read with the unsigned members' rule: a minus and digits
// is a negative integer however it is written ("-0", one below -2^63).
json::JsonReaderOptions kept_value_options() {
  json::JsonReaderOptions options;
  // A u64 member given `-0` is thus refused as integer `-0`, while `-0.0` is still refused as a
  // floating point value.
  options.negative_integers_by_form = true;
  return options;
}

// The value of a kept text, read by `read`; a fault becomes its description.
template <typename Read>
bool read_kept(std::string_view value, Fault& fault, Read&& read) {
  // A fresh reader starts at the value's first character, so the same kept text can be examined
  // and read several times.
  JsonReader r(value, kept_value_options());
  if (read(r)) return true;
  // The description is taken without its position, which would count from the start of the kept
  // value and not of the document. The fixed words cover a `read` that returns false without the
  // reader having failed.
  fault = r.failed() ? r.error().description : "invalid value";
  return false;
}

// The description of a wrong kind of value.
Fault invalid_type(std::string_view value, std::string_view expected) {
  Fault fault;
  // The result is ignored because the call is made for the fault it leaves behind: the reader
  // words the message from the value it finds there.
  read_kept(value, fault, [&](JsonReader& r) { return r.invalid_type(expected); });
  return fault;
}

// Members of an object value, or the elements of an array value, as texts.
bool keep_members(std::string_view value, std::vector<KeptMember>& members) {
  // Default options are enough here: numbers are skipped over as text, and their meaning is
  // settled later by read_kept.
  JsonReader r(value);
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    KeptMember member{std::string(key), {}};
    if (!keep_value(r, value, member.value)) return false;
    // Repeated names are kept too, in document order, so that read_members can report the
    // duplicate.
    members.push_back(std::move(member));
  }
  return !r.failed();
}

// The counterpart of keep_members for arrays. Both append to the list they are given, so callers
// pass an empty one.
bool keep_elements(std::string_view value, std::vector<std::string_view>& elements) {
  JsonReader r(value);
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::string_view element;
    if (!keep_value(r, value, element)) return false;
    elements.push_back(element);
  }
  return !r.failed();
}

// Looks at the value through a reader of its own and consumes nothing the caller depends on.
// Callers branch on the kind first and then read the same text from its start.
JsonKind kind_of(std::string_view value) {
  JsonReader r(value);
  return r.peek();
}

// ---- Member tables ----

enum class Presence { kRequired, kDefaulted };

// One row of a table: the member's name, whether its absence is a fault, and how its text is
// stored into a T.
template <typename T>
struct MemberSpec {
  std::string_view name;
  // An absent kDefaulted member is not touched at all, so the field keeps the value T was
  // constructed with.
  Presence presence = Presence::kRequired;
  // Type-erased, so that rows for strings, numbers and nested records can stand in one vector.
  std::function<bool(std::string_view, T&, Fault&)> read;
};

// The order of the rows matters in three ways: it is the order of names in an unknown-field
// message, the order in which missing members are looked for, and the position of each member when
// the record is written as an array.
template <typename T>
struct TableSpec {
  std::vector<MemberSpec<T>> members;
  // The expectation of an array that ends before a required member.
  std::string_view array_expectation;

  // Builds a new list on each call; read_members asks for it only when it has an unknown field to
  // report.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
  }
};

// Goes through the given members in document order and stops at the first fault, then looks for
// missing ones in table order. A bad member therefore wins over an absent one: iap_start with just
// `"bogus":1` reports the unknown `bogus`, not the missing `oi`.
template <typename T>
bool read_members(const TableSpec<T>& spec, const std::vector<KeptMember>& members, T& out, Fault& fault) {
  // Runs parallel to spec.members: seen[i] belongs to row i.
  std::vector<bool> seen(spec.members.size(), false);
  for (const auto& member : members) {
    std::size_t index = 0;
    while (index < spec.members.size() && spec.members[index].name != member.name) ++index;
    if (index == spec.members.size()) {
      fault = json::unknown_field_message(member.name, spec.names());
      return false;
    }
    // Tested before the second value is read, so a repeated member is reported as a duplicate
    // whatever its value is.
    if (seen[index]) {
      fault = "duplicate field `" + member.name + "`";
      return false;
    }
    seen[index] = true;
    if (!spec.members[index].read(member.value, out, fault)) return false;
  }
  // Absence can be judged only once all given members have been matched.
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    if (!seen[i] && spec.members[i].presence == Presence::kRequired) {
      fault = "missing field `" + std::string(spec.members[i].name) + "`";
      return false;
    }
  }
  return true;
}

// Reads elements by position. Missing and surplus elements are both length faults, but a bad value
// among the known positions is reported before a surplus, because the length is compared last.
template <typename T>
bool read_elements(const TableSpec<T>& spec, const std::vector<std::string_view>& elements, T& out, Fault& fault) {
  const std::size_t count = spec.members.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Past the end of the array a defaulted row is passed over and a required one is a fault. The
    // tables read this way put required rows first, so `i` is then the number of elements given:
    // `["a"]` for an Apple identity stops at row 1 with "invalid length 1". Tables made of
    // defaulted rows alone never show their array_expectation.
    if (i < elements.size()) {
      if (!spec.members[i].read(elements[i], out, fault)) return false;
    } else if (spec.members[i].presence == Presence::kRequired) {
      fault = "invalid length " + std::to_string(i) + ", expected " + std::string(spec.array_expectation);
      return false;
    }
  }
  // The surplus is counted in full: three elements for a two-row table give "invalid length 3,
  // expected 2 elements in sequence".
  if (elements.size() > count) {
    fault = "invalid length " + std::to_string(elements.size()) + ", expected " + std::to_string(count) +
            (count == 1 ? " element in sequence" : " elements in sequence");
    return false;
  }
  return true;
}

// A record given as an object or as an array of its members in table order.
template <typename T>
bool read_table_value(std::string_view value, const TableSpec<T>& spec, std::string_view expected, T& out,
                      Fault& fault) {
  switch (kind_of(value)) {
    case JsonKind::kObject: {
      std::vector<KeptMember> members;
      // The result can be dropped: the kind is known to be an object, and its text was already
      // passed over once by skip_value when it was kept.
      keep_members(value, members);
      return read_members(spec, members, out, fault);
    }
    case JsonKind::kArray: {
      std::vector<std::string_view> elements;
      keep_elements(value, elements);
      return read_elements(spec, elements, out, fault);
    }
    default:
      // Null ends up here as well. A record that may be null has to be wrapped in or_null, which
      // handles null before this function is called.
      fault = invalid_type(value, expected);
      return false;
  }
}

// ---- Value readers: bool(value text, out, fault) ----

bool read_any(std::string_view value, Json& out, Fault& fault) {
  // Null is a value like any other to this reader, so a required member read with it is satisfied
  // by an explicit null and reported missing only when absent.
  return read_kept(value, fault, [&](JsonReader& r) { return r.read_value(out); });
}

bool read_text(std::string_view value, std::string& out, Fault& fault) {
  return read_kept(value, fault, [&](JsonReader& r) { return r.read_string(out); });
}

// Takes whole and fractional numbers alike, such as 1 and 1700000000000.5, unlike read_u64.
bool read_number(std::string_view value, double& out, Fault& fault) {
  return read_kept(value, fault, [&](JsonReader& r) { return r.read_f64(out); });
}

// Anything with a fraction or an exponent is refused even if its value is whole: `1e3` is reported
// as floating point `1000.0`. The upper bound is the full range, so 18446744073709551615 passes.
bool read_u64(std::string_view value, std::uint64_t& out, Fault& fault) {
  return read_kept(value, fault, [&](JsonReader& r) { return r.read_unsigned(out, UINT64_MAX, "u64"); });
}

bool read_bool(std::string_view value, bool& out, Fault& fault) {
  return read_kept(value, fault, [&](JsonReader& r) { return r.read_bool(out); });
}

// "text or null", "number or null", ...: null and absence both mean none.
template <typename T, typename Read>
auto or_null(Read read) {
  // Wraps a reader of T into a reader of optional<T>. The reader is captured by value because the
  // result is stored in tables that outlive this call.
  return [read](std::string_view value, std::optional<T>& out, Fault& fault) {
    if (kind_of(value) == JsonKind::kNull) {
      out.reset();
      return true;
    }
    // Read aside and moved over on success, so a refused value leaves `out` as it was.
    T item{};
    if (!read(value, item, fault)) return false;
    out = std::move(item);
    return true;
  };
}

// A word: a string, or an object whose only member is the word with null.
template <typename Enum>
auto word_reader(std::vector<std::string_view> words) {
  // The list is moved into the closure, but its entries are views, so callers pass words that live
  // as long as the program, as string literals do.
  return [words = std::move(words)](std::string_view value, Enum& out, Fault& fault) {
    auto pick = [&](std::string_view word) {
      // The position in the list becomes the enum value, so the words must stand in the enum's
      // order. With {"reported", "confirmed"}, the word "confirmed" is found at 1 and stored as
      // static_cast<Enum>(1).
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) {
          out = static_cast<Enum>(i);
          return true;
        }
      }
      fault = json::unknown_variant_message(word, words);
      return false;
    };
    switch (kind_of(value)) {
      case JsonKind::kString: {
        std::string word;
        read_text(value, word, fault);
        return pick(word);
      }
      case JsonKind::kObject: {
        std::vector<KeptMember> members;
        keep_members(value, members);
        // An empty object and one with two words are refused alike, before any word is looked up.
        if (members.size() != 1) {
          fault = "invalid value: map, expected map with a single key";
          return false;
        }
        // The word is checked before its value: `{"settled":1}` is an unknown variant, while
        // `{"confirmed":1}` passes this line and fails below for not being null.
        if (!pick(members[0].name)) return false;
        if (kind_of(members[0].value) == JsonKind::kNull) return true;
        fault = invalid_type(members[0].value, "unit");
        return false;
      }
      default:
        fault = invalid_type(value, "string or map");
        return false;
    }
  };
}

// Stricter than word_reader, to which it delegates: a plain string is the one form accepted, so
// `{"verify_pending":null}` is an invalid type here although word_reader alone would take it.
bool read_reason(std::string_view value, Reason& out, Fault& fault) {
  static const std::vector<std::string_view> words = {"verify_pending", "identity_mismatch",
                                                      "missing_app_account_token"};
  if (kind_of(value) != JsonKind::kString) {
    fault = invalid_type(value, "enum Reason");
    return false;
  }
  return word_reader<Reason>(words)(value, out, fault);
}

template <typename T, typename Read>
auto sequence_of(Read read) {
  return [read](std::string_view value, std::vector<T>& out, Fault& fault) {
    if (kind_of(value) != JsonKind::kArray) {
      fault = invalid_type(value, "a sequence");
      return false;
    }
    std::vector<std::string_view> elements;
    keep_elements(value, elements);
    // Earlier content is replaced, not extended. A fault in a later element leaves the elements
    // before it in `out`, which callers must not use after false.
    out.clear();
    for (auto element : elements) {
      T item{};
      if (!read(element, item, fault)) return false;
      out.push_back(std::move(item));
    }
    return true;
  };
}

// Binds a value reader to a member of the record being read.
template <typename T, typename V, typename Read>
MemberSpec<T> member(std::string_view name, Presence presence, V T::*target, Read read) {
  // Builds a row whose closure holds a pointer to member instead of a reference, so one static
  // table can fill any number of records.
  return MemberSpec<T>{name, presence,
                       [target, read](std::string_view value, T& out, Fault& fault) {
                         return read(value, out.*target, fault);
                       }};
}
template <typename T, typename V, typename Read>
MemberSpec<T> required(std::string_view name, V T::*target, Read read) {
  return member(name, Presence::kRequired, target, std::move(read));
}
template <typename T, typename V, typename Read>
MemberSpec<T> defaulted(std::string_view name, V T::*target, Read read) {
  return member(name, Presence::kDefaulted, target, std::move(read));
}
// A member of a nested record inside the command.
template <typename Outer, typename Inner, typename V, typename Read>
MemberSpec<Outer> nested(std::string_view name, Presence presence, Inner Outer::*inner, V Inner::*target,
                         Read read) {
  // Follows two pointers to members, first to the inner record and then to its field. The JSON
  // member stays at the command's top level while its value lands inside the inner record.
  return MemberSpec<Outer>{name, presence,
                           [inner, target, read](std::string_view value, Outer& out, Fault& fault) {
                             return read(value, (out.*inner).*target, fault);
                           }};
}

// ---- Nested records ----

bool read_progress_patch(std::string_view value, ProgressPatch& out, Fault& fault) {
  // A given null is kept as null: absence alone means "not given".
  auto present = [](std::string_view v, std::optional<Json>& slot, Fault& f) {
    // or_null would lose a distinction here. With `{"verifiedAt":null}` the optional holds a JSON
    // null, with `{}` it stays empty, and read_any passes null through as a value.
    Json item;
    if (!read_any(v, item, f)) return false;
    slot = std::move(item);
    return true;
  };
  static const TableSpec<ProgressPatch> spec{{
      defaulted("verifiedAt", &ProgressPatch::verified_at, present),
      defaulted("reportedAt", &ProgressPatch::reported_at, present),
  }, "struct ProgressPatch"};
  return read_table_value(value, spec, "struct ProgressPatch", out, fault);
}

bool read_apple_identity(std::string_view value, AppleTransactionIdentity& out, Fault& fault) {
  // The row order fixes the array form: in `["a","b"]` the first element is the transactionId.
  static const TableSpec<AppleTransactionIdentity> spec{{
      required("transactionId", &AppleTransactionIdentity::transaction_id, read_text),
      required("originalTransactionId", &AppleTransactionIdentity::original_transaction_id, read_text),
  }, "struct AppleTransactionIdentity with 2 elements"};
  return read_table_value(value, spec, "struct AppleTransactionIdentity", out, fault);
}

bool read_verification_result(std::string_view value, VerificationResult& out, Fault& fault) {
  // All rows are defaulted, so `{}` and `[]` are accepted, and `[true]` sets success alone. A null
  // is still refused, because read_bool is used without or_null.
  static const TableSpec<VerificationResult> spec{{
      defaulted("success", &VerificationResult::success, read_bool),
      defaulted("pending", &VerificationResult::pending, read_bool),
      defaulted("failed", &VerificationResult::failed, read_bool),
      defaulted("isFirstOrder", &VerificationResult::is_first_order, read_bool),
  }, "struct VerificationResult"};
  return read_table_value(value, spec, "struct VerificationResult", out, fault);
}

// ---- Events: internally tagged by "type" ----

constexpr std::array<std::string_view, 6> kEventWords = {"start", "tick", "manual", "recover", "stop", "complete"};

// Accepts the type as a word or as its index in kEventWords; both `"tick"` and `1` give the second
// entry.
bool read_event_type(std::string_view value, Event::Type& out, Fault& fault) {
  switch (kind_of(value)) {
    case JsonKind::kString: {
      std::string word;
      read_text(value, word, fault);
      // The index is cast to Event::Type, so kEventWords must follow the order of that enum.
      for (std::size_t i = 0; i < kEventWords.size(); ++i) {
        if (kEventWords[i] == word) {
          out = static_cast<Event::Type>(i);
          return true;
        }
      }
      fault = json::unknown_variant_message(word, {kEventWords.begin(), kEventWords.end()});
      return false;
    }
    case JsonKind::kNumber: {
      json::JsonNumber number;
      read_kept(value, fault, [&](JsonReader& r) { return r.read_number(number, "variant identifier"); });
      if (number.kind == json::JsonNumber::Kind::kUnsigned) {
        // The range is checked before the cast. The message below spells out its 6, so it has to
        // change together with kEventWords.
        if (number.u < kEventWords.size()) {
          out = static_cast<Event::Type>(number.u);
          return true;
        }
        fault = "invalid value: integer `" + std::to_string(number.u) + "`, expected variant index 0 <= i < 6";
        return false;
      }
      // Negative and fractional numbers are reported as a wrong type rather than a wrong index, so
      // -1 gives "invalid type: integer `-1`".
      [[fallthrough]];
    }
    default:
      fault = invalid_type(value, "variant identifier");
      return false;
  }
}

// Gives the members that may stand beside the type. The tables are static, so the returned
// reference stays valid. Start, tick, manual and stop share the empty table, which makes any
// further member an unknown field.
const TableSpec<Event>& event_body(Event::Type type) {
  static const TableSpec<Event> none{{}, "struct variant"};
  static const TableSpec<Event> recover{{defaulted("ownerUnknown", &Event::owner_unknown, read_bool)},
                                        "struct variant Event::Recover with 1 element"};
  static const TableSpec<Event> complete{{
      required("requestId", &Event::request_id, read_text),
      required("success", &Event::success, read_bool),
      required("business", &Event::business, read_bool),
      required("cancelled", &Event::cancelled, read_bool),
      required("message", &Event::message, read_text),
      defaulted("isFirstOrder", &Event::is_first_order, read_bool),
  }, "struct variant Event::Complete with 6 elements"};
  switch (type) {
    case Event::Type::kRecover: return recover;
    case Event::Type::kComplete: return complete;
    default: return none;
  }
}

bool read_event(std::string_view value, Event& out, Fault& fault) {
  // Clears what an earlier reading may have left, since defaulted members that are absent are not
  // written.
  out = Event{};
  switch (kind_of(value)) {
    case JsonKind::kObject: {
      std::vector<KeptMember> members;
      keep_members(value, members);
      std::vector<KeptMember> body;
      bool typed = false;
      // The type may stand anywhere, and it decides which table applies, so the other members are
      // set aside until the whole object has been gone through. In `{"x":1,"type":"start"}` the
      // `x` is judged only after the type is known.
      for (auto& member : members) {
        if (member.name != "type") {
          body.push_back(std::move(member));
          continue;
        }
        if (typed) {
          fault = "duplicate field `type`";
          return false;
        }
        if (!read_event_type(member.value, out.type, fault)) return false;
        typed = true;
      }
      if (!typed) {
        fault = "missing field `type`";
        return false;
      }
      return read_members(event_body(out.type), body, out, fault);
    }
    case JsonKind::kArray: {
      std::vector<std::string_view> elements;
      keep_elements(value, elements);
      if (elements.empty()) {
        fault = "missing field `type`";
        return false;
      }
      if (!read_event_type(elements[0], out.type, fault)) return false;
      // Without the tag the remaining positions match the body table, and lengths in faults count
      // the body alone: `["tick",1]` is "invalid length 1, expected 0 elements in sequence".
      elements.erase(elements.begin());
      return read_elements(event_body(out.type), elements, out, fault);
    }
    default:
      fault = invalid_type(value, "internally tagged enum Event");
      return false;
  }
}

// ---- Commands ----

using Spec = TableSpec<Command>;
using W = CommandWord;

// Null and absence both leave the optional empty, so commands with this row cannot tell them
// apart.
MemberSpec<Command> raw_member() {
  return defaulted("raw", &Command::raw, or_null<std::string>(read_text));
}
MemberSpec<Command> now_member() { return required("now", &Command::now, read_number); }
MemberSpec<Command> oi_member() { return required("oi", &Command::oi, read_any); }
MemberSpec<Command> key_member() { return required("key", &Command::key, read_text); }
MemberSpec<Command> account_member() {
  return defaulted("accountId", &Command::account_id, or_null<std::string>(read_text));
}

// Builds all tables on the first call and returns a reference into the static array. A CommandWord
// given no rows in the lambda has an empty table and so refuses every member.
const Spec& command_spec(CommandWord word) {
  static const std::array<Spec, kCommandCount> specs = [] {
    std::array<Spec, kCommandCount> s;
    // Indexes by the enum's value, so the assignments below may stand in any order.
    auto at = [&](W w) -> Spec& { return s[static_cast<std::size_t>(w)]; };
    at(W::kIapOrderKey).members = {oi_member()};
    at(W::kIapKey).members = {required("record", &Command::record, read_any)};
    at(W::kIapAppleIdentity).members = {oi_member(),
                                        defaulted("receiptVerified", &Command::receipt_verified, read_bool)};
    at(W::kIapBuild).members = {oi_member(), now_member()};
    // Row order shows in the faults: iap_start with no other member reports `oi` as missing, then
    // the next absent row once that one is given.
    at(W::kIapStart).members = {
        oi_member(),
        required("purchaseResult", &Command::purchase_result, read_any),
        required("reason", &Command::reason, read_reason),
        required("eat", &Command::eat, read_text),
        required("resolvedAppAccountToken", &Command::resolved_app_account_token, read_text),
        now_member(),
    };
    at(W::kIapLegacy).members = {required("value", &Command::value, read_any), now_member()};
    at(W::kIapList).members = {raw_member()};
    at(W::kIapSave).members = {raw_member(), required("record", &Command::record, read_any), now_member()};
    // The patch and `unset` are separate members: the patch carries values, null included, while
    // `unset` lists field names as words.
    at(W::kIapUpdate).members = {
        raw_member(),
        key_member(),
        required("patch", &Command::patch, read_progress_patch),
        defaulted("unset", &Command::unset,
                  sequence_of<ProgressField>(word_reader<ProgressField>({"verifiedAt", "reportedAt"}))),
        defaulted("appleIdentity", &Command::apple_identity, or_null<AppleTransactionIdentity>(read_apple_identity)),
        now_member(),
    };
    at(W::kIapRemove).members = {raw_member(), key_member()};
    at(W::kIapMigrate).members = {raw_member(),
                                  required("legacyRecords", &Command::legacy_records, sequence_of<Json>(read_any)),
                                  now_member()};
    at(W::kPendingMark).members = {raw_member(), oi_member(), now_member(), account_member()};
    at(W::kPendingList).members = {raw_member(), now_member(), account_member()};
    at(W::kPendingRemove).members = {raw_member(), key_member(), now_member(), account_member()};
    at(W::kPendingSettle).members = {
        raw_member(), key_member(), now_member(), account_member(),
        required("confirmation", &Command::confirmation, word_reader<Confirmation>({"reported", "confirmed"})),
    };
    // Deliberately empty: `"raw":null` is refused for this command, with "there are no fields".
    at(W::kPendingClear).members = {};
    at(W::kPendingOutcome).members = {required("success", &Command::success, read_bool),
                                      required("business", &Command::business, read_bool),
                                      required("message", &Command::message, read_text)};
    using D = PollDecisionInput;
    const auto p = Presence::kRequired;
    const auto d = Presence::kDefaulted;
    // These rows fill command.decision from members written flat in the command. The two outcomes
    // and the source must be given; the rest keep their initial values.
    at(W::kPollDecision).members = {
        nested("success", p, &Command::decision, &D::success, read_bool),
        nested("business", p, &Command::decision, &D::business, read_bool),
        nested("cancelled", d, &Command::decision, &D::cancelled, read_bool),
        nested("message", d, &Command::decision, &D::message, read_text),
        nested("source", p, &Command::decision, &D::source, word_reader<PollSource>({"poll", "manual"})),
        nested("stopped", d, &Command::decision, &D::stopped, read_bool),
        nested("manualAfterStop", d, &Command::decision, &D::manual_after_stop, read_bool),
    };
    // This accountId is required, must be a string, and goes to poll_account_id, unlike the
    // optional one from account_member.
    at(W::kPollOpen).members = {required("accountId", &Command::poll_account_id, read_text),
                                required("orderNo", &Command::order_no, read_text)};
    // `now` is an unsigned integer kept in poll_now here, so 1700000000000.5 is refused although
    // commands built with now_member accept it.
    at(W::kPollTask).members = {required("taskId", &Command::task_id, read_text),
                                required("now", &Command::poll_now, read_u64),
                                required("event", &Command::event, read_event)};
    using V = VerificationDecisionInput;
    // verifiedAt and reportedAt must be numbers or null in this table, whereas the patch of
    // iap_update takes any JSON value under the same names.
    at(W::kVerificationDecision).members = {
        nested("platform", p, &Command::verification, &V::platform, read_text),
        nested("distributionChannel", d, &Command::verification, &V::distribution_channel,
               or_null<std::string>(read_text)),
        nested("reason", d, &Command::verification, &V::reason, or_null<Reason>(read_reason)),
        nested("verifiedAt", d, &Command::verification, &V::verified_at, or_null<double>(read_number)),
        nested("reportedAt", d, &Command::verification, &V::reported_at, or_null<double>(read_number)),
        nested("result", d, &Command::verification, &V::result,
               or_null<VerificationResult>(read_verification_result)),
        nested("reported", d, &Command::verification, &V::reported, read_bool),
        nested("finished", d, &Command::verification, &V::finished, or_null<bool>(read_bool)),
        nested("removed", d, &Command::verification, &V::removed, or_null<bool>(read_bool)),
    };
    return s;
  }();
  return specs[static_cast<std::size_t>(word)];
}

CommandFault invalid(std::string message) { return invalid_argument(std::move(message)); }

}  // namespace

// The word's value is the index, unchecked, so kCommandWords must keep the order of CommandWord
// and `word` must be one of its values.
std::string_view command_word_text(CommandWord word) { return kCommandWords[static_cast<std::size_t>(word)]; }

// Faults are ranked: syntax first, then the first fault of the `command` member, then its absence,
// and last the faults of the other members against the command's table.
Result<Command, CommandFault> read_command(std::string_view text) {
  // The text is read whole as one document before anything in it is acted
  // on: a syntax fault anywhere in it wins over what its members say.
  JsonReader r(text);
  const JsonKind kind = r.peek();
  if (kind != JsonKind::kObject) {
    if (kind == JsonKind::kNone || !r.skip_value() || !r.finish()) {
      if (!r.failed()) (void)r.begin_object();
      return invalid(r.error().text());
    }
    // Reached only when the whole text is one well-formed value of another kind, such as `[1]`.
    return invalid(invalid_type(text, "internally tagged enum Command"));
  }
  (void)r.begin_object();
  Command command;
  bool named = false;
  // Held back rather than returned at once, because a syntax fault further on must win.
  std::optional<Fault> command_fault;
  std::vector<KeptMember> members;
  std::string_view key;
  while (r.next_key(key)) {
    KeptMember member{std::string(key), {}};
    // Aliases are renamed before anything is compared. Giving both `oi` and `orderInfo` is
    // therefore a duplicate `oi`, and faults name the short form even when the alias was written.
    if (member.name == kOrderInfoAlias) member.name = "oi";
    if (member.name == kExpectedTokenAlias) member.name = "eat";
    // Leaves the loop with the reader failed, which the test after the loop turns into the syntax
    // fault.
    if (!keep_value(r, text, member.value)) break;
    if (member.name != "command") {
      members.push_back(std::move(member));
      continue;
    }
    // The first fault of `command` is the one reported; later ones are passed over, though their
    // syntax has been checked by then.
    if (command_fault) continue;
    if (named) {
      command_fault = "duplicate field `command`";
      continue;
    }
    // Set before the value is examined, so `"command":null` is reported as a wrong type and not as
    // a missing field.
    named = true;
    // Unlike an event's type, a command cannot be named by its index: 5 is an invalid type.
    if (kind_of(member.value) != JsonKind::kString) {
      command_fault = invalid_type(member.value, "variant identifier");
      continue;
    }
    std::string word;
    Fault unread;
    (void)read_text(member.value, word, unread);
    std::size_t index = 0;
    while (index < kCommandWords.size() && kCommandWords[index] != word) ++index;
    if (index == kCommandWords.size()) {
      command_fault = json::unknown_variant_message(word, command_words());
      continue;
    }
    command.word = static_cast<CommandWord>(index);
  }
  // finish() refuses anything but white space after the closing brace, so this must come before
  // the command's own faults are returned.
  if (r.failed() || !r.finish()) return invalid(r.error().text());
  if (command_fault) return invalid(std::move(*command_fault));
  if (!named) return invalid("missing field `command`");
  Fault fault;
  // By now the command is known to be valid, so command.word selects the right table wherever
  // `command` stood in the document.
  if (!read_members(command_spec(command.word), members, command, fault)) return invalid(std::move(fault));
  return command;
}

}  // namespace vx::account
