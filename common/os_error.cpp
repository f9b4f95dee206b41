#include "common/os_error.h"

#include <cstring>

#include <boost/system/system_error.hpp>

namespace vx {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::error_code> system_error_code_of(const std::exception_ptr& fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::system_error& error) {
    return error.code();
  } catch (const boost::system::system_error& error) {
    // Boost's system and generic codes become the standard categories' own.
    return static_cast<std::error_code>(error.code());
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<int> os_error_number_of(const std::exception_ptr& fault) {
  const auto code = system_error_code_of(fault);
  if (code && (code->category() == std::generic_category() || code->category() == std::system_category())) {
    return code->value();
  }
  return std::nullopt;
}

}  // namespace vx
