#include "diagnostics/sources/plan/collection_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <set>

#include "common/json_writer.h"
#include "common/saturating_time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/same_path.h"
#include "diagnostics/sources/policies.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kLogNames = {"app.log", "app.log.1", "app.log.2"};
constexpr std::uint64_t kDocumentSnapshotBytes = 65536;
constexpr std::size_t kHeaderProbe = 128;

BundleError invalid_input(std::string code) { return source_error(ErrorCategory::kInvalidInput, std::move(code)); }

struct LogCandidate {
  fs::path path;
  std::optional<std::string> session_id;
  std::int64_t last_write_time = 0;  // 100-ns units
};

struct LogScan {
  bool scan_limited = false;
  std::uint64_t omitted_files = 0;
  std::uint64_t legacy_observed_bytes = 0;
  std::uint64_t scan_read_errors = 0;
  std::vector<LogCandidate> candidates;
};

// A folder above the path: "/a" has "/", "a/b" has "a"; "/", "a" and "" have
// none (a trailing separator names the same path).
bool has_parent_folder(const fs::path& path) {
  fs::path named = path;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const fs::path parent = named.parent_path();
  return !parent.empty() && parent != named;
}

// A path through a file (ENOTDIR) leads nowhere, as a missing one does: the
// system would say the path was not found.
bool is_missing_path(int err) { return err == ENOENT || err == ENOTDIR; }

std::int64_t write_time_100ns(const struct stat& st) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return saturating_timespec<Ticks>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).count();
}

class Scanner {
 public:
  Scanner(const bundle::JobClock& job, LogScan& scan) : job_(job), scan_(scan) {}

  bool folder_test(const fs::path& path) { return is_real_directory(path, scan_.scan_read_errors); }

  BundleStatus folder_files(const fs::path& folder, const std::optional<std::string>& session_id) {
    if (!folder_test(folder)) return {};
    for (const char* name : kLogNames) {
      if (auto status = check_collection_deadline(job_); !status.ok()) return status;
      const fs::path path = folder / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (!is_missing_path(errno)) ++scan_.scan_read_errors;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        ++scan_.scan_read_errors;
        continue;
      }
      LogCandidate candidate{path, std::nullopt, write_time_100ns(st)};
      if (session_id) {
        if (header_names(path, *session_id)) candidate.session_id = session_id;
      } else {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        scan_.legacy_observed_bytes = size > std::numeric_limits<std::uint64_t>::max() - scan_.legacy_observed_bytes
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : scan_.legacy_observed_bytes + size;
      }
      scan_.candidates.push_back(std::move(candidate));
    }
    return {};
  }

  BundleStatus list_sessions(const fs::path& sessions, const std::string& app_session_id) {
    DIR* listing = ::opendir(sessions.c_str());
    if (listing == nullptr) {
      ++scan_.scan_read_errors;
      return {};
    }
    std::vector<std::string> names;
    std::size_t examined = 0;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (examined >= kScannedSessionEntries) {
        scan_.scan_limited = true;
        break;
      }
      ++examined;
      names.push_back(name);
      errno = 0;
    }
    if (errno != 0 && !scan_.scan_limited) ++scan_.scan_read_errors;
    ::closedir(listing);
    for (const auto& name : names) {
      if (auto status = check_collection_deadline(job_); !status.ok()) return status;
      if (!is_valid_utf8(name) || name.size() != 36 || name == app_session_id || !is_hyphenated_uuid(name)) continue;
      if (auto status = folder_files(sessions / name, name); !status.ok()) return status;
    }
    return {};
  }

 private:
  // The file begins with the segment header of this session.
  static bool header_names(const fs::path& path, const std::string& session_id) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    UniqueFd file(fd);
    char buffer[kHeaderProbe];
    std::size_t done = 0;
    while (done < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + done, sizeof buffer - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    const std::string expected = "FILE_LOG_SEGMENT " + session_id + " ";
    return std::string_view(buffer, done).starts_with(expected);
  }

  const bundle::JobClock& job_;
  LogScan& scan_;
};

