#pragma once
// Outside oracles for tests: a command line (node, python3, ...) run on a
// file the test writes, answering on its standard output. Header-only, so
// tests of any folder can use it.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vx::testing {

// Writes `input` to a file of this process, runs `command` with the file's
// path as its last argument, and returns what it wrote; the file is removed.
inline std::string oracle_output(const std::string& command, std::string_view input, std::string_view stem = "oracle") {
  static int calls = 0;
  const std::string path = ::testing::TempDir() + "/" + std::string(stem) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(++calls);
  std::ofstream(path, std::ios::binary) << input;
  FILE* pipe = popen((command + " " + path).c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace vx::testing
