#pragma once
// Test helpers for batches: a collector to hand tcp_ping_start_batch as user
// data, and the outside check of the records it gathered.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "selection/ping/ping_entries.h"
#include "testing/peers/peers.h"

namespace vx::ping::test {

struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> records;
  int frees = 0;
  int records_after_free = 0;

  static void on_record(const char* json, void* self) {
    auto* collector = static_cast<Collector*>(self);
    std::lock_guard lock(collector->mutex);
    if (collector->frees != 0) ++collector->records_after_free;
    collector->records.emplace_back(json);
    collector->changed.notify_all();
  }
  static void on_free(void* self) {
    auto* collector = static_cast<Collector*>(self);
    std::lock_guard lock(collector->mutex);
    ++collector->frees;
    collector->changed.notify_all();
  }

  bool start(const std::string& id, const std::string& payload) {
    return tcp_ping_start_batch(id.c_str(), payload.c_str(), &on_record, this, &on_free);
  }
  bool wait_freed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return frees != 0; });
  }
  bool wait_records(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return records.size() >= count; });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return records;
  }
};

// Runs batch_records_check.py over the records; empty when it passes,
// otherwise its complaint.
inline std::string check_records_outside(const std::vector<std::string>& records) {
  vx::testing::TempDir folder("vx-batch-check");
  std::string text;
  for (const auto& record : records) text += record + "\n";
  if (!vx::testing::write_text_file(folder.path() / "records.jsonl", text).ok()) return "cannot write records";
  platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("python3");
  spec.arguments = {std::string(VANTORIX_SOURCE_DIR) + "/selection/ping/batch_records_check.py",
                    (folder.path() / "records.jsonl").string()};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  if (!outcome.ok()) return outcome.error().message;
  if (outcome->exit_code != 0) return outcome->standard_output + outcome->standard_error;
  return {};
}

}  // namespace vx::ping::test
