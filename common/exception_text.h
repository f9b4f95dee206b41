#pragma once
// The text of a caught fault, for a log line or an error's message.

#include <exception>
#include <string>
#include <string_view>

namespace vx {

// The fault's what() when it is a standard exception with a text, else `otherwise`.
inline std::string exception_text(const std::exception_ptr& fault, std::string_view otherwise) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    if (error.what() != nullptr && *error.what() != '\0') return error.what();
  } catch (...) {
  }
  return std::string(otherwise);
}

}  // namespace vx
