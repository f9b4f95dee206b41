#pragma once
// What the purchase tests share: a command run as the bundle runs it, its
// answer read back, and command texts built from JSON.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/internal/purchase_command.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace vx::account::testing {

// The answer text, or "error: " with the fault's message.
inline std::string run_text(std::string_view text) {
  auto answer = run_recovery_command(text);
  return answer.ok() ? answer.value() : "error: " + answer.error().message;
}

inline std::string run_json(const Json& command) { return run_text(json::script_json(command)); }

// The answer of a command that must succeed; null with a test failure when it failed.
inline Json run(const Json& command) {
  auto answer = run_recovery_command(json::script_json(command));
  if (!answer.ok()) {
    ADD_FAILURE() << command.dump() << " failed: " << answer.error().message;
    return Json();
  }
  return Json::parse(answer.value());
}

// The stored text a "set" mutation hands back, read as a list.
inline Json stored(const Json& answer) {
  if (answer["mutation"]["type"] != "set") return Json();
  return Json::parse(answer["mutation"]["value"].get<std::string>());
}

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink([this](const log::Record& record) {
      std::lock_guard lock(mutex_);
      lines_.push_back(log::format_line(record));
    });
  }
  ~LogCapture() {
    log::remove_sink(id_);
    log::reset_sinks();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vx::account::testing
