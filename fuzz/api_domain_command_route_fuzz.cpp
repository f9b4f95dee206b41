// Domain command texts from the bundle, as raw bytes: routing intercepts only
// an exact "stop" or discovery op of one JSON object, and its time-limit
// choice never fails. (The forwarded and discovery runs reach the domain
// engine and the network, so they are not run here.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/module/domain_routing.h"
#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::api::module::DomainRoute;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  const auto route = vx::api::module::domain_command_route(command);
  if (auto read = vx::json::parse_json_document(command); read.ok()) {
    (void)vx::api::module::domain_command_time_limited(vx::api::module::domain_command_op(read.value()));
  }
  if (route == DomainRoute::kForward) return 0;
  // Intercepted: the text is one JSON object whose "op" is one of the four names.
  auto document = nlohmann::json::parse(command, nullptr, false);
  // A text only the strict reader takes (it keeps lone surrogates) is not judged here.
  if (document.is_discarded()) return 0;
  if (!document.is_object()) std::abort();
  auto op = document.find("op");
  if (op == document.end() || !op->is_string()) std::abort();
  const std::string name = op->get<std::string>();
  const bool discovery = name == "discoverDomains" || name == "nativeDomainStart" || name == "nativeDomainActivate";
  if ((route == DomainRoute::kStop) != (name == "stop")) std::abort();
  if ((route == DomainRoute::kDiscovery) != discovery) std::abort();
  return 0;
}
