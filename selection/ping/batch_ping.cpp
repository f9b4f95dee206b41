#include "selection/ping/batch_ping.h"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8.h"
#include "selection/ping/shared_runtime.h"
#include "selection/ping/task_set.h"

namespace vx::ping {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "tcp_ping_batch";
constexpr std::string_view kClosingText = "the ping runtime is shutting down";
constexpr std::string_view kDuplicateText = "a batch with this request id is already running";
constexpr std::string_view kAbandonedText = "the batch ended before its summary";
constexpr std::string_view kInvalidTargetText = "target has no address or no port";

constexpr std::uint32_t kDefaultCount = 4;
constexpr std::uint64_t kDefaultTimeoutMs = 3000;
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 60000;
constexpr std::uint32_t kDefaultConcurrency = 6;
constexpr auto kTickPeriod = std::chrono::milliseconds(10);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// ---- Registry ----
struct BatchRegistry {
  std::mutex mutex;
  std::map<std::string, CancelFlag, std::less<>> running;
};

BatchRegistry& registry() {
  static BatchRegistry* instance = new BatchRegistry;
  return *instance;
}

// ---- Sink: the callback side of one batch ----
class BatchResultSink {
 public:
  BatchResultSink(std::string request_id, BatchResultCallback callback, void* user_data, BatchUserDataFree free_fn)
      : request_id_(std::move(request_id)), callback_(callback), user_data_(user_data), free_(free_fn) {}
  BatchResultSink(const BatchResultSink&) = delete;
  BatchResultSink& operator=(const BatchResultSink&) = delete;

  ~BatchResultSink() {
    if (!final_sent_) {
      try {
        BatchPingResult abandoned = final_record(request_id_);
        abandoned.cancelled = true;
        abandoned.error = std::string(kAbandonedText);
        deliver(abandoned);
      } catch (...) {
        // The record could not be made: the user data is still released.
      }
    }
    free_(user_data_);
  }

  const std::string& request_id() const { return request_id_; }
  void set_final_sent(bool sent) { final_sent_ = sent; }

  // A final record first leaves the registry, so the id is free again by the
  // time the callback sees it.
  void deliver(const BatchPingResult& record) {
    if (record.done) {
      std::lock_guard lock(registry().mutex);
      registry().running.erase(request_id_);
      final_sent_ = true;
    }
    const std::string text = write_batch_ping_result(record);
    callback_(text.c_str(), user_data_);
  }

  static BatchPingResult final_record(const std::string& request_id) {
    BatchPingResult record;
    record.request_id = request_id;
    record.done = true;
    return record;
  }

