#include "platform/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "platform/paths.h"

namespace vx::platform {

namespace fs = std::filesystem;

namespace {

thread_local int g_last_error = 0;

constexpr const char* kDataFile = "clipboard.data";
// A store bigger than this is damaged; it reads as empty.
constexpr std::size_t kStoreLimit = 64u << 20;

using Formats = std::map<std::uint32_t, std::string>;

void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t le32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Records of format, length and bytes, one after the other. A damaged store
// keeps the records before the damage.
Formats parse_store(std::string_view bytes) {
  Formats formats;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const std::uint32_t format = le32_at(bytes, at);
    const std::uint32_t length = le32_at(bytes, at + 4);
    if (bytes.size() - at - 8 < length) break;
    formats[format] = std::string(bytes.substr(at + 8, length));
    at += 8 + length;
  }
  return formats;
}

std::string format_store(const Formats& formats) {
  std::string out;
  for (const auto& [format, data] : formats) {
    append_le32(out, format);
    append_le32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
  }
  return out;
}

struct Block {
  std::string bytes;
  int locks = 0;
};

struct Blocks {
  std::mutex mutex;
  std::map<MemoryHandle, Block> blocks;
  MemoryHandle next = 1;
};

Blocks& blocks() {
  static Blocks instance;
  return instance;
}

bool fail(int error) {
  g_last_error = error;
  return false;
}

}  // namespace

struct Clipboard::Opening {
  int fd = -1;
  ClipboardOwner owner = 0;
  std::thread::id thread;
  bool emptied = false;
};

Clipboard::Clipboard(fs::path folder) : folder_(std::move(folder)) {}

Clipboard::~Clipboard() {
  if (opening_) ::close(opening_->fd);
}

std::shared_ptr<Clipboard> Clipboard::user() {
  auto runtime = runtime_dir();
  if (!runtime.ok()) return nullptr;
  static const auto instance = std::make_shared<Clipboard>(*runtime / "clipboard");
  return instance;
}

bool Clipboard::open(ClipboardOwner owner) {
  std::lock_guard lock(mutex_);
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  opening_ = std::make_unique<Opening>(Opening{fd, owner, std::this_thread::get_id(), false});
  g_last_error = 0;
  return true;
}

bool Clipboard::empty() {
  std::lock_guard lock(mutex_);
  if (!opening_ || opening_->thread != std::this_thread::get_id()) return fail(EBADF);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  if (!write_file_atomic(folder_ / kDataFile, "", options).ok()) return fail(EIO);
  opening_->emptied = true;
  return true;
}

bool Clipboard::set_data(std::uint32_t format, MemoryHandle block) {
  std::lock_guard lock(mutex_);
  if (!opening_ || opening_->thread != std::this_thread::get_id()) return fail(EBADF);
  // Only an opening that emptied the clipboard owns it and may put data on it.
  if (!opening_->emptied) return fail(EPERM);
  std::string bytes;
  {
    auto& table = blocks();
    std::lock_guard blocks_lock(table.mutex);
    auto found = table.blocks.find(block);
    if (found == table.blocks.end()) return fail(EINVAL);
    bytes = found->second.bytes;
  }
  auto current = read_file(folder_ / kDataFile, kStoreLimit);
  Formats formats = current.ok() ? parse_store(*current) : Formats{};
  formats[format] = std::move(bytes);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  if (!write_file_atomic(folder_ / kDataFile, format_store(formats), options).ok()) return fail(EIO);
  global_free(block);
  return true;
}

std::optional<std::string> Clipboard::get_data(std::uint32_t format) {
  std::lock_guard lock(mutex_);
  if (!opening_ || opening_->thread != std::this_thread::get_id()) {
    fail(EBADF);
    return std::nullopt;
  }
  auto current = read_file(folder_ / kDataFile, kStoreLimit);
  if (!current.ok()) {
    fail(ENOENT);
    return std::nullopt;
  }
  auto formats = parse_store(*current);
  auto found = formats.find(format);
  if (found == formats.end()) {
    fail(ENOENT);
    return std::nullopt;
  }
  return std::move(found->second);
}

bool Clipboard::close() {
  std::lock_guard lock(mutex_);
  if (!opening_ || opening_->thread != std::this_thread::get_id()) return fail(EBADF);
  ::close(opening_->fd);  // ends the flock
  opening_.reset();
  return true;
}

MemoryHandle global_alloc(std::size_t bytes) {
  auto& table = blocks();
  std::lock_guard lock(table.mutex);
  try {
    const MemoryHandle handle = table.next++;
    table.blocks.emplace(handle, Block{std::string(bytes, '\0'), 0});
    return handle;
  } catch (const std::bad_alloc&) {
    g_last_error = ENOMEM;
    return 0;
  }
}

void global_free(MemoryHandle block) {
  auto& table = blocks();
  std::lock_guard lock(table.mutex);
  table.blocks.erase(block);
}

void* global_lock(MemoryHandle block) {
  auto& table = blocks();
  std::lock_guard lock(table.mutex);
  auto found = table.blocks.find(block);
  if (found == table.blocks.end()) {
    g_last_error = EINVAL;
    return nullptr;
  }
  ++found->second.locks;
  // A zero-byte block still has an address to hand out.
  return found->second.bytes.data();
}

bool global_unlock(MemoryHandle block) {
  auto& table = blocks();
  std::lock_guard lock(table.mutex);
  auto found = table.blocks.find(block);
  if (found == table.blocks.end() || found->second.locks == 0) return fail(EINVAL);
  // Like the platform: unlocking the last lock answers false and leaves the
  // last error as it was, so callers clear it first to tell the cases apart.
  return --found->second.locks > 0;
}

int clipboard_last_error() { return g_last_error; }

void set_clipboard_last_error(int error) { g_last_error = error; }

}  // namespace vx::platform
