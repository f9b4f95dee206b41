#include "files/download_tasks.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/decimal_text.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace vx::files {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kOptionsNotObject = "download options must be a JSON object";
constexpr std::string_view kHeadersNotObject = "download options headers must be a JSON object";
constexpr std::string_view kBadTimeout = "download options timeoutMs must be a whole number of milliseconds";
constexpr std::string_view kHeaderNotText = "download header values must be strings";
constexpr std::string_view kCodeOptions = "download_invalid_options";

Error options_error(std::string_view message) { return make_error(std::string(kCodeOptions), std::string(message)); }

Result<egress::HttpHeaders> header_map(const Json& object) {
  egress::HttpHeaders headers;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_string()) return options_error(kHeaderNotText);
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

// 0 counts as none.
Result<std::optional<std::uint64_t>> timeout_of(const Json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  std::uint64_t ms = 0;
  if (value.is_number_unsigned()) {
    ms = value.get<std::uint64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^64 is the first value that does not fit.
    if (!std::isfinite(number) || number < 0 || std::trunc(number) != number || number >= 18446744073709551616.0) {
      return options_error(kBadTimeout);
    }
    ms = static_cast<std::uint64_t>(number);
  } else {
    return options_error(kBadTimeout);
  }
  if (ms == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(ms);
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<DownloadTask>> tasks;
};

Registry& registry() {
  static auto* table = new Registry();
  return *table;
}

Error task_error(std::string_view message) { return make_error("download_task", std::string(message)); }

bool deadline_passed(const std::optional<Deadline>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

DownloadOutcome failed(std::string message) {
  DownloadOutcome outcome;
  outcome.kind = DownloadOutcome::Kind::kFailed;
  outcome.message = std::move(message);
  return outcome;
}

DownloadOutcome cancelled() {
  DownloadOutcome outcome;
  outcome.kind = DownloadOutcome::Kind::kCancelled;
  return outcome;
}

}  // namespace

Result<DownloadOptions> parse_download_options(std::optional<std::string_view> text) {
  DownloadOptions options;
  if (!text) return options;
  const std::string_view trimmed = is_valid_utf8(*text) ? trim_unicode_white_space(*text) : *text;
  if (trimmed.empty() || trimmed == "null") return options;
  Json document;
  json::JsonReader reader(*text);
  if (!reader.read_value(document) || !reader.finish()) {
    return options_error(std::string(kOptionsInvalid) + ": " + escape_non_ascii(reader.error().text()));
  }
  if (!document.is_object()) return options_error(kOptionsNotObject);
  const auto headers = document.find("headers");
  const auto timeout = document.find("timeoutMs");
  if (headers == document.end() && timeout == document.end()) {
    VX_ASSIGN_OR_RETURN(options.headers, header_map(document));
    return options;
  }
  if (headers != document.end() && !headers->is_null()) {
    if (!headers->is_object()) return options_error(kHeadersNotObject);
    VX_ASSIGN_OR_RETURN(options.headers, header_map(*headers));
  }
  if (timeout != document.end()) {
    VX_ASSIGN_OR_RETURN(options.timeout_ms, timeout_of(*timeout));
  }
  return options;
}

Result<Deadline> deadline_after(Deadline start, std::uint64_t timeout_ms) {
  using Rep = Deadline::duration::rep;
  constexpr auto kPerMs = std::chrono::duration_cast<Deadline::duration>(std::chrono::milliseconds(1)).count();
  const Rep room = std::numeric_limits<Rep>::max() - start.time_since_epoch().count();
  if (timeout_ms > static_cast<std::uint64_t>(room / kPerMs)) {
    return make_error("download_deadline", std::string(kDeadlineOutOfRange));
  }
  return start + std::chrono::duration_cast<Deadline::duration>(std::chrono::milliseconds(timeout_ms));
}

DownloadTask::DownloadTask(std::string url, std::string dest_path, DownloadOptions options,
                           std::optional<Deadline> deadline, DownloadDestinationLease lease)
    : url_(std::move(url)), dest_path_(std::move(dest_path)), options_(std::move(options)), deadline_(deadline) {
  lease_.emplace(std::move(lease));
}

Result<std::shared_ptr<DownloadTask>> make_download_task(std::string_view url, std::string_view dest_path,
                                                         DownloadOptions options, std::optional<Deadline> deadline) {
  VX_ASSIGN_OR_RETURN(DownloadDestinationLease lease, claim_download_destination(dest_path));
  return std::make_shared<DownloadTask>(std::string(url), std::string(dest_path), std::move(options), deadline,
                                        std::move(lease));
}

Result<std::shared_ptr<DownloadTask>> prepare_download_task(std::string_view url, std::string_view dest_path,
                                                            std::optional<std::string_view> options_text) {
  const Deadline start = std::chrono::steady_clock::now();
  VX_TRY(validate_download_request(url, dest_path));
  VX_ASSIGN_OR_RETURN(DownloadOptions options, parse_download_options(options_text));
  std::optional<Deadline> deadline;
  if (options.timeout_ms) {
    VX_ASSIGN_OR_RETURN(deadline, deadline_after(start, *options.timeout_ms));
  }
  return make_download_task(url, dest_path, std::move(options), deadline);
}

std::optional<std::string> check_download_cancelled(DownloadTask& task) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ == DownloadTask::State::kRunning && task.cancel_requested_) return std::string(kTaskCancelled);
  return std::nullopt;
}

