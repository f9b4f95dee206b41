#pragma once
// Thread names as the system shows them (/proc/<pid>/task/<tid>/comm). Linux
// keeps at most 15 bytes, so longer names are cut for the system while our
// own records keep the full name; a refused name never stops a thread.

#include <cstddef>
#include <string_view>

namespace vx::platform {

inline constexpr std::size_t kSystemThreadNameLimit = 15;

// The first 15 bytes of `name`, cut back to a UTF-8 character boundary.
std::string_view system_thread_name(std::string_view name);

// Names the calling thread; false when the system refused (ignored by callers).
bool name_current_thread(std::string_view name);

}  // namespace vx::platform
