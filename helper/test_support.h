#pragma once
// Test fixture: a private temporary folder with its own service-manager
// state, registry and shortcut folders, and runs of the real helper program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helper/helper_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "testing/peers/temp_dir.h"

namespace vx::helper {
// Failures print as their code and message in test output.
inline void PrintTo(const HelperError& error, std::ostream* os) {
  *os << error.exit_code << " \"" << error.message << "\"";
}
}  // namespace vx::helper

namespace vx::helper::testing {

namespace fs = std::filesystem;

inline const fs::path kBin = fs::path(VANTORIX_BINARY_DIR) / "bin";
inline const fs::path kHelper = kBin / "Vantorix-installer-helper";
inline const fs::path kTool = kBin / "vantorix-service-control";
inline const fs::path kDummy = kBin / "vantorix-dummy-service";
inline const fs::path kStandInService = VANTORIX_STAND_IN_SERVICE_PATH;

struct HelperRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline HelperRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = args;
  spec.environment = env;
  spec.capture_output = true;
  auto r = platform::run_process(spec, std::chrono::seconds(120));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  return {r->exited ? r->exit_code : -1, r->standard_output, r->standard_error};
}

// Every line of a JSON-lines file parsed by Python's json module; gives the
// number of lines or -1 when one is not a JSON object.
inline int json_lines_valid(const fs::path& file) {
  auto r = run_program("/usr/bin/python3",
                       {"-c",
                        "import json,sys\n"
                        "n=0\n"
                        "for line in open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]:\n"
                        "    assert isinstance(json.loads(line), dict); n+=1\n"
                        "print(n)",
                        file.string()});
  if (r.exit_code != 0) return -1;
  return std::stoi(r.out);
}

// A field of a JSON text, read by jq (raw output, no trailing line feed).
inline std::string jq(const std::string& filter, const fs::path& file) {
  auto r = run_program("/usr/bin/jq", {"-r", "-c", filter, file.string()});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string stat_of(const fs::path& path) {
  auto r = run_program("/usr/bin/stat", {"-c", "%U %a", path.string()});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class HelperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"VANTORIX_SERVICE_STATE_DIR", (root_ / "services").string()},
            {"VANTORIX_REGISTRY_DIR", (root_ / "registry").string()},
            {"VANTORIX_SYSTEM_APPLICATIONS_DIR", (root_ / "system-apps").string()},
            {"XDG_DATA_HOME", (root_ / "user-data").string()},
            // The user's desktop is a shortcut folder: the test's own home.
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"DUMMY_ARGS_FILE", (root_ / "service-args").string()}};
  }
  void TearDown() override {
    platform::ServiceManager manager(root_ / "services");
    std::error_code ec;
    if (fs::is_directory(root_ / "services", ec)) {
      for (const auto& entry : fs::directory_iterator(root_ / "services")) {
        const std::string name = entry.path().filename().string();
        auto before = manager.query(name);
        if (manager.request_stop(name).ok() && before.ok() && before->pid != 0) {
          platform::wait_for_process_exit(before->pid, std::chrono::seconds(120));
        }
      }
    }
  }
  HelperRun helper(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return run_program(kHelper, args, env);
  }
  vx::testing::TempDir folder_{"vx-helper"};
  fs::path root_ = folder_.path();
  std::map<std::string, std::string> env_;
};

}  // namespace vx::helper::testing
