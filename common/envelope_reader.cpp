#include "common/envelope_reader.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx {

namespace {

// The answer most entries give, {"ok":true,"value":"text"}, read by the
// project's strict reader, which takes runs of plain bytes at once: a text of
// megabytes (a whole file) is not lexed a byte at a time. Any other shape,
// and anything that reader refuses, is left to the full reading below, which
// reads these the same.
bool read_text_answer(std::string_view envelope, FfiResult& out) {
  json::JsonReader reader(envelope);
  std::string_view key;
  bool ok = false;
  if (!reader.begin_object() || !reader.next_key(key) || key != "ok" || !reader.read(ok) || !ok) return false;
  if (!reader.next_key(key) || key != "value" || !reader.read(out.value)) return false;
  if (reader.next_key(key) || reader.failed() || !reader.finish()) return false;
  out.ok = true;
  return true;
}

}  // namespace

FfiResult parseFfiResultJson(std::string_view envelope, const char* fallback_error) noexcept {
  FfiResult out;
  try {
    if (read_text_answer(envelope, out)) return out;
    out = FfiResult{};
    // The library takes a zero byte for the end of its input and would read
    // "{...}\0anything" as the object alone. A raw zero byte is never part of
    // a JSON document, in a string or between values, so such a text is none.
    const bool has_zero_byte = envelope.find('\0') != std::string_view::npos;
    // Members sorted by key: a non-string value is written back in that order.
    nlohmann::json doc = has_zero_byte ? nlohmann::json(nlohmann::json::value_t::discarded)
                                       : nlohmann::json::parse(envelope, nullptr, /*allow_exceptions=*/false,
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
          // A value nested past what the thread's stack holds is written too.
          out.value = json::library_compact_json(*it);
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
