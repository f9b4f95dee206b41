/*
 * Keeps text values under text keys in one process-wide store, backed by a folder with a JSON
 * manifest and separate files for large values. A write takes the lock, loads the manifest if that
 * is still due, edits a copy of the items, and commits by renaming a freshly written manifest over
 * the old one. Value files are written before the manifest that names them and deleted after it
 * stops naming them. The items in memory are replaced once the rename has succeeded. Failures
 * travel back as message texts, while an exception that unwinds through the lock holder makes the
 * next holder reload.
 */
#include "storage/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/json_reader.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "storage/sql_records.h"

namespace vx::storage {

namespace fs = std::filesystem;

namespace {

// These prefixes open the error texts, so a message shows whether the load, the lookup, the
// encoding or the file write failed.
constexpr std::string_view kLoadContext = "cannot load key-value storage";
constexpr std::string_view kLookupContext = "cannot read key-value storage value";
constexpr std::string_view kCommitContext = "cannot encode key-value storage manifest";
constexpr std::string_view kWriteContext = "cannot write key-value storage file";

// The mutex guards the directory and the items too, not just the flag, so the store may be touched
// only while a KvLockedStore lives.
struct StoreSlot {
  std::mutex mutex;
  bool stale = false;  // guarded by mutex
  KeyValueStore store;
};

// The slot is allocated on first use and not destroyed, so a thread still running during static
// destruction finds a working mutex.
StoreSlot& store_slot() {
  static StoreSlot* slot = new StoreSlot();  // lives until the process ends
  return *slot;
}

// Numbers the value files of this process. It is not reset when the directory changes, so two
// files written in the same clock tick still get different names.
std::atomic<std::uint64_t> g_value_file_counter{0};

// Reads a whole file as UTF-8 text, of any size; the error is the
// kv_io_error_message (a file memory cannot hold is ENOMEM's). A FIFO or
// device planted under a value's name must not hold the store's lock
// forever, so the open does not block and only a regular file is read.
KvResult<std::string> read_text_file(const fs::path& path, std::string_view context) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return KvError{kv_io_error_message(context, errno)};
  std::string out;
  // The result is 0, the special kNotRegularFile, or an errno value that goes into the message as
  // it is.
  switch (const int failed = read_open_file_bytes(fd.get(), kWholeFile, out)) {
    case 0: break;
    case kNotRegularFile: {
      // A directory fails as its read would, with the system's own error.
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return KvError{kv_io_error_message(context, EISDIR)};
      return KvError{kv_io_error_message(context, kKvNotRegularFile)};
    }
    default: return KvError{kv_io_error_message(context, failed)};
  }
  // Checked after the whole file is in memory, so neither the manifest parser nor a caller of the
  // lookup is handed broken UTF-8.
  if (auto fault = find_utf8_fault(out)) {
    return KvError{kv_io_error_message(context, "stream did not contain valid UTF-8")};
  }
  return out;
}

// Builds v.<pid>.<counter>.<ticks>. The pid separates processes, a forked child with a copied
// counter included, and the counter separates writes of one process. Uniqueness matters because
// kv_store_write_file renames over an existing file, so a repeated name would replace another
// key's value.
std::string value_file_name() {
  const auto counter = g_value_file_counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The clock is read at 100 ns resolution, as the names of earlier writers were.
  const std::int64_t ticks = ns < 0 ? 0 : (ns / 100) * 100;
  // With a clock of 1234567 ns the last part is 1234500; a clock set before the epoch gives 0
  // instead of a minus sign.
  return "v." + std::to_string(::getpid()) + "." + std::to_string(counter) + "." + std::to_string(ticks);
}

// Purely textual, with no disk access, so it also works for files that do not exist.
fs::path normal_path(const fs::path& path) { return path.lexically_normal(); }

}  // namespace

// ---- KvItems ----

void KvItems::set(std::string_view key, nlohmann::ordered_json value) {
  // The index maps a key to its position in entries_, and the two must change together. A known
  // key keeps its position, so rewriting a value does not reorder the manifest.
  auto it = index_.find(std::string(key));
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), std::move(value));
}

