// A batch payload is read whole or refused with one message; what the module
// writes from any bundle arguments is always a payload the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_reader.h"
#include "selection/ping/batch_ping.h"
#include "selection/ping/tcp_ping_module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = vx::ping::read_start_batch_payload(text);
  if (!payload.ok() && payload.error().message.empty()) std::abort();
  if (payload.ok() && payload->targets.size() * 2 > size) std::abort();
  // The same bytes as the bundle's targets and options.
  auto arguments = vx::json::parse_json_document(text);
  if (arguments.ok()) {
    const auto& value = *arguments;
    const auto targets = value.is_array() && !value.empty() ? value[0] : value;
    const auto options = value.is_array() && value.size() > 1 ? value[1] : nlohmann::ordered_json();
    const std::string written = vx::ping::buildBatchPayload(targets, options);
    if (!vx::ping::read_start_batch_payload(written).ok()) std::abort();
  }
  return 0;
}
