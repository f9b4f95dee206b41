/*
 * Turns provider values back into text and YAML: a status list becomes one line, and payload
 * entries and headers become mappings in the order their containers yield them.
 */
#include "config/model/provider_model.h"
#include "config/model/yaml_writer.h"

namespace vx::config {

std::string write_expected_status(const std::vector<ExpectedStatusRange>& ranges) {
  // No ranges means any status, and "*" reads back to that same empty list.
  if (ranges.empty()) return "*";
  std::string out;
  for (const ExpectedStatusRange& r : ranges) {
    if (!out.empty()) out += '/';
    out += std::to_string(r.first);
    // A single code is written once, so {200, 200} and {300, 399} give "200/300-399".
    if (r.last != r.first) {
      out += '-';
      out += std::to_string(r.last);
    }
  }
  return out;
}

YamlValue write_provider_payload(const std::vector<PayloadMap>& payload) {
  std::vector<YamlValue> items;
  items.reserve(payload.size());
  for (const PayloadMap& entry : payload) {
    YamlMapBuilder b = YamlMapBuilder::for_entries(entry.size());
    for (const auto& [key, value] : entry) b.put_entry({key, false}, copy_embedded_value(value));
    items.push_back(std::move(b).finish());
  }
  return YamlValue::sequence(std::move(items));
}

YamlValue write_http_headers(const HeaderMap& headers) {
  YamlMapBuilder b = YamlMapBuilder::for_entries(headers.size());
  for (const auto& [name, values] : headers) b.put_entry({name, false}, yaml_string_list_value(values));
  return std::move(b).finish();
}

}  // namespace vx::config