// Constant-time removal at the price of order: taking b from a, b, c, d moves d to position 1 and
// leaves a, d, c.
bool KvItems::remove(std::string_view key) {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return false;
  const std::size_t hole = it->second;
  index_.erase(it);
  const std::size_t last = entries_.size() - 1;
  // When the removed entry is itself the last one there is nothing to move, and re-indexing it
  // would bring the erased key back.
  if (hole != last) {
    entries_[hole] = std::move(entries_[last]);
    index_[entries_[hole].first] = hole;
  }
  entries_.pop_back();
  return true;
}

// The pointer leads into the entries vector, so a later set, remove or clear can leave it
// dangling.
const nlohmann::ordered_json* KvItems::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void KvItems::clear() {
  entries_.clear();
  index_.clear();
}

// ---- Locking ----

KvLockedStore::KvLockedStore(KeyValueStore* store, std::unique_lock<std::mutex> lock)
    : store_(store), lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

// The moved-from guard no longer owns the lock, so its destructor leaves the stale flag alone. The
// exception count of the first guard is carried along.
KvLockedStore::KvLockedStore(KvLockedStore&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

// Comparing counts, not testing for any exception in flight, lets a guard created during an
// unwinding end normally without marking the store. The flag is written while the mutex is still
// held, since lock_ is released after this body.
KvLockedStore::~KvLockedStore() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) {
    store_slot().stale = true;
  }
}

KvResult<KvLockedStore> kv_store_lock() {
  StoreSlot& slot = store_slot();
  std::unique_lock<std::mutex> lock(slot.mutex);
  // The items are dropped and read again before anyone sees them. If that fails, the flag stays
  // set and the lock is released on return, so the next caller tries the reload again.
  if (slot.stale) {
    slot.store.items.clear();
    slot.store.loaded = false;
    if (auto loaded = kv_store_ensure_loaded(slot.store); !loaded.ok()) return std::move(loaded).error();
    slot.stale = false;
  }
  return KvLockedStore(&slot.store, std::move(lock));
}

// ---- Loading and the directory ----

json::JsonReaderOptions kv_json_reader_options() {
  json::JsonReaderOptions options;
  options.negative_zero_is_integer = true;
  return options;
}

// A key that appears twice keeps its first position and takes its last value, as KvItems::set
// does.
KvResult<KvItems> kv_parse_manifest(std::string_view text) {
  json::JsonReader reader(text, kv_json_reader_options());
  KvItems items;
  std::string_view key;
  if (!reader.begin_object()) return KvError{reader.error().text()};
  while (reader.next_key(key)) {
    std::string name(key);
    nlohmann::ordered_json value;
    if (!reader.read_value(value)) break;
    items.set(name, std::move(value));
  }
  // The loop ends both at the closing brace and on an error, so the two are told apart here.
  // Calling finish also rejects text after the object, such as the x in {"a":"1"} x.
  if (reader.failed() || !reader.finish()) return KvError{reader.error().text()};
  return items;
}

// Does nothing once loaded is set. On failure loaded stays false and the items stay as they were,
// so the next operation tries again.
KvStatus kv_store_ensure_loaded(KeyValueStore& store) {
  if (store.loaded) return {};
  if (!store.directory) {
    // Nothing to read yet: writes and file lookups check for the directory.
    store.loaded = true;
    return {};
  }
  std::error_code ec;
  fs::create_directories(*store.directory, ec);
  if (ec) return KvError{kv_io_error_message(kLoadContext, ec.value())};
  const fs::path manifest = *store.directory / kKvManifestName;
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0) {
    // A manifest that does not exist means a new, empty store; other errors must not pass for
    // that, or the next commit would overwrite entries that could not be read.
    if (errno != ENOENT) return KvError{kv_io_error_message(kLoadContext, errno)};
    store.items.clear();
    store.loaded = true;
    return {};
  }
  VX_ASSIGN_OR_RETURN(std::string text, read_text_file(manifest, kLoadContext));
  auto parsed = kv_parse_manifest(text);
  // Parsing goes into a separate object, so a broken manifest cannot leave half its entries in the
  // store.
  if (!parsed.ok()) return KvError{kv_json_error_message(kLoadContext, parsed.error().message)};
  KvItems items = std::move(parsed).value();
  store.items = std::move(items);
  store.loaded = true;
  return {};
}

