#include "diagnostics/early_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "diagnostics/same_path.h"

namespace vx::diagnostics {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kEventLimit = 2048;
constexpr auto kFailureFlushBudget = std::chrono::milliseconds(200);
constexpr std::string_view kFailureRecord = "native-startup-failure.json";
constexpr std::string_view kFailureRecordPart = "native-startup-failure.json.part";

constexpr std::string_view kStepNames[] = {
    "executable_path",   "app_sdk_load",      "com_initialize",   "diagnostic_writer",  "system_snapshot_register",
    "diagnostic_sources_register", "application_identity", "storage_location", "upgrade_state", "path_encoding",
    "device_identity_read", "wmi_initialize",  "wmi_connect",      "wmi_query",          "wmi_enumerate",
    "identity_hash",     "identity_persist",  "previous_storage", "storage_migration",  "react_native_load",
    "react_native_activate", "react_native_build", "wmi_security",
};
constexpr std::string_view kDomainNames[] = {"none", "win32", "hresult", "ntstatus", "io", "contract", "unknown"};

// Made once by the first open of the log and never changed: published
// through an atomic pointer, so every reader (a request thread writing its
// events among them) reads it without a lock.
struct BootstrapState {
  std::string logs_root;  // the exact text of the first open
  std::string app_session_id;
  std::string install_metadata;
};

struct Cells {
  std::mutex mutex;  // the roots, and the making of the bootstrap state
  std::optional<std::filesystem::path> logs_root;
  std::optional<std::filesystem::path> flow_root;
  std::atomic<const BootstrapState*> bootstrap{nullptr};
  std::atomic<const SessionLogBinder*> binder{nullptr};
  // Every state and binder ever published, kept (and reachable) for the life
  // of the process, since a reader may still hold one a test replaced.
  std::vector<std::shared_ptr<const void>> published;
  std::atomic<DiagnosticsSnapshotProvider> snapshot_provider{nullptr};
  std::atomic<DiagnosticsInventoryProvider> inventory_provider{nullptr};
};

// The profile of this build: it runs as the Vantorix brand with the flow
// layout of its desktop service.
const HostProfile& compiled_profile() {
  static const auto* profile =
      new HostProfile{"Vantorix", "{\"brandId\":\"Vantorix\",\"flowLayout\":true}", true};
  return *profile;
}
std::atomic<const HostProfile*> g_profile{nullptr};

// The build's identity: a name-based UUID of the project version, made at
// configuration time.
constexpr std::string_view kBuildId = VANTORIX_BUILD_ID;
constexpr std::string_view kAppVersion = VANTORIX_APP_VERSION;

// The wall clock is trusted when it reads a time after this build's year
// began; a clock reset to 1970 would date every record wrongly.
std::string clock_anchor_status() {
  const auto now = std::chrono::system_clock::now();
  const auto floor = std::chrono::sys_days{std::chrono::year{VANTORIX_BUILD_YEAR} / 1 / 1};
  return now >= floor ? "ok" : "clock_before_build";
}

std::string make_install_metadata(const std::string& root, const std::string& session) {
  nlohmann::ordered_json metadata;
  metadata["logsRoot"] = root;
  metadata["appSessionId"] = session;
  metadata["buildId"] = std::string(kBuildId);
  metadata["appVersion"] = std::string(kAppVersion);
  metadata["clockAnchorStatus"] = clock_anchor_status();
  metadata["brandId"] = compiled_profile().brand_id;
  return metadata.dump();
}

// The cells, the lock and the profile are never destroyed: detached threads
// (the collector, the archive jobs, the upload) read them and may still be
// running while the process exits. For the same reason a bootstrap state or
// binder, once published, is never freed (tests replace them).
Cells& cells() {
  static auto* instance = new Cells();
  return *instance;
}

const BootstrapState* bootstrap_state() { return cells().bootstrap.load(std::memory_order_acquire); }

// Serialises the recording of steps. A fault that escapes while a step holds
// it leaves it poisoned: the failure record or the session log may be half
// written, so no later step trusts them.
struct RecordingLock {
  std::mutex mutex;
  bool poisoned = false;  // read and written only while `mutex` is held
};
RecordingLock& recording_lock() {
  static auto* lock = new RecordingLock();
  return *lock;
}

// An absolute path of at most `limit` bytes of UTF-8, no NUL, no ".." component.
std::optional<std::filesystem::path> checked_root(const char* text, std::size_t length, std::size_t limit) {
  if (text == nullptr || length == 0 || length > limit) return std::nullopt;
  std::string_view bytes(text, length);
  if (bytes.find('\0') != std::string_view::npos || !is_valid_utf8(bytes)) return std::nullopt;
  std::filesystem::path path{std::string(bytes)};
  if (!path.is_absolute()) return std::nullopt;
  for (const auto& component : path) {
    if (component == "..") return std::nullopt;
  }
  return path;
}

std::int32_t store_once(std::optional<std::filesystem::path>& cell, const std::filesystem::path& path) {
  if (!cell) cell = path;
  return same_path_by_components(*cell, path) ? 0 : -1;
}

std::string new_session_id() {
  auto bytes = random_bytes(16);
  if (!bytes.ok()) return {};
  auto& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf]);
    id.push_back(kHex[static_cast<unsigned char>(b[i]) & 0xf]);
  }
  return id;
}

