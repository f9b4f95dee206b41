#pragma once
// How an operating-system failure reads in messages: the system's text and
// the number, "Permission denied (os error 13)"; and the number a caught
// fault carries.

#include <exception>
#include <optional>
#include <string>

namespace vx {

std::string os_error_text(int error_number);

// The system's error number that a caught fault carries: the code of a
// std::system_error (std::filesystem::filesystem_error and
// std::ios_base::failure among them) or of a boost::system::system_error
// (what Asio throws, which is no std::system_error), when that code is of the
// system or generic category. None for any other fault, and for a code of
// another category (a stream's, a library's own), whose value is no errno.
std::optional<int> os_error_number_of(const std::exception_ptr& fault);

}  // namespace vx
