#pragma once
// Outside oracles for tests: a command line (node, python3, ...) run on a
// file the test writes, answering on its standard output.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/peers/temp_dir.h"

namespace vx::testing {

// Writes `input` to a file in a folder of its own, runs `command` with the
// file's path as its last argument, and returns what it wrote; the folder is
// removed.
inline std::string oracle_output(const std::string& command, std::string_view input, std::string_view stem = "oracle") {
  const TempDir folder("vx-oracle");
  const std::string path = (folder.path() / std::string(stem)).string();
  std::ofstream(path, std::ios::binary) << input;
  FILE* pipe = popen((command + " " + path).c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace vx::testing
