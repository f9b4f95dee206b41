// Files the bundle keeps open between calls, addressed by number: the
// process-wide handle table and the handle entries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "files/file_manager_ffi.h"
#include "files/internal/file_manager.h"

namespace vx::files::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathLabel = "path";
constexpr std::string_view kBaseLabel = "base_dir";
constexpr std::string_view kNoAccessMode = "open needs read, write or append";
constexpr std::string_view kAlreadyExists = "file already exists";
constexpr std::string_view kNoSuchFile = "no such file";
constexpr std::string_view kCreateParentsFailed = "create parent folders failed";
constexpr std::string_view kOpenFailed = "open file failed";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kSeekFailed = "seek failed";
constexpr std::string_view kTooManyHandles = "too many open file handles";
constexpr std::string_view kTablePoisoned = "file handle table was reset after a failure; its handles are closed";
constexpr std::string_view kEntryPoisoned = "file handle is unusable after a failure";
constexpr std::string_view kUnknownHandle = "no such file handle";
constexpr std::string_view kReadTooLong = "read length is larger than 67108864 bytes";
constexpr std::string_view kReadFailed = "read from file handle failed";
constexpr std::string_view kWriteFailed = "write to file handle failed";
constexpr std::string_view kTruncateFailed = "set file length failed";
constexpr std::string_view kWhenceOutOfRange = "whence is out of range";
constexpr std::string_view kInvalidWhence = "invalid whence";
constexpr std::string_view kNegativePosition = "seek position is before the start of the file";
constexpr std::size_t kMaxOpenHandles = 1024;
constexpr std::uint64_t kMaxReadLength = 64u << 20;

// A lock that remembers a fault of a holder: a guard that goes away while an
// exception unwinds marks it poisoned.
class PoisoningMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisoningMutex& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    bool poisoned() const { return owner_.poisoned_; }
    void clear_poison() { owner_.poisoned_ = false; }

   private:
    PoisoningMutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

struct HandleEntry {
  PoisoningMutex mutex;
  UniqueFd file;  // empty once closed
};

struct HandleTable {
  std::atomic<std::uint64_t> next_id{1};
  PoisoningMutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<HandleEntry>> entries;
};

HandleTable& handle_table() {
  static auto* table = new HandleTable();
  return *table;
}

Error unknown_handle(std::uint64_t id) { return plain_refusal(std::string(kUnknownHandle) + ": " + std::to_string(id)); }

// Runs `body` with the table locked; a poisoned table is emptied first and
// the call refused.
template <typename Body>
auto lock_file_handle_table(Body&& body) -> decltype(body(handle_table().entries)) {
  auto& table = handle_table();
  std::unordered_map<std::uint64_t, std::shared_ptr<HandleEntry>> dropped;
  {
    PoisoningMutex::Guard guard(table.mutex);
    if (!guard.poisoned()) return body(table.entries);
    dropped.swap(table.entries);
    guard.clear_poison();
  }
  return plain_refusal(kTablePoisoned);
}

Result<std::shared_ptr<HandleEntry>> find_file_handle(std::uint64_t id) {
  return lock_file_handle_table([id](auto& entries) -> Result<std::shared_ptr<HandleEntry>> {
    auto found = entries.find(id);
    if (found == entries.end()) return unknown_handle(id);
    return found->second;
  });
}

// Runs `body` with the entry's open file, under the entry's lock.
template <typename T, typename Body>
Result<T> with_open_file(std::uint64_t id, Body&& body) {
  VX_ASSIGN_OR_RETURN(std::shared_ptr<HandleEntry> entry, find_file_handle(id));
  PoisoningMutex::Guard guard(entry->mutex);
  if (guard.poisoned()) return plain_refusal(kEntryPoisoned);
  if (!entry->file) return unknown_handle(id);
  return body(entry->file.get());
}

Result<std::uint64_t> register_handle(UniqueFd file) {
  const std::uint64_t id = handle_table().next_id.fetch_add(1);
  auto entry = std::make_shared<HandleEntry>();
  entry->file = std::move(file);
  return lock_file_handle_table([&](auto& entries) -> Result<std::uint64_t> {
    if (entries.size() >= kMaxOpenHandles) return plain_refusal(kTooManyHandles);
    entries[id] = std::move(entry);
    return id;
  });
}

