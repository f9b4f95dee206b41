#pragma once
// Batch pings: many TCP targets in one request, pinged at most `concurrency`
// at a time on the ping runtime, one JSON record per finished target as soon
// as it is done and exactly one final record (done: true) per accepted batch.
// A process-wide registry keeps the running batches by request id so they
// can be stopped one by one or all at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "selection/ping/tcp_ping.h"

namespace vx::ping {

struct BatchPingTarget {
  std::optional<std::string> key;
  std::optional<std::string> host;
  std::optional<std::string> ip;  // used when host is absent or blank
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> count;
  std::optional<std::uint64_t> timeout_ms;
};

struct BatchPingOptions {
  std::optional<std::uint32_t> count;        // for targets without their own
  std::optional<std::uint64_t> timeout_ms;   // for targets without their own
  std::optional<std::uint32_t> concurrency;  // absent or 0: 6
};

struct StartBatchPayload {
  std::vector<BatchPingTarget> targets;
  std::optional<BatchPingOptions> options;
};

// {"targets": [...], "options": {...}} or [targets, options]; records may be
// arrays of their values too. Integers are plain (no fraction or exponent)
// within their range; unknown keys are skipped; anything else fails.
Result<StartBatchPayload> read_start_batch_payload(std::string_view text);

// One record as the batch hands it to its callback.
struct BatchPingResult {
  std::string request_id;
  std::optional<std::string> key;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::uint32_t total_count = 0;
  std::uint32_t success_count = 0;
  std::optional<double> avg_time;
  std::optional<std::string> resolved_addr;
  bool success = false;
  bool done = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<AttemptTimes> attempts_ms;
  std::optional<double> jitter_ms;  // written only when present
  std::optional<double> loss_rate;  // written only when present
};

// [12.5,null,...]: one entry per attempt, null for a failed one.
void write_attempt_times(std::string& out, const AttemptTimes& attempts);

// Compact JSON, keys in the record's fixed order; non-finite numbers as null.
std::string write_batch_ping_result(const BatchPingResult& record);

// The target record of one finished ping (`outcome`) or of a target without
// an address or port (no outcome).
BatchPingResult target_record(std::string request_id, std::optional<std::string> key,
                              std::optional<std::string> host, std::optional<std::uint16_t> port,
                              std::uint32_t count, const Result<PingStats>* outcome, bool cancelled);

using BatchResultCallback = void (*)(const char* json, void* user_data);
using BatchUserDataFree = void (*)(void* user_data);

// Starts a batch. False: not accepted (payload refused, or the ping runtime
// refused); the callback is never called and `free_user_data` has run. True:
// the batch runs on (records arrive on ping runtime threads), or it was
// refused with one refusal record delivered here before returning (request
// id already running, or the runtime closing). `free_user_data` runs exactly
// once, after the last callback.
bool start_batch(std::string request_id, std::string_view payload, BatchResultCallback callback, void* user_data,
                 BatchUserDataFree free_user_data);
// Sets the stop flag of the running batch with this id; false when none runs.
bool stop_batch(const std::string& request_id);
// Sets every running batch's stop flag.
void cancel_all_batches();

}  // namespace vx::ping
