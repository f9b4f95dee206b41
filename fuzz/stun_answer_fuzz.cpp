// STUN answers and SOCKS5 relay datagrams from the network: one result or one
// parse outcome, a relay payload inside the datagram, and no read past it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/nat_check.h"

using namespace vx::bridge::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  (void)parse_stun_binding_response(bytes, id);
  if (auto payload = socks5_udp_payload(bytes)) {
    if (payload->data() < bytes.data() || payload->data() + payload->size() != bytes.data() + bytes.size()) std::abort();
    (void)parse_stun_binding_response(*payload, id);
  }
  (void)parse_host_port(bytes, 3478);
  return 0;
}
