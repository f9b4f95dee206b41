#pragma once
// The one strict JSON reader of the project: a pull reader over JSON text whose
// faults use the system's fixed wording ("expected `:` at line 1 column 7",
// "invalid type: string \"x\", expected u32", ...), with a nesting budget and
// a duplicate-member policy. Record readers built from
// field tables live in common/json_record.h; the DOM type is
// nlohmann::ordered_json (members keep document order).
//
// Usage:
//   vx::json::JsonReader r(text);
//   std::string_view key;
//   std::uint32_t port = 0;
//   if (!r.begin_object()) return r.error().to_error();
//   while (r.next_key(key)) {
//     if (key == "port") { if (!r.read(port)) return r.error().to_error(); }
//     else if (!r.skip_value()) return r.error().to_error();
//   }
//   if (r.failed() || !r.finish()) return r.error().to_error();
//
// Every operation returns false on a fault and records it; the first fault
// sticks (later calls fail at once) and error() describes it. Positions: line
// from 1, column = bytes of that line consumed when the fault was found (0
// before the first byte); a fault at a byte looked at counts that byte.
//
// Chosen behaviours, tested in json_reader_test.cpp:
// - Text is bytes: a string holding invalid UTF-8 fails with "invalid unicode
//   code point", placed after its closing quote. Outside strings any non-JSON
//   byte is simply "expected value" / "trailing characters".
// - Escapes must form Unicode scalar values: a lone surrogate fails.
// - skip_value applies the same syntax, string and nesting rules as reading a
//   value, so ignored members are held to the same strictness and budget;
//   with SkippedNumbers::kScanned its numbers are held to the number grammar
//   alone and never converted (a skipped 1e400 passes; "01", "1." and a
//   number cut short by the end of the text fail with "invalid number");
//   `skip_without_depth_limit` walks any nesting (without recursion).
// - Numbers: integers fit into u64 (non-negative) or i64 (negative); others,
//   "-0" included, become a correctly rounded f64. An integer numeral past
//   the 64-bit kinds is a float flagged as such (JsonNumber::integer_past_64_bits),
//   which read_unbounded_unsigned takes as larger than every bound; a numeral
//   whose value overflows f64 is an infinity of its sign, flagged as such
//   (JsonNumber::past_double_range), or, for a reader whose documents refuse
//   it (JsonReaderOptions::past_double_range), "number out of range".
// - Nesting: the default budget is what the module channel carries,
//   kValueNestingLevels; its refusal names it ("recursion limit exceeded:
//   nesting deeper than 1024 levels"). A reader given a depth of its own
//   refuses with "recursion limit exceeded". Values are built and skipped
//   without recursion, so the depth a budget allows costs heap, not stack.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vx::json {

struct JsonError {
  std::string description;
  std::size_t line = 0;    // 0: no position (the value did not come from text)
  std::size_t column = 0;

  // description + " at line L column C" when a position is known.
  std::string text() const;
  vx::Error to_error(std::string code = "invalid_json") const { return vx::Error{std::move(code), text()}; }
  bool operator==(const JsonError&) const = default;
};

// What happens to a member name repeated inside one object read as a value.
enum class DuplicateMembers {
  kRefuse,             // "duplicate field `k`"
  kKeepLaterInPlace,   // later value, earlier position (a map that keeps insertion order)
  kKeepLaterAtEnd,     // later value, later position
};

// The budget of a reader whose documents may nest `levels` deep and no
// deeper: the level past them is refused ("nesting at most 128 deep" is
// depth_budget_for_levels(128), reading 128 levels and refusing the 129th).
constexpr std::size_t depth_budget_for_levels(std::size_t levels) { return levels + 1; }

// The nesting a value may have on its way between the bundle and a module
// (modules::kValueNestingLevels is this number), and so the depth of every
// reader that has no depth of its own: the bundle's arguments, the program's
// own files and the peers' answers read as deep as the channel carries.
inline constexpr std::size_t kValueNestingLevels = 1024;
inline constexpr std::size_t kValueNestingBudget = depth_budget_for_levels(kValueNestingLevels);

