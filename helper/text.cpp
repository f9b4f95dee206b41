/*
 * Turns error numbers and failed bounded reads into message text, and trims Unicode white space.
 */
#include "helper/text.h"

#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace vx::helper {

std::string status_form(int error_number) {
  char code[16];
  // Ten characters and the terminator fit the 16 bytes; the unsigned cast prints -1 as 0xFFFFFFFF.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error_number));
  // The system's message for every code, 0 (a call that set none) included.
  return std::string(std::strerror(error_number)) + " (" + code + ")";
}

std::string io_form(int error_number) { return os_error_text(error_number); }

std::string read_failure_form(int failed, std::size_t limit) {
  // Both markers are tested first, since io_form would describe them as system errors.
  if (failed == kNotRegularFile) return "not a regular file";
  if (failed == kLargerThanCap) return "larger than " + std::to_string(limit) + " bytes";
  return io_form(failed);
}

std::string trim_white_space(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace vx::helper
