#include "views/device/clipboard/clipboard_history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/ffi.h"
#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8.h"

namespace vx::device {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "clipboard_history";
constexpr std::string_view kNotUtf8 = "clipboard history text is not valid UTF-8";
constexpr std::string_view kNoBaseDir = "clipboard history is not initialised";
constexpr std::string_view kBadBaseDir = "clipboard history folder must be an absolute path";
constexpr std::string_view kWriteFailed = "failed to write the clipboard history file";
constexpr std::string_view kReplaceFailed = "failed to replace the clipboard history file";
constexpr std::string_view kLoadFailed = "failed to load the clipboard history file";
constexpr std::string_view kFaulted = "clipboard history failed unexpectedly";
constexpr std::string_view kNotWritten = "failed to write the clipboard history as JSON";
constexpr std::string_view kEntryNotWritten = "failed to write a clipboard history entry as JSON";
constexpr std::int64_t kRepeatWindowMs = 4999;

std::int64_t system_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Store {
  std::mutex mutex;
  // Set when an entry faulted while holding the lock: the next holder
  // rebuilds the state from the file.
  bool faulted = false;
  std::optional<fs::path> base_dir;
  std::vector<ClipboardItem> entries;
  bool loaded = false;
  std::function<std::int64_t()> now = system_now_ms;
};

Store& store() {
  static Store instance;
  return instance;
}

char* failure(std::string_view text) {
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["error"] = std::string(text);
  return json_value_to_native_string(envelope);
}

char* success(Json value) { return json_envelope_ok(value); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The first `limit` characters (Unicode scalar values) of valid UTF-8.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error("io_error", "cannot create " + at.string() + ": " + std::strerror(errno));
    }
  }
  if (!fs::is_directory(folder, ec)) return make_error("io_error", folder.string() + " is not a folder");
  return ok_status();
}

// Set-aside copies kept beside the history. They hold copied texts, and a
// file that fails at every start would otherwise add a copy each time.
constexpr std::size_t kKeptUnreadable = 3;

std::string unreadable_prefix() { return std::string(kClipboardHistoryFile) + ".unreadable-"; }

// The set-aside copies in the folder with the time in their names, newest first.
std::vector<std::pair<std::int64_t, fs::path>> unreadable_copies(const fs::path& folder) {
  const std::string prefix = unreadable_prefix();
  std::vector<std::pair<std::int64_t, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    std::int64_t ms = 0;
    auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (digits.empty() || error != std::errc() || at != digits.data() + digits.size()) continue;
    copies.emplace_back(ms, it->path());
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return copies;
}

// Moves the file aside under a name no copy has: the clock's time, or one
// past the newest copy's when the clock reads no later (it went back, or a
// second copy in one millisecond), so the copy just made is the newest by
// name and the rename never writes over another.
std::optional<fs::path> set_aside(const fs::path& file, std::int64_t now, std::error_code& ec) {
  std::int64_t number = now;
  const auto copies = unreadable_copies(file.parent_path());
  if (!copies.empty() && copies.front().first >= number && copies.front().first < std::numeric_limits<std::int64_t>::max()) {
    number = copies.front().first + 1;
  }
  for (int attempt = 0; attempt < 64; ++attempt, ++number) {
    fs::path aside = file;
    aside += ".unreadable-" + std::to_string(number);
    const int failed = rename_without_replacing(file, aside);
    if (failed == 0) return aside;
    if (failed != EEXIST || number == std::numeric_limits<std::int64_t>::max()) {
      ec = std::error_code(failed, std::generic_category());
      return std::nullopt;
    }
  }
  ec = std::error_code(EEXIST, std::generic_category());
  return std::nullopt;
}

// Removes all but the newest kKeptUnreadable set-aside copies (by the time in
// their names); `made` is never removed. A name is removed, never followed; a
// failure leaves it.
void prune_unreadable(const fs::path& folder, const fs::path& made) {
  const auto copies = unreadable_copies(folder);
  std::size_t kept = 0;
  for (const auto& [ms, path] : copies) {
    if (path == made || kept < kKeptUnreadable - 1) {
      if (path != made) ++kept;
      continue;
    }
    ::unlink(path.c_str());
  }
}

