#include "diagnostics/local_diagnostics/answers.h"

#include "common/json_writer.h"

namespace vx::diagnostics::local_diagnostics {

std::string error_answer(std::string_view code, bool retryable) {
  std::string out = "{\"ok\":false,\"error\":{\"code\":";
  json::append_json_string(out, code);
  out += ",\"message\":";
  json::append_json_string(out, code);
  out += ",\"retryable\":";
  out += retryable ? "true" : "false";
  out += "}}";
  return out;
}

std::string write_snapshot_answer(const bundle::Snapshot& snapshot) {
  return "{\"ok\":true,\"snapshot\":" + bundle::write_snapshot_json(snapshot) + "}";
}

}  // namespace vx::diagnostics::local_diagnostics
