// The purchase flow's recovery command entry: any bytes give exactly one of an
// answer (a JSON object carrying the always-written members) or an error text
// with status 1 or 12, never a crash; the logs stay quiet.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "account/payment_ffi.h"
#include "common/log.h"
#include "common/native_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int quiet = [] {
    vx::log::set_min_level(vx::log::Level::kError);
    return 0;
  }();
  (void)quiet;
  char* output = nullptr;
  std::int32_t status = -1;
  char* error = payment_recovery_command(reinterpret_cast<const char*>(data), size, &output, &status);
  if ((error == nullptr) == (output == nullptr)) std::abort();
  if (error != nullptr) {
    if (status != 1 && status != 12) std::abort();
    if (error[0] == '\0') std::abort();
  } else {
    if (status != 0) std::abort();
    const auto answer = nlohmann::ordered_json::parse(output, nullptr, false);
    if (!answer.is_object() || answer.size() < 7 || answer.begin().key() != "key") std::abort();
    for (const char* member : {"record", "records", "mutation", "warnings", "migration", "outcome"}) {
      if (!answer.contains(member)) std::abort();
    }
  }
  native_string_free(error);
  native_string_free(output);
  return 0;
}
