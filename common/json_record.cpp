#include "common/json_record.h"

#include <cmath>
#include <limits>
#include <vector>

#include "common/json_writer.h"

namespace vx::json {

std::string untagged_mismatch_message(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 held in the value is written as U+FFFD rather than thrown.
std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool holds_infinity(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* item = pending.back();
    pending.pop_back();
    if (item->is_number_float() && std::isinf(item->get<double>())) return true;
    if (item->is_structured()) {
      for (const auto& inner : *item) pending.push_back(&inner);
    }
  }
  return false;
}

}  // namespace

JsonError read_from_value(const nlohmann::ordered_json& value, const std::function<bool(JsonReader&)>& read,
                          JsonReaderOptions options) {
  // The library's writer writes an infinity as null, which would read back as
  // an absent member where the document held a number past the double range.
  const std::string text = holds_infinity(value) ? rereadable_json(value) : library_text(value);
  options.value_source = true;
  JsonReader reader(text, options);
  if (read(reader) && reader.finish()) return {};
  JsonError error = reader.error();
  error.line = 0;
  error.column = 0;
  return error;
}

namespace detail {

std::vector<std::size_t> listed_member_counts(const JsonReader& r, const std::vector<std::string_view>& names) {
  std::vector<std::size_t> counts(names.size(), 0);
  JsonReaderOptions options = r.options();
  options.skip_without_depth_limit = true;
  // The reader stands just past the object's '{'.
  JsonReader scan(r.text().substr(r.offset() - 1), options);
  std::string_view key;
  if (scan.begin_object()) {
    while (scan.next_key(key)) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) ++counts[i];
      }
      if (!scan.skip_value()) break;
    }
  }
  // No JSON object: its reading fails at the fault, before any member's
  // kind is looked at, so every member is skipped up to it.
  if (scan.failed()) counts.assign(names.size(), std::numeric_limits<std::size_t>::max());
  return counts;
}

}  // namespace detail

}  // namespace vx::json
