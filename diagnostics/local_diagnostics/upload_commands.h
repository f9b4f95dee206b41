#pragma once
// The client log upload commands: start, snapshot, cancel and clear of the
// one upload of the process, its in-memory state and the "client-log-upload"
// thread that runs the job and records its outcome. Nothing is written to
// disk.
//
// Threads: the commands run on the caller's thread (the module's worker, via
// the dispatcher); each upload runs on its own detached thread. The state's
// lock is held only to copy or update it, never across an exchange or a
// thread start; a fault while it is held damages it for the process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "diagnostics/local_diagnostics/upload_job.h"

namespace vx::diagnostics::local_diagnostics {

inline constexpr std::string_view kUploadThreadName = "client-log-upload";

struct UploadErrorRecord {
  std::string code;
  bool retryable = false;
  std::string message;  // always the code
  bool operator==(const UploadErrorRecord&) const = default;
};
// {code, retryable, message = code}.
UploadErrorRecord client_log_upload_error_record(std::string_view code, bool retryable);

struct ClientLogUploadSnapshot {
  UploadPhase phase = UploadPhase::kPreparing;
  std::optional<double> progress;
  std::optional<std::string> upload_id;
  std::optional<UploadErrorRecord> error;
  bool operator==(const ClientLogUploadSnapshot&) const = default;
};

struct UploadRecord {
  CancelFlag cancel;
  std::uint64_t generation = 0;
  ClientLogUploadSnapshot snapshot;
  bool running = false;
};

struct ClientLogUploadState {
  std::uint64_t generation = 0;
  std::optional<UploadRecord> upload;
};

// Starts `body` on a detached thread named "client-log-upload"; false when
// no thread could be started.
using UploadThreadStarter = std::function<bool(std::function<void()> body)>;
// The upload thread's body: names the thread, then runs the job's body.
void client_log_upload_thread_main(const std::function<void()>& body);
UploadThreadStarter system_upload_thread_starter();

struct ClientLogUploadContext {
  ClientLogUploadContext(std::shared_ptr<ClientLogUploadTransport> t, UploadClock c = UploadClock::system(),
                         UploadThreadStarter s = system_upload_thread_starter())
      : transport(std::move(t)), clock(std::move(c)), start_thread(std::move(s)) {}
  std::shared_ptr<ClientLogUploadTransport> transport;
  UploadClock clock;
  UploadThreadStarter start_thread;
  vx::Guarded<ClientLogUploadState> state;
};

// An upload command's error: {code, retryable}.
using CommandResult = UploadResult<std::optional<ClientLogUploadSnapshot>>;

// Validates, claims the state and starts the thread; the archive is released
// on every path that starts none.
CommandResult start_client_log_upload(const std::shared_ptr<ClientLogUploadContext>& context,
                                      ClientLogUploadParams params, UploadArchive archive);
std::optional<ClientLogUploadSnapshot> get_client_log_upload_snapshot(ClientLogUploadContext& context);
CommandResult cancel_client_log_upload(ClientLogUploadContext& context);
CommandResult clear_client_log_upload(ClientLogUploadContext& context);

// The start command's parameter rules ("invalid_params").
UploadResult<bool> check_client_log_upload_params(const ClientLogUploadParams& params);

// Writes the phase the job reports and its progress while the state still
// belongs to the job's `generation` (its token), is running and is not
// cancelled (a cancel is never overwritten by a late progress report).
void report_upload_progress(ClientLogUploadContext& context, std::uint64_t generation, const CancelFlag& cancel,
                            UploadPhase phase, std::optional<double> progress);

// {"ok":true,"upload":null|{...}} and {"ok":false,"error":{...}}.
std::string write_client_log_upload_answer(const std::optional<ClientLogUploadSnapshot>& snapshot);
std::string write_client_log_upload_error(const UploadError& error);

}  // namespace vx::diagnostics::local_diagnostics
