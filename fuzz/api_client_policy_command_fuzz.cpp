// Client commands from text and policies from values: one record or one
// message; a stored policy always keeps its ranges, a connect time-out no
// longer than the time-out and a client id.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/client/records.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}

// Whether the message ends in the text reader's " at line L column C". A
// value has no positions; a member name quoted in the message may still hold
// the words themselves.
bool ends_with_position(std::string_view message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = message.substr(at + 9);
  const auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) return false;
  rest.remove_prefix(8);
  return digits() && rest.empty();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = vx::api::client::read_command(text);
  if (!command.ok()) {
    check(command.error().code == "invalid_argument");
    check(!command.error().message.empty());
  } else if (const auto* configure = std::get_if<vx::api::client::ConfigureClientCommand>(&command.value())) {
    auto policy = vx::api::client::read_policy_value(configure->policy);
    if (policy.ok()) (void)vx::api::client::settle_policy(std::move(policy).value());
  }

  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto policy = vx::api::client::read_policy_value(value);
  if (!policy.ok()) {
    check(!policy.error().message.empty());
    check(!ends_with_position(policy.error().message));
    return 0;
  }
  auto settled = vx::api::client::settle_policy(std::move(policy).value());
  if (!settled.ok()) {
    check(settled.error().message == "Invalid client request policy");
    return 0;
  }
  const auto& p = settled.value();
  check(p.timeout_ms >= 1 && p.timeout_ms <= vx::api::client::kMaxBudgetMs);
  check(p.connect_timeout_ms <= p.timeout_ms);
  check(p.retry.count <= vx::api::client::kMaxRetryCount);
  check(p.client_id && !p.client_id->empty());
  return 0;
}
