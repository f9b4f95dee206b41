/*
 * Vets registrations before they are stored, opens registered files by a checked walk from their
 * root, and streams the tail of a planned text file to a sink in whole lines. Planning keeps each
 * descriptor with the size, identity and write time seen then, and reading later holds the file
 * against those values through the same descriptor. Trouble with one file becomes a state in its
 * outcome or an entry in the failed list, while the job's clock or the sink ends the whole call
 * with an error.
 */
#include "diagnostics/sources/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/saturating_time.h"
#include "common/utf8.h"

namespace vx::diagnostics::sources {
namespace {

constexpr std::size_t kReadChunk = 32768;
// A final path is counted in UTF-16 units, as the system that names files
// in them counts it; three bytes of UTF-8 make at least one unit, so a path
// that fills this many bytes has the limit's count of units or more.
constexpr std::size_t kMaxFinalPathUnits = 32768;
constexpr std::size_t kMaxFinalPathBytes = 3 * kMaxFinalPathUnits;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // an archive entry's 100-ns units

BundleError unsafe() { return source_error(ErrorCategory::kInvalidData, "unsafe_source_file"); }
BundleError refused() { return source_error(ErrorCategory::kInvalidInput, "source_registration"); }

struct Facts {
  std::uint64_t size = 0;
  FileIdentity identity;
  std::int64_t mtime_ns = 0;     // the file's identity stamp
  std::int64_t mtime_ticks = 0;  // the same time in 100-ns units, which reach much further
  std::uint32_t mode = 0;
};

// AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename or swap between two calls
// cannot change which file the facts belong to.
BundleResult<Facts> facts_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME, &sx) != 0) {
    return bundle::os_error(errno);
  }
  Facts facts;
  facts.size = sx.stx_size;
  facts.identity.file_index = sx.stx_ino;
  // An inode number repeats across file systems, so only the pair with the device tells two files
  // apart.
  facts.identity.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  facts.mtime_ns = saturating_timespec<std::chrono::nanoseconds>(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec).count();
  facts.mtime_ticks = saturating_timespec<Ticks>(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec).count();
  facts.mode = sx.stx_mode;
  return facts;
}

// Folds ASCII letters and compares every other byte exactly. Folding keeps the length, so unequal
// sizes settle it at once.
bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Keeps empty parts so that callers can judge them: "/tmp/x" gives "", "tmp" and "x", and "x//f"
// gives "x", "" and "f".
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string join(std::string_view root, std::string_view relative) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += relative;
  return out;
}

bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_valid_file_component(std::string_view name) {
  if (name.empty() || name.size() > 512 || name == "." || name == ".." || name.front() == ' ' || name.back() == ' ') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
  });
}

struct OpenedFile {
  UniqueFd fd;
  Facts facts;
};

