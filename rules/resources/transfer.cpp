#include "rules/resources/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.h"
#include "net/egress/download.h"
#include "net/egress/io_error.h"

namespace vx::rules {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Failure = ControlledDownloadFailure;

struct BusySet {
  std::mutex mutex;
  std::set<std::string> paths;
};

BusySet& busy_set() {
  static auto* set = new BusySet();
  return *set;
}

std::mutex& adjuster_mutex() {
  static std::mutex mutex;
  return mutex;
}
DownloadRequestAdjuster& adjuster_slot() {
  static DownloadRequestAdjuster adjuster;
  return adjuster;
}

Failure failure(Failure::Kind kind, std::string text, std::optional<Error> file_error = std::nullopt) {
  return Failure{kind, std::move(text), std::move(file_error)};
}

bool blank(std::string_view text) { return !is_valid_utf8(text) || trim_unicode_white_space(text).empty(); }

}  // namespace

DownloadDestinationLease::~DownloadDestinationLease() {
  if (path_.empty()) return;
  auto& busy = busy_set();
  std::lock_guard guard(busy.mutex);
  busy.paths.erase(path_);
}

Result<DownloadDestinationLease> claim_download_destination(std::string_view destination) {
  if (blank(destination)) return make_error("invalid_argument", std::string(kDestinationRequired));
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(destination), ec);
  if (ec) return make_error("invalid_argument", "cannot resolve the download destination: " + ec.message());
  auto& busy = busy_set();
  std::lock_guard guard(busy.mutex);
  if (!busy.paths.insert(resolved.string()).second) {
    return make_error("invalid_argument", std::string(kDestinationBusy));
  }
  return DownloadDestinationLease(resolved.string());
}

void set_download_request_adjuster(DownloadRequestAdjuster adjuster) {
  std::lock_guard guard(adjuster_mutex());
  adjuster_slot() = std::move(adjuster);
}

asio::awaitable<Result<ControlledDownloadOutcome, ControlledDownloadFailure>> controlled_download(
    ControlledDownloadRequest request) {
  using namespace asio::experimental::awaitable_operators;
  if (request.timeout.count() <= 0 || request.size_cap == 0) {
    co_return failure(Failure::Kind::kInvalidArgument, "Invalid download bounds");
  }
  DownloadObserver observer = request.observer ? request.observer : DownloadObserver([] { return std::nullopt; });
  if (auto text = observer()) co_return failure(Failure::Kind::kObserver, std::move(*text));
  const auto deadline = request.deadline;
  auto deadline_passed = [deadline] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  if (deadline_passed()) co_return failure(Failure::Kind::kNetwork, std::string(egress::kDownloadDeadlineExceeded));
  if (blank(request.url) || blank(request.destination)) {
    co_return failure(Failure::Kind::kInvalidArgument, "download URL and destination are required");
  }
  auto lease = claim_download_destination(request.destination);
  if (!lease.ok()) co_return failure(Failure::Kind::kInvalidArgument, lease.error().message);
  std::error_code ec;
  fs::create_directories(fs::path(request.destination).parent_path(), ec);
  if (ec) co_return failure(Failure::Kind::kFile, ec.message(), egress::os_io_error(ec.value()));
  {
    const int fd = ::open(request.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) co_return failure(Failure::Kind::kFile, "cannot open the download destination", egress::os_io_error(errno));
    ::close(fd);
  }

  egress::DirectHttpRequest http;
  http.method = "GET";
  http.url = request.url;
  http.headers = request.headers;
  http.timeout = request.timeout;
  http.max_redirects = kMaxRedirects;
  {
    std::lock_guard guard(adjuster_mutex());
    if (adjuster_slot()) adjuster_slot()(http);
  }
  egress::TransferControl control;
  control.cancel_check = observer;
  control.deadline = deadline;
  control.byte_limit = request.size_cap;

  auto executor = co_await asio::this_coro::executor;
  auto ticker = [executor, observer, deadline_passed]() -> asio::awaitable<Failure> {
    asio::steady_timer timer(executor);
    while (true) {
      timer.expires_after(kObserverInterval);
      co_await timer.async_wait(asio::use_awaitable);
      if (auto text = observer()) co_return failure(Failure::Kind::kObserver, std::move(*text));
      if (deadline_passed()) co_return failure(Failure::Kind::kNetwork, std::string(egress::kDownloadDeadlineExceeded));
    }
  };
  auto raced = co_await (egress::async_direct_http_download(std::move(http), request.destination, std::move(control),
                                                            request.progress) ||
                         ticker());
  if (raced.index() == 1) co_return std::get<1>(std::move(raced));
  auto outcome = std::get<0>(std::move(raced));
  if (outcome.transfer_error) {
    auto& error = *outcome.transfer_error;
    switch (error.kind) {
      case egress::TransferError::Kind::cancelled: co_return failure(Failure::Kind::kObserver, std::move(error.text));
      case egress::TransferError::Kind::size_limit_exceeded: co_return failure(Failure::Kind::kSizeCap, "size cap exceeded");
      case egress::TransferError::Kind::io: co_return failure(Failure::Kind::kFile, error.text, std::move(error.io));
      case egress::TransferError::Kind::message: co_return failure(Failure::Kind::kNetwork, std::move(error.text));
    }
  }
  if (!outcome.result.ok()) co_return failure(Failure::Kind::kNetwork, outcome.result.error().message);
  co_return ControlledDownloadOutcome{outcome.result->status, outcome.bytes};
}

Result<LeasedDownloadOutcome> download_with_destination_lease(std::string_view url, const std::string& target,
                                                              const egress::HttpHeaders& headers,
                                                              egress::ProgressCallback progress,
                                                              std::optional<std::uint64_t> time_limit_ms,
                                                              std::uint64_t size_cap) {
  if (blank(target)) return make_error("invalid_argument", std::string(kDestinationRequired));
  asio::io_context context(1);
  ControlledDownloadRequest request;
  request.url = std::string(url);
  request.destination = target;
  request.headers = headers;
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      time_limit_ms.value_or(30000), static_cast<std::uint64_t>(INT32_MAX))));
  request.size_cap = size_cap;
  if (time_limit_ms) request.deadline = std::chrono::steady_clock::now() + request.timeout;
  if (progress) {
    // Reports reach the caller on its own thread, the one running the loop.
    auto executor = context.get_executor();
    request.progress = [executor, progress](std::uint64_t done, std::uint64_t total) {
      asio::post(executor, [progress, done, total] { progress(done, total); });
    };
  }
  std::optional<Result<ControlledDownloadOutcome, ControlledDownloadFailure>> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result = co_await controlled_download(std::move(request)); },
      asio::detached);
  context.run();
  if (!result) return make_error("download_failed", "download did not finish");
  if (!result->ok()) {
    const auto& f = result->error();
    if (f.kind == Failure::Kind::kFile && f.file_error) return *f.file_error;
    if (f.kind == Failure::Kind::kSizeCap) return make_error("size_limit", "download exceeds the size cap");
    return make_error("download_failed", f.text);
  }
  return LeasedDownloadOutcome{static_cast<double>((*result)->bytes), (*result)->status};
}

}  // namespace vx::rules
