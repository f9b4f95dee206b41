// A state file reads as one payload or one message; a payload written back
// reads as the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dns/internal/persisted_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = vx::dns::read_persisted_payload(text);
  if (!payload.ok()) {
    if (payload.error().message.empty()) std::abort();
    return 0;
  }
  auto again = vx::dns::read_persisted_payload(vx::dns::write_persisted_payload(*payload));
  if (!again.ok() || again->version != payload->version || again->updated_at != payload->updated_at ||
      again->preferred_by_domain != payload->preferred_by_domain ||
      again->weight_by_server != payload->weight_by_server) {
    std::abort();
  }
  return 0;
}
