#pragma once
// Source files: the registry the collection plans from, the plan that opens
// every registered file once before a byte is read, and the reading of one
// planned text file from its end within its byte limit.
//
// Opening walks the relative path component by component with
// openat(O_NOFOLLOW) from the held root descriptor and compares each
// handle's final path (readlink of /proc/self/fd/N) with the path expected
// from the root's, so no link, ".." or swapped folder leads out of the root.
// Files are then read only through these handles: a file swapped after
// planning is seen by its identity (st_dev, st_ino), a changed one by its
// size and last write time (statx, 100-ns units).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/stable_read.h"
#include "diagnostics/sources/collection_model.h"

namespace vx::diagnostics::sources {

inline constexpr std::uint64_t kCollectionSeconds = bundle::kCollectionBudgetSeconds;

// ---- Registry ----
struct RegisteredFile {
  std::uint64_t byte_limit = 0;
  std::string relative_path;  // components joined with "/"
};
struct FileRegistration {
  std::string root;  // absolute folder
  std::vector<RegisteredFile> files;
};
struct SnapshotRegistration {
  std::uint64_t largest = 0;
};
using Registration = std::variant<FileRegistration, SnapshotRegistration>;

inline constexpr std::size_t kMaxRegisteredFiles = 16;
inline constexpr std::uint64_t kMaxRegisteredFileBytes = 2097152;
inline constexpr std::uint64_t kMaxRegisteredSnapshotBytes = 65536;

// Source id to registration, in id order. Both inserts refuse with
// "source_registration" (InvalidInput): an id already present or outside
// 1 to 64 of [A-Za-z0-9._-]; for files a folder that is not absolute or
// holds a "." or ".." component, no file or more than 16, a component of a
// file's path that is not 1 to 512 of [A-Za-z0-9 ._-] (no leading or
// trailing space, not "." or ".."), two equal paths, or a byte limit outside
// 1 B to 2 MiB; for snapshots a largest size outside 1 B to 64 KiB.
class SourceRegistry {
 public:
  BundleStatus insert_file_source(const std::string& id, FileRegistration registration);
  BundleStatus insert_snapshot(const std::string& id, std::uint64_t largest);
  bool contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }
  const std::map<std::string, Registration, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Registration, std::less<>> entries_;
};

// ---- Plan ----
struct FileIdentity {
  std::uint64_t file_index = 0;  // st_ino
  std::uint64_t volume = 0;      // st_dev
  auto operator<=>(const FileIdentity&) const = default;
};

struct OpenedSourceFile {
  std::uint64_t size_at_open = 0;
  UniqueFd file;
  std::vector<SourceFileRef> references;  // first one first
  FileIdentity identity;
  std::int64_t last_write_time = 0;  // 100-ns units since 1970
  std::int64_t last_write_ns = 0;    // the same instant in nanoseconds
  std::uint64_t byte_limit = 0;      // the smallest of its references
  bool changed = false;              // a later reference saw another size or time
};

struct FailedSourceFile {
  SourceState state = SourceState::kReadError;
  SourceFileRef ref;
  std::optional<std::int32_t> os_error;
};

struct SourcePlan {
  std::vector<OpenedSourceFile> opened;
  std::vector<FailedSourceFile> failed;
  std::map<std::string, std::uint64_t, std::less<>> snapshots;  // id to largest size
};

// Opens every file of the registry once; only the job's time check fails
// the plan, every other problem becomes a failed file.
BundleResult<SourcePlan> plan_source_files(const SourceRegistry& registry, const bundle::JobClock& job);

// `name` under `dir_fd` (AT_FDCWD for a path) without following a link, for
// reading: "unsafe_source_file" (InvalidData) for a link, a folder where a
// file is expected or the reverse, or anything but a regular file or folder.
BundleResult<UniqueFd> open_checked(int dir_fd, const std::string& name, bool expect_directory);
// readlink of /proc/self/fd/N; 32768 UTF-16 units or more is "unsafe_source_file".
BundleResult<std::string> final_path_of_handle(int fd);
BundleResult<FileIdentity> file_identity_of_handle(int fd);

// ---- Reading one planned text file ----
struct ReadCounters {
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t records = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t skipped_lines = 0;
};
struct FileRead {
  SourceOutcome outcome;
  ReadCounters counters;
};

// Receives one whole line with its line feed; answers how many bytes it took.
using LineSink = std::function<BundleResult<std::size_t>(std::string_view)>;

// The last `byte_limit` bytes up to the planned size, line by line into the
// sink. Errors: the job's time check, or the sink's failure; everything the
// file does is folded into the outcome.
BundleResult<FileRead> read_source_file(const OpenedSourceFile& file, const LineSink& sink, const bundle::JobClock& job);
BundleStatus check_collection_deadline(const bundle::JobClock& job);
// Byte-wise ascending, without repeats.
std::vector<std::string> distinct_source_ids(const std::vector<SourceFileRef>& references);
std::set<std::string> runtime_session_ids(const std::vector<SessionRef>& sessions);

// What the whole-document read of the collector needs to know of a planned file.
bundle::StableReadInput stable_read_input(const OpenedSourceFile& file);

}  // namespace vx::diagnostics::sources
