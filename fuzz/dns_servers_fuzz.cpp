// The batch entry's servers text reads as a list of texts or one message;
// each server text parses into a target or a not-repeatable failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "net/dns/internal/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check_server = [](std::string_view server) {
    auto target = vx::dns::parse_dns_server(server);
    if (!target.ok()) {
      if (vx::dns::classify_query_error(target.error()) != 2) std::abort();
      return;
    }
    if (target->host.empty()) std::abort();
    if (target->transport == vx::dns::DnsTransport::kHttps && target->url != server) std::abort();
  };
  auto servers = vx::json::read_json<std::vector<std::string>>(text);
  if (servers.ok()) {
    for (const auto& server : *servers) check_server(server);
  } else if (servers.error().message.empty()) {
    std::abort();
  }
  check_server(text);
  return 0;
}
