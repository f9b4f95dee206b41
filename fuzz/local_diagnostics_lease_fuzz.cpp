// Any bytes as lease ids: acquire and release always answer JSON; with no
// published archive nothing is ever held.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  for (char* answer : {local_diagnostics_acquire_lease(text, size), local_diagnostics_release_lease(text, size)}) {
    if (answer == nullptr) std::abort();
    auto value = nlohmann::json::parse(answer, nullptr, false);
    if (value.is_discarded() || value.value("ok", true)) std::abort();
    native_string_free(answer);
  }
  return 0;
}
