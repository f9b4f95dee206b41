#pragma once
// The one operation that reads a source file whole: it refuses a file that is
// a link (or no regular file), that is not the file that was opened, that
// changed while it was read, or that is larger than 1 MiB.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::bundle {

inline constexpr std::uint64_t kStableReadLimit = 1048576;

// What the collection noted when it opened the file.
struct StableReadInput {
  int fd = -1;                      // the open file (borrowed)
  std::uint64_t expected_size = 0;  // size when opened
  std::uint64_t volume = 0;         // st_dev when opened
  std::uint64_t file_index = 0;     // st_ino when opened
  std::int64_t last_write_time = 0; // st_mtim in nanoseconds since the epoch, when opened
  bool changed = false;             // a change was already seen
};

// A source-level outcome: the source gets this state (and is not archived).
struct SourceOutcome {
  SourceState state = SourceState::kReadError;
  bool over_limit = false;  // truncated because the file was above 1 MiB
  std::optional<std::int64_t> os_error;
  bool operator==(const SourceOutcome&) const = default;
};

// The file's bytes or a source outcome; a job-level error ("cancelled",
// "clock_regressed", "deadline_exceeded") ends the whole collection.
using StableRead = std::variant<std::string, SourceOutcome>;
BundleResult<StableRead> read_stable_source_file(const StableReadInput& input, const JobClock& clock);

// The same read under the name the collection sources use.
inline BundleResult<StableRead> check_unsafe_source_file(const StableReadInput& input, const JobClock& clock) {
  return read_stable_source_file(input, clock);
}

// What a source opened now would note: size, identity and write time.
BundleResult<StableReadInput> describe_open_file(int fd);

}  // namespace vx::diagnostics::bundle
