// A snippet is valid UTF-8 of at most 200 characters, single spaces between
// words, none at the start, none at the end unless the cut at 200 characters
// fell on one, and no other white space; a snippet of a snippet is itself
// (less that last space).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/client/wire.h"
#include "common/utf8.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string snippet = vx::api::client::text_snippet(text);
  check(vx::is_valid_utf8(snippet));
  std::size_t characters = 0;
  char32_t previous = 0;
  for (std::size_t pos = 0; pos < snippet.size();) {
    const char32_t cp = vx::decode_utf8_at(snippet, pos);
    if (vx::is_unicode_white_space(cp)) {
      check(cp == U' ' && characters > 0 && previous != U' ');
    }
    previous = cp;
    ++characters;
  }
  check(characters <= 200);
  const bool cut_on_space = !snippet.empty() && previous == U' ';
  check(!cut_on_space || characters == 200);
  const std::string again = vx::api::client::text_snippet(snippet);
  check(again == (cut_on_space ? snippet.substr(0, snippet.size() - 1) : snippet));
  return 0;
}