// What a numeral whose value lies past the double range (1e400) reads as.
enum class PastDoubleRange {
  kInfinite,  // an infinity of its sign, JsonNumber::past_double_range set
  kRefuse,    // "number out of range" where it stands
};

// How a value read whole (read_value) holds a number that none of its number
// kinds holds: an integer numeral past 64 bits, or a numeral past the double
// range.
enum class NumeralsInValues {
  kNearest,    // its nearest double, or refused as past_double_range says
  // A kept numeral: the number as written (is_kept_numeral, kept_numeral),
  // which the writers write back as written. The refusal of
  // PastDoubleRange::kRefuse then holds for numbers read as numbers only:
  // a value read whole or skipped holds any numeral.
  kAsWritten,
  // An integer numeral (no fraction, no exponent) past the 64-bit kinds is a
  // kept numeral, however long; a numeral with a fraction or an exponent is
  // a double, refused or infinite past its range as past_double_range says,
  // read as a number, whole or skipped alike.
  kIntegersAsWritten,
};

struct JsonReaderOptions {
  // Every array or object opened takes one level; opening one when the budget
  // would reach 0 fails with "recursion limit exceeded". The default reads
  // kValueNestingLevels levels and refuses the next with "recursion limit
  // exceeded: nesting deeper than 1024 levels"; a reader whose documents have
  // a depth of their own sets it (depth_budget_for_levels).
  std::size_t depth_budget = kValueNestingBudget;
  DuplicateMembers duplicates = DuplicateMembers::kKeepLaterInPlace;
  // How null is named in "invalid type: ..., expected ..." messages ("null"
  // where a reader's wording asks for it). Static text: it is not copied.
  std::string_view null_name = "unit value";
  // The text is a value held in memory, written out to be read (the value
  // source of read_from_value): the faults only a value can show take the
  // value's wording. An enum in another form than a string or an object is
  // "invalid type: F, expected string or map", an enum object without or with
  // several members "invalid value: map, expected map with a single key"
  // (before its name or payload is judged), a
  // record array with too many elements "invalid length N, expected fewer
  // elements in array"; from text these are syntax faults.
  bool value_source = false;
  // A skipped value may nest to any depth: the budget holds only for what is
  // read. The walk keeps its containers on the heap, not the stack.
  bool skip_without_depth_limit = false;
  // '-' followed by digits is a negative integer however large ("-0" and
  // what lies below the signed 64-bit range included): the unsigned readers
  // fail it as "invalid value: integer `<as written>`, expected ...", not as
  // a floating point of the wrong type.
  bool negative_integers_by_form = false;
  // An integer numeral past the 64-bit kinds (either sign) is a too large
  // integer, not a float: the integer readers fail it as "invalid value:
  // integer `<as written>`, expected ...", where a reader's documents tell
  // a too large integer from a number of the wrong kind.
  bool integers_past_64_bits_by_form = false;
  // "-0" (no fraction, no exponent) is the integer 0, as it is to a document
  // whose writer keeps every integer numeral an integer; otherwise it is the
  // double -0.0.
  bool negative_zero_is_integer = false;
  // A number is taken as a double, so a value past its range is an infinity;
  // a reader whose documents count it as a fault sets kRefuse.
  PastDoubleRange past_double_range = PastDoubleRange::kInfinite;
  NumeralsInValues numerals_in_values = NumeralsInValues::kNearest;
};

// The kind of the next value, told by its first byte.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject, kNone /* end, non-value byte or failed */ };

struct JsonNumber {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;   // kUnsigned
  std::int64_t i = 0;    // kSigned (always negative)
  double f = 0;          // kFloat
  std::string_view written;  // the number's text in the document
  // An integer numeral (no fraction, no exponent) past u64 or below i64:
  // kind kFloat, `f` its nearest double (an infinity past the double range).
  bool integer_past_64_bits = false;
  // A value past the double range: kind kFloat, `f` an infinity of its sign
  // (met only where the options do not refuse it).
  bool past_double_range = false;
};

