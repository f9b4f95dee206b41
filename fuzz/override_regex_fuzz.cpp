// Regular-expression front end: the first line is the pattern, the rest the
// subject; compile, match and substitute, or fail with one message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/expr/regexp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view subject = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto re = vx::expr::translate_override_regex(pattern);
  if (!re.ok()) {
    if (re.error().message.empty()) std::abort();
    return 0;
  }
  (void)vx::expr::regex_is_match(*re, subject);
  std::string out = vx::expr::regex_replace_all(*re, subject, "<$0|$1|${name}>");
  if (out.size() > (subject.size() + 1) * 64 + 64 * 1024 * 1024) std::abort();
  return 0;
}
