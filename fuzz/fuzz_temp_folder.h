#pragma once
// A folder of the fuzz run's own under /tmp, made once, held open and
// removed when the run ends.
#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline int fuzz_temp_folder(const char* stem) {
  static std::string made;
  made = std::string("/tmp/") + stem + "-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
