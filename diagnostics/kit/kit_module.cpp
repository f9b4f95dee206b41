/*
 * Exposes file logging, the diagnostic service with its upload queue, and archive presentation to
 * JavaScript as one module of promise methods. Each method reads its arguments on the calling
 * thread or copies them, then queues a task on one of two single-worker executors, and the task
 * settles the promise. File-log tasks share the log handle held by their module object, while the
 * other family shares one service and one queue for the whole process, made on first use. Since
 * each family runs on its own single worker, its calls take effect in the order they were queued,
 * and its state is not used by two tasks at once.
 */
#include "diagnostics/kit/kit_module.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "diagnostics/file_log/file_log_c.h"
#include "diagnostics/kit/archive_presentation.h"
#include "diagnostics/kit/crash_handler.h"
#include "diagnostics/kit/system_report.h"
#include "diagnostics/kit_store/diagnostic_log_service.h"
#include "diagnostics/kit_store/upload_queue.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"
#include "modules/submit_owned.h"
#include "platform/paths.h"
#include "platform/thread_name.h"

namespace vx::diagnostics::kit {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace fs = std::filesystem;

namespace {

// ---- Shared conventions ----

// Rejections carry a message only; the module host fills in "EUNSPECIFIED".
void reject(const Promise& promise, std::string_view message) { promise.reject(std::string(), std::string(message)); }

// The families' tasks belong to the process, not to one module object: a
// task queued before the module went still runs and settles its promise.
const modules::AliveFlag& process_lifetime() {
  static const modules::AliveFlag alive = modules::make_alive_flag();
  return alive;
}

// Our workers get a name and an alternate signal stack, so a stack overflow
// on them still reaches the crash handler.
void prepare_worker(std::string_view name) {
  // One flag per thread, so the naming and the signal stack are set up by the first task on a
  // worker and later tasks return at once.
  thread_local bool prepared = false;
  if (prepared) return;
  prepared = true;
  (void)platform::name_current_thread(name);
  ensure_alternate_signal_stack();
}

// A missing or mistyped argument reads as the empty value of its type.
std::optional<std::string> optional_text_argument(const Arguments& arguments, std::size_t index) {
  const Json& value = arguments.at(index);
  // Nothing and the empty text stay distinct here: a log tag left out reaches the service as a
  // null pointer, while an empty tag reaches it as "".
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}
bool boolean_argument(const Arguments& arguments, std::size_t index) {
  // Only a JSON true counts; 1 or "true" reads as false.
  const Json& value = arguments.at(index);
  return value.is_boolean() && value.get<bool>();
}

// ---- File-log family ----

constexpr std::string_view kFileLogExecutorUnavailable = "FileLog: executor unavailable";
// Passed to submitOwned with the busy and unavailable texts, in that order, as the messages a task
// can be rejected with when it has none of its own.
constexpr std::string_view kFileLogUnknownFailure = "FileLog: unknown native failure";
constexpr std::string_view kTailNumber = "FileLog.readFileLogTail: maxBytes must be a non-negative finite number";
constexpr std::string_view kLevelMessage =
    "FileLog.setFileLogRustLevel: level must be one of off|error|warn|info|debug|trace";

using FileLogRelease = void (*)(FileLogHandleObject*);

// The file-log family's view of its log. Only the file-log worker touches it.
struct FileLogState {
  // Owns one handle, together with the folder and file name split from that handle's path. Copying
  // is deleted because two owners would release the same handle twice.
  FileLogState() = default;
  FileLogState(const FileLogState&) = delete;
  FileLogState& operator=(const FileLogState&) = delete;
  ~FileLogState() { reset(nullptr); }

  // Takes over `next` and releases the handle held before. The new one is stored first, so the
  // state does not name a released handle at any point; null simply lets go, as the destructor
  // does.
  void reset(FileLogHandleObject* next) {
    FileLogHandleObject* previous = std::exchange(handle, next);
    if (previous != nullptr) release(previous);
  }