// Text that is blank, absent or not valid UTF-8 selects the default folder. The flag becomes 1 for
// a named folder and 0 for the default.
KvStatus kv_store_set_directory(KeyValueStore& store, std::optional<std::string_view> directory) {
  std::string_view trimmed;
  if (directory && is_valid_utf8(*directory)) trimmed = trim_unicode_white_space(*directory);
  fs::path folder;
  std::uint8_t flag = 1;
  if (!trimmed.empty()) {
    folder = fs::path(std::string(trimmed));
  } else {
    VX_ASSIGN_OR_RETURN(KvDefaultDirectory fallback, kv_store_default_directory());
    folder = std::move(fallback.folder);
    flag = fallback.flag;
  }
  // Up to here a failure leaves the store untouched. From here the new folder stays set even if
  // the load fails, and later operations retry against it.
  store.directory = std::move(folder);
  store.directory_flag = flag;
  store.items.clear();
  store.loaded = false;
  return kv_store_ensure_loaded(store);
}

KvResult<KvDefaultDirectory> kv_store_default_directory() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming.ok()) return KvError{"cannot find the roaming application data folder: " + roaming.error().message};
  auto program = platform::program_path();
  if (!program.ok()) return KvError{"cannot find the program's path: " + program.error().message};
  const fs::path name = program.value().filename();
  if (name.empty()) return KvError{"the program's path has no file name"};
  return KvDefaultDirectory{roaming.value() / name / "Storage", 0};
}

KvResult<fs::path> kv_store_directory(const KeyValueStore& store) {
  if (!store.directory) return KvError{std::string(kKvMissingDirectory)};
  return *store.directory;
}

KvResult<fs::path> kv_store_manifest_path(const KeyValueStore& store) {
  if (!store.directory) return KvError{std::string(kKvMissingDirectory)};
  return *store.directory / kKvManifestName;
}

// ---- Reading ----

KvResult<std::optional<std::string>> kv_store_lookup(const KeyValueStore& store, std::string_view key) {
  const nlohmann::ordered_json* value = store.items.find(key);
  if (value == nullptr) return std::optional<std::string>();
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  if (!store.directory) return KvError{std::string(kKvMissingDirectory)};
  auto path = kv_store_value_path(*store.directory, key, *value);
  if (!path) return std::optional<std::string>();
  VX_ASSIGN_OR_RETURN(std::string text, read_text_file(*path, kLookupContext));
  return std::optional<std::string>(std::move(text));
}

// The lock is held through the file read, so a commit in another thread cannot delete the value
// file between finding its name and opening it.
KvResult<std::optional<std::string>> kv_store_get_item(std::string_view key) {
  VX_ASSIGN_OR_RETURN(KvLockedStore store, kv_store_lock());
  VX_TRY(kv_store_ensure_loaded(*store));
  return kv_store_lookup(*store, key);
}

// ---- Value files ----

std::optional<fs::path> kv_store_value_path(const fs::path& directory, std::string_view key,
                                            const nlohmann::ordered_json& value) {
  // A null entry carries no name, so its file is found by the MD5 of the key. Strings hold their
  // text inline and have no file.
  if (value.is_null()) return directory / kv_store_key_file_name(key);
  if (value.is_string()) return std::nullopt;
  auto name = kv_store_value_file_name(value);
  if (!name) return std::nullopt;
  return directory / *name;
}

std::optional<std::string> kv_store_value_file_name(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("file");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const std::string& name = it->get_ref<const std::string&>();
  // The name must remain a single component inside the folder. The manifest's own name is refused
  // as well, because replacing such an entry would make kv_store_commit delete the manifest as an
  // unused value file.
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  if (name == kKvManifestName) return std::nullopt;
  for (unsigned char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }
  return name;
}

