/*
 * Records which processes of one network namespace touch a set of folders and files, using two
 * fanotify groups and a background thread. start() places the marks and launches the thread, which
 * waits in run() and hands readable groups to read_group(). That decodes the records, asks ours()
 * whether the process belongs to the namespace and passes matches to note(). The event list is
 * shared with callers under a mutex, while the overflow flag is atomic. Destruction wakes the
 * thread through a pipe and joins it before closing the descriptors.
 */
#include "host/sweep/escape_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::testing {

namespace {

// The handle of a folder as fanotify names it in its events.
Result<std::vector<unsigned char>> folder_handle(const std::filesystem::path& folder) {
  std::vector<unsigned char> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  // On input this is the room available for the handle; the kernel overwrites it with the length
  // used.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, folder.c_str(), handle, &mount_id, 0) != 0) {
    return make_error("watch_failed", "no handle for " + folder.string() + ": " + std::strerror(errno));
  }
  // Trimmed to the exact length, because read_group() compares size and bytes as a whole.
  storage.resize(sizeof(file_handle) + handle->handle_bytes);
  return storage;
}

// The first match wins when a mask has several bits: FAN_MODIFY with FAN_ACCESS gives "write".
std::string describe(std::uint64_t mask) {
  if (mask & FAN_CREATE) return "create";
  if (mask & FAN_DELETE) return "remove";
  if (mask & FAN_MOVED_FROM) return "rename away";
  if (mask & FAN_MOVED_TO) return "rename into";
  if (mask & FAN_MODIFY) return "write";
  if (mask & FAN_ACCESS) return "read";
  return "touch";
}

}  // namespace

Result<std::unique_ptr<EscapeWatch>> EscapeWatch::start(const std::filesystem::path& namespace_path,
                                                        std::vector<std::filesystem::path> folders,
                                                        std::vector<std::filesystem::path> files) {
  // Owned from the start, so an early error return runs the destructor, which closes whatever was
  // opened and skips the thread that never began.
  std::unique_ptr<EscapeWatch> watch(new EscapeWatch);
  struct stat space {};
  if (::stat(namespace_path.c_str(), &space) != 0) {
    return make_error("watch_failed", "no namespace at " + namespace_path.string());
  }
  watch->namespace_inode_ = space.st_ino;
  // Two groups because the report formats differ: this one names folder and entry without opening
  // anything, the other delivers an open descriptor. Both are non-blocking so that read_group()
  // can drain a queue and return to poll().
  watch->folder_group_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
  watch->file_group_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (watch->folder_group_ < 0 || watch->file_group_ < 0) {
    return make_error("watch_failed", std::string("fanotify_init: ") + std::strerror(errno));
  }
  for (const auto& folder : folders) {
    // The mark covers direct entries of the folder, not those of its subfolders. FAN_ONDIR
    // includes entries that are themselves directories.
    if (::fanotify_mark(watch->folder_group_, FAN_MARK_ADD,
                        FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD,
                        folder.c_str()) != 0) {
      return make_error("watch_failed", "fanotify_mark " + folder.string() + ": " + std::strerror(errno));
    }
    VX_ASSIGN_OR_RETURN(auto handle, folder_handle(folder));
    watch->folders_.push_back({folder.string(), std::move(handle)});
  }
  for (const auto& file : files) {
    if (::fanotify_mark(watch->file_group_, FAN_MARK_ADD, FAN_ACCESS | FAN_MODIFY, AT_FDCWD, file.c_str()) != 0) {
      return make_error("watch_failed", "fanotify_mark " + file.string() + ": " + std::strerror(errno));
    }
  }
  if (::pipe2(watch->stop_pipe_, O_CLOEXEC) != 0) {
    return make_error("watch_failed", std::string("pipe: ") + std::strerror(errno));
  }
  // Started last: the thread reads folders_, the descriptors and the inode without a lock, so they
  // must be complete by now.
  watch->reader_ = std::thread([raw = watch.get()] { raw->run(); });
  return watch;
}

