#pragma once
// The one temporary folder of tests: every file a test writes, and every
// folder it points a program's TMPDIR, HOME or profile at, lives in one of
// these, so a test run leaves nothing in the shared temporary folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::testing {

// A fresh folder under the system's temporary folder (TMPDIR), removed with
// its content when the object goes or at remove().
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "vx-test");
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() { remove(); }
  const std::filesystem::path& path() const { return path_; }

  // A process still writing into the folder would put entries back after
  // it is removed (a supervisor recording a service's stop, a browser's
  // helpers flushing a profile): waits, at most 30 s, for every process of
  // this user that names the folder in its command line or works in it to
  // end, then removes the folder. One still running then fails the current
  // test, named with its command line. Later calls do nothing.
  void remove();

 private:
  std::filesystem::path path_;
};

// Another process of this user whose command line names `folder` or a path
// inside it, or whose working folder lies there: its pid and command line.
// The environment is not read: a test's variables name its other folders too,
// and every process it starts inherits them.
struct FolderUser {
  pid_t pid = 0;
  std::string command_line;
};
std::vector<FolderUser> processes_using(const std::filesystem::path& folder);

}  // namespace vx::testing
