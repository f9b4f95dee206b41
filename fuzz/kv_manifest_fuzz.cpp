// The key-value store's manifest reader: any input gives items or one
// message; items written back as a manifest read to the same items, and no
// entry ever names a value file outside the store's folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/kv_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = vx::storage::kv_parse_manifest(text);
  if (!items.ok()) {
    if (items.error().message.empty()) std::abort();
    return 0;
  }
  const std::filesystem::path folder = "/store";
  for (const auto& [key, value] : items.value().entries()) {
    auto path = vx::storage::kv_store_value_path(folder, key, value);
    if (path && path->parent_path() != folder) std::abort();
  }
  const std::string written = vx::storage::kv_store_manifest_text(items.value());
  auto again = vx::storage::kv_parse_manifest(written);
  if (!again.ok() || vx::storage::kv_store_manifest_text(again.value()) != written) std::abort();
  return 0;
}
