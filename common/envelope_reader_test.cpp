#include "common/envelope_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vx {
namespace {

struct EnvelopeCase {
  const char* name;
  std::string_view envelope;
  bool ok;
  const char* value;
  const char* error;
};

// A case shows as its row's name, in the test's name and wherever gtest
// prints the parameter (a failure, the list of tests), not as its bytes.
void PrintTo(const EnvelopeCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kFallback = "fallback";

const EnvelopeCase kCases[] = {
    {"string_value", R"({"ok":true,"value":"abc"})", true, "abc", ""},
    {"object_value_sorted", R"({"ok":true,"value":{"b":1,"a":[true,null]}})", true, R"({"a":[true,null],"b":1})", ""},
    {"null_value", R"({"ok":true,"value":null})", true, "null", ""},
    {"ok_only", R"({"ok":true})", true, "", ""},
    {"error_text", R"({"ok":false,"error":"denied"})", false, "", "denied"},
    {"failure_without_reason", R"({"ok":false})", false, "", kFallback},
    {"empty_error", R"({"ok":false,"error":""})", false, "", kFallback},
    {"value_only", R"({"value":"x"})", false, "x", kFallback},
    {"empty_text", "", false, "", "JSON parse error"},
    {"not_json", "nope", false, "", "JSON parse error"},
    {"trailing_text", R"({"ok":true} x)", false, "", "JSON parse error"},
    {"comment", R"({"ok":true /* c */})", false, "", "JSON parse error"},
    {"array", "[1]", false, "", "JSON parse error"},
    {"string", R"("s")", false, "", "JSON parse error"},
    {"ok_not_boolean", R"({"ok":"yes"})", false, "", "JSON parse error"},
    {"bad_error_after_ok", R"({"ok":true,"error":5,"value":"x"})", true, "", "JSON parse error"},
    {"null_error", R"({"ok":true,"error":null})", true, "", "JSON parse error"},
    {"non_ascii_value", "{\"ok\":true,\"value\":[\"\xC3\xA9\"]}", true, "[\"\xC3\xA9\"]", ""},
    {"invalid_utf8", "{\"ok\":true,\"value\":\"\xFF\"}", false, "", "JSON parse error"},
    // A value written back in the library's own forms: its numbers, its escapes.
    {"library_numbers", R"({"ok":true,"value":[1e16,0.00001,-0.0,0.1,70.0,15e299,-5,18446744073709551615,1E2]})", true,
     "[1e+16,1e-05,-0.0,0.1,70.0,1.5e+300,-5,18446744073709551615,100.0]", ""},
    {"library_escapes", "{\"ok\":true,\"value\":{\"k\\u0001\":\"\\b\\u001f\x7f\\/\\u00e9\"}}", true,
     "{\"k\\u0001\":\"\\b\\u001f\x7f/\xC3\xA9\"}", ""},
    // Text answers, the common shape, and the shapes near it.
    {"escaped_text", R"({"ok":true,"value":"a\"b\\c\n\u00e9\ud83d\ude00"})", true,
     "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80", ""},
    {"spaced_text", " {\"ok\" : true , \"value\" : \"x\" } ", true, "x", ""},
    {"repeated_value", R"({"ok":true,"value":"a","value":"b"})", true, "b", ""},
    {"value_then_error", R"({"ok":true,"value":"x","error":"e"})", true, "x", "e"},
    {"lone_surrogate", R"({"ok":true,"value":"\ud800"})", false, "", "JSON parse error"},
    {"text_then_garbage", R"({"ok":true,"value":"x"}])", false, "", "JSON parse error"},
    // A zero byte is text like any other: what follows the value is not white space.
    {"zero_byte_after", std::string_view("{\"ok\":true}\0", 12), false, "", "JSON parse error"},
    {"text_after_zero_byte", std::string_view("{\"ok\":true,\"value\":\"x\"}\0]]", 26), false, "", "JSON parse error"},
    // A number no double holds stays as it was written, so an integer past
    // 64 bits is still an integer and 1e400 a number.
    {"integers_past_64_bits", R"({"ok":true,"value":[18446744073709551616,-9223372036854775809]})", true,
     "[18446744073709551616,-9223372036854775809]", ""},
    {"past_the_double_range", R"({"ok":true,"value":{"x":1e400,"y":-1e400}})", true, R"({"x":1e400,"y":-1e400})", ""},
    {"ok_past_the_double_range", R"({"ok":1e400})", false, "", "JSON parse error"},
    // A member given twice keeps the later value, as a map does.
    {"repeated_member_in_value", R"({"ok":true,"value":{"b":1,"a":2,"b":3}})", true, R"({"a":2,"b":3})", ""},
    {"repeated_ok", R"({"ok":"yes","ok":true})", true, "", ""},
};

class EnvelopeReaderTest : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeReaderTest, ReadsAsDocumented) {
  const auto& c = GetParam();
  FfiResult r = parseFfiResultJson(c.envelope, kFallback);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.value, c.value);
  EXPECT_EQ(r.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopeReaderTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The envelope is read as deep as the module channel carries its value:
// 1024 levels inside the envelope's own object, written back whole. Deeper,
// as arrays or as objects and however deep, it is unreadable, without
// running the thread's stack out.
TEST(EnvelopeReaderDepthTest, AValueIsReadAsDeepAsTheChannelCarriesIt) {
  const auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string value;
    for (std::size_t i = 0; i < levels; ++i) value += open;
    value += "1";
    for (std::size_t i = 0; i < levels; ++i) value += close;
    return value;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    const std::string deepest = nested(1024, open, close);
    const FfiResult read = parseFfiResultJson(R"({"ok":true,"value":)" + deepest + "}", kFallback);
    EXPECT_TRUE(read.ok) << open;
    EXPECT_EQ(read.error, "") << open;
    EXPECT_TRUE(read.value == deepest) << open;
    for (std::size_t levels : {1025u, 200'000u}) {
      const FfiResult refused = parseFfiResultJson(R"({"ok":true,"value":)" + nested(levels, open, close) + "}", kFallback);
      EXPECT_FALSE(refused.ok) << open << levels;
      EXPECT_EQ(refused.value, "") << open << levels;
      EXPECT_EQ(refused.error, "JSON parse error") << open << levels;
    }
  }
}

}  // namespace
}  // namespace vx