// True when the name holds a regular file or a link, which a rename moves as
// a name. A FIFO, a device or a socket is opened by that name by other
// programs, and a folder is the user's: those are never moved.
bool movable_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// Loads the file of the base directory into the store. A file that cannot be
// read as a history is moved aside and the history starts empty: keeping it
// in place would fail every later call for good. What is no file keeps its
// name and the load fails, at every call until it is gone.
Status load(Store& s) {
  if (!s.base_dir) return ok_status();
  VX_TRY(make_private_folder(*s.base_dir));
  const fs::path file = *s.base_dir / kClipboardHistoryFile;
  auto text = read_file(file);
  if (!text.ok() && text.error().code == "not_found") {
    s.entries.clear();
    s.loaded = true;
    return ok_status();
  }
  std::string reason;
  if (text.ok()) {
    auto items = read_clipboard_history(*text);
    if (items.ok()) {
      s.entries = std::move(items).value();
      s.loaded = true;
      return ok_status();
    }
    reason = items.error().message;
  } else {
    if (!movable_entry(file)) return make_error("io_error", std::string(kLoadFailed) + ": " + file.string() + " is not a regular file");
    reason = text.error().message;
  }
  std::error_code ec;
  const auto aside = set_aside(file, s.now(), ec);
  if (!aside) return make_error("io_error", std::string(kLoadFailed) + ": " + reason + "; " + ec.message());
  log::warn(kLogTarget, "history file set aside", {{"reason", reason}, {"path", aside->string()}});
  prune_unreadable(*s.base_dir, *aside);
  s.entries.clear();
  s.loaded = true;
  return ok_status();
}

Status persist(const Store& s, const std::vector<ClipboardItem>& items) {
  if (!s.base_dir) return make_error("io_error", std::string(kNoBaseDir));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  // The format's own name: "<file>.tmp.<pid>.<ms since 1970>", beside the file.
  options.temporary_name = std::string(kClipboardHistoryFile) + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(std::max<std::int64_t>(s.now(), 0));
  int os_error = 0;
  options.os_error = &os_error;
  std::string text;
  try {
    text = write_clipboard_history(items);
  } catch (const std::exception& error) {
    return make_error("io_error", std::string(kNotWritten) + ": " + error.what());
  }
  auto written = write_file_atomic(*s.base_dir / kClipboardHistoryFile, text, options);
  if (written.ok()) return ok_status();
  const auto prefix = written.error().code == "replace_failed" ? kReplaceFailed : kWriteFailed;
  // The system's own description of what failed; a refusal with no system
  // error (what stands at the name is no file) keeps the writer's words.
  const std::string why = os_error != 0 ? std::strerror(os_error) : written.error().message;
  return make_error("io_error", std::string(prefix) + ": " + why);
}

// The frame every entry runs in: the lock, a rebuild after a fault, the
// first load, the work; a fault inside answers a failure and marks the lock.
template <typename Work>
char* run_entry(Work&& work) {
  return ffi_guard_or(
      [&]() -> char* {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        try {
          if (s.faulted) {
            s.entries.clear();
            s.loaded = false;
            if (auto reloaded = load(s); !reloaded.ok()) return failure(reloaded.error().message);
            s.faulted = false;
          }
          if (s.base_dir && !s.loaded) {
            if (auto loaded = load(s); !loaded.ok()) return failure(loaded.error().message);
          }
          return work(s);
        } catch (...) {
          s.faulted = true;
          throw;
        }
      },
      [] { return failure(kFaulted); }, static_cast<char*>(nullptr));
}

// An entry that takes a text refuses one that is not UTF-8 before anything
// else, the lock, a rebuild and the first load included.
template <typename Work>
char* run_text_entry(const char* text, Work&& work) {
  if (text == nullptr || !is_valid_utf8(text)) {
    return ffi_guard_or([] { return failure(kNotUtf8); }, [] { return failure(kFaulted); }, static_cast<char*>(nullptr));
  }
  return run_entry(std::forward<Work>(work));
}

}  // namespace

