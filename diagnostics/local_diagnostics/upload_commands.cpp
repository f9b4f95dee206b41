#include "diagnostics/local_diagnostics/upload_commands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/local_diagnostics/answers.h"
#include "platform/thread_name.h"

namespace vx::diagnostics::local_diagnostics {

namespace {

constexpr std::string_view kPlatforms[] = {"h5", "ios", "macos", "linux", "android", "windows"};
constexpr std::string_view kReasons[] = {"crash", "manual", "login_failed", "connect_failed"};
constexpr std::string_view kPhaseWords[] = {"preparing", "requesting_grant", "uploading", "confirming",
                                            "succeeded", "failed",           "cancelled"};

UploadError invalid_params() { return upload_error("invalid_params", false); }
UploadError damaged_state() { return upload_error("operation_failed", true); }

// 1 to `limit` bytes of UTF-8 without control characters.
bool plain_text(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && is_valid_utf8(text) && !has_control_character(text);
}

bool check_optional_text(const std::optional<std::string>& text, std::size_t limit) {
  return !text || plain_text(*text, limit);
}

bool check_optional_timestamp(const std::optional<std::string>& text) {
  return !text || (text->size() <= 40 && is_rfc3339_date_time(*text));
}

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// A copy that owns all it holds, so the answer is written after the state's
// lock is let go.
ClientLogUploadSnapshot copy_client_log_upload_snapshot(const ClientLogUploadSnapshot& snapshot) {
  ClientLogUploadSnapshot copy;
  copy.phase = snapshot.phase;
  copy.progress = snapshot.progress;
  copy.upload_id = snapshot.upload_id;
  copy.error = snapshot.error;
  return copy;
}

ClientLogUploadSnapshot cancelled_snapshot() {
  ClientLogUploadSnapshot snapshot;
  snapshot.phase = UploadPhase::kCancelled;
  snapshot.error = client_log_upload_error_record("cancelled", true);
  return snapshot;
}

void release(UploadArchive& archive) {
  archive.handle.reset();
  archive.file_name.clear();
  archive.hold.reset();
}

// Records the outcome while the state still belongs to this upload.
void finish_upload(ClientLogUploadContext& context, std::uint64_t generation, const CancelFlag& cancel,
                   const UploadResult<std::string>& outcome) {
  auto state = context.state.lock();
  if (!state) return;
  auto& upload = (*state)->upload;
  if (!upload || upload->generation != generation) return;
  upload->running = false;
  ClientLogUploadSnapshot snapshot;
  if (cancel->load()) {
    snapshot = cancelled_snapshot();
  } else if (!outcome.ok()) {
    snapshot.phase = UploadPhase::kFailed;
    snapshot.error = client_log_upload_error_record(outcome.error().code, outcome.error().retryable);
  } else {
    snapshot.phase = UploadPhase::kSucceeded;
    snapshot.upload_id = outcome.value();
  }
  upload->snapshot = std::move(snapshot);
}

void client_log_upload_worker(const std::shared_ptr<ClientLogUploadContext>& context,
                              const ClientLogUploadParams& params, UploadArchive& archive, std::uint64_t generation,
                              const CancelFlag& cancel) {
  UploadResult<std::string> outcome = upload_error("native_panic", false);
  try {
    outcome = run_client_log_upload(*context->transport, context->clock, cancel, params, archive,
                                    [&](UploadPhase phase, std::optional<double> progress) {
                                      report_upload_progress(*context, generation, cancel, phase, progress);
                                    });
  } catch (...) {
    outcome = upload_error("native_panic", false);
  }
  release(archive);
  try {
    finish_upload(*context, generation, cancel, outcome);
  } catch (...) {
    // The state's lock is damaged now; the commands answer that.
  }
}

void append_phase(std::string& out, UploadPhase phase) {
  const auto index = static_cast<std::size_t>(phase);
  json::append_json_string(out, index >= 1 && index <= 6 ? kPhaseWords[index] : kPhaseWords[0]);
}

void write_upload_error_object(std::string& out, const UploadErrorRecord& error) {
  out += "{\"code\":";
  json::append_json_string(out, error.code);
  out += ",\"message\":";
  json::append_json_string(out, error.message);
  out += ",\"retryable\":";
  out += error.retryable ? "true" : "false";
  out += "}";
}

}  // namespace

UploadErrorRecord client_log_upload_error_record(std::string_view code, bool retryable) {
  return UploadErrorRecord{std::string(code), retryable, std::string(code)};
}

void client_log_upload_thread_main(const std::function<void()>& body) {
  platform::name_current_thread(kUploadThreadName);
  body();
}

UploadThreadStarter system_upload_thread_starter() {
  return [](std::function<void()> body) {
    try {
      std::thread([body = std::move(body)] { client_log_upload_thread_main(body); }).detach();
      return true;
    } catch (...) {
      return false;
    }
  };
}

UploadResult<bool> check_client_log_upload_params(const ClientLogUploadParams& p) {
  if (!check_upload_rpc_url(p.rpc_url).ok() || !is_hyphenated_uuid(p.installation_id) ||
      !is_hyphenated_uuid(p.bundle_id) || !one_of(kPlatforms, p.platform) || !plain_text(p.app_version, 64) ||
      !one_of(kReasons, p.reason) || !check_optional_text(p.login_token, 256) ||
      !check_optional_text(p.device_model, 128) || !check_optional_text(p.os_version, 64) ||
      !check_optional_timestamp(p.log_start_time) || !check_optional_timestamp(p.log_end_time)) {
    return invalid_params();
  }
  return true;
}

CommandResult start_client_log_upload(const std::shared_ptr<ClientLogUploadContext>& context,
                                      ClientLogUploadParams params, UploadArchive archive) {
  if (auto checked = check_client_log_upload_params(params); !checked.ok()) return std::move(checked).error();
  std::uint64_t generation = 0;
  CancelFlag cancel;
  ClientLogUploadSnapshot snapshot;
  {
    auto state = context->state.lock();
    if (!state) return damaged_state();
    auto& s = **state;
    if (s.upload && s.upload->running) return upload_error("upload_busy", true);
    generation = s.generation == std::numeric_limits<std::uint64_t>::max() ? 1 : s.generation + 1;
    s.generation = generation;
    cancel = std::make_shared<std::atomic<bool>>(false);
    s.upload = UploadRecord{cancel, generation, snapshot, true};
  }
  auto owned = std::make_shared<UploadArchive>(std::move(archive));
  auto owned_params = std::make_shared<const ClientLogUploadParams>(std::move(params));
  const bool started = context->start_thread([context, owned, owned_params, generation, cancel] {
    client_log_upload_worker(context, *owned_params, *owned, generation, cancel);
  });
  if (!started) {
    // The body, and with it the archive, is gone with the failed start.
    release(*owned);
    auto state = context->state.lock();
    if (state && (*state)->upload && (*state)->upload->generation == generation) (*state)->upload.reset();
    return upload_error("worker_unavailable", true);
  }
  return std::optional<ClientLogUploadSnapshot>(snapshot);
}

std::optional<ClientLogUploadSnapshot> get_client_log_upload_snapshot(ClientLogUploadContext& context) {
  auto state = context.state.lock();
  if (!state || !(*state)->upload) return std::nullopt;
  return copy_client_log_upload_snapshot((*state)->upload->snapshot);
}

CommandResult cancel_client_log_upload(ClientLogUploadContext& context) {
  auto state = context.state.lock();
  if (!state) return damaged_state();
  auto& upload = (*state)->upload;
  if (!upload) return upload_error("upload_not_found", false);
  if (upload->running) {
    upload->cancel->store(true);
    upload->snapshot = cancelled_snapshot();
  }
  return std::optional<ClientLogUploadSnapshot>(upload->snapshot);
}

CommandResult clear_client_log_upload(ClientLogUploadContext& context) {
  auto state = context.state.lock();
  if (!state) return damaged_state();
  auto& upload = (*state)->upload;
  if (upload && upload->running) return upload_error("upload_busy", true);
  upload.reset();
  return std::optional<ClientLogUploadSnapshot>();
}

void report_upload_progress(ClientLogUploadContext& context, std::uint64_t generation, const CancelFlag& cancel,
                            UploadPhase phase, std::optional<double> progress) {
  auto state = context.state.lock();
  if (!state) return;
  auto& upload = (*state)->upload;
  if (!upload || upload->generation != generation || !upload->running || cancel->load()) return;
  upload->snapshot.phase = phase;
  upload->snapshot.progress = progress;
}

std::string write_client_log_upload_answer(const std::optional<ClientLogUploadSnapshot>& snapshot) {
  if (!snapshot) return "{\"ok\":true,\"upload\":null}";
  std::string out = "{\"ok\":true,\"upload\":{\"phase\":";
  append_phase(out, snapshot->phase);
  out += ",\"progress\":";
  if (snapshot->progress && std::isfinite(*snapshot->progress)) {
    json::append_json_double(out, *snapshot->progress);
  } else {
    out += "null";
  }
  out += ",\"uploadId\":";
  if (snapshot->upload_id) {
    json::append_json_string(out, *snapshot->upload_id);
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (snapshot->error) {
    write_upload_error_object(out, *snapshot->error);
  } else {
    out += "null";
  }
  out += "}}";
  return out;
}

std::string write_client_log_upload_error(const UploadError& error) { return error_answer(error.code, error.retryable); }

}  // namespace vx::diagnostics::local_diagnostics
