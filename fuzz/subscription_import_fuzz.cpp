// Every subscription body gives one answer (compact JSON) or one message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "config/compiler/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The entry refuses text that is not UTF-8 before the import sees it.
  if (!vx::is_valid_utf8(text)) return 0;
  (void)vx::compiler::classify_subscription_body(text);
  auto answer = vx::compiler::import_subscription(text);
  if (answer.ok()) {
    if (!nlohmann::json::accept(answer.value())) std::abort();
  } else if (answer.error().message.empty()) {
    std::abort();
  }
  return 0;
}
