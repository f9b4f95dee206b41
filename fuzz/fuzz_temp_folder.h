#pragma once
// The one folder of a fuzz run in the temporary folder (TMPDIR), made at the
// first call, named by that call's stem, and removed when the run ends, so a
// run leaves nothing behind. A target names one stem.
#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::filesystem::path& fuzz_temp_path(const char* stem) {
  // Never destroyed, so the exit handler can still name it.
  static const std::filesystem::path* made = [stem] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* path = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*made, ignored);
    });
    return path;
  }();
  return *made;
}

// The same folder held open, for targets that work relative to it.
inline int fuzz_temp_folder(const char* stem) {
  return ::open(fuzz_temp_path(stem).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
