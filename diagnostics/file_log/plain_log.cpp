/*
 * Keeps a plain log file and its numbered older copies. An append closes the writer left by the
 * previous one, rotates if the file has reached its limit, opens the file again, writes the lines
 * and leaves the new writer in the shared state. Flushing, reading the tail and clearing deal with
 * that writer before they go on. The state's mutex covers each of these steps, except that the
 * tail is read after the lock is released.
 */
#include "diagnostics/file_log/plain_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd_io.h"
#include "common/utf8.h"

namespace vx::diagnostics::file_log {

namespace fs = std::filesystem;

FileLogState::FileLogState(fs::path p, std::uint64_t max, std::uint32_t h)
    : path(std::move(p)), max_bytes(max), history(h) {}
FileLogState::~FileLogState() = default;

namespace {

LogError invalid_directory() { return log_error(LogErrorKind::kInvalidInput, "invalid_log_directory"); }

LogStatus write_all(int fd, std::string_view bytes) {
  if (int err = write_all_fd(fd, bytes); err != 0) return os_log_error(err);
  return {};
}

LogStatus drain(PlainLogWriter& writer) {
  auto st = write_all(writer.fd.get(), writer.buffer);
  // Cleared after a failed write too, so bytes that could not be written are dropped and not
  // repeated by the next drain.
  writer.buffer.clear();
  return st;
}

// Flushes and closes the held writer; its flush failure is the result.
LogStatus close_writer(FileLogState& state) {
  if (!state.writer) return {};
  auto st = drain(*state.writer);
  state.writer.reset();
  return st;
}

fs::path rotated(const fs::path& path, std::uint32_t index) {
  std::string name = path.native();
  name += '.';
  name += std::to_string(index);
  return name;
}

LogError step_error(std::string_view text, const std::string& detail, const LogError& cause) {
  // Kind and os_error come from the cause, so callers can still tell a full disk from a missing
  // permission behind the longer text.
  return LogError{cause.kind, std::string(text) + " " + detail + ": " + cause.message, cause.os_error};
}

LogStatus rotate_if_full(FileLogState& state) {
  // A zero limit or a zero history turns rotation off, and the file then grows without bound.
  if (state.max_bytes == 0 || state.history == 0) return {};
  struct stat info {};
  if (::stat(state.path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return step_error("cannot read the size of", state.path.string(), os_log_error(errno));
  }
  // The size is checked before the new lines are added. With a limit of 1000, a file of 999 bytes
  // still takes the whole batch and may end well above the limit; one of exactly 1000 is rotated
  // first.
  if (static_cast<std::uint64_t>(info.st_size) < state.max_bytes) return {};
  const fs::path oldest = rotated(state.path, state.history);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) {
    return step_error("cannot delete the oldest log", oldest.string(), os_log_error(errno));
  }
  // Goes from the oldest down so that no file is renamed over one that has yet to move. With
  // history 3, after P.3 is deleted, P.2 becomes P.3 and P.1 becomes P.2, which leaves P.1 free
  // for P.
  for (std::uint32_t k = state.history; k >= 2; --k) {
    const fs::path from = rotated(state.path, k - 1);
    const fs::path to = rotated(state.path, k);
    struct stat seen {};
    // A gap in the numbering is skipped, not reported.
    if (::lstat(from.c_str(), &seen) != 0) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return step_error("cannot move the rotated log", from.string() + " -> " + to.string(), os_log_error(errno));
    }
  }
  const fs::path first = rotated(state.path, 1);
  if (::rename(state.path.c_str(), first.c_str()) != 0) {
    return step_error("cannot rotate the log", state.path.string() + " -> " + first.string(), os_log_error(errno));
  }
  return {};
}

}  // namespace

LogResult<fs::path> checked_plain_log_path(std::string_view directory, std::string_view file_name) {
  // One component: the file is opened, rotated and cleared only in the
  // folder named, never through a folder of the name (a link someone else
  // put in a shared folder), as the file itself is never opened through a
  // link.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return log_error(LogErrorKind::kInvalidInput, "invalid_log_file_name");
  }
  if (directory.find('\0') != std::string_view::npos) return invalid_directory();
  // A relative folder is the working folder's, as the system would take it.
  // ".." is taken apart here, as the system takes it apart in a path, never
  // through a link on the way.
  fs::path folder = fs::path{std::string(directory)}.lexically_normal();
  // "/a/b/../c/" is "/a/c/" after normalizing and "/a/c" after this line. A bare "/" has no
  // relative part and stays as it is.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // a trailing "/"
  if (folder.empty()) folder = ".";

  fs::path step = folder.root_path();
  for (const auto& component : folder.relative_path()) {
    step /= component;
    // Each missing level is created for the owner only. EEXIST passes whatever stands there; the
    // stat after the loop checks the last level.
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return os_log_error(errno);
  }
  // What is there already must be a folder; a link to one is followed, as
  // any folder the user keeps elsewhere is.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return os_log_error(errno);
  if (!S_ISDIR(info.st_mode)) return os_log_error(EEXIST);
  return folder / std::string(file_name);
}

