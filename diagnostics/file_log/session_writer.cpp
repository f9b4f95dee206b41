/*
 * Keeps one session's log files on disk, working as the body of its writer thread. The loop at the
 * end sleeps until a control entry arrives, the queue closes or the oldest line is a second old,
 * then takes a batch and writes it as one step: prune old files, open app.log, rotate it when too
 * old or full, append, close. Requests are answered between such steps, after the lines queued
 * before them. The SessionLogWriter passed through all of this holds the paths, the counters and
 * the errors that later flushes report. A failure comes back as a status and the loop goes on with
 * the next batch.
 */
#include "diagnostics/file_log/session_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "common/fd_io.h"
#include "common/saturating_time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/same_path.h"

namespace vx::diagnostics::file_log {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Room enough for a whole header: the 16-byte word, a 36-byte id, at most 20 digits, two spaces
// and the line feed make 75 bytes.
constexpr std::size_t kHeaderProbeBytes = 128;
constexpr std::size_t kCopyChunk = 32768;
constexpr std::size_t kWriteBuffer = 65536;

LogError link_error() { return log_error(LogErrorKind::kInvalidInput, "session_path_is_link"); }

// lstat: false when the path does not exist.
LogResult<bool> look_at(const fs::path& path, struct stat& info) {
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return os_log_error(errno);
}

SystemTime time_from_unix(std::int64_t seconds, std::int64_t nanos) {
  return SystemTime(saturating_timespec<SystemTime::duration>(seconds, nanos));
}

SystemTime modification_time(const struct stat& info) {
  return time_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Asks about the open descriptor, not the path, so the time belongs to the same file whose header
// is read, even if the path is renamed meanwhile.
LogResult<SystemTime> statx_modification_time(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &info) != 0) return os_log_error(errno);
  return time_from_unix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
}

// O_NOFOLLOW guards the last path component, and its ELOOP becomes the same error that refuse_link
// gives. A link put in place between that check and this open is therefore still refused. The mode
// counts only when O_CREAT makes a new file.
LogResult<UniqueFd> open_no_follow(const fs::path& path, int flags, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) return link_error();
    return os_log_error(errno);
  }
  return UniqueFd(fd);
}

LogStatus write_all(int fd, std::string_view bytes) {
  if (int err = write_all_fd(fd, bytes); err != 0) return os_log_error(err);
  return {};
}

// Up to `count` bytes at `offset` (fewer only at the end of the file).
LogResult<std::string> read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::string out;
  if (int err = read_at_fd(fd, offset, count, out); err != 0) return os_log_error(err);
  return out;
}

// None when the clock stands before 1970, since a negative count would turn into a huge unsigned
// number in the header.
std::optional<std::uint64_t> unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_header_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Older than the retention age: T is not earlier than t and at least 7 days after it.
bool aged_out(SystemTime now, SystemTime t) { return now >= t && now - t >= kRetentionAge; }

LogResult<std::vector<std::string>> folder_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return os_log_error(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. With errno at zero before each call, a
  // nonzero value after the loop means a failure.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno itself.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return os_log_error(err);
  return names;
}

// Adds `path` when it is a regular file; a missing path is skipped.
template <typename TimeOf>
LogStatus include_stored(const fs::path& path, std::vector<StoredLogFile>& out, TimeOf time_of) {
  struct stat info {};
  auto exists = look_at(path, info);
  if (!exists.ok()) return std::move(exists).error();
  // look_at uses lstat, so a symbolic link is not a regular file here and is skipped without its
  // target being looked at. time_of runs for regular files alone, and its failure ends the
  // caller's whole listing.
  if (!*exists || !S_ISREG(info.st_mode)) return {};
  auto time = time_of(info);
  if (!time.ok()) return std::move(time).error();
  out.push_back(StoredLogFile{path, *time});
  return {};
}

// Equal times fall back to the path in descending order, so which files pruning keeps does not
// depend on the order in which readdir returned them.
void sort_newest_first(std::vector<StoredLogFile>& files) {
  std::sort(files.begin(), files.end(), [](const StoredLogFile& a, const StoredLogFile& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.path > b.path;
  });
}

