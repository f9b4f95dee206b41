// The updater's decision on any document: always one JSON answer, a decision
// with a known type or an argument error; an installer only with its digest.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "files/app_updater_ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char* answer = app_updater_decide(text.c_str());
  if (answer == nullptr) std::abort();
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  native_string_free(answer);
  if (!parsed.is_object()) std::abort();
  if (parsed.contains("error")) return 0;
  const std::string type = parsed.value("type", "");
  if (type != "none" && type != "open-url" && type != "open-app-store" && type != "download-installer") std::abort();
  if (type == "download-installer" && parsed.value("sha256", "").size() != 64) std::abort();
  return 0;
}
