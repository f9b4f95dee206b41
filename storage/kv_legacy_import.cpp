#include "storage/kv_legacy_import.h"

#include <unordered_map>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace vx::storage {

namespace fs = std::filesystem;

namespace {

// The previous client's folder is outside input: its files are read under the
// store's own bound.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_file(path, kKvMaxFileBytes);
  if (!text.ok() || !is_valid_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

// The text a member's value becomes: a string itself; anything else its
// compact JSON, or with `resolve_files` the value file it names.
KvResult<std::string> kv_legacy_entry_text(const std::string& name, const nlohmann::ordered_json& value,
                                           const fs::path& folder, bool resolve_files) {
  if (value.is_string()) return value.get<std::string>();
  if (!resolve_files) return value.dump();
  if (folder.empty()) return KvError{std::string(kLegacyCannotReadValue)};
  auto path = kv_store_value_path(folder, name, value);
  if (!path) return KvError{std::string(kLegacyInvalidValue)};
  auto content = read_utf8_file(*path);
  if (!content) return KvError{std::string(kLegacyCannotReadValue)};
  return *std::move(content);
}

}  // namespace

KvResult<KvPairs> kv_legacy_pairs_from_text(std::string_view text, const fs::path& folder, bool resolve_files) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());

  // The whole document is read before any value file is opened; it nests
  // at most 127 levels, its own object the first.
  json::JsonReaderOptions options = kv_json_reader_options();
  options.depth_budget = json::depth_budget_for_levels(127);
  json::JsonReader reader(text, options);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  std::unordered_map<std::string, std::size_t> index;
  if (!reader.begin_object()) return KvError{std::string(kLegacyInvalidJson)};
  std::string_view key;
  while (reader.next_key(key)) {
    std::string name(key);
    nlohmann::ordered_json value;
    if (!reader.read_value(value)) break;
    auto [it, added] = index.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), std::move(value));
    else members[it->second].second = std::move(value);
  }
  if (reader.failed() || !reader.finish()) return KvError{std::string(kLegacyInvalidJson)};

  KvPairs pairs;
  pairs.reserve(members.size());
  for (auto& [name, value] : members) {
    VX_ASSIGN_OR_RETURN(std::string entry, kv_legacy_entry_text(name, value, folder, resolve_files));
    pairs.emplace_back(name, std::move(entry));
  }
  return pairs;
}

KvResult<KvPairs> kv_store_import_legacy(const fs::path& path, bool resolve_files) {
  auto text = read_utf8_file(path);
  if (!text) return KvError{std::string(kLegacyCannotRead)};
  return kv_legacy_pairs_from_text(*text, path.parent_path(), resolve_files);
}

}  // namespace vx::storage
