#include "selection/ping/ping_entries.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "selection/ping/batch_ping.h"
#include "selection/ping/shared_runtime.h"
#include "selection/ping/task_set.h"

namespace vx::ping {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoppedText = "the ping was stopped: the ping runtime is shutting down";
constexpr auto kShutdownWait = std::chrono::seconds(5);

// Single pings in flight, so a shutdown can end them too (a single ping may
// otherwise run ten million attempts and hold the runtime past the close).
class SinglePings {
 public:
  struct Entry {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  std::uint64_t add(Entry entry) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    entries_.emplace(id, std::move(entry));
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) stop(entry);
  }
  static void stop(const Entry& entry) {
    // The signal belongs to the ping's strand: emitted there, never here.
    asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

SinglePings& single_pings() {
  static SinglePings* instance = new SinglePings;
  return *instance;
}

std::string single_ping_result(const Result<PingStats>& outcome, std::uint32_t count) {
  std::string out = "{\"ok\":";
  if (outcome.ok()) {
    const PingStats& stats = *outcome;
    out += "true,\"totalCount\":" + std::to_string(stats.total_attempts);
    out += ",\"successCount\":" + std::to_string(stats.success_count);
    out += ",\"avgTime\":";
    json::append_json_double(out, stats.average_ms);
    out += ",\"resolvedAddr\":";
    json::append_json_string(out, ip_text(stats.resolved.address()));
    out += ",\"error\":null,\"attemptsMs\":";
    write_attempt_times(out, stats.attempts);
    if (stats.jitter_ms) {
      out += ",\"jitterMs\":";
      json::append_json_double(out, *stats.jitter_ms);
    }
    out += ",\"lossRate\":";
    json::append_json_double(out, stats.loss_rate);
  } else {
    const std::uint32_t total = count == 0 ? 1 : std::min(count, kMaxPingAttempts);
    out += "false,\"totalCount\":" + std::to_string(total);
    out += ",\"successCount\":0,\"avgTime\":null,\"resolvedAddr\":null,\"error\":";
    json::append_json_string(out, outcome.error().message);
    out += ",\"attemptsMs\":null";
  }
  out.push_back('}');
  return out;
}

bool is_abort(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

char* run_single_ping(const char* host, std::uint16_t port, std::uint32_t count, std::uint64_t timeout_ms) {
  std::string host_text;
  if (host != nullptr && is_valid_utf8(host)) host_text = host;
  auto lease = ping_runtime().acquire();
  if (!lease.ok()) return nullptr;
  auto strand = asio::make_strand(lease->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = finished->get_future();
  auto ping = [](PingRequest request) -> asio::awaitable<std::string> {
    const std::uint32_t count = request.count;
    auto pinging = tcp_ping_host(std::move(request));
    Result<PingStats> outcome = co_await std::move(pinging);
    co_return single_ping_result(outcome, count);
  };
  asio::co_spawn(strand, cancellation_safe(ping(PingRequest{host_text, port, count, timeout_ms})),
                 asio::bind_cancellation_slot(signal->slot(), [finished, signal, count](std::exception_ptr fault,
                                                                                      std::string text) {
                   // Only a stop ends the ping with an abort; any other fault
                   // (memory that ran out) left no result to answer.
                   if (!fault) {
                     finished->set_value(std::move(text));
                   } else if (is_abort(fault)) {
                     finished->set_value(single_ping_result(make_error("ping_stopped", std::string(kStoppedText)), count));
                   } else {
                     finished->set_value(std::nullopt);
                   }
                 }));
  // Listed only now: a stop posted to the strand then comes after the ping's
  // start. A shutdown that began before it was listed did not see it.
  const std::uint64_t id = single_pings().add({strand, signal});
  if (ping_runtime().closing()) SinglePings::stop({strand, signal});

  std::optional<std::string> text = result.get();
  single_pings().remove(id);
  lease->usage.release();
  return text ? ffi_into_c_string(*text) : nullptr;
}

}  // namespace
}  // namespace vx::ping

extern "C" char* tcp_ping_start(const char* host, std::uint16_t port, std::uint32_t count, std::uint64_t timeout_ms) {
  return vx::ffi_guard([&] { return vx::ping::run_single_ping(host, port, count, timeout_ms); },
                       []() -> char* { return nullptr; });
}

extern "C" bool tcp_ping_start_batch(const char* request_id, const char* payload, TcpPingResultCallback callback,
                                     void* user_data, TcpPingUserDataFree free_user_data) {
  if (free_user_data == nullptr) return false;
  // Whatever happens below, the user data is released exactly once.
  bool released = false;
  auto release = [&] {
    if (!released) {
      released = true;
      free_user_data(user_data);
    }
  };
  return vx::ffi_guard(
      [&] {
        auto id = vx::ffi_trimmed_c_str(request_id);
        auto text = vx::ffi_trimmed_c_str(payload);
        if (!id || !text || callback == nullptr) {
          release();
          return false;
        }
        // From here on the batch engine owns the release.
        released = true;
        return vx::ping::start_batch(std::move(*id), *text, callback, user_data, free_user_data);
      },
      [&] {
        release();
        return false;
      });
}

extern "C" bool tcp_ping_stop_batch(const char* request_id) {
  return vx::ffi_guard(
      [&] {
        auto id = vx::ffi_trimmed_c_str(request_id);
        return id && vx::ping::stop_batch(*id);
      },
      [] { return false; });
}

void vx::ping::stop_pings_for_exit() {
  vx::ffi_guard(
      [] {
        (void)ping_runtime().begin_close();
        cancel_all_batches();
        single_pings().stop_all();
      },
      [] {});
}

extern "C" void tcp_ping_shutdown(void) {
  vx::ffi_guard(
      [] {
        auto& runtime = vx::ping::ping_runtime();
        if (!runtime.begin_close()) return;
        vx::ping::cancel_all_batches();
        vx::ping::single_pings().stop_all();
        (void)runtime.wait_and_drop(vx::ping::kShutdownWait);
      },
      [] {});
}