// One registered file under its root, walked from the held root descriptor.
BundleResult<OpenedFile> open_under_root(const std::string& root, const std::string& relative) {
  auto root_fd = open_checked(AT_FDCWD, root, true);
  if (!root_fd.ok()) return std::move(root_fd).error();
  auto root_identity = file_identity_of_handle(root_fd->get());
  if (!root_identity.ok()) return std::move(root_identity).error();
  auto root_final = final_path_of_handle(root_fd->get());
  if (!root_final.ok()) return std::move(root_final).error();

  const auto components = split_components(relative);
  // Each part must name one entry of the folder held so far; ".." would step back out of it.
  for (const auto& component : components) {
    if (component.empty() || component == "." || component == "..") return unsafe();
  }
  struct Kept {
    UniqueFd fd;
    std::string final_path;
  };
  // Keeps the root and each folder of the walk open, so that the second look below can ask the
  // same descriptors for their paths again.
  std::vector<Kept> kept;
  // Starts from the root's final path, not its registered spelling: a root below a linked parent
  // folder would otherwise match no handle's path.
  std::string expected = root_final.value();
  kept.push_back({std::move(root_fd).value(), std::move(root_final).value()});
  UniqueFd file;
  // For "logs/app.log" under "/srv/x", the first turn opens "logs" as a folder and expects
  // "/srv/x/logs"; the second opens "app.log" relative to that folder's descriptor and expects
  // "/srv/x/logs/app.log".
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool folder = i + 1 < components.size();
    if (expected.empty() || expected.back() != '/') expected.push_back('/');
    expected += components[i];
    auto opened = open_checked(kept.back().fd.get(), components[i], folder);
    if (!opened.ok()) return std::move(opened).error();
    auto final_path = final_path_of_handle(opened->get());
    if (!final_path.ok()) return std::move(final_path).error();
    if (!same_path(final_path.value(), expected)) return unsafe();
    if (folder) {
      kept.push_back({std::move(opened).value(), std::move(final_path).value()});
    } else {
      file = std::move(opened).value();
    }
  }

  // Nothing on the way moved while the file was opened.
  for (const auto& held : kept) {
    auto again = final_path_of_handle(held.fd.get());
    if (!again.ok()) return std::move(again).error();
    if (!same_path(again.value(), held.final_path)) return unsafe();
  }
  auto root_again = open_checked(AT_FDCWD, root, true);
  if (!root_again.ok()) return std::move(root_again).error();
  auto root_again_identity = file_identity_of_handle(root_again->get());
  if (!root_again_identity.ok()) return std::move(root_again_identity).error();
  if (root_again_identity.value() != root_identity.value()) return unsafe();

  auto facts = facts_of(file.get());
  if (!facts.ok()) return std::move(facts).error();
  // The whole path, opened in one go, must arrive at the file the walk found. This descriptor
  // serves the comparison only and closes on return; the walked one is handed out.
  auto path_again = open_checked(AT_FDCWD, join(root, relative), false);
  if (!path_again.ok()) return std::move(path_again).error();
  auto path_identity = file_identity_of_handle(path_again->get());
  if (!path_identity.ok()) return std::move(path_identity).error();
  if (path_identity.value() != facts->identity) return unsafe();
  if (!S_ISREG(facts->mode)) return unsafe();
  return OpenedFile{std::move(file), facts.value()};
}

// Restarts when a signal interrupts it. It may return fewer bytes than asked, and 0 means end of
// file, so callers advance the offset by the count returned.
BundleResult<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return bundle::os_error(errno);
  }
}

// Exactly `count` bytes at `offset`: an end of file or a broken pipe before
// them is "unexpected_eof"; the handle's own position is left where it was.
BundleStatus read_file_exact(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    auto got = read_at(fd, buffer + done, count - done, offset + done);
    if (!got.ok() && got.error().os_error != EPIPE) return std::move(got).error();
    if (!got.ok() || got.value() == 0) return source_error(ErrorCategory::kUnexpectedEof, "unexpected_eof");
    done += got.value();
  }
  return {};
}

// Takes over only the state and the system's error number, so truncation causes marked before the
// failure stay in the outcome.
void record_error(SourceOutcome& outcome, const BundleError& error) {
  SourceOutcome mapped = outcome_from_error(error);
  outcome.state = mapped.state;
  outcome.os_error = mapped.os_error;
}