// True when the path may not be used: it is a link, or its metadata cannot be
// read for another reason than its absence (a missing path passes).
bool reject_link_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno != ENOENT;
  return S_ISLNK(info.st_mode);
}

// Replaces the failure record through its ".part" file. False on any fault.
bool write_failure_record(const std::filesystem::path& root, const std::string& event) {
  if (reject_link_path(root)) return false;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  auto record = root / kFailureRecord;
  auto part = root / kFailureRecordPart;
  if (reject_link_path(record) || reject_link_path(part)) return false;
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return false;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Flushed before the rename and the folder after it: the record is what is
  // read after a start that ended badly, so it must outlive a lost power.
  const bool written = write_all_fd(fd, event + "\n") == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(part.c_str(), record.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  // The record is in place; a folder that cannot be flushed does not undo it.
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::string build_event(std::string_view name, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                        std::uint64_t elapsed_ms);

// One event under `name`, the arguments already checked.
std::int32_t record_event(std::string_view name, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                          std::uint64_t elapsed_ms) {
  auto started = std::chrono::steady_clock::now();
  RecordingLock& recording = recording_lock();
  std::unique_lock lock(recording.mutex, std::try_to_lock);
  if (!lock.owns_lock() || recording.poisoned) return -1;
  struct Poison {
    RecordingLock& lock;
    int uncaught = std::uncaught_exceptions();
    ~Poison() {
      if (std::uncaught_exceptions() > uncaught) lock.poisoned = true;
    }
  } poison{recording};

  auto event = build_event(name, phase, domain, code, elapsed_ms);
  if (event.size() >= kEventLimit) return -1;  // startup_event_limit

  std::shared_ptr<EarlySessionLog> log = try_current_session_log();
  std::optional<std::filesystem::path> root;
  {
    auto& c = cells();
    std::lock_guard cells_lock(c.mutex);
    root = c.logs_root;
  }
  if (log) {
    Json line{{"level", phase == 3 ? "ERROR" : "INFO"}, {"ctx", Json::parse(event)}};
    if (log->try_submit_line(line.dump())) {
      if (phase != 3) return 0;
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      auto budget = kFailureFlushBudget - spent;
      if (budget.count() > 0 && log->flush(budget)) return 0;
    }
  }
  if (phase != 3) return -1;  // startup_writer_unavailable
  if (!root) return -1;       // startup_root_unavailable
  return write_failure_record(*root, event) ? 0 : -1;
}

std::int32_t record_step(std::uint32_t step, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                         std::uint64_t elapsed_ms) {
  if (step < 1 || step > 23) return -1;
  if ((phase == 1 || phase == 2) ? domain != 0 : (phase != 3 || domain > 6)) return -1;
  return record_event(startup_step_name(step), phase, domain, code, elapsed_ms);
}

std::string build_event(std::string_view name, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                        std::uint64_t elapsed_ms) {
  static constexpr std::string_view kOutcomes[] = {"", "begin", "success", "failed"};
  Json event;
  event["schemaVersion"] = 1;
  event["component"] = "bootstrap";
  event["event"] = "initialize";
  event["phase"] = name;
  event["outcome"] = phase <= 3 ? kOutcomes[phase] : "";
  event["errorDomain"] = error_domain_name(domain);
  event["elapsedMs"] = elapsed_ms;
  event["pid"] = static_cast<std::int64_t>(::getpid());
  if (domain >= 1 && domain <= 5) event["errorCode"] = code;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() > 0) event["timestampMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  event["monotonicMs"] = monotonic_ms();
  auto session = app_session_id();
  if (!session.empty() && is_valid_utf8(session)) {
    event["appSessionId"] = session;
    event["processSessionId"] = session;
  }
  return event.dump();
}

}  // namespace

std::string_view startup_step_name(std::uint32_t step) {
  return step >= 1 && step <= 23 ? kStepNames[step - 1] : std::string_view{};
}

std::string_view error_domain_name(std::uint32_t domain) {
  return domain <= 6 ? kDomainNames[domain] : std::string_view{};
}

std::uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::string build_startup_event(std::uint32_t step, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                                std::uint64_t elapsed_ms) {
  return build_event(startup_step_name(step), phase, domain, code, elapsed_ms);
}

std::int32_t record_startup_failure(std::string_view name, ErrorDomain domain, std::int64_t code,
                                    std::uint64_t elapsed_ms) {
  try {
    const auto kind = static_cast<std::uint32_t>(domain);
    if (name.empty() || kind == 0 || kind > 6) return -1;
    return record_event(name, 3, kind, code, elapsed_ms);
  } catch (...) {
    return -1;
  }
}

void set_session_log_binder(SessionLogBinder binder) {
  auto& c = cells();
  auto made = std::make_shared<const SessionLogBinder>(std::move(binder));
  std::lock_guard lock(c.mutex);
  c.published.push_back(made);
  c.binder.store(made.get(), std::memory_order_release);
}

// No lock of ours stands before the session log's own: a producer meets only
// the file-log registry, which it tries.
std::shared_ptr<EarlySessionLog> try_current_session_log() {
  const SessionLogBinder* binder = cells().binder.load(std::memory_order_acquire);
  if (binder == nullptr || !binder->current) return nullptr;
  return binder->current();
}

std::string app_session_id() {
  const BootstrapState* state = bootstrap_state();
  return state != nullptr ? state->app_session_id : std::string();
}

void reset_early_records_for_testing() {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  c.logs_root.reset();
  c.flow_root.reset();
  {
    std::lock_guard recording(recording_lock().mutex);
    recording_lock().poisoned = false;
  }
  c.bootstrap.store(nullptr);
  c.binder.store(nullptr);
  c.snapshot_provider.store(nullptr);
  c.inventory_provider.store(nullptr);
  g_profile.store(nullptr);
}

void with_early_records_locked_for_testing(const std::function<void()>& body) {
  std::lock_guard lock(cells().mutex);
  body();
}

const HostProfile* host_profile() { return g_profile.load(std::memory_order_acquire); }

std::optional<std::string> install_metadata() {
  const BootstrapState* state = bootstrap_state();
  if (state == nullptr) return std::nullopt;
  return state->install_metadata;
}

DiagnosticsSnapshotProvider registered_snapshot_provider() { return cells().snapshot_provider.load(); }

DiagnosticsInventoryProvider registered_inventory_provider() { return cells().inventory_provider.load(); }

std::string normalize_service_identity(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (char ch : name) {
    const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '_';
    if (!kept) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out += ch;
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("VantorixRuntime") : out;
}

std::optional<std::string> flow_log_root() {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  if (!c.flow_root) return std::nullopt;
  return c.flow_root->string();
}

}  // namespace vx::diagnostics

using namespace vx::diagnostics;

extern "C" std::int32_t diagnostics_early_set_root(const char* text, std::size_t length) {
  try {
    auto root = checked_root(text, length, 16384);
    if (!root) return -1;
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    return store_once(c.logs_root, *root);
  } catch (...) {
    return -1;
  }
}

extern "C" std::int32_t diagnostics_early_set_flow_root(const char* text, std::size_t length) {
  try {
    auto root = checked_root(text, length, 32768);
    if (!root) return -1;
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    return store_once(c.flow_root, *root);
  } catch (...) {
    return -1;
  }
}

extern "C" std::int32_t diagnostics_early_open_log(const char* root) {
  try {
    if (root == nullptr) return -1;
    // Only UTF-8 and an absolute path: the roots' other refusals ("..", a
    // length) are the root cells', not the log's.
    std::string text(root);
    if (!vx::is_valid_utf8(text) || !std::filesystem::path(text).is_absolute()) return -1;
    if (host_profile() == nullptr) return -1;
    const BootstrapState* state = bootstrap_state();
    if (state == nullptr) {
      // Made once; a concurrent first open waits here for it.
      auto& c = cells();
      std::lock_guard lock(c.mutex);
      state = bootstrap_state();
      if (state == nullptr) {
        auto made = std::make_shared<BootstrapState>();
        made->app_session_id = new_session_id();
        if (made->app_session_id.empty()) return -1;
        made->install_metadata = make_install_metadata(text, made->app_session_id);
        made->logs_root = text;
        state = made.get();
        c.published.push_back(std::move(made));
        c.bootstrap.store(state, std::memory_order_release);
      }
    }
    if (state->logs_root != text) return -1;  // byte for byte the first root
    const SessionLogBinder* binder = cells().binder.load(std::memory_order_acquire);
    if (binder == nullptr || !binder->bind) return -1;
    return binder->bind(text, state->app_session_id);
  } catch (...) {
    return -1;
  }
}

extern "C" std::int32_t diagnostics_early_record_step(std::uint32_t step, std::uint32_t phase,
                                                      std::uint32_t error_domain, std::int64_t error_code,
                                                      std::uint64_t elapsed_ms) {
  try {
    return record_step(step, phase, error_domain, error_code, elapsed_ms);
  } catch (...) {
    return -1;
  }
}

extern "C" std::int32_t diagnostics_host_profile_load() {
  const HostProfile* expected = nullptr;
  g_profile.compare_exchange_strong(expected, &compiled_profile(), std::memory_order_acq_rel);
  return 0;
}

extern "C" const char* diagnostics_snapshot_scope() {
  // Kept for the life of the process, past exit: callers hold the pointer.
  static const auto* scope = new std::string(normalize_service_identity("VantorixRuntime"));
  return scope->c_str();
}

namespace {
template <typename Provider>
std::int32_t store_provider(Provider provider, std::atomic<Provider> Cells::*cell) {
  if (provider == nullptr) return -1;
  Provider stored = nullptr;
  if ((cells().*cell).compare_exchange_strong(stored, provider)) return 0;
  return stored == provider ? 0 : -1;
}
}  // namespace

extern "C" std::int32_t diagnostics_register_snapshot_provider(DiagnosticsSnapshotProvider provider) {
  return store_provider(provider, &Cells::snapshot_provider);
}

extern "C" std::int32_t diagnostics_register_inventory_provider(DiagnosticsInventoryProvider provider) {
  return store_provider(provider, &Cells::inventory_provider);
}
