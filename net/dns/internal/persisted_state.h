#pragma once
// The state file: the preferred servers and weights of the pool, kept
// across restarts for the current network only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vx::dns {

struct PersistedPayload {
  std::uint32_t version = 1;
  std::uint64_t updated_at = 0;  // ms since 1970
  std::vector<std::pair<std::string, std::string>> preferred_by_domain;  // newest first
  std::vector<std::pair<std::string, std::int32_t>> weight_by_server;
};

inline constexpr std::uint64_t kPersistedStateMaxAgeMs = 86'400'000;

// Object form (any member order, unknown members skipped, no repeats, all
// four required) or the four-element array form; only white space after it.
Result<PersistedPayload> read_persisted_payload(std::string_view text);
// One compact object, members in the fixed order.
std::string write_persisted_payload(const PersistedPayload& payload);
// The path with its extension replaced by "json.tmp" (appended after a dot
// when the file name has none, or only a leading one).
std::filesystem::path temporary_state_path(const std::filesystem::path& path);

void save_persisted_state(std::uint64_t epoch);
// The caller holds the network-monitor lock (the resolve's epoch still holds).
void load_persisted_state();
void clear_persisted_state();
// The path change: the text stored as the path, as given.
void configure_state_path(std::string_view text);

// For tests: the configured path and the state-loaded flag.
std::optional<std::filesystem::path> configured_state_path();
bool state_loaded_flag();

}  // namespace vx::dns

namespace vx::dns {
// Tests only: clears the state-loaded flag, as a path change does in a
// process whose network never changed, so the next resolve loads the file.
void rearm_state_load_for_tests();
}  // namespace vx::dns
