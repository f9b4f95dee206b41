#include "helper/command_line.h"

#include <array>
#include <functional>
#include <limits>

namespace vx::helper {

namespace {

constexpr std::array<std::string_view, 14> kStages = {
    "bootstrap",       "helper_process", "helper_unavailable", "request_validate", "source_verify",
    "helper_copy",     "permissions",    "migrate_stdio",      "service_register", "service_start",
    "application_stop", "service_stop",  "service_delete",     "cleanup"};
constexpr std::array<std::string_view, 3> kOutcomes = {"begin", "succeeded", "failed"};

HelperError usage(std::string message) { return helper_error(2, std::move(message)); }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

HelperResult<std::uint32_t> parse_timeout_secs(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto fail = usage("--timeout-secs requires a positive integer");
  if (!all_digits(digits)) return fail;
  std::uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return fail;
  }
  if (n == 0) return fail;
  return static_cast<std::uint32_t>(n);
}

HelperResult<std::int32_t> parse_exit_code(std::string_view value) {
  auto fail = usage("--exit-code requires an integer");
  bool negative = false;
  std::string_view digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return fail;
  std::int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    if (n > 0x80000000ll) return fail;
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return fail;
  return static_cast<std::int32_t>(n);
}

// One flag of a subcommand: its name, whether it is required (in table order)
// and how its value is stored.
template <typename Command>
struct Flag {
  std::string_view name;
  bool required;
  std::function<HelperStatus(Command&, const std::string&)> store;
};

template <typename Command>
auto text_field(std::string Command::*member) {
  return [member](Command& c, const std::string& v) -> HelperStatus {
    c.*member = v;
    return helper_ok();
  };
}
template <typename Command>
auto optional_field(std::optional<std::string> Command::*member) {
  return [member](Command& c, const std::string& v) -> HelperStatus {
    c.*member = v;
    return helper_ok();
  };
}
template <typename Command>
auto timeout_field(std::uint32_t Command::*member) {
  return [member](Command& c, const std::string& v) -> HelperStatus {
    VX_HELPER_ASSIGN_OR_RETURN(c.*member, parse_timeout_secs(v));
    return helper_ok();
  };
}

// The value after the flag at `at`, which then stands on that value. A
// following flag-looking argument is not taken as a value.
HelperResult<std::string> take_flag_value(const std::vector<std::string>& args, std::size_t& at) {
  const std::string& flag = args[at];
  if (at + 1 >= args.size() || (args[at + 1].size() >= 2 && args[at + 1].compare(0, 2, "--") == 0)) {
    return usage(flag + " requires a value");
  }
  return args[++at];
}

HelperStatus require_flag(bool given, std::string_view flag) {
  if (!given) return usage(std::string(flag) + " is required");
  return helper_ok();
}

template <typename Command>
HelperResult<HelperCommand> parse_flags(std::string_view subcommand, const std::vector<std::string>& args,
                                        const std::vector<Flag<Command>>& flags,
                                        const std::function<HelperStatus(const std::vector<bool>&)>& extra_required =
                                            nullptr) {
  Command command;
  std::vector<bool> seen(flags.size(), false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::size_t index = flags.size();
    for (std::size_t f = 0; f < flags.size(); ++f) {
      if (flags[f].name == arg) index = f;
    }
    if (index == flags.size()) return usage("unknown flag for " + std::string(subcommand) + ": " + arg);
    VX_HELPER_ASSIGN_OR_RETURN(std::string value, take_flag_value(args, i));
    VX_HELPER_TRY(flags[index].store(command, value));
    seen[index] = true;
  }
  for (std::size_t f = 0; f < flags.size(); ++f) {
    if (flags[f].required) VX_HELPER_TRY(require_flag(seen[f], flags[f].name));
  }
  if (extra_required) VX_HELPER_TRY(extra_required(seen));
  return HelperCommand(std::move(command));
}

}  // namespace

std::string_view stage_text(InstallStage stage) { return kStages[static_cast<std::size_t>(stage)]; }
std::string_view outcome_text(StageOutcome outcome) { return kOutcomes[static_cast<std::size_t>(outcome)]; }

std::optional<InstallStage> stage_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (kStages[i] == text) return static_cast<InstallStage>(i);
  }
  return std::nullopt;
}

