// The updater's installer downloads: fetched into a staging file beside the
// destination, checked (status 200, a positive size, and the SHA-256 when the
// caller named one) and only then published by a rename over the destination.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "files/app_updater_ffi.h"
#include "files/download_tasks.h"
#include "files/internal/updater.h"

namespace vx::files::internal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kAlreadyRunning = "updater download is already running";
constexpr std::string_view kResourcesUnavailable = "updater download resources unavailable";
constexpr std::string_view kEmptyInstaller = "下载的安装包为空或大小无效";
constexpr std::string_view kDigestMismatch = "installer SHA-256 does not match";
constexpr std::string_view kDigestReadFailed = "read staged installer failed";
constexpr std::string_view kDigestInvalid = "sha256 must be 64 hexadecimal digits";
constexpr std::string_view kOptionsNotObject = "download options must be a JSON object";
constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";
constexpr std::string_view kInvalidStagingPath = "invalid staging path";
constexpr std::string_view kStagingReplaced = "the staged installer was replaced before it was published";
constexpr std::string_view kSerializationFailed = R"({"error":"serialization failed"})";
constexpr std::string_view kStagingPrefix = ".app-updater-";
constexpr std::string_view kStagingSuffix = ".part";
// Attempts at a free staging name before create_staging_file gives up.
constexpr int kStagingNames = 65536;

