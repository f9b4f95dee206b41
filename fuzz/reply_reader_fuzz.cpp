// Reply payloads: every input reads to one envelope or one invalid-payload or
// unknown-field error, and the error of the held way keeps its wording.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/envelope.h"

using namespace vx::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto read = read_response_envelope(payload);
  if (read.ok()) {
    if (read.value().response.index() >= std::variant_size_v<Response>) std::abort();
    return 0;
  }
  const IpcError& error = read.error();
  if (error.kind == IpcError::Kind::kJson) {
    if (error.message().rfind("IPC payload is invalid: ", 0) != 0 || error.detail.empty()) std::abort();
  } else if (error.kind == IpcError::Kind::kUnknownField) {
    if (error.detail.empty()) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
