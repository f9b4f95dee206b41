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
    // Past a long ASCII run, which is skipped in blocks, the fault is found
    // at the same place after it.
    const std::string prefix(37, 'a');
    auto later = find_utf8_fault(prefix + c.bytes);
    ASSERT_EQ(later.has_value(), fault.has_value()) << c.name;
    if (later) {
      EXPECT_EQ(later->valid_up_to, fault->valid_up_to + prefix.size()) << c.name;
      EXPECT_EQ(later->error_len, fault->error_len) << c.name;
    }
  }
}

// The checked conversion gives the lenient one's units for UTF-8 and
// nothing for anything else, wherever in a block of ASCII the sequence lies.
TEST(Utf8Test, ConvertsToUtf16CheckedOrLeniently) {
  const struct {
    std::string bytes;
    std::u16string lenient;
    bool valid;
  } cases[] = {
      {"", u"", true},
      {"plain ascii text", u"plain ascii text", true},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", u"caf\u00e9 \u2192 \U0001F600", true},
      {"a\xFF" "b", u"a\uFFFD" "b", false},
      {"\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"cut \xE2\x86", u"cut \uFFFD\uFFFD", false},
  };
  for (const auto& c : cases) {
    for (std::size_t lead : {0, 5, 15, 16, 33}) {
      const std::string bytes = std::string(lead, 'x') + c.bytes + std::string(lead, 'y');
      const std::u16string lenient = std::u16string(lead, u'x') + c.lenient + std::u16string(lead, u'y');
      EXPECT_EQ(utf8_to_utf16_lenient(bytes), lenient) << c.bytes << " after " << lead;
      std::u16string units(bytes.size(), u'\0');
      auto count = utf8_to_utf16_valid(bytes, units.data());
      ASSERT_EQ(count.has_value(), c.valid) << c.bytes << " after " << lead;
      if (count) {
        EXPECT_EQ(units.substr(0, *count), lenient) << c.bytes << " after " << lead;
      }
      std::size_t ascii = 0;
      while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
      EXPECT_EQ(ascii_prefix_length(bytes), ascii) << c.bytes << " after " << lead;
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
