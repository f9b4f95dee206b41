#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/local_diagnostics/answers.h"
#include "diagnostics/local_diagnostics/internal/registry.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"

namespace vx::diagnostics::local_diagnostics {

using nlohmann::ordered_json;
using internal::registry;

namespace {

// ---- Codes ----

struct CodeRule {
  std::string_view code;
  bool retryable;
};
constexpr CodeRule kCodes[] = {
    {"invalid_request", false}, {"not_registered", false},   {"not_initialized", false},
    {"config_conflict", false}, {"stale_job", false},        {"stale_bundle", false},
    {"invalid_lease", false},   {"archive_busy", true},      {"permission_denied", false},
    {"disk_full", true},        {"deadline_exceeded", true}, {"cancelled", true},
    {"operation_failed", true}, {"native_panic", false},     {"upload_unavailable", true},
};

std::string answer_code(std::string_view code) { return error_answer(code, local_diagnostics_code_retryable(code)); }

// The answer `write` writes; one that cannot be written (memory run out) is
// "operation_failed", as the commands' own failures are.
template <typename Write>
std::string written_or_failed(Write&& write) {
  try {
    return write();
  } catch (const std::exception&) {
    return answer_code("operation_failed");
  }
}

// The answer of a failure that is already a code.
using Answer = std::string;

// ---- Reading the request ----

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_identifier(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && std::all_of(text.begin(), text.end(), is_id_byte);
}

bool only_members(const ordered_json& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.items().begin(), object.items().end(), [&](const auto& item) {
    return std::find(allowed.begin(), allowed.end(), item.key()) != allowed.end();
  });
}

std::optional<std::string> string_member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Present and a string, absent, or null; false for any other type.
bool optional_string_member(const ordered_json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<NativeConfig> read_native_config(const ordered_json& value) {
  if (!value.is_object() || !only_members(value, {"appId", "brandId", "sourceIds"})) return std::nullopt;
  auto app = string_member(value, "appId");
  auto brand = string_member(value, "brandId");
  auto ids = value.find("sourceIds");
  if (!app || !brand || ids == value.end() || !ids->is_array()) return std::nullopt;
  NativeConfig config{*app, *brand, {}};
  for (const auto& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    config.source_ids.push_back(id.get<std::string>());
  }
  return config;
}

std::optional<ClientLogUploadParams> read_upload_params(const ordered_json& value) {
  if (!value.is_object() ||
      !only_members(value, {"rpcUrl", "installationId", "platform", "appVersion", "bundleId", "reason", "loginToken",
                            "deviceModel", "osVersion", "logStartTime", "logEndTime"})) {
    return std::nullopt;
  }
  ClientLogUploadParams p;
  const std::pair<const char*, std::string*> required[] = {
      {"rpcUrl", &p.rpc_url},         {"installationId", &p.installation_id}, {"platform", &p.platform},
      {"appVersion", &p.app_version}, {"bundleId", &p.bundle_id},             {"reason", &p.reason}};
  for (const auto& [key, field] : required) {
    auto text = string_member(value, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  const std::pair<const char*, std::optional<std::string>*> optional[] = {{"loginToken", &p.login_token},
                                                                          {"deviceModel", &p.device_model},
                                                                          {"osVersion", &p.os_version},
                                                                          {"logStartTime", &p.log_start_time},
                                                                          {"logEndTime", &p.log_end_time}};
  for (const auto& [key, field] : optional) {
    if (!optional_string_member(value, key, *field)) return std::nullopt;
  }
  return p;
}

struct Request {
  std::string command;
  std::optional<NativeConfig> config;
  std::string job_id;
  std::string bundle_id;
  std::optional<ClientLogUploadParams> params;
};

std::optional<Request> parse_local_diagnostics_request(std::string_view text) {
  json::JsonReaderOptions options;
  options.duplicates = json::DuplicateMembers::kRefuse;
  auto value = json::parse_json_document(text, options);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const ordered_json& object = *value;
  auto command = string_member(object, "command");
  if (!command) return std::nullopt;
  Request request;
  request.command = *command;
  const std::string& c = request.command;
  if (c == "initialize") {
    if (!only_members(object, {"command", "config"}) || !object.contains("config")) return std::nullopt;
    request.config = read_native_config(object["config"]);
    if (!request.config) return std::nullopt;
  } else if (c == "getConfiguration" || c == "getSnapshot" || c == "start" || c == "getClientLogUploadSnapshot" ||
             c == "cancelClientLogUpload" || c == "clearClientLogUpload") {
    if (!only_members(object, {"command"})) return std::nullopt;
  } else if (c == "cancel") {
    auto job = string_member(object, "jobId");
    if (!only_members(object, {"command", "jobId"}) || !job) return std::nullopt;
    request.job_id = *job;
  } else if (c == "acknowledgeCompletion") {
    auto job = string_member(object, "jobId");
    auto bundle = string_member(object, "bundleId");
    if (!only_members(object, {"command", "jobId", "bundleId"}) || !job || !bundle) return std::nullopt;
    request.job_id = *job;
    request.bundle_id = *bundle;
  } else if (c == "startClientLogUpload") {
    if (!only_members(object, {"command", "params"}) || !object.contains("params")) return std::nullopt;
    request.params = read_upload_params(object["params"]);
    if (!request.params) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return request;
}

// ---- The registry's lookups ----

vx::Result<std::shared_ptr<ClientLogUploadContext>, std::string> client_log_upload_context() {
  auto state = registry().lock();
  if (!state) return std::string("operation_failed");
  if (!(*state)->upload) return std::string("upload_unavailable");
  return (*state)->upload;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

vx::Result<std::shared_ptr<BundleContext>, std::string> resolve_bundle_context(internal::RegistrationCell& cell,
                                                                               const std::vector<std::string>& ids) {
  if (auto existing = cell.context.load()) return existing;
  vx::Guarded<bool>::TryOutcome outcome{};
  auto creating = cell.creation.try_lock(outcome);
  if (outcome == vx::Guarded<bool>::TryOutcome::kBusy) return std::string("archive_busy");
  if (!creating) return std::string("operation_failed");
  if (auto existing = cell.context.load()) return existing;
  bundle::BundleResult<std::shared_ptr<BundleContext>> created = bundle::bundle_error(bundle::ErrorCategory::kOther, "");
  try {
    created = (*cell.factory)();
  } catch (...) {
    return std::string("native_panic");
  }
  if (!created.ok()) return std::string(local_diagnostics_error_code(created.error()));
  if (sorted(bundle::bundle_collector_source_ids(**created)) != ids) return std::string("config_conflict");
  cell.context.store(*created);
  return std::move(created).value();
}

// ---- Commands ----

Answer initialize(NativeConfig config) {
  if (!validate_native_config(config)) return answer_code("invalid_request");
  std::shared_ptr<internal::RegistrationCell> cell;
  {
    auto state = registry().lock();
    if (!state) return answer_code("operation_failed");
    if (!(*state)->config) return answer_code("not_registered");
    if (*(*state)->config != config) return answer_code("config_conflict");
    cell = (*state)->cell;
  }
  auto context = resolve_bundle_context(*cell, config.source_ids);
  if (!context.ok()) return answer_code(context.error());
  auto snapshot = bundle::read_bundle_snapshot(**context);
  if (!snapshot.ok()) return answer_code(local_diagnostics_error_code(snapshot.error()));
  {
    auto state = registry().lock();
    if (!state) return answer_code("operation_failed");
    (*state)->initialized = true;
  }
  return write_snapshot_answer(*snapshot);
}

Answer get_configuration() {
  NativeConfig config;
  {
    auto state = registry().lock();
    if (!state) return answer_code("operation_failed");
    if (!(*state)->config) return answer_code("not_registered");
    config = *(*state)->config;
  }
  return written_or_failed([&] {
    json::Holder<ordered_json> ids(ordered_json::array());
    for (const auto& id : config.source_ids) ids->push_back(id);
    json::Holder<ordered_json> body(ordered_json::object());
    (*body)["appId"] = config.app_id;
    (*body)["brandId"] = config.brand_id;
    (*body)["sourceIds"] = std::move(*ids);
    return "{\"ok\":true,\"config\":" + json::compact_json(*body) + "}";
  });
}

// The context and its snapshot, or the answer of the failure.
struct ContextSnapshot {
  std::shared_ptr<BundleContext> context;
  bundle::Snapshot snapshot;
};
vx::Result<ContextSnapshot, Answer> context_snapshot() {
  auto context = internal::local_diagnostics_context(false);
  if (!context.ok()) return answer_code(context.error());
  auto snapshot = bundle::read_bundle_snapshot(**context);
  if (!snapshot.ok()) return answer_code(local_diagnostics_error_code(snapshot.error()));
  return ContextSnapshot{*context, std::move(snapshot).value()};
}

Answer get_snapshot() {
  auto current = context_snapshot();
  if (!current.ok()) return current.error();
  return write_snapshot_answer(current->snapshot);
}

Answer start_job() {
  auto context = internal::local_diagnostics_context(true);
  if (!context.ok()) return answer_code(context.error());
  auto started = bundle::start_bundle_job(**context);
  if (!started.ok()) return answer_code(local_diagnostics_error_code(started.error()));
  return write_snapshot_answer(started->snapshot);
}

Answer cancel_job(const std::string& job_id) {
  if (!is_hyphenated_uuid(job_id)) return answer_code("invalid_request");
  auto current = context_snapshot();
  if (!current.ok()) return current.error();
  if (!current->snapshot.job || current->snapshot.job->job_id != job_id) return answer_code("stale_job");
  auto cancelled = bundle::cancel_bundle_job(*current->context, job_id);
  if (!cancelled.ok()) return answer_code("stale_job");
  return write_snapshot_answer(*cancelled);
}

Answer acknowledge(const std::string& job_id, const std::string& bundle_id) {
  if (!is_hyphenated_uuid(job_id) || !is_hyphenated_uuid(bundle_id)) return answer_code("invalid_request");
  auto current = context_snapshot();
  if (!current.ok()) return current.error();
  const auto& job = current->snapshot.job;
  if (!job || job->job_id != job_id) return answer_code("stale_job");
  if (!job->result || job->result->bundle_id != bundle_id) return answer_code("stale_bundle");
  auto acknowledged = bundle::acknowledge_bundle_completion(*current->context, job_id, bundle_id);
  if (!acknowledged.ok()) return answer_code(local_diagnostics_error_code(acknowledged.error()));
  return write_snapshot_answer(*acknowledged);
}

Answer upload_answer(const CommandResult& result) {
  return written_or_failed([&] {
    return result.ok() ? write_client_log_upload_answer(*result) : write_client_log_upload_error(result.error());
  });
}

Answer start_upload(ClientLogUploadParams params) {
  auto upload = client_log_upload_context();
  if (!upload.ok()) return answer_code(upload.error());
  auto current = context_snapshot();
  if (!current.ok()) return current.error();
  const auto& last = current->snapshot.last_valid_archive;
  if (!last || last->bundle_id != params.bundle_id) return answer_code("stale_bundle");
  auto hold = bundle::check_archive_lease(*current->context, params.bundle_id);
  if (!hold.ok()) return answer_code(local_diagnostics_error_code(hold.error()));
  const int duplicate = ::fcntl(hold->archive.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return answer_code(local_diagnostics_error_code(bundle::os_error(errno)));
  UploadArchive archive;
  archive.handle = UniqueFd(duplicate);
  archive.file_name = hold->path.filename().string();
  if (archive.file_name.empty() || !is_valid_utf8(archive.file_name)) return answer_code("operation_failed");
  archive.hold = std::move(hold).value();
  return upload_answer(start_client_log_upload(*upload, std::move(params), std::move(archive)));
}

Answer handle_local_diagnostics_command(std::string_view text) {
  if (text.empty() || text.size() > kMaxRequestBytes) return answer_code("invalid_request");
  auto request = parse_local_diagnostics_request(text);
  if (!request) return answer_code("invalid_request");
  const std::string& c = request->command;
  if (c == "initialize") return initialize(std::move(*request->config));
  if (c == "getConfiguration") return get_configuration();
  if (c == "getSnapshot") return get_snapshot();
  if (c == "start") return start_job();
  if (c == "cancel") return cancel_job(request->job_id);
  if (c == "acknowledgeCompletion") return acknowledge(request->job_id, request->bundle_id);
  if (c == "startClientLogUpload") return start_upload(std::move(*request->params));
  auto upload = client_log_upload_context();
  if (!upload.ok()) return answer_code(upload.error());
  if (c == "getClientLogUploadSnapshot") {
    const auto snapshot = get_client_log_upload_snapshot(**upload);
    return written_or_failed([&] { return write_client_log_upload_answer(snapshot); });
  }
  if (c == "cancelClientLogUpload") return upload_answer(cancel_client_log_upload(**upload));
  return upload_answer(clear_client_log_upload(**upload));
}

}  // namespace

bool local_diagnostics_code_retryable(std::string_view code) {
  for (const auto& rule : kCodes) {
    if (rule.code == code) return rule.retryable;
  }
  return true;
}

std::string_view local_diagnostics_error_code(const bundle::BundleError& error) {
  switch (error.category) {
    case bundle::ErrorCategory::kNotFound: return "stale_bundle";
    case bundle::ErrorCategory::kPermissionDenied: return "permission_denied";
    case bundle::ErrorCategory::kWouldBlock: return "archive_busy";
    case bundle::ErrorCategory::kInvalidInput: return "invalid_request";
    case bundle::ErrorCategory::kTimedOut: return "deadline_exceeded";
    case bundle::ErrorCategory::kStorageFull: return "disk_full";
    case bundle::ErrorCategory::kInterrupted: return "cancelled";
    default: return "operation_failed";
  }
}

bool validate_native_config(NativeConfig& config) {
  if (!is_identifier(config.app_id, 128) || !is_identifier(config.brand_id, 128) || config.source_ids.size() > 20) {
    return false;
  }
  for (const auto& id : config.source_ids) {
    if (!bundle::is_valid_source_id(id)) return false;
  }
  std::sort(config.source_ids.begin(), config.source_ids.end());
  return std::adjacent_find(config.source_ids.begin(), config.source_ids.end()) == config.source_ids.end();
}

std::uint8_t register_local_diagnostics(NativeConfig config, std::shared_ptr<const ContextFactory> factory) {
  if (!factory || !validate_native_config(config)) return 0;
  auto cell = std::make_shared<internal::RegistrationCell>(factory);
  auto state = registry().lock();
  if (!state) return 2;
  if (!(*state)->config) {
    (*state)->config = std::move(config);
    (*state)->cell = std::move(cell);
    return 255;
  }
  return *(*state)->config == config && (*state)->cell->factory == factory ? 255 : 1;
}

bool install_client_log_upload_context(std::shared_ptr<ClientLogUploadContext> context) {
  auto state = registry().lock();
  if (!state || (*state)->upload || !context) return false;
  (*state)->upload = std::move(context);
  return true;
}

namespace internal {

vx::Guarded<RegistryState>& registry() {
  static auto* instance = new vx::Guarded<RegistryState>();
  return *instance;
}

vx::Result<std::shared_ptr<BundleContext>, std::string> local_diagnostics_context(bool require_empty_lease) {
  auto state = registry().lock();
  if (!state) return std::string("operation_failed");
  if (!(*state)->config) return std::string("not_registered");
  if (!(*state)->initialized) return std::string("not_initialized");
  if (require_empty_lease && !std::holds_alternative<std::monostate>((*state)->lease)) {
    return std::string("archive_busy");
  }
  auto context = (*state)->cell->context.load();
  if (!context) return std::string("not_initialized");
  return context;
}

std::string new_lease_id() {
  auto id = random_uuid_v4();
  return id.ok() ? format_uuid(*id) : std::string();
}

}  // namespace internal

}  // namespace vx::diagnostics::local_diagnostics

using namespace vx::diagnostics::local_diagnostics;

extern "C" char* local_diagnostics_request(const char* request, std::size_t length) {
  prepare_native_panic_answer();
  return vx::ffi_guard(
      [&]() -> char* {
        std::string answer;
        if (request == nullptr || length == 0 || length > kMaxRequestBytes) {
          answer = error_answer("invalid_request", false);
        } else {
          (void)internal::registry();
          answer = handle_local_diagnostics_command(std::string_view(request, length));
        }
        if (answer.find('\0') != std::string::npos) return nullptr;
        return vx::ffi_into_c_string(answer);
      },
      []() -> char* { return native_panic_answer(); });
}
