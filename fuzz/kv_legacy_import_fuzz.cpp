// The previous storage's reader and the string-set rewrite of the key-value
// interface: any input gives pairs or one of the fixed messages; the string
// set comes back as a JSON array that holds the added text, unless it nests
// deeper than its reader goes, which is refused with the depth named.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "storage/kv_c_api.h"
#include "storage/kv_legacy_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool resolve : {false, true}) {
    auto pairs = vx::storage::kv_legacy_pairs_from_text(text, resolve ? "/nonexistent-fuzz-folder" : "", resolve);
    if (!pairs.ok()) {
      const auto& m = pairs.error().message;
      if (m != vx::storage::kLegacyInvalidJson && m != vx::storage::kLegacyInvalidValue &&
          m != vx::storage::kLegacyCannotReadValue) {
        std::abort();
      }
    }
  }
  if (!vx::is_valid_utf8(text)) return 0;
  // A set the reader cannot go into (nested past its depth) is refused, naming it.
  auto added = vx::storage::kv_string_set_add(text, true, "added");
  if (!added.ok()) {
    if (added.error().message.find("nesting deeper than") == std::string::npos) std::abort();
    return 0;
  }
  const std::string& list = added.value();
  auto parsed = nlohmann::json::parse(list, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) std::abort();
  bool found = false;
  for (const auto& element : parsed) found = found || element == "added";
  if (!found) std::abort();
  return 0;
}
