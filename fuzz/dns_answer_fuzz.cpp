// Reading a forwarder's answer datagram gives one answer or one error with a
// message, and every address it gives has the family that was asked for.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/egress/dns_forwarder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t qtype = (data[0] & 1) ? vx::egress::kDnsTypeAaaa : vx::egress::kDnsTypeA;
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);
  // Answer with the datagram's own id so most inputs reach the record reader.
  const std::uint16_t id = datagram.size() >= 2 ? static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]) : 0;
  auto answer = vx::egress::read_forwarder_answer(datagram, id, "a.vx.test", qtype);
  if (!answer.ok()) {
    if (answer.error().message.empty() || answer.error().code.empty()) std::abort();
    return 0;
  }
  for (const auto& address : answer->addresses) {
    if (address.is_v4() != (qtype == vx::egress::kDnsTypeA)) std::abort();
  }
  if (answer->id != id || answer->rcode > 15) std::abort();
  return 0;
}
