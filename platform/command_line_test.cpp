#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The platform's own quoting, produced independently by Python's
// subprocess.list2cmdline, must split back into the same arguments.
std::string list2cmdline(const Args& args) {
  ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c",
                    "import subprocess, sys; sys.stdout.write(subprocess.list2cmdline(sys.argv[1:]))"};
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  spec.capture_output = true;
  auto r = run_process(spec, 120s);
  EXPECT_TRUE(r.ok() && r->exit_code == 0);
  return r.ok() ? r->standard_output : std::string();
}

TEST(CommandLineTest, SplitsWhatPythonQuotes) {
  const std::vector<Args> table = {
      {"prog", "plain"},
      {"prog", "two words", "tab\there"},
      {"prog", ""},
      {"prog", "", "", "x"},
      {"prog", "a\"b"},
      {"prog", "ends\\"},
      {"prog", "ends with space\\"},
      {"prog", "back\\\\slashes\\\\"},
      {"prog", "quote\\\"mix"},
      {"prog", "\\\\server\\share\\file"},
      {"prog", "--endpoint", "pipe name \"quoted\" \\\\"},
      {"prog", "ünïcode wörds", "日本"},
  };
  for (const auto& args : table) {
    const std::string line = list2cmdline(args);
    EXPECT_EQ(split_command_line(line), args) << line;
  }
}

TEST(CommandLineTest, OurQuotingSplitsBack) {
  const std::vector<Args> table = {
      {"/opt/a b/prog", "x"}, {"/p", ""}, {"/p", "a\"b"}, {"/p", "c:\\dir\\"}, {"/p", "sp ace\\"},
      {"/p", "\\\"", "\\\\\""}, {"/p", "new\nline"},
  };
  for (const auto& args : table) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + quote_command_line_argument(a);
    EXPECT_EQ(split_command_line(line), args) << line;
  }
  EXPECT_EQ(quote_command_line_argument("plain"), "plain");
  EXPECT_EQ(quote_command_line_argument("a b"), "\"a b\"");
  EXPECT_EQ(quote_command_line_argument("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote_command_line_argument("a b\\"), "\"a b\\\\\"");
}

TEST(CommandLineTest, SplittingRules) {
  struct Case {
    std::string line;
    Args expected;
  };
  const std::vector<Case> table = {
      {"", {"/self"}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"pr\"o g\"ram a", {"pro gram", "a"}},
      {"prog\\ a", {"prog\\", "a"}},
      {"p   a\t\tb   ", {"p", "a", "b"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"ab\\\\\"", {"p", "ab\\"}},
      {"p \"ab\\\" c\"", {"p", "ab\" c"}},
      {"p a\\\\\\b", {"p", "a\\\\\\b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"unterminated", {"p", "unterminated"}},
      {"p \"", {"p", ""}},
      {"p a\"b c\"d", {"p", "ab cd"}},
  };
  for (const auto& c : table) EXPECT_EQ(split_command_line(c.line, "/self"), c.expected) << c.line;
}

}  // namespace
}  // namespace vx::platform
