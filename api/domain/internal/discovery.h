#pragma once
// The discovery's parts, for this folder's sources, tests and fuzzers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/domain/domain.h"

namespace vx::domain::internal {

// A failure of the network sources.
struct DiscoveryFailure {
  enum class Kind : std::uint8_t { kMessage, kNoValidDomains, kCode, kCancelled } kind = Kind::kMessage;
  std::string message;
  std::vector<std::string> details;  // the message kind's: what lies behind the message
  std::string text() const;

  // A failure that has only a message.
  static DiscoveryFailure plain(std::string message);
  // The remote source without a list to fetch.
  static DiscoveryFailure client_not_initialized();
};

// A list of domains, or an error message.
using RefreshResult = std::variant<std::vector<std::string>, std::string>;

// One started discovery, shared by the slot, its start and its tasks.
struct DiscoveryState {
  std::shared_ptr<DomainCacheStorage> cache;  // the shared cache state and its keys
  async::WatchPublisher<bool> ready;
  async::WatchPublisher<RefreshResult> refresh;
  async::TaskTracker tracker;  // its stop signal is the discovery's
  std::mutex periodic_mutex;
  bool remote_periodic = false;
  bool api_periodic = false;
  // One refresh of a source at a time, whoever asks (the start, the
  // periodic refresh, "discoverDomains"): two would fetch the same list and
  // record their runs over each other.
  async::AsyncMutex remote_turn;
  async::AsyncMutex api_turn;
  async::AsyncMutex& refresh_turn(SourceKind kind) { return kind == SourceKind::kRemote ? remote_turn : api_turn; }
};

struct LoadedCache {
  DomainCacheState state;
  std::string document_key;
  std::string current_key;
};
DomainResult<LoadedCache> load_domain_cache(const nlohmann::ordered_json& request);

struct StartLists {
  std::vector<std::string> reserve;
  std::vector<std::string> builtin;
  std::vector<std::string> stored;
  std::optional<std::string> fixed_current;
  std::vector<std::string> fallback_request;  // "fallbackDomains" as given
  std::vector<std::string> discovered;
  std::vector<std::string> merged;
  std::vector<std::string> primary;
  std::vector<std::string> fallback;
};
DomainResult<StartLists> build_start_lists(const nlohmann::ordered_json& request, const DomainCacheState& state);
void finish_start_lists(StartLists& lists, const std::optional<std::vector<std::string>>& discovered);
nlohmann::ordered_json build_start_command(const StartLists& lists, const DomainCacheState& state,
                                           std::uint64_t network_version);

// Ready, or why not: "direct_egress_unavailable" or cancelled.
boost::asio::awaitable<std::optional<DiscoveryFailure>> wait_for_direct_egress(const DomainClock& clock,
                                                                               std::chrono::nanoseconds timeout,
                                                                               async::CancellationToken stop);
// The texts of a list body: a JSON array of strings, or lines of texts
// separated by "|", "," or "+".
std::vector<std::string> read_domain_list_body(std::string_view body);

boost::asio::awaitable<DomainResult<std::vector<std::string>>> run_source_refresh(
    std::shared_ptr<DiscoveryState> state, SourceKind kind);
boost::asio::awaitable<void> periodic_source_refresh(std::shared_ptr<DiscoveryState> state, SourceKind kind);
bool is_source_refresh_due(const DiscoveryState& state, SourceKind kind, bool short_interval);
std::shared_ptr<DiscoveryState> current_discovery();
boost::asio::awaitable<DomainResult<DomainOutcome>> start_domain_discovery(nlohmann::ordered_json request);

}  // namespace vx::domain::internal
