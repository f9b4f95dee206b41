#pragma once
// What the client's test programs share: the backend stub started with the
// build's payload secrets, and a recording host on the domain event callback
// that can answer host steps.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/client/host_steps.h"
#include "common/result.h"
#include "testing/peers/backend_stub.h"

namespace vx::api::client::test {

// The backend stub with the client's payload secrets, so both transports
// reach it.
Result<std::unique_ptr<vx::testing::BackendStub>> start_backend_stub();

// A fixture whose suite shares one stub from start_backend_stub.
class BackendStubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static vx::testing::BackendStub* stub_;
};

// Records every domain message the client sends. A responder sees each
// message; an answer set for a step kind answers steps of that kind. Both
// run on the sending thread, outside the host's lock, as the bundle may.
class RecordingHost {
 public:
  using Responder = std::function<void(const Json&)>;
  using StepAnswer = std::function<Json(const Json&)>;

  static RecordingHost& instance();
  // The domain event callback; the user data is unused.
  static void callback(const char* json, void* user_data);

  // Installs the callback and forgets the messages, responder and answers.
  void install();
  // Removes the callback, then the responder and answers.
  void uninstall();

  void clear_messages();
  void respond(Responder responder);
  void answer_steps(const std::string& kind, StepAnswer answer);
  // Every message so far, oldest first.
  std::vector<Json> messages() const;
  // The "requestStep" members of the messages of `kind`, oldest first.
  std::vector<Json> steps(std::string_view kind) const;

 private:
  RecordingHost() = default;

  mutable std::mutex mutex_;
  std::vector<Json> messages_;
  Responder responder_;
  std::map<std::string, StepAnswer, std::less<>> answers_;
};

// A test on a reset client and common parameters with the recording host
// installed (start_recorded_client), all undone after it (end_recorded_client).
void start_recorded_client();
void end_recorded_client();
template <typename Base = ::testing::Test>
class RecordedClientTest : public Base {
 protected:
  void SetUp() override { start_recorded_client(); }
  void TearDown() override { end_recorded_client(); }
};

// Answers `step` with `result` through the C layer's command; its answer text.
std::string answer_step(const Json& step, Json result);

}  // namespace vx::api::client::test
