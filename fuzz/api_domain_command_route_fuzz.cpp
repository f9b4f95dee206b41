// Domain command texts from the bundle, as raw bytes: routing intercepts only
// an exact "stop" or discovery op of one JSON object, however deep its other
// members nest, and its time-limit choice never fails. (The forwarded and
// discovery runs reach the domain engine and the network, so they are not
// run here.) The oracle is the whole value, read without a depth budget.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "api/module/domain_routing.h"
#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::api::module::DomainRoute;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  const auto route = vx::api::module::domain_command_route(command);
  (void)vx::api::module::domain_command_time_limited(vx::api::module::domain_command_op(command));
  auto document = vx::json::parse_json_document(
      command, vx::json::JsonReaderOptions{.depth_budget = std::numeric_limits<std::size_t>::max()});
  std::string name;
  if (document.ok() && document->is_object()) {
    auto op = document->find("op");
    if (op != document->end() && op->is_string()) name = op->get<std::string>();
  }
  const bool discovery = name == "discoverDomains" || name == "nativeDomainStart" || name == "nativeDomainActivate";
  if ((route == DomainRoute::kStop) != (name == "stop")) std::abort();
  if ((route == DomainRoute::kDiscovery) != discovery) std::abort();
  if ((route == DomainRoute::kForward) != (name != "stop" && !discovery)) std::abort();
  return 0;
}
