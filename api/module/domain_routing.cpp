#include "api/module/domain_routing.h"

#include <chrono>
#include <optional>

#include "api/domain/domain.h"
#include "api/request/request.h"
#include "common/json_reader.h"

namespace vx::api::module {

namespace {

constexpr std::chrono::seconds kDomainCommandLimit{2};

// The "op" of a command that reads as one JSON object with a string "op".
std::optional<std::string> command_op(std::string_view command) {
  auto document = json::parse_json_document(command);
  if (!document.ok() || !document->is_object()) return std::nullopt;
  auto op = document->find("op");
  if (op == document->end() || !op->is_string()) return std::nullopt;
  return op->get<std::string>();
}

}  // namespace

DomainRoute domain_command_route(std::string_view command) {
  const auto op = command_op(command);
  if (op == "discoverDomains" || op == "nativeDomainStart" || op == "nativeDomainActivate") return DomainRoute::kDiscovery;
  if (op == "stop") return DomainRoute::kStop;
  return DomainRoute::kForward;
}

std::string route_domain_command(std::string_view command, bool time_limited) {
  const auto route = domain_command_route(command);
  if (route == DomainRoute::kDiscovery) return domain::run_discovery_command(command);
  if (route == DomainRoute::kStop) {
    // Without a runtime the stop step is skipped; the engine reports its own failure.
    if (auto runtime = api::request_runtime(); runtime.ok()) {
      api::block_on(*runtime.value(), domain::stop_background_discovery());
    }
  }
  return domain::run_domain_action(command, time_limited ? std::optional<std::chrono::nanoseconds>(kDomainCommandLimit)
                                                         : std::nullopt);
}

bool domain_command_time_limited(std::string_view command) {
  const auto op = command_op(command);
  return !(op == "start" || op == "refresh" || op == "current" || op == "networkFailure");
}

}  // namespace vx::api::module
