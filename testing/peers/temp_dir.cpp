#include "testing/peers/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vx::testing {
namespace fs = std::filesystem;

namespace {

constexpr auto kWriterWait = std::chrono::seconds(120);

// A process's command line (NUL-separated), empty when it cannot be read.
std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  ssize_t n;
  // Bounded: a command line of a megabyte is no test's.
  while (text.size() < (1u << 20) && (n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fd);
  return text;
}

// `text` names `folder` itself or a path inside it: a folder "…/vx-a-XXXXXX"
// does not name "…/vx-a-XXXXXXb".
bool names_folder(std::string_view text, std::string_view folder) {
  for (auto at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
    const auto after = at + folder.size();
    if (after == text.size()) return true;
    const auto next = static_cast<unsigned char>(text[after]);
    if (!std::isalnum(next) && next != '-' && next != '_' && next != '.') return true;
  }
  return false;
}

}  // namespace

std::vector<FolderUser> processes_using(const fs::path& folder) {
  std::vector<FolderUser> users;
  std::vector<std::string> names{folder.string()};
  std::error_code error;
  const fs::path resolved = fs::canonical(folder, error);
  if (!error && resolved != folder) names.push_back(resolved.string());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return users;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    const std::string command_line = proc_text(base + "/cmdline");
    char cwd[4096];
    const ssize_t cwd_size = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
    const std::string_view working(cwd, cwd_size > 0 ? static_cast<std::size_t>(cwd_size) : 0);
    for (const auto& name : names) {
      if (names_folder(command_line, name) || names_folder(working, name)) {
        std::string shown = command_line;
        for (char& c : shown) c = c == '\0' ? ' ' : c;
        users.push_back({static_cast<pid_t>(pid), shown.substr(0, 300)});
        break;
      }
    }
  }
  ::closedir(proc);
  return users;
}

TempDir::TempDir(std::string_view stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

void TempDir::remove() {
  if (path_.empty()) return;
  const fs::path folder = std::exchange(path_, {});
  const auto until = std::chrono::steady_clock::now() + kWriterWait;
  auto users = processes_using(folder);
  while (!users.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    users = processes_using(folder);
  }
  if (!users.empty()) {
    std::string named;
    for (const auto& user : users) named += "\n  " + std::to_string(user.pid) + " " + user.command_line;
    const std::string message = "processes still use " + folder.string() + " after " + std::to_string(kWriterWait.count()) + " s:" + named;
    // A program without tests (the demo) has no test to fail.
    if (::testing::UnitTest::GetInstance()->total_test_count() > 0) {
      ADD_FAILURE() << message;
    } else {
      std::fprintf(stderr, "%s\n", message.c_str());
    }
  }
  // A thread of the test's own that is still ending (a cancelled job's last
  // state write) can put an entry in while the removal runs, which then
  // fails part-way: the removal is tried again for a while, until the folder
  // is gone.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::error_code failed;
    fs::remove_all(folder, failed);
    if (!fs::exists(folder, failed) || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vx::testing
