#pragma once
// How an operating-system failure reads in messages: the system's text and
// the number, "Permission denied (os error 13)"; and the system error a
// caught fault carries.

#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace vx {

std::string os_error_text(int error_number);

// The code of a caught system error as a standard code: a std::system_error
// (std::filesystem::filesystem_error and std::ios_base::failure among them)
// or a boost::system::system_error (what Asio throws, which is no
// std::system_error), of whatever category. None for any other fault.
std::optional<std::error_code> system_error_code_of(const std::exception_ptr& fault);

// The system's error number that a caught fault carries: the value of its
// system error code when that is of the system or generic category. None
// for another category (a stream's, a library's own), whose value is no
// errno, and for any other fault.
std::optional<int> os_error_number_of(const std::exception_ptr& fault);

}  // namespace vx
