#include "net/dns/internal/engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "net/dns/internal/answer_cache.h"
#include "net/dns/internal/backoff.h"
#include "net/dns/internal/network.h"
#include "net/dns/internal/persisted_state.h"
#include "net/dns/internal/query.h"
#include "net/dns/internal/server_pool.h"

#ifndef VANTORIX_DNS_DEFAULT_SERVERS
#define VANTORIX_DNS_DEFAULT_SERVERS ""
#endif
#ifndef VANTORIX_DNS_ALTERNATE_SERVERS
#define VANTORIX_DNS_ALTERNATE_SERVERS ""
#endif

namespace vx::dns {
namespace {

class SystemClock final : public EngineClock {
 public:
  std::uint64_t wall_ms() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock& system_clock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

std::atomic<EngineClock*> installed_clock{nullptr};

std::mutex& jitter_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::function<double()>& jitter_override() {
  static auto* source = new std::function<double()>();
  return *source;
}
std::atomic<bool> jitter_overridden{false};

struct Settings {
  std::mutex lock;
  DnsEngineSettings value;
};
Settings& settings() {
  static Settings* s = [] {
    auto* out = new Settings();
    out->value.default_servers = parse_server_list_setting(VANTORIX_DNS_DEFAULT_SERVERS);
    for (auto& entry : parse_server_list_setting(VANTORIX_DNS_ALTERNATE_SERVERS)) {
      out->value.alternate_servers.push_back(std::move(entry.server));
    }
    return out;
  }();
  return *s;
}

struct NetworkMonitorState {
  std::mutex lock;
  std::uint64_t epoch = 0;
  NetworkSessions sessions;
};
NetworkMonitorState& monitor_state() {
  static NetworkMonitorState* state = new NetworkMonitorState();
  return *state;
}

thread_local bool resolver_runtime_thread = false;

}  // namespace

EngineClock& engine_clock() {
  EngineClock* clock = installed_clock.load();
  return clock ? *clock : system_clock();
}

void set_engine_clock(EngineClock* clock) { installed_clock.store(clock); }

double jitter_fraction() {
  if (jitter_overridden.load()) {
    std::lock_guard lock(jitter_mutex());
    if (jitter_override()) return jitter_override()();
  }
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

void set_jitter_source(std::function<double()> source) {
  std::lock_guard lock(jitter_mutex());
  jitter_overridden.store(static_cast<bool>(source));
  jitter_override() = std::move(source);
}

std::vector<DnsServerEntry> parse_server_list_setting(std::string_view text) {
  std::vector<DnsServerEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    if (end == pos) break;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    DnsServerEntry entry;
    const auto equals = word.find('=');
    unsigned order = 0;
    bool numeric = equals != std::string_view::npos && equals > 0 && equals <= 3;
    for (std::size_t i = 0; numeric && i < equals; ++i) {
      numeric = word[i] >= '0' && word[i] <= '9';
      order = order * 10 + static_cast<unsigned>(word[i] - '0');
    }
    if (numeric && order <= 255) {
      entry.order = static_cast<std::uint8_t>(order);
      word.remove_prefix(equals + 1);
    }
    entry.server = std::string(word);
    out.push_back(std::move(entry));
  }
  return out;
}

DnsEngineSettings dns_engine_settings() {
  auto& s = settings();
  std::lock_guard lock(s.lock);
  return s.value;
}

void set_dns_engine_settings(DnsEngineSettings value) {
  {
    auto& s = settings();
    std::lock_guard lock(s.lock);
    s.value = std::move(value);
  }
  // Clients built with the old trust anchor must not serve later queries.
  clear_query_clients();
}

std::vector<std::string> default_candidate_servers() {
  auto entries = dns_engine_settings().default_servers;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DnsServerEntry& a, const DnsServerEntry& b) { return a.order < b.order; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.server));
  return out;
}

std::vector<std::string> alternate_candidate_servers() { return dns_engine_settings().alternate_servers; }

std::unique_lock<std::mutex> lock_network_monitor() { return std::unique_lock(monitor_state().lock); }

std::uint64_t network_epoch_locked() { return monitor_state().epoch; }

std::uint64_t advance_network_epoch_locked() {
  auto& state = monitor_state();
  if (state.epoch == std::numeric_limits<std::uint64_t>::max()) throw EngineFault("network epoch exhausted");
  return ++state.epoch;
}

NetworkSessions& network_sessions_locked() { return monitor_state().sessions; }

void clear_engine_state_locked() {
  clear_answer_cache();
  clear_domain_backoff();
  clear_query_clients();
  clear_server_pool();
  clear_persisted_state();
}

void api_client_dns_reset_state() {
  auto lock = lock_network_monitor();
  advance_network_epoch_locked();
  clear_engine_state_locked();
}

std::uint64_t current_network_version() {
  auto lock = lock_network_monitor();
  return network_epoch_locked();
}

void mark_resolver_runtime_thread() {
  resolver_runtime_thread = true;
  pthread_setname_np(pthread_self(), "resolver-worker");
}

bool on_resolver_runtime_thread() { return resolver_runtime_thread; }

void refuse_on_resolver_runtime() {
  if (resolver_runtime_thread) {
    throw EngineFault("blocking DNS engine call on a resolver-worker thread");
  }
}

}  // namespace vx::dns