// An integer of 0 or more with no bound of its own: a value within 64 bits,
// or one past them, which is larger than every bound it is held against.
struct UnboundedCount {
  std::uint64_t value = 0;  // when within 64 bits
  bool past_64_bits = false;

  bool above(std::uint64_t bound) const { return past_64_bits || value > bound; }
  bool below(std::uint64_t bound) const { return !past_64_bits && value < bound; }
  bool operator==(std::uint64_t other) const { return !past_64_bits && value == other; }
  bool operator==(const UnboundedCount&) const = default;
};

// A kept numeral (NumeralsInValues::kAsWritten) stands in a value as a
// binary of this subtype holding the number's text.
inline constexpr std::uint8_t kKeptNumeralSubtype = 0x6e;
bool is_kept_numeral(const nlohmann::ordered_json& value);
// The kept numeral read again: its kind (kFloat), flags and nearest double,
// `written` viewing the value's text. None for any other value.
std::optional<JsonNumber> kept_numeral(const nlohmann::ordered_json& value);
// A JSON integer of 0 or more in a value read with kept numerals: its value,
// or the largest u64 for one past 64 bits, so that a time or a count held
// against a bound saturates. None for any other value (a negative integer,
// a fraction, one written with an exponent, a text).
std::optional<std::uint64_t> saturating_unsigned_value(const nlohmann::ordered_json& value);

// Told as record and container readers step into and out of members and
// elements, so a caller can name where it is ("data.runtime.?.extra").
class JsonPathObserver {
 public:
  virtual ~JsonPathObserver() = default;
  virtual void enter_member(std::string_view key) = 0;
  virtual void enter_element(std::size_t index) = 0;
  virtual void enter_wrapped() = 0;  // the present value of an optional: "?"
  virtual void leave() = 0;
};

// The usual observer: keeps the steps and joins them with ".".
class JsonPath : public JsonPathObserver {
 public:
  void enter_member(std::string_view key) override { steps_.emplace_back(key); }
  void enter_element(std::size_t index) override { steps_.push_back(std::to_string(index)); }
  void enter_wrapped() override { steps_.emplace_back("?"); }
  void leave() override {
    if (!steps_.empty()) steps_.pop_back();
  }
  const std::vector<std::string>& steps() const { return steps_; }
  // The steps joined by "." with `last` appended as one more step when given.
  std::string dotted(std::string_view last = {}) const;

