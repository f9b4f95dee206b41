#pragma once
// How the device-information module tells the diagnostics service how an
// identity answer was obtained: one report per step, all reports of one
// method call under one random id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "diagnostics/file_log/device_identity_report.h"

extern "C" {

// The session file log's entry. Declared weak: a program without the file
// log still links, and its reports go nowhere.
std::int32_t diagnostics_record_device_identity(const DeviceIdentityReport* report) __attribute__((weak));

}  // extern "C"

namespace vx::device {

using IdentityRecorder = std::function<void(const DeviceIdentityReport&)>;

// The diagnostics service's entry, or nothing when the program has none.
IdentityRecorder diagnostics_identity_recorder();

// The reports of one method call. Without a report id (no random bytes) it
// reports nothing.
class IdentityReporter {
 public:
  explicit IdentityReporter(IdentityRecorder recorder);

  struct Step {
    const char* source;  // "firmware" or "none"
    const char* stage;
    const char* outcome;
    const char* reason;
    const char* persistence;
    std::optional<std::int64_t> win32_error;  // the failed call's code, under the domain "win32"
    const char* device_id = nullptr;
  };
  void report(const Step& step) const;

 private:
  IdentityRecorder recorder_;
  std::optional<std::string> id_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vx::device
