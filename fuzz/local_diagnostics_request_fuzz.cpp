// Any bytes as a local-diagnostics request: one compact JSON answer with "ok",
// never a fault. A collector factory that fails keeps "initialize" short of
// creating anything.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"

using namespace vx::diagnostics;
using namespace vx::diagnostics::local_diagnostics;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto factory = std::make_shared<const ContextFactory>([]() -> bundle::BundleResult<std::shared_ptr<BundleContext>> {
    return bundle::bundle_error(bundle::ErrorCategory::kNotFound, "fuzzing");
  });
  (void)register_local_diagnostics(NativeConfig{"vantorix.desktop", "vantorix", {"app.file-log"}}, factory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char* answer = local_diagnostics_request(reinterpret_cast<const char*>(data), size);
  if (answer == nullptr) std::abort();
  auto value = nlohmann::json::parse(answer, nullptr, false);
  if (value.is_discarded() || !value.contains("ok")) std::abort();
  native_string_free(answer);
  return 0;
}