// Gives 32 lowercase or uppercase hex digits for the 16 bytes of MD5, whatever the key contains,
// so keys with slashes still map to one plain file name.
std::string kv_store_key_file_name(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // This is an exception, not a KvError, so when it passes through a held KvLockedStore it also
    // forces a reload.
    throw std::runtime_error("MD5 digest unavailable");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Paths are normalised so that kv_store_commit can compare sets: store/./v.1 and store/v.1 must
// count as the same file, or a live one could be deleted.
std::set<fs::path> kv_store_referenced_files(const fs::path& directory, const KvItems& items) {
  std::set<fs::path> files;
  for (const auto& [key, value] : items.entries()) {
    if (auto path = kv_store_value_path(directory, key, value)) files.insert(normal_path(*path));
  }
  return files;
}

// Writes to a temporary file in the target's own folder, syncs it, then renames it into place, so
// readers see the old content or the new but not a part.
KvStatus kv_store_write_file(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return KvError{kv_io_error_message(kWriteContext, ec.value())};
  fs::path temp;
  int fd = -1;
  // O_EXCL refuses a name that is taken, and that case alone draws a new suffix, up to 16 times;
  // other errors end the call.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = random_bytes(8);
    if (!suffix.ok()) return KvError{kv_io_error_message(kWriteContext, suffix.error().message)};
    temp = path;
    temp += ".tmp-" + hex_encode(suffix.value());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return KvError{kv_io_error_message(kWriteContext, errno)};
  }
  if (fd < 0) return KvError{kv_io_error_message(kWriteContext, EEXIST)};
  // Used for failures after the temporary file exists; it removes that file so the folder does not
  // collect leftovers.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return KvError{kv_io_error_message(kWriteContext, err)};
  };
  if (const int failed = write_all_fd(fd, bytes); failed != 0) return fail(failed);
  // The bytes must be on disk before the rename, or a power cut could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Cleared before the result is tested, so that fail does not close the same descriptor twice.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself must survive a power cut before the caller relies on it.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- Changes ----

KeyValueChange kv_store_begin_change(const KeyValueStore& store) {
  KeyValueChange change;
  change.items = store.items;
  return change;
}

// Values of up to 1023 bytes go inline; from 1024 bytes on they go to a new file, written at once
// although no manifest names it yet. The change records the file, so a discard can remove it.
KvStatus kv_store_stage_entry(const fs::path& directory, KeyValueChange& change, std::string_view key,
                              std::string_view value) {
  if (value.size() < kKvInlineLimit) {
    change.items.set(key, nlohmann::ordered_json(std::string(value)));
    return {};
  }
  const std::string name = value_file_name();
  const fs::path path = directory / name;
  VX_TRY(kv_store_write_file(path, value));
  // Recorded after the write succeeded, since a failed write cleans up after itself. A key staged
  // twice leaves its first file in this list, and the commit deletes it.
  change.written_files.push_back(path);
  nlohmann::ordered_json reference = nlohmann::ordered_json::object();
  reference["file"] = name;
  change.items.set(key, std::move(reference));
  return {};
}

// Meant for a change that was not committed: its files are named by no manifest on disk, so they
// can go.
void kv_store_discard_change(KeyValueChange& change) {
  for (const auto& path : change.written_files) ::unlink(path.c_str());
  change.written_files.clear();
  change.items.clear();
}

std::string kv_store_manifest_text(const KvItems& items) {
  // Written member by member: building one JSON object first would look each
  // key up again in an insertion-ordered map, which is linear per key.
  std::string out;
  std::size_t estimate = 2;
  for (const auto& [key, value] : items.entries()) {
    // The 4 covers two quotes, a colon and a comma, and the 2 the value's quotes. For {"a":"1"}
    // this gives 10 for 9 characters; escapes may exceed it, and then the string grows.
    estimate += key.size() + 4 + (value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 32);
  }
  out.reserve(estimate);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : items.entries()) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    if (value.is_string()) append_json_string(out, value.get_ref<const std::string&>());
    else out += value.dump();
  }
  out.push_back('}');
  return out;
}