  FileLogHandleObject* handle = nullptr;
  FileLogRelease release = &file_log_release;
  // Kept beside the handle because the logger is installed by folder and file name, not by handle.
  // Configuring sets all three together.
  std::string directory;
  std::string file_name;
};
using SharedFileLogState = std::shared_ptr<FileLogState>;

// The worker's last file-log error, else the method's fixed text.
std::string last_error_or(std::string_view fixed) {
  // Must run right after the call that failed, before another file-log call can change the text.
  // Null and empty both fall back to the fixed message, so a rejection does not end up blank.
  const char* last = file_log_last_error();
  if (last != nullptr && *last != '\0') return last;
  return std::string(fixed);
}

// For "getFileLogPath" this gives "FileLog.getFileLogPath: configureFileLog() must be called
// first".
std::string must_configure(std::string_view method) {
  return "FileLog." + std::string(method) + ": configureFileLog() must be called first";
}

// Queues `work` on the file-log worker; `work` settles the promise.
void run_file_log_async(const Promise& promise, std::function<void(const Promise&)> work) {
  // The executor has one worker and a bounded queue. An append queued after a configure therefore
  // finds the log open, and a task that cannot be queued rejects its promise with one of the texts
  // at the end.
  modules::submitOwned(
      file_log_executor, process_lifetime(),
      [promise, work = std::move(work)] {
        prepare_worker("file-log-kit");
        work(promise);
      },
      [promise](const std::string& message) { reject(promise, message); },
      {kFileLogBusy, kFileLogExecutorUnavailable, kFileLogUnknownFailure});
}

// A native text taken over: resolved as a string, then released.
void resolve_native_text(const Promise& promise, char* text) {
  OwnedNativeString owned(text);
  promise.resolve(owned.str());
}

// Adopts the log that is already open in the process, or opens one from the configuration. With an
// adopted log, the given folder, name and limits are not applied, and the promise resolves with
// the path of the log in use.
void configure_file_log(const SharedFileLogState& state, const Arguments& arguments, const Promise& promise) {
  // Checked before queueing, so a bad number rejects without taking a place in the queue and
  // without touching the current log.
  auto config = read_file_log_config(arguments.at(0));
  if (!config.ok()) return reject(promise, config.error().message);
  run_file_log_async(promise, [state, config = std::move(*config)](const Promise& settle) {
    // A handle this task obtained and has not yet given to the state.
    std::unique_ptr<FileLogHandleObject, FileLogRelease> fresh(file_log_current(), &file_log_release);
    if (!fresh) {
      std::string folder;
      // A missing folder and an empty one are treated alike: both lead to the default folder,
      // which is created on the way.
      if (config.directory && !config.directory->empty()) {
        folder = *config.directory;
      } else {
        auto made = default_log_folder();
        if (!made.ok()) return reject(settle, made.error().message);
        folder = std::move(*made);
      }
      fresh.reset(file_log_open(folder.c_str(), config.file_name.c_str(), config.max_bytes, config.history_count));
      if (!fresh) return reject(settle, last_error_or("FileLog.configureFileLog: file_log_open failed"));
    }
    // The path is read while the state still holds the earlier log. If this fails, `fresh`
    // releases the new handle and the earlier handle, folder and name stay in use.
    OwnedNativeString path(file_log_path(fresh.get()));
    if (!path.has_value()) return reject(settle, last_error_or("FileLog.configureFileLog: path failed"));
    auto parts = split_log_path(path.view());
    // Ownership moves from `fresh` to the state, which releases the earlier handle. Without
    // release() here, both would let go of the same handle.
    state->reset(fresh.release());
    state->directory = std::move(parts.directory);
    state->file_name = std::move(parts.file_name);
    settle.resolve(path.str());
  });
}

void append_file_log_lines(const SharedFileLogState& state, const Arguments& arguments, const Promise& promise) {
  std::vector<std::string> lines;
  if (const Json& value = arguments.at(0); value.is_array()) {
    lines.reserve(value.size());
    // An entry that is not text becomes an empty line instead of being dropped, so positions hold:
    // ["a", 5, "b"] appends "a", "" and "b". An argument that is no array appends nothing.
    for (const auto& line : value) lines.push_back(line.is_string() ? line.get<std::string>() : std::string());
  }
  run_file_log_async(promise, [state, lines = std::move(lines)](const Promise& settle) {
    if (state->handle == nullptr) return reject(settle, must_configure("appendFileLogLines"));
    std::vector<const char*> pointers;
    pointers.reserve(lines.size());
    // The pointers lead into the strings the task owns, so they stay valid through the native
    // call.
    for (const auto& line : lines) pointers.push_back(line.c_str());
    // The file-log functions report failure with a nonzero value. The write and load calls of the
    // diagnostic service below do the opposite and report it with 0, so the checks must not be
    // copied from one family to the other.
    if (file_log_append_lines(state->handle, pointers.empty() ? nullptr : pointers.data(), pointers.size()) != 0) {
      return reject(settle, last_error_or("FileLog.appendFileLogLines failed"));
    }
    settle.resolve(nullptr);
  });
}

void flush_file_log(const SharedFileLogState& state, const Arguments&, const Promise& promise) {
  run_file_log_async(promise, [state](const Promise& settle) {
    // Without a configured log there is nothing to flush and the call succeeds. Clearing behaves
    // the same way, while append, path, list and tail reject.
    if (state->handle != nullptr && file_log_flush_handle(state->handle) != 0) {
      return reject(settle, last_error_or("FileLog.flushFileLog failed"));
    }
    settle.resolve(nullptr);
  });
}

void get_file_log_path(const SharedFileLogState& state, const Arguments&, const Promise& promise) {
  run_file_log_async(promise, [state](const Promise& settle) {
    if (state->handle == nullptr) return reject(settle, must_configure("getFileLogPath"));
    char* path = file_log_path(state->handle);
    if (path == nullptr) return reject(settle, last_error_or("FileLog.getFileLogPath failed"));
    resolve_native_text(settle, path);
  });
}

void get_file_log_files(const SharedFileLogState& state, const Arguments&, const Promise& promise) {
  run_file_log_async(promise, [state](const Promise& settle) {
    if (state->handle == nullptr) return reject(settle, must_configure("getFileLogFiles"));
    std::size_t count = 0;
    char** list = file_log_list_files(state->handle, &count);
    if (list == nullptr) return reject(settle, last_error_or("FileLog.getFileLogFiles failed"));
    // Made after the null check and after the call has filled in the count, because the deleter
    // copies the count and needs it to free the entries along with the array.
    std::unique_ptr<char*, std::function<void(char**)>> owned(
        list, [count](char** entries) { file_log_free_string_list(entries, count); });
    Json files = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      // Null entries are skipped, so the result may hold fewer names than the count; freeing still
      // uses the full count.
      if (list[i] != nullptr) files.push_back(std::string(list[i]));
    }
    settle.resolve(std::move(files));
  });
}

void read_file_log_tail(const SharedFileLogState& state, const Arguments& arguments, const Promise& promise) {
  std::uint64_t max_bytes = 0;
  // No argument means 0 and so does a value of another type, such as text. An explicit null is
  // refused along with -1 and 1.5, which is why the size is tested before the value is read.
  if (arguments.size() > 0) {
    auto checked = unsigned_number_or_zero(arguments.at(0), 64);
    if (!checked) return reject(promise, kTailNumber);
    max_bytes = *checked;
  }
  run_file_log_async(promise, [state, max_bytes](const Promise& settle) {
    if (state->handle == nullptr) return reject(settle, must_configure("readFileLogTail"));
    char* tail = file_log_read_tail(state->handle, max_bytes);
    if (tail == nullptr) return reject(settle, last_error_or("FileLog.readFileLogTail failed"));
    resolve_native_text(settle, tail);
  });
}

void clear_file_logs(const SharedFileLogState& state, const Arguments&, const Promise& promise) {
  run_file_log_async(promise, [state](const Promise& settle) {
    if (state->handle != nullptr && file_log_clear(state->handle) != 0) {
      return reject(settle, last_error_or("FileLog.clearFileLogs failed"));
    }
    settle.resolve(nullptr);
  });
}

// The index in the list is the number handed to the native logger: "off" is 0, "warn" is 2,
// "trace" is 5. Reordering the list changes what is installed. The match is exact, so "WARN" gives
// nothing.
std::optional<std::uint32_t> rust_level(std::string_view text) {
  static constexpr std::string_view kLevels[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint32_t i = 0; i < std::size(kLevels); ++i) {
    if (text == kLevels[i]) return i;
  }
  return std::nullopt;
}

void set_file_log_rust_level(const SharedFileLogState& state, const Arguments& arguments, const Promise& promise) {
  run_file_log_async(promise, [state, level = arguments.text_or_empty(0)](const Promise& settle) {
    const auto number = rust_level(level);
    if (!number) return reject(settle, kLevelMessage);
    // Turning the logger off comes before the check for a configured log, because removing it
    // needs neither a handle nor a folder.
    if (*number == 0) {
      if (file_log_uninstall_logger() != 0) {
        return reject(settle, last_error_or("FileLog.setFileLogRustLevel: uninstall failed"));
      }
      return (void)settle.resolve(nullptr);
    }
    // Installing needs all three parts. A log path that ended in a separator would leave the file
    // name empty and is answered like a log that was not configured.
    if (state->handle == nullptr || state->directory.empty() || state->file_name.empty()) {
      return reject(settle, must_configure("setFileLogRustLevel"));
    }
    if (file_log_install_logger(state->directory.c_str(), state->file_name.c_str(), *number) != 0) {
      return reject(settle, last_error_or("FileLog.setFileLogRustLevel: install failed"));
    }
    settle.resolve(nullptr);
  });
}

// ---- Diagnostic-kit family ----

constexpr std::string_view kAdmissionFailed = "DiagnosticKit admission failed";
constexpr std::string_view kKitFailed = "DiagnosticKit failed";
constexpr std::uint64_t kUploadFirstLimit = 1000;
constexpr std::uint64_t kUploadSecondLimit = 3600000;
constexpr std::uint32_t kUploadMaxRetries = 10;

// A failure raised with one of the family's messages.
struct KitFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The process-wide pair of handles, with 0 for none. Under the mutex they are either both set or
// both 0, because they are stored only when everything has been made and are cleared together.
struct Services {
  std::mutex mutex;
  std::uint64_t service = 0;
  std::uint64_t queue = 0;
};
// Built on first use and shared by all module objects, so a shutdown through one of them closes
// the pair for the others too.
Services& services() {
  static Services instance;
  return instance;
}

// <local data>/DiagnosticKit, else <temporary folder>/DiagnosticKit.
fs::path diagnostics_root() {
  const fs::path local = known_folder_path(platform::local_app_data_dir());
  if (!local.empty()) return local / "DiagnosticKit";
  std::error_code error;
  return fs::temp_directory_path(error) / "DiagnosticKit";
}

// A copy of the two numbers, used after the mutex is let go. They stay valid for the rest of the
// task because shutdown runs on the same single worker; calling it from another thread could free
// a handle in the middle of a task.
struct Handles {
  std::uint64_t service = 0;
  std::uint64_t queue = 0;
};

// The service and the queue, made together on first use after start or
// shutdown; a failure keeps nothing.
Handles ensure_diagnostic_services() {
  auto& state = services();
  // Held through the whole creation, so two callers cannot each make a pair.
  std::lock_guard lock(state.mutex);
  if (state.service != 0 && state.queue != 0) return {state.service, state.queue};
  const fs::path root = diagnostics_root();
  const std::uint64_t service = diagnostic_service_create(root.c_str());
  if (service == 0) throw KitFailure("DiagnosticKit failed to initialize diagnostic service");
  const fs::path upload = root / std::string(kit_store::kUploadFolder);
  const std::uint64_t queue =
      diagnostic_upload_queue_create(upload.c_str(), kUploadFirstLimit, kUploadSecondLimit, kUploadMaxRetries);
  // Each failure below frees what was made before it, the queue ahead of the service, and then
  // throws. The stored handles are still 0 at that point, so the next call starts again from
  // nothing.
  if (queue == 0) {
    diagnostic_service_free(service);
    throw KitFailure("DiagnosticKit failed to initialize upload queue");
  }
  if (diagnostic_upload_queue_load(queue) == 0) {
    diagnostic_upload_queue_free(queue);
    diagnostic_service_free(service);
    throw KitFailure("DiagnosticKit failed to load upload queue");
  }
  (void)diagnostic_upload_queue_start(queue);
  // Stored only now, after the queue has been loaded and told to start; a throw further up must
  // not leave half a pair behind.
  state.service = service;
  state.queue = queue;
  // A handler that cannot be pointed at the folder records nothing; the
  // service itself works on.
  (void)install_crash_handler(service);
  return {service, queue};
}

void shutdown_diagnostic_services() {
  auto& state = services();
  std::lock_guard lock(state.mutex);
  // The crash handler was pointed at this service when the pair was made, so it has to be detached
  // before the handle is freed.
  clear_crash_service();
  // Swapping in 0 makes a second shutdown do nothing and lets the next call that needs the
  // services build a new pair. The queue goes before the service, the reverse of their creation.
  if (state.queue != 0) diagnostic_upload_queue_free(std::exchange(state.queue, 0));
  if (state.service != 0) diagnostic_service_free(std::exchange(state.service, 0));
}

// Queues `work` on the diagnostic-kit worker; what `work` returns resolves
// the promise, what it throws rejects it.
void run_async(const Promise& promise, std::function<Json()> work) {
  modules::submitOwned(
      diagnostic_kit_executor, process_lifetime(),
      [promise, work = std::move(work)] {
        prepare_worker("diag-kit");
        // The work runs before resolve is entered, so a throw leaves the promise unsettled for the
        // rejection callback below.
        promise.resolve(work());
      },
      [promise](const std::string& message) { reject(promise, message); },
      {kDiagnosticKitBusy, kAdmissionFailed, kKitFailed});
}

// A native text taken over and released; null is the method's failure.
std::string take_text(char* text, std::string_view failure) {
  // A null answer turns into an exception here, which lets the methods below treat native failure
  // in one expression.
  if (text == nullptr) throw KitFailure(std::string(failure));
  OwnedNativeString owned(text);
  return owned.str();
}

// The given folder when there is one, else Documents, else the temporary folder.
std::string resolve_export_directory(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const fs::path documents = known_folder_path(platform::documents_dir());
  if (!documents.empty()) return documents.string();
  std::error_code error;
  return fs::temp_directory_path(error).string();
}

// The report is present only when it was asked for; a caller that reads it without checking must
// have asked.
struct ExportOutcome {
  std::string path;
  std::optional<std::string> report;
};

// The service first, then the folder, then the report, then the archive.
ExportOutcome export_logs(const std::optional<std::string>& output, bool crash_reports, bool logs, bool with_report,
                          std::string_view failure) {
  const auto handles = ensure_diagnostic_services();
  const std::string directory = resolve_export_directory(output);
  ExportOutcome outcome;
  // Kept in the outcome, which outlives the native call, because the call receives a pointer into
  // this text. With no report it receives null.
  if (with_report) outcome.report = build_system_report();
  outcome.path = take_text(diagnostic_export_logs(handles.service, directory.c_str(), crash_reports ? 1 : 0,
                                                  logs ? 1 : 0, outcome.report ? outcome.report->c_str() : nullptr),
                           failure);
  return outcome;
}

Json string_array(std::string_view text) {
  // Unreadable text gives a discarded value instead of an exception and is then refused for not
  // being an array. One element that is not text refuses the whole list: ["a", 1] throws, [] gives
  // an empty array.
  auto parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array()) throw std::runtime_error("");
  Json files = Json::array();
  for (const auto& element : parsed) {
    if (!element.is_string()) throw std::runtime_error("");
    files.push_back(element);
  }
  return files;
}

