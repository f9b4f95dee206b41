#include "helper/text.h"

#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace vx::helper {

std::string status_form(int error_number) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error_number));
  if (error_number == 0) return std::string("The operation failed (") + code + ")";
  return std::string(std::strerror(error_number)) + " (" + code + ")";
}

std::string io_form(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    std::size_t skip = fault->error_len.value_or(bytes.size() - fault->valid_up_to);
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}

std::string trim_white_space(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace vx::helper
