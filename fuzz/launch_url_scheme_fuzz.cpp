// The launch-URL scheme test on any bytes: an accepted text has a scheme of
// scheme characters starting with a letter before its first "://", which is
// no web or file scheme; letter case never changes the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool accepted = vx::platform::check_launch_url_scheme(text);
  std::string upper_text(text);
  for (char& c : upper_text) c = upper(c);
  if (vx::platform::check_launch_url_scheme(upper_text) != accepted) std::abort();
  if (!accepted) return 0;
  const std::string_view inner = vx::platform::strip_surrounding_quotes(text);
  const auto separator = inner.find("://");
  if (separator == std::string_view::npos || separator == 0) std::abort();
  std::string scheme;
  for (char c : inner.substr(0, separator)) scheme.push_back(lower(c));
  if (scheme[0] < 'a' || scheme[0] > 'z') std::abort();
  for (const char* web : {"http", "https", "file", "ws", "wss"}) {
    if (scheme == web) std::abort();
  }
  return 0;
}