// Given as a double, the number type of JavaScript. Every 32-bit value fits exactly.
Json count(std::uint32_t value) { return static_cast<double>(value); }

std::string local_diagnostics(const std::string& request) {
  char* answer = local_diagnostics_request(request.data(), request.size());
  return take_text(answer, kNoLocalDiagnosticsAnswer);
}

// Releases the archive lease exactly once, on whichever path gets there first.
class ArchiveLeaseGuard {
 public:
  // Keeps a reference to the entries, so they must outlive the guard; the lease id is its own
  // copy.
  ArchiveLeaseGuard(std::string lease_id, const ArchiveLeaseEntries& entries)
      : lease_id_(std::move(lease_id)), entries_(entries) {}
  ArchiveLeaseGuard(const ArchiveLeaseGuard&) = delete;
  ArchiveLeaseGuard& operator=(const ArchiveLeaseGuard&) = delete;
  ~ArchiveLeaseGuard() { release(); }
  void release() {
    // The exchange returns the earlier value, so the first call sees false and releases, and any
    // later one, including the destructor after an explicit release, sees true and returns.
    if (released_.exchange(true)) return;
    // The release answer is freed without being read: at this point the outcome of the
    // presentation does not depend on it.
    OwnedNativeString answer(entries_.release ? entries_.release(lease_id_.data(), lease_id_.size())
                                              : local_diagnostics_release_lease(lease_id_.data(), lease_id_.size()));
  }

