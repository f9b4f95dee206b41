// Download options and task ids of any bytes (Content-Length values are the
// content_length target's): each gives one value or one message, and what is
// accepted reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/download_tasks.h"
#include "files/download_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto options = vx::files::parse_download_options(text);
  if (options.ok()) {
    if (options->timeout_ms && *options->timeout_ms == 0) std::abort();
  } else if (options.error().message.empty()) {
    std::abort();
  }

  // Ids are decimal digits; leading zeros add nothing.
  const auto significant = [](std::string_view digits) {
    if (digits.empty()) return digits;
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return digits;
  };
  auto id = vx::files::parse_download_task_id(text);
  if (id.ok()) {
    if (*id == 0 || std::to_string(*id) != significant(text)) std::abort();
  } else if (id.error().message.empty()) {
    std::abort();
  }
  return 0;
}