std::string write_clipboard_history(const std::vector<ClipboardItem>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::append_json_string(out, item.id);
    out += ",\"content\":";
    json::append_json_string(out, item.content);
    out += ",\"timestamp\":";
    out += std::to_string(item.timestamp);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<ClipboardItem>> read_clipboard_history(std::string_view text) {
  json::JsonReaderOptions options;
  options.duplicates = json::DuplicateMembers::kRefuse;
  json::JsonReader reader(text, options);
  std::vector<ClipboardItem> items;
  auto fault = [&reader] { return reader.error().to_error("history_unreadable"); };
  if (!reader.begin_array()) return fault();
  while (reader.next_element()) {
    ClipboardItem item;
    bool has_id = false;
    bool has_content = false;
    bool has_timestamp = false;
    if (!reader.begin_object()) return fault();
    std::string_view key;
    while (reader.next_key(key)) {
      if (key == "id") {
        if (has_id || !reader.read_string(item.id)) return has_id ? make_error("history_unreadable", "duplicate field `id`") : fault();
        has_id = true;
      } else if (key == "content") {
        if (has_content || !reader.read_string(item.content)) {
          return has_content ? make_error("history_unreadable", "duplicate field `content`") : fault();
        }
        has_content = true;
      } else if (key == "timestamp") {
        if (has_timestamp || !reader.read_signed(item.timestamp, std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max(), "i64")) {
          return has_timestamp ? make_error("history_unreadable", "duplicate field `timestamp`") : fault();
        }
        has_timestamp = true;
      } else if (!reader.skip_value()) {
        return fault();
      }
    }
    if (reader.failed()) return fault();
    if (!has_id) return make_error("history_unreadable", "missing field `id`");
    if (!has_content) return make_error("history_unreadable", "missing field `content`");
    if (!has_timestamp) return make_error("history_unreadable", "missing field `timestamp`");
    if (items.size() < kClipboardHistoryLimit) items.push_back(std::move(item));
  }
  if (reader.failed() || !reader.finish()) return fault();
  return items;
}

void set_clipboard_history_clock_for_testing(std::function<std::int64_t()> now) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.now = now ? std::move(now) : std::function<std::int64_t()>(system_now_ms);
}

void reset_clipboard_history_for_testing() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.faulted = false;
  s.base_dir.reset();
  s.entries.clear();
  s.loaded = false;
  s.now = system_now_ms;
}

}  // namespace vx::device

using vx::device::ClipboardItem;
using vx::device::Store;

extern "C" char* clipboard_history_init(const char* baseDir) {
  return vx::device::run_text_entry(baseDir, [&](Store& s) -> char* {
    const std::filesystem::path folder(baseDir);
    if (!folder.is_absolute()) return vx::device::failure(vx::device::kBadBaseDir);
    if (s.base_dir != folder) {
      s.base_dir = folder;
      s.entries.clear();
      s.loaded = false;
    }
    if (!s.loaded) {
      if (auto loaded = vx::device::load(s); !loaded.ok()) return vx::device::failure(loaded.error().message);
    }
    return vx::device::success(nullptr);
  });
}

extern "C" char* clipboard_history_add(const char* content) {
  return vx::device::run_text_entry(content, [&](Store& s) -> char* {
    std::string_view text(content);
    if (text.empty()) return vx::device::success(nullptr);
    const std::string kept(vx::device::first_characters(text, vx::device::kClipboardContentLimit));
    const std::int64_t now = s.now();
    if (!s.entries.empty() && s.entries.front().content == kept &&
        vx::device::saturating_sub(now, s.entries.front().timestamp) <= vx::device::kRepeatWindowMs) {
      return vx::device::success(nullptr);
    }
    std::vector<ClipboardItem> next;
    next.reserve(std::min(s.entries.size() + 1, vx::device::kClipboardHistoryLimit));
    next.push_back(ClipboardItem{std::to_string(now), kept, now});
    for (const auto& item : s.entries) {
      if (next.size() == vx::device::kClipboardHistoryLimit) break;
      next.push_back(item);
    }
    if (auto persisted = vx::device::persist(s, next); !persisted.ok()) {
      return vx::device::failure(persisted.error().message);
    }
    s.entries = std::move(next);
    return vx::device::success(nullptr);
  });
}

extern "C" char* clipboard_history_get(std::int32_t limit) {
  return vx::device::run_entry([&](Store& s) -> char* {
    // Held, so that a tree given up for want of memory asks for none as it goes.
    vx::json::Holder<nlohmann::ordered_json> answer(nlohmann::ordered_json::array());
    try {
      const std::size_t count = limit >= 1 ? std::min(static_cast<std::size_t>(limit), s.entries.size()) : 0;
      for (std::size_t i = 0; i < count; ++i) {
        const auto& item = s.entries[i];
        vx::json::Holder<nlohmann::ordered_json> entry(nlohmann::ordered_json::object());
        (*entry)["id"] = item.id;
        (*entry)["content"] = item.content;
        (*entry)["timestamp"] = item.timestamp;
        answer->push_back(std::move(*entry));
      }
    } catch (const std::exception& error) {
      return vx::device::failure(std::string(vx::device::kEntryNotWritten) + ": " + error.what());
    }
    return vx::device::success(std::move(*answer));
  });
}

extern "C" char* clipboard_history_clear() {
  return vx::device::run_entry([&](Store& s) -> char* {
    if (auto persisted = vx::device::persist(s, {}); !persisted.ok()) {
      return vx::device::failure(persisted.error().message);
    }
    s.entries.clear();
    return vx::device::success(nullptr);
  });
}