 private:
  std::vector<std::string> steps_;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonReaderOptions options = {});
  // The reader views the text: it must outlive the reader.
  template <typename S>
    requires std::is_same_v<S, std::string>
  JsonReader(S&&, JsonReaderOptions = {}) = delete;

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // ---- Looking ahead ----
  // Skips white space (and the ':' after a key) and tells the next value's kind.
  JsonKind peek();

  // ---- Scalars ----  (`expected` names the wanted type in type errors)
  [[nodiscard]] bool read_null(std::string_view expected = "unit");
  [[nodiscard]] bool read_bool(bool& out, std::string_view expected = "a boolean");
  [[nodiscard]] bool read_string(std::string& out, std::string_view expected = "a string");
  [[nodiscard]] bool read_number(JsonNumber& out, std::string_view expected);
  [[nodiscard]] bool read_f64(double& out, std::string_view expected = "f64");
  // Integers with range messages ("invalid value: integer `-1`, expected u32").
  [[nodiscard]] bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  [[nodiscard]] bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // An integer of 0 or more however many digits it has (past 64 bits it is
  // larger than every bound); a negative integer is "invalid value: integer
  // `-N`, expected ...", any other value "invalid type: ...".
  [[nodiscard]] bool read_unbounded_unsigned(UnboundedCount& out, std::string_view expected = "an integer of 0 or more");
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  [[nodiscard]] bool read(Int& out);
  [[nodiscard]] bool read(bool& out) { return read_bool(out); }
  [[nodiscard]] bool read(double& out) { return read_f64(out); }
  [[nodiscard]] bool read(float& out);
  [[nodiscard]] bool read(std::string& out) { return read_string(out); }

  // ---- Containers ----
  // Opens an object; false with an invalid-type fault when the value is not one.
  [[nodiscard]] bool begin_object(std::string_view expected = "a map");
  // Reads the next member's key. False when the object ended (its '}' is
  // consumed; failed() stays false) or on a fault. The key stays valid until
  // the next call to next_key; a member value left unread is skipped by it.
  [[nodiscard]] bool next_key(std::string_view& key);
  // Closes an object whose members were not all read through next_key
  // (a fixed shape): anything but '}' is "trailing characters".
  [[nodiscard]] bool end_object();

  [[nodiscard]] bool begin_array(std::string_view expected = "a sequence");
  // True when another element follows; false at ']' (consumed) or on a fault.
  [[nodiscard]] bool next_element();
  // Closes an array after a fixed number of elements: another element is
  // "trailing characters" (or "trailing comma" before ']'); from a value
  // source the array's length is counted for the message (`elements_read`
  // elements were read before).
  [[nodiscard]] bool end_array(std::size_t elements_read = 0);

  // Opens an object or an array (a record's two forms); `kind` tells which.
  [[nodiscard]] bool begin_object_or_array(JsonKind& kind, std::string_view expected);

  // Externally tagged enums: a string "Name" or an object {"Name": payload}.
  // Reads the name; with `object_form` the payload follows: read it, then
  // call end_variant(). Any other value is "expected value".
  [[nodiscard]] bool begin_variant(std::string& name, bool& object_form);
  [[nodiscard]] bool end_variant();

  // ---- Whole values ----
  enum class SkippedNumbers { kConverted, kScanned };
  [[nodiscard]] bool skip_value(SkippedNumbers numbers = SkippedNumbers::kConverted);
  [[nodiscard]] bool read_value(nlohmann::ordered_json& out);
  [[nodiscard]] bool read_value(nlohmann::ordered_json& out, DuplicateMembers duplicates);
  // End of document: only white space may follow ("trailing characters").
  [[nodiscard]] bool finish();

  // ---- Faults ----
  // "invalid type: <what the next value is>, expected <expected>". A scalar
  // is consumed to describe it, a container is left unopened. Always false.
  bool invalid_type(std::string_view expected);
  // Records a data-model fault at the current position (after the value just
  // read, after the '}' or ']' just closed). Always returns false.
  bool fail(std::string description);
  // The same for a fault of a member key (duplicate or unknown member):
  // placed after the key and the white space that follows it.
  bool fail_at_key(std::string description);
  // The same at a byte offset of the text read earlier (a member whose check
  // waits for the end of its object). Always false.
  bool fail_at_offset(std::string description, std::size_t offset) { return set_error(std::move(description), offset); }

  bool failed() const { return error_.has_value(); }
  const JsonError& error() const { return *error_; }
  // The fault is the depth budget's: the text may be sound, only deeper
  // than this reader goes.
  bool nesting_refused() const { return nesting_refused_; }
  // Open containers right now.
  std::size_t depth() const { return stack_.size(); }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  const JsonReaderOptions& options() const { return options_; }
  // True between next_key and the start of reading that member's value.
  bool member_value_pending() const { return colon_pending_; }

  // ---- Reading path ----
  void set_path_observer(JsonPathObserver* observer) { observer_ = observer; }
  JsonPathObserver* path_observer() const { return observer_; }
  void enter_member(std::string_view key) {
    if (observer_) observer_->enter_member(key);
  }
  void enter_element(std::size_t index) {
    if (observer_) observer_->enter_element(index);
  }
  void enter_wrapped() {
    if (observer_) observer_->enter_wrapped();
  }
  void leave() {
    if (observer_) observer_->leave();
  }

 private:
  enum class Code : std::uint8_t;

  bool syntax_error(Code code);       // at the current position
  bool syntax_peek_error(Code code);  // including the byte looked at
  bool set_error(std::string description, std::size_t index);
  int skip_white_space();  // the next byte or -1 at the end
  int start_value();       // pending ':' then white space; -1 at end, -2 on failure
  // Past the closing `end` (false) or the separator before the next item
  // (true, `c` its first byte); false with the error set on a fault.
  bool step_in_container(char end, Code eof_code, Code expected_code, int& c);
  // The end of the open container: true past its closing `end`; false on an
  // earlier fault or with none open (the error set); nothing with the byte
  // that stands there instead in `c`.
  std::optional<bool> close_container(char end, int& c);
  bool open_container();
  bool parse_ident(const char* rest);
  bool parse_string_into(std::string& out);  // after the opening quote
  bool parse_string_view(std::string_view& out, std::string& scratch);
  bool skip_string();
  bool skip_walk(SkippedNumbers numbers, bool without_depth_limit);
  // The value and its text; a value past the double range is refused here
  // unless the options take it as infinite.
  bool parse_number(JsonNumber& out);
  bool parse_number_unchecked(JsonNumber& out);  // no refusal for range
  // A number of a value read whole or skipped: kept as written where
  // numerals_in_values keeps it, else refused past range as parse_number does.
  bool parse_number_in_value(JsonNumber& out, bool& kept);
  // After a variant object's name: whether its payload is the last member;
  // the reader stands where it stood.
  bool variant_object_has_one_member(bool& one);
  bool parse_number_value(JsonNumber& out);
  bool scan_number();  // the number grammar alone
  bool parse_escape(std::string& out);
  bool read_hex4(unsigned& out);
  bool parse_value(nlohmann::ordered_json& out, DuplicateMembers duplicates);

  std::string_view text_;
  JsonReaderOptions options_;
  std::size_t pos_ = 0;
  bool colon_pending_ = false;
  std::vector<bool> stack_;  // per open container: no element read yet
  std::optional<JsonError> error_;
  bool nesting_refused_ = false;
  std::size_t range_fault_at_ = 0;  // where a numeral past the double range is refused
  std::string key_scratch_;
  std::string scratch_;
  JsonPathObserver* observer_ = nullptr;
};

