#pragma once
// Durable replacement of a file: a reader sees the old content or the new, never a mix.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx {

struct AtomicWriteOptions {
  // Permission bits of the new file (before umask is not applied: set exactly).
  unsigned mode = 0644;
  // Create missing parent folders (mode 0700).
  bool create_parents = true;
  // The temporary file's name in the target's folder, for formats that fix
  // it; empty: a unique random one. An entry of that name is removed first
  // (never followed), then the file is made exclusively.
  std::string temporary_name;
};

// Writes a temporary file beside `path` (unique name, O_EXCL), fsyncs it,
// renames it over `path` and fsyncs the folder. Errors: "io_error", or
// "replace_failed" when only the rename failed (the temporary file is gone).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Reads a whole regular file, refusing anything larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

}  // namespace vx
