#include "common/json_record.h"

#include <limits>

namespace vx::json {

std::string untagged_mismatch_message(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

JsonError read_from_value(const nlohmann::ordered_json& value, const std::function<bool(JsonReader&)>& read,
                          JsonReaderOptions options) {
  // Invalid UTF-8 held in the value is written as U+FFFD rather than thrown.
  const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
