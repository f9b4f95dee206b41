/*
 * Downloads a rule set into a staging file, checks it, and publishes it in the cache folder under
 * a name built from its digest and format. The work goes through the phases cache, download,
 * inspect, cache again and publish, each written to the shared task before its step so the caller
 * can see where a failure happened. Cancellation and the deadline are tested again between the
 * long steps. The body is read back into memory once, and the checks, the digest and the published
 * file all use those same bytes.
 */
#include "rules/resources/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "common/crypto.h"
#include "files/download_transfer.h"
#include "net/egress/io_error.h"
#include "rules/resources/files.h"
#include "rules/resources/url.h"

namespace vx::rules {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct PhaseTiming {
  // A view, so it must refer to text that outlives the list; the phases stored below are string
  // literals.
  std::string_view phase;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> bytes;
};

// Truncates to whole milliseconds, so 1.9 ms becomes 1, and yields 0 instead of wrapping when the
// order is reversed.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RuleResourceError io_failure(const Error& error) { return io_error_kind_code(error); }

// Reads the staged body back, bounded by the content limit its first four
// bytes select.
RuleResult<std::string> read_staged_body(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the staged name has become a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error_from_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string content;
  // The limit counts from what is already read, not from the start of the file. The buffer grows
  // by at most 1 MiB per read and is cut back to the bytes received; end of file ends the loop
  // without an error.
  auto read_up_to = [&](std::size_t limit) -> RuleStatus {
    std::size_t target = content.size() + limit;
    while (content.size() < target) {
      const std::size_t want = std::min<std::size_t>(target - content.size(), 1u << 20);
      const std::size_t old = content.size();
      content.resize(old + want);
      const ssize_t n = ::read(fd, content.data() + old, want);
      if (n < 0) {
        content.resize(old);
        if (errno == EINTR) continue;
        return io_error_from_errno(errno);
      }
      content.resize(old + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return {};
  };
  VX_TRY(read_up_to(4));
  // A body shorter than four bytes, or with another prefix, gets the general cap.
  const std::uint64_t limit = content.size() == 4 && content == "NRMF" ? kNrmfContentLimit : kRuleBodyCap;
  // Asks for one byte more than allowed, so an oversized body is noticed without reading all of
  // it. With a limit of 100 and 4 bytes read, this requests 97; reaching 101 means too large,
  // while exactly 100 passes.
  VX_TRY(read_up_to(limit - content.size() + 1));
  if (content.size() > limit) return RuleResourceError::invalid_content("size_limit");
  return content;
}

RuleResourceError map_download_failure(const Error& failure) {
  if (failure.code == files::kCodeFileFailed) {
    // The download's file failure carries its cause as text after a label:
    // an operating-system number in it is found by io_failure, a write that
    // wrote nothing by its fixed text.
    const Error write_zero = egress::write_zero_error();
    return io_failure(failure.message.ends_with(write_zero.message) ? write_zero : failure);
  }
  if (failure.code == files::kCodeSizeLimit) return RuleResourceError::invalid_content("size_limit");
  if (failure.code == files::kCodeCancelled) {
    // The cancel check given to the transfer stops it for two reasons, told apart only by the
    // message, so the text TIMEOUT must match the one returned there.
    return failure.message == "TIMEOUT" ? RuleResourceError::timeout() : RuleResourceError::cancelled();
  }
  if (failure.code == files::kCodeDeadline) return RuleResourceError::timeout();
  if (failure.code == files::kCodeInvalidRequest || failure.code == files::kCodeDestinationBusy) {
    return RuleResourceError::invalid_argument();
  }
  return RuleResourceError::network_failed();
}

// Publishes the checked content under `final_path`; both locks are held by the caller.
RuleStatus publish(StagingFile& staging, const std::string& final_path, const std::string& folder,
                   const RuleDownloadTask& task, std::string_view content) {
  // Tries the rename that cannot overwrite first, so an identical file already in place is left
  // untouched.
  auto renamed = rename_no_replace(staging.path(), final_path);
  if (!renamed.ok()) return io_failure(renamed.error());
  if (*renamed == RenameOutcome::kTargetExists) {
    VX_ASSIGN_OR_RETURN(const bool same, compare_existing_resource_file(final_path, task.data_dir, content));
    if (same) return {};  // the staging file goes with `staging`
    // Comparing the existing file can take time, so the deadline is tested once more before
    // replacing it.
    if (Clock::now() >= task.deadline) return RuleResourceError::timeout();
    auto replaced = rename_replacing(staging.path(), final_path);
    if (!replaced.ok()) return io_failure(replaced.error());
  }
  // Reached only after a rename has moved the file away, so the staging object no longer has
  // anything to clean up.
  staging.forget();
  (void)fsync_folder(folder);  // the rename is done; a folder that cannot be synced does not undo it
  return {};
}

}  // namespace

// Setting up the loop's descriptors here, inside the try block, turns a failure to get them into
// an ordinary error result.
RuleResult<std::unique_ptr<asio::io_context>> make_event_loop() {
  try {
    auto loop = std::make_unique<asio::io_context>(1);
    // A timer's service makes the loop's reactor: its epoll instance and
    // its timer and wake-up descriptors.
    asio::steady_timer made(*loop);
    return loop;
  } catch (...) {
    return fault_error(std::current_exception());
  }
}

// Takes the task by shared pointer so it stays alive across suspensions. Until the first phase is
// set, the task keeps the one its caller gave it.
asio::awaitable<RuleResult<Json>> download_rule_resource(std::shared_ptr<RuleDownloadTask> task) {
  const auto start = Clock::now();
  std::vector<PhaseTiming> timings;
  const CancelToken& token = *task->token;

  const auto request_url = fetchable_rule_set_url(task->url);
  if (!request_url) co_return RuleResourceError::invalid_argument();
  if (token.cancelled()) co_return RuleResourceError::cancelled();
  if (Clock::now() >= task->deadline) co_return RuleResourceError::timeout();

  task->phase = "cache";
  auto folder = resolve_rule_cache_dir(task->data_dir);
  if (!folder.ok()) co_return folder.error();
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) co_return io_error_from_errno(ec.value());
  auto download_staging = StagingFile::create(*folder, ".staging-");
  if (!download_staging.ok()) co_return io_failure(download_staging.error());
  // Only the reserved name is needed from here on, because the transfer is given the path.
  download_staging->close();

  task->phase = "download";
  const auto download_start = Clock::now();
  const auto left = task->deadline > download_start ? task->deadline - download_start : Clock::duration::zero();
  // Rounded up so the transfer is not cut short: 0.4 ms becomes 1 ms. With no time left the value
  // would be 0, and it is raised to 1.
  auto transfer_timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
  if (transfer_timeout.count() == 0) transfer_timeout = std::chrono::milliseconds(1);

  files::TransferControl control;
  control.cancel_check = [&token, deadline = task->deadline]() -> std::optional<std::string> {
    if (token.cancelled()) return std::string("CANCELLED");
    if (Clock::now() >= deadline) return std::string("TIMEOUT");
    return std::nullopt;
  };
  control.byte_limit = kRuleBodyCap;
  auto downloaded = co_await files::async_download_with_destination_lease(
      *request_url, download_staging->path(), {}, {}, static_cast<std::uint64_t>(transfer_timeout.count()),
      std::move(control));
  // Tested before the transfer's own error, so a download broken off by a cancel or the deadline
  // is reported as that and not as a network failure.
  if (token.cancelled()) co_return RuleResourceError::cancelled();
  if (Clock::now() >= task->deadline) co_return RuleResourceError::timeout();
  if (!downloaded.ok()) co_return map_download_failure(downloaded.error());
  const std::uint16_t status = downloaded->status_code;
  // The status travels with the error because the batch uses it to decide on a retry.
  if (status < 200 || status > 299) co_return RuleResourceError::network_failed(status);

  auto content = read_staged_body(download_staging->path());
  if (!content.ok()) co_return content.error();
  timings.push_back({"download", ms_between(download_start, Clock::now()),
                     static_cast<std::uint64_t>(downloaded->size)});
  if (auto checked = check_cancel_and_deadline(token, task->deadline); !checked.ok()) co_return checked.error();
  // Taken before the wrapped-content check, so content rejected there still leaves a probe.
  if (task->want_probes) task->probes.push_back(sniff_rule_content(*content));
  if (content->size() >= 4 && content->starts_with("NRMF")) {
    // No key for this wrapping is held, so such content ends here.
    task->phase = "decrypt";
    co_return RuleResourceError::key_unavailable();
  }

  task->phase = "inspect";
  const auto inspect_start = Clock::now();
  auto summary = map_rule_parse_error(parse_downloaded_rule_set(*content), *content);
  if (!summary.ok()) co_return summary.error();
  if (auto checked = check_cancel_and_deadline(token, task->deadline); !checked.ok()) co_return checked.error();
  // A difference in either format or behavior is enough to fail. The phase is now inspect, so the
  // batch does not retry it.
  if (task->expected &&
      (task->expected->format != summary->format || task->expected->behavior != summary->behavior)) {
    co_return RuleResourceError::invalid_content("integrity");
  }
  const std::string digest = sha256_hex(*content);
  timings.push_back({"inspect", ms_between(inspect_start, Clock::now()), std::nullopt});
  // Equal content in the same format gets the same name, which is why publishing has to expect an
  // existing file.
  const std::string final_path = *folder + "/" + rule_cache_file_name(digest, summary->format);

  task->phase = "cache";
  const auto cache_start = Clock::now();
  // A second staging file, written from the checked bytes, is what gets published; the downloaded
  // one is never renamed.
  auto plain = StagingFile::create(*folder, ".staging-plain-");
  if (!plain.ok()) co_return io_failure(plain.error());
  if (auto written = write_all(plain->fd(), *content); !written.ok()) co_return io_failure(written.error());
  // Flushed before the rename, so after a crash the final name does not stand for data that was
  // never written.
  if (::fsync(plain->fd()) != 0) co_return io_error_from_errno(errno);
  plain->close();
  timings.push_back({"cache", ms_between(cache_start, Clock::now()), std::nullopt});

  Clock::time_point publish_start;
  {
    auto live = lock_live_resource_set();
    // Holding the token's lock makes a concurrent cancel wait until publishing is over, so a
    // command is either cancelled before the rename or completes it. The flag must be read with
    // cancelled_locked here, since cancelled() would lock the same mutex again.
    auto token_lock = token.lock();
    if (token.cancelled_locked()) co_return RuleResourceError::cancelled();
    if (Clock::now() >= task->deadline) co_return RuleResourceError::timeout();
    task->phase = "publish";
    publish_start = Clock::now();
    if (auto published = publish(*plain, final_path, *folder, *task, *content); !published.ok()) {
      co_return published.error();
    }
    // Added while the set is still locked, so no other holder of that lock finds the file
    // published but unlisted.
    live.add(final_path);
  }
  const auto end = Clock::now();
  timings.push_back({"publish", ms_between(publish_start, end), std::nullopt});
  // Spans the whole call and is not the sum of the entries before it: waiting for the two locks,
  // for example, counts here but not under publish.
  timings.push_back({"complete", ms_between(start, end), std::nullopt});

  Resource resource{task->url, summary->format, summary->behavior, summary->rule_count, digest, final_path,
                    unix_ms_now()};
  // The file is published: the answer names it whatever its path holds.
  Json answer = resource_json(resource);
  if (task->want_timings) {
    Json list = Json::array();
    for (const auto& timing : timings) {
      Json entry = Json::object();
      entry["phase"] = timing.phase;
      entry["durationMs"] = timing.duration_ms;
      // Present only for the download entry; the other phases leave the field out.
      if (timing.bytes) entry["bytes"] = *timing.bytes;
      list.push_back(std::move(entry));
    }
    answer["phaseTimings"] = std::move(list);
  }
  co_return answer;
}

}  // namespace vx::rules
