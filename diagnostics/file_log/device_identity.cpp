#include "diagnostics/file_log/device_identity.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/file_log/session_log.h"

namespace vx::diagnostics::file_log {

namespace {

using Words = std::initializer_list<std::string_view>;

constexpr std::uint64_t kSafeInteger = 1ull << 53;  // every count below it is exact in JSON readers

const Words kPlatforms = {"ios", "macos", "android", "windows"};
const Words kProviders = {"device_info", "oaid"};
const Words kSources = {"mac",         "none",        "imei",          "idfv",           "prefs",
                        "fcuuid",      "oaid_sdk",    "keychain",      "firmware",       "committed",
                        "local_file",  "legacy_oaid", "random_uuid",   "roaming_file",   "platform_uuid",
                        "generated_uuid", "android_id_uuid", "generated_random"};
const Words kStages = {"begin",         "mkdir",     "write",         "select",        "create",     "request",
                       "persist",       "candidate", "file_read",     "normalize",     "cache_read", "support_check",
                       "firmware_read", "sync",      "hash",          "returned",      "callback",   "dispatch",
                       "cpu_read",      "complete",  "adapter_read",  "firmware_parse"};
const Words kOutcomes = {"begin", "stale", "failed", "success", "timeout", "blocked", "cancelled", "unmounted",
                         "soft_failed"};
const Words kReasons = {"none",          "empty",          "missing",        "timeout",        "zero_like",
                        "exception",     "not_found",      "io_failed",      "generated",      "unsupported",
                        "unavailable",   "read_failed",    "invalid_data",   "query_failed",   "empty_output",
                        "write_failed",  "parse_failed",   "invalid_value",  "late_callback",  "existing_value",
                        "not_authorized", "provider_error", "queue_rejected", "native_failure", "selected",
                        "dispatch_failed"};
const Words kPersistence = {"none", "saved", "unknown", "apply_requested", "existing", "failed"};
const Words kErrorDomains = {"io", "none", "win32", "posix", "android", "hresult", "unknown", "osstatus", "contract"};

std::atomic<std::uint64_t> g_sequence{0};

std::optional<std::string_view> utf8_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!is_valid_utf8(view)) return std::nullopt;
  return view;
}

bool in(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

struct CheckedReport {
  std::string_view fields[8];  // operationId .. outcome in report order
  std::optional<std::string_view> error_domain;
  std::optional<std::string_view> device_id;
};

std::optional<CheckedReport> check_report(const DeviceIdentityReport& report) {
  if (report.version != 1 || (report.hasError != 0 && report.hasError != 1)) return std::nullopt;
  CheckedReport out;
  const char* texts[] = {report.operationId,    report.identityPlatform, report.identityProvider,
                         report.identitySource, report.identityStage,    report.outcome,
                         report.identityReason, report.identityPersistence};
  for (std::size_t i = 0; i < 8; ++i) {
    auto text = utf8_text(texts[i]);
    if (!text) return std::nullopt;
    out.fields[i] = *text;
  }
  if (report.hasError == 1) {
    out.error_domain = utf8_text(report.errorDomain);
    if (!out.error_domain) return std::nullopt;
  }
  if (report.deviceId != nullptr) {
    out.device_id = utf8_text(report.deviceId);
    if (!out.device_id) return std::nullopt;
  }
  if (!is_hyphenated_uuid(out.fields[0]) || report.elapsedMs >= kSafeInteger || !in(kPlatforms, out.fields[1]) ||
      !in(kProviders, out.fields[2]) || !in(kSources, out.fields[3]) || !in(kStages, out.fields[4]) ||
      !in(kOutcomes, out.fields[5]) || !in(kReasons, out.fields[6]) || !in(kPersistence, out.fields[7])) {
    return std::nullopt;
  }
  if (report.hasError == 1) {
    const std::uint64_t magnitude = report.errorCode < 0 ? 0ull - static_cast<std::uint64_t>(report.errorCode)
                                                         : static_cast<std::uint64_t>(report.errorCode);
    if (!in(kErrorDomains, *out.error_domain) || magnitude >= kSafeInteger) return std::nullopt;
  }
  if (out.device_id &&
      (out.device_id->empty() || out.device_id->size() > 256 || has_control_character(*out.device_id))) {
    return std::nullopt;
  }
  return out;
}

std::string event_line(const CheckedReport& checked, const DeviceIdentityReport& report, std::uint64_t sequence,
                       std::int64_t pid, std::chrono::system_clock::time_point now) {
  const std::string_view outcome = checked.fields[5];
  const bool warn = outcome == "failed" || outcome == "timeout" || outcome == "soft_failed";
  nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
  ctx["component"] = "diagnostics";
  ctx["event"] = "device_identity";
  ctx["phase"] = "device_identity_read";
  ctx["operationId"] = checked.fields[0];
  ctx["identityPlatform"] = checked.fields[1];
  ctx["identityProvider"] = checked.fields[2];
  ctx["identitySource"] = checked.fields[3];
  ctx["identityStage"] = checked.fields[4];
  ctx["identityReason"] = checked.fields[6];
  ctx["identityPersistence"] = checked.fields[7];
  ctx["outcome"] = outcome;
  ctx["elapsedMs"] = report.elapsedMs;
  ctx["sequence"] = sequence;
  ctx["pid"] = pid;
  if (report.hasError == 1) {
    ctx["errorDomain"] = *checked.error_domain;
    ctx["errorCode"] = report.errorCode;
  }
  if (checked.device_id) ctx["deviceId"] = *checked.device_id;
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["ts"] = format_rfc3339_millis(now);
  event["level"] = warn ? "WARN" : "INFO";
  event["ctx"] = std::move(ctx);
  return json::compact_json(event);
}

std::int32_t record(const DeviceIdentityReport* report) {
  if (report == nullptr) return 3;
  auto checked = check_report(*report);
  if (!checked) return 3;
  const std::uint64_t sequence = g_sequence.fetch_add(1) % (kSafeInteger - 1);
  auto line = event_line(*checked, *report, sequence, static_cast<std::int64_t>(::getpid()),
                         std::chrono::system_clock::now());
  auto handle = file_log_try_current();
  if (!handle) return 1;
  if (!handle->link) return 2;
  return file_log_submit_line(*handle->link, line) ? 0 : 2;
}

}  // namespace

std::optional<std::string> device_identity_event(const DeviceIdentityReport& report, std::uint64_t sequence,
                                                 std::int64_t pid, std::chrono::system_clock::time_point now) {
  auto checked = check_report(report);
  if (!checked) return std::nullopt;
  return event_line(*checked, report, sequence, pid, now);
}

}  // namespace vx::diagnostics::file_log

extern "C" std::int32_t diagnostics_record_device_identity(const DeviceIdentityReport* report) {
  return vx::ffi_guard([&] { return vx::diagnostics::file_log::record(report); }, [] { return std::int32_t{1}; });
}
