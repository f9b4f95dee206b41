// The diagnostic kit module's readers of what the bundle passes: any JSON
// value as the "configureFileLog" object and as a number argument, any text
// as a bundle id and as a log path. Each reading either succeeds with values
// that match the input or is refused with a message, never both.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/kit/kit_module.h"

namespace {

using vx::modules::Json;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void check_number(const Json& value) {
  for (unsigned bits : {32u, 64u}) {
    const auto read = vx::diagnostics::kit::unsigned_number(value, bits);
    if (!read) continue;
    const double x = value.get<double>();
    if (!value.is_number() || !std::isfinite(x) || x < 0 || std::trunc(x) != x) std::abort();
    if (static_cast<double>(*read) != x) std::abort();
    if (bits == 32 && *read > 0xFFFFFFFFu) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    check_number(value);
    const auto config = vx::diagnostics::kit::read_file_log_config(value);
    if (config.ok()) {
      if (value.is_object()) {
        if (value.contains("maxBytes") &&
            vx::diagnostics::kit::unsigned_number_or_zero(value["maxBytes"], 64) != config->max_bytes) {
          std::abort();
        }
        if (value.contains("historyCount") &&
            vx::diagnostics::kit::unsigned_number_or_zero(value["historyCount"], 32) != config->history_count) {
          std::abort();
        }
      }
    } else if (config.error().message.empty()) {
      std::abort();
    }
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) check_number(member);
    }
  }

  if (vx::diagnostics::kit::is_canonical_id(text)) {
    if (text.size() != 36) std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !hex(text[i])) std::abort();
    }
  }

  const auto parts = vx::diagnostics::kit::split_log_path(text);
  if (text.find_first_of("/\\") == std::string::npos) {
    if (parts.directory != "." || parts.file_name != text) std::abort();
  } else if (parts.directory + parts.file_name != text || parts.file_name.find_first_of("/\\") != std::string::npos ||
             (parts.directory.back() != '/' && parts.directory.back() != '\\')) {
    std::abort();
  }
  return 0;
}