 private:
  std::string lease_id_;
  const ArchiveLeaseEntries& entries_;
  std::atomic<bool> released_{false};
};

// The lease answer for the id; an unterminated or missing answer throws.
std::string acquire_archive_lease(const std::string& bundle_id, const ArchiveLeaseEntries& entries) {
  // A malformed id is answered with a fixed JSON text, not an exception, so the caller treats it
  // like any other refusal.
  if (!is_canonical_id(bundle_id)) return std::string(kInvalidBundleId);
  // Entries supplied by the caller take the place of the process's own lease functions; a null
  // entry selects the real one. Acquire and release are chosen separately.
  char* answer = entries.acquire ? entries.acquire(bundle_id.data(), bundle_id.size())
                                 : local_diagnostics_acquire_lease(bundle_id.data(), bundle_id.size());
  if (answer == nullptr) throw std::runtime_error("presentation_failed");
  // Taken over before the length check, so the text is freed on the throwing path as well.
  OwnedNativeString owned(answer);
  // Looks at no more than the limit. Reaching it means no terminator was found in that range, so
  // the longest accepted answer is one byte shorter than the limit.
  const std::size_t length = ::strnlen(answer, local_diagnostics::kLeaseAnswerLimit);
  if (length == local_diagnostics::kLeaseAnswerLimit) throw std::runtime_error("presentation_failed");
  return std::string(answer, length);
}

}  // namespace

