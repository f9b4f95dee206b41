// The single-ping reading answers a number, nothing, or an error, and a
// number only when "ok" is true.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "selection/ping/tcp_ping_module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto average = vx::ping::parsePingAverage(text);
  if (average.ok() && average->has_value()) {
    auto document = vx::json::parse_json_document(text);
    if (!document.ok() || !document->is_object() || document->value("ok", false) != true) std::abort();
  }
  return 0;
}
