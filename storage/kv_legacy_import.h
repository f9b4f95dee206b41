#pragma once
// Reads the previous client's key-value data (a manifest with value files
// beside it, or one JSON document) as ordered key/text pairs, ready to be
// written into the key-value store as one change. Writes nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/kv_store.h"

namespace vx::storage {

inline constexpr std::string_view kLegacyCannotRead = "Cannot read legacy storage";
inline constexpr std::string_view kLegacyInvalidJson = "Invalid legacy storage JSON";
inline constexpr std::string_view kLegacyCannotReadValue = "Cannot read legacy storage value";
inline constexpr std::string_view kLegacyInvalidValue = "Invalid legacy storage value";

using KvPairs = std::vector<std::pair<std::string, std::string>>;

// `resolve_files`: the file is a manifest whose non-text entries name value
// files beside it; otherwise non-text entries are kept as compact JSON text.
KvResult<KvPairs> kv_store_import_legacy(const std::filesystem::path& path, bool resolve_files);

// The same reading over text already in memory (`folder` holds the value files).
KvResult<KvPairs> kv_legacy_pairs_from_text(std::string_view text, const std::filesystem::path& folder,
                                            bool resolve_files);

}  // namespace vx::storage
