#pragma once
// What every part of the engine shares: the internal stop, the clock and
// jitter (replaceable by tests), the server lists, the network-monitor lock
// with the network epoch, and the resolver runtime's thread rule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vx::dns {

// An internal stop (a counter at its maximum, a blocking call on the
// resolver runtime, an unexpected condition). The C entries catch it and
// answer with their fault document.
class EngineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one message of every fault document.
inline constexpr std::string_view kEngineFaultMessage = "DNS engine internal error";

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  // Milliseconds since 1970; 0 while the clock reads earlier.
  virtual std::uint64_t wall_ms() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // The waits between resolve rounds.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

EngineClock& engine_clock();
// Tests install a fake clock; null restores the system clock.
void set_engine_clock(EngineClock* clock);

// A fraction uniformly in [0, 1) from a per-thread generator. Tests may fix
// the source (null restores the generator).
double jitter_fraction();
void set_jitter_source(std::function<double()> source);

// The server lists, a build setting (VANTORIX_DNS_DEFAULT_SERVERS,
// VANTORIX_DNS_ALTERNATE_SERVERS) that tests point at local peers, and an
// extra trust anchor (PEM) for DNS over TLS and HTTPS beside the system's.
struct DnsServerEntry {
  std::string server;
  std::uint8_t order = 0;
};
struct DnsEngineSettings {
  std::vector<DnsServerEntry> default_servers;
  std::vector<std::string> alternate_servers;
  std::string extra_trust_anchor_pem;
};
DnsEngineSettings dns_engine_settings();
void set_dns_engine_settings(DnsEngineSettings settings);
// "ORDER=SERVER" words separated by blanks; a word without "=" has order 0.
std::vector<DnsServerEntry> parse_server_list_setting(std::string_view text);
// The default list sorted by order key (stable), keys dropped.
std::vector<std::string> default_candidate_servers();
std::vector<std::string> alternate_candidate_servers();

// The network-monitor lock: the outermost lock of the engine.
std::unique_lock<std::mutex> lock_network_monitor();
// The network epoch; the caller holds the network-monitor lock.
std::uint64_t network_epoch_locked();
// Adds 1 ("network epoch exhausted" at the maximum); the caller holds the lock.
std::uint64_t advance_network_epoch_locked();
// The clears of a network change and of the engine reset, in their order:
// answer cache, domain backoff, query clients, server pool, state file.
// The caller holds the network-monitor lock.
void clear_engine_state_locked();
// Epoch plus one and the clears above, under the lock.
void api_client_dns_reset_state();

// Marks the calling thread as one of the resolver runtime's workers.
void mark_resolver_runtime_thread();
bool on_resolver_runtime_thread();
// A blocking engine call on a runtime worker would wait for itself: stop.
void refuse_on_resolver_runtime();

}  // namespace vx::dns
