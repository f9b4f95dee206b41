// The session file log's hot paths beside their floors, in one run:
// - file_log_submit_line from 1, 4 and 16 threads, the producers taking the
//   queued records in turns, against a mutex plus fwrite of the same lines
//   (the usual locked logger); the drop rate is reported;
// - the same submissions to a real session, whose writer takes lines about
//   once a second: the cost of the refusal path and its drop rate;
// - the writer's batch of 512 records (retention, segment, rotation
//   included) against write(2) of the same lines, one call per line and one
//   call for the whole batch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/session_log.h"
#include "diagnostics/file_log/session_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::diagnostics::file_log;

const fs::path& bench_folder() {
  static const fs::path folder = vx::bench::make_bench_folder("vx-file-log-bench");
  return folder;
}

// A logger line of the usual length (about 120 bytes).
const std::string& sample_line() {
  static const std::string line =
      "2024-06-11T18:00:00.123+08:00 INFO  [rizav_service_client] request finished status=200 elapsed_ms=41";
  return line;
}

// A queue with no writer thread: the producers take its records themselves,
// one at a time, whenever half of it is full. Their figure therefore holds the
// taking too, as the floor's holds fwrite's buffering, and no consumer thread
// has to be scheduled on a busy machine to keep the queue from filling.
struct DrainedQueue {
  DrainedQueue() : queue(std::make_shared<internal::SessionWriterQueue>(kQueueByteBudget)), link(queue) {}
  std::shared_ptr<internal::SessionWriterQueue> queue;
  SessionWriterLink link;
  std::mutex taker;  // the queue has one consumer at a time
};

DrainedQueue& drained() {
  static auto* queue = new DrainedQueue();
  return *queue;
}

void take_queued(DrainedQueue& q) {
  if (q.queue->queued_lines() < kQueueLineLimit / 2) return;
  std::unique_lock lock(q.taker, std::try_to_lock);
  if (!lock) return;
  std::uint64_t lines = 0, bytes = 0;
  while (q.queue->claimed() > q.queue->taken()) {
    bytes += q.queue->take_next().size();
    ++lines;
  }
  if (lines > 0) q.queue->settle(lines, bytes);
}

void report(benchmark::State& state, std::int64_t accepted, std::int64_t refused) {
  const double total = static_cast<double>(accepted + refused);
  state.counters["drop_rate"] =
      benchmark::Counter(total > 0 ? static_cast<double>(refused) / total : 0, benchmark::Counter::kAvgThreads);
}

void BM_FileLogSubmitLine(benchmark::State& state) {
  auto& q = drained();
  std::int64_t accepted = 0, refused = 0;
  for (auto _ : state) {
    if (file_log_submit_line(q.link, sample_line())) {
      ++accepted;
    } else {
      ++refused;
    }
    take_queued(q);
  }
  report(state, accepted, refused);
}
BENCHMARK(BM_FileLogSubmitLine)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The floor: one lock and a buffered write per line.
struct LockedFile {
  LockedFile() : file(std::fopen((bench_folder() / "floor.log").c_str(), "a")) {}
  std::mutex mutex;
  std::FILE* file;
};

void BM_FileLogSubmitLineFloorMutexFwrite(benchmark::State& state) {
  static auto* floor = new LockedFile();
  for (auto _ : state) {
    std::lock_guard lock(floor->mutex);
    std::fwrite(sample_line().data(), 1, sample_line().size(), floor->file);
    std::fputc('\n', floor->file);
  }
}
BENCHMARK(BM_FileLogSubmitLineFloorMutexFwrite)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_FileLogSubmitLineToASession(benchmark::State& state) {
  static const FileLogHandle handle = [] {
    auto opened = open_file_log_session(bench_folder() / "session-logs", "00000000-0000-4000-8000-00000000be0c");
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
  }();
  std::int64_t accepted = 0, refused = 0;
  for (auto _ : state) {
    if (file_log_submit_line(*handle.link, sample_line())) {
      ++accepted;
    } else {
      ++refused;
    }
  }
  report(state, accepted, refused);
}
BENCHMARK(BM_FileLogSubmitLineToASession)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

std::vector<std::string> batch() {
  std::vector<std::string> records(kQueueLineLimit, sample_line() + "\n");
  return records;
}

void BM_SessionWriterBatch512(benchmark::State& state) {
  const auto root = bench_folder() / "writer";
  SessionLogWriter writer;
  writer.session_id = "00000000-0000-4000-8000-0000000000b1";
  writer.sessions_folder = root / "sessions";
  writer.active_segment = writer.sessions_folder / writer.session_id / "app.log";
  fs::create_directories(writer.active_segment.parent_path());
  const auto records = batch();
  for (auto _ : state) {
    if (!write_session_records(writer, records).ok()) state.SkipWithError("write step failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records.size() * records[0].size()));
}
BENCHMARK(BM_SessionWriterBatch512)->UseRealTime();

void BM_SessionWriterBatch512FloorWritePerLine(benchmark::State& state) {
  const auto records = batch();
  const auto path = bench_folder() / "floor-lines.log";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (const auto& record : records) {
      if (::write(fd, record.data(), record.size()) < 0) state.SkipWithError("write failed");
    }
    ::close(fd);
    if (fs::file_size(path) > kSegmentLimitBytes) fs::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records.size() * records[0].size()));
}
BENCHMARK(BM_SessionWriterBatch512FloorWritePerLine)->UseRealTime();

void BM_SessionWriterBatch512FloorOneWrite(benchmark::State& state) {
  std::string joined;
  for (const auto& record : batch()) joined += record;
  const auto path = bench_folder() / "floor-batch.log";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (::write(fd, joined.data(), joined.size()) < 0) state.SkipWithError("write failed");
    ::close(fd);
    if (fs::file_size(path) > kSegmentLimitBytes) fs::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined.size()));
}
BENCHMARK(BM_SessionWriterBatch512FloorOneWrite)->UseRealTime();

}  // namespace
