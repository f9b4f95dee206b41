#pragma once
// Test doubles of the upload: a transport that answers from a script of
// ordered steps (and records every request), a driven monotonic clock, and
// the usual parameters, grant and confirmation.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/local_diagnostics/upload_job.h"

namespace vx::diagnostics::local_diagnostics::test {

inline const std::string kArchive = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + "archive body";
inline const std::string kUploadId = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
inline const std::string kUploadToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

ClientLogUploadParams upload_params();

// One answer of the script: an HTTP reply to post_json or post_upload, or a
// transport error.
struct Step {
  enum class Kind { kJson, kForm } kind = Kind::kJson;
  UploadResult<UploadHttpReply> answer = UploadHttpReply{};
};
Step json_reply(int status, std::string body);
inline constexpr std::string_view kDefaultUploadUrl = "https://storage.example.com/upload";
// `max_file_bytes` and `file_size` as written in the answer; `envelope_extra`
// is more members of the answer's envelope (",\"x\":1").
Step grant_reply(std::string_view upload_url = kDefaultUploadUrl,
                 std::string_view max_file_bytes = "null", std::string_view envelope_extra = "");
Step confirmation_reply(std::uint64_t size);
Step confirmation_reply(std::string_view file_size);
Step form_status(int status);
// A transport error of either exchange, taken by whichever comes next.
Step transport_error(bool retryable);

struct RecordedRequest {
  std::string url;
  std::string body;
  std::string content_type;  // empty for post_json
};

class ScriptedTransport final : public ClientLogUploadTransport {
 public:
  void script(std::vector<Step> steps);
  void reset();
  std::vector<RecordedRequest> requests() const;
  std::size_t remaining() const;
  // Runs before each answer (tests move the clock, count, or block here).
  std::function<void()> on_request;
  // Blocks every exchange until release() (the job then sits in it).
  void hold();
  void release();
  bool wait_until_held(std::chrono::milliseconds timeout);

  UploadResult<UploadHttpReply> post_json(const std::string& url, const std::string& body,
                                    const UploadJobControl& control) override;
  UploadResult<UploadHttpReply> post_upload(const std::string& url, const std::string& body, const std::string& content_type,
                                    const UploadJobControl& control,
                                    const std::function<void(std::uint64_t, std::uint64_t)>& progress) override;

 private:
  UploadResult<UploadHttpReply> next(Step::Kind kind, RecordedRequest request);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  std::vector<RecordedRequest> requests_;
  bool holding_ = false;
  int waiting_ = 0;
};

// A monotonic clock that moves only when the job sleeps or the test says.
class DrivenClock {
 public:
  UploadClock clock();
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }

 private:
  std::atomic<std::int64_t> now_{1000000000000};
  std::atomic<std::int64_t> slept_{0};
};

}  // namespace vx::diagnostics::local_diagnostics::test
