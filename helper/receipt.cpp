/*
 * Keeps two files under a data folder: a receipt that is rewritten at each recorded step and a
 * timeline that grows by a line per event. init_receipt checks its arguments, prepares the folders
 * and writes the first receipt. write_receipt and append_timeline_event then take the session and
 * version from that receipt, so it is the state the calls share and it must exist before either
 * can succeed. Failures carry a code: 50 for a bad argument, 51 for a symbolic link, 52 for an
 * unusable or mismatched receipt, 53 for a failed system call or an oversized output line.
 */
#include "helper/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "helper/folders.h"
#include "helper/text.h"

namespace vx::helper {

namespace fs = std::filesystem;

namespace {

using Fd = vx::UniqueFd;

struct FolderFault {
  int error = 0;
};

// Both letter cases count, so an upper-case session identifier passes valid_session_id.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads a regular file of the receipt folder without waiting on a FIFO, at
// most `limit` bytes (kWholeFile: any): 0, an errno, or the codes of
// read_open_file_bytes (common/atomic_file.h). A link in the file's place is
// followed only when `follow_link` is set.
int read_in_folder(const fs::path& file, std::size_t limit, std::string& out, bool follow_link = false) {
  Fd folder;
  int error = 0;
  // The folder is opened first and the file by its bare name relative to it, so renaming a folder
  // after this point cannot redirect the read.
  if (!open_folder(file.parent_path(), false, folder, error)) return error;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOFOLLOW makes a
  // link in the file's place fail the open instead of being followed.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  Fd fd(::openat(folder.get(), file.filename().c_str(), flags));
  if (fd.get() < 0) return errno;
  return read_open_file_bytes(fd.get(), limit, out);
}

// A receipt file opened for writing without waiting on a FIFO put in its
// place; anything but a regular file is refused ("not a regular file").
bool open_for_writing(int folder, const char* name, int flags, Fd& out, std::string& problem) {
  // The mode counts only when the flags hold O_CREAT, and the umask narrows it then. That is why
  // both callers set the final mode with fchmod.
  Fd fd(::openat(folder, name, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    // Saved before fstatat below, which may overwrite errno.
    const int error = errno;
    // A FIFO with no reader fails the open itself (ENXIO): it is still no
    // regular file, and says so.
    struct stat named {};
    // Links and directories are left out, so they are reported with the errno of their own failed
    // open.
    if (fd.get() < 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode) &&
        !S_ISLNK(named.st_mode) && !S_ISDIR(named.st_mode)) {
      problem = read_failure_form(kNotRegularFile, 0);
    } else {
      problem = io_form(error);
    }
    return false;
  }
  // A FIFO that has a reader opens without an error for writing, so the type is asked again of the
  // open descriptor.
  if (!S_ISREG(st.st_mode)) {
    problem = read_failure_form(kNotRegularFile, 0);
    return false;
  }
  // The descriptor is handed over only on success. On a failure `out` is untouched and `problem`
  // holds the text for the message.
  out = std::move(fd);
  return true;
}

// Moves the error that write_all_fd returns into errno, so a caller can join this with fchmod in
// one condition and report errno for whichever failed. After a success errno is 0.
bool write_all(int fd, std::string_view bytes) {
  const int failed = write_all_fd(fd, bytes);
  errno = failed;
  return failed == 0;
}

// Lexical parent: trailing separators dropped, then the last component.
fs::path parent_of(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // "/a/b/" gives "/a", "/a" gives "/", and "/" or a bare name gives an empty path. The empty
  // result is what ends the walk in check_receipt_folder_chain.
  auto slash = text.rfind('/');
  if (slash == std::string::npos || text == "/") return {};
  return slash == 0 ? fs::path("/") : fs::path(text.substr(0, slash));
}

// Turns 16 random bytes into a random (version 4) UUID, or gives code 53 when no random bytes can
// be had.
HelperResult<std::string> new_session_id() {
  auto bytes = random_bytes(16);
  if (!bytes.ok()) return helper_error(53, "CoCreateGuid failed: " + bytes.error().message);
  std::string b = std::move(bytes).value();
  // The high half of byte 6 becomes 4, the UUID version, and the top two bits of byte 8 become 10,
  // the variant. For example 0xAB turns into 0x4B in byte 6, and 0xFF into 0xBF in byte 8.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(b);
  // The 32 digits are cut at 8, 12, 16 and 20, which gives groups of 8-4-4-4-12 as
  // valid_session_id expects.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Builds the receipt without its line feed. The clock is read here, so two calls with equal
// arguments can still give different lines.
std::string receipt_line(std::string_view session_id, std::string_view version, InstallStage stage,
                         StageOutcome outcome, std::int32_t exit_code) {
  return "{\"schemaVersion\":1,\"component\":\"rizav_service_installer\",\"installSessionId\":" +
         json_string(session_id) + ",\"version\":" + json_string(version) +
         ",\"stage\":" + json_string(stage_text(stage)) + ",\"outcome\":" + json_string(outcome_text(outcome)) +
         ",\"exitCode\":" + std::to_string(exit_code) + ",\"observedAtMs\":" + std::to_string(observed_at_ms()) + "}";
}

// The data folder receives root ownership and a fixed mode, so it must be a
// folder of the installation: not a root of the system, not a shared sticky
// folder, and not someone else's.
HelperStatus check_data_folder_is_ours(std::string_view data_dir) {
  // Normalising first resolves "..", so "/usr/../etc" is judged as "/etc".
  const fs::path normal = fs::path(data_dir).lexically_normal();
  std::vector<std::string> parts;
  for (const auto& part : normal.relative_path()) {
    // A trailing slash yields an empty last part. Skipping it keeps "/opt/" at one part, the same
    // as "/opt".
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  const bool system_tree = !parts.empty() && (parts[0] == "usr" || parts[0] == "var");
  // At least two parts are needed, and three below /usr or /var: "/opt/app" and "/var/lib/app"
  // pass, "/opt" and "/var/lib" do not.
  if (parts.size() < 2 || (system_tree && parts.size() < 3)) {
    return helper_error(50, "data directory must not be a system folder");
  }
  struct stat st {};
  // A folder that does not exist yet has no mode or owner to judge and passes, since init_receipt
  // creates it later.
  if (::stat(std::string(data_dir).c_str(), &st) == 0) {
    if ((st.st_mode & S_ISVTX) != 0) return helper_error(50, "data directory must not be a system folder");
    if (st.st_uid != ::geteuid()) return helper_error(50, "data directory is not owned by the installer");
  }
  return helper_ok();
}

// Creates `name` below an open parent, or takes over the folder already there, and hands back its
// descriptor so that the next level can be opened relative to it. `path` serves only the messages.
HelperStatus prepare_folder(int parent_fd, const fs::path& path, const std::string& name, Fd& out) {
  // EEXIST is accepted whatever the existing entry is. The open that follows sorts it out, because
  // O_DIRECTORY and O_NOFOLLOW refuse a file or a link.
  if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return helper_error(53, "cannot prepare " + path.string() + ": " + io_form(errno));
  }
  Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Owner and mode are set even on a folder that was already there, and this also undoes what the
  // umask took from mkdirat's mode. Working on the descriptor ties both changes to the folder just
  // opened.
  if (fd.get() < 0 || ::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0755) != 0) {
    return helper_error(53, "cannot prepare " + path.string() + ": " + io_form(errno));
  }
  out = std::move(fd);
  return helper_ok();
}

}  // namespace

// These paths are plain joins without any check. The files are also opened by literal names
// relative to a folder descriptor further down, so a renamed file or folder must be changed in
// both places.
fs::path receipt_folder(std::string_view data_dir) { return fs::path(data_dir) / "diagnostics" / "common"; }
fs::path receipt_path(std::string_view data_dir) { return receipt_folder(data_dir) / "installer.log"; }
fs::path timeline_path(std::string_view data_dir) { return receipt_folder(data_dir) / "timeline.log"; }
fs::path previous_timeline_path(std::string_view data_dir) { return receipt_folder(data_dir) / "timeline.log.1"; }

bool valid_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes follow 8, 4, 4 and 4 digits, which puts them at 8, 8+5=13, 13+5=18 and 18+5=23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else {
      if (!is_hex(text[i])) return false;
      nonzero = nonzero || text[i] != '0';
    }
  }
  return nonzero;
}