// "<system text> (os error N)".
std::string system_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// A path as a quoted string with backslashes and quotes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The staged installer's name in the destination's folder, held open from
// creation: the installer is checked and published there, whatever is done
// to the folder's path meanwhile. Deletes its file when dropped, unless
// disarmed after publication.
class UpdaterStagingFile {
 public:
  UpdaterStagingFile(UniqueFd folder, std::string name, fs::path path)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}
  // A copy would delete the same name a second time, so each staging file has one owner.
  UpdaterStagingFile(const UpdaterStagingFile&) = delete;
  UpdaterStagingFile& operator=(const UpdaterStagingFile&) = delete;
  ~UpdaterStagingFile() {
    // A destructor has nobody to tell of a failure; run_download calls close() where the error is
    // to be reported.
    if (armed_) (void)::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  const fs::path& path() const { return path_; }
  int folder() const { return folder_.get(); }
  const std::string& name() const { return name_; }
  // Called once the rename has taken the staging name away: a file found under that name later is
  // not this object's to delete.
  void disarm() { armed_ = false; }
  // Deletes the file now: none, or the deletion's error text. A file that is
  // already gone is no error.
  std::optional<std::string> close() {
    // Disarmed before the attempt, so the destructor does not try again after a failure that was
    // already reported.
    armed_ = false;
    if (::unlinkat(folder_.get(), name_.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    return system_text(errno) + " at path " + quoted(path_);
  }

 private:
  // The descriptor, not path_, is what deletion and publication work from; path_ serves the
  // transfer and the error texts.
  UniqueFd folder_;
  std::string name_;
  fs::path path_;
  bool armed_ = true;
};

// What a download holds from creation until its run ends. Members are destroyed in reverse order,
// so the staged file is deleted while the destination is still claimed; keep the lease first.
struct PendingRequest {
  DownloadDestinationLease lease;
  std::unique_ptr<UpdaterStagingFile> staging;
};

// How a run ended. The kind says which of the other members carry a meaning.
struct UpdaterOutcome {
  enum class Kind { kPublished, kCancelled, kDiscarded, kFailed };
  Kind kind = Kind::kFailed;
  TransferResult result;                     // published; "path" is the requested text
  std::string stage;                         // failed
  std::string error;                         // failed
  std::optional<std::string> cleanup_error;  // not published
};

// One download from create to release. The members above the mutex are set before the task enters
// the table and stay unchanged, so they are read without a lock; those below it are shared between
// the running thread and cancel, discard and release, and need it.
struct UpdaterDownloadTask {
  std::string requested_path;
  std::shared_ptr<DownloadTask> download;
  fs::path target_path;
  std::optional<std::string> sha256;  // lowercase hex; none: not compared

  std::mutex mutex;
  // Set only while neither publishing nor outcome is; run_download reads it when it decides.
  bool cancel_requested = false;
  // Filled by create_download and moved out by the run. If the task is released without a run, its
  // destruction deletes the staged file and gives the destination back.
  std::optional<PendingRequest> pending;
  // Never reset: a task runs once, and a later call gets the stored outcome or an error.
  bool started = false;
  // The point of no return: once set, cancel and discard have no effect, so an installer being
  // renamed into place is not also reported as cancelled.
  bool publishing = false;
  // Set as the last step of a run, and answered again to each later run of the same task.
  std::optional<UpdaterOutcome> outcome;
  bool discard_requested = false;
};

// The mutex guards the map only. Entries are shared pointers, so a task found here outlives its
// removal while a call still uses it.
struct UpdaterTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<UpdaterDownloadTask>> tasks;
  TaskIdCounter ids;
};

// Allocated once and never freed, so a call still running on another thread at process exit does
// not meet a destroyed mutex or map.
UpdaterTable& updater_table() {
  static auto* table = new UpdaterTable();
  return *table;
}

// The message may hold bytes from a path or a system text; invalid UTF-8 in it is replaced, so
// that reporting an error does not itself throw.
std::string error_answer(std::string_view message) {
  Json answer = Json::object();
  answer["error"] = std::string(message);
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text with a NUL would be cut short as a C string, so a fixed error document goes out in its
// place.
char* native_answer(const std::string& text) {
  if (text.find('\0') != std::string::npos) return ffi_into_c_string(kSerializationFailed);
  return ffi_into_c_string(text);
}

// The answer for a finished run, for example {"status":"failed","stage":"validation","error":"HTTP
// 404"}. A failed deletion of the staged file is added as cleanupError and leaves the status as it
// was.
std::string outcome_document(const UpdaterOutcome& outcome) {
  Json document = Json::object();
  switch (outcome.kind) {
    case UpdaterOutcome::Kind::kPublished: {
      document["status"] = "published";
      Json result = Json::object();
      result["statusCode"] = outcome.result.status_code;
      result["path"] = outcome.result.path;
      result["size"] = outcome.result.size;
      document["result"] = std::move(result);
      break;
    }
    case UpdaterOutcome::Kind::kCancelled: document["status"] = "cancelled"; break;
    case UpdaterOutcome::Kind::kDiscarded: document["status"] = "discarded"; break;
    case UpdaterOutcome::Kind::kFailed:
      document["status"] = "failed";
      document["stage"] = outcome.stage;
      document["error"] = outcome.error;
      break;
  }
  if (outcome.kind != UpdaterOutcome::Kind::kPublished && outcome.cleanup_error) {
    document["cleanupError"] = *outcome.cleanup_error;
  }
  try {
    // Strict, unlike error_answer: a path or message with invalid UTF-8 makes dump throw and gives
    // the fixed error document, not a quietly altered value.
    return document.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return std::string(kSerializationFailed);
  }
}

UpdaterOutcome failed(std::string stage, std::string error) {
  UpdaterOutcome outcome;
  outcome.kind = UpdaterOutcome::Kind::kFailed;
  outcome.stage = std::move(stage);
  outcome.error = std::move(error);
  return outcome;
}

UpdaterOutcome of_kind(UpdaterOutcome::Kind kind) {
  UpdaterOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// The options without "sha256", and the digest it named: none when the
// options name none (the installer is then checked by status and size alone).
struct SplitOptions {
  std::optional<std::string> digest;
  std::optional<std::string> rest;
};

// Takes the digest out of the options and leaves the rest for the download task. Null options give
// neither. Where no digest is named, the text is passed on as it came, so the task does its own
// reading of it; only options with a digest are written anew, without that member.
Result<SplitOptions> split_digest(const char* options) {
  if (options == nullptr) return SplitOptions{};
  const std::string_view text(options);
  const std::string_view trimmed = trim_unicode_white_space(text);
  // Blank and null options are left for the download task to interpret; parsed here, they would be
  // refused as invalid or as no object.
  if (trimmed.empty() || trimmed == "null") return SplitOptions{std::nullopt, std::string(text)};
  Json document;
  json::JsonReader reader(text);
  if (!reader.read_value(document) || !reader.finish()) {
    return make_error("updater", std::string(kOptionsInvalid) + ": " + escape_non_ascii(reader.error().text()));
  }
  if (!document.is_object()) return make_error("updater", std::string(kOptionsNotObject));
  auto member = document.find("sha256");
  // An explicit null means the same as no member: no digest is compared.
  if (member == document.end() || member->is_null()) return SplitOptions{std::nullopt, std::string(text)};
  if (!member->is_string()) return make_error("updater", std::string(kDigestInvalid));
  // Trimmed and lowered, since run_download compares the texts exactly. An empty string is not the
  // same as none: it has no 64 digits and is refused.
  std::string digest = ascii_lower(trim_unicode_white_space(member->get_ref<const std::string&>()));
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return make_error("updater", std::string(kDigestInvalid));
  }
  document.erase("sha256");
  return SplitOptions{std::move(digest), document.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Creates an empty file under a random name, such as .app-updater-aZ3k9Q.part, and returns its
// owner together with the open folder. A name already taken leads to another try; any other error
// ends the search at once.
Result<std::unique_ptr<UpdaterStagingFile>> create_staging_file(const fs::path& folder) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Opened before the file is made, so that creation, checking, renaming and deletion all work in
  // this same folder even if its path is moved or replaced.
  UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return make_error("updater", system_text(errno) + " at path " + quoted(folder));
  for (int attempt = 0; attempt < kStagingNames; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) return make_error("updater", "random source failed");
    std::string name(kStagingPrefix);
    // The remainder picks one of the 62 characters: 0 gives A, 61 gives 9 and 62 gives A again.
    for (unsigned char byte : random) name += kAlphabet[byte % 62];
    name += kStagingSuffix;
    const fs::path path = folder / name;
    // O_EXCL makes a taken name fail with EEXIST, a symbolic link included, so no existing file is
    // opened or emptied. Mode 0600 keeps the file to its owner.
    const int fd = ::openat(held.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);  // the transfer publishes its own file over this name
      return std::make_unique<UpdaterStagingFile>(std::move(held), std::move(name), path);
    }
    if (errno != EEXIST) return make_error("updater", system_text(errno) + " at path " + quoted(path));
  }
  return make_error("updater", std::string(kTooManyTemporaryFiles) + " at path " + quoted(folder));
}

// The installer the transfer wrote, published from the held folder: only
// while the staging name still holds the file that was checked (one put
// there since would be published unchecked).
Status publish_installer(const UpdaterStagingFile& staging, int written, const fs::path& target) {
  const std::string target_name = target.filename().string();
  struct stat checked {};
  struct stat staged {};
  // From the open descriptor, so this is the identity of the file whose bytes were downloaded and
  // digested, whatever its name is now.
  if (::fstat(written, &checked) != 0) return make_error("updater", system_text(errno));
  // Not following links matters: a link at the staging name that points to the checked file must
  // not count as that file, since the rename would publish the link.
  if (::fstatat(staging.folder(), staging.name().c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
    return make_error("updater", system_text(errno));
  }
  // Device and inode together identify a file; an inode number alone can recur on another file
  // system.
  if (staged.st_dev != checked.st_dev || staged.st_ino != checked.st_ino) {
    return make_error("updater", std::string(kStagingReplaced));
  }
  VX_TRY(check_replaceable_at(staging.folder(), target_name, target));
  // Both names are resolved in the held folder, so the rename stays within one directory and
  // replaces the target in one step: a reader finds the old file or the new one, not a part.
  if (::renameat(staging.folder(), staging.name().c_str(), staging.folder(), target_name.c_str()) != 0) {
    return make_error("updater", system_text(errno));
  }
  return ok_status();
}

// Prepares a download without starting it and answers its id. The lease and the staging file are
// owned by locals until the task takes them, so each early return gives the destination back and
// deletes the staged file.
Result<std::string> create_download(const char* url, const char* destination, const char* options) {
  VX_ASSIGN_OR_RETURN(std::string url_text, read_updater_text(url));
  VX_ASSIGN_OR_RETURN(std::string dest_text, read_updater_text(destination));
  // Only the encoding is checked at this point; split_digest reads the content further down.
  if (options != nullptr) VX_TRY(read_updater_text(options));
  // Claimed before anything is created on disk, so a refused claim leaves no folder or staging
  // file behind.
  VX_ASSIGN_OR_RETURN(DownloadDestinationLease lease, claim_download_destination(dest_text));
  // Staged beside the destination as prepared and published onto it: a link
  // standing there is replaced by the installer, never followed.
  VX_ASSIGN_OR_RETURN(const fs::path target, prepare_download_path(dest_text));
  const fs::path folder = target.parent_path();
  // Both parts are needed: the folder holds the staging file, and the name is what
  // publish_installer renames to.
  if (folder.empty() || target.filename().empty()) return make_error("updater", std::string(kInvalidDestination));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error("updater", system_text(ec.value()));
  VX_ASSIGN_OR_RETURN(std::unique_ptr<UpdaterStagingFile> staging, create_staging_file(folder));
  // The path goes on as text to the download task, so a folder name that is not UTF-8 is refused
  // here.
  if (!is_valid_utf8(staging->path().native())) return make_error("updater", std::string(kInvalidStagingPath));
  // The options are read with the download task, once the destination is
  // held, and after the task's own check of the address: taking the digest
  // out first must not put an options fault before a missing URL.
  VX_TRY(validate_download_request(url_text, staging->path().native()));
  VX_ASSIGN_OR_RETURN(SplitOptions split, split_digest(options));
  VX_ASSIGN_OR_RETURN(std::shared_ptr<DownloadTask> download,
                      prepare_download_task(url_text, staging->path().native(), split.rest));

  auto task = std::make_shared<UpdaterDownloadTask>();
  task->requested_path = dest_text;
  task->download = std::move(download);
  task->target_path = target;
  task->sha256 = std::move(split.digest);
  task->pending.emplace(PendingRequest{std::move(lease), std::move(staging)});
  auto& table = updater_table();
  // If no id can be had, the task is dropped here, and its staging file and lease go with it.
  VX_ASSIGN_OR_RETURN(const std::uint64_t id, table.ids.next());
  {
    // From here other threads can find the task, so it must be complete before it is inserted.
    std::lock_guard lock(table.mutex);
    table.tasks[id] = task;
  }
  Json answer = Json::object();
  // Answered as decimal text, the form in which the other calls take it back.
  answer["id"] = std::to_string(id);
  return answer.dump();
}

// Returns a shared pointer taken under the table lock, so the caller can work on the task after
// the lock is gone, even if a release removes it meanwhile.
Result<std::shared_ptr<UpdaterDownloadTask>> find_updater_download(const char* id) {
  VX_ASSIGN_OR_RETURN(std::string text, read_updater_text(id));
  VX_ASSIGN_OR_RETURN(const std::uint64_t number, parse_download_task_id(text));
  auto& table = updater_table();
  std::lock_guard lock(table.mutex);
  auto found = table.tasks.find(number);
  if (found == table.tasks.end()) return make_error("updater", std::string(kUnknownTaskId));
  return found->second;
}

void download_task_cancel(UpdaterDownloadTask& task) {
  std::lock_guard lock(task.mutex);
  // Too late to cancel: the installer is being published or the run has ended, and the outcome
  // must not contradict that.
  if (task.publishing || task.outcome) return;
  task.cancel_requested = true;
  // The flag alone would be seen only after the transfer ended; this asks the transfer itself to
  // stop. Both are needed, since a transfer that completes anyway is still reported as cancelled.
  cancel_download_task(*task.download);
}

// Runs the download on the calling thread: take the resources, transfer, digest, decide under the
// lock, publish or clean up, store the outcome. The lock is held only for the short steps, so that
// cancel and discard get through during the long ones.
std::string run_download(const std::shared_ptr<UpdaterDownloadTask>& task, UpdaterProgressCallback progress,
                         void* context) {
  std::optional<PendingRequest> pending;
  {
    std::lock_guard lock(task->mutex);
    // Checked before started, which stays true after a run: a repeated call gets the same answer
    // again, with no transfer and no progress reports.
    if (task->outcome) return outcome_document(*task->outcome);
    if (task->started) return error_answer(kAlreadyRunning);
    task->started = true;
    if (!task->pending) return error_answer(kResourcesUnavailable);
    // Moved into a local, so that the staged file and the lease are released even if a later step
    // throws.
    pending.emplace(std::move(*task->pending));
    task->pending.reset();
  }
  egress::ProgressCallback forward;
  // Without a callback forward stays empty; wrapping the null pointer would end in a call through
  // it.
  if (progress != nullptr) {
    forward = [progress, context](std::uint64_t downloaded, std::uint64_t total) { progress(context, downloaded, total); };
  }
  // The file the transfer wrote, open: what is checked and published is
  // what was downloaded, whatever stands at its name meanwhile.
  UniqueFd written;
  auto ran = run_download_task(task->download, std::move(forward), &written);
  const bool completed = ran.ok() && ran->kind == DownloadOutcome::Kind::kCompleted;
  // The digest is read outside the lock, only for a transfer worth checking.
  std::optional<Result<std::string>> digest;
  // The same tests as in the decision below: if they fail, that failure is the answer and reading
  // the whole file would be wasted.
  const bool worth_checking = task->sha256 && completed && ran->result.status_code == 200 &&
                              std::isfinite(ran->result.size) && ran->result.size > 0;
  if (worth_checking) digest = sha256_fd_hex(written.get(), pending->staging->path());

  std::optional<UpdaterOutcome> decided;
  {
    // The order of the cases decides what is reported. A cancel that arrives while the digest is
    // read wins over a complete and matching installer, and cancel wins over discard. Deciding and
    // setting publishing under one lock leaves no gap in which a cancel is accepted but not
    // honoured.
    std::lock_guard lock(task->mutex);
    if (task->cancel_requested) {
      decided = of_kind(UpdaterOutcome::Kind::kCancelled);
    } else if (task->discard_requested) {
      decided = of_kind(UpdaterOutcome::Kind::kDiscarded);
    } else if (!ran.ok()) {
      decided = failed("download", ran.error().message);
    } else if (ran->kind == DownloadOutcome::Kind::kFailed) {
      decided = failed("download", ran->message);
    } else if (ran->kind == DownloadOutcome::Kind::kCancelled) {
      decided = of_kind(UpdaterOutcome::Kind::kCancelled);
    } else if (ran->result.status_code != 200) {
      // A completed transfer can still carry an error page: a 404 fails here as HTTP 404, in the
      // validation stage and not the download stage.
      decided = failed("validation", "HTTP " + std::to_string(ran->result.status_code));
    } else if (!std::isfinite(ran->result.size) || !(ran->result.size > 0)) {
      decided = failed("validation", std::string(kEmptyInstaller));
    } else if (digest && !digest->ok()) {
      // A staged file that cannot be read is not a wrong installer: say what failed.
      decided = failed("validation", std::string(kDigestReadFailed) + ": " + digest->error().message);
    } else if (digest && digest->value() != *task->sha256) {
      decided = failed("validation", std::string(kDigestMismatch));
    } else {
      task->publishing = true;
    }
  }

  UpdaterOutcome outcome;
  // No lock is needed for the rename: publishing is set, so neither cancel nor discard changes the
  // task any more.
  if (!decided) {
    if (auto published = publish_installer(*pending->staging, written.get(), task->target_path); !published.ok()) {
      outcome = failed("publish", published.error().message);
    } else {
      // Must follow the rename at once: the staging name is gone, and cleanup must not touch a
      // file that later takes it. The fsync after it asks for the renamed entry to reach the disk;
      // the installer is in place either way, so its result is ignored.
      pending->staging->disarm();
      (void)::fsync(pending->staging->folder());
      outcome.kind = UpdaterOutcome::Kind::kPublished;
      outcome.result = ran->result;
      outcome.result.path = task->requested_path;
    }
  } else {
    outcome = std::move(*decided);
  }
  // Done before the lease is given back, so the staged file is removed while the destination is
  // still held.
  if (outcome.kind != UpdaterOutcome::Kind::kPublished) outcome.cleanup_error = pending->staging->close();
  pending.reset();  // gives the destination back

  std::lock_guard lock(task->mutex);
  // Stored after the destination was given back, so whoever reads the outcome can already claim
  // the same path anew.
  task->outcome = outcome;
  return outcome_document(outcome);
}

}  // namespace

// Copies the caller's bytes, so nothing later depends on that memory. Null and invalid UTF-8 are
// errors; empty text passes and is left to the caller to judge.
Result<std::string> read_updater_text(const char* text) {
  if (text == nullptr) return make_error("updater", "null argument");
  const std::string_view bytes(text);
  if (auto fault = find_utf8_fault(bytes)) return make_error("updater", fault->describe());
  return std::string(bytes);
}

}  // namespace vx::files::internal

