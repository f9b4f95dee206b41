// Any request file gives one checked request or one failure with exit code 60
// and a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = vx::helper::read_install_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok() && (request.error().exit_code != 60 || request.error().message.empty())) std::abort();
  if (request.ok() && (request->schema_version != 1 || request->service_name.empty() ||
                       request->expected_sha256.size() != 64)) {
    std::abort();
  }
  return 0;
}
