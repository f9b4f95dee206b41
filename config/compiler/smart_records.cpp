#include "config/compiler/smart_records.h"

#include "common/json_record.h"
#include "common/json_writer.h"
#include "config/compiler/request_checks.h"
#include "config/compiler/yaml_lines.h"

namespace vx::compiler {

const json::RecordSpec<RuleResource>& json_record_spec(json::JsonTag<RuleResource>) {
  static const json::RecordSpec<RuleResource> spec{"Resource",
                                                   {
                                                       json::required("url", &RuleResource::url),
                                                       json::required("format", &RuleResource::format),
                                                       json::required("behavior", &RuleResource::behavior),
                                                       json::required("ruleCount", &RuleResource::rule_count),
                                                       json::required("sha256", &RuleResource::sha256),
                                                       json::required("path", &RuleResource::path),
                                                       json::required("updatedAt", &RuleResource::updated_at),
                                                   },
                                                   json::UnknownMembers::kRefuse};
  return spec;
}

const json::RecordSpec<SmartRule>& json_record_spec(json::JsonTag<SmartRule>) {
  static const json::RecordSpec<SmartRule> spec{"SmartRule",
                                                {
                                                    json::required("id", &SmartRule::id),
                                                    json::required("outbound", &SmartRule::outbound),
                                                    json::required("resource", &SmartRule::resource),
                                                },
                                                json::UnknownMembers::kRefuse};
  return spec;
}

namespace {

// The shape of the smartRouting input; its two members are read by their own
// list readers afterwards.
struct InputShape {
  Json nodes;
  Json rules;
};

const json::RecordSpec<InputShape>& json_record_spec(json::JsonTag<InputShape>) {
  static const json::RecordSpec<InputShape> spec{"Input",
                                                 {
                                                     json::required("nodes", &InputShape::nodes),
                                                     json::required("rules", &InputShape::rules),
                                                 },
                                                 json::UnknownMembers::kRefuse};
  return spec;
}

// The value is written back as JSON text and read by the strict reader, so
// the messages are the reader's own; the position it adds is dropped. The
// project's writer writes an integer past 64 bits with its digits, where the
// DOM's own dump would write an object of bytes in its place.
template <typename T>
vx::Result<T, std::string> read_value(const Json& value) {
  std::string text = json::compact_json(value);
  json::JsonReader reader(text, compile_request_json_reader_options());
  T out{};
  if (!json::ValueReader<T>::read(reader, out) || reader.failed()) {
    // An array record longer than its fields ends the reading early.
    if (reader.failed() && reader.error().description == "trailing characters") return T{};
    return reader.error().description;
  }
  return out;
}

// A record given as an array with elements left over after its last field;
// the shared reader stops at the last field, so the length is checked here.
std::optional<std::string> overlong(const Json& value, std::size_t fields) {
  if (!value.is_array() || value.size() <= fields) return std::nullopt;
  return "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
}

// The resource is read as the rule's third field, before the rule's array
// ends: its own length is the first fault.
std::optional<std::string> overlong_rule(const Json& rule) {
  const Json* resource = rule.is_array() ? (rule.size() >= 3 ? &rule[2] : nullptr) : json_member(rule, "resource");
  if (resource != nullptr) {
    if (auto message = overlong(*resource, 7)) return message;
  }
  return overlong(rule, 3);
}

}  // namespace

vx::Result<RuleResource, std::string> deserialize_resource(const Json& value) {
  auto read = read_value<RuleResource>(value);
  if (!read.ok()) return read;
  if (auto message = overlong(value, 7)) return *message;
  return read;
}

vx::Result<std::vector<SmartRule>, std::string> deserialize_smart_rule_list(const Json& value) {
  if (value.is_array()) {
    // Element by element, so that the first failing element gives the message.
    std::vector<SmartRule> rules;
    for (const Json& element : value) {
      auto rule = read_value<SmartRule>(element);
      if (!rule.ok()) return rule.error();
      if (auto message = overlong_rule(element)) return *message;
      rules.push_back(std::move(rule).value());
    }
    return rules;
  }
  return read_value<std::vector<SmartRule>>(value);
}

vx::Result<std::vector<Json>, std::string> deserialize_smart_routing_nodes(const Json& value) {
  // Only the shape is checked here; the objects are kept as they are.
  std::string text = json::compact_json(value);
  json::JsonReader reader(text, compile_request_json_reader_options());
  if (!reader.begin_array("a sequence")) return reader.error().description;
  for (std::size_t i = 0; reader.next_element(); ++i) {
    if (!reader.begin_object("a map")) return reader.error().description;
    std::string_view key;
    while (reader.next_key(key)) {
      if (!reader.skip_value()) return reader.error().description;
    }
    if (reader.failed()) return reader.error().description;
  }
  if (reader.failed()) return reader.error().description;
  return std::vector<Json>(value.begin(), value.end());
}

vx::Result<SmartRoutingInput, std::string> deserialize_smart_routing_input(const Json& value) {
  auto shape = read_value<InputShape>(value);
  if (!shape.ok()) return shape.error();
  if (auto message = overlong(value, 2)) return *message;
  SmartRoutingInput input;
  auto nodes = deserialize_smart_routing_nodes(shape->nodes);
  if (!nodes.ok()) return nodes.error();
  input.nodes = std::move(nodes).value();
  auto rules = deserialize_smart_rule_list(shape->rules);
  if (!rules.ok()) return rules.error();
  input.rules = std::move(rules).value();
  return input;
}

CompileResult<std::string> stable_node_id(const Json& node) {
  const Json* id = json_member(node, "id");
  if (auto n = json_unsigned(id); n && *n >= 1 && *n <= 9007199254740991ULL) return std::to_string(*n);
  if (id != nullptr && id->is_string()) {
    std::string_view text = trim_white(id->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return compile_message("smartRouting requires a stable node id");
}

bool smart_routing_node_has_nested_source(const Json& node) {
  for (std::string_view key : kNestedSourceKeys) {
    if (json_member(node, key) != nullptr) return true;
  }
  return false;
}

}  // namespace vx::compiler
