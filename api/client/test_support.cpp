#include "api/client/test_support.h"

#include <utility>

#include "api/client/admission.h"
#include "api/client/common_params.h"
#include "api/client/transport.h"
#include "api/domain/domain.h"
#include "common/crypto.h"

namespace vx::api::client::test {

vx::testing::BackendStub* BackendStubTest::stub_ = nullptr;

Result<std::unique_ptr<vx::testing::BackendStub>> start_backend_stub() {
  const PayloadSecrets& secrets = payload_secrets();
  return vx::testing::BackendStub::start({hex_encode(secrets.secret_1), hex_encode(secrets.secret_2), {}});
}

void BackendStubTest::SetUpTestSuite() {
  auto started = start_backend_stub();
  ASSERT_TRUE(started.ok()) << started.error().message;
  stub_ = std::move(started).value().release();
}

void BackendStubTest::TearDownTestSuite() {
  delete stub_;
  stub_ = nullptr;
}

RecordingHost& RecordingHost::instance() {
  // Never destroyed: a worker may still send while the program exits.
  static RecordingHost* host = new RecordingHost();
  return *host;
}

void RecordingHost::callback(const char* json, void*) {
  RecordingHost& host = instance();
  Json message = Json::parse(json);
  Responder responder;
  StepAnswer answer;
  {
    std::lock_guard lock(host.mutex_);
    host.messages_.push_back(message);
    responder = host.responder_;
    if (message.contains("requestStep")) {
      auto found = host.answers_.find(message["requestStep"]["kind"].get<std::string>());
      if (found != host.answers_.end()) answer = found->second;
    }
  }
  if (responder) responder(message);
  if (!answer || !message["requestStep"].contains("stepId")) return;
  const Json& step = message["requestStep"];
  (void)answer_step(step, answer(step));
}

void RecordingHost::install() {
  set_domain_event_callback(&RecordingHost::callback, nullptr);
  std::lock_guard lock(mutex_);
  messages_.clear();
  responder_ = nullptr;
  answers_.clear();
}

void RecordingHost::uninstall() {
  set_domain_event_callback(nullptr, nullptr);
  std::lock_guard lock(mutex_);
  responder_ = nullptr;
  answers_.clear();
}

void RecordingHost::clear_messages() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void RecordingHost::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void RecordingHost::answer_steps(const std::string& kind, StepAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[kind] = std::move(answer);
}

std::vector<Json> RecordingHost::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<Json> RecordingHost::steps(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& message : messages_) {
    if (message.contains("requestStep") && message["requestStep"]["kind"] == kind) out.push_back(message["requestStep"]);
  }
  return out;
}

void start_recorded_client() {
  reset_client();
  (void)CommonParamsStore::instance().reset();
  RecordingHost::instance().install();
}

void end_recorded_client() {
  RecordingHost::instance().uninstall();
  reset_client();
}

std::string answer_step(const Json& step, Json result) {
  Json command = {{"op", "requestStepResult"},
                  {"stepId", step["stepId"]},
                  {"requestId", step["requestId"]},
                  {"result", std::move(result)}};
  return answer_request_step_result(command);
}

}  // namespace vx::api::client::test
