// Domain commands: a command or one of the reader's messages, and every
// command's outcome writes as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/domain/domain.h"
#include "common/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto command = vx::domain::parse_domain_command(text);
  if (!command.ok()) {
    const auto& message = command.error().message;
    // Fixed messages must match in full. The last two carry variable text, so rfind from position
    // 0 only tests how they begin.
    if (message != "domain command is not valid JSON" && message != "domain command is missing op" &&
        message != "domain command is nested deeper than 1024 levels" &&
        message.rfind("unknown domain command: ", 0) != 0 && message.rfind("domain command field `", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  // A switch must name its domain; for other commands it may be absent, and the outcome below then
  // carries none.
  if (command->op == vx::domain::DomainOp::kSwitch && !command->domain) std::abort();
  vx::domain::DomainOutcome outcome;
  outcome.domain = command->domain;
  // One default event makes the writer handle a filled event list as well.
  outcome.events.push_back(vx::domain::DomainEvent{});
  const auto written = vx::json::compact_json(vx::domain::domain_outcome_json(outcome));
  if (!nlohmann::ordered_json::accept(written)) std::abort();
  return 0;
}