// Takes the lease, checks the archive, shows it and lets the lease go. The result is always a JSON
// text: a lease refusal is passed on, and every other failure, thrown or returned, becomes the
// fixed presentation failure.
std::string present_diagnostic_archive(const std::string& bundle_id, const ArchiveLeaseEntries& entries) {
  try {
    std::string lease_answer = acquire_archive_lease(bundle_id, entries);
    auto read = json::parse_json_document(lease_answer);
    if (!read.ok()) throw std::runtime_error("presentation_failed");
    const Json lease = std::move(read).value();
    // The flag must be a real boolean. A missing "ok", or 1 in its place, is a broken answer and
    // not a refusal.
    if (!lease.is_object() || !lease.contains("ok") || !lease["ok"].is_boolean()) {
      throw std::runtime_error("presentation_failed");
    }
    // The text is returned as received, not written anew from the parsed value, so a code such as
    // "stale_bundle" and any other fields reach the caller unchanged.
    if (!lease["ok"].get<bool>()) return lease_answer;
    // A missing id reads as null and fails the check. The guard is made only after this, because a
    // release needs a well-formed id.
    const auto lease_id = lease.value("leaseId", Json());
    if (!lease_id.is_string() || !is_canonical_id(lease_id.get_ref<const std::string&>())) {
      throw std::runtime_error("presentation_failed");
    }
    // From here on every return and every exception gives the lease back, and the archive stays
    // leased while it is checked and shown.
    ArchiveLeaseGuard guard(lease_id.get<std::string>(), entries);
    const auto path = lease.value("path", Json());
    if (!path.is_string()) return std::string(kPresentationFailed);
    const fs::path archive(path.get<std::string>());
    if (!check_presentable_archive(archive).ok()) return std::string(kPresentationFailed);
    const auto revealed = reveal_in_file_manager(archive);
    // Lets go as soon as the file manager has been asked, before the answer is built. The guard's
    // destructor then finds the work done.
    guard.release();
    return std::string(revealed.ok() ? kArchivePresented : kPresentationFailed);
  } catch (...) {
    return std::string(kPresentationFailed);
  }
}