std::optional<StageOutcome> outcome_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (kOutcomes[i] == text) return static_cast<StageOutcome>(i);
  }
  return std::nullopt;
}

HelperResult<HelperCommand> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return usage("missing subcommand");
  const std::string& sub = args[0];
  if (sub == "install-service") {
    using C = InstallServiceCommand;
    return parse_flags<C>(sub, args, {{"--request", true, text_field(&C::request_path)}});
  }
  if (sub == "start-service") {
    using C = StartServiceCommand;
    return parse_flags<C>(sub, args,
                          {{"--name", true, text_field(&C::name)},
                           {"--data-dir", true, text_field(&C::data_dir)},
                           {"--version", true, text_field(&C::version)},
                           {"--session-id", false, optional_field(&C::session_id)}});
  }
  if (sub == "stop-service") {
    using C = StopServiceCommand;
    return parse_flags<C>(sub, args,
                          {{"--name", true, text_field(&C::name)},
                           {"--timeout-secs", false, timeout_field(&C::timeout_secs)}});
  }
  if (sub == "stop-application") {
    using C = StopApplicationCommand;
    return parse_flags<C>(sub, args,
                          {{"--install-dir", true, text_field(&C::install_dir)},
                           {"--app-exe", true, text_field(&C::app_exe)},
                           {"--legacy-exe", false, optional_field(&C::legacy_exe)},
                           {"--timeout-secs", false, timeout_field(&C::timeout_secs)}});
  }
  if (sub == "receipt-init") {
    using C = ReceiptInitCommand;
    return parse_flags<C>(sub, args,
                          {{"--data-dir", true, text_field(&C::data_dir)},
                           {"--version", true, text_field(&C::version)},
                           {"--session-id", false, optional_field(&C::session_id)}});
  }
  if (sub == "receipt-write") {
    using C = ReceiptWriteCommand;
    std::vector<Flag<C>> flags = {
        {"--data-dir", true, text_field(&C::data_dir)},
        {"--stage", false,
         [](C& c, const std::string& v) -> HelperStatus {
           auto stage = stage_from_text(v);
           if (!stage) return usage("unknown stage: " + v);
           c.stage = *stage;
           return helper_ok();
         }},
        {"--outcome", false,
         [](C& c, const std::string& v) -> HelperStatus {
           auto outcome = outcome_from_text(v);
           if (!outcome) return usage("unknown outcome: " + v);
           c.outcome = *outcome;
           return helper_ok();
         }},
        {"--exit-code", false,
         [](C& c, const std::string& v) -> HelperStatus {
           VX_HELPER_ASSIGN_OR_RETURN(c.exit_code, parse_exit_code(v));
           return helper_ok();
         }},
        {"--fallback-session", false, optional_field(&C::fallback_session)},
    };
    return parse_flags<C>(sub, args, flags, [](const std::vector<bool>& seen) -> HelperStatus {
      VX_HELPER_TRY(require_flag(seen[1], "--stage"));
      return require_flag(seen[2], "--outcome");
    });
  }
  if (sub == "owner-sid") {
    if (args.size() > 1) return usage("owner-sid takes no arguments: " + args[1]);
    return HelperCommand(OwnerSidCommand{});
  }
  if (sub == "repair-shortcuts") {
    using C = RepairShortcutsCommand;
    return parse_flags<C>(sub, args,
                          {{"--install-dir", true, text_field(&C::install_dir)},
                           {"--app-exe", true, text_field(&C::app_exe)},
                           {"--legacy-exe", false, optional_field(&C::legacy_exe)}});
  }
  if (sub == "export-diagnostics") {
    using C = ExportDiagnosticsCommand;
    return parse_flags<C>(sub, args,
                          {{"--data-dir", true, text_field(&C::data_dir)},
                           {"--output", true, text_field(&C::output)},
                           {"--app-id", true, text_field(&C::app_id)},
                           {"--brand", true, text_field(&C::brand)},
                           {"--version", true, text_field(&C::version)},
                           {"--channel", false, text_field(&C::channel)},
                           {"--build", false, text_field(&C::build)},
                           {"--session-id", false, optional_field(&C::session_id)}});
  }
  return usage("unknown subcommand: " + sub);
}

}  // namespace vx::helper