Result<Json> open_file(const char* path, bool read, bool write, bool append, bool truncate, bool create,
                       bool create_new, const char* base_dir) {
  VX_ASSIGN_OR_RETURN(std::string text, read_required_text_argument(path, kPathLabel));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> base, read_optional_text_argument(base_dir, kBaseLabel));
  VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(text, base));
  auto probe = open_file_manager_path(target, O_PATH, 0, kOpenFailed);
  const bool exists = probe.ok();
  if (!read && !write && !append) return plain_refusal(kNoAccessMode);
  if (create_new && exists) return path_refusal(kAlreadyExists, text);
  if (!create_new && !create && !exists) return path_refusal(kNoSuchFile, text);
  // A handle is for a regular file: a FIFO would block the worker in open()
  // and a device (/dev/zero) never ends.
  struct stat st {};
  if (exists && ::fstat(probe->get(), &st) == 0 && !S_ISREG(st.st_mode)) return path_refusal(kNotRegular, text);
  if (!exists) VX_TRY(make_parent_folders(target, kCreateParentsFailed));
  const bool writing = write || append || truncate || create || create_new;
  int flags = read && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate && (write || append)) flags |= O_TRUNC;
  if (create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (create) {
    flags |= O_CREAT;
  }
  VX_ASSIGN_OR_RETURN(UniqueFd file, open_file_manager_path(target, flags | O_NONBLOCK, 0666, kOpenFailed));
  if (::fstat(file.get(), &st) != 0) return io_failure_message(kOpenFailed, errno);
  if (!S_ISREG(st.st_mode)) return path_refusal(kNotRegular, text);
  if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) return io_failure_message(kOpenFailed, errno);
  if (append && ::lseek(file.get(), 0, SEEK_END) < 0) return io_failure_message(kSeekFailed, errno);
  VX_ASSIGN_OR_RETURN(const std::uint64_t id, register_handle(std::move(file)));
  return Json(static_cast<double>(id));
}

Result<std::string> read_from_handle(double handle_id, double length, bool& end_of_data) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
  VX_ASSIGN_OR_RETURN(const std::uint64_t wanted, unsigned_number_argument(length, "length"));
  if (wanted > kMaxReadLength) return plain_refusal(kReadTooLong);
  VX_ASSIGN_OR_RETURN(std::shared_ptr<HandleEntry> entry, find_file_handle(id));
  std::string buffer(static_cast<std::size_t>(wanted), '\0');
  PoisoningMutex::Guard guard(entry->mutex);
  if (guard.poisoned()) return plain_refusal(kEntryPoisoned);
  if (!entry->file) return unknown_handle(id);
  if (wanted == 0) return std::string();
  ssize_t n = 0;
  do {
    n = ::read(entry->file.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EPIPE) return io_failure_message(kReadFailed, errno);
  if (n <= 0) {
    end_of_data = true;
    return std::string();
  }
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

char* json_envelope_number(const Result<double>& outcome) {
  // Finite numbers as JSON numbers, others as null.
  if (!outcome.ok()) return answer(outcome.error());
  return answer(std::isfinite(*outcome) ? Json(*outcome) : Json(nullptr));
}

}  // namespace
}  // namespace vx::files::internal

using namespace vx::files::internal;

extern "C" char* file_manager_open_file(const char* path, bool read, bool write, bool append, bool truncate,
                                        bool create, bool create_new, const char* base_dir) {
  return guarded_entry([&] { return open_file(path, read, write, append, truncate, create, create_new, base_dir); });
}

extern "C" char* file_manager_close_file(double handle_id) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
    VX_ASSIGN_OR_RETURN(std::shared_ptr<HandleEntry> entry,
                        lock_file_handle_table([id](auto& entries) -> vx::Result<std::shared_ptr<HandleEntry>> {
                          auto found = entries.find(id);
                          if (found == entries.end()) return unknown_handle(id);
                          auto taken = std::move(found->second);
                          entries.erase(found);
                          return taken;
                        }));
    // A poisoned entry is closed all the same.
    PoisoningMutex::Guard guard(entry->mutex);
    entry->file.reset();
    return Json(nullptr);
  });
}