// Only init_receipt applies this rule. The later steps ask no more of a recorded version than that
// it is not empty.
bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<ReceiptRecord> read_receipt_record(std::string_view text) {
  json::JsonReader reader(text);
  std::optional<std::string> version, session;
  std::string_view key;
  if (!reader.begin_object()) return std::nullopt;
  while (reader.next_key(key)) {
    // Only these two members must be strings. Others are skipped whatever they hold, so a receipt
    // with more members can still be read.
    if (key == "version" || key == "installSessionId") {
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      (key == "version" ? version : session) = std::move(value);
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  // The loop also ends when the text is malformed, so failed() has to tell that from the end of
  // the object.
  if (reader.failed() || !reader.finish() || !version || !session) return std::nullopt;
  return ReceiptRecord{*version, *session};
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

std::uint64_t observed_at_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A negative count would wrap when made unsigned: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Uses lstat, which looks at the last component itself, so folders above it need their own call,
// as check_receipt_folder_chain makes them.
HelperResult<bool> is_reparse_point(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that does not exist is no link. This lets the chain be checked before the folders
    // have been created.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return helper_error(53, "cannot read attributes of " + path.string() + ": " + io_form(errno));
  }
  return S_ISLNK(st.st_mode);
}

// Walks from the deepest folder up to the root. For "/a/b" it looks at "/a/b/diagnostics/common",
// "/a/b/diagnostics", "/a/b", "/a" and "/", and the first link or failed lstat ends the walk.
HelperStatus check_receipt_folder_chain(std::string_view data_dir) {
  fs::path p = receipt_folder(data_dir);
  while (!p.empty()) {
    VX_HELPER_ASSIGN_OR_RETURN(bool link, is_reparse_point(p));
    if (link) return helper_error(51, "receipt path contains a reparse point");
    p = parent_of(p);
  }
  return helper_ok();
}

// Replaces the receipt's content with one line. The folder must exist already, as this function
// does not create it, while a missing receipt file is created.
HelperStatus write_receipt_state(std::string_view data_dir, std::string_view session_id, std::string_view version,
                                 InstallStage stage, StageOutcome outcome, std::int32_t exit_code) {
  const std::string line = receipt_line(session_id, version, stage, outcome, exit_code);
  // One byte is kept for the line feed: a line of 4095 bytes makes a file of 4096, the largest
  // that write_receipt accepts when it reads it back.
  if (line.size() > kReceiptLimit - 1) return helper_error(53, "receipt line exceeds the size limit");
  const fs::path path = receipt_path(data_dir);
  int error = 0;
  Fd folder;
  if (!open_folder(path.parent_path(), false, folder, error)) {
    return helper_error(53, "cannot write " + path.string() + ": " + io_form(error));
  }
  Fd fd;
  std::string problem;
  if (!open_for_writing(folder.get(), "installer.log", O_CREAT | O_TRUNC, fd, problem)) {
    return helper_error(53, "cannot write " + path.string() + ": " + problem);
  }
  if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), line + "\n")) {
    return helper_error(53, "cannot write " + path.string() + ": " + io_form(errno));
  }
  return helper_ok();
}