EscapeWatch::~EscapeWatch() {
  if (reader_.joinable()) {
    (void)!::write(stop_pipe_[1], "x", 1);
    // Joining before the closes keeps the reader from using a closed descriptor or a reused
    // number.
    reader_.join();
  }
  for (int fd : {folder_group_, file_group_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<EscapeWatch::Event> EscapeWatch::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// False also when stat fails, as it does once the process has exited; such an event is not
// recorded.
bool EscapeWatch::ours(pid_t pid) const {
  struct stat space {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  return ::stat(path.c_str(), &space) == 0 && space.st_ino == namespace_inode_;
}

void EscapeWatch::note(std::string what, pid_t pid) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(what), pid});
}

void EscapeWatch::run() {
  for (;;) {
    pollfd watched[3] = {{folder_group_, POLLIN, 0}, {file_group_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents & POLLIN) read_group(folder_group_, true);
    if (watched[1].revents & POLLIN) read_group(file_group_, false);
    // Any condition on the pipe ends the loop, not just readable data.
    if (watched[2].revents) {
      // Events already queued still count.
      read_group(folder_group_, true);
      read_group(file_group_, false);
      return;
    }
  }
}

void EscapeWatch::read_group(int fd, bool names) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // An empty queue ends here too, since the non-blocking read then fails with EAGAIN.
    if (got <= 0) return;
    // Events with names are not padded to the metadata's alignment: each
    // record is copied out before it is read.
    std::size_t at = 0;
    while (at + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(got)) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer + at, sizeof event);
      // A length shorter than the metadata could stall the walk, and one past the data read would
      // overrun it.
      if (event.event_len < sizeof event || at + event.event_len > static_cast<std::size_t>(got)) break;
      if (event.mask & FAN_Q_OVERFLOW) overflowed_ = true;
      const bool from_us = event.pid > 0 && ours(event.pid);
      std::string what = describe(event.mask);
      if (!names) {
        // Done for processes outside the namespace as well, since every delivered descriptor must
        // be closed.
        if (event.fd >= 0) {
          char target[4096];
          const std::string link = "/proc/self/fd/" + std::to_string(event.fd);
          const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
          what += " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
          ::close(event.fd);
        }
      } else {
        // The records after the metadata name the folder by handle and the entry by name.
        std::size_t info = at + event.metadata_len;
        const std::size_t end = at + event.event_len;
        // Example with at 0, 24 bytes of metadata and an 8-byte handle: info is 24, handle_at 36,
        // size 8 + 8 = 16 and name_at 52. For "a.txt" the record length is 36, so the name field
        // ends at 60, padding included.
        while (info + sizeof(fanotify_event_info_header) <= end) {
          fanotify_event_info_header header;
          std::memcpy(&header, buffer + info, sizeof header);
          if (header.len == 0 || info + header.len > end) break;
          const std::size_t handle_at = info + sizeof(fanotify_event_info_fid);
          if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME && handle_at + sizeof(file_handle) <= end) {
            file_handle handle;
            std::memcpy(&handle, buffer + handle_at, sizeof handle);
            const std::size_t size = sizeof(file_handle) + handle.handle_bytes;
            std::string folder = "?";
            // An unmatched handle leaves "?"; if one folder was listed under two paths, the later
            // one is used.
            for (const auto& watched : folders_) {
              if (watched.handle.size() == size && handle_at + size <= end &&
                  std::memcmp(watched.handle.data(), buffer + handle_at, size) == 0) {
                folder = watched.path;
              }
            }
            const std::size_t name_at = handle_at + size;
            if (name_at < info + header.len) {
              // The name is NUL-terminated and may be padded, so strnlen finds its end within the
              // record.
              what += " " + folder + "/" + std::string(buffer + name_at, ::strnlen(buffer + name_at, info + header.len - name_at));
            }
          }
          info += header.len;
        }
      }
      if (from_us) note(std::move(what), event.pid);
      at += event.event_len;
    }
  }
}

}  // namespace vx::testing