void cancel_download_task(DownloadTask& task) {
  std::optional<DownloadDestinationLease> lease;
  std::lock_guard lock(task.mutex_);
  switch (task.state_) {
    case DownloadTask::State::kReady:
      task.state_ = DownloadTask::State::kDone;
      task.outcome_ = cancelled();
      lease.emplace(std::move(*task.lease_));  // given back once the task's lock is let go
      task.lease_.reset();
      break;
    case DownloadTask::State::kRunning:
      if (!task.published_) task.cancel_requested_ = true;
      break;
    case DownloadTask::State::kDone:
      break;
  }
}

Result<DownloadOutcome> run_download_task(const std::shared_ptr<DownloadTask>& task, egress::ProgressCallback progress,
                                          UniqueFd* published_file) {
  std::optional<DownloadDestinationLease> lease;
  {
    std::lock_guard lock(task->mutex_);
    switch (task->state_) {
      case DownloadTask::State::kRunning: return task_error(kTaskAlreadyRunning);
      case DownloadTask::State::kDone: return task->outcome_;
      case DownloadTask::State::kReady: break;
    }
    if (deadline_passed(task->deadline_)) {
      task->lease_.reset();
      task->state_ = DownloadTask::State::kDone;
      task->outcome_ = failed(std::string(egress::kDownloadDeadlineExceeded));
      return task->outcome_;
    }
    task->state_ = DownloadTask::State::kRunning;
    task->cancel_requested_ = false;
    task->published_ = false;
    lease.emplace(std::move(*task->lease_));
    task->lease_.reset();
  }

  TransferControl control;
  control.deadline = task->deadline_;
  control.cancel_check = [raw = task.get()] { return check_download_cancelled(*raw); };
  control.byte_limit = std::numeric_limits<std::uint64_t>::max();
  // The publication happens under the task's lock, after the last look at
  // the cancel flag and the deadline, so the outcome tells what the
  // destination holds.
  const PublishGate gate = [&task](const std::function<Status()>& publish) -> Status {
    std::lock_guard lock(task->mutex_);
    if (task->cancel_requested_) return make_error(std::string(kCodeCancelled), std::string(kTaskCancelled));
    if (deadline_passed(task->deadline_)) {
      return make_error(std::string(kCodeDeadline), std::string(egress::kDownloadDeadlineExceeded));
    }
    auto published = publish();
    if (published.ok()) task->published_ = true;
    return published;
  };
  TransferRequest request;
  request.url = task->url_;
  request.destination = task->dest_path_;
  request.headers = task->options_.headers;
  request.progress = std::move(progress);
  request.timeout_ms = task->options_.timeout_ms;
  request.control = &control;
  request.gate = &gate;
  request.published_file = published_file;

  std::optional<Result<TransferResult>> transfer;
  try {
    transfer.emplace(download_to_destination(*lease, request));
  } catch (...) {
    transfer.emplace(make_error("download_task", std::string(kTaskPanicked)));
  }
  lease.reset();

  std::lock_guard lock(task->mutex_);
  DownloadOutcome outcome;
  // A transfer succeeds only once the gate has published it: a cancel or a
  // deadline after that no longer changes what the destination holds.
  if (transfer->ok()) {
    outcome.kind = DownloadOutcome::Kind::kCompleted;
    outcome.result = transfer->value();
  } else if (task->cancel_requested_) {
    outcome = cancelled();
  } else if (deadline_passed(task->deadline_)) {
    outcome = failed(std::string(egress::kDownloadDeadlineExceeded));
  } else {
    outcome = failed(transfer->error().message);
  }
  task->state_ = DownloadTask::State::kDone;
  task->outcome_ = outcome;
  return outcome;
}

Result<std::uint64_t> TaskIdCounter::next() {
  std::uint64_t current = next_.load();
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) return task_error(kTaskIdsExhausted);
    if (next_.compare_exchange_weak(current, current + 1)) return current;
  }
}

TaskIdCounter& download_task_ids() {
  static auto* counter = new TaskIdCounter();
  return *counter;
}

Result<std::uint64_t> register_download_task(std::shared_ptr<DownloadTask> task) {
  auto id = download_task_ids().next();
  if (!id.ok()) {
    cancel_download_task(*task);  // gives the destination back at once
    return id.error();
  }
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  table.tasks[*id] = std::move(task);
  return *id;
}

Result<std::uint64_t> parse_download_task_id(std::string_view text) {
  const auto id = parse_decimal<std::uint64_t>(text);
  if (!id || *id == 0) return task_error(kInvalidTaskId);
  return *id;
}

Result<std::shared_ptr<DownloadTask>> find_download_task(std::uint64_t id) {
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  auto found = table.tasks.find(id);
  if (found == table.tasks.end()) return task_error(kUnknownTaskId);
  return found->second;
}

void remove_download_task(std::uint64_t id) {
  std::shared_ptr<DownloadTask> removed;
  {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.tasks.find(id);
    if (found == table.tasks.end()) return;
    removed = std::move(found->second);
    table.tasks.erase(found);
  }
  cancel_download_task(*removed);
}

}  // namespace vx::files