// The components of `path` below `root`, or nothing when it does not lie there.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p) out.push_back(p->string());
  if (out.empty()) return std::nullopt;
  return out;
}

WindowTime window_time() {
  WindowTime now;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  now.monotonic_ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  if (wall.count() > 0) {
    now.wall_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  }
  return now;
}

// Step 2: the pending events and the request summaries go to the session log.
bool flush_pending_events(const CollectionSteps& steps) {
  if (!steps.take_pending_events) return true;
  PendingEvents pending = steps.take_pending_events([&steps](std::vector<Json>& events) {
    if (steps.flush_diagnostics_window) steps.flush_diagnostics_window(events, window_time());
  });
  switch (pending.state) {
    case PendingEvents::State::kNeverCreated: return true;
    case PendingEvents::State::kBusy: return false;
    case PendingEvents::State::kTaken: break;
  }
  if (pending.events.empty()) return true;
  return steps.emit_events ? steps.emit_events(pending.events) : false;
}

}  // namespace

BundleResult<CollectionResult> collect_session_logs(const CollectorContext& context, const bundle::JobClock& job,
                                                    const std::shared_ptr<SpoolArea>& area,
                                                    const CollectionSteps& steps) {
  // 1, 2, 3: the time, the pending events, the file log.
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
  const bool api_summary_flushed = flush_pending_events(steps);
  std::optional<FileLogHandle> file_log = steps.file_log_current ? steps.file_log_current() : std::nullopt;
  const bool writer_ready = file_log.has_value();
  bool flush_completed = false;
  if (file_log && file_log->flush) flush_completed = file_log->flush(kFileLogFlushWait).ok();
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();

  // 5: the log scan.
  LogScan scan;
  Scanner scanner(job, scan);
  const fs::path sessions = context.logs_root / "sessions";
  const fs::path current = sessions / context.app_session_id;
  const fs::path active = current / "app.log";
  if (scanner.folder_test(context.logs_root)) {
    if (auto status = scanner.folder_files(context.logs_root, std::nullopt); !status.ok()) return std::move(status).error();
    if (scanner.folder_test(sessions)) {
      if (auto status = scanner.folder_files(current, context.app_session_id); !status.ok()) {
        return std::move(status).error();
      }
      if (auto status = scanner.list_sessions(sessions, context.app_session_id); !status.ok()) {
        return std::move(status).error();
      }
    }
  }
  if (context.legacy_log_root && !same_path_by_components(*context.legacy_log_root, context.logs_root)) {
    if (auto status = scanner.folder_files(*context.legacy_log_root, std::nullopt); !status.ok()) {
      return std::move(status).error();
    }
  }

  // 6: the choice of files.
  std::stable_sort(scan.candidates.begin(), scan.candidates.end(), [&](const LogCandidate& a, const LogCandidate& b) {
    const bool a_active = same_path_by_components(a.path, active), b_active = same_path_by_components(b.path, active);
    if (a_active != b_active) return a_active;
    if (a.last_write_time != b.last_write_time) return a.last_write_time > b.last_write_time;
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  });
  if (scan.candidates.size() > kKeptLogFiles) {
    scan.omitted_files = scan.candidates.size() - kKeptLogFiles;
    scan.candidates.resize(kKeptLogFiles);
  }

  // 7: "app.file-log".
  SourceRegistry registry;
  std::vector<SourcePolicy> policies;
  std::vector<SnapshotSource> snapshots;
  std::vector<SourceStatus> presets;
  std::set<std::string> exported_sessions;
  FileRegistration logs{context.file_source_root.string(), {}};
  for (std::size_t n = 0; n < scan.candidates.size(); ++n) {
    const LogCandidate& candidate = scan.candidates[n];
    auto below = components_below(candidate.path, context.file_source_root);
    if (!below) return invalid_input("prefix not found");
    std::string relative;
    for (const auto& component : *below) {
      if (!is_valid_utf8(component)) return invalid_input("path_encoding");
      relative += (relative.empty() ? "" : "/") + component;
    }
    std::string archive_path;
    if (candidate.session_id) {
      const std::string file_name = candidate.path.filename().string();
      if (!is_valid_utf8(file_name)) return invalid_input("path_encoding");
      archive_path = "sessions/app/" + *candidate.session_id + "/" + file_name + ".jsonl";
      exported_sessions.insert(*candidate.session_id);
    } else {
      archive_path = "unassigned/legacy/app-" + std::to_string(n) + ".jsonl";
    }
    logs.files.push_back({kSessionLogFileLimit, relative});
    policies.push_back(
        SourcePolicy{candidate.session_id, relative, archive_path, SourcePolicyKind::kLegacyText, nullptr, "app.file-log"});
  }
  if (!logs.files.empty()) {
    if (!registry.insert_file_source("app.file-log", std::move(logs)).ok()) return invalid_input("source_registration");
  } else {
    presets.push_back(SourceStatus{"app.file-log", SourceState::kNotFound, 0, std::nullopt});
  }

  // 8: the session document.
  Json session = context.session_document.is_object() ? context.session_document : Json::object();
  session["metadataComplete"] = context.metadata_complete;
  std::string session_text = json::compact_json(session);

  // 9: the app-log state.
  Json state = Json::object();
  state["writerReady"] = writer_ready;
  state["flushCompleted"] = flush_completed;
  state["legacyObservedBytes"] = scan.legacy_observed_bytes;
  state["omittedFiles"] = scan.omitted_files;
  state["scanReadErrors"] = scan.scan_read_errors;
  state["scanLimited"] = scan.scan_limited;
  state["apiSummaryFlushed"] = api_summary_flushed;
  if (file_log && file_log->statistics) {
    if (auto counters = file_log->statistics()) {
      state["truncatedEvents"] = counters->truncated_events;
      state["truncatedLegacyFiles"] = counters->truncated_legacy_files;
      state["writeErrors"] = counters->write_errors;
      state["queuedEvents"] = counters->queued_events;
      state["queuedBytes"] = counters->queued_bytes;
      state["droppedEvents"] = counters->dropped_events;
      state["flushTimeouts"] = counters->flush_timeouts;
    }
  }
  file_log.reset();
  std::string state_text = json::compact_json(state);

  // 10: both documents as snapshots.
  snapshots.push_back(SnapshotSource{{}, "sessions/app/" + context.document_session_id + "/session.json",
                                     app_session_field_schema(), std::move(session_text), "app.session"});
  snapshots.push_back(SnapshotSource{{}, "collection/app-log-state.json", app_log_state_policy(), std::move(state_text),
                                     "app.log-state"});
  for (const char* id : {"app.session", "app.log-state"}) {
    if (!registry.insert_snapshot(id, kDocumentSnapshotBytes).ok()) return invalid_input("source_registration");
  }

  // 11: the desktop service's sources and the system snapshot.
  if (auto status = register_service_log_sources(registry, policies, presets, steps); !status.ok()) {
    return std::move(status).error();
  }
  if (auto status = register_service_snapshot_slot(registry); !status.ok()) return std::move(status).error();
  auto overrides = collect_system_snapshot(registry, snapshots, presets, steps.snapshot_provider);
  if (!overrides.ok()) return std::move(overrides).error();
  std::vector<SourceStatus> status_overrides = std::move(overrides).value();

  // 12: the diagnostics service's registrations.
  if (steps.register_geodata_diagnostics_source) {
    if (auto status = steps.register_geodata_diagnostics_source(registry, snapshots, status_overrides, job);
        !status.ok()) {
      return std::move(status).error();
    }
  }
  if (steps.register_desktop_identity_source) {
    if (auto status = steps.register_desktop_identity_source(registry, snapshots, status_overrides, job); !status.ok()) {
      return std::move(status).error();
    }
  }
  if (!has_parent_folder(context.app_data_root)) return invalid_input("app_data_root");
  if (steps.register_startup_link_source) {
    if (auto status = steps.register_startup_link_source(registry, policies, presets, context.bundle_identity.app_id);
        !status.ok()) {
      return std::move(status).error();
    }
  }
  if (steps.register_startup_failure_source) {
    if (auto status = steps.register_startup_failure_source(registry, policies, context.logs_root); !status.ok()) {
      return std::move(status).error();
    }
  }

  // 13, 14: the plan, then the desktop service's own snapshot.
  auto plan = plan_source_files(registry, job);
  if (!plan.ok()) return std::move(plan).error();
  if (steps.probe_desktop_service_for_diagnostics) {
    auto probed = steps.probe_desktop_service_for_diagnostics(snapshots);
    if (!probed.ok()) return std::move(probed).error();
    for (auto& status : probed.value()) {
      const bool snapshot = std::any_of(snapshots.begin(), snapshots.end(),
                                        [&](const SnapshotSource& s) { return s.source_id == status.source_id; });
      (snapshot ? status_overrides : presets).push_back(std::move(status));
    }
  }

  // 15, 16: the sessions, and the desktop service's process sessions.
  std::vector<SessionRef> session_refs =
      add_app_session_refs(std::vector<std::string>(exported_sessions.begin(), exported_sessions.end()));
  if (steps.register_service_sources) {
    if (auto status = steps.register_service_sources(plan.value(), policies, session_refs, job); !status.ok()) {
      return std::move(status).error();
    }
  }

  // 17, 18, 19: the inventory, then the collection.
  CollectionRequest request;
  request.limits = bundle::kBundleArchiveLimits;
  InventoryResult inventory;
  if (steps.register_inventory_sources) {
    auto collected = steps.register_inventory_sources(job, area, request.limits);
    if (!collected.ok()) return std::move(collected).error();
    inventory = std::move(collected).value();
  }
  request.sessions = std::move(session_refs);
  request.preset_statuses = std::move(presets);
  request.identity = context.bundle_identity;
  request.snapshots = std::move(snapshots);
  request.policies = std::move(policies);
  auto result = collect_source_records(job, area, std::move(plan).value(), std::move(request));
  if (!result.ok()) return std::move(result).error();
  for (auto& entry : inventory.entries) result->entries.push_back(std::move(entry));
  for (auto& status : inventory.statuses) result->coverage.push_back(std::move(status));

  // 20: the settlement of this step's own sources.
  for (auto& status : result->coverage) {
    auto override_of = std::find_if(status_overrides.begin(), status_overrides.end(),
                                    [&](const SourceStatus& o) { return o.source_id == status.source_id; });
    if (override_of != status_overrides.end()) {
      status.status = override_of->status;
      status.reason = override_of->reason;
    }
    if (status.source_id == "app.file-log" &&
        (status.status == SourceState::kOk || status.status == SourceState::kNotFound ||
         status.status == SourceState::kTruncated)) {
      if (scan.scan_read_errors > 0) {
        status.status = SourceState::kReadError;
        status.reason = "not_collected";
      } else if (scan.omitted_files > 0 || scan.scan_limited) {
        status.status = SourceState::kTruncated;
        status.reason = "source_limit";
      }
    } else if (status.source_id == "app.session" && !context.metadata_complete) {
      status.status = SourceState::kTruncated;
      status.reason = "not_collected";
    } else if (status.source_id == "app.log-state" && !flush_completed) {
      status.status = SourceState::kTruncated;
      status.reason = writer_ready ? "flush_timeout" : "writer_unavailable";
    }
  }
  return result;
}

bool is_real_directory(const fs::path& path, std::uint64_t& scan_errors) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (!is_missing_path(errno)) ++scan_errors;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ++scan_errors;
    return false;
  }
  return true;
}

std::vector<SessionRef> add_app_session_refs(const std::vector<std::string>& session_ids) {
  std::vector<SessionRef> refs;
  refs.reserve(session_ids.size());
  for (const auto& id : session_ids) refs.push_back(SessionRef{"app", id});
  return refs;
}

}  // namespace vx::diagnostics::sources
