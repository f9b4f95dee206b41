// The diagnostics upload's use of the executor: its request options, the
// watcher that turns the job's abort into a cancellation, and what it keeps
// of the answer.
#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "api/request/internal/pipeline.h"
#include "common/uuid.h"

namespace vx::api {

namespace {
constexpr auto kWatchInterval = std::chrono::milliseconds(10);
constexpr std::uint64_t kUploadConnectTimeoutMs = 10'000;
}  // namespace

FetchOptions build_upload_request(std::string url, std::vector<Header> headers, std::uint64_t timeout_ms) {
  FetchOptions options;
  auto uuid = random_uuid_v4();
  if (!uuid.ok()) throw std::runtime_error("no random source for the upload request id");
  options.request_id = "diagnostics-upload-" + format_uuid(*uuid);
  options.url = std::move(url);
  options.method = "POST";
  options.headers = std::move(headers);
  options.timeout_ms = timeout_ms;
  options.connect_timeout_ms = kUploadConnectTimeoutMs;
  options.follow_redirects = false;
  options.max_redirects = 0;
  options.allow_insecure = false;
  return options;
}

ApiResult<FetchResult> run_upload_request(FetchOptions options, std::vector<std::uint8_t> body,
                                          std::function<bool()> abort_check) {
  const auto id = internal::trimmed(options.request_id);
  async::CancellationToken token;
  auto registration = active_request_registry().register_cancellable_request(id, token);
  struct Unregister {
    std::optional<RequestRegistration>& registration;
    ~Unregister() {
      if (registration) active_request_registry().unregister(*registration);
    }
  } unregister{registration};
  auto runtime = request_runtime();
  if (!runtime.ok()) return std::move(runtime).error();

  // The first question is asked at once, before the request starts: a job
  // that is already aborted sends nothing.
  const bool aborted = abort_check && abort_check();
  if (aborted && id) active_request_registry().cancel_latest(*id);
  std::mutex mutex;
  std::condition_variable wake;
  bool done = aborted;
  std::thread watcher([&] {
    ::pthread_setname_np(::pthread_self(), "upload-watcher");
    std::unique_lock lock(mutex);
    for (;;) {
      if (wake.wait_for(lock, kWatchInterval, [&] { return done; })) return;
      lock.unlock();
      const bool abort = abort_check && abort_check();
      lock.lock();
      if (abort) {
        if (id) active_request_registry().cancel_latest(*id);
        return;
      }
    }
  });
  struct Outcome {
    std::optional<ApiResult<FetchResult>> result;
  };
  Outcome outcome;
  try {
    outcome = block_on(**runtime, [](FetchOptions options, std::vector<std::uint8_t> body,
                                     async::CancellationToken token) -> boost::asio::awaitable<Outcome> {
      Outcome out;
      out.result.emplace(co_await execute_http_request(std::move(options), std::move(body), std::move(token), nullptr,
                                                       std::nullopt));
      co_return out;
    }(std::move(options), std::move(body), token));
  } catch (...) {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_all();
    watcher.join();
    throw;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  watcher.join();
  return std::move(*outcome.result);
}

Result<UploadResponse> read_upload_response(FetchResult response) {
  if (!response.status) return Error{"missing_status", "the response has no status"};
  return UploadResponse{*response.status, std::move(response.body)};
}

}  // namespace vx::api
