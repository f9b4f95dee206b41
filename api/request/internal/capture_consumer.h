#pragma once
// For the layer's test programs: a consumer of traces that keeps every event,
// installed before any trace of the program exists.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/request/diagnostics.h"

namespace vx::api::testing {

class CapturedEvents {
 public:
  static CapturedEvents& instance() {
    static auto* events = new CapturedEvents();
    return *events;
  }
  static void capture(ApiDiagnosticEvent event) {
    auto& self = instance();
    std::lock_guard lock(self.mutex_);
    self.events_.push_back(std::move(event));
  }
  // The events of one trace, in the order they came.
  std::vector<ApiDiagnosticEvent> of(const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    std::vector<ApiDiagnosticEvent> out;
    for (const auto& event : events_) {
      if (event.operation_id == operation_id) out.push_back(event);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<ApiDiagnosticEvent> events_;
};

class CaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { install_api_diagnostic_consumer(&CapturedEvents::capture); }
};

inline std::vector<ApiDiagnosticEvent> events_of(const std::string& operation_id) {
  return CapturedEvents::instance().of(operation_id);
}

}  // namespace vx::api::testing
