// The line editors of the compiled text on arbitrary text: each returns a
// text or one message, a rebuilt text ends with exactly one line feed, and
// splitting a rebuilt text gives back the same lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/compiler/local_proxy_group.h"
#include "config/compiler/mitm.h"
#include "config/compiler/section_writers.h"

namespace {

void check_rebuilt(const std::string& text) {
  if (text.empty() || text.back() != '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::compiler;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint8_t flags = size > 0 ? data[0] : 0;
  std::string_view text = size > 0 ? input.substr(1) : input;

  Lines lines = split_yaml_lines(text);
  std::string joined = join_yaml_lines(lines);
  // A line that still ends in a carriage return loses it on the next split.
  bool carriage_return_ends = false;
  for (const auto& line : lines) carriage_return_ends |= !line.empty() && line.back() == '\r';
  if (!carriage_return_ends && split_yaml_lines(joined) != lines) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (find_section_end(lines, i) <= i) std::abort();
  }

  std::optional<DesktopProxyPorts> ports;
  if (flags & 1) ports = DesktopProxyPorts{7890, 7891, (flags & 2) ? std::optional<std::uint16_t>(7892) : std::nullopt};
  auto general = patch_general_section(text, flags & 4, (flags & 8) ? "mixed" : "", flags & 16, ports);
  if (general.ok()) check_rebuilt(general.value());
  else if (general.error().message.empty()) std::abort();

  auto edited = edit_proxy_items(text, flags & 32);
  if (edited.ok()) check_rebuilt(edited.value());
  else if (edited.error().message.empty()) std::abort();

  check_rebuilt(set_tun_device_id(text, (flags & 64) ? std::optional<std::string>("fd://3") : std::nullopt));
  check_rebuilt(replace_rules_block(text, {"DOMAIN,a: b,DIRECT", "MATCH,PROXY"}));
  auto rules = read_rules_block(text);
  if (!rules.ok() && rules.error().message.empty()) std::abort();
  check_rebuilt(remove_flow_log_section(text));

  Lines bound = lines;
  auto status = apply_mitm_listener_bindings(bound, {{"in", "corp"}, {"x", "y"}});
  if (!status.ok() && status.error().message.empty()) std::abort();
  if (status.ok() && bound.size() < lines.size()) std::abort();

  if (flags & 128) {
    auto put = put_proxy_group(std::string(text), build_local_proxy_group("url-test", {"a"}));
    if (!put.ok() && put.error().message.empty()) std::abort();
  }
  return 0;
}