LogResult<std::shared_ptr<FileLogState>> open_plain_file_log(std::string_view directory, std::string_view file_name,
                                                             std::uint64_t max_bytes, std::uint32_t history) {
  auto path = checked_plain_log_path(directory, file_name);
  if (!path.ok()) return std::move(path).error();
  // The log file itself is neither opened nor created here; the first append does that.
  return std::make_shared<FileLogState>(std::move(path).value(), max_bytes, history);
}

LogStatus plain_append(FileLogState& state, std::span<const std::string_view> lines) {
  std::lock_guard lock(state.mutex);
  (void)close_writer(state);
  // Must follow the close, so that the held descriptor does not stay on a file that is about to be
  // renamed.
  if (auto st = rotate_if_full(state); !st.ok()) return st;
  // O_NOFOLLOW makes the open fail if the name is a link, and O_APPEND puts each write at the end
  // of the file.
  int fd = ::open(state.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_log_error(errno);
  auto writer = std::make_unique<PlainLogWriter>();
  writer->fd = UniqueFd(fd);
  writer->buffer.reserve(kPlainWriterBuffer);
  for (auto line : lines) {
    writer->buffer.append(line);
    if (line.empty() || line.back() != '\n') writer->buffer.push_back('\n');
    if (writer->buffer.size() >= kPlainWriterBuffer) {
      // On failure the local writer closes its file and state.writer stays empty; lines drained
      // earlier are already in the file.
      if (auto st = drain(*writer); !st.ok()) return st;
    }
  }
  if (auto st = drain(*writer); !st.ok()) return st;
  // Stored only after all lines went out, so the held writer starts with an empty buffer.
  state.writer = std::move(writer);
  return {};
}

LogStatus flush_plain_log(FileLogState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.writer) return {};
  return drain(*state.writer);
}

std::vector<fs::path> list_plain_log_files(FileLogState& state) {
  // The lock keeps a rotation from moving files halfway through the listing.
  std::lock_guard lock(state.mutex);
  std::vector<fs::path> out;
  struct stat info {};
  if (::stat(state.path.c_str(), &info) == 0) out.push_back(state.path);
  for (std::uint32_t k = 1; k <= state.history; ++k) {
    auto path = rotated(state.path, k);
    if (::stat(path.c_str(), &info) == 0) out.push_back(std::move(path));
  }
  return out;
}

LogResult<std::string> read_plain_log_tail(FileLogState& state, std::uint64_t max_bytes) {
  fs::path path;
  {
    std::lock_guard lock(state.mutex);
    if (state.writer) {
      // Buffered bytes go out first, or the tail would lack the newest lines.
      if (auto st = drain(*state.writer); !st.ok()) return st.error();
    }
    path = state.path;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::string();
  // O_NONBLOCK keeps the open from hanging if the name is a pipe. The size is taken again from the
  // descriptor, since a rotation may have put another file under the name after the first stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_log_error(errno);
  UniqueFd file(fd);
  if (::fstat(fd, &info) != 0) return os_log_error(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // With 100 bytes and a maximum of 30, reading starts at offset 70; with 20 bytes, count is 20
  // and the offset 0, so the subtraction cannot go below zero.
  const std::uint64_t count = std::min(size, max_bytes);
  std::string bytes;
  if (int err = read_at_fd(fd, size - count, static_cast<std::size_t>(count), bytes); err != 0) {
    return os_log_error(err);
  }
  // The offset may fall inside a character, so the first bytes need not be valid UTF-8.
  return utf8_lossy(bytes);
}

void clear_plain_log(FileLogState& state) {
  std::lock_guard lock(state.mutex);
  (void)close_writer(state);
  auto remove_regular = [](const fs::path& path) {
    struct stat info {};
    // lstat looks at the name itself, so a link is left in place and not judged by what it points
    // to.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::unlink(path.c_str());
  };
  remove_regular(state.path);
  for (std::uint32_t k = 1; k <= state.history; ++k) remove_regular(rotated(state.path, k));
}

}  // namespace vx::diagnostics::file_log