// Starts a session, or confirms the current one, and returns its identifier. The argument, link
// and ownership checks come before any change on disk, so a refusal by them leaves everything as
// it was.
HelperResult<std::string> init_receipt(std::string_view data_dir, std::string_view version,
                                       const std::optional<std::string>& session_id) {
  if (!valid_version(version)) return helper_error(50, "version must be 1..=64 characters of [0-9A-Za-z._+-]");
  std::string session;
  if (session_id) {
    if (!valid_session_id(*session_id)) return helper_error(50, "session id must be a nonempty UUID");
    // Kept exactly as given, with no change of letter case.
    session = *session_id;
  } else {
    VX_HELPER_ASSIGN_OR_RETURN(session, new_session_id());
  }
  // The trimmed text is tested first, so front() is never called on an empty view. A leading space
  // fails the second test, as " /tmp/x" does not begin with a slash.
  if (trim_white_space(data_dir).empty() || data_dir.front() != '/') {
    return helper_error(50, "data directory must be an absolute path");
  }
  // The link check must come first: check_data_folder_is_ours uses stat, which would follow a link
  // and judge its target.
  VX_HELPER_TRY(check_receipt_folder_chain(data_dir));
  VX_HELPER_TRY(check_data_folder_is_ours(data_dir));

  const fs::path receipt = receipt_path(data_dir);
  {
    VX_HELPER_ASSIGN_OR_RETURN(bool link, is_reparse_point(receipt));
    struct stat st {};
    std::string text;
    // An existing receipt that cannot be read, is larger than the limit or is not UTF-8 is no
    // error here. It merely cannot confirm the session, and a new one is written below.
    if (!link && ::stat(receipt.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        read_in_folder(receipt, kReceiptLimit, text) == 0 && is_valid_utf8(text)) {
      auto record = read_receipt_record(text);
      // Both values must match byte for byte. The call then ends without touching the receipt or
      // the timeline, so repeating it is harmless to a session in progress.
      if (record && record->version == version && record->install_session_id == session) return session;
    }
  }

  // A new session generation: the previous timeline is kept beside the new one.
  {
    const fs::path timeline = timeline_path(data_dir);
    const fs::path previous = previous_timeline_path(data_dir);
    struct stat st {};
    // The results are kept instead of returned, so a link or a failed look at either file skips
    // the move without stopping the new session.
    auto t_link = is_reparse_point(timeline);
    auto p_link = is_reparse_point(previous);
    Fd folder;
    int error = 0;
    // The timeline must exist before the older copy is removed. Otherwise a start without a
    // timeline would discard the previous one and put nothing in its place.
    if (::lstat(timeline.c_str(), &st) == 0 && t_link.ok() && !t_link.value() && p_link.ok() && !p_link.value() &&
        open_folder(timeline.parent_path(), false, folder, error)) {
      ::unlinkat(folder.get(), "timeline.log.1", 0);
      ::renameat(folder.get(), "timeline.log", folder.get(), "timeline.log.1");
    }
  }

  // Each descriptor is opened through the one before it, so the receipt is created in the very
  // folder whose owner and mode were just set.
  Fd data_fd, diagnostics_fd, common_fd;
  {
    const fs::path data_path(data_dir);
    int error = 0;
    Fd parent;
    // The data folder's parents are created as needed and left as they are.
    if (!open_folder(parent_of(data_path), true, parent, error)) {
      return helper_error(53, "cannot prepare " + data_path.string() + ": " + io_form(error));
    }
    std::string last = data_path.filename().string();
    // "/opt/app/" has an empty filename, so the name "app" is taken from its parent_path,
    // "/opt/app".
    if (last.empty()) last = data_path.parent_path().filename().string();
    VX_HELPER_TRY(prepare_folder(parent.get(), data_path, last, data_fd));
    VX_HELPER_TRY(prepare_folder(data_fd.get(), data_path / "diagnostics", "diagnostics", diagnostics_fd));
    VX_HELPER_TRY(prepare_folder(diagnostics_fd.get(), receipt_folder(data_dir), "common", common_fd));
  }

  struct stat st {};
  // Tested apart so that a directory gives code 52. The unlink below would refuse it too, but with
  // code 53.
  if (::fstatat(common_fd.get(), "installer.log", &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return helper_error(52, "receipt path is a directory");
  }
  if (::unlinkat(common_fd.get(), "installer.log", 0) != 0 && errno != ENOENT) {
    return helper_error(53, "cannot replace " + receipt.string() + ": " + io_form(errno));
  }
  {
    // The old file is gone, so O_EXCL makes sure this one is newly created and fails if anything
    // has taken the name since.
    Fd fd(::openat(common_fd.get(), "installer.log", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 || ::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0644) != 0) {
      return helper_error(53, "cannot create " + receipt.string() + ": " + io_form(errno));
    }
  }
  // The file is opened again by name and filled. Truncating keeps the owner set above.
  VX_HELPER_TRY(write_receipt_state(data_dir, session, version, InstallStage::bootstrap, StageOutcome::succeeded, 0));
  return session;
}

// Records a step under the session and version already in the receipt. With `fallback_session` the
// caller must name that same session, and certain failures already recorded win over the new step.
HelperResult<bool> write_receipt(std::string_view data_dir, InstallStage stage, StageOutcome outcome,
                                 std::int32_t exit_code, const std::optional<std::string>& fallback_session) {
  VX_HELPER_TRY(check_receipt_folder_chain(data_dir));
  const fs::path receipt = receipt_path(data_dir);
  VX_HELPER_ASSIGN_OR_RETURN(bool link, is_reparse_point(receipt));
  if (link) return helper_error(51, "receipt is a reparse point");
  struct stat st {};
  if (::stat(receipt.c_str(), &st) != 0) {
    return helper_error(52, "cannot read " + receipt.string() + ": " + io_form(errno));
  }
  // An early refusal by size. The read below has its own cap, which covers a file that grows after
  // this stat.
  if (static_cast<std::uint64_t>(st.st_size) > kReceiptLimit) return helper_error(52, "receipt exceeds the size limit");
  std::string text;
  const int failed = read_in_folder(receipt, kReceiptLimit, text);
  if (failed == kLargerThanCap) return helper_error(52, "receipt exceeds the size limit");
  if (failed != 0) return helper_error(52, "cannot read " + receipt.string() + ": " + read_failure_form(failed, kReceiptLimit));
  if (!is_valid_utf8(text)) {
    return helper_error(52, "cannot read " + receipt.string() + ": stream did not contain valid UTF-8");
  }
  if (fallback_session) {
    // The whole document is parsed because the guard needs the stage and outcome, which
    // read_receipt_record does not return.
    auto document = json::parse_json_document(text);
    if (!document.ok()) return helper_error(52, "invalid previous receipt");
    const auto& doc = document.value();
    // Gives nothing for a document that is no object, a missing member or one that is not a
    // string, so the comparisons below need no checks of their own.
    auto member = [&](const char* name) -> std::optional<std::string> {
      if (!doc.is_object()) return std::nullopt;
      auto it = doc.find(name);
      if (it == doc.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto previous_session = member("installSessionId");
    // Checked before the kept stages, so a wrong session is an error even where the old failure
    // would have been kept. An empty fallback identifier never matches.
    if (fallback_session->empty() || !previous_session || *previous_session != *fallback_session) {
      return helper_error(52, "install session mismatch");
    }
    // A failure recorded at one of these stages stays in the receipt. After a failed "permissions"
    // the call returns false and writes nothing, while a failed "service_stop" is overwritten.
    static const std::vector<std::string> kept = {"source_verify", "helper_copy", "permissions", "service_register",
                                                  "service_start"};
    auto previous_outcome = member("outcome");
    auto previous_stage = member("stage");
    if (previous_outcome == "failed" && previous_stage &&
        std::find(kept.begin(), kept.end(), *previous_stage) != kept.end()) {
      return false;
    }
  }
  auto record = read_receipt_record(text);
  // The identifier must have the full UUID form here, which is stricter than in
  // append_timeline_event.
  if (!record || !valid_session_id(record->install_session_id)) {
    return helper_error(52, "receipt does not contain a valid install session UUID");
  }
  if (record->version.empty()) return helper_error(52, "receipt does not contain a version");
  VX_HELPER_TRY(write_receipt_state(data_dir, record->install_session_id, record->version, stage, outcome, exit_code));
  return true;
}

std::string sanitize_error_text(std::string_view text) {
  // Invalid bytes are replaced before anything is counted, so the 512 bytes include the
  // replacements, at three bytes each.
  const std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t cp = decode_utf8_at(valid, pos);
    // Drops the control characters below U+0020 and from U+007F to U+009F. They take up none of
    // the 512 bytes.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    // Stops at the first character that does not fit, even if a shorter one follows. After 511
    // bytes a two-byte character would make 513, so the result stays at 511.
    if (out.size() + (pos - start) > 512) break;
    out.append(valid, start, pos - start);
  }
  return out;
}

// Depends on its arguments alone, the time included, so a caller can work out a line's length
// beforehand. The phase is "begin" for that outcome and "end" for the others.
std::string timeline_event_line(std::string_view session_id, std::string_view version, InstallStage stage,
                                StageOutcome outcome, std::int32_t exit_code, std::uint64_t duration_ms,
                                const std::optional<std::string>& error_text, const InstallDiagnostics* diagnostics,
                                std::uint64_t observed_at) {
  std::string line = "{\"schemaVersion\":1,\"component\":\"rizav_service_installer\",\"installSessionId\":" +
                     json_string(session_id) + ",\"version\":" + json_string(version) +
                     ",\"stage\":" + json_string(stage_text(stage)) + ",\"phase\":\"" +
                     (outcome == StageOutcome::begin ? "begin" : "end") + "\",\"outcome\":" +
                     json_string(outcome_text(outcome)) + ",\"exitCode\":" + std::to_string(exit_code) +
                     ",\"durationMs\":" + std::to_string(duration_ms);
  // An empty text is still written as "". The member is left out only when there is no text at
  // all.
  if (error_text) line += ",\"errorText\":" + json_string(*error_text);
  line += ",\"observedAtMs\":" + std::to_string(observed_at);
  if (diagnostics != nullptr) {
    line += ",\"serviceSha256\":" + json_string(diagnostics->service_sha256);
    if (diagnostics->child_exit_code) line += ",\"childExitCode\":" + std::to_string(*diagnostics->child_exit_code);
    if (diagnostics->child_spawn_error) {
      line += ",\"childSpawnWin32Error\":" + std::to_string(*diagnostics->child_spawn_error);
    }
    if (diagnostics->dns_api_probe_status) {
      line += ",\"dnsApiProbeStatus\":" + json_string(*diagnostics->dns_api_probe_status);
    }
    // An empty list leaves the member out instead of writing [].
    if (!diagnostics->missing_dns_exports.empty()) {
      line += ",\"missingDnsExports\":[";
      for (std::size_t i = 0; i < diagnostics->missing_dns_exports.size(); ++i) {
        if (i > 0) line += ",";
        line += json_string(diagnostics->missing_dns_exports[i]);
      }
      line += "]";
    }
  }
  line += "}";
  return line;
}

// Appends one event, naming the session and version found in the receipt, which it does not
// change.
HelperStatus append_timeline_event(std::string_view data_dir, InstallStage stage, StageOutcome outcome,
                                   std::int32_t exit_code, std::uint64_t duration_ms,
                                   const std::optional<std::string>& error_text,
                                   const InstallDiagnostics* diagnostics) {
  VX_HELPER_TRY(check_receipt_folder_chain(data_dir));
  const fs::path receipt = receipt_path(data_dir);
  std::string text;
  // Read whole, whatever its size: only the session and version are taken
  // from it here, and the receipt itself is not checked for a link (its
  // folders are).
  if (const int failed = read_in_folder(receipt, kWholeFile, text, true); failed != 0) {
    return helper_error(52, "cannot read " + receipt.string() + ": " + read_failure_form(failed, kWholeFile));
  }
  if (!is_valid_utf8(text)) {
    return helper_error(52, "cannot read " + receipt.string() + ": stream did not contain valid UTF-8");
  }
  auto record = read_receipt_record(text);
  if (!record || record->install_session_id.empty()) {
    return helper_error(52, "receipt does not contain an install session");
  }
  if (record->version.empty()) return helper_error(52, "receipt does not contain a version");
  std::optional<std::string> sanitized;
  // Cleaned here because timeline_event_line writes the text it is given, so a direct caller of
  // that function must do this itself.
  if (error_text) sanitized = sanitize_error_text(*error_text);
  const std::string line = timeline_event_line(record->install_session_id, record->version, stage, outcome,
                                               exit_code, duration_ms, sanitized, diagnostics, observed_at_ms());
  if (line.size() > kTimelineLineLimit) return helper_error(53, "timeline event exceeds the line limit");
  const fs::path timeline = timeline_path(data_dir);
  VX_HELPER_ASSIGN_OR_RETURN(bool link, is_reparse_point(timeline));
  if (link) return helper_error(51, "timeline is a reparse point");
  struct stat st {};
  // A timeline that cannot be looked at counts as empty. If it is merely missing, it is created
  // below.
  std::uint64_t size = ::stat(timeline.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // With the line feed counted, an event may fill the file to exactly 262144 bytes. One that would
  // pass this is dropped and still reported as success, so a full timeline does not fail an
  // installation step.
  if (size + line.size() + 1 > kTimelineFileLimit) return helper_ok();
  Fd folder;
  int error = 0;
  if (!open_folder(timeline.parent_path(), false, folder, error)) {
    return helper_error(53, "cannot append " + timeline.string() + ": " + io_form(error));
  }
  Fd fd;
  std::string problem;
  // Its mode is set when the file is made; an append leaves the mode an
  // existing timeline has.
  const bool made = open_for_writing(folder.get(), "timeline.log", O_APPEND | O_CREAT | O_EXCL, fd, problem);
  // Reached when the exclusive creation failed, normally because the timeline exists. The second
  // open has no O_CREAT, and its `problem` replaces the first one in the message.
  if (!made && !open_for_writing(folder.get(), "timeline.log", O_APPEND, fd, problem)) {
    return helper_error(53, "cannot append " + timeline.string() + ": " + problem);
  }
  // O_APPEND puts each write at the current end of the file, so earlier events are not
  // overwritten.
  if ((made && ::fchmod(fd.get(), 0644) != 0) || !write_all(fd.get(), line) || !write_all(fd.get(), "\n")) {
    return helper_error(53, "cannot append " + timeline.string() + ": " + io_form(errno));
  }
  return helper_ok();
}

}  // namespace vx::helper