// Offers the line until all of it is taken. An interrupted call is repeated with the same bytes, a
// partial one with the rest: after 1 byte of "a\n", "\n" comes next. A count of 0 is an error, as
// the loop would make no progress.
BundleStatus hand_line(const LineSink& sink, std::string_view line) {
  while (!line.empty()) {
    auto taken = sink(line);
    if (!taken.ok()) {
      if (taken.error().category == ErrorCategory::kInterrupted) continue;
      return std::move(taken).error();
    }
    if (taken.value() == 0) return source_error(ErrorCategory::kOther, "failed to write whole buffer");
    // A sink that reports more than it was offered is held to the line's end, which remove_prefix
    // must not pass.
    line.remove_prefix(std::min(taken.value(), line.size()));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

BundleStatus SourceRegistry::insert_file_source(const std::string& id, FileRegistration registration) {
  // All checks come before the move at the end, so a refusal leaves the registry as it was. root
  // and files refer into the argument and must not be used after that move.
  if (!is_valid_id(id) || contains(id)) return refused();
  const std::string& root = registration.root;
  if (root.empty() || root.front() != '/') return refused();
  // Empty parts pass here, since an absolute path begins with one.
  for (const auto& component : split_components(root)) {
    if (component == "." || component == "..") return refused();
  }
  const auto& files = registration.files;
  if (files.empty() || files.size() > kMaxRegisteredFiles) return refused();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].byte_limit < 1 || files[i].byte_limit > kMaxRegisteredFileBytes) return refused();
    for (const auto& component : split_components(files[i].relative_path)) {
      if (!is_valid_file_component(component)) return refused();
    }
    // Compares exactly and with earlier files only, at most 120 pairs for 16 files. Different
    // names for one file pass here and are merged by plan_source_files.
    for (std::size_t j = 0; j < i; ++j) {
      if (files[j].relative_path == files[i].relative_path) return refused();
    }
  }
  entries_.emplace(id, std::move(registration));
  return {};
}

BundleStatus SourceRegistry::insert_snapshot(const std::string& id, std::uint64_t largest) {
  if (!is_valid_id(id) || contains(id) || largest < 1 || largest > kMaxRegisteredSnapshotBytes) return refused();
  entries_.emplace(id, SnapshotRegistration{largest});
  return {};
}

// ---------------------------------------------------------------------------
// Opening

BundleResult<UniqueFd> open_checked(int dir_fd, const std::string& name, bool expect_directory) {
  // The type is looked at twice: by name before the open, so that a FIFO or device is turned down
  // unopened, and on the descriptor afterwards, since the name may have passed to something else
  // in between.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return bundle::os_error(errno);
  auto acceptable = [expect_directory](mode_t mode) {
    return expect_directory ? S_ISDIR(mode) : S_ISREG(mode);
  };
  if (!acceptable(st.st_mode)) return unsafe();
  // O_NONBLOCK: a file swapped for a FIFO between the two looks must not
  // block the open.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (expect_directory ? O_DIRECTORY : 0);
  const int fd = ::openat(dir_fd, name.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // Something took the name after the first look: O_NOFOLLOW answers ELOOP for a link,
    // O_DIRECTORY answers ENOTDIR for what is no folder. Both count as unsafe, not as a system
    // error.
    if (err == ELOOP || (err == ENOTDIR && expect_directory)) return unsafe();
    return bundle::os_error(err);
  }
  UniqueFd handle(fd);
  if (::fstat(handle.get(), &st) != 0) return bundle::os_error(errno);
  if (!acceptable(st.st_mode)) return unsafe();
  // Only the open needed the flag; the file is handed out in blocking mode.
  if (!expect_directory) ::fcntl(handle.get(), F_SETFL, ::fcntl(handle.get(), F_GETFL) & ~O_NONBLOCK);
  return handle;
}

// readlink cuts a long answer without saying so, so only one shorter than the buffer is known to
// be whole. Otherwise the buffer doubles from 512 bytes to 65536, then grows to the cap of 98304;
// an answer that fills even that is refused.
BundleResult<std::string> final_path_of_handle(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(512, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return bundle::os_error(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      if (utf8_to_utf16_lenient(buffer).size() >= kMaxFinalPathUnits) return unsafe();
      return buffer;
    }
    if (buffer.size() >= kMaxFinalPathBytes) return unsafe();
    buffer.resize(std::min(buffer.size() * 2, kMaxFinalPathBytes));
  }
}

BundleResult<FileIdentity> file_identity_of_handle(int fd) {
  auto facts = facts_of(fd);
  if (!facts.ok()) return std::move(facts).error();
  if (S_ISLNK(facts->mode)) return unsafe();
  return facts->identity;
}