// The names of the integer types in messages ("u16", "i64", ...).
template <typename Int>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<Int>;
  switch (sizeof(Int)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <typename Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
bool JsonReader::read(Int& out) {
  if constexpr (std::is_signed_v<Int>) {
    std::int64_t v = 0;
    if (!read_signed(v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), integer_type_name<Int>()))
      return false;
    out = static_cast<Int>(v);
  } else {
    std::uint64_t v = 0;
    if (!read_unsigned(v, std::numeric_limits<Int>::max(), integer_type_name<Int>())) return false;
    out = static_cast<Int>(v);
  }
  return true;
}

// ---- Message helpers (the data-model wording) ----
// A float as messages show it: shortest digits, never an exponent, ".0" on
// integral values: 1.0, 0.0001, 1e300 written out in full.
std::string format_float(double value);
// '-' followed by one or more digits and nothing else: a negative integer by
// its written form, whatever its size.
bool is_negative_integer_text(std::string_view written);
// A string quoted as messages show it: "a\"b\n", other controls and
// invisible code points as \u{1b}.
std::string quote_string(std::string_view value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& fields);
std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& variants);

// Reads one whole JSON document (trailing white space only) into a value.
vx::Result<nlohmann::ordered_json> parse_json_document(std::string_view text, JsonReaderOptions options = {},
                                                       std::string error_code = "invalid_json");

// Whether the whole text is one JSON value (white space around it allowed),
// however deep it nests and however large its numbers are. A reader that
// takes a text which is no JSON for something else (a bare text, a list of
// lines) asks this after a failed read: a value refused for its depth or for
// a number past range is still a JSON value, never such a text. The walk
// costs heap, not stack, and builds nothing.
bool is_json_text(std::string_view text);

}  // namespace vx::json
