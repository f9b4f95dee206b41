#pragma once
// A holder of one event-loop runtime (an io_context with its worker threads)
// that exists only while somebody uses it: built on the first acquire, kept
// while usages are out, dropped by an idle reaper thread once it has had no
// user for the idle time, and closed on demand with a bounded wait. The ping
// runtime and the server-selection runtime are two process-wide instances.
//
// Any thread may call any member. Lock order: callers that also hold the
// batch registry's lock take it first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"

namespace vx::ping {

class SharedRuntime {
 public:
  struct Settings {
    std::string name;         // the reaper thread is "<name>-reaper", cut to 15 bytes
    std::string worker_name;  // the runtime's worker threads, cut to 15 bytes
    std::chrono::milliseconds idle_timeout{30000};
    unsigned worker_threads = 2;
    std::function<void()> pre_shutdown;  // called just before the runtime is dropped
  };

  // One count of users; released by release() or by going away.
  class Usage {
   public:
    Usage() = default;
    Usage(Usage&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
    Usage& operator=(Usage&& other) noexcept {
      if (this != &other) {
        release();
        holder_ = std::exchange(other.holder_, nullptr);
      }
      return *this;
    }
    ~Usage() { release(); }
    void release();
    bool held() const { return holder_ != nullptr; }

   private:
    friend class SharedRuntime;
    explicit Usage(SharedRuntime* holder) : holder_(holder) {}
    SharedRuntime* holder_ = nullptr;
  };

  struct Lease {
    boost::asio::any_io_executor executor;  // valid while `usage` is held
    Usage usage;
  };

  explicit SharedRuntime(Settings settings);
  // Waits for a reaper thread; the runtime, if any, is dropped. Usages must
  // all be released first.
  ~SharedRuntime();
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Fails with code "runtime_closing" while a close is in progress, and with
  // "runtime_build_failed" when the event loop or its worker threads cannot
  // be made ("the runtime could not be built: <the system's text>").
  Result<Lease> acquire();
  bool closing() const;
  // False when a close is already in progress.
  bool begin_close();
  // Ends the close begun by begin_close: once no user is left (waiting at most
  // `limit`) the runtime is dropped and true is answered; otherwise the close
  // is given up, the runtime keeps running and false is answered.
  bool wait_and_drop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Observers for tests and diagnostics.
  bool has_runtime() const;
  std::uint64_t users() const;
  std::uint64_t builds() const;
  std::string reaper_thread_name() const;

 private:
  struct Runtime;
  void release_one();
  void reaper_loop();
  std::unique_ptr<Runtime> take_runtime_locked();
  Result<std::unique_ptr<Runtime>> build_runtime() const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool destroying_ = false;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  bool reaper_running_ = false;
  std::uint64_t users_ = 0;
  std::uint64_t builds_ = 0;
  std::unique_ptr<Runtime> runtime_;
};

// The ping runtime ("tcp-ping"): batch and single pings.
SharedRuntime& ping_runtime();
// The server-selection runtime ("server-selection"): line probes.
SharedRuntime& server_selection_runtime();

// `text` cut to the 15 bytes a Linux thread name holds.
std::string thread_name_of(std::string_view text);

}  // namespace vx::ping
