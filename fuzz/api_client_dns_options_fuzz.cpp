// A host's prepare answer reads as DNS options or gives one message without
// a position; candidates are texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/client/options.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto answer = vx::api::client::read_dns_options_answer(value);
  if (!answer.ok()) {
    check(answer.error().code == "invalid_argument");
    check(!answer.error().message.empty());
    return 0;
  }
  const bool shaped = value.is_object() || (value.is_array() && value.size() >= 2 && value.size() <= 3);
  check(shaped);
  return 0;
}
