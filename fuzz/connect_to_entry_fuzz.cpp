// "connectTo" entries: an entry or a message, and an entry always has a
// host, a target and a port from 1 to 65535 that spell the text back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/request/internal/pipeline.h"
#include "common/ip_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = vx::api::internal::parse_connect_to_entry(text);
  if (!parsed.ok()) {
    if (parsed.error().rfind("invalid connectTo entry: ", 0) != 0) std::abort();
    return 0;
  }
  const auto& entry = *parsed;
  if (entry.host.empty() || entry.target.empty() || entry.port == 0) std::abort();
  const bool v6 = entry.target.find(':') != std::string::npos;
  if (v6 && !vx::parse_ip_literal(entry.target)) std::abort();
  const std::string rebuilt =
      entry.host + ":" + (v6 ? "[" + entry.target + "]" : entry.target) + ":" + std::to_string(entry.port);
  if (rebuilt != text) std::abort();
  return 0;
}
