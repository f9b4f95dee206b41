// The listener-check reading of whole documents: one Config or one message,
// a recorded path with every failure, and for documents without non-string
// keys the same Config (but for what a left-out "sniff" and "dns-hijack"
// give, which the two reads fill differently) or message as the plain
// document read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/config_reader.h"
#include "config/model/read_error.h"
#include "yaml/yaml_text.h"

using namespace vx::config;
using vx::Result;

namespace {

Config fill_left_out(Config c) {
  if (!c.sniffer.sniff) c.sniffer.sniff.emplace();
  if (c.tun && !c.tun->dns_hijack) c.tun->dns_hijack = DnsHijack(false);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vx::yaml::parse_yaml_text(text);
  if (!tree.ok() || !vx::yaml::check_no_duplicate_entries(tree.value()).ok()) return 0;

  ConfigReadForChecks checked = read_config_for_checks(tree.value());
  if (!checked.config.ok()) {
    if (checked.config.error().message.empty() || checked.config.error().code != kInvalidConfigCode) std::abort();
    if (checked.error_path.empty()) std::abort();
  } else if (!checked.error_path.empty()) {
    std::abort();
  }

  if (holds_non_string_key(tree.value())) return 0;
  const YamlValue& root = drop_tags(tree.value());
  Result<Config> plain = root.is_null()      ? read_config_document(YamlValue::mapping())
                         : root.is_mapping() ? read_config_document(root)
                                             : Result<Config>(invalid_type(root, "struct Config"));
  if (plain.ok() != checked.config.ok()) std::abort();
  if (plain.ok() && !(fill_left_out(plain.value()) == fill_left_out(checked.config.value()))) std::abort();
  if (!plain.ok() && plain.error().message != checked.config.error().message) std::abort();
  // The text entry (which moves entries out of its own tree) agrees too.
  auto from_text = read_config_text(text);
  if (from_text.ok() != plain.ok()) std::abort();
  if (!plain.ok() && from_text.error().message != plain.error().message) std::abort();
  return 0;
}
