#pragma once
// Watches, from outside, what a program in one network namespace does to the
// machine's files: creating, removing or renaming entries of the watched
// folders, and reading or writing the watched files. Other processes of the
// machine are told apart by their network namespace, so a busy machine does
// not count against the program. Needs root (fanotify).

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace vx::testing {

class EscapeWatch {
 public:
  // One thing a process of the namespace did: "create /tmp/x", "read /etc/passwd".
  struct Event {
    std::string what;
    pid_t pid = 0;
  };

  // Watches `folders` for entries made, removed or renamed and `files` for
  // reads and writes, by processes whose network namespace is the one at
  // `namespace_path` (/run/netns/NAME).
  static Result<std::unique_ptr<EscapeWatch>> start(const std::filesystem::path& namespace_path,
                                                    std::vector<std::filesystem::path> folders,
                                                    std::vector<std::filesystem::path> files);
  ~EscapeWatch();
  EscapeWatch(const EscapeWatch&) = delete;
  EscapeWatch& operator=(const EscapeWatch&) = delete;

  // What the namespace's processes did so far, and whether the kernel dropped
  // events (then something may be missing).
  std::vector<Event> events() const;
  bool overflowed() const { return overflowed_.load(); }

 private:
  struct Watched {
    std::string path;
    std::vector<unsigned char> handle;  // the folder's file handle, as events name it
  };
  EscapeWatch() = default;
  void run();
  void read_group(int fd, bool names);
  bool ours(pid_t pid) const;
  void note(std::string what, pid_t pid);

  ino_t namespace_inode_ = 0;
  int folder_group_ = -1;  // events on folder entries, named by folder handle and entry name
  int file_group_ = -1;    // events on files, each with an open descriptor of the file
  int stop_pipe_[2] = {-1, -1};
  std::vector<Watched> folders_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<bool> overflowed_{false};
};

}  // namespace vx::testing
