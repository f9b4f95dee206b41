// The endpoint of any text is nothing or an http(s) origin of at most 512
// bytes that is its own endpoint.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto endpoint = vx::dns::parse_http_endpoint(text);
  if (!endpoint) return 0;
  if (endpoint->size() > 512) std::abort();
  if (!endpoint->starts_with("http://") && !endpoint->starts_with("https://")) std::abort();
  if (vx::dns::parse_http_endpoint(*endpoint) != endpoint) std::abort();
  return 0;
}
