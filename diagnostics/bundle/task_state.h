#pragma once
// The collector's persisted state, "task-state.json": one `Snapshot`, at most
// 128 KiB, replaced only through "task-state.part" and a rename (file and
// folder flushed), and loaded once at start, when whatever the previous run
// left unfinished is settled.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::bundle {

inline constexpr std::size_t kTaskStateLimit = 131072;
inline constexpr std::string_view kTaskStateFileName = "task-state.json";
inline constexpr std::string_view kTaskStatePartName = "task-state.part";

// The archive found published when the collector starts, with its sources.
struct PublishedArchive {
  ArchiveResult result;
  std::vector<SourceStatus> sources;
};

// fsync of an open folder: 0 or the errno.
using FolderSync = std::function<int(int folder_fd)>;

// Stores the snapshot. After a failure "task-state.json" is as it was. Once
// the rename is done the new state is stored: a flush of the folder that
// fails after it is logged (WARN "task state folder not flushed"), not
// reported as a failed store. `sync` empty: the system's fsync.
BundleStatus write_task_state(const std::filesystem::path& state_folder, const Snapshot& snapshot,
                              const FolderSync& sync = {});

// Loads, settles and stores the state: a missing, oversized (logged) or
// unparsable (logged) file gives a fresh state; every load starts a new
// context at revision 0; a job left publishing or completed with the archive
// found published becomes completed with it, any other unfinished job (and a
// completed one whose archive is not the one published) becomes failed
// "interrupted".
BundleResult<Snapshot> read_task_state(const std::filesystem::path& state_folder,
                                       const std::optional<PublishedArchive>& published,
                                       const WallClock& wall_clock = system_wall_clock());

}  // namespace vx::diagnostics::bundle