// Copies the whole lines of `source` (from `offset`) after the marker into
// `part`; the line cut by the offset and lines longer than a record are left out.
LogStatus copy_last_lines(int source, std::uint64_t offset, int part) {
  // The marker counts towards the size limit from the start, although it reaches the file with the
  // first full buffer or the last write.
  std::string out(kLegacyMarker);
  // The buffer is emptied once it holds 65536 bytes and one line adds at most 8192, so this
  // reservation lasts for the whole copy without growing.
  out.reserve(kWriteBuffer + kMaxRecordBytes);
  std::uint64_t written = kLegacyMarker.size();
  // Everything up to the first line feed goes, even when the offset happens to fall on the start
  // of a line, because the byte before it is not looked at.
  bool first_line = true;  // cut by the offset: dropped
  bool overlong = false;   // the current line passed 8192 bytes: dropped whole
  std::string line;
  for (;;) {
    auto chunk = read_at(source, offset, kCopyChunk);
    if (!chunk.ok()) return std::move(chunk).error();
    if (chunk->empty()) break;
    offset += chunk->size();
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      // The piece includes its line feed when there is one; without one the line goes on in the
      // next chunk.
      std::string_view piece = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
      rest.remove_prefix(piece.size());
      if (first_line || overlong) {
        if (lf != std::string_view::npos) first_line = overlong = false;
        continue;
      }
      // A line of 8192 bytes with its line feed is kept, one of 8193 is dropped. When the line
      // feed is already in this piece the next line starts clean; otherwise overlong skips the
      // pieces up to it.
      if (line.size() + piece.size() > kMaxRecordBytes) {
        line.clear();
        overlong = lf == std::string_view::npos;
        continue;
      }
      line.append(piece);
      if (lf == std::string_view::npos) continue;
      // Reading goes on to the current end of the file, so a source that grew after its size was
      // taken still cannot push the copy past the limit.
      if (written + line.size() <= kLegacyLimitBytes) {
        out.append(line);
        written += line.size();
      }
      line.clear();
      if (out.size() >= kWriteBuffer) {
        if (auto st = write_all(part, out); !st.ok()) return st;
        out.clear();
      }
    }
  }
  // A last line without a line feed is left out.
  return write_all(part, out);
}