namespace {

// ---- The module ----

struct DiagnosticKitCxx {
  SharedFileLogState file_log = std::make_shared<FileLogState>();
};

using KitWork = std::function<Json(const Arguments&)>;

// Wraps plain work as a promise method on the diagnostic-kit worker. The arguments are copied into
// the task because it runs after the call from JavaScript has returned.
Method kit_method(std::string name, KitWork work) {
  return Method::promise(std::move(name), std::nullopt,
                         [work = std::move(work)](const Arguments& arguments, Promise promise) {
                           run_async(promise, [work, arguments] { return work(arguments); });
                         });
}

// Adds the module to the registered ones during static initialization. The factory itself runs
// later, when a host asks for the module.
[[maybe_unused]] const modules::AttributedModule kRegistration(std::string(kDiagnosticKitModuleName),
                                                               [](const modules::ModuleContext& context) {
                                                                 return make_diagnostic_kit_module(context);
                                                               });

}  // namespace

// Accepts whole numbers from 0 up to, but not including, 2 to the power of `bits`. With 32 bits,
// 4294967295 passes, while 4294967296, 1.5 and -1 give nothing. The value goes through a double,
// so integers above 2^53 may be rounded.
std::optional<std::uint64_t> unsigned_number(const Json& value, unsigned bits) {
  if (!value.is_number() || bits == 0 || bits > 64) return std::nullopt;
  const double x = value.get<double>();
  if (!std::isfinite(x) || x < 0 || std::trunc(x) != x) return std::nullopt;
  // This bound is an exact power of two in a double, even for 64 bits. It has to come before the
  // cast, since converting a double that does not fit the integer type is undefined.
  if (x >= std::ldexp(1.0, static_cast<int>(bits))) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

std::optional<std::uint64_t> unsigned_number_or_zero(const Json& value, unsigned bits) {
  // Another type, such as text or an object, counts as not given and reads as 0. Null goes on to
  // the number check and is refused there.
  if (!value.is_number() && !value.is_null()) return 0;
  return unsigned_number(value, bits);
}

// Checks the form only: 36 characters with hyphens at 8, 13, 18 and 23, which leaves groups of 8,
// 4, 4, 4 and 12 hexadecimal digits. Both cases pass, so callers that compare ids must allow for
// that.
bool is_canonical_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<FileLogConfig> read_file_log_config(const Json& config) {
  FileLogConfig read;
  // Anything but an object leaves the defaults in place and is not an error.
  if (!config.is_object()) return read;
  auto number = [&config](const char* name, unsigned bits) -> std::optional<std::uint64_t> {
    // An absent key is 0 and is tested first, because at() throws for a key that is not there. A
    // key that is present with null is refused.
    if (!config.contains(name)) return 0;
    return unsigned_number_or_zero(config.at(name), bits);
  };
  const auto max_bytes = number("maxBytes", 64);
  if (!max_bytes) {
    return make_error("invalid_argument", "FileLog.configureFileLog: maxBytes must be a non-negative finite number");
  }
  const auto history = number("historyCount", 32);
  if (!history) {
    return make_error("invalid_argument",
                      "FileLog.configureFileLog: historyCount must be a non-negative integer below 2^32");
  }
  read.max_bytes = *max_bytes;
  // Nothing is lost in the cast, as the value was held below 2^32 above.
  read.history_count = static_cast<std::uint32_t>(*history);
  // A name or folder that is not text is ignored, and the default stays.
  if (auto name = config.find("fileName"); name != config.end() && name->is_string()) read.file_name = *name;
  if (auto folder = config.find("directory"); folder != config.end() && folder->is_string()) {
    read.directory = folder->get<std::string>();
  }
  return read;
}

// The folder keeps its closing separator: "/a/b/app.log" gives "/a/b/" and "app.log". A bare
// "app.log" gives "." and "app.log", and "/a/" gives an empty file name. Both kinds of slash
// separate.
LogPathParts split_log_path(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return {".", std::string(path)};
  return {std::string(path.substr(0, separator + 1)), std::string(path.substr(separator + 1))};
}

// Builds <local data>/<program name without its last extension>/Logs and creates it, so two
// programs with different names do not share a folder. Each step that yields nothing ends in its
// own message.
Result<std::string> default_log_folder() {
  auto program = platform::program_path();
  if (!program.ok() || program->empty()) {
    return make_error("default_log_folder", "FileLog: cannot determine application storage identity");
  }
  const std::string stem = program->stem().string();
  if (stem.empty()) return make_error("default_log_folder", "FileLog: application storage identity is empty");
  auto local = platform::local_app_data_dir();
  if (!local.ok() || local->empty()) {
    return make_error("default_log_folder", "FileLog: SHGetKnownFolderPath(LocalAppData) failed");
  }
  const fs::path root = *local / stem;
  if (root.empty()) return make_error("default_log_folder", "FileLog: local data directory is empty");
  const std::string folder = (root / "Logs").string();
  // The folder becomes part of a path that is handed to JavaScript as text. Checking before
  // creation means a refused name leaves no folder behind.
  if (!is_valid_utf8(folder)) return make_error("default_log_folder", "FileLog: UTF-8 conversion failed");
  std::error_code error;
  // A folder that already exists is not an error, so repeated configuration passes here.
  fs::create_directories(folder, error);
  // The exception object is built only for its text, which names the operation, the folder and the
  // system's reason; it is not thrown.
  if (error) return make_error("default_log_folder", fs::filesystem_error("create_directories", folder, error).what());
  return folder;
}

// One worker, because the file-log state has no lock of its own and relies on its tasks running
// one after another. More workers would need a lock there.
modules::BoundedExecutor& file_log_executor() {
  static modules::BoundedExecutor executor(1, kFileLogQueueCapacity);
  return executor;
}

// Separate from the file-log executor, so a long export or presentation does not hold up log
// lines. Its single worker also keeps shutdown from running while another task uses the handles.
modules::BoundedExecutor& diagnostic_kit_executor() {
  static modules::BoundedExecutor executor(1, kDiagnosticKitQueueCapacity);
  return executor;
}

modules::ModuleDefinition make_diagnostic_kit_module(const modules::ModuleContext&) {
  // Each module object gets its own file-log state, whereas the diagnostic services are shared by
  // the process.
  auto module = std::make_shared<DiagnosticKitCxx>();
  // The file-log methods hold the module object; their tasks hold its state.
  using FileLogRun = void (*)(const SharedFileLogState&, const Arguments&, const Promise&);
  auto file_log_method = [module](std::string name, FileLogRun run) {
    return Method::promise(std::move(name), std::nullopt, [module, run](const Arguments& arguments, Promise promise) {
      run(module->file_log, arguments, promise);
    });
  };

  modules::ModuleDefinition definition;
  definition.name = std::string(kDiagnosticKitModuleName);
  definition.methods = {
      file_log_method("configureFileLog", configure_file_log),
      file_log_method("appendFileLogLines", append_file_log_lines),
      file_log_method("flushFileLog", flush_file_log),
      file_log_method("getFileLogPath", get_file_log_path),
      file_log_method("getFileLogFiles", get_file_log_files),
      file_log_method("readFileLogTail", read_file_log_tail),
      file_log_method("clearFileLogs", clear_file_logs),
      file_log_method("setFileLogRustLevel", set_file_log_rust_level),
      Method::promise("localDiagnostics", std::nullopt,
                      [](const Arguments& arguments, Promise promise) {
                        // A request above the limit is emptied before it is queued, not cut short,
                        // since a cut text could be read as a different request.
                        std::string request = arguments.text_or_empty(0);
                        // The native side answers the empty request as invalid.
                        if (request.size() > kLocalDiagnosticsRequestLimit) request.clear();
                        run_async(promise, [request = std::move(request)] { return Json(local_diagnostics(request)); });
                      }),
      Method::promise("presentDiagnosticArchive", std::nullopt,
                      [](const Arguments& arguments, Promise promise) {
                        std::string bundle_id = arguments.text_or_empty(0);
                        // The empty id fails the same check again on the worker, which produces
                        // the invalid-id answer. The promise therefore resolves with that answer
                        // and is not rejected.
                        if (!is_canonical_id(bundle_id)) bundle_id.clear();
                        run_async(promise, [bundle_id = std::move(bundle_id)] {
                          return Json(present_diagnostic_archive(bundle_id));
                        });
                      }),
      kit_method("generateSystemReport", [](const Arguments&) { return Json(build_system_report()); }),
      kit_method("log",
                 [](const Arguments& arguments) {
                   const auto handles = ensure_diagnostic_services();
                   const std::string level = arguments.text_or_empty(0);
                   const std::string message = arguments.text_or_empty(1);
                   const auto tag = optional_text_argument(arguments, 2);
                   if (diagnostic_write_log_entry(handles.service, level.c_str(), message.c_str(),
                                                  tag ? tag->c_str() : nullptr) == 0) {
                     throw KitFailure("DiagnosticKit failed to write log entry");
                   }
                   return Json(nullptr);
                 }),
      kit_method("getLogFiles",
                 [](const Arguments&) {
                   const auto handles = ensure_diagnostic_services();
                   const std::string text =
                       take_text(diagnostic_list_log_files(handles.service), "DiagnosticKit failed to list log files");
                   try {
                     return string_array(text);
                   } catch (...) {
                     // The parser throws without a message, so the family's general text is put in
                     // its place.
                     throw KitFailure(std::string(kKitFailed));
                   }
                 }),
      kit_method("rotateLogs",
                 [](const Arguments&) { return count(diagnostic_rotate_logs(ensure_diagnostic_services().service)); }),
      kit_method("exportLogs",
                 [](const Arguments& arguments) {
                   return Json(export_logs(optional_text_argument(arguments, 0), boolean_argument(arguments, 1),
                                           boolean_argument(arguments, 2), boolean_argument(arguments, 3),
                                           "DiagnosticKit failed to export logs")
                                   .path);
                 }),
      kit_method("collectDiagnostics",
                 [](const Arguments& arguments) {
                   // The report is always requested here, which is what makes reading it without a
                   // check below correct.
                   auto exported = export_logs(optional_text_argument(arguments, 0), boolean_argument(arguments, 1),
                                               boolean_argument(arguments, 2), true,
                                               "DiagnosticKit failed to collect diagnostics");
                   Json result = Json::object();
                   result["systemReportJson"] = std::move(*exported.report);
                   result["archivePath"] = std::move(exported.path);
                   result["diagnosticsPath"] = nullptr;
                   // The promise resolves with the object written out as JSON text, so the caller
                   // has to parse it.
                   return Json(result.dump());
                 }),
      kit_method("getPendingCrashReports",
                 [](const Arguments&) {
                   // Handed on as the service's own text, without the parsing that the log file
                   // list goes through.
                   return Json(take_text(diagnostic_read_crash_reports(ensure_diagnostic_services().service),
                                         "DiagnosticKit failed to read crash reports"));
                 }),
      kit_method("markCrashUploaded",
                 [](const Arguments& arguments) {
                   const auto handles = ensure_diagnostic_services();
                   (void)diagnostic_mark_crash_uploaded(handles.service, arguments.text_or_empty(0).c_str());
                   // Resolves with null whether or not the service found the report to mark.
                   return Json(nullptr);
                 }),
      kit_method("getUploadQueueStatus",
                 [](const Arguments&) {
                   // Asking for the status also makes the services when there are none, which
                   // loads and starts the queue.
                   return Json(take_text(diagnostic_upload_queue_status(ensure_diagnostic_services().queue),
                                         "DiagnosticKit failed to read upload queue status"));
                 }),
      kit_method("retryFailedUploads",
                 [](const Arguments&) {
                   return count(diagnostic_upload_queue_retry_failed(ensure_diagnostic_services().queue));
                 }),
      kit_method("pauseUploads",
                 [](const Arguments&) {
                   diagnostic_upload_queue_pause(ensure_diagnostic_services().queue);
                   return Json(nullptr);
                 }),
      kit_method("resumeUploads",
                 [](const Arguments&) {
                   diagnostic_upload_queue_resume(ensure_diagnostic_services().queue);
                   return Json(nullptr);
                 }),
      kit_method("cleanupCompleted",
                 [](const Arguments&) {
                   return count(diagnostic_upload_queue_cleanup_completed(ensure_diagnostic_services().queue));
                 }),
      kit_method("enqueueUpload",
                 [](const Arguments& arguments) {
                   const auto handles = ensure_diagnostic_services();
                   const std::string file_path = arguments.text_or_empty(0);
                   const std::string task_type = arguments.text_or_empty(1);
                   // The queue takes the task type before the path.
                   return Json(take_text(diagnostic_upload_queue_enqueue(handles.queue, task_type.c_str(),
                                                                         file_path.c_str(), nullptr),
                                         "DiagnosticKit failed to enqueue upload"));
                 }),
      kit_method("initialize",
                 [](const Arguments&) {
                   (void)ensure_diagnostic_services();
                   // Calling this first is optional, as the methods that need the services make
                   // them too; it brings any failure forward to a known moment.
                   return Json(nullptr);
                 }),
      kit_method("shutdown",
                 [](const Arguments&) {
                   // Runs behind the calls queued before it. A later call that needs the services
                   // makes a new pair, and the file log is not touched.
                   shutdown_diagnostic_services();
                   return Json(nullptr);
                 }),
  };
  return definition;
}

// The provider serves the modules registered through static objects like the one above. A
// reference to this function also makes a linker take this object from a static library, and the
// registration with it.
modules::PackageProvider diagnostic_kit_package_provider() { return modules::attributed_modules_provider(); }

}  // namespace vx::diagnostics::kit
