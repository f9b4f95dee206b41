#include "common/envelope_reader.h"

#include <nlohmann/json.hpp>

namespace vx {

FfiResult parseFfiResultJson(std::string_view envelope, const char* fallback_error) noexcept {
  FfiResult out;
  try {
    // Members sorted by key: a non-string value is written back in that order.
    nlohmann::json doc = nlohmann::json::parse(envelope, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
    bool readable = !doc.is_discarded() && doc.is_object();
    if (readable) {
      if (auto it = doc.find("ok"); it != doc.end()) {
        if (it->is_boolean()) {
          out.ok = it->get<bool>();
        } else {
          readable = false;
        }
      }
    }
    if (readable) {
      if (auto it = doc.find("error"); it != doc.end()) {
        if (it->is_string()) {
          out.error = it->get<std::string>();
        } else {
          readable = false;
        }
      }
    }
    if (readable) {
      if (auto it = doc.find("value"); it != doc.end()) {
        if (it->is_string()) {
          out.value = it->get<std::string>();
        } else if (it->is_null()) {
          out.value = "null";
        } else {
          out.value = it->dump();
        }
      }
    }
    if (!readable) out.error = std::string(kEnvelopeParseError);
    if (!out.ok && out.error.empty()) out.error = fallback_error == nullptr ? "" : fallback_error;
  } catch (...) {
    out.ok = false;
    out.value.clear();
    out.error = std::string(kEnvelopeParseError);
  }
  return out;
}

}  // namespace vx
