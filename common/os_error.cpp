#include "common/os_error.h"

#include <cstring>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace vx {
namespace {

std::optional<int> number_of(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) return code.value();
  return std::nullopt;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<int> os_error_number_of(const std::exception_ptr& fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::system_error& error) {
    return number_of(error.code());
  } catch (const boost::system::system_error& error) {
    // Boost's system and generic codes convert to the standard categories.
    return number_of(static_cast<std::error_code>(error.code()));
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vx
