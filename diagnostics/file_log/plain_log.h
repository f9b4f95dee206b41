#pragma once
// The plain file log: one file P with size-based rotation into P.1 (newest)
// to P.h (oldest), used when no session log is bound. Its folder is one the
// bundle names: an absolute path whose last step is a real folder (created
// with its missing parents), its name is one path component, and clearing
// deletes only regular files.
//
// Every operation holds the state's lock; appends open the file anew and keep
// it open (8 KiB buffered) until the next append, clear or release.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostics/file_log/log_error.h"
#include "diagnostics/file_log/session_log.h"

namespace vx::diagnostics::file_log {

inline constexpr std::size_t kPlainWriterBuffer = 8192;

struct PlainLogWriter {
  UniqueFd fd;
  std::string buffer;
};

// `directory`/`file_name`: the directory taken lexically (".." included), a
// relative one from the working folder, made with every missing parent (a
// link to a folder is followed; something else there is EEXIST); the name
// must be one component ("invalid_log_file_name"), and a directory holding a
// NUL is "invalid_log_directory".
LogResult<std::filesystem::path> checked_plain_log_path(std::string_view directory, std::string_view file_name);
LogResult<std::shared_ptr<FileLogState>> open_plain_file_log(std::string_view directory, std::string_view file_name,
                                                             std::uint64_t max_bytes, std::uint32_t history);

// Rotation check, then the lines (a line feed added where missing).
LogStatus plain_append(FileLogState& state, std::span<const std::string_view> lines);
LogStatus flush_plain_log(FileLogState& state);
// P, then P.1 .. P.h, each when it exists.
std::vector<std::filesystem::path> list_plain_log_files(FileLogState& state);
// The last min(size, max) bytes; the empty text when the file is missing.
LogResult<std::string> read_plain_log_tail(FileLogState& state, std::uint64_t max_bytes);
// Closes the writer and deletes the regular files among P, P.1 .. P.h.
void clear_plain_log(FileLogState& state);

}  // namespace vx::diagnostics::file_log
