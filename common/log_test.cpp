#include "common/log.h"

#include <gtest/gtest.h>

namespace vx::log {
namespace {

// Text from outside stays on its one line: control characters are escaped in
// the message and in field values, whatever the sink.
TEST(LogLine, OutsideTextCannotBreakTheLineOrForgeOne) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"plain text", "plain text"},
      {"one\r\n2024-01-01T00:00:00.000Z ERROR forged: line", "one\\r\\n2024-01-01T00:00:00.000Z ERROR forged: line"},
      {"tab\tand bell\a and DEL\x7f", "tab\\tand bell\\x07 and DEL\\x7f"},
      {std::string_view("nul\0inside", 10), "nul\\x00inside"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
  };
  for (const auto& c : cases) {
    const Record record{std::chrono::system_clock::time_point{}, Level::kError, "web_view", c.text,
                        {{"alert", std::string(c.text)}}};
    const std::string line = format_line(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.written;
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.written;
    EXPECT_TRUE(line.ends_with("web_view: " + std::string(c.written) + " alert=" + std::string(c.written))) << line;
  }
}

// Outside text is cut to its bound at a character boundary, marked when cut.
TEST(LogLine, BoundedTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(bounded("short"), "short");
  const std::string exact(kBoundedLogText, 'a');
  EXPECT_EQ(bounded(exact), exact);
  EXPECT_EQ(bounded(exact + "b"), exact + "\u2026");
  // "é" is two bytes: one that would stand across the bound goes whole.
  const std::string across = std::string(kBoundedLogText - 1, 'a') + "\xc3\xa9";
  EXPECT_EQ(bounded(across), std::string(kBoundedLogText - 1, 'a') + "\u2026");
  EXPECT_EQ(bounded(std::string(10000, 'x')).size(), kBoundedLogText + 3);
}

}  // namespace
}  // namespace vx::log
