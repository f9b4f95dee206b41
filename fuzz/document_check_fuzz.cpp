// Whole documents through the compiler's document check: the merge keys, the
// typed read, the sniffer and listener checks and the normalisation pass give
// one result or one message, and the unsupported fields come sorted, each path
// once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/expr/listener_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = vx::expr::check_document_listeners(text);
  if (!result.ok()) {
    if (result.error().message.empty()) std::abort();
    return 0;
  }
  const auto& fields = result.value().unsupported;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!(fields[i - 1].path < fields[i].path)) std::abort();
  }
  for (const auto& field : fields) {
    if (field.kind > 3 || field.value.has_value() != (field.kind == 2)) std::abort();
  }
  return 0;
}
