// The file manager's download entries: one-step downloads and tasks in the
// process-wide registry, to any destination the bundle names.

#include "common/json_reader.h"
#include "common/utf8.h"
#include "files/download_tasks.h"
#include "files/download_transfer.h"
#include "files/file_manager_ffi.h"
#include "files/internal/file_manager.h"

namespace vx::files::internal {
namespace {

constexpr std::string_view kUrlLabel = "url";
constexpr std::string_view kDestLabel = "dest_path";
constexpr std::string_view kOptionsLabel = "options_json";
constexpr std::string_view kIdLabel = "id";
constexpr std::string_view kTimeoutNotPositive = "timeoutMs must be a positive integer";
constexpr std::uint64_t kDefaultTaskTimeoutMs = 60000;

egress::ProgressCallback progress_of(DownloadProgressCallback callback, void* context) {
  if (callback == nullptr) return {};
  return [callback, context](std::uint64_t downloaded, std::uint64_t total) { callback(context, downloaded, total); };
}

Json download_result_json(const TransferResult& result) {
  Json value = Json::object();
  value["statusCode"] = result.status_code;
  value["path"] = result.path;
  value["size"] = result.size;
  return value;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A "timeoutMs" the options reader took as none although the text names one
// (0 is none to the reader, but not a time-out a task may have).
Status refuse_named_zero_timeout(const std::string& text) {
  Json document;
  json::JsonReader reader(text);
  if (!reader.read_value(document) || !reader.finish()) {
    return plain_refusal(std::string(kOptionsInvalid) + ": " + escape_non_ascii(reader.error().text()));
  }
  if (document.is_object()) {
    auto member = document.find("timeoutMs");
    if (member != document.end() && !member->is_null()) return plain_refusal(kTimeoutNotPositive);
  }
  return ok_status();
}

Result<Json> create_task(const char* url, const char* dest_path, const char* options_json) {
  VX_ASSIGN_OR_RETURN(std::string url_text, read_required_text_argument(url, kUrlLabel));
  VX_ASSIGN_OR_RETURN(std::string dest_text, read_required_text_argument(dest_path, kDestLabel));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> options_text, read_optional_text_argument(options_json, kOptionsLabel));
  const Deadline start = std::chrono::steady_clock::now();
  VX_TRY(validate_download_request(url_text, dest_text));
  VX_ASSIGN_OR_RETURN(DownloadOptions options, parse_download_options(view_of(options_text)));
  if (!options.timeout_ms && options_text) VX_TRY(refuse_named_zero_timeout(*options_text));
  const std::uint64_t timeout = options.timeout_ms.value_or(kDefaultTaskTimeoutMs);
  options.timeout_ms = timeout;
  VX_ASSIGN_OR_RETURN(const Deadline deadline, deadline_after(start, timeout));
  VX_ASSIGN_OR_RETURN(auto task, make_download_task(url_text, dest_text, std::move(options), deadline));
  VX_ASSIGN_OR_RETURN(const std::uint64_t id, register_download_task(std::move(task)));
  return Json(std::to_string(id));
}

Result<std::shared_ptr<DownloadTask>> task_named(const char* id) {
  VX_ASSIGN_OR_RETURN(std::string text, read_required_text_argument(id, kIdLabel));
  VX_ASSIGN_OR_RETURN(const std::uint64_t number, parse_download_task_id(text));
  return find_download_task(number);
}

}  // namespace
}  // namespace vx::files::internal

using namespace vx::files;
using namespace vx::files::internal;

extern "C" char* file_manager_download_file(const char* url, const char* dest_path, const char* options_json,
                                            DownloadProgressCallback progress, void* context) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string url_text, read_required_text_argument(url, kUrlLabel));
    VX_ASSIGN_OR_RETURN(std::string dest_text, read_required_text_argument(dest_path, kDestLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> options_text, read_optional_text_argument(options_json, kOptionsLabel));
    VX_ASSIGN_OR_RETURN(DownloadOptions options, parse_download_options(view_of(options_text)));
    VX_ASSIGN_OR_RETURN(TransferResult result,
                        download_with_destination_lease(url_text, dest_text, options.headers,
                                                        progress_of(progress, context), options.timeout_ms));
    return download_result_json(result);
  });
}

extern "C" char* file_manager_create_download_task(const char* url, const char* dest_path, const char* options_json) {
  return guarded_entry([&] { return create_task(url, dest_path, options_json); });
}

extern "C" char* file_manager_run_download_task(const char* id, DownloadProgressCallback progress, void* context) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(auto task, task_named(id));
    VX_ASSIGN_OR_RETURN(DownloadOutcome outcome, run_download_task(task, progress_of(progress, context)));
    Json value = Json::object();
    switch (outcome.kind) {
      case DownloadOutcome::Kind::kCompleted:
        value["status"] = "completed";
        value["result"] = download_result_json(outcome.result);
        break;
      case DownloadOutcome::Kind::kCancelled: value["status"] = "cancelled"; break;
      case DownloadOutcome::Kind::kFailed:
        value["status"] = "failed";
        value["error"] = outcome.message;
        break;
    }
    return value;
  });
}

extern "C" void file_manager_cancel_download_task(const char* id) {
  try {
    auto task = task_named(id);
    if (task.ok()) cancel_download_task(**task);
  } catch (...) {
    // Nothing is answered; a fault only means the cancel did not happen.
  }
}

extern "C" void file_manager_release_download_task(const char* id) {
  try {
    auto text = read_required_text_argument(id, kIdLabel);
    if (!text.ok()) return;
    auto number = parse_download_task_id(*text);
    if (number.ok()) remove_download_task(*number);
  } catch (...) {
    // As for a cancel: nothing to answer.
  }
}