BundleResult<SourcePlan> plan_source_files(const SourceRegistry& registry, const bundle::JobClock& job) {
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
  SourcePlan plan;
  // Holds positions in plan.opened, as pointers into the vector would dangle when it grows.
  std::map<FileIdentity, std::size_t> identities;
  for (const auto& [id, registration] : registry.entries()) {
    if (const auto* snapshot = std::get_if<SnapshotRegistration>(&registration)) {
      plan.snapshots[id] = snapshot->largest;
      continue;
    }
    const auto& files = std::get<FileRegistration>(registration);
    for (const auto& registered : files.files) {
      if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
      SourceFileRef ref{id, registered.relative_path};
      auto opened = open_under_root(files.root, registered.relative_path);
      if (!opened.ok()) {
        const SourceOutcome outcome = outcome_from_error(opened.error());
        plan.failed.push_back(FailedSourceFile{outcome.state, std::move(ref), outcome.os_error});
        continue;
      }
      const Facts& facts = opened->facts;
      auto known = identities.find(facts.identity);
      // The same file by a second path, such as a hard link: the first descriptor stays and this
      // one closes at the end of the turn. Limits of 500 and 100 leave 100.
      if (known != identities.end()) {
        OpenedSourceFile& earlier = plan.opened[known->second];
        earlier.references.push_back(std::move(ref));
        earlier.byte_limit = std::min(earlier.byte_limit, registered.byte_limit);
        if (facts.size != earlier.size_at_open || facts.mtime_ns != earlier.last_write_ns) earlier.changed = true;
        continue;
      }
      OpenedSourceFile file;
      file.size_at_open = facts.size;
      // Only the descriptor is moved out; facts refers into opened and is still read below.
      file.file = std::move(opened->fd);
      file.references.push_back(std::move(ref));
      file.identity = facts.identity;
      file.last_write_ns = facts.mtime_ns;
      file.last_write_time = facts.mtime_ticks;
      file.byte_limit = registered.byte_limit;
      identities.emplace(facts.identity, plan.opened.size());
      plan.opened.push_back(std::move(file));
    }
  }
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
  return plan;
}

// ---------------------------------------------------------------------------
// Reading

BundleStatus check_collection_deadline(const bundle::JobClock& job) {
  auto left = bundle::job_time_remaining(job, kCollectionSeconds);
  if (!left.ok()) return std::move(left).error();
  return {};
}

