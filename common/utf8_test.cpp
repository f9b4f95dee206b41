#include "common/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx {
namespace {

struct FaultCase {
  const char* name;
  std::string bytes;
  const char* description;  // nullptr: valid
};

TEST(Utf8Test, DescribesTheFirstFaultLikeTheDecoder) {
  const FaultCase cases[] = {
      {"ascii", "hello", nullptr},
      {"two_byte", "caf\xC3\xA9", nullptr},
      {"four_byte", "\xF0\x9F\x98\x80", nullptr},
      {"lone_continuation", "a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong_lead", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad_second_of_three", "ab\xE2\x41", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad_third_of_three", "\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad_fourth", "\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"above_max", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated_two", "ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"truncated_four", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"ff", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto fault = find_utf8_fault(c.bytes);
    if (c.description == nullptr) {
      EXPECT_FALSE(fault.has_value()) << c.name;
    } else {
      ASSERT_TRUE(fault.has_value()) << c.name;
      EXPECT_EQ(fault->describe(), c.description) << c.name;
    }
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("  abc \t"), "abc");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
}

// Outside bytes reach these helpers too: a cut sequence must not be read past
// the end of its text (the sanitizer build sees the over-read).
TEST(Utf8Test, CutOrBrokenSequencesDecodeAsOneReplacement) {
  const struct {
    std::string_view text;
    char32_t first;
    std::size_t advanced;
  } rows[] = {
      {std::string_view("\xE3\x80", 2), 0xFFFD, 1},
      {std::string_view("\xF0\x9F\x98", 3), 0xFFFD, 1},
      {std::string_view("\xC2", 1), 0xFFFD, 1},
      {std::string_view("\xE3\x41\x80", 3), 0xFFFD, 1},
      {std::string_view("\xE3\x80\x80", 3), 0x3000, 3},
  };
  for (const auto& row : rows) {
    // An exact-size copy on the heap, so reading one byte past it is caught.
    const std::vector<char> owned(row.text.begin(), row.text.end());
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8_at(std::string_view(owned.data(), owned.size()), pos), row.first);
    EXPECT_EQ(pos, row.advanced);
  }
  EXPECT_EQ(trim_unicode_white_space(std::string_view(" \xE3\x80", 3)), std::string_view("\xE3\x80", 2));
}

TEST(Utf8Test, EscapesNonAsciiAsCodePoints) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \x01 text", "plain \x01 text"},
      {"caf\xC3\xA9", "caf\\u{e9}"},
      {"\xE4\xB8\xAD", "\\u{4e2d}"},
      {"\xF0\x9F\x98\x80!", "\\u{1f600}!"},
      {"", ""},
      {"stray \xFF byte", "stray \\u{ff} byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_non_ascii(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vx
