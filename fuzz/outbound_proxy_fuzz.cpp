// Outbound proxy entries and the outbound value texts. The first byte picks
// the reader; the rest is its input. Every reader gives one record or
// exactly one message; a record that was read is written and read back;
// the compiler's check reports a code and at most a canonical key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/compiler_outbounds.h"
#include "config/model/config_reader.h"
#include "config/model/outbounds.h"
#include "yaml/yaml_text.h"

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

void check_compiler_entry(const YamlValue& entry, std::uint8_t selector) {
  using namespace vx::config::outbound;
  static constexpr OutboundKind kKinds[] = {OutboundKind::kSs,        OutboundKind::kSsr,    OutboundKind::kVmess,
                                            OutboundKind::kTuic,      OutboundKind::kHysteria2, OutboundKind::kSsh,
                                            OutboundKind::kShadowquic, OutboundKind::kVless, OutboundKind::kDirect,
                                            OutboundKind::kReject,    OutboundKind::kSocks5, OutboundKind::kAnytls,
                                            OutboundKind::kTrojan};
  auto read = read_compiler_outbound(kKinds[selector % std::size(kKinds)], entry);
  if (!read.ok()) {
    expect_message(read.error().error);
    if (read.error().key && read.error().key->empty()) std::abort();
  }
  std::optional<OutboundFieldError> report = check_compiler_outbound(0, entry);
  if (!report) return;
  const std::string& m = report->message;
  if (!m.starts_with("proxies[0]")) std::abort();
  if (!m.ends_with(": invalid_type") && !m.ends_with(": missing") && !m.ends_with(": invalid_value") &&
      !m.ends_with(": unsupported")) {
    std::abort();
  }
  if (report->field_path && !m.starts_with(*report->field_path + ": ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 1: check_uuid(text); return 0;
    case 2: check_bandwidth(text); return 0;
    default: break;
  }
  auto tree = vx::yaml::parse_yaml_text(text);
  if (!tree.ok()) return 0;
  const YamlValue& root = tree.value();
  auto check = [&](const YamlValue& entry) {
    if (data[0] % 4 == 3) return check_compiler_entry(entry, static_cast<std::uint8_t>(data[0] / 4));
    check_entry(entry);
  };
  check(root);
  if (root.is_sequence()) {
    for (const auto& item : root.items()) check(item);
  }
  return 0;
}
