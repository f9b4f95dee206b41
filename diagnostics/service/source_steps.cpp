#include "diagnostics/service/source_steps.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "api/request/diagnostics.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/file_log/session_log.h"
#include "diagnostics/events/events.h"
#include "diagnostics/sources/policies.h"
#include "rules/geodata/geodata.h"
#include "runtime/bridge_session.h"
#include "runtime/service_client.h"
#include "runtime/service_install.h"

namespace vx::diagnostics {
namespace {

namespace fs = std::filesystem;
using bundle::BundleError;
using bundle::BundleResult;
using bundle::BundleStatus;
using bundle::ErrorCategory;
using bundle::SourceState;
using bundle::SourceStatus;
using sources::Json;
using sources::SnapshotSource;
using sources::SourcePolicy;
using sources::SourcePolicyKind;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace rule = sources::rule;

constexpr std::uint64_t kGeodataBytes = 4096;
constexpr std::uint64_t kIdentityBytes = 2048;
constexpr std::uint64_t kManifestLimit = 65536;
constexpr std::uint64_t kIdentityLimit = 536870912;
constexpr std::size_t kIdentityPiece = 65536;
constexpr std::uint64_t kFlowFileBytes = 2097152;
constexpr std::uint64_t kStartupFailureBytes = 2048;
constexpr std::uint64_t kServiceLogBytes = 2097152;
constexpr std::uint64_t kInstallerLogBytes = 4096;
constexpr std::uint64_t kTimelineBytes = 262144;
constexpr std::uint64_t kConfigSnapshotBytes = 1048576;
constexpr std::size_t kFirstLineLimit = 8192;
constexpr std::uint64_t kInventoryBudget = 50331648;
constexpr auto kGeodataCap = std::chrono::milliseconds(100);
constexpr auto kIdentityCap = std::chrono::seconds(1);

BundleError step_error(ErrorCategory category, std::string code) { return bundle::bundle_error(category, std::move(code)); }

std::uint64_t elapsed_ms(SteadyTime started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

// "elapsedMs" and, after 1970, "observedAtMs".
void append_times(Json& document, SteadyTime started) {
  document["elapsedMs"] = elapsed_ms(started);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (wall.count() > 0) document["observedAtMs"] = static_cast<std::uint64_t>(wall.count());
}

// The step's deadline: its start plus the smaller of the job's time and its cap.
BundleResult<SteadyTime> step_deadline(const bundle::JobClock& job, SteadyTime started,
                                       std::chrono::nanoseconds cap) {
  auto remaining = bundle::job_time_remaining(job, sources::kCollectionSeconds);
  if (!remaining.ok()) return std::move(remaining).error();
  const auto seconds = std::min<std::uint64_t>(remaining->seconds, 86400);
  const auto left = std::chrono::seconds(seconds) + std::chrono::nanoseconds(remaining->nanos);
  return started + std::min(left, cap);
}

bool past(SteadyTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

std::string errno_word(int err) {
  if (err == ENOENT || err == ENOTDIR) return "not_found";
  if (err == EACCES || err == EPERM) return "permission_denied";
  return "read_error";
}

// ---- Geodata ----

std::shared_ptr<const sources::FieldPolicy> geodata_policy() {
  static const auto policy = [] {
    std::vector<sources::FieldSpec> fields;
    fields.push_back({"status", rule::one_of({"ok", "not_initialized", "ambiguous_root", "busy", "not_found",
                                             "permission_denied", "timeout", "too_large", "invalid_manifest",
                                             "read_error"})});
    fields.push_back({"observationScope", rule::one_of({"active_manifest"})});
    fields.push_back({"manifestSchema", rule::count()});
    fields.push_back({"version", rule::label()});
    fields.push_back({"source", rule::one_of({"bundled", "downloaded"})});
    sources::add_fields(fields, {"declaredSha256", "sourceSha256"}, rule::label());
    sources::add_fields(fields, {"declaredBytes", "updatedAtMs", "observedAtMs", "elapsedMs"}, rule::count());
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

// The geodata document's members up to its status, or the status word alone.
Json read_geodata_manifest(SteadyTime deadline) {
  auto word = [](std::string_view w) { return Json{{"status", std::string(w)}}; };
  static std::mutex step_lock;
  std::unique_lock own(step_lock, std::try_to_lock);
  if (!own.owns_lock()) return word("busy");
  auto& state = rules::geodata_state();
  std::unique_lock held(state.mutex, std::try_to_lock);
  if (!held.owns_lock()) return word("busy");
  if (std::holds_alternative<std::monostate>(state.root)) return word("not_initialized");
  if (std::holds_alternative<rules::AmbiguousGeodataRoot>(state.root)) return word("ambiguous_root");
  const fs::path root = std::get<std::string>(state.root);
  const fs::path folder = root / std::string(rules::kGeodataActiveFolder);
  const fs::path manifest = folder / std::string(rules::kGeodataManifestFile);
  std::array<UniqueFd, 3> handles;
  const std::array<std::pair<const fs::path*, bool>, 3> opens = {{{&root, true}, {&folder, true}, {&manifest, false}}};
  for (std::size_t i = 0; i < opens.size(); ++i) {
    auto opened = rules::open_geosite_file_checked(opens[i].first->string(), opens[i].second);
    if (!opened.ok()) return word(rules::file_error_code_word(opened.error()));
    handles[i] = UniqueFd(*opened);
  }
  if (past(deadline)) return word("timeout");
  struct stat info {};
  if (::fstat(handles[2].get(), &info) != 0) return word(errno_word(errno));
  if (!S_ISREG(info.st_mode)) return word("read_error");
  if (static_cast<std::uint64_t>(info.st_size) > kManifestLimit) return word("too_large");
  if (past(deadline)) return word("timeout");
  std::string bytes;
  bytes.resize(kManifestLimit + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(handles[2].get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return word(errno_word(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kManifestLimit) return word("too_large");
  bytes.resize(done);
  if (past(deadline)) return word("timeout");
  // Kept numerals: an integer past 64 bits stays an integer larger than every bound.
  auto parsed = json::parse_json_document(bytes, json::JsonReaderOptions{.numerals_in_values = json::NumeralsInValues::kAsWritten});
  if (!parsed.ok()) return word("invalid_manifest");
  auto facts = rules::diagnose_geosite_manifest(*parsed);
  if (!facts.ok()) return word("invalid_manifest");
  if (past(deadline)) return word("timeout");
  return std::move(facts).value();
}

struct StateReason {
  SourceState state;
  const char* reason;
};

StateReason geodata_status(std::string_view word) {
  if (word == "busy") return {SourceState::kReadError, "collector_unavailable"};
  if (word == "timeout") return {SourceState::kTimeout, "timeout"};
  if (word == "not_found") return {SourceState::kNotFound, "not_found"};
  if (word == "too_large") return {SourceState::kTruncated, "source_limit"};
  if (word == "ambiguous_root") return {SourceState::kInconsistentSnapshot, "inconsistent_snapshot"};
  if (word == "not_initialized") return {SourceState::kNotEnabled, "not_enabled"};
  if (word == "invalid_manifest") return {SourceState::kReadError, "invalid_record"};
  if (word == "permission_denied") return {SourceState::kPermissionDenied, "permission_denied"};
  return {SourceState::kReadError, "read_error"};
}

// ---- Desktop service identity ----

struct IdentityFailure {
  std::string word;
  std::optional<int> os_error;
};

IdentityFailure os_failure(int err) { return {errno_word(err), err}; }

// The file an open handle reads: its volume and its index on it.
struct FileIdentity {
  dev_t volume = 0;
  ino_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> read_file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool same_moment(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The executable's digest and length, read within the deadline and checked
// against a change or replacement while it was read.
std::variant<std::pair<std::string, std::uint64_t>, IdentityFailure> digest_executable(const fs::path& path,
                                                                                        SteadyTime deadline) {
  if (!bridge::check_service_identity_deadline(deadline).ok()) return IdentityFailure{"timeout", {}};
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return os_failure(errno);
  if (!S_ISREG(seen.st_mode)) return IdentityFailure{"unsupported", {}};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? IdentityFailure{"unsupported", {}} : os_failure(errno);
  UniqueFd file(fd);
  struct stat first {};
  if (::fstat(fd, &first) != 0) return os_failure(errno);
  if (!S_ISREG(first.st_mode)) return IdentityFailure{"unsupported", {}};
  if (static_cast<std::uint64_t>(first.st_size) > kIdentityLimit) return IdentityFailure{"truncated", {}};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return IdentityFailure{"read_error", {}};
  std::vector<char> piece(kIdentityPiece);
  std::uint64_t total = 0;
  for (;;) {
    if (!bridge::check_service_identity_deadline(deadline).ok()) return IdentityFailure{"timeout", {}};
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kIdentityLimit) return IdentityFailure{"truncated", {}};
    EVP_DigestUpdate(digest.get(), piece.data(), static_cast<std::size_t>(n));
  }
  if (!bridge::check_service_identity_deadline(deadline).ok()) return IdentityFailure{"timeout", {}};
  struct stat after {}, again {};
  if (::fstat(fd, &after) != 0 || ::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
      total != static_cast<std::uint64_t>(first.st_size) || !same_moment(first, after) || !same_moment(first, again)) {
    return IdentityFailure{"read_error", {}};
  }
  const int second_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A link put in its place was a replacement; any other refusal is the system's own.
  if (second_fd < 0) return errno == ELOOP ? IdentityFailure{"read_error", {}} : os_failure(errno);
  UniqueFd second(second_fd);
  const auto replaced = read_file_identity(second_fd);
  if (!replaced || replaced != read_file_identity(fd)) return IdentityFailure{"read_error", {}};
  if (!bridge::check_service_identity_deadline(deadline).ok()) return IdentityFailure{"timeout", {}};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return std::pair{hex, static_cast<std::uint64_t>(first.st_size)};
}

std::shared_ptr<const sources::FieldPolicy> identity_policy() {
  static const auto policy = [] {
    std::vector<sources::FieldSpec> fields;
    fields.push_back({"status", rule::one_of({"ok", "not_found", "permission_denied", "timeout", "unsupported",
                                             "truncated", "read_error"})});
    sources::add_fields(fields, {"expectedSha256", "installedSha256"}, rule::label());
    fields.push_back({"matchesExpected", rule::boolean()});
    sources::add_fields(fields, {"bytes", "elapsedMs", "observedAtMs"}, rule::count());
    fields.push_back({"errorCode", rule::number()});
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

std::shared_ptr<const sources::FieldPolicy> service_snapshot_field_schema() {
  static const auto policy = [] {
    std::vector<sources::FieldSpec> fields;
    fields.push_back({"serviceGeneration", rule::decimal_string()});
    fields.push_back({"processId", rule::count()});
    sources::add_fields(fields, {"stateBusy", kOperationInProgressMember, kCountsTruncatedMember}, rule::boolean());
    sources::add_fields(fields, {"runtimeCount", "primaryCount", "independentCount"}, rule::count());
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

// ---- Flow logs, start-up failure ----

std::shared_ptr<const sources::FieldPolicy> flow_policy() {
  static const auto policy = [] {
    std::vector<sources::FieldSpec> fields;
    fields.push_back({"runtimeInstanceId", rule::uuid()});
    sources::add_fields(fields,
                        {"schema_version", "droppedRecords", "writeFailures", "ts_open_ms", "ts_close_ms",
                         "duration_ms", "bytes_up", "bytes_down"},
                        rule::count());
    fields.push_back({"captureSessionId", rule::uuid()});
    // A pseudonym's label takes letters, digits and "-" only: "src_peer" is
    // labelled "src-peer", as a label with "_" would drop every value.
    for (const char* name : {"host", "dst", "src", "src_peer", "inbound", "rule"}) {
      std::string label(name);
      std::replace(label.begin(), label.end(), '_', '-');
      fields.push_back({name, rule::pseudonym(std::move(label))});
    }
    fields.push_back({"chains", rule::list(rule::pseudonym("chain"))});
    fields.push_back({"l4", rule::one_of({"tcp", "udp"})});
    fields.push_back({"close_reason", rule::one_of({"normal"})});
    fields.push_back({"closeCause", rule::one_of({"eof", "error", "timeout", "explicit", "evict", "rejected", "unknown"})});
    fields.push_back({"routeDecision", rule::one_of({"direct", "proxy", "reject", "unknown"})});
    fields.push_back({"ruleType", rule::one_of({"match", "domain", "domain_suffix", "domain_keyword", "domain_regex",
                                               "geoip", "geosite", "ipcidr", "dst_port_range", "dst_udp_port",
                                               "dst_tcp_port", "port", "network", "process", "rule_set", "sub_rules",
                                               "in_name", "in_port", "in_type", "and", "or", "not", "unknown"})});
    fields.push_back(
        {"dissector", rule::one_of({"bt_tcp", "bt_dht", "ssh", "smtp", "http", "tls", "quic", "tracker"})});
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

std::shared_ptr<const sources::FieldPolicy> startup_failure_policy() {
  static const auto policy = [] {
    std::vector<std::string> phases;
    for (std::uint32_t step = 1; step <= 23; ++step) phases.emplace_back(startup_step_name(step));
    std::vector<sources::FieldSpec> fields;
    fields.push_back({"schemaVersion", rule::count()});
    fields.push_back({"component", rule::one_of({"bootstrap"})});
    fields.push_back({"event", rule::one_of({"initialize"})});
    fields.push_back({"phase", rule::one_of(std::move(phases))});
    fields.push_back({"outcome", rule::one_of({"failed"})});
    fields.push_back(
        {"errorDomain", rule::one_of({"none", "win32", "hresult", "ntstatus", "io", "contract", "unknown"})});
    fields.push_back({"errorCode", rule::number()});
    sources::add_fields(fields, {"elapsedMs", "pid", "timestampMs", "monotonicMs"}, rule::count());
    sources::add_fields(fields, {"appSessionId", "processSessionId"}, rule::uuid());
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

// ---- Service and installer logs ----


// The service log's 137 fields: the named rows as given, the rest by the
// shape of their names (counts, flags) and otherwise short text, the label
// rule (letters, digits, space and "(),-._", at most 128 bytes).
std::shared_ptr<const sources::FieldPolicy> service_log_policy() {
  static const auto policy = [] {
    static constexpr std::array<const char*, 137> kNames = {
        "dnsRestore", "dnsAdapter", "snapshotPhase", "snapshotTrigger", "snapshotStatus", "snapshotComponent",
        "snapshotSource", "snapshotProvenance", "snapshotCapturedAtMs", "snapshotAgeMs", "snapshotGeneration",
        "snapshotEvicted", "snapshotMissed", "dnsServerCount", "snapshotRevalidated", "snapshotValuesTruncated",
        "dnsSinkholePresent", "dnsDhcp", "routeValidationSucceeded", "proxyManualEnabled", "proxyAutoEnabled",
        "tunCreateSucceeded", "snapshotInterface", "snapshotService", "snapshotNetwork", "dnsServers",
        "panicThreadRole", "panicModuleSha256", "panicFrames", "panicStackStatus", "panicStackTruncated",
        "recentStage", "recentStageSequence", "recentStageAgeMs", "exitSource", "exitStatus", "exitAssociation",
        "exitPid", "exitProcessStartedAtMs", "exitReportAtMs", "exitExceptionType", "exitSignal",
        "exitExceptionCode", "exitFaultingOffset", "exitModuleTimestamp", "exitEventRecordId",
        "exitOwnModuleFrames", "exitTruncated", "networkEvent", "eventSource", "eventObservedAtMs", "wallDeltaMs",
        "awakeDeltaMs", "clockStatus", "networkGeneration", "networkSnapshotAtMs", "previousInterface",
        "nextInterface", "previousNetwork", "nextNetwork", "notificationDrops", "panicFile", "panicLine",
        "panicColumn", "panicKind", "residentMemoryBytes", "userCpuMs", "systemCpuMs", "samplingDurationMs",
        "memoryStatus", "cpuStatus", "runtimeInstanceId", "journalKind", "journalPhase", "journalReadStatus",
        "journalParseStatus", "journalFormat", "entryCount", "ownerCount", "restorePending", "nativeApi",
        "nativeSource", "nativePhase", "nativeStep", "addressFamily", "dnsMode", "ioErrorKind", "commandPid",
        "commandExitCode", "commandHint", "commandReaped", "probeTargetIndex", "probeHttpStatus", "generation",
        "resolverPort", "upstreamCount", "probeGeneration", "recoveryGeneration", "businessBytesDelta",
        "directEgressAction", "decision", "nativeAction", "nativeCallId", "interfaceIndex", "schemaVersion",
        "processSessionId", "processId", "version", "component", "observedAtMs", "monotonicMs", "sequence",
        "outcome", "elapsedMs", "droppedEvents", "writeErrors", "osError", "errorDomain", "recoveryStepId",
        "recoveryPhase", "recoveryErrorKind", "watchdogReason", "operationElapsedMs", "lastProgressElapsedMs",
        "phaseRemainingMs", "budgetRemainingMs", "ignoredClockGapMs", "exitCode", "legacyRetainedBytes",
        "legacyOmittedBytes", "correlationId", "operationId", "startFailurePhase", "errorCode", "stage",
        "decisionCause", "probeTargets"};
    static const std::set<std::string_view> kCountNames = {
        "schemaVersion", "processId",          "sequence",    "generation",   "probeHttpStatus", "exitEventRecordId",
        "exitModuleTimestamp", "exitFaultingOffset", "nativeCallId", "recoveryStepId"};
    auto ends = [](std::string_view name, std::string_view tail) { return name.ends_with(tail); };
    std::vector<sources::FieldSpec> fields;
    for (std::string_view name : kNames) {
      sources::ValueRule value = rule::label();
      if (name == "component") {
        value = rule::one_of({"rizav_service"});
      } else if (name == "processSessionId" || name == "runtimeInstanceId" || name == "correlationId") {
        value = rule::uuid();
      } else if (name == "version") {
        value = rule::version();
      } else if (name == "outcome") {
        value = rule::one_of({"begin", "succeeded", "failed"});
      } else if (name == "errorDomain") {
        value = rule::one_of({"win32", "posix", "process_exit"});
      } else if (name == "errorCode") {
        value = rule::one_of({"protocol_mismatch", "unauthorized_owner", "invalid_request", "already_running",
                              "not_running", "stale_lease", "invalid_config", "start_failed", "stop_failed",
                              "reload_failed", "reload_timeout", "rollback_failed", "internal"});
      } else if (name == "osError" || name == "exitCode" || name == "commandExitCode" || name == "wallDeltaMs" ||
                 name == "awakeDeltaMs" || name == "businessBytesDelta" || name == "exitSignal") {
        value = rule::number();
      } else if (name == "snapshotStatus") {
        value = rule::one_of({"cached", "busy", "unavailable"});
      } else if (name == "snapshotInterface" || name == "snapshotService" || name == "snapshotNetwork" ||
                 name == "previousInterface" || name == "nextInterface" || name == "previousNetwork" ||
                 name == "nextNetwork") {
        value = rule::pseudonym(std::string(name));
      } else if (name == "panicModuleSha256") {
        value = rule::sha256_hex();
      } else if (name == "panicFile") {
        value = rule::source_path();
      } else if (name == "dnsServers" || name == "panicFrames" || name == "exitOwnModuleFrames" ||
                 name == "probeTargets") {
        value = rule::list(rule::label());
      } else if (ends(name, "Ms") || ends(name, "Count") || ends(name, "Bytes") || ends(name, "Generation") ||
                 ends(name, "Pid") || ends(name, "Index") || ends(name, "Drops") || ends(name, "Line") ||
                 ends(name, "Column") || ends(name, "Sequence") || ends(name, "Errors") || ends(name, "Events") ||
                 ends(name, "Port") || kCountNames.contains(name)) {
        value = rule::count();
      } else if (ends(name, "Present") || ends(name, "Enabled") || ends(name, "Succeeded") || ends(name, "Truncated") ||
                 ends(name, "Evicted") || ends(name, "Missed") || ends(name, "Revalidated") || ends(name, "Reaped") ||
                 name == "restorePending" || name == "dnsDhcp") {
        value = rule::boolean();
      }
      fields.push_back({std::string(name), std::move(value)});
    }
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

struct LogFile {
  const char* name;
  std::uint64_t limit;
  const char* archive_path;  // null: the general rule
};

// Plans one folder's files for a source and registers them.
BundleStatus plan_group(sources::SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                        const fs::path& folder, const std::string& source_id, const std::vector<LogFile>& files) {
  sources::FileRegistration registration{folder.string(), {}};
  for (const auto& file : files) {
    const std::string name = file.name;
    SourcePolicy policy;
    policy.relative_path = name;
    policy.source_id = source_id;
    if (name == "installer.log") {
      policy.record_policy = sources::installer_record_policy();
    } else if (name.starts_with("timeline.log")) {
      policy.record_policy = sources::install_timeline_policy();
    } else {
      policy.record_policy = service_log_policy();
    }
    policy.archive_path = file.archive_path ? std::string(file.archive_path)
                                            : "unassigned/service/" + source_id + "/" + name + ".jsonl";
    policy.kind = SourcePolicyKind::kRecords;
    policies.push_back(std::move(policy));
    registration.files.push_back({file.limit, name});
  }
  if (!folder.is_absolute()) return step_error(ErrorCategory::kInvalidInput, "service_source_registration");
  if (!registry.insert_file_source(source_id, std::move(registration)).ok()) {
    return step_error(ErrorCategory::kInvalidInput, "service_source_registration");
  }
  return {};
}

// The first line of an opened file (at most 8192 bytes, the planned length
// at most), read at its offset so the shared handle's position stays.
std::optional<std::string> read_first_line(const sources::OpenedSourceFile& file) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstLineLimit, file.size_at_open));
  std::string bytes(want, '\0');
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(file.file.get(), bytes.data() + done, want - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  const auto end = bytes.find('\n');
  if (end == std::string::npos) return std::nullopt;
  bytes.resize(end + 1);
  return bytes;
}

bool is_service_claim(const sources::SourceFileRef& ref) {
  return (ref.source_id == "vpn.service.common" || ref.source_id == "vpn.service.owner") &&
         ref.relative_path != "installer.log";
}

}  // namespace

SourceStepsEnvironment default_source_steps_environment() {
  const auto layout = bridge::current_service_layout();
  return SourceStepsEnvironment{bridge::installed_service_image_path(layout), bridge::bridge_environment().service_digest,
                                layout.pipe_endpoint};
}

BundleStatus register_geodata_diagnostics_source(sources::SourceRegistry& registry,
                                                 std::vector<SnapshotSource>& snapshots,
                                                 std::vector<SourceStatus>& overrides, const bundle::JobClock& job) {
  if (!registry.insert_snapshot("app.geodata", kGeodataBytes).ok()) {
    return step_error(ErrorCategory::kOther, "geodata_registration");
  }
  const auto started = std::chrono::steady_clock::now();
  auto deadline = step_deadline(job, started, kGeodataCap);
  if (!deadline.ok()) return std::move(deadline).error();
  Json document = read_geodata_manifest(*deadline);
  document["observationScope"] = "active_manifest";
  append_times(document, started);
  if (auto remaining = bundle::job_time_remaining(job, sources::kCollectionSeconds); !remaining.ok()) {
    return std::move(remaining).error();
  }
  const std::string status = document["status"].get<std::string>();
  if (status != "ok") {
    const auto mapped = geodata_status(status);
    overrides.push_back(SourceStatus{"app.geodata", mapped.state, 0, std::string(mapped.reason)});
  }
  snapshots.push_back(SnapshotSource{{}, "app/geodata.json", geodata_policy(), json::compact_json(document), "app.geodata"});
  return {};
}

BundleStatus register_desktop_identity_source(const SourceStepsEnvironment& environment,
                                              sources::SourceRegistry& registry, std::vector<SnapshotSource>& snapshots,
                                              std::vector<SourceStatus>& overrides, const bundle::JobClock& job) {
  if (!registry.insert_snapshot("service.installation", kIdentityBytes).ok()) {
    return step_error(ErrorCategory::kOther, "service_identity_registration");
  }
  const auto started = std::chrono::steady_clock::now();
  auto deadline = step_deadline(job, started, kIdentityCap);
  if (!deadline.ok()) return std::move(deadline).error();
  Json document;
  document["expectedSha256"] = environment.expected_service_sha256;
  auto digest = digest_executable(environment.service_executable, *deadline);
  std::string status = "ok";
  if (auto* done = std::get_if<std::pair<std::string, std::uint64_t>>(&digest)) {
    document["status"] = "ok";
    document["installedSha256"] = done->first;
    document["matchesExpected"] = done->first == environment.expected_service_sha256;
    document["bytes"] = done->second;
  } else {
    const auto& failure = std::get<IdentityFailure>(digest);
    status = failure.word;
    document["status"] = status;
    if (failure.os_error) document["errorCode"] = *failure.os_error;
  }
  append_times(document, started);
  if (status != "ok") {
    const SourceState state = status == "timeout"             ? SourceState::kTimeout
                              : status == "not_found"         ? SourceState::kNotFound
                              : status == "truncated"         ? SourceState::kTruncated
                              : status == "unsupported"       ? SourceState::kUnsupported
                              : status == "permission_denied" ? SourceState::kPermissionDenied
                                                              : SourceState::kReadError;
    overrides.push_back(SourceStatus{"service.installation", state, 0, std::string("not_collected")});
  }
  snapshots.push_back(SnapshotSource{{}, "service/installation.json", identity_policy(), json::compact_json(document),
                                     "service.installation"});
  return {};
}

BundleStatus register_flow_log_source(sources::SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                      std::vector<SourceStatus>& presets, const std::string& app_id) {
  const auto root = flow_log_root();
  if (!root) {
    presets.push_back(SourceStatus{"vpn.flow", SourceState::kNotFound, 0, std::string("collector_unavailable")});
    return {};
  }
  const HostProfile* profile = host_profile();
  if (profile == nullptr) return step_error(ErrorCategory::kOther, "host_profile_missing");
  const fs::path folder = profile->flow_layout ? fs::path(*root) / (profile->brand_id + "-app") / "flow"
                                               : fs::path(*root) / app_id / "flow";
  sources::FileRegistration registration{folder.string(), {}};
  for (const char* name : {"flow.jsonl", "flow.1.jsonl", "flow.2.jsonl"}) {
    registration.files.push_back({kFlowFileBytes, name});
    policies.push_back(SourcePolicy{std::nullopt, name, std::string("unassigned/flow/") + name,
                                    SourcePolicyKind::kFlowRecords, flow_policy(), "vpn.flow"});
  }
  if (!folder.is_absolute() || !registry.insert_file_source("vpn.flow", std::move(registration)).ok()) {
    return step_error(ErrorCategory::kOther, "flow_source_registration");
  }
  return {};
}

BundleStatus register_startup_failure_source(sources::SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                             const fs::path& logs_root) {
  constexpr const char* kName = "native-startup-failure.json";
  sources::FileRegistration registration{logs_root.string(), {{kStartupFailureBytes, kName}}};
  if (!logs_root.is_absolute() || !registry.insert_file_source("app.startup-failure", std::move(registration)).ok()) {
    return step_error(ErrorCategory::kInvalidInput, "source_registration");
  }
  policies.push_back(SourcePolicy{std::nullopt, kName, "unassigned/native-startup-failure.jsonl",
                                  SourcePolicyKind::kRecords, startup_failure_policy(), "app.startup-failure"});
  return {};
}

BundleStatus plan_installer_log_sources(sources::SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                        const fs::path& common_folder, const std::optional<fs::path>& owner_folder) {
  const std::vector<LogFile> common = {
      {"service.log", kServiceLogBytes, nullptr},
      {"service.log.1", kServiceLogBytes, nullptr},
      {"installer.log", kInstallerLogBytes, "service/installation.jsonl"},
      {"timeline.log", kTimelineBytes, "service/installation-timeline.jsonl"},
      {"timeline.log.1", kTimelineBytes, "service/installation-timeline-previous.jsonl"},
  };
  if (auto status = plan_group(registry, policies, common_folder, "vpn.service.common", common); !status.ok()) {
    return status;
  }
  // Without an owner the caller reports "vpn.service.owner" as not collected;
  // nothing below an unknown owner is planned.
  if (!owner_folder) return {};
  const std::vector<LogFile> owner = {
      {"service.log", kServiceLogBytes, nullptr},
      {"service.log.1", kServiceLogBytes, nullptr},
      {"service.log.2", kServiceLogBytes, nullptr},
  };
  if (auto status = plan_group(registry, policies, *owner_folder, "vpn.service.owner", owner); !status.ok()) {
    return status;
  }
  const fs::path config = *owner_folder / "vpn-config" / "rizav-service";
  sources::FileRegistration registration{config.string(), {}};
  for (int n = 0; n < 8; ++n) {
    const std::string name = "snapshot-" + std::to_string(n) + ".json";
    registration.files.push_back({kConfigSnapshotBytes, name});
    policies.push_back(SourcePolicy{std::nullopt, name, "unassigned/service/vpn.config.service/" + name,
                                    SourcePolicyKind::kDocument, nullptr, "vpn.config.service"});
  }
  if (!registry.insert_file_source("vpn.config.service", std::move(registration)).ok()) {
    return step_error(ErrorCategory::kInvalidInput, "service_config_source_registration");
  }
  return {};
}

BundleResult<std::vector<SourceStatus>> probe_desktop_service_for_diagnostics(const SourceStepsEnvironment& environment,
                                                                              std::vector<SnapshotSource>& snapshots) {
  auto failed = [](SourceState state) {
    return std::vector<SourceStatus>{SourceStatus{"vpn.service.snapshot", state, 0, std::string("not_collected")}};
  };
  auto client = runtime::ServiceClient::create(environment.service_endpoint);
  if (!client.ok()) return failed(SourceState::kReadError);
  auto reply = client->diagnostics_pipe_exchange();
  if (!reply.ok()) {
    const auto& error = reply.error();
    if (error.kind == runtime::ServiceError::Kind::kProtocolMismatch) return failed(SourceState::kUnsupported);
    if (error.kind == runtime::ServiceError::Kind::kIpc && error.ipc.kind == runtime::IpcError::Kind::kIo &&
        error.ipc.io.kind == runtime::IoError::Kind::kOs) {
      const int code = error.ipc.io.os_code;
      if (code == ENOENT || code == ECONNREFUSED) return failed(SourceState::kNotFound);
      if (code == EACCES || code == EPERM) return failed(SourceState::kPermissionDenied);
    }
    return failed(SourceState::kReadError);
  }
  const auto& data = reply.value();
  Json document;
  document["serviceGeneration"] = std::to_string(data.service_generation);
  document["processId"] = data.process_id;
  document["stateBusy"] = data.state_busy;
  document[std::string(kOperationInProgressMember)] = data.operation_in_progress;
  document[std::string(kCountsTruncatedMember)] = data.counts_truncated;
  if (data.runtime_count) document["runtimeCount"] = *data.runtime_count;
  if (data.primary_count) document["primaryCount"] = *data.primary_count;
  if (data.independent_count) document["independentCount"] = *data.independent_count;
  snapshots.push_back(SnapshotSource{{}, "service/snapshot.json", service_snapshot_field_schema(),
                                     json::compact_json(document), "vpn.service.snapshot"});
  std::vector<SourceStatus> statuses;
  if (data.state_busy || data.counts_truncated) {
    statuses.push_back(SourceStatus{"vpn.service.snapshot", SourceState::kTruncated, 0,
                                    std::string(data.state_busy ? "not_collected" : "source_limit")});
  }
  return statuses;
}

std::optional<std::string> service_log_session_id(std::string_view first_line) {
  json::JsonReaderOptions options;
  auto parsed = json::parse_json_document(first_line, options);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& record = *parsed;
  auto version = record.find("schemaVersion");
  if (version == record.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return std::nullopt;
  }
  auto component = record.find("component");
  if (component == record.end() || !component->is_string() || component->get<std::string>() != "rizav_service") {
    return std::nullopt;
  }
  auto session = record.find("processSessionId");
  if (session == record.end() || !session->is_string()) return std::nullopt;
  auto uuid = parse_uuid(session->get<std::string>());
  // The id's version digit alone says version 4; its variant bits are not looked at.
  if (!uuid.ok() || ((*uuid)[6] >> 4) != 4) return std::nullopt;
  return format_uuid(*uuid);
}

BundleStatus assign_service_process_sessions(sources::SourcePlan& plan, std::vector<SourcePolicy>& policies,
                                             std::vector<bundle::SessionRef>& sessions, const bundle::JobClock& job) {
  for (const auto& file : plan.opened) {
    if (auto remaining = bundle::job_time_remaining(job, sources::kCollectionSeconds); !remaining.ok()) {
      return std::move(remaining).error();
    }
    if (std::none_of(file.references.begin(), file.references.end(), is_service_claim)) continue;
    const auto line = read_first_line(file);
    if (!line) continue;
    const auto id = service_log_session_id(*line);
    if (!id) continue;
    const bool known = std::any_of(sessions.begin(), sessions.end(), [&](const bundle::SessionRef& ref) {
      return ref.kind == "process" && ref.session_id == *id;
    });
    if (!known) sessions.push_back(bundle::SessionRef{"process", *id});
    for (const auto& claim : file.references) {
      auto planned = std::find_if(policies.begin(), policies.end(), [&](const SourcePolicy& policy) {
        return policy.source_id == claim.source_id && policy.relative_path == claim.relative_path;
      });
      if (planned == policies.end()) continue;
      planned->session_id = *id;
      planned->archive_path = "sessions/process/" + *id + "/" + claim.source_id + "/" + claim.relative_path + ".jsonl";
    }
  }
  return {};
}

BundleResult<sources::InventoryResult> register_inventory_sources(const bundle::JobClock& job,
                                                                  const std::shared_ptr<sources::SpoolArea>& area,
                                                                  const bundle::ArchiveLimits&) {
  const auto provider = registered_inventory_provider();
  if (provider == nullptr) {
    sources::InventoryResult none;
    for (const char* id : {"system.applications", "system.services", "system.processes", "system.security"}) {
      none.statuses.push_back(SourceStatus{id, SourceState::kUnsupported, 0, std::string("not_collected")});
    }
    return none;
  }
  return sources::collect_windows_inventory(
      job, area, kInventoryBudget, [provider](sources::InventorySink sink, void* context, std::uint32_t limit_ms) {
        return provider(reinterpret_cast<DiagnosticsInventorySink>(sink), context, limit_ms);
      });
}

sources::CollectionSteps diagnostics_collection_steps(SourceStepsEnvironment environment) {
  sources::CollectionSteps steps;
  // The request layer's window holds the pending events; draining it writes
  // them (and its summaries) through diagnostics_emit_events.
  steps.take_pending_events = [](const std::function<void(std::vector<Json>&)>&) {
    sources::PendingEvents pending;
    pending.state = api::flush_http_diagnostics_for_collection() ? sources::PendingEvents::State::kTaken
                                                                 : sources::PendingEvents::State::kBusy;
    return pending;
  };
  steps.emit_events = [](const std::vector<Json>& events) {
    std::vector<DiagnosticEvent> batch(events.begin(), events.end());
    return diagnostics_emit_events(std::move(batch));
  };
  steps.register_geodata_diagnostics_source = &register_geodata_diagnostics_source;
  steps.register_desktop_identity_source = [environment](sources::SourceRegistry& registry,
                                                         std::vector<SnapshotSource>& snapshots,
                                                         std::vector<SourceStatus>& overrides,
                                                         const bundle::JobClock& job) {
    return register_desktop_identity_source(environment, registry, snapshots, overrides, job);
  };
  steps.register_startup_link_source = &register_flow_log_source;
  steps.register_startup_failure_source = &register_startup_failure_source;
  steps.plan_installer_log_sources = &plan_installer_log_sources;
  steps.probe_desktop_service_for_diagnostics = [environment](std::vector<SnapshotSource>& snapshots) {
    return probe_desktop_service_for_diagnostics(environment, snapshots);
  };
  steps.register_service_sources = &assign_service_process_sessions;
  steps.register_inventory_sources = &register_inventory_sources;
  if (const auto provider = registered_snapshot_provider()) {
    steps.snapshot_provider = [provider](char* buffer, std::size_t capacity) {
      return provider(buffer, static_cast<std::uint64_t>(capacity));
    };
  }
  steps.file_log_current = []() -> std::optional<sources::FileLogHandle> {
    auto handle = file_log::file_log_try_current();
    if (!handle) return std::nullopt;
    sources::FileLogHandle out;
    out.flush = [handle](std::chrono::nanoseconds wait) -> BundleStatus {
      auto flushed = file_log::file_log_flush(handle->link.get(), *handle->state, wait);
      if (!flushed.ok()) return step_error(ErrorCategory::kTimedOut, "flush_timeout");
      return {};
    };
    out.statistics = [handle]() -> std::optional<sources::FileLogCounters> {
      auto counters = file_log::file_log_statistics(*handle);
      if (!counters) return std::nullopt;
      return sources::FileLogCounters{counters->truncated_events, counters->truncated_legacy_files,
                                      counters->write_errors,     counters->queued_events,
                                      counters->queued_bytes,     counters->dropped_events,
                                      counters->flush_timeouts};
    };
    return out;
  };
  return steps;
}

}  // namespace vx::diagnostics
