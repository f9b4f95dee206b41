/*
 * Builds the tables that pair field names with value rules for installer records, log records,
 * application state, system snapshots and inventory records. Small helpers supply word lists that
 * several tables share, and some tables nest others, so a change to a shared helper or nested
 * table reaches its users. Tables sit in function-local statics, built on first use and then
 * shared. Some functions return one fixed table; others choose by a key and return nullptr when it
 * is unknown. The snapshot keys must match those in section_table() of service_sources.cpp, which
 * looks up its policies here.
 */
#include "diagnostics/sources/policies.h"

#include <algorithm>
#include <array>

namespace vx::diagnostics::sources {
namespace {

// Values of the system that the listed words of a field do not cover yet.
constexpr std::array<std::string_view, 1> kFurtherEvents = {"collection"};
// Extends the errorKind field of log_context_policy(). Keep the count equal to the number of
// words: a larger one compiles and pads the array with empty views, which listed() would then
// match against an empty value.
constexpr std::array<std::string_view, 3> kFurtherErrorKinds = {"storage_full", "file_too_large", "already_exists"};
// Extends the "reason" field of the log context. The count in the type has to grow with the list,
// since an extra initializer does not compile.
constexpr std::array<std::string_view, 3> kFurtherReasons = {"not_collected", "flush_timeout", "writer_unavailable"};
// Extends cancelReason, whose own list has "manual", "background", "unmounted" and "disposed".
// "superseded" is also a listed word of "reason", but the two fields are matched separately.
constexpr std::array<std::string_view, 2> kFurtherCancelReasons = {"timeout", "superseded"};

// N is deduced, so the one-, two- and three-word lists share this search. The comparison is exact
// and case-sensitive: "timeout" is found in kFurtherCancelReasons, "Timeout" is not.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// Each of these four functions binds one list, because log_context_policy() passes them by address
// and a plain function has no other way to carry its list. A value accepted for one field is
// therefore not accepted for another.
bool accept_further_event(std::string_view value) { return listed(kFurtherEvents, value); }
bool accept_further_error_kind(std::string_view value) { return listed(kFurtherErrorKinds, value); }
bool accept_further_reason(std::string_view value) { return listed(kFurtherReasons, value); }
bool accept_further_cancel_reason(std::string_view value) { return listed(kFurtherCancelReasons, value); }

// These seven words are the ones decide_section() turns into a state. A word added here alone
// would still be reported there as "invalid_record". "truncated" has to stay, because
// collect_system_snapshot() writes it into a section whose records it cuts.
ValueRule status_words() {
  return rule::one_of({"ok", "not_found", "unsupported", "permission_denied", "read_error", "unavailable", "truncated"});
}

// The inventory's own vocabulary, not interchangeable with status_words(): a failure is "error"
// here and "read_error" there, and "timeout" and "not_attempted" exist just in this list.
ValueRule inventory_status_values() {
  return rule::one_of({"ok", "permission_denied", "unsupported", "error", "timeout", "not_attempted", "truncated"});
}

// Mixes the methods of several platforms in one list for the application, service and summary
// records. The service_config record does not use it and names "scm_config" alone.
ValueRule enumeration_methods() {
  return rule::one_of({"bundle_metadata", "registry_uninstall", "package_manager", "scm", "scm_config",
                       "launchctl_domain", "launchd_definition", "bundled_launchd_definition", "fixed_directories",
                       "system_extensions", "toolhelp32", "defender_event_log"});
}

// Shared by installScope and pathCategory in the application and service records, so a new word
// extends both fields in both records. The fields named "scope" elsewhere have word lists of their
// own.
ValueRule scopes() { return rule::one_of({"machine", "current_user", "system"}); }

// "directory_prepare" is a stage the installer records but the timeline does
// not; the rest are shared.
std::vector<std::string> install_stages(bool with_directory_prepare) {
  // The vector is built anew on each call, so the push_back below changes just the caller's copy.
  // There are 15 shared words, or 16 with the extra stage, and a word added here reaches the two
  // installer policies and the timeline.
  std::vector<std::string> words = {"bootstrap",         "request_validate",   "source_verify", "application_stop",
                                    "application_files", "helper_process",     "helper_unavailable",
                                    "helper_copy",       "permissions",        "migrate_stdio", "service_register",
                                    "service_start",     "service_stop",       "service_delete", "cleanup"};
  if (with_directory_prepare) words.push_back("directory_prepare");
  return words;
}

// Appends the five fields common to installer records and the timeline to the caller's vector. The
// flag goes straight to install_stages() and affects nothing but the "stage" words.
void add_install_record_fields(std::vector<FieldSpec>& fields, bool with_directory_prepare) {
  fields.push_back({"schemaVersion", rule::count()});
  // A list of one word makes this a fixed value: a record written under another component name
  // does not match.
  fields.push_back({"component", rule::one_of({"rizav_service_installer"})});
  fields.push_back({"installSessionId", rule::uuid()});
  fields.push_back({"version", rule::version()});
  fields.push_back({"stage", rule::one_of(install_stages(with_directory_prepare))});
}

}  // namespace

namespace {

// Adds outcome, exitCode and observedAtMs to the five common fields, which makes eight. Both
// installer policies come from here, so they can differ in nothing but the accepted stages.
std::shared_ptr<const FieldPolicy> make_installer_record_policy(bool with_directory_prepare) {
  std::vector<FieldSpec> fields;
  add_install_record_fields(fields, with_directory_prepare);
  fields.push_back({"outcome", rule::one_of({"begin", "succeeded", "failed"})});
  fields.push_back({"exitCode", rule::number()});
  fields.push_back({"observedAtMs", rule::count()});
  // The vector is moved into the policy and must not be used afterwards.
  return make_policy(std::move(fields));
}

}  // namespace

// The wider of the two installer policies: a record with stage "directory_prepare" fits this one
// and not installer_export_record_policy().
const std::shared_ptr<const FieldPolicy>& installer_record_policy() {
  // Must have exactly the type the function returns by reference. If it needed a conversion, the
  // reference would bind to a temporary that is gone when the caller uses it.
  static const auto policy = make_installer_record_policy(true);
  return policy;
}

// Same fields as installer_record_policy() without the "directory_prepare" stage, which gives it
// the same stage words as install_timeline_policy().
const std::shared_ptr<const FieldPolicy>& installer_export_record_policy() {
  static const auto policy = make_installer_record_policy(false);
  return policy;
}

const std::shared_ptr<const FieldPolicy>& install_timeline_policy() {
  // The table takes several statements to build, so a lambda called on the spot does it. This
  // keeps the static const and runs the steps once, on the first call.
  static const auto policy = [] {
    std::vector<FieldSpec> fields;
    // Passing false leaves "directory_prepare" out of the timeline's stages. The 5 common fields
    // and the 11 below give 16.
    add_install_record_fields(fields, false);
    // Phase and outcome share the word "begin" but differ at the end: phase closes with "end",
    // outcome with "succeeded" or "failed".
    fields.push_back({"phase", rule::one_of({"begin", "end"})});
    fields.push_back({"outcome", rule::one_of({"begin", "succeeded", "failed"})});
    fields.push_back({"exitCode", rule::number()});
    fields.push_back({"durationMs", rule::count()});
    fields.push_back({"errorText", rule::message()});
    fields.push_back({"serviceSha256", rule::sha256_hex()});
    fields.push_back({"childExitCode", rule::number()});
    fields.push_back({"childSpawnWin32Error", rule::number()});
    fields.push_back({"dnsApiProbeStatus", rule::one_of({"available", "missingExports", "readError"})});
    // The element rule sits inside list(), so the words describe single entries of an array. A
    // bare string in this field is a different shape from what the rule describes.
    fields.push_back({"missingDnsExports",
                      rule::list(rule::one_of(
                          {"GetInterfaceDnsSettings", "SetInterfaceDnsSettings", "FreeInterfaceDnsSettings"}))});
    fields.push_back({"observedAtMs", rule::count()});
    return make_policy(std::move(fields));
  }();
  return policy;
}

// One flat table for the context object of a log record, whichever part of the application wrote
// it. A field name therefore has one rule for all components: a new use of "kind" or "stage" has
// to fit the words already there or extend them.
const std::shared_ptr<const FieldPolicy>& log_context_policy() {
  // The fields event, errorKind, reason and cancelReason also take the words of the kFurther
  // lists; the other word lists are closed. Matching is by exact spelling, and the lists mix
  // styles: "rule_resource" and "rule-resource-inspect-preview" are both events, vpnErrorCode is
  // upper case and failureKind lower case. domainType holds a non-ASCII word, so saving this
  // source in another encoding would change the bytes it lists. Fields for the same kind of thing
  // pass the same pseudonym label, as targetId, selectedTarget and previousTarget do with
  // "target".
  static const auto policy = make_policy({
      {"component", rule::one_of({"app", "bootstrap", "vpn", "config", "network", "api", "auth", "navigation", "webview", "crisp", "diagnostics"})},
      {"event", rule::one_of_or_accepted({"lifecycle", "initialize", "permission", "connect", "disconnect", "reload", "state_changed", "navigate", "request", "request_summary", "request_error_summary", "retry", "fallback", "domain_decision", "open", "close", "ready", "export", "remote_routing", "rule_resource", "rule-resource-inspect-preview", "config_validate", "device_identity"}, &accept_further_event)},
      {"phase", rule::one_of({"begin", "fetch", "resources", "persist", "apply", "download", "decrypt", "inspect", "cache", "publish", "complete", "failed", "cancelled", "timeout", "status_sync", "auto_pick", "vpn_connect", "native_prepare", "runtime_start", "runtime_stop", "mock_runtime", "config_validate", "bootstrap_language", "bootstrap_storage", "bootstrap_network", "node_select", "external_dispatch", "webview_load", "webview_native", "session_context", "sdk_initialize", "chat_open", "request_prepare", "request_dispatch", "request_persist", "request_retry", "request_attempt", "domain_failover", "retry_wait", "native_request", "dns_lookup", "candidate_select", "http_send", "response_headers", "response_body", "http_exchange", "tcp_connect", "tls_handshake", "first_body_chunk", "webview_process_exit", "content_process_terminated", "executable_path", "app_sdk_load", "com_initialize", "diagnostic_writer", "system_snapshot_register", "diagnostic_sources_register", "application_identity", "storage_location", "upgrade_state", "path_encoding", "device_identity_read", "wmi_initialize", "wmi_connect", "wmi_query", "wmi_enumerate", "identity_hash", "identity_persist", "previous_storage", "storage_migration", "react_native_load", "react_native_activate", "react_native_build", "wmi_security", "diagnostics_validate_sources", "diagnostics_clock", "diagnostics_archive_store", "diagnostics_recover_archive", "diagnostics_task_ledger", "diagnostics_collector_spawn"})},
      {"outcome", rule::one_of({"begin", "success", "failed", "soft_failed", "stale", "cancelled", "timeout", "unmounted", "blocked"})},
      {"errorDomain", rule::one_of({"win32", "posix", "osstatus", "android", "js", "unknown", "none", "hresult", "ntstatus", "io", "contract"})},
      {"ioKind", rule::one_of({"would_block", "permission_denied", "storage_full", "unsupported", "timed_out", "not_found", "invalid_input", "invalid_data", "already_exists", "write_zero", "interrupted", "unexpected_eof", "other"})},
      {"pid", rule::count()},
      {"timestampMs", rule::count()},
      {"processSessionId", rule::uuid()},
      {"didCrash", rule::boolean()},
      {"errorKind", rule::one_of_or_accepted({"network", "business", "format", "http", "internal", "unknown", "not_found", "timed_out", "permission_denied", "connection_refused", "connection_reset", "connection_aborted", "addr_not_available", "addr_in_use", "invalid_data", "invalid_input", "would_block", "unexpected_eof", "broken_pipe", "interrupted", "other", "invalid_argument", "network_failed", "timeout", "cancelled", "unsupported", "encoding", "syntax", "empty", "size_limit", "integrity", "key_unavailable", "io_failed", "invalid_response", "version", "key_id", "auth"}, &accept_further_error_kind)},
      {"dnsResponseCode", rule::count()},
      {"resolverPort", rule::count()},
      {"interfaceIndex", rule::count()},
      {"directEgressGeneration", rule::count()},
      {"sourceLayer", rule::one_of({"native", "js"})},
      {"transportPath", rule::one_of({"http_client", "direct_egress"})},
      {"ipFamily", rule::one_of({"ipv4", "ipv6", "unknown"})},
      {"candidateIndex", rule::count()},
      {"method", rule::token()},
      {"candidateAddress", rule::pseudonym("address")},
      {"connectTimeoutMs", rule::count()},
      {"retryDelayMs", rule::count()},
      {"domainChanged", rule::boolean()},
      {"failureCode", rule::one_of({"request_cancelled", "request_timeout", "request_failed", "invalid_argument", "invalid_endpoint", "callback_failed", "domain_unavailable", "runtime_init_failed", "encrypt_failed", "decrypt_failed", "response_decode_failed", "response_read_failed", "dns_resolve_failed", "connect_failed", "redirect_failed", "request_build_failed", "client_build_failed", "plain_transport_html", "non_encrypted_html", "cipher_text_invalid", "direct_egress_inactive", "direct_egress_unsupported"})},
      {"failureKeyOverflows", rule::count()},
      {"resolvedAddressCount", rule::count()},
      {"candidateCount", rule::count()},
      {"droppedEvents", rule::count()},
      {"aggregationWindowId", rule::uuid()},
      {"firstOperationId", rule::uuid()},
      {"lastOperationId", rule::uuid()},
      {"successfulRequests", rule::count()},
      {"failedRequests", rule::count()},
      {"cancelledRequests", rule::count()},
      {"timedOutRequests", rule::count()},
      {"sampledSuccesses", rule::count()},
      {"repeatedFailures", rule::count()},
      {"pendingRequests", rule::count()},
      {"bufferEvictions", rule::count()},
      {"untrackedEvents", rule::count()},
      {"droppedObservations", rule::count()},
      {"requestsDurationMs", rule::count()},
      {"maxRequestDurationMs", rule::count()},
      {"windowStartedAtMs", rule::count()},
      {"windowElapsedMs", rule::count()},
      {"occurrences", rule::count()},
      {"receivedBytes", rule::count()},
      {"stage", rule::one_of({"initial", "health", "xaml", "environment", "controller", "bootstrap"})},
      {"queryId", rule::decimal_string()},
      {"revision", rule::number()},
      {"ffiCode", rule::number()},
      {"nativeCode", rule::number()},
      {"errorCode", rule::number()},
      {"vpnErrorCode", rule::one_of({"INVALID_CONFIG", "VPN_PERMISSION_DENIED", "SERVER_UNREACHABLE", "TUNNEL_SETUP_FAILED", "SERVICE_NOT_INSTALLED", "SERVICE_START_FAILED", "SERVICE_INSTALL_FAILED", "ELEVATION_REQUIRED", "PORT_IN_USE", "ALREADY_STARTING", "ALREADY_STOPPING", "WINDOWS_DNS_LEAK_PROTECTION_REQUIRED", "MACOS_DNS_LEAK_PROTECTION_REQUIRED", "PRIVATE_DNS_CONFLICT", "INTERNAL_ERROR", "START_FAILED", "INVALID_ARGUMENT", "RESPONSE_MISMATCH"})},
      {"prepareBlocker", rule::one_of({"permission_denied", "permission_unknown", "activity_unavailable", "in_progress", "service_missing", "windows_dns_needs_repair"})},
      {"statusCode", rule::number()},
      {"durationMs", rule::count()},
      {"elapsedMs", rule::count()},
      {"monotonicMs", rule::count()},
      {"sequence", rule::count()},
      {"count", rule::count()},
      {"bytes", rule::count()},
      {"attempt", rule::count()},
      {"connected", rule::boolean()},
      {"running", rule::boolean()},
      {"success", rule::boolean()},
      {"proxyMode", rule::one_of({"smart", "global"})},
      {"hasFixedRouteConfig", rule::boolean()},
      {"uotMode", rule::one_of({"off", "force"})},
      {"smartModeFallback", rule::one_of({"proxy", "direct", "reject"})},
      {"smartRoutingPolicy", rule::one_of({"overseas", "returnToChina"})},
      {"blockQuic", rule::boolean()},
      {"blockDot", rule::boolean()},
      {"applicationRoutingProfile", rule::one_of({"none", "cn-mainland-smart-direct"})},
      {"flowLogEnabled", rule::boolean()},
      {"domain", rule::pseudonym("domain")},
      {"domainType", rule::one_of({"CDN", "泛播兜底"})},
      {"route", rule::pseudonym("route")},
      {"previousRoute", rule::pseudonym("route")},
      {"operationId", rule::uuid()},
      {"parentOperationId", rule::uuid()},
      {"ownerId", rule::uuid()},
      {"documentDigest", rule::sha256_hex()},
      {"fetchedDocumentDigest", rule::sha256_hex()},
      {"requestId", rule::pseudonym("request")},
      {"resourceId", rule::pseudonym("resource")},
      {"targetId", rule::pseudonym("target")},
      {"selectedTarget", rule::pseudonym("target")},
      {"previousTarget", rule::pseudonym("target")},
      {"provider", rule::pseudonym("provider")},
      {"group", rule::pseudonym("group")},
      {"scope", rule::pseudonym("scope")},
      {"generation", rule::pseudonym("generation")},
      {"action", rule::one_of({"restore", "refresh", "select_group", "select_global", "prepare", "invalidate"})},
      {"result", rule::one_of({"unchanged", "needs_selection", "saved_only", "applied", "prepared"})},
      {"trigger", rule::one_of({"initial", "manual", "mount", "foreground", "connect", "mode_change", "auth_change"})},
      {"kind", rule::one_of({"attempt", "decrypt-success", "failure"})},
      {"length", rule::count()},
      {"previewHex", rule::one_of({"", "4e524d46", "4d525301", "7061796c6f6164", "666f726d6174", "6265686176696f72", "736861323536", "68746d6c", "74657874"})},
      {"sha256", rule::sha256_hex()},
      {"failurePhase", rule::one_of({"begin", "fetch", "inspect", "resources", "persist", "apply", "complete", "download", "decrypt", "cache", "publish"})},
      {"failureKind", rule::one_of({"invalid_argument", "network_failed", "timeout", "cancelled", "unsupported", "encoding", "syntax", "empty", "size_limit", "integrity", "key_unavailable", "io_failed", "invalid_response", "unknown", "version", "key_id", "auth", "structure", "proxy_type_unsupported", "proxy_field_invalid", "unsupported_field", "group_type_unsupported", "dynamic_group_unsupported", "proxy_provider_unsupported", "reference_invalid", "rule_provider_invalid", "rule_invalid", "schema_invalid"})},
      {"reason", rule::one_of_or_accepted({"completed", "no_identity", "no_snapshot", "selection_required", "superseded", "invalidated", "disposed", "operation_failed", "auth_failed", "resource_failed", "persist_failed", "apply_failed", "invalid_argument", "network_failed", "timeout", "cancelled", "unsupported", "encoding", "syntax", "empty", "size_limit", "integrity", "key_unavailable", "io_failed", "invalid_response", "unknown", "version", "key_id", "auth", "invalid_value", "invalid_type", "conflict", "missing", "ffi_error", "control_busy", "empty_output", "not_ready", "invalid_json", "invalid_fields", "invalid_port", "endpoint_mismatch", "query_exception", "health_rejected", "queue_rejected", "deadline", "initialization_failed", "startup", "health_check", "manual", "network_failure"}, &accept_further_reason)},
      {"cancelReason", rule::one_of_or_accepted({"manual", "background", "unmounted", "disposed"}, &accept_further_cancel_reason)},
      {"ruleErrorCode", rule::one_of({"INVALID_ARGUMENT", "NETWORK_FAILED", "TIMEOUT", "CANCELLED", "UNSUPPORTED_FORMAT", "INVALID_CONTENT", "IO_FAILED", "NRMF_KEY_UNAVAILABLE"})},
      {"fieldPath", rule::config_field_path()},
      {"sourceKind", rule::one_of({"remote-yaml", "local-rules", "plan", "configuration", "yaml", "node"})},
      {"latencyMs", rule::number()},
      {"totalCount", rule::count()},
      {"successCount", rule::count()},
      {"timeoutMs", rule::count()},
      {"pingCount", rule::count()},
      {"concurrency", rule::count()},
      {"cacheHit", rule::boolean()},
      {"appSessionId", rule::uuid()},
      {"runtimeSessionId", rule::uuid()},
      {"identityPlatform", rule::one_of({"android", "ios", "macos", "windows"})},
      {"identityProvider", rule::one_of({"oaid", "device_info"})},
      {"identitySource", rule::one_of({"none", "committed", "legacy_oaid", "oaid_sdk", "keychain", "generated_uuid", "platform_uuid", "prefs", "imei", "android_id_uuid", "random_uuid", "fcuuid", "idfv", "firmware", "mac", "roaming_file", "local_file", "generated_random"})},
      {"identityStage", rule::one_of({"begin", "cache_read", "support_check", "request", "candidate", "select", "persist", "mkdir", "create", "write", "sync", "returned", "callback", "dispatch", "firmware_read", "firmware_parse", "cpu_read", "adapter_read", "hash", "file_read", "normalize", "complete"})},
      {"identityReason", rule::one_of({"none", "missing", "invalid_value", "empty", "zero_like", "unsupported", "exception", "timeout", "late_callback", "existing_value", "not_found", "io_failed", "unavailable", "invalid_data", "query_failed", "not_authorized", "provider_error", "queue_rejected", "empty_output", "dispatch_failed", "native_failure", "read_failed", "write_failed", "parse_failed", "generated", "selected"})},
      {"identityPersistence", rule::one_of({"none", "unknown", "apply_requested", "saved", "failed", "existing"})},
      {"deviceId", rule::short_text()},
  });
  return policy;
}

// The envelope around a log context. Its "event" is not the one inside ctx: here it is
// "session_start" or "legacy_record", so "connect" fits ctx.event but not this field.
const std::shared_ptr<const FieldPolicy>& log_record_policy() {
  // Evaluating this initializer calls log_context_policy(), which builds the inner table first.
  // The inner one must not refer back to this function, because re-entering a static's initializer
  // is undefined.
  static const auto policy = make_policy({
      {"ts", rule::timestamp()},
      {"level", rule::one_of({"DEBUG", "INFO", "WARN", "ERROR", "TRACE"})},
      {"ctx", rule::object(log_context_policy())},
      {"sessionId", rule::uuid()},
      {"startedAtUnixMs", rule::count()},
      {"event", rule::one_of({"session_start", "legacy_record"})},
  });
  return policy;
}

// Describes what a set of flow records covers, as counts, time bounds and ids, not the flows
// themselves. The one-word lists of "coverage" and "activeConnections" make them fixed statements;
// another kind of coverage needs a new word here first.
const std::shared_ptr<const FieldPolicy>& flow_coverage_policy() {
  static const auto policy = make_policy({
      {"schemaVersion", rule::count()},
      {"captureWindow", rule::one_of({"active", "expired", "unknown"})},
      {"coverage", rule::one_of({"existing_records"})},
      {"activeConnections", rule::one_of({"not_collected"})},
      {"records", rule::count()},
      {"windowedRecords", rule::count()},
      {"recordWindowStartMs", rule::count()},
      {"recordWindowEndMs", rule::count()},
      {"lastObservedAtMs", rule::count()},
      {"runtimeInstanceIds", rule::list(rule::uuid())},
      {"captureSessionIds", rule::list(rule::uuid())},
      {"runtimeIdsTruncated", rule::boolean()},
      {"captureIdsTruncated", rule::boolean()},
      {"limitations", rule::list(rule::one_of({"capture_deadline_not_recorded", "active_connections_not_collected"}))},
  });
  return policy;
}

// Rules for the fields that describe one application session. Both the monotonic and the Unix
// start time are present, with clockSource naming the clock and clockAnchorStatus saying whether
// the anchor was available.
const std::shared_ptr<const FieldPolicy>& app_session_field_schema() {
  // The boot-time field takes its name from kSessionBootTimeField instead of a literal, so
  // renaming the constant renames the field here. The explicit std::string makes the constant fit
  // the name of a FieldSpec.
  static const auto policy = make_policy({
      {"buildId", rule::medium_text()},
      {"appVersion", rule::medium_text()},
      {"startedAtMonotonicMs", rule::count()},
      {std::string(kSessionBootTimeField), rule::count()},
      {"sourceState", rule::one_of({"tracked_clean", "tracked_dirty", "unknown"})},
      {"clockSource", rule::one_of({"monotonic_raw", "boottime", "get_tick_count64", "unknown"})},
      {"clockAnchorStatus", rule::one_of({"ok", "unavailable"})},
      {"appSessionId", rule::uuid()},
      {"processSessionId", rule::uuid()},
      {"startedAtUnixMs", rule::count()},
      {"metadataComplete", rule::boolean()},
  });
  return policy;
}

// State of the application's log writer and of the scan over its files. It holds flags and
// counters without text, 14 fields in total.
const std::shared_ptr<const FieldPolicy>& app_log_state_policy() {
  static const auto policy = [] {
    std::vector<FieldSpec> fields;
    // add_fields() gives one rule to a group of names, so a field's type is decided by the group
    // it is in. Moving "queuedBytes" into this call would turn it from a count into a boolean.
    add_fields(fields, {"apiSummaryFlushed", "writerReady", "flushCompleted"}, rule::boolean());
    add_fields(fields,
               {"truncatedEvents", "truncatedLegacyFiles", "writeErrors", "queuedEvents", "queuedBytes", "droppedEvents",
                "flushTimeouts", "legacyObservedBytes", "omittedFiles", "scanReadErrors"},
               rule::count());
    // Kept apart from the counters above because it is a flag, although it belongs to the same
    // scan as omittedFiles and scanReadErrors.
    add_fields(fields, {"scanLimited"}, rule::boolean());
    return make_policy(std::move(fields));
  }();
  return policy;
}

// Finds the policy for single entries of a section's array. The ten keys are the section keys of
// section_table(), compared exactly. Every branch has its own static, so asking for "routes"
// builds that table and leaves the others unbuilt. The result is returned by value because the
// nullptr at the end has no static to refer to.
std::shared_ptr<const FieldPolicy> snapshot_item_policy(std::string_view key) {
  // The two alias fields are numbers, not device names. An entry carries three separate statuses,
  // for the version, the interface and the device entry as a whole.
  if (key == "driverDevices") {
    static const auto policy = make_policy({
      {"versionStatus", status_words()},
      {"interfaceStatus", status_words()},
      {"version", rule::version()},
      {"interfaceAlias", rule::count()},
      {"deviceAlias", rule::count()},
      {"problemCode", rule::count()},
      {"devNodeFlags", rule::count()},
      {"status", status_words()},
    });
    return policy;
  }
  // Also nested in the "service" document below, so a field added here is accepted in both places.
  // Each parameter is split into a kind and a numeric value; the kind has words for a value that
  // is unavailable or unsupported.
  if (key == "events") {
    static const auto policy = make_policy({
      {"parameter2Kind", rule::one_of({"unavailable", "number", "message_id", "unsupported"})},
      {"parameter3Kind", rule::one_of({"unavailable", "number", "message_id", "unsupported"})},
      {"parameter2Value", rule::count()},
      {"parameter3Value", rule::count()},
      {"eventId", rule::count()},
      {"level", rule::count()},
      {"timestampMs", rule::count()},
    });
    return policy;
  }
  // Holds the fields of several platforms together, so one sample need not have them all. Watch
  // the units: pssKiB and rssKiB are in KiB, residentMemoryBytes and its neighbours in bytes. The
  // memoryStatus and cpuStatus of a sample do not change the section's state, because
  // decide_section() reads just the section's own members.
  if (key == "samples") {
    static const auto policy = make_policy({
      {"pid", rule::count()},
      {"sampleSequence", rule::count()},
      {"observedAtMs", rule::count()},
      {"monotonicMs", rule::count()},
      {"samplingDurationMs", rule::count()},
      {"pssKiB", rule::count()},
      {"privateDirtyKiB", rule::count()},
      {"rssKiB", rule::count()},
      {"threadCount", rule::count()},
      {"processUptimeMs", rule::count()},
      {"processCpuMs", rule::count()},
      {"residentMemoryBytes", rule::count()},
      {"virtualMemoryBytes", rule::count()},
      {"privateMemoryBytes", rule::count()},
      {"handleCount", rule::count()},
      {"userCpuMs", rule::count()},
      {"systemCpuMs", rule::count()},
      {"status", status_words()},
      {"memoryStatus", status_words()},
      {"cpuStatus", status_words()},
      {"trigger", rule::one_of({"export", "appearance_capture", "foreground", "background"})},
    });
    return policy;
  }
  // Also nested in the "network" document. An adapter appears as a numeric alias with counts of
  // its addresses and DNS servers; there is no field for a name or an address.
  if (key == "adapters") {
    static const auto policy = make_policy({
      {"interfaceAlias", rule::count()},
      {"ipv4AddressCount", rule::count()},
      {"ipv6AddressCount", rule::count()},
      {"dnsServerCount", rule::count()},
      {"interfaceType", rule::count()},
      {"operStatus", rule::count()},
      {"mtu", rule::count()},
      {"ipv4Metric", rule::count()},
      {"ipv6Metric", rule::count()},
    });
    return policy;
  }
  // Prefix and next hop are given as categories, with no field for the addresses. The two category
  // lists differ: "on_link" exists for the next hop alone, "unspecified" for the prefix alone.
  if (key == "routes") {
    static const auto policy = make_policy({
      {"family", rule::one_of({"ipv4", "ipv6"})},
      {"routePurpose", rule::one_of({"default_all", "split_lower", "split_upper", "other"})},
      {"prefixCategory", rule::one_of({"private", "link_local", "loopback", "multicast", "unspecified", "other"})},
      {"prefixLength", rule::count()},
      {"metric", rule::count()},
      {"interfaceAlias", rule::count()},
      {"nextHopCategory", rule::one_of({"on_link", "private", "link_local", "loopback", "multicast", "other"})},
    });
    return policy;
  }
  // Uses the same six category words as prefixCategory in "routes", spelled out again here, so a
  // new category has to be added in both lists. The server itself appears as the number dnsAlias.
  if (key == "dnsServers") {
    static const auto policy = make_policy({
      {"interfaceAlias", rule::count()},
      {"dnsAlias", rule::count()},
      {"family", rule::one_of({"ipv4", "ipv6"})},
      {"addressCategory", rule::one_of({"private", "link_local", "loopback", "multicast", "unspecified", "other"})},
    });
    return policy;
  }
  // The sampled sections identify an interface by a pseudonym, where "adapters" and "routes" use a
  // numeric alias. The label "network-interface" is repeated in the next two branches and should
  // stay identical in the three.
  if (key == "interfaceSamples") {
    static const auto policy = make_policy({
      {"interfaceId", rule::pseudonym("network-interface")},
      {"role", rule::one_of({"vpn", "loopback", "other"})},
      {"up", rule::boolean()},
    });
    return policy;
  }
  // The "scope" words here are "global" and "service" and have nothing to do with scopes().
  // serverIds applies the pseudonym rule to each entry of the list, with a label different from
  // that of interfaceId.
  if (key == "dnsResolvers") {
    static const auto policy = make_policy({
      {"interfaceId", rule::pseudonym("network-interface")},
      {"scope", rule::one_of({"global", "service"})},
      {"dnsServerCount", rule::count()},
      {"serverIds", rule::list(rule::pseudonym("dns-server"))},
      {"supplemental", rule::boolean()},
    });
    return policy;
  }
  // Close to "routes" but not the same vocabulary: the full default route is "default" in the
  // field "kind" here, and "default_all" in the field routePurpose there.
  if (key == "routeSamples") {
    static const auto policy = make_policy({
      {"interfaceId", rule::pseudonym("network-interface")},
      {"family", rule::one_of({"ipv4", "ipv6"})},
      {"kind", rule::one_of({"default", "split_lower", "split_upper"})},
      {"scoped", rule::boolean()},
    });
    return policy;
  }
  // One table serves several record shapes: "anr_text" traces and "ips_header" or "ips_summary"
  // reports, so a single record fills part of it. "reason" is a number here, while the log context
  // has a word list under that name. traceParseStatus accepts four words, fewer than the
  // status_words() used by traceStatus. Each entry of ownModuleFrames is an object with its own
  // two-field policy.
  if (key == "records") {
    static const auto policy = make_policy({
      {"traceFormat", rule::one_of({"anr_text"})},
      {"traceParseStatus", rule::one_of({"ok", "not_found", "unsupported", "truncated"})},
      {"mainThreadState", rule::one_of({"native", "runnable", "blocked", "waiting", "timed_waiting", "sleeping"})},
      {"detailsStatus", status_words()},
      {"exceptionType", rule::one_of({"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC", "EXC_EMULATION", "EXC_SOFTWARE", "EXC_BREAKPOINT", "EXC_SYSCALL", "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH", "EXC_RESOURCE", "EXC_GUARD", "EXC_CORPSE_NOTIFY"})},
      {"exceptionSignal", rule::one_of({"SIGABRT", "SIGBUS", "SIGFPE", "SIGILL", "SIGKILL", "SIGPIPE", "SIGQUIT", "SIGSEGV", "SIGSYS", "SIGTERM", "SIGTRAP", "SIGXCPU", "SIGXFSZ"})},
      {"exceptionCodes", rule::list(rule::decimal_string())},
      {"ownModuleFrames", rule::list(rule::object(make_policy({{"imageUuid", rule::uuid()}, {"imageOffset", rule::decimal_string()}})))},
      {"timestampMs", rule::count()},
      {"pid", rule::count()},
      {"reason", rule::count()},
      {"importance", rule::count()},
      {"pssKiB", rule::count()},
      {"rssKiB", rule::count()},
      {"traceBytesSampled", rule::count()},
      {"bugType", rule::count()},
      {"reportTimestampMs", rule::count()},
      {"exitStatus", rule::number()},
      {"processRole", rule::one_of({"main", "auxiliary"})},
      {"traceStatus", status_words()},
      {"scope", rule::one_of({"ips_header", "ips_summary"})},
      {"version", rule::version()},
      {"build", rule::version()},
    });
    return policy;
  }
  // collect_system_snapshot() stores the result without checking it, so a key added to
  // section_table() without a branch above would put a null policy into the snapshot.
  return nullptr;
}

// Finds the policy for a whole section, as opposed to the entries of its arrays. Each of the five
// tables needs "status" and "observedAt": collect_system_snapshot() writes the time into every
// section it keeps, and may rewrite the status.
std::shared_ptr<const FieldPolicy> system_snapshot_document_policy(std::string_view key) {
  // configStatus, eventsStatus and driverStatus are the parts decide_section() checks, and
  // eventLimitReached and driverLimitReached its limit flags. With status "ok" and
  // eventLimitReached true, the source is reported as truncated with "source_limit". A renamed
  // field must be renamed in kSubStatuses or kLimitFlags as well.
  if (key == "service") {
    static const auto policy = make_policy({
      {"status", status_words()},
      {"configStatus", status_words()},
      {"eventsStatus", status_words()},
      {"driverStatus", status_words()},
      {"observedAt", rule::timestamp()},
      {"currentState", rule::count()},
      {"win32ExitCode", rule::count()},
      {"serviceSpecificExitCode", rule::count()},
      {"checkPoint", rule::count()},
      {"waitHintMs", rule::count()},
      {"serviceType", rule::count()},
      {"startType", rule::count()},
      {"errorControl", rule::count()},
      {"driverDeviceCount", rule::count()},
      {"driverProblemCount", rule::count()},
      {"delayedAutoStart", rule::boolean()},
      {"eventLimitReached", rule::boolean()},
      {"driverLimitReached", rule::boolean()},
      {"events", rule::list(rule::object(snapshot_item_policy("events")))},
    });
    return policy;
  }
  // Covers both desktop and mobile fields. Window sizes come in two families: windowClientWidth
  // and its relatives are number() fields next to windowUnit, clientWidth and its relatives
  // count() fields next to boundsUnit. Of the part statuses, decide_section() looks at
  // appearanceStatus; windowStatus is not in kSubStatuses and leaves the section's state as it is.
  if (key == "environment") {
    static const auto policy = make_policy({
      {"buildIdentityTruncated", rule::boolean()},
      {"targetSdk", rule::count()},
      {"buildFingerprint", rule::text()},
      {"buildDisplay", rule::text()},
      {"buildIncremental", rule::text()},
      {"securityPatch", rule::text()},
      {"buildType", rule::text()},
      {"buildTags", rule::text()},
      {"appearanceObservedAt", rule::timestamp()},
      {"windowStatus", status_words()},
      {"windowUnit", rule::one_of({"points"})},
      {"windowCoordinates", rule::one_of({"screen", "scene"})},
      {"windowClientWidth", rule::number()},
      {"windowClientHeight", rule::number()},
      {"windowOuterWidth", rule::number()},
      {"windowOuterHeight", rule::number()},
      {"windowX", rule::number()},
      {"windowY", rule::number()},
      {"workAreaWidth", rule::number()},
      {"workAreaHeight", rule::number()},
      {"workAreaX", rule::number()},
      {"workAreaY", rule::number()},
      {"windowCount", rule::count()},
      {"windowDpi", rule::count()},
      {"clientWidth", rule::count()},
      {"clientHeight", rule::count()},
      {"outerWidth", rule::count()},
      {"outerHeight", rule::count()},
      {"windowVisible", rule::boolean()},
      {"windowMinimized", rule::boolean()},
      {"highContrast", rule::boolean()},
      {"boundsUnit", rule::one_of({"win32_caller_pixels"})},
      {"callerDpiAwareness", rule::one_of({"unknown", "unaware", "system", "per_monitor"})},
      {"windowDpiAwareness", rule::one_of({"unknown", "unaware", "system", "per_monitor"})},
      {"systemAppThemePreference", rule::one_of({"unknown", "light", "dark"})},
      {"appEffectiveTheme", rule::one_of({"unknown"})},
      {"status", status_words()},
      {"observedAt", rule::timestamp()},
      {"osBuild", rule::label()},
      {"manufacturer", rule::label()},
      {"model", rule::label()},
      {"brand", rule::label()},
      {"architecture", rule::label()},
      {"locale", rule::label()},
      {"timezone", rule::time_zone()},
      {"contentSizeCategory", rule::label()},
      {"osVersion", rule::version()},
      {"versionName", rule::version()},
      {"apiLevel", rule::count()},
      {"densityDpi", rule::count()},
      {"versionCode", rule::count()},
      {"processorCount", rule::count()},
      {"thermalState", rule::count()},
      {"fontScale", rule::number()},
      {"displayScale", rule::number()},
      {"darkMode", rule::boolean()},
      {"appDarkMode", rule::boolean()},
      {"systemDarkMode", rule::boolean()},
      {"lowPowerMode", rule::boolean()},
      {"translated", rule::boolean()},
      {"appearanceStatus", status_words()},
    });
    return policy;
  }
  // memoryStatus, cpuStatus and diskStatus are read by decide_section(): status "ok" with
  // diskStatus "permission_denied" is reported as truncated with "not_collected". The table has no
  // limit flag, so a dropped history shows up in historyDroppedCount and not in the state.
  if (key == "resources") {
    static const auto policy = make_policy({
      {"historyScope", rule::one_of({"current_process"})},
      {"historyCapacity", rule::count()},
      {"historyStartedAtMs", rule::count()},
      {"historyDroppedCount", rule::count()},
      {"privateMemoryBytes", rule::count()},
      {"handleCount", rule::count()},
      {"status", status_words()},
      {"observedAt", rule::timestamp()},
      {"totalMemoryBytes", rule::count()},
      {"availableMemoryBytes", rule::count()},
      {"pssKiB", rule::count()},
      {"privateDirtyKiB", rule::count()},
      {"diskFreeBytes", rule::count()},
      {"processUptimeMs", rule::count()},
      {"processCpuMs", rule::count()},
      {"threadCount", rule::count()},
      {"rssKiB", rule::count()},
      {"systemUptimeMs", rule::count()},
      {"residentMemoryBytes", rule::count()},
      {"virtualMemoryBytes", rule::count()},
      {"userCpuMs", rule::count()},
      {"systemCpuMs", rule::count()},
      {"lowMemory", rule::boolean()},
      {"powerSaveMode", rule::boolean()},
      {"deviceIdleMode", rule::boolean()},
      {"batteryOptimizationExempt", rule::boolean()},
      {"backgroundRestricted", rule::boolean()},
      {"memoryStatus", status_words()},
      {"cpuStatus", status_words()},
      {"diskStatus", status_words()},
    });
    return policy;
  }
  // Carries seven of the names in kLimitFlags and four of those in kSubStatuses, so this section
  // has the most ways to end up truncated. proxyMode describes the system's proxy with "none",
  // "pac" or "manual"; the log context uses the same name for "smart" and "global".
  if (key == "network") {
    static const auto policy = make_policy({
      {"proxyScope", rule::one_of({"current_user_active_connection"})},
      {"proxyExplicitEnabled", rule::boolean()},
      {"proxyAutoConfigEnabled", rule::boolean()},
      {"proxyAutoDetectEnabled", rule::boolean()},
      {"routeLimitReached", rule::boolean()},
      {"dnsLimitReached", rule::boolean()},
      {"timeLimitReached", rule::boolean()},
      {"interfaceSamplesTruncated", rule::boolean()},
      {"dnsSamplesTruncated", rule::boolean()},
      {"routeSamplesTruncated", rule::boolean()},
      {"limitReached", rule::boolean()},
      {"adapters", rule::list(rule::object(snapshot_item_policy("adapters")))},
      {"status", status_words()},
      {"observedAt", rule::timestamp()},
      {"dnsServerCount", rule::count()},
      {"ipv4DnsCount", rule::count()},
      {"ipv6DnsCount", rule::count()},
      {"ipv4AddressCount", rule::count()},
      {"ipv6AddressCount", rule::count()},
      {"routeCount", rule::count()},
      {"defaultRouteCount", rule::count()},
      {"mtu", rule::count()},
      {"interfaceCount", rule::count()},
      {"activeInterfaceCount", rule::count()},
      {"vpnInterfaceCount", rule::count()},
      {"sampledAddresses", rule::count()},
      {"validated", rule::boolean()},
      {"internet", rule::boolean()},
      {"metered", rule::boolean()},
      {"roaming", rule::boolean()},
      {"ipv4DefaultRoute", rule::boolean()},
      {"ipv6DefaultRoute", rule::boolean()},
      {"httpProxyEnabled", rule::boolean()},
      {"httpsProxyEnabled", rule::boolean()},
      {"socksProxyEnabled", rule::boolean()},
      {"pacEnabled", rule::boolean()},
      {"linkStatus", status_words()},
      {"routeStatus", status_words()},
      {"dnsStatus", status_words()},
      {"proxyStatus", status_words()},
      {"transports", rule::list(rule::one_of({"wifi", "cellular", "ethernet", "vpn", "bluetooth"}))},
      {"proxyMode", rule::one_of({"none", "pac", "manual"})},
      {"privateDnsMode", rule::one_of({"off", "strict", "opportunistic"})},
    });
    return policy;
  }
  // scanLimited is the limit flag for this section. The list under "records" reuses the item
  // policy, and collect_system_snapshot() cuts that list to four entries before the text reaches
  // this policy.
  if (key == "exits") {
    static const auto policy = make_policy({
      {"status", status_words()},
      {"observedAt", rule::timestamp()},
      {"queryLimit", rule::count()},
      {"omitted", rule::count()},
      {"scanned", rule::count()},
      {"readErrors", rule::count()},
      {"scanLimited", rule::boolean()},
      {"records", rule::list(rule::object(snapshot_item_policy("records")))},
    });
    return policy;
  }
  // Same rule as in snapshot_item_policy(): an unknown key has no default table, and the caller
  // receives a null pointer.
  return nullptr;
}

// Finds the policy for one inventory record by its type. Each table repeats its key as the single
// word of recordType, so a record checked against the wrong table fails on that field; a new type
// needs the same string in both places. "service" here is an installed service, not the snapshot
// section of that name.
std::shared_ptr<const FieldPolicy> inventory_policy(std::string_view record_type) {
  // Descriptive fields use the medium text rule, "version" included, while the snapshot tables use
  // rule::version() for a field of that name. registryView has meaning for entries read from the
  // Windows registry.
  if (record_type == "application") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"application"})},
        {"name", rule::medium_text()},
        {"identifier", rule::medium_text()},
        {"version", rule::medium_text()},
        {"build", rule::medium_text()},
        {"publisher", rule::medium_text()},
        {"installScope", scopes()},
        {"pathCategory", scopes()},
        {"enumerationMethod", enumeration_methods()},
        {"observedAt", rule::timestamp()},
        {"registryView", rule::one_of({"view32", "view64", "native"})},
    });
    return policy;
  }
  // startupType and serviceType join the words of Windows services and launchd jobs in single
  // lists. definitionPresent, loadedStatus and runningStatus are separate because a job can be
  // defined without being loaded, and loaded without running.
  if (record_type == "service") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"service"})},
        {"name", rule::medium_text()},
        {"displayName", rule::medium_text()},
        {"identifier", rule::medium_text()},
        {"version", rule::medium_text()},
        {"serviceType", rule::one_of({"launch_agent", "launch_daemon", "win32_own", "win32_share", "kernel_driver",
                                      "file_system_driver", "unknown"})},
        {"domain", rule::one_of({"system", "current_user_gui", "current_user"})},
        {"installScope", scopes()},
        {"pathCategory", scopes()},
        {"enumerationMethod", enumeration_methods()},
        {"observedAt", rule::timestamp()},
        {"definitionPresent", rule::boolean()},
        {"loadedStatus", rule::one_of({"loaded", "not_loaded", "unknown"})},
        {"runningStatus", rule::one_of({"running", "stopped", "paused", "pending", "unknown"})},
        {"startupType", rule::one_of({"automatic", "delayed_automatic", "manual", "disabled", "boot", "system",
                                      "run_at_load", "on_demand", "keep_alive", "unknown"})},
        {"configReadStatus", inventory_status_values()},
        {"pid", rule::count()},
        {"exitCode", rule::count()},
        {"errorCode", rule::number()},
        {"errorDomain", rule::one_of({"win32", "posix", "osstatus", "unknown"})},
    });
    return policy;
  }
  // A narrower Windows form of the service record: domain, method and errorDomain are one word
  // each. Its startupType words are a subset of the service list and lack "delayed_automatic", so
  // a value valid in a service record may not fit here.
  if (record_type == "service_config") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"service_config"})},
        {"name", rule::medium_text()},
        {"domain", rule::one_of({"system"})},
        {"enumerationMethod", rule::one_of({"scm_config"})},
        {"observedAt", rule::timestamp()},
        {"startupType", rule::one_of({"automatic", "manual", "disabled", "boot", "system", "unknown"})},
        {"configReadStatus", inventory_status_values()},
        {"errorCode", rule::number()},
        {"errorDomain", rule::one_of({"win32"})},
    });
    return policy;
  }
  // Has a name and numeric ids but no field for a path or a command line.
  if (record_type == "process") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"process"})},
        {"name", rule::medium_text()},
        {"pid", rule::count()},
        {"parentPid", rule::count()},
        {"sessionId", rule::count()},
        {"observedAt", rule::timestamp()},
    });
    return policy;
  }
  // The one inventory table without observedAt; its time is detectedAt. It has no
  // enumerationMethod either, although enumeration_methods() contains a word for an event log.
  if (record_type == "security_detection") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"security_detection"})},
        {"product", rule::one_of({"microsoft_defender"})},
        {"eventId", rule::count()},
        {"threatName", rule::medium_text()},
        {"severity", rule::medium_text()},
        {"action", rule::medium_text()},
        {"detectionSource", rule::medium_text()},
        {"fileName", rule::medium_text()},
        {"processName", rule::medium_text()},
        {"detectedAt", rule::timestamp()},
    });
    return policy;
  }
  // Closes an inventory with totals and a status per source. The overall status has its own four
  // words, among them "partial", while registryStatus, launchdUserStatus and the other part
  // statuses use inventory_status_values(). An overall "partial" is valid, but a registryStatus of
  // "partial" is not.
  if (record_type == "summary") {
    static const auto policy = make_policy({
        {"recordType", rule::one_of({"summary"})},
        {"observedAt", rule::timestamp()},
        {"status", rule::one_of({"ok", "partial", "timeout", "unsupported"})},
        {"returnedCount", rule::count()},
        {"readErrors", rule::count()},
        {"permissionDenied", rule::count()},
        {"parseErrors", rule::count()},
        {"skippedSymlinks", rule::count()},
        {"truncated", rule::boolean()},
        {"timeLimitReached", rule::boolean()},
        {"enumerationMethod", enumeration_methods()},
        {"scope", rule::one_of({"visible_current_user_and_system"})},
        {"registryStatus", inventory_status_values()},
        {"packageManagerStatus", inventory_status_values()},
        {"serviceEnumerationStatus", inventory_status_values()},
        {"serviceCount", rule::count()},
        {"configurationCount", rule::count()},
        {"configQueryStatus", inventory_status_values()},
        {"configQueryLimitReached", rule::boolean()},
        {"launchdSystemStatus", inventory_status_values()},
        {"launchdUserStatus", inventory_status_values()},
        {"launchdGuiStatus", inventory_status_values()},
        {"errorCode", rule::number()},
        {"errorDomain", rule::one_of({"win32", "posix", "osstatus", "unknown"})},
    });
    return policy;
  }
  // Reached for an unknown or differently spelled type, such as "Process"; the caller has to
  // handle the null pointer.
  return nullptr;
}

}  // namespace vx::diagnostics::sources
