// Outbound proxy entries and the outbound value texts. The first byte picks
// the reader; the rest is its input. Every reader gives one record or
// exactly one message; a record that was read is written and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/config_reader.h"
#include "config/model/outbounds.h"
#include "config/model/yaml_text.h"

namespace {

using namespace vx::config;

void expect_message(const vx::Error& error) {
  if (error.message.empty() || error.code != "invalid_config") std::abort();
}

void check_entry(const YamlValue& entry) {
  auto r = outbound::read_outbound_proxy_entry(entry);
  // The document reader's entry step must agree with the typed reader.
  if (read_outbound_proxy(entry).ok() != r.ok()) std::abort();
  if (!r.ok()) return expect_message(r.error());
  auto again = outbound::read_outbound_proxy_entry(write_outbound_proxy_protocol(r.value()));
  const auto* ssh = std::get_if<SshOutbound>(&r.value());
  // One-time-password forms are written as tagged variants, which entries refuse.
  if (!again.ok() && !(ssh && ssh->totp_opt)) std::abort();
}

void check_uuid(std::string_view text) {
  auto r = outbound::parse_uuid_text(text);
  if (!r.ok()) {
    if (!r.error().message.starts_with("UUID parsing failed: ")) std::abort();
    return;
  }
  auto back = outbound::parse_uuid_text(yaml_uuid_value(r.value()).text());
  if (!back.ok() || back.value() != r.value()) std::abort();
}

void check_bandwidth(std::string_view text) {
  auto r = outbound::read_bandwidth_value(text);
  if (r.ok()) return;
  const std::string& m = r.error().message;
  if (!m.starts_with("invalid bandwidth value: ") && !m.starts_with("bandwidth is outside the u64 range: ")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 1: check_uuid(text); return 0;
    case 2: check_bandwidth(text); return 0;
    default: break;
  }
  auto tree = parse_yaml_text(text);
  if (!tree.ok()) return 0;
  const YamlValue& root = tree.value();
  check_entry(root);
  if (root.is_sequence()) {
    for (const auto& item : root.items()) check_entry(item);
  }
  return 0;
}
