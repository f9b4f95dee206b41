// The C entry of domain routing, beside the backend client it hands step
// answers to.
#include "api/client/host_steps.h"
#include "api/domain/domain.h"
#include "api/module/domain_routing.h"
#include "common/ffi.h"
#include "common/json_reader.h"

extern "C" char* api_client_domain_command(const char* command) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto text = vx::read_c_string_arg(command);
        if (!text.ok()) return vx::ffi_into_c_string(vx::domain::domain_error_answer(text.error().message));
        const auto op = vx::api::module::domain_command_op(text.value());
        if (op == "requestStepResult") {
          // A result nested deeper than a command is read is refused naming
          // the depth, as the engine refuses such a command; its step keeps
          // waiting.
          auto document = vx::json::parse_json_document(text.value());
          if (!document.ok()) {
            return vx::ffi_into_c_string(vx::domain::domain_error_answer(vx::domain::domain_command_too_deep_message()));
          }
          return vx::ffi_into_c_string(vx::api::client::answer_request_step_result(document.value()));
        }
        return vx::ffi_into_c_string(
            vx::api::module::route_domain_command(text.value(), vx::api::module::domain_command_time_limited(op)));
      },
      []() -> char* { return vx::ffi_into_c_string(vx::domain::domain_error_answer("domain command failed")); },
      nullptr);
}
