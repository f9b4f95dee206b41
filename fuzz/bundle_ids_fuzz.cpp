// UUID text forms and archive entry names: the hyphenated test agrees with
// the parser, a parsed id writes back as the lower-case text, and an accepted
// entry name has no empty, "." or ".." part.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/folders.h"

using namespace vx::diagnostics::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vx::parse_uuid(text);
  if (parsed.ok() != is_uuid_text_form(text)) std::abort();
  if (vx::is_hyphenated_uuid(text)) {
    if (!parsed.ok()) std::abort();
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (vx::format_uuid(parsed.value()) != lower) std::abort();
  }
  if (is_valid_bundle_entry_path(text)) {
    if (text.empty() || text.size() > 192 || text.front() == '/' || text.back() == '/' ||
        text.find("//") != std::string_view::npos) {
      std::abort();
    }
    const std::string wrapped = "/" + std::string(text) + "/";
    if (wrapped.find("/./") != std::string::npos || wrapped.find("/../") != std::string::npos) std::abort();
  }
  return 0;
}
