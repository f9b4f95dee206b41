#include "api/module/json_members.h"

#include "common/json_reader.h"

namespace vx::api::module {

std::optional<std::string> object_string_member(std::string_view text, std::string_view name) {
  json::JsonReader reader(text, json::JsonReaderOptions{.skip_without_depth_limit = true});
  if (reader.peek() != json::JsonKind::kObject || !reader.begin_object()) return std::nullopt;
  std::optional<std::string> found;
  std::string_view key;
  while (reader.next_key(key)) {
    if (key != name) {
      if (!reader.skip_value(json::JsonReader::SkippedNumbers::kScanned)) return std::nullopt;
      continue;
    }
    // A repeated name: its later value stands, as it does in the value.
    found.reset();
    if (reader.peek() == json::JsonKind::kString) {
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      found = std::move(value);
    } else if (!reader.skip_value(json::JsonReader::SkippedNumbers::kScanned)) {
      return std::nullopt;
    }
  }
  if (reader.failed() || !reader.finish()) return std::nullopt;
  return found;
}

}  // namespace vx::api::module