LogStatus cap_legacy_file(SessionLogWriter& writer, const fs::path& file) {
  // Only the size is read of a file small enough to stay as it is, so one
  // the user cannot read leaves the session open unharmed.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return os_log_error(errno);
  if (!S_ISREG(info.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= kLegacyLimitBytes) return {};

  const fs::path part_path = file.parent_path() / kMigrationPartName;
  struct stat part_info {};
  auto part_exists = look_at(part_path, part_info);
  if (!part_exists.ok()) return std::move(part_exists).error();
  // A part file left from an earlier attempt has to go first, since O_EXCL below fails on an
  // existing one. A link under that name is refused, not removed.
  if (*part_exists) {
    if (S_ISLNK(part_info.st_mode)) return link_error();
    if (::unlink(part_path.c_str()) != 0 && errno != ENOENT) return os_log_error(errno);
  }

  // Builds the capped copy beside the original and swaps it in with the last step, so the old file
  // stays whole until the new one is complete and synced.
  auto capped = [&]() -> LogStatus {
    auto source = open_no_follow(file, O_RDONLY | O_NONBLOCK);
    if (!source.ok()) return std::move(source).error();
    struct stat opened {};
    if (::fstat(source->get(), &opened) != 0) return os_log_error(errno);
    // The earlier check was made by path; this one covers the file that was really opened.
    if (!S_ISREG(opened.st_mode)) return os_log_error(EINVAL);
    auto part = open_no_follow(part_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!part.ok()) return std::move(part).error();
    // Cannot go below zero because size is above the limit here. A file 100 bytes over the limit
    // is read from offset 100 plus the marker's length, so the marker and the rest together fill
    // exactly the limit.
    const std::uint64_t offset = size - (kLegacyLimitBytes - kLegacyMarker.size());
    if (auto st = copy_last_lines(source->get(), offset, part->get()); !st.ok()) return st;
    // The capped file keeps its place in the retention order.
    const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    // Has to follow the last write, which would move the modification time again, and precede
    // fsync so that the sync covers it.
    if (::futimens(part->get(), times) != 0) return os_log_error(errno);
    if (::fsync(part->get()) != 0) return os_log_error(errno);
    // release gives up ownership first, so the destructor does not close the descriptor a second
    // time, and a late write error reported by close still stops the rename.
    if (::close(part->release()) != 0) return os_log_error(errno);
    source->reset();
    if (::rename(part_path.c_str(), file.c_str()) != 0) return os_log_error(errno);
    return {};
  };
  if (auto st = capped(); !st.ok()) {
    ::unlink(part_path.c_str());
    return prefixed("legacy_log_migration", st.error());
  }
  writer.counters.truncated_legacy_files = internal::saturating_add(writer.counters.truncated_legacy_files, 1);
  return {};
}

// The record as written: unchanged when it fits, else cut with the suffix.
std::string_view fitted_record(std::string_view record, std::string& scratch, bool& cut) {
  const bool has_lf = !record.empty() && record.back() == '\n';
  // A missing line feed is counted in: 8191 bytes without one still fit, 8192 without one are cut.
  // The cut keeps at most 8179 bytes and the suffix adds 13, which makes 8192 again. The returned
  // view points into record or scratch and holds until either changes.
  const std::size_t line_length = record.size() + (has_lf ? 0 : 1);
  cut = line_length > kMaxRecordBytes;
  if (cut) {
    scratch.assign(record.substr(0, utf8_cut(record, kRecordCutBytes)));
    scratch.append(kTruncatedSuffix);
    return scratch;
  }
  if (has_lf) return record;
  scratch.assign(record);
  scratch.push_back('\n');
  return scratch;
}

// Buffered appending to app.log for one write step. length_ counts the file's bytes plus those
// still in the buffer, so the segment limit is checked before anything reaches the disk.
class SegmentAppender {
 public:
  explicit SegmentAppender(SessionLogWriter& writer) : writer_(writer) {}

  LogStatus open() {
    auto fd = open_active_segment(writer_);
    if (!fd.ok()) return std::move(fd).error();
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return os_log_error(errno);
    fd_ = std::move(fd).value();
    // Includes the header that open_active_segment has just written to an empty file.
    length_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }
  LogStatus rotate() {
    // The buffered lines belong to the old segment and must be written before its file is renamed.
    if (auto st = close(); !st.ok()) return st;
    if (auto st = rotate_active_segment(writer_); !st.ok()) return st;
    return open();
  }
  LogStatus append(std::string_view line) {
    // A line that brings the segment to exactly 2097152 bytes still goes in; one byte more rotates
    // first. A line is never split between two segments.
    if (length_ + line.size() > kSegmentLimitBytes) {
      if (auto st = rotate(); !st.ok()) return st;
    }
    buffer_.append(line);
    length_ += line.size();
    if (buffer_.size() >= kWriteBuffer) return drain();
    return {};
  }
  // May be called again after a failure: the descriptor is already released and the buffer empty,
  // so nothing happens twice. A write error takes precedence over an error from close.
  LogStatus close() {
    auto drained = drain();
    if (fd_ && ::close(fd_.release()) != 0 && drained.ok()) return os_log_error(errno);
    return drained;
  }

 private:
  LogStatus drain() {
    if (!fd_ || buffer_.empty()) {
      buffer_.clear();
      return {};
    }
    auto st = write_all(fd_.get(), buffer_);
    // Cleared after a failed write too; otherwise the close that follows would write the same
    // bytes again behind a partial write.
    buffer_.clear();
    return st;
  }
  SessionLogWriter& writer_;
  UniqueFd fd_;
  std::uint64_t length_ = 0;
  std::string buffer_;
};

}  // namespace

bool is_session_id(std::string_view text) { return is_hyphenated_uuid(text); }

// A path that does not exist passes, so callers may check a file before creating it.
LogStatus refuse_link(const fs::path& path) {
  struct stat info {};
  auto exists = look_at(path, info);
  if (!exists.ok()) return std::move(exists).error();
  if (*exists && S_ISLNK(info.st_mode)) return link_error();
  return {};
}