// Until the manifest is written, a failure discards the change and leaves the store as it was.
// Encoding comes first because dump throws on strings that are not valid UTF-8.
KvStatus kv_store_commit(KeyValueStore& store, KeyValueChange& change) {
  std::string text;
  try {
    text = kv_store_manifest_text(change.items);
  } catch (const nlohmann::json::exception& e) {
    kv_store_discard_change(change);
    return KvError{kv_json_error_message(kCommitContext, e.what())};
  }
  auto manifest = kv_store_manifest_path(store);
  if (!manifest.ok()) {
    kv_store_discard_change(change);
    return std::move(manifest).error();
  }
  if (auto written = kv_store_write_file(manifest.value(), text); !written.ok()) {
    kv_store_discard_change(change);
    return written;
  }
  KvItems old_items = std::move(store.items);
  store.items = std::move(change.items);
  const fs::path& directory = *store.directory;
  // Only files named by the old items or written by this change are considered, so other files in
  // the folder are left alone. Deleting comes after the rename: a process killed in between leaves
  // unused files, not missing values.
  std::set<fs::path> candidates = kv_store_referenced_files(directory, old_items);
  for (const auto& path : change.written_files) candidates.insert(normal_path(path));
  const std::set<fs::path> kept = kv_store_referenced_files(directory, store.items);
  for (const auto& path : candidates) {
    if (!kept.contains(path)) ::unlink(path.c_str());
  }
  // These files may now be live, so a later discard of the same change must not find them.
  change.written_files.clear();
  return {};
}

// ---- The writing operations ----

KvStatus kv_store_set_item_locked(KeyValueStore& store, std::string_view key, std::string_view value) {
  VX_TRY(kv_store_ensure_loaded(store));
  return kv_store_write_change(store, [&](const fs::path& directory, KeyValueChange& change) {
    return kv_store_stage_entry(directory, change, key, value);
  });
}

KvStatus kv_store_set_item(std::string_view key, std::string_view value) {
  VX_ASSIGN_OR_RETURN(KvLockedStore store, kv_store_lock());
  return kv_store_set_item_locked(*store, key, value);
}

KvStatus kv_store_set_many(const std::vector<std::pair<std::string, std::string>>& pairs) {
  VX_ASSIGN_OR_RETURN(KvLockedStore store, kv_store_lock());
  VX_TRY(kv_store_ensure_loaded(*store));
  return kv_store_write_change(*store, [&](const fs::path& directory, KeyValueChange& change) -> KvStatus {
    // VX_TRY returns from the lambda, not from the function, so kv_store_write_change sees the
    // failure and discards the files of earlier pairs too.
    for (const auto& [key, value] : pairs) VX_TRY(kv_store_stage_entry(directory, change, key, value));
    return {};
  });
}

KvStatus kv_store_remove_item(std::string_view key) {
  VX_ASSIGN_OR_RETURN(KvLockedStore store, kv_store_lock());
  VX_TRY(kv_store_ensure_loaded(*store));
  return kv_store_write_change(*store, [&](const fs::path&, KeyValueChange& change) -> KvStatus {
    // An absent key is not an error, and the manifest is rewritten either way. A removed entry's
    // value file is deleted by the commit.
    change.items.remove(key);
    return {};
  });
}

// ---- Error texts ----

std::string kv_io_error_message(std::string_view context, int os_error) {
  // For ENOENT the result ends in "No such file or directory (os error 2)".
  std::string text = std::strerror(os_error);
  text += " (os error " + std::to_string(os_error) + ")";
  return std::string(context) + ": " + escape_non_ascii(text);
}

std::string kv_io_error_message(std::string_view context, std::string_view error_text) {
  return std::string(context) + ": " + escape_non_ascii(error_text);
}

std::string kv_json_error_message(std::string_view context, std::string_view reader_error_text) {
  return std::string(context) + ": " + escape_non_ascii(reader_error_text);
}


}  // namespace vx::storage
