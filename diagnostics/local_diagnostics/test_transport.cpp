#include "diagnostics/local_diagnostics/test_transport.h"

#include <gtest/gtest.h>

namespace vx::diagnostics::local_diagnostics::test {

ClientLogUploadParams upload_params() {
  ClientLogUploadParams p;
  p.rpc_url = "https://api.example.com/rpc";
  p.installation_id = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
  p.platform = "windows";
  p.app_version = "3.6.6";
  p.bundle_id = "00000000-0000-4000-8000-000000000000";
  p.reason = "manual";
  p.device_model = "ThinkPad X1";
  return p;
}

Step json_reply(int status, std::string body) { return Step{Step::Kind::kJson, UploadHttpReply{status, std::move(body)}}; }

Step grant_reply(std::string_view upload_url, std::string_view max_file_bytes, std::string_view envelope_extra) {
  return json_reply(200, R"({"jsonrpc":"2.0","id":"x","result":{"uploadId":")" + kUploadId + R"(","uploadToken":")" +
                             kUploadToken + R"(","uploadExpiresAt":"2024-06-11T10:15:00Z","tokenExpiresAt":null,)"
                             R"("maxFileBytes":)" + std::string(max_file_bytes) + R"(,"uploadUrl":")" +
                             std::string(upload_url) +
                             R"(","formFields":{"key":"uploads/x.7z","policy":"cG9saWN5","Signature":"c2ln"}})" +
                             std::string(envelope_extra) + "}");
}

Step confirmation_reply(std::uint64_t size) { return confirmation_reply(std::string_view(std::to_string(size))); }

Step confirmation_reply(std::string_view file_size) {
  return json_reply(200, R"({"jsonrpc":"2.0","id":"x","result":{"uploadId":")" + kUploadId +
                             R"(","status":"ready","fileSize":)" + std::string(file_size) +
                             R"(,"uploadedAt":"2024-06-11T10:01:00Z","expiresAt":"2024-06-18T10:01:00Z"}})");
}

Step form_status(int status) { return Step{Step::Kind::kForm, UploadHttpReply{status, ""}}; }

Step transport_error(bool retryable) {
  return Step{Step::Kind::kJson, upload_error("network_error", retryable)};
}

void ScriptedTransport::script(std::vector<Step> steps) {
  std::lock_guard lock(mutex_);
  steps_.assign(steps.begin(), steps.end());
}

void ScriptedTransport::reset() {
  std::lock_guard lock(mutex_);
  steps_.clear();
  requests_.clear();
  on_request = nullptr;
}

std::vector<RecordedRequest> ScriptedTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedTransport::remaining() const {
  std::lock_guard lock(mutex_);
  return steps_.size();
}

void ScriptedTransport::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void ScriptedTransport::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

bool ScriptedTransport::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
}

UploadResult<UploadHttpReply> ScriptedTransport::next(Step::Kind kind, RecordedRequest request) {
  std::function<void()> hook;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    --waiting_;
    hook = on_request;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (steps_.empty()) {
    ADD_FAILURE() << "the script has no answer left";
    return upload_error("network_error", false);
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  // A transport error answers either exchange.
  if (step.answer.ok() && step.kind != kind) ADD_FAILURE() << "the script expected the other exchange";
  return step.answer;
}

UploadResult<UploadHttpReply> ScriptedTransport::post_json(const std::string& url, const std::string& body,
                                                     const UploadJobControl&) {
  return next(Step::Kind::kJson, RecordedRequest{url, body, ""});
}

UploadResult<UploadHttpReply> ScriptedTransport::post_upload(const std::string& url, const std::string& body,
                                                     const std::string& content_type, const UploadJobControl&,
                                                     const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  progress(0, body.size());
  auto answer = next(Step::Kind::kForm, RecordedRequest{url, body, content_type});
  if (answer.ok()) progress(body.size(), body.size());
  return answer;
}

UploadClock DrivenClock::clock() {
  return UploadClock{[this] { return SteadyTime(std::chrono::nanoseconds(now_.load())); },
                     [this](std::chrono::nanoseconds d) {
                       now_ += d.count();
                       slept_ += d.count();
                     }};
}

}  // namespace vx::diagnostics::local_diagnostics::test