std::string segment_header(std::string_view session_id, std::uint64_t unix_ms) {
  std::string header(kSegmentHeaderWord);
  header += ' ';
  header += session_id;
  header += ' ';
  header += std::to_string(unix_ms);
  header += '\n';
  return header;
}

// Accepts exactly three fields, separated by any run of blanks: the word, a session id and a
// decimal time in milliseconds. Anything else, or no line feed within the first 128 bytes, gives
// none, and the caller then uses the modification time.
std::optional<SystemTime> parse_segment_header(std::string_view first_bytes) {
  first_bytes = first_bytes.substr(0, kHeaderProbeBytes);
  auto lf = first_bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = first_bytes.substr(0, lf);
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_header_space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_header_space(line[pos])) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  if (fields.size() != 3 || fields[0] != kSegmentHeaderWord || !is_session_id(fields[1])) return std::nullopt;
  std::string_view number = fields[2];
  // One leading plus sign is allowed; a plus sign alone is refused by the next line.
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  // Checking after each digit keeps the arithmetic from overflowing. With a nanosecond clock the
  // bound is 9,223,372,036,854 ms, and ten times that plus 9 still fits in 64 bits.
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(SystemTime::duration::max()).count();
  std::uint64_t ms = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    if (ms > static_cast<std::uint64_t>(kMaxMs)) return std::nullopt;
  }
  return SystemTime(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// The header's time is preferred because it stays fixed while each append moves the modification
// time; a segment in steady use would otherwise never age.
LogResult<SystemTime> read_segment_start(const fs::path& path) {
  auto fd = open_no_follow(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return std::move(fd).error();
  auto mtime = statx_modification_time(fd->get());
  if (!mtime.ok()) return std::move(mtime).error();
  auto first = read_at(fd->get(), 0, kHeaderProbeBytes);
  if (!first.ok()) return std::move(first).error();
  if (auto start = parse_segment_header(*first)) return *start;
  return *mtime;
}

LogResult<UniqueFd> open_active_segment(const SessionLogWriter& writer) {
  if (auto st = refuse_link(writer.active_segment); !st.ok()) return st.error();
  auto fd = open_no_follow(writer.active_segment, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return std::move(fd).error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return os_log_error(errno);
  // Covers a file just created as well as one found empty, so a segment has its header before the
  // first record.
  if (info.st_size == 0) {
    auto now = unix_ms_now();
    if (!now) return log_error(LogErrorKind::kInvalidData, "system_time_before_unix_epoch");
    if (auto st = write_all(fd->get(), segment_header(writer.session_id, *now)); !st.ok()) return st.error();
  }
  return fd;
}

LogStatus rotate_active_segment(SessionLogWriter& writer) {
  const fs::path folder = writer.active_segment.parent_path();
  const fs::path first = folder / kSegmentNames[1];
  const fs::path second = folder / kSegmentNames[2];
  if (::unlink(second.c_str()) != 0 && errno != ENOENT) return os_log_error(errno);
  struct stat info {};
  auto exists = look_at(first, info);
  if (!exists.ok()) return std::move(exists).error();
  if (*exists && ::rename(first.c_str(), second.c_str()) != 0) return os_log_error(errno);
  if (::rename(writer.active_segment.c_str(), first.c_str()) != 0) return os_log_error(errno);
  return prune_session_logs(writer);
}

// Gathers the files that pruning may delete: those in the logs root, in the legacy root if one is
// bound, and in the session folders. The active segment is left out. Files of the earlier layout
// are dated by modification time, session segments by their header.
LogResult<std::vector<StoredLogFile>> list_stored_session_logs(const SessionLogWriter& writer) {
  if (auto st = refuse_link(writer.sessions_folder); !st.ok()) return st.error();
  std::vector<StoredLogFile> out;
  auto by_mtime = [](const struct stat& info) -> LogResult<SystemTime> { return modification_time(info); };
  const fs::path root = writer.root();
  for (auto name : kSegmentNames) {
    if (auto st = include_stored(root / name, out, by_mtime); !st.ok()) return st.error();
    if (writer.legacy_root) {
      if (auto st = refuse_link(*writer.legacy_root); !st.ok()) return st.error();
      if (auto st = include_stored(*writer.legacy_root / name, out, by_mtime); !st.ok()) return st.error();
    }
  }
  auto names = folder_names(writer.sessions_folder);
  if (!names.ok()) {
    // Without a sessions folder there are just the files of the earlier layout, which is no
    // failure.
    if (names.error().os_error == ENOENT) return out;
    return std::move(names).error();
  }
  for (const auto& name : *names) {
    const fs::path folder = writer.sessions_folder / name;
    struct stat info {};
    auto exists = look_at(folder, info);
    if (!exists.ok()) return std::move(exists).error();
    // Folders not named like a session id are passed over, so foreign content is neither listed
    // nor pruned.
    if (!*exists || !S_ISDIR(info.st_mode) || !is_session_id(name)) continue;
    for (auto segment : kSegmentNames) {
      const fs::path path = folder / segment;
      if (path == writer.active_segment) continue;
      auto st = include_stored(path, out, [&](const struct stat&) { return read_segment_start(path); });
      if (!st.ok()) return st.error();
    }
  }
  return out;
}

LogStatus prune_session_logs(SessionLogWriter& writer) {
  const SystemTime now = std::chrono::system_clock::now();
  auto listed = list_stored_session_logs(writer);
  if (!listed.ok()) return std::move(listed).error();
  auto files = std::move(listed).value();
  // Newest first lets one pass apply both limits: the kept count goes to the newest files, and
  // once a file has aged out the later ones have too. A file dated in the future does not count as
  // aged.
  sort_newest_first(files);
  std::size_t kept = 0;
  for (const auto& file : files) {
    if (kept < kKeptStoredFiles && !aged_out(now, file.time)) {
      ++kept;
      continue;
    }
    // The writer thread is the only one that deletes here, and a second
    // instance of the program ends before it opens a session: a file gone
    // by now is a failure of the step like any other.
    if (::unlink(file.path.c_str()) != 0) return os_log_error(errno);
  }

  const fs::path current = writer.active_segment.parent_path();
  auto names = folder_names(writer.sessions_folder);
  if (!names.ok()) return std::move(names).error();
  for (const auto& name : *names) {
    const fs::path folder = writer.sessions_folder / name;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return os_log_error(errno);
    // The current session's folder stays even when empty, because app.log is opened in it right
    // after pruning.
    if (folder == current || !S_ISDIR(info.st_mode) || !is_session_id(name)) continue;
    auto inside = folder_names(folder);
    if (!inside.ok()) return std::move(inside).error();
    if (!inside->empty()) continue;
    if (::rmdir(folder.c_str()) != 0) return os_log_error(errno);
  }
  return {};
}

// Works from the stored list, so the active segment is never capped. The first file that fails
// ends the pass and leaves the rest as they are.
LogStatus migrate_legacy_log(SessionLogWriter& writer) {
  auto listed = list_stored_session_logs(writer);
  if (!listed.ok()) return std::move(listed).error();
  const fs::path root = writer.root();
  for (const auto& file : *listed) {
    const fs::path folder = file.path.parent_path();
    const bool legacy = folder == root || (writer.legacy_root && folder == *writer.legacy_root);
    if (!legacy) continue;
    if (auto st = cap_legacy_file(writer, file.path); !st.ok()) return st;
  }
  return {};
}

LogStatus write_session_records(SessionLogWriter& writer, std::span<const std::string> records) {
  // Comes before the open, so old files make room even when the append fails later.
  if (auto st = prune_session_logs(writer); !st.ok()) return st;
  SegmentAppender segment(writer);
  if (auto st = segment.open(); !st.ok()) return st;
  // Read after the open, which guarantees a header in a new file. A segment whose start has passed
  // the retention age is rotated before the new records go in.
  auto start = read_segment_start(writer.active_segment);
  if (!start.ok()) {
    (void)segment.close();
    return std::move(start).error();
  }
  if (aged_out(std::chrono::system_clock::now(), *start)) {
    if (auto st = segment.rotate(); !st.ok()) {
      (void)segment.close();
      return st;
    }
  }
  // One scratch buffer serves all records: append copies the view before the next call overwrites
  // it.
  std::string scratch;
  for (const auto& record : records) {
    bool cut = false;
    auto line = fitted_record(record, scratch, cut);
    if (cut) writer.counters.truncated_events = internal::saturating_add(writer.counters.truncated_events, 1);
    if (auto st = segment.append(line); !st.ok()) {
      (void)segment.close();
      return st;
    }
  }
  // A batch below the buffer size is first written here, so this result decides whether the step
  // succeeded.
  return segment.close();
}

LogStatus bind_writer_legacy_root(SessionLogWriter& writer, const fs::path& path) {
  if (auto st = refuse_link(path); !st.ok()) return st;
  // The logs root is always listed anyway; recording it again would list its files twice.
  if (same_path_by_components(path, writer.root())) return {};
  writer.legacy_root = path.lexically_normal();
  // Pruning needs legacy_root already set to see its files, and goes before the capping so that no
  // file is rewritten just to be deleted.
  if (auto st = prune_session_logs(writer); !st.ok()) return st;
  return migrate_legacy_log(writer);
}

// The active segment leads, if it exists, followed by the stored files from newest to oldest.
LogResult<std::vector<fs::path>> list_session_log_files(const SessionLogWriter& writer) {
  std::vector<fs::path> paths;
  struct stat info {};
  auto exists = look_at(writer.active_segment, info);
  if (!exists.ok()) return std::move(exists).error();
  if (*exists && S_ISREG(info.st_mode)) paths.push_back(writer.active_segment);
  auto stored = list_stored_session_logs(writer);
  if (!stored.ok()) return std::move(stored).error();
  auto files = std::move(stored).value();
  sort_newest_first(files);
  for (auto& file : files) paths.push_back(std::move(file.path));
  return paths;
}

LogResult<std::string> read_session_log_tail(const SessionLogWriter& writer, std::uint64_t limit) {
  if (auto st = refuse_link(writer.active_segment); !st.ok()) return st.error();
  auto fd = open_no_follow(writer.active_segment, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return std::move(fd).error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return os_log_error(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The smallest of the three, so the subtraction below cannot go under zero. With a limit of 10,
  // a file ending in "tail line\n" returns just those ten bytes. The start may fall inside a
  // character, hence utf8_lossy on the result.
  const std::uint64_t count = std::min({size, limit, kTailLimitBytes});
  auto bytes = read_at(fd->get(), size - count, static_cast<std::size_t>(count));
  if (!bytes.ok()) return std::move(bytes).error();
  return utf8_lossy(*bytes);
}

namespace {

void handle_control(SessionLogWriter& writer, internal::ControlEntry& entry) {
  if (entry.type == internal::ControlEntry::Type::kBindLegacyRoot) {
    // A root that binds says nothing of lines written before it: a failed
    // step stays the answer of the next flush.
    auto st = bind_writer_legacy_root(writer, entry.legacy_root);
    if (!st.ok()) {
      writer.counters.write_errors = internal::saturating_add(writer.counters.write_errors, 1);
      // Held apart from last_error, which the next successful write step clears before a flush
      // could report the refusal.
      writer.legacy_error = st.error();
    }
    return;
  }
  auto& reply = *entry.reply;
  // The caller has stopped waiting, so the work is skipped. This also keeps legacy_error for a
  // flush that can still receive it.
  if (reply.abandoned()) return;
  switch (entry.kind) {
    case SessionRequestKind::kFlush:
      // A failed write step is answered first and repeated until a step succeeds. The legacy error
      // then waits for a later flush and is given once.
      if (writer.last_error) {
        reply.send(*writer.last_error);
      } else if (writer.legacy_error) {
        reply.send(*writer.legacy_error);
        writer.legacy_error.reset();
      } else {
        reply.send(SessionAnswer{});
      }
      return;
    case SessionRequestKind::kListFiles: {
      auto files = list_session_log_files(writer);
      if (files.ok()) reply.send(SessionAnswer{std::move(files).value()});
      else reply.send(std::move(files).error());
      return;
    }
    case SessionRequestKind::kReadTail: {
      auto tail = read_session_log_tail(writer, entry.argument);
      if (tail.ok()) reply.send(SessionAnswer{std::move(tail).value()});
      else reply.send(std::move(tail).error());
      return;
    }
  }
}

// Takes the lines up to position `end` and writes them as one step.
void write_lines_until(SessionLogWriter& writer, internal::SessionWriterQueue& queue, std::uint64_t end) {
  // Nothing new to write, as when two requests carry the same ticket. Running an empty step would
  // succeed and clear last_error although the lost lines were never written.
  if (end <= queue.taken()) return;
  std::vector<std::string> records;
  records.reserve(static_cast<std::size_t>(end - queue.taken()));
  std::uint64_t bytes = 0;
  while (queue.taken() < end) {
    records.push_back(queue.take_next());
    bytes += records.back().size();
  }
  auto st = write_session_records(writer, records);
  if (st.ok()) {
    writer.last_error.reset();
  } else {
    writer.counters.write_errors = internal::saturating_add(writer.counters.write_errors, 1);
    // The step counts as a unit: if it fails, all records of the batch are counted as dropped.
    queue.count_dropped(records.size());
    writer.last_error = st.error();
  }
  queue.publish_counters(writer.counters);
  // Runs for a failed step as well, because its records have left the queue too.
  queue.settle(records.size(), bytes);
}

}  // namespace

// Takes the writer by value, so this thread alone owns it, and shares the queue, which stays alive
// until the drain is over. The lock is held while waiting and taking work but not during file
// work, so callers adding a control are not held up by the disk.
void session_log_write(SessionLogWriter writer, std::shared_ptr<internal::SessionWriterQueue> shared) {
  auto& queue = *shared;
  for (;;) {
    std::deque<internal::ControlEntry> controls;
    std::uint64_t end = 0;
    {
      std::unique_lock lock(queue.control_mutex);
      for (;;) {
        const bool has_lines = queue.claimed() != queue.taken();
        // Controls end the wait at once, even on a closed queue, and take the waiting lines along
        // without their second of batching.
        if (!queue.controls.empty()) break;
        if (queue.closed()) {
          if (has_lines) break;
          // Ends the thread once the queue is closed and no reserved line remains. A line reserved
          // but not yet visible keeps the loop polling, so it is not lost.
          if (queue.queued_lines() == 0) return;
          // A producer is between its reservation and its publication.
          queue.wake.wait_for(lock, 1ms);
          continue;
        }
        if (!has_lines) {
          queue.wake.wait_for(lock, 1000ms);
          continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto oldest = queue.oldest_line();
        if (oldest && now - *oldest >= 1s) break;
        // Rounded up: with 0.4 ms left, rounding down would give a wait of zero and a busy loop. A
        // line queued 300 ms ago leaves a wait of 700 ms.
        const auto wait = oldest ? std::chrono::ceil<std::chrono::milliseconds>(*oldest + 1s - now)
                                 : std::chrono::milliseconds(1000);
        queue.wake.wait_for(lock, wait);
      }
      controls.swap(queue.controls);
      // Fixes the batch while the lock is held. Lines claimed later belong to the next round, and
      // the oldest time can be cleared because everything up to end is written in this one.
      end = queue.claimed();
      queue.clear_oldest_line();
    }
    for (auto& entry : controls) {
      // A request comes after the records queued before it; the legacy root
      // comes first of all.
      if (entry.type == internal::ControlEntry::Type::kRequest) {
        // With ten lines waiting and a request made after the fourth, four are written, the
        // request is answered, and the last call of the round writes the other six.
        write_lines_until(writer, queue, std::min(entry.line_ticket, end));
      }
      handle_control(writer, entry);
      entry.reply.reset();
      queue.publish_counters(writer.counters);
      std::lock_guard lock(queue.control_mutex);
      // Lowered after the handling and not at the swap, so a control still being worked on counts
      // towards the limit on pending ones.
      --queue.pending_controls;
    }
    write_lines_until(writer, queue, end);
  }
}

}  // namespace vx::diagnostics::file_log
