#pragma once

#include <cstdint>

namespace vx::diagnostics::bundle {

// The four limits of one diagnostic archive.
struct ArchiveLimits {
  std::uint64_t max_entry_bytes = 0;    // largest uncompressed size of one entry
  std::uint64_t max_entries = 0;        // most entries (never more than 256 are read or written)
  std::uint64_t max_archive_bytes = 0;  // largest archive file
  std::uint64_t max_total_bytes = 0;    // largest sum of the entries' uncompressed sizes
  bool operator==(const ArchiveLimits&) const = default;
};

// The limits of bundle archives; the manifest is always read under them.
inline constexpr ArchiveLimits kBundleArchiveLimits{2097152, 256, 41943040, 50331648};

// The largest archive the input checks accept (40 MiB).
inline constexpr std::uint64_t kMaxBundleArchiveBytes = 41943040;

}  // namespace vx::diagnostics::bundle
