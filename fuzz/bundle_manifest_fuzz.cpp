// Any text as an archive's manifest: a bundle id, "bundle_id_missing", or the JSON reader's own words
// (which always say where the text went wrong).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/bundle/archive.h"

using namespace vx::diagnostics::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = bundle_id_from_manifest_json(text);
  if (!id.ok() && id.error().code != "bundle_id_missing" && id.error().code.find(" at line ") == std::string::npos)
    std::abort();
  if (id.ok() && text.find("bundleId") == std::string_view::npos) std::abort();
  return 0;
}
