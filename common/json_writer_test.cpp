#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_reader.h"
#include "testing/oracle.h"

namespace vx::json {
namespace {

TEST(JsonWriterTest, DoublesAreShortestAndKeepAPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {70.0, "70.0"},  {12.5, "12.5"},   {-0.0, "0.0"},         {46.666666666666664, "46.666666666666664"},
      {1e-5, "0.00001"}, {1.5e-7, "1.5e-7"}, {1e16, "1e16"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},  {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

// Integers and binary fractions are written from their exact decimal; the
// standard library's shortest digits are the oracle for every such value
// and for the ones around them that are not exact.
TEST(JsonWriterTest, DoublesHoldTheShortestDigitsOfTheStandardLibrary) {
  std::vector<double> values;
  for (int places = 0; places <= 24; ++places) {
    const double unit = std::ldexp(1.0, -places);
    for (std::int64_t whole : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{999},
                               std::int64_t{123456789}, std::int64_t{99999999999}, std::int64_t{1} << 40}) {
      for (std::int64_t step : {1, 3, 5, 255, 1023}) values.push_back(static_cast<double>(whole) + unit * step);
    }
  }
  for (double edge : {1e-5, 9.5367431640625e-7, 1.52587890625e-05, 0.1, 0.3, 1.0 / 3, 9007199254740991.0,
                      9007199254740992.0, 9007199254740994.0, 9999999999999998.0, 1e16 - 2, 123456789012345.5,
                      12345678901234.25, 1234567890123.125, 0.000030517578125}) {
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // Exponents from 2^-20 to 2^60, low mantissa bits often cleared.
    const std::uint64_t exponent = 1023 - 20 + state % 81;
    const std::uint64_t mantissa = (state >> 11) & ((std::uint64_t{1} << 52) - 1) & ~((std::uint64_t{1} << (state % 53)) - 1);
    values.push_back(std::bit_cast<double>(exponent << 52 | mantissa));
  }
  std::size_t exact = 0;
  for (double magnitude : values) {
    for (double value : {magnitude, -magnitude}) {
      std::string out;
      append_json_double(out, value);
      ASSERT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
      char shortest[64];
      const char* end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
      std::string digits;
      for (const char* q = shortest; q < end && *q != 'e'; ++q) {
        if (*q >= '0' && *q <= '9') digits.push_back(*q);
      }
      std::string ours;
      for (char c : out.substr(0, out.find('e'))) {
        if (c >= '0' && c <= '9' && !(ours.empty() && c == '0')) ours.push_back(c);
      }
      while (ours.size() > 1 && ours.back() == '0') ours.pop_back();
      EXPECT_EQ(ours, digits) << out;
      if (std::fabs(value) >= 1e-5 && std::fabs(value) < 1e16 && digits.size() <= 15) ++exact;
    }
  }
  EXPECT_GT(exact, 1000u);
}

TEST(JsonWriterTest, ValuesKeepIntegersApartFromFloatsAndMemberOrder) {
  auto value = parse_json_document(R"( {"b": [1, 1.0, -3, 2.5e3, "x\"\n"], "a": {"z": null, "y": true}} )");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(compact_json(*value), R"({"b":[1,1.0,-3,2500.0,"x\"\n"],"a":{"z":null,"y":true}})");
}

TEST(JsonWriterTest, ScriptValuesAreWrittenAsTheScriptWouldStringifyThem) {
  const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
      {nlohmann::ordered_json(nullptr), "null"},
      {nlohmann::ordered_json(true), "true"},
      {nlohmann::ordered_json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {nlohmann::ordered_json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {nlohmann::ordered_json(1.0), "1"},
      {nlohmann::ordered_json(-0.0), "0"},
      {nlohmann::ordered_json(1e21), "1e+21"},
      {nlohmann::ordered_json(1e-7), "1e-7"},
      {nlohmann::ordered_json(1700000000000.5), "1700000000000.5"},
      {nlohmann::ordered_json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {nlohmann::ordered_json(std::numeric_limits<double>::infinity()), "null"},
      {nlohmann::ordered_json(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x80\xa8", 21)),
       "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xe2\x80\xa8\""},
      {nlohmann::ordered_json(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {nlohmann::ordered_json::parse(R"({"z":1,"a":[2.5,{"y":null}],"m":"t"})"), R"({"z":1,"a":[2.5,{"y":null}],"m":"t"})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(script_json(value), text) << value.dump();
}

TEST(JsonWriterTest, StringsReadBackThroughNodeUnchanged) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xe4\xb8\xad\xf0\x9f\x98\x80";
  std::string text;
  append_json_string(text, all);
  // The script writes the string it read back: the same text when our
  // escapes are the ones JSON.stringify chooses.
  const std::string out = testing::oracle_output(
      "node -e \"const t=require('fs').readFileSync(process.argv[1],'utf8');"
      "process.stdout.write(JSON.stringify(JSON.parse(t)))\"",
      text, "json_writer");
  EXPECT_EQ(out, text);
}

// Texts are scanned a word at a time: a byte to escape is found wherever it
// falls in a word, behind UTF-8 or ASCII alike, by both writers.
TEST(JsonWriterTest, EscapesAreFoundWhereverTheyFallInAWord) {
  nlohmann::ordered_json texts = nlohmann::ordered_json::array();
  for (const char special : {'\x01', '\x1f', '"', '\\', '\n'}) {
    for (std::size_t at = 0; at < 17; ++at) {
      // The byte at offset `at`, after ASCII or after two-byte characters.
      for (const std::string letter : {"a", "\xc3\xa9"}) {
        std::string text = letter.size() == 2 && at % 2 == 1 ? "x" : "";
        while (text.size() < at) text += letter;
        text.push_back(special);
        for (int i = 0; i < 12; ++i) text += letter;
        texts.push_back(text);
      }
    }
  }
  std::string written;
  append_script_json_value(written, texts);
  for (const auto& text : texts) {
    std::string appended;
    append_json_string(appended, text.get_ref<const std::string&>());
    std::string put(json_string_bound(text.get_ref<const std::string&>().size()), '\0');
    put.resize(static_cast<std::size_t>(put_json_string(put.data(), text.get_ref<const std::string&>()) - put.data()));
    EXPECT_EQ(put, appended);
  }
  const std::string out = testing::oracle_output(
      "node -e \"const t=require('fs').readFileSync(process.argv[1],'utf8');"
      "process.stdout.write(JSON.stringify(JSON.parse(t)))\"",
      written, "json_writer_words");
  EXPECT_EQ(out, written);
}

// Pieces put among plain bytes: characters, escapes and bad sequences (a
// sequence cut short, an overlong form, a surrogate, past U+10FFFF, a stray
// byte).
struct Piece {
  const char* piece;
  bool utf8;
};
const Piece kPieces[] = {
    {"", true},                 {"\"\\\n\x01\x7f", true}, {"\xc3\xa9", true},         {"\xe4\xb8\xad", true},
    {"\xf0\x9f\x98\x80", true}, {"\xc3", false},            {"\x80", false},             {"\xc0\xaf", false},
    {"\xe0\x80\x80", false},   {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false}, {"\xe1\x80", false},
    {"\xe1\x80" "A", false},   {"\xf0\x9f\x98", false},     {"\xff", false},
};

// The checking writer gives the plain writer's text for UTF-8 and leaves the
// output as it was at the first sequence that is not, wherever the sequence
// falls: in a whole block, in the last bytes short of one, or past the
// length written on the stack.
TEST(JsonWriterTest, Utf8StringsAreWrittenAsThePlainWriterDoesOrNotAtAll) {
  for (const Piece& c : kPieces) {
    for (const std::size_t before : {0, 5, 15, 16, 17, 31, 63, 64, 70}) {
      for (const std::size_t after : {0, 1, 14, 40}) {
        const std::string text = std::string(before, 'a') + c.piece + std::string(after, 'b');
        std::string out = "[";
        const bool written = append_json_utf8_string(out, text);
        EXPECT_EQ(written, c.utf8) << text;
        std::string plain = "[";
        if (c.utf8) append_json_string(plain, text);
        EXPECT_EQ(out, plain) << text;
        std::string room(json_string_bound(text.size()), '\0');
        char* end = put_json_chars(room.data(), text, false, true);
        EXPECT_EQ(end != nullptr, c.utf8) << text;
        if (end != nullptr) {
          EXPECT_EQ("[\"" + std::string(room.data(), end) + "\"", plain) << text;
        }
      }
    }
  }
}

// The library's replacing writer (ensure_ascii off) is the oracle of a text
// with its bad sequences as U+FFFD, and of the escapes of UTF-8 text.
std::string library_string(std::string_view text) {
  return nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Texts of every length around the stack's room and the 4 KiB pieces, with a
// character, an escape or a bad sequence at and across each edge: every mode
// of the writer gives the library's text (bytes as they are where it does
// not check), and a member of two texts is the two written apart.
TEST(JsonWriterTest, EveryModeWritesLongTextsInPiecesAsTheLibraryDoes) {
  for (const Piece& c : kPieces) {
    for (const std::size_t before : {60, 64, 126, 4093, 4094, 4095, 4096, 4097, 8191, 12286}) {
      for (const std::size_t after : {0, 1, 3, 4100}) {
        const std::string text = std::string(before, 'a') + c.piece + std::string(after, 'b');
        const std::string expected = library_string(text);
        std::string lossy = "[";
        append_json_text(lossy, text);
        EXPECT_EQ(lossy, "[" + expected) << before << " " << after << " " << c.piece;
        std::string checked = "[";
        EXPECT_EQ(append_json_utf8_string(checked, text), c.utf8) << before << " " << after;
        EXPECT_EQ(checked, c.utf8 ? "[" + expected : "[") << before << " " << after;
        std::string bytes;
        append_json_string(bytes, text);
        std::string whole(json_string_bound(text.size()), '\0');
        whole.resize(static_cast<std::size_t>(put_json_string(whole.data(), text) - whole.data()));
        EXPECT_EQ(bytes, whole) << before << " " << after;
        if (c.utf8) {
          EXPECT_EQ(bytes, expected) << before << " " << after;
        }
        std::string member;
        append_json_text_member(member, std::string_view(text).substr(0, before % 100), text, false);
        EXPECT_EQ(member, "," + library_string(std::string_view(text).substr(0, before % 100)) + ":" + expected);
      }
    }
  }
}

}  // namespace
}  // namespace vx::json
