#pragma once
// The native clipboard history: the last 100 texts handed to
// clipboard_history_add, newest first, kept in memory and mirrored in one
// JSON file in the base directory. Each entry answers a native string result
// holding a result envelope, released with native_string_free.
//
// Threads: any; every entry serialises on the store's one lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

extern "C" {

// Makes `baseDir` (an absolute folder) the store's folder and loads its file.
char* clipboard_history_init(const char* baseDir);
// Adds a text: an empty one, or a repeat of the newest within 5 seconds,
// changes nothing. At most 10000 characters are kept.
char* clipboard_history_add(const char* content);
// {"ok":true,"value":[{"id","content","timestamp"}, ...]}, newest first,
// at most `limit` entries.
char* clipboard_history_get(std::int32_t limit);
// Empties the history in memory and in the file.
char* clipboard_history_clear();

}  // extern "C"

namespace vx::device {

// The history file's name inside the base directory.
inline constexpr std::string_view kClipboardHistoryFile = "history.json";
inline constexpr std::size_t kClipboardHistoryLimit = 100;
inline constexpr std::size_t kClipboardContentLimit = 10000;

// The history file's text of a list (exposed for the loader's fuzzer).
struct ClipboardItem {
  std::string id;
  std::string content;
  std::int64_t timestamp = 0;
  bool operator==(const ClipboardItem&) const = default;
};
std::string write_clipboard_history(const std::vector<ClipboardItem>& items);
// The list a history file's text holds, or why it holds none.
Result<std::vector<ClipboardItem>> read_clipboard_history(std::string_view text);

// Tests: the clock of the store (milliseconds since 1970) and a fresh store.
void set_clipboard_history_clock_for_testing(std::function<std::int64_t()> now);
void reset_clipboard_history_for_testing();

}  // namespace vx::device