extern "C" void file_manager_read_from_handle(FileBytesResult* result, double handle_id, double length) {
  if (result == nullptr) return;
  try {
    bool end_of_data = false;
    auto bytes = read_from_handle(handle_id, length, end_of_data);
    if (end_of_data) {
      *result = FileBytesResult{nullptr, 0, 0, nullptr, true};
      return;
    }
    fill_bytes(result, bytes);
  } catch (...) {
    try {
      fill_bytes_failure(result, kFaultText);
    } catch (...) {
      *result = FileBytesResult{nullptr, 0, 0, nullptr, false};
    }
  }
}

extern "C" char* file_manager_seek_handle(double handle_id, double offset, double whence) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto position = [&]() -> vx::Result<double> {
          VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
          VX_ASSIGN_OR_RETURN(const std::int64_t delta, signed_number_argument(offset, "offset"));
          VX_ASSIGN_OR_RETURN(const std::int64_t from, signed_number_argument(whence, "whence"));
          if (from < INT32_MIN || from > INT32_MAX) return plain_refusal(kWhenceOutOfRange);
          return with_open_file<double>(id, [&](int fd) -> vx::Result<double> {
            std::uint64_t base = 0;  // below 2^63: file positions and sizes are signed
            if (from == 1) {
              const off_t current = ::lseek(fd, 0, SEEK_CUR);
              if (current < 0) return io_failure_message(kSeekFailed, errno);
              base = static_cast<std::uint64_t>(current);
            } else if (from == 2) {
              struct stat st {};
              if (::fstat(fd, &st) != 0) return io_failure_message(kSeekFailed, errno);
              base = static_cast<std::uint64_t>(st.st_size);
            } else if (from != 0) {
              return plain_refusal(std::string(kInvalidWhence) + ": " + std::to_string(from));
            }
            // base + delta always fits 64 unsigned bits here; it may fall below 0.
            std::uint64_t target = 0;
            if (delta < 0) {
              const std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
              if (back > base) return plain_refusal(kNegativePosition);
              target = base - back;
            } else {
              target = base + static_cast<std::uint64_t>(delta);
            }
            if (target > static_cast<std::uint64_t>(INT64_MAX)) return io_failure_message(kSeekFailed, EINVAL);
            if (::lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) return io_failure_message(kSeekFailed, errno);
            return static_cast<double>(target);
          });
        }();
        return json_envelope_number(position);
      },
      [] { return vx::json_envelope_error(kFaultText); }, static_cast<char*>(nullptr));
}

extern "C" char* file_manager_stat_handle(double handle_id) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
    return with_open_file<Json>(id, [](int fd) { return file_status_of_fd(fd); });
  });
}

extern "C" char* file_manager_write_to_handle(double handle_id, const std::uint8_t* bytes, std::uint64_t count) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        const std::string_view data =
            bytes == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes), count);
        auto written = [&]() -> vx::Result<double> {
          VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
          return with_open_file<double>(id, [&](int fd) -> vx::Result<double> {
            VX_TRY(write_all(fd, data, kWriteFailed));
            return static_cast<double>(data.size());
          });
        }();
        return json_envelope_number(written);
      },
      [] { return vx::json_envelope_error(kFaultText); }, static_cast<char*>(nullptr));
}

extern "C" char* file_manager_truncate_handle(double handle_id, double length) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(const std::uint64_t id, unsigned_number_argument(handle_id, "handle_id"));
    VX_ASSIGN_OR_RETURN(const std::uint64_t size, unsigned_number_argument(length, "len"));
    return with_open_file<Json>(id, [&](int fd) -> vx::Result<Json> {
      if (size > static_cast<std::uint64_t>(INT64_MAX)) return io_failure_message(kTruncateFailed, EFBIG);
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return io_failure_message(kTruncateFailed, errno);
      return Json(nullptr);
    });
  });
}