 private:
  std::string request_id_;
  BatchResultCallback callback_;
  void* user_data_;
  BatchUserDataFree free_;
  bool final_sent_ = true;
};

// Members go in reverse order: the sink (with its last record and the user
// data's release) before the runtime usage, so a shutdown waiting for the
// runtime to empty also waits for them.
struct BatchJob {
  SharedRuntime::Usage usage;
  StartBatchPayload payload;
  std::unique_ptr<BatchResultSink> sink;
  CancelFlag cancel;
  std::uint32_t concurrency = kDefaultConcurrency;
};

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view view = trim_unicode_white_space(*text);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

std::uint64_t clamp_timeout(std::uint64_t value) { return std::clamp(value, kMinTimeoutMs, kMaxTimeoutMs); }

// The per-target step: waits for a permit, pings, and makes the record.
asio::awaitable<std::optional<BatchPingResult>> ping_batch_target(
    std::string request_id, std::optional<std::string> address, std::optional<std::string> key,
    std::optional<std::uint16_t> port, std::uint32_t count, std::uint64_t timeout_ms,
    std::shared_ptr<AsyncSemaphore> semaphore, CancelFlag cancel) {
  auto waiting = semaphore->acquire();
  AsyncSemaphore::Permit permit = co_await std::move(waiting);
  if (cancel->load()) co_return std::nullopt;
  if (!address || !port) {
    co_return target_record(std::move(request_id), std::move(key), std::move(address), port, count, nullptr,
                            cancel->load());
  }
  auto pinging = tcp_ping_host(PingRequest{*address, *port, count, timeout_ms});
  Result<PingStats> outcome = co_await std::move(pinging);
  co_return target_record(std::move(request_id), std::move(key), std::move(address), port, count, &outcome,
                          cancel->load());
}

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

asio::awaitable<void> run_batch(std::shared_ptr<BatchJob> job) {
  auto strand = co_await asio::this_coro::executor;
  bool any_failure = false;
  std::uint32_t delivered = 0;
  std::uint32_t successes = 0;
  try {
    auto semaphore = AsyncSemaphore::make(job->concurrency);
    TaskSet<std::optional<BatchPingResult>> steps(strand);
    const auto& options = job->payload.options;
    const std::uint32_t default_count = options && options->count ? *options->count : kDefaultCount;
    for (const auto& target : job->payload.targets) {
      if (job->cancel->load()) break;
      std::uint32_t count = target.count.value_or(default_count);
      count = std::clamp<std::uint32_t>(count, 1, kMaxPingAttempts);
      std::uint64_t timeout = kDefaultTimeoutMs;
      if (target.timeout_ms) {
        timeout = clamp_timeout(*target.timeout_ms);
      } else if (options && options->timeout_ms) {
        timeout = clamp_timeout(*options->timeout_ms);
      }
      std::optional<std::string> address = trimmed(target.host);
      if (!address) address = trimmed(target.ip);
      steps.spawn(ping_batch_target(job->sink->request_id(), std::move(address), trimmed(target.key), target.port,
                                    count, timeout, semaphore, job->cancel));
    }

    std::mt19937 coin(std::random_device{}());
    auto next_tick = Clock::now();  // the first tick is immediate
    bool stopping = false;
    for (;;) {
      const bool record_ready = steps.has_finished();
      if (!record_ready && steps.running() == 0) break;
      const bool tick_due = Clock::now() >= next_tick;
      if (!record_ready && !tick_due) {
        auto waiting = steps.wait(next_tick);
        co_await std::move(waiting);
        continue;
      }
      if (tick_due && (!record_ready || (coin() & 1))) {
        next_tick = Clock::now() + kTickPeriod;
        if (job->cancel->load()) {
          stopping = true;
          break;
        }
        continue;
      }
      auto outcome = steps.take();
      if (outcome.value && *outcome.value) {
        const BatchPingResult& record = **outcome.value;
        delivered = saturating_increment(delivered);
        if (record.success) {
          successes = saturating_increment(successes);
        } else {
          any_failure = true;
        }
        job->sink->deliver(record);
      } else if (outcome.fault || outcome.aborted) {
        any_failure = true;
      }
    }
    if (stopping) {
      auto draining = steps.drain();
      co_await std::move(draining);
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string("batch stopped: ") + e.what(), {{"request_id", job->sink->request_id()}});
    co_return;  // the sink, released with the job, delivers the abandoned record
  }
  BatchPingResult summary = BatchResultSink::final_record(job->sink->request_id());
  summary.total_count = delivered;
  summary.success_count = successes;
  summary.cancelled = job->cancel->load();
  summary.success = !summary.cancelled && !any_failure;
  job->sink->deliver(summary);
}

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace

// ---- Reading ----
const json::RecordSpec<BatchPingTarget>& json_record_spec(json::JsonTag<BatchPingTarget>) {
  static const json::RecordSpec<BatchPingTarget> spec{"BatchPingTarget",
                                                      {
                                                          json::defaulted("key", &BatchPingTarget::key),
                                                          json::defaulted("host", &BatchPingTarget::host),
                                                          json::defaulted("ip", &BatchPingTarget::ip),
                                                          json::defaulted("port", &BatchPingTarget::port),
                                                          json::defaulted("count", &BatchPingTarget::count),
                                                          json::defaulted("timeoutMs", &BatchPingTarget::timeout_ms),
                                                      }};
  return spec;
}

const json::RecordSpec<BatchPingOptions>& json_record_spec(json::JsonTag<BatchPingOptions>) {
  static const json::RecordSpec<BatchPingOptions> spec{
      "BatchPingOptions",
      {
          json::defaulted("count", &BatchPingOptions::count),
          json::defaulted("timeoutMs", &BatchPingOptions::timeout_ms),
          json::defaulted("concurrency", &BatchPingOptions::concurrency),
      }};
  return spec;
}

Result<StartBatchPayload> read_start_batch_payload(std::string_view text) {
  static const json::RecordSpec<StartBatchPayload> spec{"StartBatchPayload",
                                                        {
                                                            json::required("targets", &StartBatchPayload::targets),
                                                            json::defaulted("options", &StartBatchPayload::options),
                                                        }};
  // Keys of other names are passed over whatever their value, at any depth.
  return json::read_record(text, spec, json::JsonReaderOptions{.skip_without_depth_limit = true}, "invalid_payload");
}

// ---- Writing ----
void write_attempt_times(std::string& out, const AttemptTimes& attempts) {
  out.push_back('[');
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_json_optional_double(out, attempts[i]);
  }
  out.push_back(']');
}