using namespace vx::files;
using namespace vx::files::internal;

// Answers a document with an id, or one with an error; nothing is downloaded until
// app_updater_download_run gets that id.
extern "C" char* app_updater_download_create(const char* url, const char* destination, const char* options) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto created = create_download(url, destination, options);
        return native_answer(created.ok() ? *created : error_answer(created.error().message));
      },
      []() -> char* { return nullptr; }, static_cast<char*>(nullptr));
}

// Blocks until the download has ended, so cancel and discard have to come from another thread or
// from the progress callback. The local pointer keeps the task alive if it is released meanwhile.
extern "C" char* app_updater_download_run(const char* id, UpdaterProgressCallback progress, void* context) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto task = find_updater_download(id);
        if (!task.ok()) return native_answer(error_answer(task.error().message));
        return native_answer(run_download(*task, progress, context));
      },
      []() -> char* { return nullptr; }, static_cast<char*>(nullptr));
}

// Returns without waiting for the transfer to stop; the cancelled status is answered by the run.
// An unknown id is ignored.
extern "C" void app_updater_download_cancel(const char* id) {
  try {
    if (auto task = find_updater_download(id); task.ok()) download_task_cancel(**task);
  } catch (...) {
    // Nothing is answered.
  }
}

// Unlike cancel, this lets the transfer go on to its end; the run then deletes the staged file and
// answers discarded.
extern "C" void app_updater_download_discard(const char* id) {
  try {
    auto task = find_updater_download(id);
    if (!task.ok()) return;
    std::lock_guard lock((*task)->mutex);
    if (!(*task)->publishing && !(*task)->outcome) (*task)->discard_requested = true;
  } catch (...) {
    // Nothing is answered.
  }
}

// Removes the id, then cancels. A run under way keeps its own pointer and still answers; a task
// that was never run is destroyed here, which deletes its staged file and frees the destination.
extern "C" void app_updater_download_release(const char* id) {
  try {
    auto text = read_updater_text(id);
    if (!text.ok()) return;
    auto number = parse_download_task_id(*text);
    if (!number.ok()) return;
    std::shared_ptr<UpdaterDownloadTask> removed;
    {
      auto& table = updater_table();
      std::lock_guard lock(table.mutex);
      auto found = table.tasks.find(*number);
      if (found == table.tasks.end()) return;
      // Moved out, so that the last reference is dropped after the table lock is released and the
      // file deletion does not hold up other downloads.
      removed = std::move(found->second);
      table.tasks.erase(found);
    }
    download_task_cancel(*removed);
  } catch (...) {
    // Nothing is answered.
  }
}
