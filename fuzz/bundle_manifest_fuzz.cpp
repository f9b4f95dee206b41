// Any text as an archive's manifest: a bundle id or one of the two refusals.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/bundle/archive.h"

using namespace vx::diagnostics::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = bundle_id_from_manifest_json(text);
  if (!id.ok() && id.error().code != "invalid_json" && id.error().code != "bundle_id_missing") std::abort();
  if (id.ok() && text.find("bundleId") == std::string_view::npos) std::abort();
  return 0;
}
