// ACL text from outside: sanitise, read and compile it, then write the rules
// section from it. One document or one message; every written rule line reads
// back as one list item; compiling in one pass agrees with the two steps.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/compiler/acl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string sanitised = vx::compiler::sanitize_acl_text(input);
  if (sanitised.size() > input.size() * 3 + 16) std::abort();
  for (std::string_view text : {input, std::string_view(sanitised)}) {
    auto acl = vx::compiler::compile_acl_text(text);
    if (!acl.ok()) {
      if (acl.error().message.empty()) std::abort();
      continue;
    }
    auto rules = vx::compiler::write_rules_section(acl.value(), "rule", true, {25}, {}, {}, {}, {});
    if (!rules.ok()) std::abort();
    vx::compiler::Lines lines;
    vx::compiler::write_rule_lines(lines, rules.value());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find('\n') != std::string::npos || lines[i].rfind("  - ", 0) != 0) std::abort();
    }
  }
  // The one-pass compile gives what sanitising and then compiling give.
  {
    auto two_steps = vx::compiler::compile_acl_text(sanitised);
    auto one_pass = vx::compiler::sanitize_and_compile_acl_text(input);
    if (one_pass.ok() != two_steps.ok()) std::abort();
    if (!one_pass.ok() && one_pass.error().message != two_steps.error().message) std::abort();
    if (one_pass.ok()) {
      if (one_pass->final_action != two_steps->final_action || one_pass->rules.size() != two_steps->rules.size()) {
        std::abort();
      }
      for (std::size_t i = 0; i < one_pass->rules.size(); ++i) {
        const auto& a = one_pass->rules[i];
        const auto& b = two_steps->rules[i];
        if (a.action != b.action || a.kind != b.kind || a.ip_version != b.ip_version || a.value != b.value) std::abort();
      }
    }
  }
  // One line through the line compiler alone, as the caller passes it.
  auto line = vx::compiler::compile_acl_line(vx::compiler::trim_white(input), 1);
  if (!line.ok() && line.error().message.empty()) std::abort();
  return 0;
}
