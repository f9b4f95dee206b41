#include "common/json_record.h"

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

}  // namespace vx::json
