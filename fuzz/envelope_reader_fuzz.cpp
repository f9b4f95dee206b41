// The envelope reader never fails: every input gives a record, and a failure
// always carries a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/envelope_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vx::parseFfiResultJson(text, "fallback");
  if (!r.ok && r.error.empty()) std::abort();
  return 0;
}
