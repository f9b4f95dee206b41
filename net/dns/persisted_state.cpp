/*
 * Keeps the server pool's preferences and weights in a JSON file, so that a later process can
 * start from them. A save copies the pool, writes a temporary file and renames it over the
 * configured path; a load runs once per configured path and fills the pool. Setting a path or
 * clearing raises a generation number, and a save that began under an older one gives up. Where
 * locks nest, the order is network monitor, then the loaded flag's lock or the writer lock, then
 * the config or pool lock.
 */
#include "net/dns/internal/persisted_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/json_record.h"
#include "common/log.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/server_pool.h"


namespace vx::dns {
namespace {

constexpr std::string_view kLogTarget = "dns_engine";
namespace fs = std::filesystem;

// A list of inner pairs, each an array of exactly two elements (the
// project's map readers would take an object here).
template <typename B>
bool read_pairs(json::JsonReader& r, std::vector<std::pair<std::string, B>>& out) {
  if (!r.begin_array("a sequence")) return false;
  out.clear();
  for (std::size_t i = 0; r.next_element(); ++i) {
    // Each enter_element needs its leave, so failures are carried in ok and returned only after
    // leave has run.
    r.enter_element(i);
    std::pair<std::string, B> pair;
    bool ok = r.begin_array("a tuple of size 2");
    // next_element is also false on a syntax error; the length message is raised only if the
    // reader has not failed already. An inner array ["a"] gives "invalid length 1".
    if (ok && !r.next_element()) ok = !r.failed() && r.fail("invalid length 0, expected a tuple of size 2");
    ok = ok && json::ValueReader<std::string>::read(r, pair.first);
    if (ok && !r.next_element()) ok = !r.failed() && r.fail("invalid length 1, expected a tuple of size 2");
    ok = ok && json::ValueReader<B>::read(r, pair.second) && r.end_array();
    r.leave();
    if (!ok) return false;
    out.push_back(std::move(pair));
  }
  return !r.failed();
}

// All four members must be present, while unknown ones are skipped, so a file with extra members
// can still be read.
const json::RecordSpec<PersistedPayload>& payload_spec() {
  static const json::RecordSpec<PersistedPayload> spec{
      "PersistedPayload",
      {
          json::required("version", &PersistedPayload::version),
          json::required("updatedAt", &PersistedPayload::updated_at),
          json::required("preferredByDomain", &PersistedPayload::preferred_by_domain, &read_pairs<std::string>),
          json::required("weightByServer", &PersistedPayload::weight_by_server, &read_pairs<std::int32_t>),
      },
      json::UnknownMembers::kSkip};
  return spec;
}

// The generation changes with each new path and each clear. saved_revision is the pool revision
// last written and means something only while saved is true.
struct PersistenceConfig {
  std::mutex lock;  // the persistence lock
  std::uint64_t generation = 0;
  std::optional<fs::path> path;
  bool saved = false;
  std::uint64_t saved_revision = 0;
};

// loaded is set when a load begins, not when it succeeds, and clear_persisted_state sets it too.
struct PersistenceState {
  std::shared_mutex loaded_lock;  // the state-loaded flag's lock
  bool loaded = false;
  PersistenceConfig config;
  std::mutex writer;  // one save at a time
};

PersistenceState& persistence() {
  static PersistenceState* state = new PersistenceState();
  return *state;
}

// The caller holds the config lock. Resetting saved makes the next save write even if the pool
// revision is unchanged. The number throws instead of wrapping, as a repeated value could match a
// save still in progress.
void bump_generation_locked(PersistenceConfig& config) {
  if (config.generation == std::numeric_limits<std::uint64_t>::max()) {
    throw EngineFault("DNS persistence generation exhausted");
  }
  ++config.generation;
  config.saved = false;
}

// Whether a save may rename over the name or a clear unlink it: nothing
// there, a regular file or a link (the name itself, never its target). A
// FIFO, a device or a socket stays: taking its name away takes away what
// other programs open by it.
bool replaceable(const fs::path& path) {
  // lstat judges the name itself and not a link's target. A missing file counts as replaceable;
  // any other error does not.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool write_temporary(const fs::path& path, std::string_view text) {
  ::unlink(path.c_str());
  // O_EXCL makes open fail if the name exists, which is why a leftover is unlinked first. Mode
  // 0600 limits the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all_fd(fd, text) == 0;
  // The data must be on disk before the caller renames, or a crash could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression, so the descriptor is released even after a failed write,
  // and a close error still fails the save.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Flushes the folder entry so the rename itself survives a power loss. Failure is ignored, since
// the new file is already in place.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// A repeated member name is an error here, not a case of the last one winning.
Result<PersistedPayload> read_persisted_payload(std::string_view text) {
  json::JsonReaderOptions options;
  options.duplicates = json::DuplicateMembers::kRefuse;
  return json::read_record(text, payload_spec(), options);
}

// Each pair becomes a two-element array, the shape read_pairs accepts. Members keep the order in
// which they are added, and invalid UTF-8 is replaced, where the default handler would throw.
std::string write_persisted_payload(const PersistedPayload& payload) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = payload.version;
  doc["updatedAt"] = payload.updated_at;
  auto preferred = nlohmann::ordered_json::array();
  for (const auto& [domain, server] : payload.preferred_by_domain) preferred.push_back({domain, server});
  doc["preferredByDomain"] = std::move(preferred);
  auto weights = nlohmann::ordered_json::array();
  for (const auto& [server, weight] : payload.weight_by_server) weights.push_back({server, weight});
  doc["weightByServer"] = std::move(weights);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The last extension is swapped for "json.tmp": "state.dat" and "state" both give
// "state.json.tmp". A leading dot is not an extension, so ".dns" gives ".dns.json.tmp". The result
// stays in the same folder, as a rename cannot cross file systems.
fs::path temporary_state_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string temporary = (dot == std::string::npos || dot == 0) ? name + ".json.tmp"
                                                                  : name.substr(0, dot + 1) + "json.tmp";
  return path.parent_path() / temporary;
}

void save_persisted_state(std::uint64_t epoch) {
  auto& state = persistence();
  std::uint64_t generation = 0;
  {
    auto monitor = lock_network_monitor();
    // A save asked for under an older epoch is dropped. Reading the generation under the same
    // monitor lock ties it to this epoch.
    if (network_epoch_locked() != epoch) return;
    std::lock_guard config_lock(state.config.lock);
    generation = state.config.generation;
  }
  // Held to the end, because all saves for one path share one temporary name.
  std::lock_guard writer(state.writer);
  bool saved = false;
  std::uint64_t saved_revision = 0;
  {
    std::lock_guard config_lock(state.config.lock);
    // The path may have been changed or the state cleared while this save waited for the writer
    // lock.
    if (state.config.generation != generation || !state.config.path) return;
    saved = state.config.saved;
    saved_revision = state.config.saved_revision;
  }
  struct Preference {
    std::string domain;
    std::uint64_t clock;
    std::string server;
  };
  std::vector<Preference> preferences;
  PersistedPayload payload;
  std::uint64_t revision = 0;
  {
    auto& shared = shared_server_pool();
    std::shared_lock pool_lock(shared.lock);
    // Read under the same lock as the copy below, so the number describes exactly the data
    // written.
    revision = shared.pool.revision();
    if (saved && saved_revision == revision) return;
    for (const auto& [domain, preferred] : shared.pool.preferred_servers()) {
      preferences.push_back({domain, preferred.clock, preferred.server});
    }
    for (const auto& [server, weight] : shared.pool.weights()) {
      if (payload.weight_by_server.size() == kMaxPersistedWeights) break;
      payload.weight_by_server.emplace_back(server, weight);
    }
  }
  // Newest first, so the cut drops the oldest: of 250 preferences, the 200 with the highest clocks
  // are kept.
  std::stable_sort(preferences.begin(), preferences.end(),
                   [](const Preference& a, const Preference& b) { return a.clock > b.clock; });
  if (preferences.size() > kMaxPreferredServers) preferences.resize(kMaxPreferredServers);
  for (auto& p : preferences) payload.preferred_by_domain.emplace_back(std::move(p.domain), std::move(p.server));
  payload.updated_at = engine_clock().wall_ms();

  fs::path path;
  {
    std::lock_guard config_lock(state.config.lock);
    if (state.config.generation != generation || !state.config.path) return;
    path = *state.config.path;
  }
  const fs::path temporary = temporary_state_path(path);
  if (!write_temporary(temporary, write_persisted_payload(payload))) {
    ::unlink(temporary.c_str());
    return;
  }
  // Held across the check and the rename. Otherwise a clear could run between them and the rename
  // would bring the deleted state back.
  std::lock_guard config_lock(state.config.lock);
  // The rename replaces the name (a link included) and never writes through it.
  if (state.config.generation != generation || !replaceable(path) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  sync_folder(path.parent_path());
  state.config.saved = true;
  // Stores the revision that was copied, not the current one: if 7 was written and the pool has
  // since reached 8, the next save writes again.
  state.config.saved_revision = revision;
}

void load_persisted_state() {
  auto& state = persistence();
  {
    std::shared_lock read(state.loaded_lock);
    if (state.loaded) return;
  }
  std::unique_lock flag(state.loaded_lock);
  // Checked again, because another thread may have loaded between the two locks.
  if (state.loaded) return;
  // Set before the file is read, so a missing, broken or expired file is not tried again on each
  // call. The exclusive lock is kept until the pool is filled, so other callers wait for the
  // result.
  state.loaded = true;
  std::optional<fs::path> path;
  {
    std::lock_guard config_lock(state.config.lock);
    path = state.config.path;
  }
  if (!path) return;
  // Read whole; a FIFO or a device at the path is no state file and is
  // refused without waiting on it.
  auto text = read_file(*path);
  if (!text.ok()) return;
  auto payload = read_persisted_payload(*text);
  if (!payload.ok()) {
    log::warn(kLogTarget, "DNS state file is not used", {{"reason", payload.error().message}});
    return;
  }
  if (payload->version != 1) return;
  const std::uint64_t now = engine_clock().wall_ms();
  // A time stamp ahead of the clock counts as age 0; the unsigned subtraction would otherwise wrap
  // to a huge age and expire the file.
  const std::uint64_t age = payload->updated_at > now ? 0 : now - payload->updated_at;
  if (age > kPersistedStateMaxAgeMs && now != 0) {
    if (replaceable(*path)) ::unlink(path->c_str());
    return;
  }
  // apply_persisted_state expects lists already cut. Saves write the newest preferences first, so
  // this drops the oldest.
  if (payload->preferred_by_domain.size() > kMaxPreferredServers) {
    payload->preferred_by_domain.resize(kMaxPreferredServers);
  }
  if (payload->weight_by_server.size() > kMaxPersistedWeights) {
    payload->weight_by_server.resize(kMaxPersistedWeights);
  }
  auto& shared = shared_server_pool();
  std::unique_lock pool_lock(shared.lock);
  shared.pool.apply_persisted_state(payload->preferred_by_domain, payload->weight_by_server);
}

// Marks the state as loaded so that a later load does not bring old data back. With the config
// lock held throughout, a save in progress either renames first and has its file removed here, or
// sees the new generation and stops. The pool itself is not touched.
void clear_persisted_state() {
  auto& state = persistence();
  std::unique_lock flag(state.loaded_lock);
  state.loaded = true;
  std::lock_guard config_lock(state.config.lock);
  bump_generation_locked(state.config);
  // Unlinks the name, a link included (never its target).
  if (state.config.path && replaceable(*state.config.path)) ::unlink(state.config.path->c_str());
}

void configure_state_path(std::string_view text) {
  // Stored as given: the bundle chooses the file, the engine adds nothing.
  fs::path path{std::string(text)};
  auto monitor = lock_network_monitor();
  auto& state = persistence();
  {
    // This block must end before the call below, because clear_persisted_state takes both locks
    // again.
    std::unique_lock flag(state.loaded_lock);
    std::lock_guard config_lock(state.config.lock);
    bump_generation_locked(state.config);
    state.config.path = std::move(path);
    state.loaded = false;
  }
  // With a non-zero epoch, a file already at the new path is removed and the state marked as
  // loaded, so its contents do not reach the pool.
  if (network_epoch_locked() != 0) clear_persisted_state();
}

std::optional<fs::path> configured_state_path() {
  auto& state = persistence();
  std::lock_guard config_lock(state.config.lock);
  return state.config.path;
}

// Waits while a load is running, so a caller does not see true before that load has finished.
bool state_loaded_flag() {
  auto& state = persistence();
  std::shared_lock read(state.loaded_lock);
  return state.loaded;
}

}  // namespace vx::dns

namespace vx::dns {
// The next load reads the file again; the path, the generation and the pool stay as they are.
void rearm_state_load_for_tests() {
  auto& state = persistence();
  std::unique_lock flag(state.loaded_lock);
  state.loaded = false;
}
}  // namespace vx::dns
