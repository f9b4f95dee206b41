// Downloaded rule-set content: the probe, the payload reader, the MRS decoder
// and the failure text. The reader gives a summary or a failure, the probe
// never fails, and the failure text is a fixed word, never content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/resources/files.h"
#include "rule_sets/rule_fields.h"
#include "rule_sets/rule_set.h"

namespace {

bool fixed_word(const std::string& word) {
  if (word.empty() || word.size() > 24) return false;
  for (const char c : word) {
    // Rule keywords carry digits too ("IP-CIDR6").
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::rules;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const Json probe = sniff_rule_content(content);
  if (probe["length"] != size) std::abort();
  auto summary = parse_downloaded_rule_set(content);
  if (summary.ok() && summary->rule_count == 0) std::abort();
  if (!fixed_word(parse_rule_set_text(content))) std::abort();
  if (looks_like_mrs(content)) (void)decode_mrs(content);
  const auto fields = split_rule_fields(content.substr(0, 4096));
  if (fields.empty()) std::abort();
  (void)parse_parenthesized_rule(content.substr(0, 4096));
  return 0;
}
