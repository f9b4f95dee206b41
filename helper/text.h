#pragma once
// How system failures appear inside the helper's messages, and the text
// conversions its operations share.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace vx::helper {

// Status form: the system's message and the error number in parentheses as
// eight upper-case hexadecimal digits: "Permission denied (0x0000000D)".
std::string status_form(int error_number);
// Input/output form: "Permission denied (os error 13)".
std::string io_form(int error_number);
// The description of a failed bounded read (common/atomic_file.h
// read_open_file_bytes): "not a regular file", "larger than N bytes" or io_form.
std::string read_failure_form(int failed, std::size_t limit);
// Text from the system (process names, paths, child output) is made valid
// UTF-8 with vx::utf8_lossy (common/utf8.h).
// Removes Unicode white space at both ends of valid UTF-8.
std::string trim_white_space(std::string_view text);

}  // namespace vx::helper
