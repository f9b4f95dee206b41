#include "api/module/domain_routing.h"

#include <chrono>
#include <optional>

#include "api/domain/domain.h"
#include "api/module/json_members.h"
#include "api/request/request.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace vx::api::module {

namespace {

constexpr std::chrono::seconds kDomainCommandLimit{2};
using Json = nlohmann::ordered_json;

DomainRoute route_of(const std::optional<std::string>& op) {
  if (op == "discoverDomains" || op == "nativeDomainStart" || op == "nativeDomainActivate") return DomainRoute::kDiscovery;
  if (op == "stop") return DomainRoute::kStop;
  return DomainRoute::kForward;
}

// A wait that could not be made (a call on a runtime thread, a broken
// future) is the command's failure, as the engine answers its own.
std::string fault_answer(const std::exception& fault) {
  log::error("domain", std::string("domain routing failed: ") + fault.what());
  return domain::domain_error_answer("API client native operation failed");
}

}  // namespace

std::optional<std::string> domain_command_op(std::string_view command) { return object_string_member(command, "op"); }

DomainRoute domain_command_route(std::string_view command) { return route_of(domain_command_op(command)); }

std::string route_domain_command(std::string_view command, bool time_limited) {
  {
    // Only "op" is read to route, however deep the rest nests; the
    // discovery handler gets the whole document, which a command nested
    // deeper than a command is read cannot give: refused naming the depth,
    // as the engine refuses such a command.
    const auto op = domain_command_op(command);
    const auto route = route_of(op);
    if (route == DomainRoute::kDiscovery) {
      auto document = json::parse_json_document(command);
      if (!document.ok()) return domain::domain_error_answer(domain::domain_command_too_deep_message());
      auto runtime = api::request_runtime();
      if (!runtime.ok()) return domain::domain_error_answer(runtime.error().message);
      std::optional<domain::DomainResult<Json>> answer;
      try {
        answer = api::block_on(
            *runtime.value(),
            [](std::string_view op, const Json& document) -> boost::asio::awaitable<std::optional<domain::DomainResult<Json>>> {
              auto running = domain::run_discovery_command(op, document);
              co_return co_await std::move(running);
            }(*op, document.value()));
      } catch (const std::exception& fault) {
        return fault_answer(fault);
      }
      if (!answer->ok()) return domain::domain_error_answer(answer->error().message);
      return json::compact_json(answer->value());
    }
    if (route == DomainRoute::kStop) {
      // Without a runtime the stop step is skipped; the engine reports its own failure.
      if (auto runtime = api::request_runtime(); runtime.ok()) {
        // A stop step that could not be waited for may leave the background
        // discovery running: the engine's "stop" must not pass it.
        try {
          api::block_on(*runtime.value(), domain::stop_background_discovery());
        } catch (const std::exception& fault) {
          return fault_answer(fault);
        }
      }
    }
  }
  // The parsed document is gone before the engine runs; the engine reads the
  // bytes as received.
  return domain::run_domain_action(command, time_limited ? std::optional<std::chrono::nanoseconds>(kDomainCommandLimit)
                                                         : std::nullopt);
}

bool domain_command_time_limited(const std::optional<std::string>& op) {
  return !(op == "start" || op == "refresh" || op == "current" || op == "networkFailure");
}

}  // namespace vx::api::module
