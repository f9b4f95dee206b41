// Any bytes as the host's system snapshot: five statuses in all, and every
// section registered as a snapshot holds one JSON object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/json_reader.h"
#include "diagnostics/sources/plan/collection_plan.h"

using namespace vx::diagnostics::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SourceRegistry registry;
  std::vector<SnapshotSource> snapshots;
  std::vector<SourceStatus> presets;
  auto statuses = collect_system_snapshot(registry, snapshots, presets, [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(size, capacity);
    std::memcpy(buffer, data, n);
    return static_cast<std::int64_t>(size);
  });
  if (!statuses.ok()) return 0;
  if (statuses->size() + presets.size() != 5 || snapshots.size() != statuses->size()) std::abort();
  for (const auto& snapshot : snapshots) {
    vx::json::JsonReader reader(snapshot.data);
    Json value;
    if (!reader.read_value(value) || !reader.finish() || !value.is_object()) std::abort();
  }
  return 0;
}
