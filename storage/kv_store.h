#pragma once
// The process-wide key-value store: text keys to text values, kept in one
// folder as a manifest (every entry, in order) and one file per large value.
// Every change is made on a working copy and lands with one atomic rewrite
// of the manifest, so a crash leaves the old state or the new one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"

namespace vx::storage {

// The store has no error codes: every failure is one message text.
struct KvError {
  std::string message;
  bool operator==(const KvError&) const = default;
};

template <typename T>
using KvResult = Result<T, KvError>;
using KvStatus = Result<void, KvError>;

inline constexpr std::size_t kKvInlineLimit = 1024;  // values this long or longer get a file
inline constexpr std::string_view kKvManifestName = "manifest.json";
inline constexpr std::string_view kKvMissingDirectory = "key-value storage directory is not set";
// The largest file of the previous client's storage the start-up import
// reads: those files are another program's, and a runaway one must not
// exhaust memory at every start.
inline constexpr std::uint64_t kKvMaxFileBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kKvNotRegularFile = "not a regular file";

// Insertion-ordered map whose removal moves the last key into the hole, so the
// order on disk and in key listings is that of the store.
class KvItems {
 public:
  using Entry = std::pair<std::string, nlohmann::ordered_json>;

  // Replaces the value in place, or appends the key.
  void set(std::string_view key, nlohmann::ordered_json value);
  // True when the key was there.
  bool remove(std::string_view key);
  const nlohmann::ordered_json* find(std::string_view key) const;
  void clear();

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct KeyValueChange {
  KvItems items;
  std::vector<std::filesystem::path> written_files;
};

struct KeyValueStore {
  std::optional<std::filesystem::path> directory;
  std::uint8_t directory_flag = 0;
  bool loaded = false;
  KvItems items;
};

// The store as handed out by kv_store_lock: the lock is held while this lives.
// An exception that unwinds through it marks the lock stale, so the next
// holder reloads the items from the manifest.
class KvLockedStore {
 public:
  KvLockedStore(KvLockedStore&& other) noexcept;
  KvLockedStore& operator=(KvLockedStore&&) = delete;
  KvLockedStore(const KvLockedStore&) = delete;
  ~KvLockedStore();

  KeyValueStore& operator*() const { return *store_; }
  KeyValueStore* operator->() const { return store_; }

 private:
  friend KvResult<KvLockedStore> kv_store_lock();
  KvLockedStore(KeyValueStore* store, std::unique_lock<std::mutex> lock);

  KeyValueStore* store_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_start_;
};

KvResult<KvLockedStore> kv_store_lock();
KvStatus kv_store_ensure_loaded(KeyValueStore& store);
// A blank or absent directory asks kv_store_default_directory.
KvStatus kv_store_set_directory(KeyValueStore& store, std::optional<std::string_view> directory);
KvResult<std::optional<std::string>> kv_store_lookup(const KeyValueStore& store, std::string_view key);
KvResult<std::optional<std::string>> kv_store_get_item(std::string_view key);
KvStatus kv_store_set_item_locked(KeyValueStore& store, std::string_view key, std::string_view value);
KvStatus kv_store_set_item(std::string_view key, std::string_view value);
KvStatus kv_store_set_many(const std::vector<std::pair<std::string, std::string>>& pairs);
KvStatus kv_store_remove_item(std::string_view key);
KvResult<std::filesystem::path> kv_store_directory(const KeyValueStore& store);
KvResult<std::filesystem::path> kv_store_manifest_path(const KeyValueStore& store);
KvStatus kv_store_stage_entry(const std::filesystem::path& directory, KeyValueChange& change, std::string_view key,
                              std::string_view value);
void kv_store_discard_change(KeyValueChange& change);
KvStatus kv_store_commit(KeyValueStore& store, KeyValueChange& change);
// A fresh change over a copy of the store's items.
KeyValueChange kv_store_begin_change(const KeyValueStore& store);

// One change of the store made by `apply(directory, change)`, committed or
// discarded whole.
template <typename Apply>
KvStatus kv_store_write_change(KeyValueStore& store, Apply&& apply) {
  VX_ASSIGN_OR_RETURN(std::filesystem::path directory, kv_store_directory(store));
  KeyValueChange change = kv_store_begin_change(store);
  if (auto applied = apply(directory, change); !applied.ok()) {
    kv_store_discard_change(change);
    return applied;
  }
  return kv_store_commit(store, change);
}

std::optional<std::filesystem::path> kv_store_value_path(const std::filesystem::path& directory, std::string_view key,
                                                         const nlohmann::ordered_json& value);
std::optional<std::string> kv_store_value_file_name(const nlohmann::ordered_json& value);
std::string kv_store_key_file_name(std::string_view key);
std::set<std::filesystem::path> kv_store_referenced_files(const std::filesystem::path& directory, const KvItems& items);
KvStatus kv_store_write_file(const std::filesystem::path& path, std::string_view bytes);

// The folder used when no folder is named: <roaming>/<program file name>/Storage.
struct KvDefaultDirectory {
  std::filesystem::path folder;
  std::uint8_t flag = 0;
};
KvResult<KvDefaultDirectory> kv_store_default_directory();

// "<context>: <system message> (os error N)", non-ASCII escaped.
std::string kv_io_error_message(std::string_view context, int os_error);
// The same for errors that carry no code.
std::string kv_io_error_message(std::string_view context, std::string_view error_text);
std::string kv_json_error_message(std::string_view context, std::string_view reader_error_text);

// How JSON the store keeps is read (the manifest, a stored string set, the
// previous client's data): an integer numeral, -0 among them, stays an
// integer, as the manifest's writer writes it back.
json::JsonReaderOptions kv_json_reader_options();
// Reads a manifest's text; the error is the JSON reader's description.
KvResult<KvItems> kv_parse_manifest(std::string_view text);
// The manifest form of items: compact JSON, members in order.
std::string kv_store_manifest_text(const KvItems& items);

}  // namespace vx::storage