std::string write_batch_ping_result(const BatchPingResult& record) {
  std::string out;
  out.reserve(256 + (record.attempts_ms ? record.attempts_ms->size() * 20 : 0));
  out += "{\"requestId\":";
  json::append_json_string(out, record.request_id);
  out += ",\"key\":";
  json::append_json_optional_string(out, record.key);
  out += ",\"host\":";
  json::append_json_optional_string(out, record.host);
  out += ",\"port\":";
  if (record.port) {
    append_number(out, *record.port);
  } else {
    out += "null";
  }
  out += ",\"totalCount\":";
  append_number(out, record.total_count);
  out += ",\"successCount\":";
  append_number(out, record.success_count);
  out += ",\"avgTime\":";
  json::append_json_optional_double(out, record.avg_time);
  out += ",\"resolvedAddr\":";
  json::append_json_optional_string(out, record.resolved_addr);
  out += record.success ? ",\"success\":true" : ",\"success\":false";
  out += record.done ? ",\"done\":true" : ",\"done\":false";
  out += record.cancelled ? ",\"cancelled\":true" : ",\"cancelled\":false";
  out += ",\"error\":";
  json::append_json_optional_string(out, record.error);
  out += ",\"attemptsMs\":";
  if (record.attempts_ms) {
    write_attempt_times(out, *record.attempts_ms);
  } else {
    out += "null";
  }
  if (record.jitter_ms) {
    out += ",\"jitterMs\":";
    json::append_json_double(out, *record.jitter_ms);
  }
  if (record.loss_rate) {
    out += ",\"lossRate\":";
    json::append_json_double(out, *record.loss_rate);
  }
  out.push_back('}');
  return out;
}

BatchPingResult target_record(std::string request_id, std::optional<std::string> key, std::optional<std::string> host,
                              std::optional<std::uint16_t> port, std::uint32_t count, const Result<PingStats>* outcome,
                              bool cancelled) {
  BatchPingResult record;
  record.request_id = std::move(request_id);
  record.key = std::move(key);
  record.host = std::move(host);
  record.port = port;
  record.cancelled = cancelled;
  if (outcome != nullptr && outcome->ok()) {
    const PingStats& stats = outcome->value();
    record.total_count = stats.total_attempts;
    record.success_count = stats.success_count;
    record.avg_time = stats.average_ms;
    record.resolved_addr = ip_text(stats.resolved.address());
    record.success = true;
    record.attempts_ms = stats.attempts;
    record.jitter_ms = stats.jitter_ms;
    record.loss_rate = stats.loss_rate;
    return record;
  }
  record.total_count = count;
  record.error = outcome != nullptr ? outcome->error().message : std::string(kInvalidTargetText);
  record.loss_rate = count == 0 ? 1.0 : static_cast<double>(count) / count;
  return record;
}

// The batch on a strand of its own, made on the runtime: the start's thread
// only hands the batch over.
asio::awaitable<void> start_on_strand(std::shared_ptr<BatchJob> job) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_batch(std::move(job)), asio::use_awaitable);
}

// ---- Entries ----
bool start_batch(std::string request_id, std::string_view payload_text, BatchResultCallback callback, void* user_data,
                 BatchUserDataFree free_user_data) {
  // The sink first: from here on every way out, a fault included, releases
  // the user data exactly once (with final_sent set it delivers nothing).
  std::unique_ptr<BatchResultSink> sink;
  try {
    sink = std::make_unique<BatchResultSink>(request_id, callback, user_data, free_user_data);
  } catch (...) {
    free_user_data(user_data);
    throw;
  }
  auto payload = read_start_batch_payload(payload_text);
  if (!payload.ok()) return false;
  auto lease = ping_runtime().acquire();
  if (!lease.ok()) return false;
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  std::optional<std::string_view> refusal;
  {
    std::lock_guard lock(registry().mutex);
    if (ping_runtime().closing()) {
      refusal = kClosingText;
    } else if (registry().running.contains(request_id)) {
      refusal = kDuplicateText;
    } else {
      registry().running.emplace(request_id, cancel);
    }
  }
  if (refusal) {
    BatchPingResult record = BatchResultSink::final_record(request_id);
    record.error = std::string(*refusal);
    // Delivered directly: the registry entry, if any, is another batch's.
    const std::string text = write_batch_ping_result(record);
    callback(text.c_str(), user_data);
    sink.reset();
    lease->usage.release();
    return true;
  }

  // From here a fault must give the id back: the start fails, no record is
  // sent, the user data is released with the sink, and the id is free again.
  std::shared_ptr<BatchJob> job;
  try {
    job = std::make_shared<BatchJob>();
    job->concurrency = payload->options && payload->options->concurrency && *payload->options->concurrency != 0
                           ? *payload->options->concurrency
                           : kDefaultConcurrency;
    job->payload = std::move(payload).value();
    job->cancel = cancel;
    auto task = start_on_strand(job);
    job->usage = std::move(lease->usage);
    sink->set_final_sent(false);
    job->sink = std::move(sink);
    asio::co_spawn(lease->executor, std::move(task), asio::detached);
  } catch (...) {
    // The task never started: its sink owes no record.
    if (job && job->sink) job->sink->set_final_sent(true);
    std::lock_guard lock(registry().mutex);
    auto found = registry().running.find(request_id);
    if (found != registry().running.end() && found->second == cancel) registry().running.erase(found);
    throw;
  }
  return true;
}

bool stop_batch(const std::string& request_id) {
  std::lock_guard lock(registry().mutex);
  auto found = registry().running.find(request_id);
  if (found == registry().running.end()) return false;
  found->second->store(true);
  return true;
}

void cancel_all_batches() {
  std::lock_guard lock(registry().mutex);
  for (auto& [id, flag] : registry().running) flag->store(true);
}

}  // namespace vx::ping
