/*
 * Pins down the exact behaviour of JsonReader and the helpers around it: which texts are accepted,
 * what value results, and the wording, line and column of a fault. Table-driven tests feed a text
 * through a small lambda or `outcome`, which runs a read and then `finish`, and compare one string
 * that holds either the value or the fault. Other tests drive the pull interface by hand, where
 * begin, next and read calls must follow the shape of the document. The last part generates random
 * documents from a fixed seed, runs them through python3 and compares both results in a shared
 * canonical notation.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "testing/peers/temp_dir.h"

namespace vx::json {
namespace {

using Json = nlohmann::ordered_json;

// The text of a read: the value written compactly, or the fault with its position.
std::string outcome(std::string_view text, JsonReaderOptions options = {}) {
  JsonReader reader(text, options);
  Json value;
  // `read_value` stops after one value, so `finish` is needed to reject what follows it: for `1 2`
  // the read succeeds and `finish` reports trailing characters at column 3. The "error: " prefix
  // keeps a fault from being mistaken for a dumped value.
  if (!reader.read_value(value) || !reader.finish()) return "error: " + reader.error().text();
  return value.dump();
}

// What `expected` holds depends on the table: the bare fault text in the syntax tables, the dumped
// value in the value table, and an empty string for success in the fixed-shape table.
struct Case {
  std::string input;
  std::string expected;
};

// Puts the opening characters first and the closing ones after, so only the innermost container is
// empty. With brackets this is valid JSON; with braces and more than one level it is not, because
// the second `{` stands where a key is required.
std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonReaderTest, SyntaxFaultsNameTheFaultAndWhereItWasFound) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"falsy", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"a\xc3\x28z\", 1]", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[\r\n1,\n\n  }", "expected value at line 4 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {std::string(1025, '['), "recursion limit exceeded: nesting deeper than 1024 levels at line 1 column 1025"},
  };
  for (const auto& c : cases) {
    // The table leaves out the "error: " prefix that `outcome` adds, so it is put back here. An
    // input that was wrongly accepted would yield its dumped value and fail the comparison.
    EXPECT_EQ(outcome(c.input), "error: " + c.expected) << "input: " << c.input;
  }
}

// A skip that scans numbers holds them to the grammar alone: no value is made,
// so no range applies, and a number cut short is as malformed as any other.
TEST(JsonReaderTest, ScannedSkipHoldsNumbersToTheGrammarOnly) {
  // The difference from a value read shows in the cut numbers: `1e+` is an end of text at column 3
  // when a value is built, but an invalid number at the same column 3 here. Numerals such as
  // `1e21474836480`, whose exponent does not fit 32 bits, pass because no exponent is evaluated.
  const std::vector<Case> cases = {
      {"[1e400,-1E+99999,1e21474836480,0.0e-999,-0,18446744073709551616]", "ok"},
      {"{\"a\":[1.5e+3,{\"b\":-12}]}", "ok"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.input);
    // `finish` runs only after a successful skip, so the error text is read only when one of the
    // two has failed.
    const bool ok = r.skip_value(JsonReader::SkippedNumbers::kScanned) && r.finish();
    EXPECT_EQ(ok ? "ok" : r.error().text(), c.expected) << "input: " << c.input;
  }
  // The counterpart: `skip_value` without an argument still applies the range rule. With `kRefuse`
  // the same `1e400` that the scan lets through is refused at its last byte, column 5.
  JsonReaderOptions refuse;
  refuse.past_double_range = PastDoubleRange::kRefuse;
  JsonReader converted("1e400", refuse);
  EXPECT_FALSE(converted.skip_value());
  EXPECT_EQ(converted.error().text(), "number out of range at line 1 column 5");
}

TEST(JsonReaderTest, ValuesReadAsTheirJsonKinds) {
  // Integers stay integers as long as they fit 64 bits: 18446744073709551615 is kept exactly,
  // while one more becomes the double 1.8446744073709552e+19. Numerals too small for a double turn
  // into a zero that keeps its sign, and a zero mantissa stays zero however large the exponent.
  // Output comes from the `dump` call in `outcome`, which is why `1E2` reads back as `100.0`.
  const std::vector<Case> cases = {
      {" null ", "null"},
      {"true", "true"},
      {"[false,true]", "[false,true]"},
      {"\t{ \"b\" : [ ] , \"a\" : { } }\r\n", R"({"b":[],"a":{}})"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0", "0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"-1.0e-2", "-0.01"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e21474836480", "0.0"},
      {"1e-21474836480", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9e-324", "5e-324"},
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\\u00e9\\u00E9\"", "\"\xc3\xa9\xc3\xa9\""},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", R"("/\b\f\n\r\t\"\\")"},
      {"\"\\u0000\"", R"("\u0000")"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""},
      {nested(127, '[', ']'), nested(127, '[', ']')},
      // Strings longer than a block of the scan, escapes past its first
      // block (an escaped quote after escaped backslashes among them).
      {"[\"" + std::string(20, 'a') + "\\\\\\\"" + std::string(20, 'b') + "\",\"" + std::string(20, 'c') + "\\n\xc3\xa9" +
           std::string(20, 'd') + "\"]",
       "[\"" + std::string(20, 'a') + "\\\\\\\"" + std::string(20, 'b') + "\",\"" + std::string(20, 'c') + "\\n\xc3\xa9" +
           std::string(20, 'd') + "\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
  }
  // The dumped text shows the sign, but these checks look at the value itself: `-0` has to be
  // stored as a float, since an integer has no negative zero.
  JsonReader reader("-0");
  Json v;
  ASSERT_TRUE(reader.read_value(v));
  EXPECT_TRUE(v.is_number_float());
  EXPECT_TRUE(std::signbit(v.get<double>()));
}

// Text is bytes: invalid UTF-8 inside a string is "invalid unicode code point"
// (placed after the string), whether the bytes are overlong, surrogates,
// truncated or stray; valid sequences of every width pass untouched.
TEST(JsonReaderTest, StringsMustBeValidUtf8) {
  // In order: an overlong two-byte form, an encoded surrogate, a code point past U+10FFFF, a lone
  // continuation byte, a three-byte sequence cut after two, and a lead byte that UTF-8 does not
  // have. The last entry puts the overlong form behind 20 plain bytes, so that the fault does not
  // sit at the start of the string.
  const std::vector<std::string> invalid = {
      "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\x80\"", "\"\xe2\x82\"", "\"\xf5\x80\x80\x80\"",
      "\"" + std::string(20, 'a') + "\xc0\xaf" + std::string(20, 'b') + "\"",
  };
  for (const auto& text : invalid) {
    // Each input is a single string whose closing quote is its last byte, so the expected column
    // equals the size of the text.
    EXPECT_EQ(outcome(text), "error: invalid unicode code point at line 1 column " + std::to_string(text.size()))
        << text;
  }
  // Keys go through the same check as values. The column is again that of the closing quote:
  // brace, quote, bad byte, quote make 4.
  EXPECT_EQ(outcome("{\"\xff\":1}"), "error: invalid unicode code point at line 1 column 4");
  // A control character met later still wins over the encoding fault, as does the end of text.
  EXPECT_EQ(outcome("\"\xff\x01\""),
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  // With no closing quote the encoding fault has no place to be reported, and the end of the text
  // is named instead, at the last byte, column 2.
  EXPECT_EQ(outcome("\"\xff"), "error: EOF while parsing a string at line 1 column 2");
}

TEST(JsonReaderTest, DepthBudgetCountsEveryContainer) {
  // A reader with a depth of its own: 127 levels read, the 128th refused.
  JsonReaderOptions own;
  own.depth_budget = depth_budget_for_levels(127);
  // The depth plays no part in this fault: the second brace stands where a key belongs, so the
  // read ends at column 2 with the budget nearly untouched.
  EXPECT_EQ(outcome(nested(127, '{', '}'), own), "error: key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  // The prefix is enough to show success, since a fault would begin with "error:".
  EXPECT_EQ(outcome(objects, own).substr(0, 6), "{\"a\":{");
  std::string deeper;
  for (int i = 0; i < 127; ++i) deeper += "{\"a\":";
  deeper += "[]" + std::string(127, '}');
  // Each `{"a":` takes 5 bytes, so 127 of them fill columns 1 to 635 and the array that would be
  // level 128 opens at 636. An empty array counts as a level just as a filled one does.
  EXPECT_EQ(outcome(deeper, own), "error: recursion limit exceeded at line 1 column 636");

  JsonReaderOptions small;
  // The raw budget is one more than the number of levels it admits: with 3, two nested arrays are
  // read and the third is refused at its bracket. `depth_budget_for_levels` takes a number of
  // levels instead, so the two must not be mixed up.
  small.depth_budget = 3;
  EXPECT_EQ(outcome("[[1]]", small), "[[1]]");
  EXPECT_EQ(outcome("[[[1]]]", small), "error: recursion limit exceeded at line 1 column 3");

  // Skipped values obey the same budget.
  const std::string two = nested(127, '[', ']') + " " + std::string(128, '[');
  // One reader skips two values in a row, with no `finish` between them. The first takes 254 bytes
  // and the space is byte 255, so the 128th bracket of the second is at 255 + 128 = 383. The
  // second could not get that far if the first had not returned its levels.
  JsonReader skip(two, own);
  EXPECT_TRUE(skip.skip_value());
  EXPECT_FALSE(skip.skip_value());
  EXPECT_EQ(skip.error().text(), "recursion limit exceeded at line 1 column 383");
  // The budget is given back as containers close.
  const std::string wide = "[" + nested(126, '[', ']') + "," + nested(126, '[', ']') + "]";
  // The outer array plus 126 inner ones reaches exactly 127 levels, twice. If closing a container
  // did not return its level, the second sibling would fail.
  JsonReader siblings(wide, own);
  EXPECT_TRUE(siblings.skip_value());
  EXPECT_TRUE(siblings.finish());
}

// A reader with no depth of its own reads what the module channel carries,
// 1024 levels, and names that depth when it refuses the next; one given its
// own depth keeps it, with the plain text.
// A value a reader refused for its depth or for a number past range is still
// JSON; only a text that breaks the grammar is not.
TEST(JsonReaderTest, IsJsonTextTellsARefusedValueFromAText) {
  // `json` says whether the text follows the grammar, whatever a reader would do with it. The
  // pairs matter: 1025 closed levels are JSON, but the same with ` x` behind them or without the
  // closing brackets are not, so the check has to continue past the point where the depth limit is
  // exceeded.
  struct Case {
    const char* name;
    std::string text;
    bool json;
  } const cases[] = {
      {"1025 levels", nested(1025, '[', ']'), true},
      {"100000 levels of objects and arrays", "{\"a\":" + nested(100000, '[', ']') + "}", true},
      {"deep, then a trailing character", nested(1025, '[', ']') + " x", false},
      {"deep and unclosed", std::string(1025, '['), false},
      {"past the double range", "1e400", true},
      {"past 64 bits", "[18446744073709551616]", true},
      {"white space around", " \t\"a\"\n", true},
      {"a string, then more", "\"a\" b", false},
      {"a bare text", "a.test", false},
      {"a trailing comma", "[1,]", false},
      {"nothing", "", false},
      {"a string that is no UTF-8", "\"\xff\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_text(c.text), c.json) << c.name;
}

// Runs the same limits through three ways of walking a document, because each must count levels
// alike: building a value, skipping it whole, and skipping a member while an object is pulled key
// by key.
TEST(JsonReaderTest, ReadersWithoutADepthOfTheirOwnReadWhatTheChannelCarries) {
  enum class Walk { kBuild, kSkip, kRecordMember };
  struct DepthCase {
    std::string name;
    Walk walk;
    std::string text;
    JsonReaderOptions options;
    std::string expected;  // "ok" or the fault
  };
  // Builds objects nested `levels` deep around a single 0. Each level adds the 5 bytes `{"a":`, so
  // the brace of level 1025 is at 1024 * 5 + 1 = 5121, the column the table expects.
  auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "0" + std::string(levels, '}');
  };
  // The enclosing object is itself a level, so the member holds `levels - 1` arrays; `levels` must
  // be at least 1 or the subtraction wraps around. The prefix `{"skipped":` is 11 bytes, so for
  // 1025 levels the refused bracket is number 1024 of the arrays, at column 1035.
  auto member = [](std::size_t levels) { return "{\"skipped\":" + nested(levels - 1, '[', ']') + "}"; };
  // A budget set by the caller changes the wording as well as the limit: its fault lacks the part
  // that names the depth, which the default reader adds.
  JsonReaderOptions own;
  own.depth_budget = depth_budget_for_levels(128);
  JsonReaderOptions unlimited_skip;
  unlimited_skip.skip_without_depth_limit = true;
  const std::string refused = "recursion limit exceeded: nesting deeper than 1024 levels at line 1 column ";
  const std::vector<DepthCase> cases = {
      {"arrays at 1024", Walk::kBuild, nested(1024, '[', ']'), {}, "ok"},
      {"arrays at 1025", Walk::kBuild, nested(1025, '[', ']'), {}, refused + "1025"},
      {"objects at 1024", Walk::kBuild, objects(1024), {}, "ok"},
      {"objects at 1025", Walk::kBuild, objects(1025), {}, refused + std::to_string(1024 * 5 + 1)},
      {"skipped at 1024", Walk::kSkip, nested(1024, '[', ']'), {}, "ok"},
      {"skipped at 1025", Walk::kSkip, nested(1025, '[', ']'), {}, refused + "1025"},
      {"ignored member at 1024", Walk::kRecordMember, member(1024), {}, "ok"},
      {"ignored member at 1025", Walk::kRecordMember, member(1025), {}, refused + "1035"},
      {"ignored member skipped without a limit", Walk::kRecordMember, member(5000), unlimited_skip, "ok"},
      {"own depth at 128", Walk::kBuild, nested(128, '[', ']'), own, "ok"},
      {"own depth at 129", Walk::kBuild, nested(129, '[', ']'), own, "recursion limit exceeded at line 1 column 129"},
      {"own depth skipped at 129", Walk::kSkip, nested(129, '[', ']'), own,
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text, c.options);
    bool ok = false;
    switch (c.walk) {
      case Walk::kBuild: {
        Json value;
        ok = reader.read_value(value) && reader.finish();
        if (ok) {
          // The inputs hold no white space, so a value built correctly must be written back as
          // exactly the same bytes.
          EXPECT_EQ(compact_json(value), c.text) << c.name;
        }
        break;
      }
      case Walk::kSkip: ok = reader.skip_value() && reader.finish(); break;
      case Walk::kRecordMember: {
        std::string_view key;
        ok = reader.begin_object();
        while (ok && reader.next_key(key)) ok = reader.skip_value();
        // `next_key` returns false both at the end of the object and on a fault, so the end of the
        // loop alone proves nothing; `failed` tells the two apart before `finish` is called.
        ok = ok && !reader.failed() && reader.finish();
        break;
      }
    }
    EXPECT_EQ(ok ? "ok" : reader.error().text(), c.expected) << c.name;
  }
}

// The builder, the writer and the skip keep their open containers on the
// heap: a value far deeper than any budget costs no stack, here on a thread
// of 256 KiB, under the sanitizers too.
TEST(JsonReaderTest, DeepValuesAreBuiltWrittenAndSkippedWithoutRecursion) {
  // Even levels are arrays and odd ones objects, so the outermost container is an array and the
  // innermost, level 49999, is `{"k":1}`. Both kinds of container are thereby nested in one
  // another all the way down.
  constexpr std::size_t kLevels = 50000;
  std::string text;
  for (std::size_t i = 0; i < kLevels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  // Closes in reverse order of opening. The decrement sits in the condition because `i` is
  // unsigned: the body sees 49999 down to 0 and the loop ends without testing for a negative
  // number.
  for (std::size_t i = kLevels; i-- > 0;) text += i % 2 ? "}" : "]";
  std::string written;
  std::string skipped;
  std::string kept;
  // Runs on the small thread and leaves its results in the captured strings, which are compared
  // after the join. The values are also destroyed in here, so their destruction has to fit in the
  // small stack too.
  auto walk = [&] {
    JsonReaderOptions options;
    options.depth_budget = depth_budget_for_levels(kLevels);
    auto value = parse_json_document(text, options);
    // Leaving early keeps the result strings empty, so a failed parse shows up in the comparisons
    // at the end of the test.
    if (!value.ok()) return;
    written = compact_json(*value);
    JsonReader skip(text, options);
    skipped = skip.skip_value() && skip.finish() ? "ok" : skip.error().text();
    // A read that fails deep down keeps what it read.
    const std::string cut = text.substr(0, text.size() - 1);
    // Only the final `]` of the outermost array is missing, so the fault comes after everything
    // else has been read. The partial value must then still be an array of one element whose
    // object has the key `k`.
    JsonReader partial(cut, options);
    Json read;
    EXPECT_FALSE(partial.read_value(read));
    kept = partial.error().text() + (read.is_array() && read.size() == 1 && read[0].contains("k") ? " / kept" : "");
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The small stack is what gives the test its force: 50000 nested calls would have only about 5
  // bytes each in 256 KiB, so a recursive walk could not succeed.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a capturing lambda cannot become. A
  // captureless lambda is passed instead and gets `walk` through the void pointer, cast back to
  // its own type.
  ASSERT_EQ(pthread_create(
                &thread, &attr, [](void* run) -> void* { (*static_cast<decltype(walk)*>(run))(); return nullptr; }, &walk),
            0);
  // The join has to come before the comparisons: until then the thread may still be writing the
  // strings, and it uses `walk`, which lives in this frame.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(written, text);
  EXPECT_EQ(skipped, "ok");
  // The cut text is one byte shorter than `text`, and the end of the input is reported at its last
  // byte.
  EXPECT_EQ(kept, "EOF while parsing a list at line 1 column " + std::to_string(text.size() - 1) + " / kept");
}

// An integer numeral past 64 bits stays told apart from a float, and a
// numeral past the double range from a fault: read as an unbounded count it
// is larger than every bound; where numbers are doubles it is infinite.
TEST(JsonReaderTest, NumbersPastTheirKindsKeepTheirMeaning) {
  struct NumberCase {
    std::string text;
    PastDoubleRange range;
    std::string expected;  // the number as read and its flags, or the fault
  };
  // Turns a number into one string with its kind (`u`, `i` or `f`), its value and its flags, so
  // that a wrong kind fails as clearly as a wrong value.
  auto describe = [](const std::string& text, PastDoubleRange range) {
    JsonReaderOptions options;
    options.past_double_range = range;
    JsonReader r(text, options);
    JsonNumber n;
    if (!r.read_number(n, "a number") || !r.finish()) return r.error().text();
    std::string out = n.kind == JsonNumber::Kind::kUnsigned ? "u " + std::to_string(n.u)
                      : n.kind == JsonNumber::Kind::kSigned ? "i " + std::to_string(n.i)
                                                            : "f " + format_float(n.f);
    if (n.integer_past_64_bits) out += " integer past 64 bits";
    if (n.past_double_range) out += " past the double range";
    return out;
  };
  // 401 digits, that is 10 to the power of 400, well beyond the largest double of about 1.8e308.
  // It is an integer in form, so it can carry both flags at once.
  const std::string huge = "1" + std::string(400, '0');
  const auto kRefuse = PastDoubleRange::kRefuse;
  const auto kInfinite = PastDoubleRange::kInfinite;
  // The integer flag follows the form of the numeral, not its size: 18446744073709551616 has it,
  // while the same number written with `.0` or an exponent gives the same double without it. A
  // zero mantissa with a huge exponent is plain 0 and gets no range flag. Under `kRefuse` a far
  // numeral is a fault at its last byte, column 401 for `huge`.
  const std::vector<NumberCase> numbers = {
      {"18446744073709551615", kRefuse, "u 18446744073709551615"},
      {"18446744073709551616", kRefuse, "f 18446744073709552000.0 integer past 64 bits"},
      {"-9223372036854775808", kRefuse, "i -9223372036854775808"},
      {"-9223372036854775809", kRefuse, "f -9223372036854776000.0 integer past 64 bits"},
      {"18446744073709551616.0", kRefuse, "f 18446744073709552000.0"},
      {"1.8446744073709552e19", kRefuse, "f 18446744073709552000.0"},
      {"-0", kRefuse, "f -0.0"},
      {"1e-400", kRefuse, "f 0.0"},
      {"1e400", kRefuse, "number out of range at line 1 column 5"},
      {"1e21474836480", kRefuse, "number out of range at line 1 column 12"},
      {huge, kRefuse, "number out of range at line 1 column 401"},
      {"1e400", kInfinite, "f inf past the double range"},
      {"-1e400", kInfinite, "f -inf past the double range"},
      {"1e21474836480", kInfinite, "f inf past the double range"},
      {"0e21474836480", kInfinite, "f 0.0"},
      {huge, kInfinite, "f inf integer past 64 bits past the double range"},
      {"-" + huge, kInfinite, "f -inf integer past 64 bits past the double range"},
  };
  for (const auto& c : numbers) EXPECT_EQ(describe(c.text, c.range), c.expected) << c.text;

  struct CountCase {
    std::string text;
    std::string expected;
  };
  auto count = [](const std::string& text) {
    JsonReaderOptions options;
    // Refusing far doubles does not touch integers read as a count: `huge` comes back as past 64
    // bits, while `1e400`, a float in form, is still out of range.
    options.past_double_range = PastDoubleRange::kRefuse;
    JsonReader r(text, options);
    UnboundedCount n;
    if (!r.read_unbounded_unsigned(n) || !r.finish()) return r.error().text();
    return n.past_64_bits ? std::string("past 64 bits") : std::to_string(n.value);
  };
  // A negative integer is the right type with a wrong value, and is quoted as written even when it
  // exceeds 64 bits. `-0` counts as a float, so it fails by type instead, as `2.5` does.
  const std::vector<CountCase> counts = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "past 64 bits"},
      {huge, "past 64 bits"},
      {"-1", "invalid value: integer `-1`, expected an integer of 0 or more at line 1 column 2"},
      {"-18446744073709551616",
       "invalid value: integer `-18446744073709551616`, expected an integer of 0 or more at line 1 column 21"},
      {"-0", "invalid type: floating point `-0.0`, expected an integer of 0 or more at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected an integer of 0 or more at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"7\"", "invalid type: string \"7\", expected an integer of 0 or more at line 1 column 3"},
      {"null", "invalid type: unit value, expected an integer of 0 or more at line 1 column 4"},
  };
  for (const auto& c : counts) EXPECT_EQ(count(c.text), c.expected) << c.text;

  // The integer readers: an integer numeral past 64 bits is a float of the
  // wrong kind unless the reader tells a too large integer by its form.
  struct IntegerCase {
    std::string text;
    bool by_form;
    std::string as_u32;
    std::string as_i64;
  };
  // The type of the last argument selects the reader to be tested: callers pass an empty
  // `std::uint32_t` or `std::int64_t`, and the copy then receives the result.
  auto integer = [](const std::string& text, bool by_form, auto value) {
    JsonReaderOptions options;
    options.integers_past_64_bits_by_form = by_form;
    JsonReader r(text, options);
    if (!r.read(value) || !r.finish()) return r.error().text();
    return std::to_string(value);
  };
  // The first two entries are the same numeral under both settings: by default it is described as
  // a float of the wrong type, by form as an integer of the wrong value, with its digits intact.
  // The setting affects integer numerals past 64 bits; `-0` and `1e400` remain floats even with it
  // on.
  const std::vector<IntegerCase> integers = {
      {"18446744073709551616", false,
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 20"},
      {"18446744073709551616", true, "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 20",
       "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 20"},
      {"-9223372036854775809", true, "invalid value: integer `-9223372036854775809`, expected u32 at line 1 column 20",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"4294967295", true, "4294967295", "4294967295"},
      {"-0", true, "invalid type: floating point `-0.0`, expected u32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"1e400", true, "invalid type: floating point `inf`, expected u32 at line 1 column 5",
       "invalid type: floating point `inf`, expected i64 at line 1 column 5"},
  };
  for (const auto& c : integers) {
    EXPECT_EQ(integer(c.text, c.by_form, std::uint32_t{}), c.as_u32) << c.text << " " << c.by_form;
    EXPECT_EQ(integer(c.text, c.by_form, std::int64_t{}), c.as_i64) << c.text << " " << c.by_form;
  }
  // The stored value here is 0, yet the count must compare as larger than UINT64_MAX, so the
  // comparisons have to look at the flag before the value.
  const UnboundedCount past{0, true};
  const UnboundedCount five{5, false};
  EXPECT_TRUE(past.above(UINT64_MAX));
  EXPECT_FALSE(past.below(0));
  EXPECT_FALSE(past == UINT64_MAX);
  // Both bounds are strict: 5 is neither above 5 nor below 5.
  EXPECT_TRUE(five.above(4) && !five.above(5) && five.below(6) && !five.below(5) && five == 5u);

  // Numbers are doubles: the far numeral is an infinity in values and typed
  // reads alike; a reader whose documents refuse it keeps the fault.
  EXPECT_EQ(outcome("[1e400,-1e999,1]"), "[null,null,1]");
  JsonReader f("-1e400");
  double d = 0;
  ASSERT_TRUE(f.read_f64(d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  JsonReaderOptions refuse;
  refuse.past_double_range = kRefuse;
  EXPECT_EQ(outcome("[1,1e400]", refuse), "error: number out of range at line 1 column 8");
  // With the default range rule the numeral becomes an infinity first, so an integer read rejects
  // it by type and not as a number out of range.
  JsonReader u32("1e400");
  std::uint32_t small = 0;
  EXPECT_FALSE(u32.read(small));
  EXPECT_EQ(u32.error().text(), "invalid type: floating point `inf`, expected u32 at line 1 column 5");
}

// A value read whole can hold every numeral as written: the far ones come
// back as written, compare by their text, and read again with their flags;
// the refusal of a far double then holds only where a number is read. Or it
// can keep integer numerals alone: an integer past 64 bits, however long,
// stays the integer as written while a double past its range is refused
// where it stands.
TEST(JsonReaderTest, ValuesKeepFarNumeralsAsWritten) {
  JsonReaderOptions options;
  // The lambdas below read with this setting; the table loop overrides it for each case.
  options.numerals_in_values = NumeralsInValues::kAsWritten;
  options.past_double_range = PastDoubleRange::kRefuse;
  const std::string huge = "1" + std::string(400, '0');
  constexpr auto kAll = NumeralsInValues::kAsWritten;
  constexpr auto kIntegers = NumeralsInValues::kIntegersAsWritten;
  struct Case {
    NumeralsInValues numerals;
    std::string text;
    std::string written;  // the value written back, or the fault
  };
  // A numeral is kept as text only if its number kind cannot hold it. `18446744073709551616.0` and
  // `1e-400` fit a double, so they become ordinary floats and lose their spelling, while `-1E+999`
  // keeps even its capital E and plus sign. In integer mode `huge` is kept but `huge` followed by
  // `.0` is refused at column 404: one bracket, 401 digits and two more bytes.
  const std::vector<Case> cases = {
      {kAll, "[18446744073709551615,18446744073709551616,-9223372036854775809,1.5]",
       "[18446744073709551615,18446744073709551616,-9223372036854775809,1.5]"},
      {kAll, "{\"a\":1e400,\"b\":-1E+999,\"c\":" + huge + "}", "{\"a\":1e400,\"b\":-1E+999,\"c\":" + huge + "}"},
      {kAll, "18446744073709551616.0", "1.8446744073709552e19"},
      {kAll, "1e-400", "0.0"},
      {kIntegers, "[18446744073709551615,18446744073709551616,-9223372036854775809,1.5]",
       "[18446744073709551615,18446744073709551616,-9223372036854775809,1.5]"},
      {kIntegers, "[" + huge + ",-" + huge + "]", "[" + huge + ",-" + huge + "]"},
      {kIntegers, "18446744073709551616.0", "1.8446744073709552e19"},
      {kIntegers, "1e19", "1e19"},
      {kIntegers, "[1,1e400]", "number out of range at line 1 column 8"},
      {kIntegers, "[" + huge + ".0]", "number out of range at line 1 column 404"},
      {kIntegers, "{\"a\":-1E+999}", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // A copy, so that changing the mode for one case leaves `options` as the later checks need it.
    JsonReaderOptions read = options;
    read.numerals_in_values = c.numerals;
    JsonReader r(c.text, read);
    nlohmann::ordered_json value;
    const bool ok = r.read_value(value) && r.finish();
    EXPECT_EQ(ok ? compact_json(value) : r.error().text(), c.written) << c.text;
  }

  auto value_of = [&](const std::string& text) {
    JsonReader r(text, options);
    nlohmann::ordered_json value;
    EXPECT_TRUE(r.read_value(value) && r.finish()) << text;
    return value;
  };
  // As doubles both numerals round to the same value, so they can differ only if their digits are
  // compared. The next check shows that the white space around a numeral is not part of its text.
  EXPECT_NE(value_of("18446744073709551616"), value_of("18446744073709551617"));
  EXPECT_EQ(value_of("18446744073709551616"), value_of(" 18446744073709551616 "));
  const auto wide = kept_numeral(value_of("-18446744073709551616"));
  ASSERT_TRUE(wide.has_value());
  EXPECT_TRUE(wide->integer_past_64_bits && !wide->past_double_range);
  // The double given along with the text is exact here, because 2 to the power of 64 can be
  // represented.
  EXPECT_EQ(wide->f, -18446744073709551616.0);
  const auto far = kept_numeral(value_of(huge));
  ASSERT_TRUE(far.has_value());
  EXPECT_TRUE(far->integer_past_64_bits && far->past_double_range && std::isinf(far->f));
  // A number that fits its kind is stored as usual and is not a kept numeral.
  EXPECT_FALSE(kept_numeral(value_of("7")).has_value());
  // A binary value from elsewhere must not be taken for a kept numeral.
  EXPECT_FALSE(is_kept_numeral(nlohmann::ordered_json::binary({1, 2})));

  // Skipped, a far double passes; read as a number it is still refused.
  JsonReader skip(R"({"x":[1e400],"y":1e400})", options);
  ASSERT_TRUE(skip.begin_object());
  std::string_view key;
  ASSERT_TRUE(skip.next_key(key));
  ASSERT_TRUE(skip.skip_value());
  ASSERT_TRUE(skip.next_key(key));
  double d = 0;
  EXPECT_FALSE(skip.read_f64(d));
  EXPECT_EQ(skip.error().text(), "number out of range at line 1 column 22");
}

// Kept integer numerals read again with their flags; skipped, a long integer
// passes and a far double is refused, as in a value read whole.
TEST(JsonReaderTest, IntegerNumeralsKeptFarDoublesRefused) {
  // Integer mode refuses a far double even inside a skipped value, unlike the mode that keeps all
  // numerals as written, where the skip in the test above succeeds.
  JsonReaderOptions options;
  options.numerals_in_values = NumeralsInValues::kIntegersAsWritten;
  options.past_double_range = PastDoubleRange::kRefuse;
  const std::string huge = "1" + std::string(400, '0');
  const auto kept = [&](const std::string& text) {
    JsonReader r(text, options);
    nlohmann::ordered_json value;
    EXPECT_TRUE(r.read_value(value) && r.finish()) << text;
    return kept_numeral(value);
  };
  // Asserted before the next line dereferences the optional; on an empty one that access would be
  // undefined.
  ASSERT_TRUE(kept("18446744073709551616").has_value());
  EXPECT_TRUE(kept("18446744073709551616")->integer_past_64_bits);
  EXPECT_FALSE(kept("18446744073709551615").has_value());

  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{{"[" + huge + "]", true}, {"[1e400]", false}}) {
    JsonReader skip(text, options);
    EXPECT_EQ(skip.skip_value() && skip.finish(), ok) << text;
  }
}

// A reader may skip values of any nesting while the budget still holds for
// what it reads: the walk keeps its containers off the stack.
TEST(JsonReaderTest, SkippingWithoutADepthLimit) {
  JsonReaderOptions options;
  // Two levels are just enough for what is read here: the root object and the `read` array. The
  // members `skipped` and `b` go deeper, so they pass only because skipping is exempt from the
  // budget.
  options.depth_budget = depth_budget_for_levels(2);
  options.skip_without_depth_limit = true;
  const std::string deep = nested(100000, '[', ']');
  const std::string text = R"({"skipped":)" + deep + R"(,"b":{"c":[1,"x",{"d":null}],"e":true},"read":[1]})";
  JsonReader reader(text, options);
  ASSERT_TRUE(reader.begin_object());
  std::string_view key;
  std::vector<std::string> keys;
  while (reader.next_key(key)) {
    // Stored as a string of its own, because `key` is a view that the next call replaces.
    keys.emplace_back(key);
    if (key == "read") {
      ASSERT_TRUE(reader.begin_array());
      ASSERT_TRUE(reader.next_element());
      ASSERT_TRUE(reader.skip_value());
      // The false result here means the end of the array. The element loop has to be run to its
      // end before the outer object can continue with its next key.
      EXPECT_FALSE(reader.next_element());
    } else {
      ASSERT_TRUE(reader.skip_value()) << key << ": " << reader.error().text();
    }
  }
  // Also covers a fault that ended the loop: `next_key` returns false for that too, and `finish`
  // fails once a fault is set.
  EXPECT_TRUE(reader.finish()) << reader.error().text();
  EXPECT_EQ(keys, (std::vector<std::string>{"skipped", "b", "read"}));

  // What is read stays within the budget; a broken skipped value is refused.
  EXPECT_EQ(outcome("[[1]]", options), "[[1]]");
  // Lifting the limit for skips does not help a value that is built: the third bracket is over the
  // budget of two.
  EXPECT_EQ(outcome("[[[1]]]", options), "error: recursion limit exceeded at line 1 column 3");
  // Broken in four different ways: a trailing comma, a missing colon, a missing final bracket and
  // a brace that closes an array. Skipping without a depth limit must still match each closing
  // character with its opening one.
  for (const char* broken : {"[[1,]]", "[{\"a\" 1}]", "[[1]", "{\"a\":[}"}) {
    JsonReader skip(broken, options);
    EXPECT_FALSE(skip.skip_value()) << broken;
  }
}

// Covers the three policies for a repeated key: the later value takes the place of the first, the
// later member moves to the end, or the object is refused.
TEST(JsonReaderTest, DuplicateMembersFollowThePolicy) {
  const std::string text = R"({"b":1,"a":2,"b":{"c":3}})";
  auto read = [&](DuplicateMembers policy) {
    JsonReaderOptions options;
    options.duplicates = policy;
    return outcome(text, options);
  };
  EXPECT_EQ(read(DuplicateMembers::kKeepLaterInPlace), R"({"b":{"c":3},"a":2})");
  EXPECT_EQ(read(DuplicateMembers::kKeepLaterAtEnd), R"({"a":2,"b":{"c":3}})");
  // Column 16 is the end of the second `"b"`, so the refusal comes before the repeated member's
  // value is read.
  EXPECT_EQ(read(DuplicateMembers::kRefuse), "error: duplicate field `b` at line 1 column 16");
  // Nested objects follow the same policy; equal values are still duplicates.
  JsonReaderOptions refuse;
  refuse.duplicates = DuplicateMembers::kRefuse;
  // Keys are compared within one object only, so the `x` of the first object does not clash with
  // the second one. The repeated key ends at column 22 and the fault is at 23, after the space
  // that follows the key.
  EXPECT_EQ(outcome("[{\"x\":1}, {\"x\":1 , \"x\" :1}]", refuse), "error: duplicate field `x` at line 1 column 23");
  // Large objects (looked up through an index) behave the same.
  std::string large = "{";
  // Members k0 to k39 come first, then k3, k39 and k3 again. This makes one key repeat twice with
  // another repeat in between, so a lookup that still points at an old position after a move would
  // show.
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += "\"k3\":\"a\",\"k39\":\"b\",\"k3\":\"c\",\"end\":0}";
  auto large_read = [&](DuplicateMembers policy) {
    JsonReaderOptions options;
    options.duplicates = policy;
    auto v = parse_json_document(large, options);
    return v.ok() ? v->dump() : v.error().message;
  };
  std::string in_place = "{";
  for (int i = 0; i < 40; ++i) {
    // In place, the order of k0 to k39 is unchanged and only two values differ: k3 has the last of
    // its repeats, "c", and k39 has "b".
    in_place += "\"k" + std::to_string(i) + "\":" + (i == 3 ? "\"c\"" : i == 39 ? "\"b\"" : std::to_string(i)) + ",";
  }
  EXPECT_EQ(large_read(DuplicateMembers::kKeepLaterInPlace), in_place + "\"end\":0}");
  std::string at_end = "{";
  // The loop leaves out k3 and stops before k39, since both have moved. The second repeat moves k3
  // once more, behind k39, which gives the order k39, k3, end.
  for (int i = 0; i < 39; ++i) {
    if (i != 3) at_end += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  EXPECT_EQ(large_read(DuplicateMembers::kKeepLaterAtEnd), at_end + "\"k39\":\"b\",\"k3\":\"c\",\"end\":0}");
  // The first 20 characters are exactly the fault and the key; the position that follows them is
  // left out of the comparison.
  EXPECT_EQ(large_read(DuplicateMembers::kRefuse).substr(0, 20), "duplicate field `k3`");
  // Keys compare after escapes are resolved.
  EXPECT_EQ(outcome(R"({"ab":1,"a\u0062":2})", refuse), "error: duplicate field `ab` at line 1 column 17");
}

TEST(JsonReaderTest, PullReadingWalksObjectsAndArrays) {
  JsonReader r(R"( {"name": "n\u00e9", "ports": [80, 443], "skip": {"deep": [1, {"x": null}]}, "on": true} )");
  std::string name;
  std::vector<std::uint16_t> ports;
  bool on = false;
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  // Dispatches on the key in whatever order the members come. A branch has to consume its value
  // completely or leave it untouched, as happens with `skip`.
  while (r.next_key(key)) {
    if (key == "name") {
      ASSERT_TRUE(r.read_string(name));
    } else if (key == "ports") {
      ASSERT_TRUE(r.begin_array());
      while (r.next_element()) {
        std::uint16_t p = 0;
        // The width of the variable sets the accepted range, so a port above 65535 would fail here
        // instead of being cut to 16 bits.
        ASSERT_TRUE(r.read(p));
        ports.push_back(p);
      }
    } else if (key == "on") {
      // `peek` only reports the kind of the next value and does not consume it, so `read_bool`
      // still finds it.
      EXPECT_EQ(r.peek(), JsonKind::kBool);
      ASSERT_TRUE(r.read_bool(on));
    }
    // "skip" is left unread: next_key skips it.
  }
  // Both a finished object and a fault end the loop above, so this check has to come before the
  // values are trusted.
  ASSERT_FALSE(r.failed()) << r.error().text();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(name, "n\xc3\xa9");
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{80, 443}));
  EXPECT_TRUE(on);
  // The depth counts open containers, so it is back at 0 once the object has been closed.
  EXPECT_EQ(r.depth(), 0u);

  // Fixed shapes: end_array after the expected elements.
  const std::vector<Case> fixed = {
      {"[1]", ""},
      {"[1,2]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2", "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : fixed) {
    JsonReader a(c.input);
    std::uint8_t v = 0;
    const bool ok = a.begin_array() && a.next_element() && a.read(v) && a.end_array();
    EXPECT_EQ(ok ? "" : a.error().text(), c.expected) << c.input;
  }
  JsonReader o(R"({"a":1,"b":2})");
  std::uint8_t v = 0;
  // An unread member makes `end_object` fail, here at the comma in column 7. The array case
  // differs: there the column is that of the extra element behind the comma.
  EXPECT_FALSE(o.begin_object() && o.next_key(key) && o.read(v) && o.end_object());
  EXPECT_EQ(o.error().text(), "trailing characters at line 1 column 7");
}

TEST(JsonReaderTest, TypedReadsUseTheDataModelMessages) {
  struct TypedCase {
    std::string input;
    std::string expected;  // value text or fault
  };
  auto u32 = [](const std::string& text) {
    JsonReader r(text);
    std::uint32_t v = 0;
    if (!r.read(v) || !r.finish()) return r.error().text();
    return std::to_string(v);
  };
  // Form decides the type: `1e2` is a whole number but is rejected as a float. Scalars are
  // reported at their last byte, while a sequence or map is reported before its bracket is
  // consumed, hence column 1 for ` [1]` and 0 for `{}`. A syntax fault takes precedence over the
  // wrong type, as in `"a\q"`.
  const std::vector<TypedCase> cases = {
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20"},
      {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"null", "invalid type: unit value, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(u32(c.input), c.expected) << c.input;

  // `std::to_string` promotes the 8-bit value to int, so the result is a number and not a
  // character. The cases sit on both sides of the limits -128 and 127.
  auto i8 = [](const std::string& text) {
    JsonReader r(text);
    std::int8_t v = 0;
    if (!r.read(v)) return r.error().text();
    return std::to_string(v);
  };
  EXPECT_EQ(i8("-128"), "-128");
  EXPECT_EQ(i8("127"), "127");
  EXPECT_EQ(i8("128"), "invalid value: integer `128`, expected i8 at line 1 column 3");
  EXPECT_EQ(i8("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");

  JsonReader u64("18446744073709551615");
  std::uint64_t big = 0;
  ASSERT_TRUE(u64.read(big));
  EXPECT_EQ(big, UINT64_MAX);
  JsonReader i64("-9223372036854775808");
  std::int64_t small = 0;
  ASSERT_TRUE(i64.read(small));
  EXPECT_EQ(small, INT64_MIN);
  // One more than INT64_MAX. It fits an unsigned 64-bit integer, so the reader can quote it
  // exactly and reports a wrong value, not a wrong type.
  JsonReader too_big("9223372036854775808");
  EXPECT_FALSE(too_big.read(small));
  // `description` is the message without the position that `text` appends.
  EXPECT_EQ(too_big.error().description, "invalid value: integer `9223372036854775808`, expected i64");

  // A double accepts integer numerals of either sign as well as fractions, so only the string at
  // the end is refused.
  JsonReader f("[7, -2, 0.25, \"x\"]");
  double d = 0;
  ASSERT_TRUE(f.begin_array() && f.next_element() && f.read(d));
  EXPECT_EQ(d, 7.0);
  ASSERT_TRUE(f.next_element() && f.read(d));
  EXPECT_EQ(d, -2.0);
  ASSERT_TRUE(f.next_element() && f.read(d));
  EXPECT_EQ(d, 0.25);
  // `next_element` only moves to the element and does not check its type, so it succeeds here and
  // the read after it fails.
  ASSERT_TRUE(f.next_element());
  EXPECT_FALSE(f.read(d));
  EXPECT_EQ(f.error().text(), "invalid type: string \"x\", expected f64 at line 1 column 17");

  JsonReaderOptions null_named;
  // Replaces the words "unit value" in messages about a null; the rest of the message stays the
  // same.
  null_named.null_name = "null";
  JsonReader s("null", null_named);
  std::string str;
  EXPECT_FALSE(s.read_string(str));
  EXPECT_EQ(s.error().text(), "invalid type: null, expected a string at line 1 column 4");
  JsonReader b("\"yes\"");
  bool flag = false;
  EXPECT_FALSE(b.read_bool(flag));
  EXPECT_EQ(b.error().text(), "invalid type: string \"yes\", expected a boolean at line 1 column 5");
}

TEST(JsonReaderTest, FaultsStickAndConvertToErrors) {
  JsonReader r("[1, x, 2]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  std::uint8_t v = 0;
  ASSERT_TRUE(r.read(v));
  ASSERT_TRUE(r.next_element());
  EXPECT_FALSE(r.read(v));
  // A copy of the first fault, so the comparison below can detect a later call that changes the
  // reader's error.
  const JsonError first = r.error();
  EXPECT_FALSE(r.next_element());
  EXPECT_FALSE(r.skip_value());
  EXPECT_FALSE(r.finish());
  // `fail` returns false even when a fault is already set, and does not overwrite it: the first
  // fault is the one that is kept.
  EXPECT_FALSE(r.fail("later"));
  EXPECT_EQ(r.error(), first);
  EXPECT_EQ(first.text(), "expected value at line 1 column 5");
  const vx::Error e = first.to_error();
  EXPECT_EQ(e.code, "invalid_json");
  EXPECT_EQ(e.message, "expected value at line 1 column 5");
  EXPECT_EQ(first.to_error("ipc_json").code, "ipc_json");
  // An error made from a description alone has no position, and its text then omits the line and
  // column.
  EXPECT_EQ(JsonError{"missing field `a`"}.text(), "missing field `a`");

  // White space behind the value is allowed, while the comma in the next document is not: the
  // object takes 11 bytes and the space one, so the comma is at column 13.
  auto doc = parse_json_document("{\"a\":[1,2]}  \n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->dump(), R"({"a":[1,2]})");
  auto bad = parse_json_document("{\"a\":[1,2]} ,", {}, "bad_body");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (vx::Error{"bad_body", "trailing characters at line 1 column 13"}));
}

TEST(JsonReaderTest, MessageHelpersFollowTheDataModelWording) {
  // Floats are written without an exponent and with at least one decimal, using the fewest digits
  // that identify the double. The smallest one, 5e-324, therefore becomes 323 zeros after the
  // point and then a 5, and 0.1 + 0.2 shows its rounding error.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},        {1.5, "1.5"},         {-0.0, "-0.0"},      {0.0, "0.0"},   {1e-7, "0.0000001"},
      {123456.789, "123456.789"}, {1e21, "1000000000000000000000.0"}, {5e-324, "0.000" + std::string(320, '0') + "5"},
      {-2.5e-3, "-0.0025"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : floats) EXPECT_EQ(format_float(value), text);

  EXPECT_EQ(quote_string("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // The length is given explicitly because the text starts with a NUL byte, at which a plain C
  // string would end. The single quote stays as it is, since the result is wrapped in double
  // quotes.
  EXPECT_EQ(quote_string(std::string("\0\x1b'", 3)), R"("\0\u{1b}'")");
  // Printable letters such as U+00E9 pass through, while the zero-width space and the combining
  // accent, which would be invisible or merge with a neighbour, are written as code points.
  EXPECT_EQ(quote_string("\xc3\xa9\xe2\x80\x8b\xcc\x81"), "\"\xc3\xa9\\u{200b}\\u{301}\"");

  // The wording depends on the number of names: none, one, two joined by "or", and from three on a
  // list after "one of".
  EXPECT_EQ(unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field_message("x", {"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_message("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_message("x", {"a", "b", "c"}), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant_message("V", {}), "unknown variant `V`, there are no variants");
  EXPECT_EQ(unknown_variant_message("V", {"unix", "windows"}), "unknown variant `V`, expected `unix` or `windows`");
}

TEST(JsonReaderTest, PathObserverSeesMembersAndElements) {
  JsonPath path;
  path.enter_member("data");
  path.enter_member("runtime");
  path.enter_wrapped();
  // `dotted` with an argument adds a last segment to the text only; the path itself is unchanged,
  // as the next calls show. A wrapped level appears as `?`.
  EXPECT_EQ(path.dotted("extra"), "data.runtime.?.extra");
  path.leave();
  path.enter_element(3);
  EXPECT_EQ(path.dotted(), "data.runtime.3");
  path.leave();
  path.leave();
  path.leave();
  path.leave();  // one more than entered: stays at the root
  EXPECT_EQ(path.dotted("k"), "k");
}
// ---- Cross-check against python3's json module ----
namespace crosscheck {

// Writes random JSON text directly, not through a library, so that it can vary spelling: white
// space, escapes, exponents and repeated keys. All choices draw from the one engine in `rng_`, so
// adding or reordering a single `pick` changes every document after it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    // Four in ten documents are damaged afterwards, which supplies input that is mostly, but not
    // necessarily, invalid.
    if (pick(10) < 4) mutate(out);
    return out;
  }

 private:
  // Uniform over 0 to n - 1. `n` must not be 0, since n - 1 would wrap around to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void ws(std::string& out) {
    static const char kWs[] = {' ', '\t', '\n', '\r'};
    while (pick(4) == 0) out += kWs[pick(4)];
  }
  void digits(std::string& out, std::size_t max) {
    const std::size_t n = 1 + pick(max);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
  }
  // One in five numbers is a fixed value at a limit of the integer or double range, which random
  // digits would hardly hit. The others follow the grammar: a leading 0 stands alone before the
  // point, and up to 26 integer digits or a three-digit exponent carry them past the ranges.
  void number(std::string& out) {
    static const char* kEdges[] = {"18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                   "-9223372036854775809", "-0", "0", "1e308", "1.7976931348623157e308",
                                   "2.2250738585072014e-308", "4.9e-324", "1e-400", "123456789012345678901234567890"};
    if (pick(5) == 0) {
      out += kEdges[pick(std::size(kEdges))];
      return;
    }
    if (pick(3) == 0) out += '-';
    if (pick(4) == 0) out += '0';
    else {
      out += static_cast<char>('1' + pick(9));
      if (pick(2)) digits(out, 25);
    }
    if (pick(3) == 0) {
      out += '.';
      digits(out, 20);
    }
    if (pick(4) == 0) {
      // Indexes the string literal to pick one of its two characters.
      out += "eE"[pick(2)];
      if (pick(2)) out += "+-"[pick(2)];
      digits(out, 3);
    }
  }
  void string(std::string& out) {
    static const char* kPieces[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                    "\\u0000", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\uDBFF\\uDFFF",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "'", "key"};
    out += '"';
    const std::size_t n = pick(8);
    for (std::size_t i = 0; i < n; ++i) {
      // Any 16-bit escape may come up, including half of a surrogate pair. The reader refuses a
      // lone half while python accepts it, so such documents drop out of the value comparison.
      if (pick(8) == 0) {
        // Room for a backslash, the `u`, four hex digits and the terminating NUL, 7 bytes in all.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(pick(0x10000)));
        out += hex;
      } else {
        out += kPieces[pick(std::size(kPieces))];
      }
    }
    out += '"';
  }
  void value(std::string& out, int depth) {
    // Below depth 5 the choice shrinks to the four scalar kinds, which ends the recursion:
    // containers appear at depths 0 to 4, so at most five are nested.
    const std::size_t kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0: out += std::array<const char*, 3>{"null", "true", "false"}[pick(3)]; break;
      case 1: case 2: number(out); break;
      case 3: string(out); break;
      case 4: case 5: {
        out += '[';
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          // A third of the keys are the same `k`, so objects with repeated members are common and
          // the duplicate rule gets compared as well.
          if (pick(3) == 0) out += "\"k\"";  // repeated keys
          else string(out);
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }
  void mutate(std::string& out) {
    // Mostly characters with a meaning in JSON, so that an edit tends to hit the grammar, plus
    // control bytes and bytes that break UTF-8.
    static const char kBytes[] = "{}[],:\"\\ 0123456789eE.+-ntrufalsx\x01\x1f\xff\xc3\xed";
    const std::size_t edits = 1 + pick(3);
    for (std::size_t i = 0; i < edits; ++i) {
      // The position may be one past the end, which an insertion needs in order to append; erasing
      // and overwriting check for it and do nothing there.
      const std::size_t at = out.empty() ? 0 : pick(out.size() + 1);
      // The minus 1 excludes the terminating NUL of the literal from the choice.
      const char c = kBytes[pick(sizeof kBytes - 1)];
      switch (pick(3)) {
        case 0: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1:
          if (at < out.size()) out.erase(at, 1);
          break;
        default:
          if (at < out.size()) out[at] = c;
      }
    }
  }
  std::mt19937 rng_;
};

// Hex keeps each document on a single line whatever bytes it contains, since raw newlines would
// break the line-per-document exchange with the script. The loop variable is unsigned so that
// bytes from 0x80 up give valid indexes.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Must produce the same notation as `canon` in the script below, character for character; a change
// to one needs the same change in the other. Strings and keys are in hex, so they cannot be
// confused with the punctuation.
std::string canonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "n";
    case Json::value_t::boolean: return v.get<bool>() ? "t" : "f";
    case Json::value_t::string: return "s" + hex(v.get_ref<const std::string&>());
    // Signed and unsigned integers share the prefix `i`, because python does not distinguish them;
    // floats get `d`.
    case Json::value_t::number_unsigned: return "i" + std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return "i" + std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: {
      char buf[40];
      // 17 significant digits are enough to tell any two doubles apart, so equal text means equal
      // values, the sign of zero included.
      std::snprintf(buf, sizeof buf, "d%.17g", v.get<double>());
      return buf;
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += canonical(e) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      // Members are written in stored order, so order is compared too. A python dict keeps a
      // repeated key at its first position with the later value, and the reader's default must do
      // the same.
      for (const auto& [k, e] : v.items()) out += hex(k) + ":" + canonical(e) + ",";
      return out + "}";
    }
    default: return "?";
  }
}

// The parse hooks receive numerals as text, so the script can apply the reader's rules: an integer
// within 64 bits stays one, a larger one becomes a double, and `-0` becomes a negative zero. The
// constants NaN and Infinity, which python would accept, are turned into errors. Each input line
// yields one output line, `!` if it was refused, which keeps both files aligned.
constexpr const char* kScript = R"PY(
import json, sys
def canon(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, str): return "s" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, tuple):
        kind, text = v
        if kind == "I":
            n = int(text)
            if text == "-0": return "d-0"
            if (0 <= n < 2**64) or (-2**63 <= n < 0): return "i%d" % n
            return "d%.17g" % float(text)
        return "d%.17g" % float(text)
    if isinstance(v, list): return "[" + "".join(canon(e) + "," for e in v) + "]"
    return "{" + "".join(k.encode("utf-8", "surrogatepass").hex() + ":" + canon(e) + "," for k, e in v.items()) + "}"
def bad(_): raise ValueError()
out = []
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        v = json.loads(data, parse_int=lambda t: ("I", t), parse_float=lambda t: ("F", t), parse_constant=bad)
        out.append(canon(v))
    except Exception:
        out.append("!")
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)PY";

}  // namespace crosscheck

TEST(JsonReaderTest, AgreesWithPythonWhereBothAccept) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  const vx::testing::TempDir folder("vx-json-crosscheck");
  const std::string dir = folder.path().string();

  // The fixed seed makes a failure repeatable on the same standard library; the engine's sequence
  // is standardised, but the mapping done by the distribution is not.
  crosscheck::Generator gen(20261217);
  std::vector<std::string> docs;
  for (int i = 0; i < 4000; ++i) docs.push_back(gen.document());
  {
    // The enclosing block matters: the streams are closed at its end, which writes their buffers
    // out before python opens the files.
    std::ofstream in(dir + "/in.txt"), script(dir + "/check.py");
    for (const auto& d : docs) in << crosscheck::hex(d) << "\n";
    script << crosscheck::kScript;
  }
  ASSERT_EQ(std::system(("python3 " + dir + "/check.py " + dir + "/in.txt " + dir + "/out.txt").c_str()), 0);
  std::ifstream out(dir + "/out.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(out, line);) expected.push_back(line);
  // Asserted, not just expected, because the loop below indexes `expected` by document number.
  ASSERT_EQ(expected.size(), docs.size());

  std::size_t compared = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    JsonReader reader(docs[i]);
    Json value;
    const bool ours = reader.read_value(value) && reader.finish();
    // What python refuses, we refuse too (it accepts more: lone surrogates, a BOM, huge exponents).
    if (expected[i] == "!") {
      EXPECT_FALSE(ours) << "input: " << docs[i];
    }
    // Skips what only python accepts. The comparison is one-sided by design: a refusal by this
    // reader is never counted as a failure here.
    if (!ours) continue;
    // Everything we accept, python accepts too, with the same value.
    EXPECT_EQ(crosscheck::canonical(value), expected[i]) << "input: " << docs[i];
    ++compared;
  }
  // Guards against a test that passes without comparing anything: with 4000 documents, at least
  // 1334 must have been accepted and matched against python's result.
  EXPECT_GT(compared, docs.size() / 3);
}

}  // namespace
}  // namespace vx::json
