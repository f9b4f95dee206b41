#pragma once
// How an operating-system failure reads in messages: the system's text and
// the number, "Permission denied (os error 13)".

#include <string>

namespace vx {

std::string os_error_text(int error_number);

}  // namespace vx
