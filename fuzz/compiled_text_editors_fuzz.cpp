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
#include "yaml/yaml_text.h"
#include "common/utf8.h"

namespace {

void check_rebuilt(const std::string& text) {
  if (text.empty() || text.back() != '\n') std::abort();
}

// A text from outside written as a scalar, a rule item and a system-proxy
// type reads back through the YAML reader as that one string, in its place.
void check_outside_text(std::string_view text) {
  using namespace vx::compiler;
  if (!vx::is_valid_utf8(text) || text.size() > 256) return;
  std::string doc = "a: " + yaml_scalar(text) + "\nrules:\n  - " + yaml_rule_item(text) + "\n";
  // Every character the reader would refuse raw is written escaped.
  auto parsed = vx::yaml::parse_yaml_text(doc);
  if (!parsed.ok()) std::abort();
  const auto& top = parsed.value();
  const auto* a = top.find("a");
  const auto* rules = top.find("rules");
  if (a == nullptr || !a->is_string() || a->text() != text) std::abort();
  if (rules == nullptr || !rules->is_sequence() || rules->items().size() != 1 || !rules->items()[0].is_string() ||
      rules->items()[0].text() != text || top.pairs().size() != 2) {
    std::abort();
  }
  auto patched = patch_general_section("mode: rule\n", true, text, false, std::nullopt);
  if (!patched.ok()) std::abort();
  auto listeners = vx::yaml::parse_yaml_text(patched.value());
  if (!listeners.ok()) std::abort();
  const auto* list = listeners.value().find("listeners");
  // An empty type names no listener kind: no system proxy entry is written.
  if (text.empty()) {
    if (list != nullptr) std::abort();
    return;
  }
  if (list == nullptr || !list->is_sequence() || list->items().size() != 1) std::abort();
  const auto* type = list->items()[0].find("type");
  if (type == nullptr || !type->is_string() || type->text() != text || list->items()[0].pairs().size() != 5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::compiler;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint8_t flags = size > 0 ? data[0] : 0;
  std::string_view text = size > 0 ? input.substr(1) : input;

  check_outside_text(text.substr(0, text.find('\n')));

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

  // The rules block read, written again and read back gives the same rules.
  auto rules = read_rules_block(text);
  if (rules.ok()) {
    std::string rewritten = replace_rules_block(text, rules.value());
    check_rebuilt(rewritten);
    auto again = read_rules_block(rewritten);
    if (!again.ok() || (vx::is_valid_utf8(text) && again.value() != rules.value())) std::abort();
  } else if (rules.error().message.empty()) {
    std::abort();
  }

  check_rebuilt(set_tun_device_id(text, (flags & 64) ? std::optional<std::string>("fd://3") : std::nullopt));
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
