// The "requestStepResult" command around any JSON value (as the command and
// as its answer): always a JSON reply, and with no step pending nothing is
// ever delivered.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/client/host_steps.h"
#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = vx::json::parse_json_document(text);
  if (!value.ok()) return 0;
  nlohmann::ordered_json command = {{"op", "requestStepResult"}, {"stepId", "0"}, {"requestId", ""}};
  command["result"] = value.value();
  const auto reply = nlohmann::ordered_json::parse(vx::api::client::answer_request_step_result(command));
  if (reply["ok"] != true || reply["delivered"] != false) std::abort();
  const auto other = nlohmann::ordered_json::parse(vx::api::client::answer_request_step_result(value.value()));
  if (!other.is_object() || !other.contains("ok")) std::abort();
  if (other["ok"] == true && other["delivered"] != false) std::abort();
  return 0;
}
