#include "helper/command_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "helper/test_support.h"
#include "helper/text.h"

namespace vx::helper {
namespace {

using Args = std::vector<std::string>;

TEST(HelperCommandLineTest, UsageErrorsNameTheFirstProblem) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> table = {
      {{}, "missing subcommand"},
      {{"Install-Service"}, "unknown subcommand: Install-Service"},
      {{"install-service"}, "--request is required"},
      {{"install-service", "--request"}, "--request requires a value"},
      {{"install-service", "--request", "--other"}, "--request requires a value"},
      {{"install-service", "--request=/r.json"}, "unknown flag for install-service: --request=/r.json"},
      {{"install-service", "/r.json"}, "unknown flag for install-service: /r.json"},
      {{"start-service", "--name", "s", "--data-dir", "/d"}, "--version is required"},
      {{"start-service", "--bogus", "x"}, "unknown flag for start-service: --bogus"},
      {{"stop-service", "--timeout-secs", "0"}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", "-1", "--name", "x"}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", "1.5"}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", "4294967296"}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", ""}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", "+"}, "--timeout-secs requires a positive integer"},
      {{"stop-service", "--timeout-secs", " 5"}, "--timeout-secs requires a positive integer"},
      {{"stop-service"}, "--name is required"},
      {{"stop-application", "--app-exe", "a"}, "--install-dir is required"},
      {{"stop-application", "--install-dir", "/x"}, "--app-exe is required"},
      {{"receipt-init", "--version", "1"}, "--data-dir is required"},
      {{"receipt-init", "--data-dir", "/d", "-v", "1"}, "unknown flag for receipt-init: -v"},
      {{"receipt-write", "--stage", "nope"}, "unknown stage: nope"},
      {{"receipt-write", "--data-dir", "/d", "--outcome", "failed"}, "--stage is required"},
      {{"receipt-write", "--data-dir", "/d", "--stage", "cleanup"}, "--outcome is required"},
      {{"receipt-write", "--stage", "cleanup", "--outcome", "failed"}, "--data-dir is required"},
      {{"receipt-write", "--outcome", "Failed"}, "unknown outcome: Failed"},
      {{"receipt-write", "--exit-code", "0x10"}, "--exit-code requires an integer"},
      {{"receipt-write", "--exit-code", "2147483648"}, "--exit-code requires an integer"},
      {{"receipt-write", "--exit-code", "-2147483649"}, "--exit-code requires an integer"},
      {{"receipt-write", "--exit-code", "--5"}, "--exit-code requires a value"},
      {{"owner-sid", "a", "b"}, "owner-sid takes no arguments: a"},
      {{"repair-shortcuts", "--install-dir", "/x"}, "--app-exe is required"},
      {{"export-diagnostics", "--data-dir", "/d", "--app-id", "a", "--version", "1"}, "--output is required"},
      {{"export-diagnostics", "--data-dir", "/d", "--output", "/o", "--app-id", "a", "--version", "1"},
       "--brand is required"},
  };
  for (const auto& c : table) {
    auto r = parse_command_line(c.args);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().exit_code, 2u) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(HelperCommandLineTest, ValuesDefaultsAndLastOccurrence) {
  auto stop = parse_command_line({"stop-service", "--name", "a", "--name", "b", "--timeout-secs", "+15"});
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(std::get<StopServiceCommand>(stop.value()).name, "b");
  EXPECT_EQ(std::get<StopServiceCommand>(stop.value()).timeout_secs, 15u);
  for (auto [text, value] : std::vector<std::pair<std::string, std::uint32_t>>{{"1", 1}, {"4294967295", 4294967295u}}) {
    auto r = parse_command_line({"stop-service", "--name", "a", "--timeout-secs", text});
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(std::get<StopServiceCommand>(r.value()).timeout_secs, value);
  }
  EXPECT_EQ(std::get<StopServiceCommand>(parse_command_line({"stop-service", "--name", "a"}).value()).timeout_secs,
            90u);

  auto write = parse_command_line(
      {"receipt-write", "--data-dir", "", "--stage", "service_stop", "--outcome", "failed", "--exit-code", "-5"});
  ASSERT_TRUE(write.ok());
  const auto& w = std::get<ReceiptWriteCommand>(write.value());
  EXPECT_EQ(w.data_dir, "");
  EXPECT_EQ(w.stage, InstallStage::service_stop);
  EXPECT_EQ(w.outcome, StageOutcome::failed);
  EXPECT_EQ(w.exit_code, -5);
  EXPECT_FALSE(w.fallback_session);
  EXPECT_EQ(std::get<ReceiptWriteCommand>(
                parse_command_line({"receipt-write", "--data-dir", "/d", "--stage", "cleanup", "--outcome", "begin"})
                    .value())
                .exit_code,
            0);

  auto exp = parse_command_line({"export-diagnostics", "--data-dir", "/d", "--output", "-", "--app-id", "a",
                                 "--brand", "b", "--version", "1"});
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(std::get<ExportDiagnosticsCommand>(exp.value()).channel, "unknown");
  EXPECT_EQ(std::get<ExportDiagnosticsCommand>(exp.value()).build, "unknown");
  EXPECT_EQ(std::get<ExportDiagnosticsCommand>(exp.value()).output, "-");
  EXPECT_TRUE(std::holds_alternative<OwnerSidCommand>(parse_command_line({"owner-sid"}).value()));

  for (int i = 0; i < 14; ++i) {
    auto stage = static_cast<InstallStage>(i);
    EXPECT_EQ(stage_from_text(stage_text(stage)), stage);
  }
}

TEST(HelperCommandLineTest, TheProgramExitsTwoWithOneLineAndTouchesNothing) {
  const std::vector<std::pair<Args, std::string>> table = {
      {{}, "missing subcommand\n"},
      {{"frobnicate"}, "unknown subcommand: frobnicate\n"},
      {{"receipt-init", "--data-dir", "/nonexistent/vx-should-not-exist", "--version"}, "--version requires a value\n"},
      {{"install-service", "--request", "valid", "\xED\xA0\x80"}, "arguments must be valid Unicode\n"},
      {{"owner-sid", "\xFF"}, "arguments must be valid Unicode\n"},
  };
  for (const auto& [args, message] : table) {
    auto r = testing::run_program(testing::kHelper, args);
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/vx-should-not-exist"));
}

// The status form is the system's message and the code in eight upper-case
// hexadecimal digits, for a call that set no error (0) as for any other.
TEST(HelperTextTest, TheStatusFormIsTheSystemsMessageAndTheCode) {
  EXPECT_EQ(status_form(EACCES), "Permission denied (0x0000000D)");
  EXPECT_EQ(status_form(0), std::string(std::strerror(0)) + " (0x00000000)");
}

}  // namespace
}  // namespace vx::helper
