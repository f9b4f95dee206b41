// A history file's text gives a list or a refusal, never a crash; a list
// written back and read again is the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "views/device/clipboard/clipboard_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = vx::device::read_clipboard_history(text);
  if (!items.ok()) return 0;
  auto again = vx::device::read_clipboard_history(vx::device::write_clipboard_history(*items));
  if (!again.ok() || *again != *items) std::abort();
  return 0;
}