// Compares the file with its planned values, streams the window, then compares again. Returning
// read early means that the file failed and keeps the counts so far; returning an error ends the
// read without a result.
BundleResult<FileRead> read_source_file(const OpenedSourceFile& file, const LineSink& sink, const bundle::JobClock& job) {
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
  FileRead read;
  SourceOutcome& outcome = read.outcome;
  ReadCounters& counters = read.counters;
  const int fd = file.file.get();
  const std::uint64_t planned = file.size_at_open;

  auto facts = facts_of(fd);
  if (!facts.ok()) {
    record_error(outcome, facts.error());
    return read;
  }
  if (!S_ISREG(facts->mode)) {
    record_error(outcome, unsafe());
    return read;
  }
  // Another identity or a shorter file ends the read before any line is handed out. A longer one
  // is still read up to the planned size and marked changed.
  if (facts->identity != file.identity || facts->size < planned) {
    outcome.state = SourceState::kInconsistentSnapshot;
    return read;
  }
  bool changed = facts->size != planned || file.changed || facts->mtime_ns != file.last_write_ns;

  std::uint64_t start = 0;
  bool skipping_partial = false;
  if (planned > file.byte_limit) {
    start = planned - file.byte_limit;
    mark_truncated(outcome, TruncationCause::kWindowCut);
    char before = 0;
    if (auto got = read_file_exact(fd, &before, 1, start - 1); !got.ok()) {
      record_error(outcome, got.error());
      return read;
    }
    counters.raw_bytes_read += 1;
    // A line feed just before the window means it opens with a whole line; any other byte means
    // its first piece belongs to a cut line. With 10 bytes planned and a limit of 4, start is 6
    // and byte 5 decides.
    skipping_partial = before != '\n';
  }

  std::string line;
  line.reserve(kMaxLineBytes);
  bool skipping_long = false;
  std::string chunk(kReadChunk, '\0');
  std::uint64_t position = start;
  while (position < planned) {
    if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, planned - position));
    auto got = read_at(fd, chunk.data(), want, position);
    if (!got.ok()) {
      // A broken pipe, like an end of file before the planned size, counts as a change and not as
      // a read error: the lines handed out stand, and the closing check sets the state.
      if (got.error().os_error == EPIPE) {
        changed = true;
        break;
      }
      record_error(outcome, got.error());
      return read;
    }
    if (got.value() == 0) {
      changed = true;
      break;
    }
    counters.raw_bytes_read += got.value();
    position += got.value();
    // Line feeds are found with memchr and the bytes up to them taken as one
    // run: a session log is megabytes of short lines.
    const char* const bytes = chunk.data();
    const std::size_t count = got.value();
    std::size_t i = 0;
    while (i < count) {
      // Either kind of skipping ends at the next line feed and counts one line there; if this
      // chunk has none, the flag carries over to the next.
      if (skipping_partial || skipping_long) {
        const void* feed = std::memchr(bytes + i, '\n', count - i);
        if (feed == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
        skipping_partial = skipping_long = false;
        ++counters.skipped_lines;
        continue;
      }
      // The line is full without a line feed and another byte waits, so it is too long. If that
      // byte is the line feed, the line ends here; otherwise skipping starts. A line that fills
      // the limit with its line feed included was already handed over.
      if (line.size() >= kMaxLineBytes) {
        line.clear();
        mark_truncated(outcome, TruncationCause::kOverlongLine);
        if (bytes[i] == '\n') {
          ++counters.skipped_lines;
        } else {
          skipping_long = true;
        }
        ++i;
        continue;
      }
      // Searches only as far as line has room, so it never outgrows kMaxLineBytes.
      const std::size_t span = std::min(kMaxLineBytes - line.size(), count - i);
      const void* feed = std::memchr(bytes + i, '\n', span);
      if (feed == nullptr) {
        line.append(bytes + i, span);
        i += span;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(feed) - (bytes + i)) + 1;
      line.append(bytes + i, take);
      i += take;
      if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
      if (auto status = hand_line(sink, line); !status.ok()) return std::move(status).error();
      ++counters.records;
      counters.record_bytes += line.size();
      line.clear();
    }
  }
  // The planned bytes ran out inside a line. The piece is dropped and counted once, whether it was
  // being gathered or skipped; an over-long line without an end thus carries both causes.
  if (!line.empty() || skipping_partial || skipping_long) {
    mark_truncated(outcome, TruncationCause::kIncompleteLastLine);
    ++counters.skipped_lines;
  }

  // Catches writes made during the read. Only the state is replaced; causes already marked stay.
  auto after = facts_of(fd);
  if (!after.ok()) {
    record_error(outcome, after.error());
  } else if (after->size != planned || after->mtime_ns != file.last_write_ns || changed) {
    outcome.state = SourceState::kInconsistentSnapshot;
  }
  if (auto status = check_collection_deadline(job); !status.ok()) return std::move(status).error();
  return read;
}

std::vector<std::string> distinct_source_ids(const std::vector<SourceFileRef>& references) {
  std::vector<std::string> ids;
  for (const auto& ref : references) ids.push_back(ref.source_id);
  // unique drops only neighbours, so equal ids must be brought together first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::set<std::string> runtime_session_ids(const std::vector<SessionRef>& sessions) {
  std::set<std::string> ids;
  for (const auto& session : sessions) {
    if (session.kind == "runtime") ids.insert(session.session_id);
  }
  return ids;
}

// Lends the descriptor: file still owns it and must outlive its use. last_write_time gets the
// nanosecond stamp, not the 100-ns field of that name in OpenedSourceFile.
bundle::StableReadInput stable_read_input(const OpenedSourceFile& file) {
  bundle::StableReadInput input;
  input.fd = file.file.get();
  input.expected_size = file.size_at_open;
  input.volume = file.identity.volume;
  input.file_index = file.identity.file_index;
  input.last_write_time = file.last_write_ns;
  input.changed = file.changed;
  return input;
}

}  // namespace vx::diagnostics::sources
