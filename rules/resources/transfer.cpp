/*
 * Downloads one URL to one file under a time limit, a size cap and an observer that can stop it. A
 * destination is claimed in a process-wide set for as long as its download runs, so two downloads
 * cannot write the same path. The transfer runs beside a polling loop, and both share one race
 * object that receives the outcome.
 */
#include "rules/resources/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.h"
#include "net/egress/download.h"
#include "net/egress/io_error.h"
#include "rules/resources/internal/transfer_race.h"

namespace vx::rules {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Failure = ControlledDownloadFailure;

struct BusySet {
  std::mutex mutex;
  std::set<std::string> paths;
};

// Never deleted, so a lease destroyed while the process shuts down still finds the set and its
// mutex.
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

// Text that is not valid UTF-8 counts as blank and is refused along with empty and
// white-space-only values.
bool blank(std::string_view text) { return !is_valid_utf8(text) || trim_unicode_white_space(text).empty(); }

asio::awaitable<std::tuple<boost::system::error_code>> wait_tick(asio::steady_timer& timer) {
  timer.expires_after(kObserverInterval);
  // as_tuple hands back the error code, so a cancelled wait does not throw into the polling loop.
  return timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// An empty path means that this lease holds no claim, so there is nothing to release.
DownloadDestinationLease::~DownloadDestinationLease() {
  if (path_.empty()) return;
  auto& busy = busy_set();
  std::lock_guard guard(busy.mutex);
  busy.paths.erase(path_);
}

Result<DownloadDestinationLease> claim_download_destination(std::string_view destination) {
  if (blank(destination)) return make_error("invalid_argument", std::string(kDestinationRequired));
  std::error_code ec;
  // Different spellings must meet in one entry: with a plain folder x, /d/x/../f and /d/f both
  // resolve to /d/f. The weak form also accepts a file that does not exist yet.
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

// The request is taken by value because the coroutine uses it after suspending. The cheap checks
// come first, and nothing on disk changes until they pass. An observer that already asks to stop
// wins over a deadline that has also passed.
asio::awaitable<Result<ControlledDownloadOutcome, ControlledDownloadFailure>> controlled_download(
    ControlledDownloadRequest request) {
  if (request.timeout.count() <= 0 || request.size_cap == 0) {
    co_return failure(Failure::Kind::kInvalidArgument, "Invalid download bounds");
  }
  DownloadObserver observer = request.observer ? request.observer : DownloadObserver([] { return std::nullopt; });
  if (auto text = observer()) co_return failure(Failure::Kind::kObserver, std::move(*text));
  const auto deadline = request.deadline;
  std::function<bool()> deadline_passed = [deadline] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  if (deadline_passed()) co_return failure(Failure::Kind::kNetwork, std::string(egress::kDownloadDeadlineExceeded));
  if (blank(request.url) || blank(request.destination)) {
    co_return failure(Failure::Kind::kInvalidArgument, "download URL and destination are required");
  }
  // The lease is a local of the coroutine, so the claim is released on each way out and not before
  // the transfer has ended.
  auto lease = claim_download_destination(request.destination);
  if (!lease.ok()) co_return failure(Failure::Kind::kInvalidArgument, lease.error().message);
  std::error_code ec;
  fs::create_directories(fs::path(request.destination).parent_path(), ec);
  if (ec) co_return failure(Failure::Kind::kFile, ec.message(), egress::os_io_error(ec.value()));
  {
    // Opening the file up front reports an unwritable destination as a file error before any
    // network traffic. It also empties an existing file, even if the transfer fails later.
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
    // Runs after the fields are filled, so the adjuster can override them. It is called with the
    // mutex held and must not call set_download_request_adjuster, which would lock the same mutex
    // again.
    if (adjuster_slot()) adjuster_slot()(http);
  }
  egress::TransferControl control;
  control.cancel_check = observer;
  control.deadline = deadline;
  control.byte_limit = request.size_cap;

  // The observer also runs every 25 ms beside the request, so a stalled
  // transfer still sees a cancellation or the deadline.
  auto race = std::make_shared<internal::TransferRace>(co_await asio::this_coro::executor);
  internal::start_transfer(race, std::move(http), request.destination, std::move(control), request.progress);
  std::optional<Failure> stopped;
  // The loop goes on after a stop until the transfer has reported its outcome, which keeps the
  // lease held until then.
  while (!race->outcome) {
    co_await wait_tick(race->timer);
    // Once stopped, the observer is not asked again and the cancellation is emitted only once.
    if (race->outcome || stopped) continue;
    if (auto text = observer()) {
      stopped = failure(Failure::Kind::kObserver, std::move(*text));
    } else if (deadline_passed()) {
      stopped = failure(Failure::Kind::kNetwork, std::string(egress::kDownloadDeadlineExceeded));
    }
    if (stopped) race->stop.emit(asio::cancellation_type::terminal);
  }
  // The recorded reason goes first, since the outcome after a cancellation would only describe its
  // effect.
  if (stopped) co_return std::move(*stopped);
  if (race->transfer_failed) co_return failure(Failure::Kind::kNetwork, "download transfer failed");
  auto outcome = std::move(*race->outcome);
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
  // The HTTP status is passed on without being judged here, so the caller has to check it.
  co_return ControlledDownloadOutcome{outcome.result->status, outcome.bytes};
}

}  // namespace vx::rules
