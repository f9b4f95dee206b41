#pragma once
// The clipboard: a per-user store in the runtime folder that one opener at a
// time holds, under an exclusive flock that another process can take as well
// (so "held by another program" is real: util-linux flock on the lock file
// holds it). Calls have the shape of the platform's clipboard functions: they
// answer success or failure and leave the failure's number (an errno value)
// as the calling thread's last error.
//
// Threads: the clipboard is open for the thread that opened it; the other
// calls of that opening must come from the same thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vx::platform {

// Clipboard formats, numbered as the platform numbers them.
inline constexpr std::uint32_t kClipboardBitmap = 8;         // an image
inline constexpr std::uint32_t kClipboardUnicodeText = 13;   // UTF-16LE text with its terminator

// A window that owns the clipboard while it writes; 0 is none.
using ClipboardOwner = std::uintptr_t;
// A block of movable memory handed to the clipboard; 0 is none.
using MemoryHandle = std::uintptr_t;

class Clipboard {
 public:
  // The store in `folder` (made 0700 when missing).
  explicit Clipboard(std::filesystem::path folder);
  // Closes an opening that is still held.
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The user's clipboard: <runtime folder>/clipboard. Null when the runtime
  // folder cannot be had.
  static std::shared_ptr<Clipboard> user();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path lock_file() const { return folder_ / "clipboard.lock"; }

  // One attempt: EWOULDBLOCK while anyone (this process included) holds it.
  bool open(ClipboardOwner owner);
  // Needs the clipboard open: removes every format.
  bool empty();
  // Needs the clipboard open and emptied by this opening. On success the
  // block belongs to the clipboard (it is released here).
  bool set_data(std::uint32_t format, MemoryHandle block);
  // Needs the clipboard open: a copy of the format's bytes, or nothing.
  std::optional<std::string> get_data(std::uint32_t format);
  bool close();

 private:
  struct Opening;
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::unique_ptr<Opening> opening_;
};

// Movable memory (the platform's global memory), as the clipboard takes it.
MemoryHandle global_alloc(std::size_t bytes);
// Releases a block the clipboard did not take; 0 is ignored.
void global_free(MemoryHandle block);
// The block's first byte, counting one more lock; null for an unknown block.
void* global_lock(MemoryHandle block);
// One lock less: true while still locked; false once unlocked (the last
// error left as it was), false with EINVAL for a block that is not locked.
bool global_unlock(MemoryHandle block);

// The calling thread's last error.
int clipboard_last_error();
void set_clipboard_last_error(int error);

}  // namespace vx::platform
