// The blocking download of the ACL update. It lives apart from the
// controlled download so GCC 12 at -O2 does not inline that coroutine's frame
// into the loop's and misread its allocator pairing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/utf8.h"
#include "rules/resources/transfer.h"

namespace vx::rules {
namespace {
namespace asio = boost::asio;
using Failure = ControlledDownloadFailure;
}  // namespace

Result<LeasedDownloadOutcome> download_with_destination_lease(std::string_view url, const std::string& target,
                                                              const egress::HttpHeaders& headers,
                                                              egress::ProgressCallback progress,
                                                              std::optional<std::uint64_t> time_limit_ms,
                                                              std::uint64_t size_cap) {
  if (!is_valid_utf8(target) || trim_unicode_white_space(target).empty()) {
    return make_error("invalid_argument", std::string(kDestinationRequired));
  }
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
