#include "config/compiler/local_proxy_group.h"

#include "config/compiler/section_writers.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

yaml::YamlValue& drop_tags_mut(yaml::YamlValue& value) {
  yaml::YamlValue* v = &value;
  while (v->is_tagged()) v = &v->mutable_inner();
  return *v;
}

yaml::YamlValue yaml_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return yaml::YamlValue::boolean(value.get<bool>());
    case Json::value_t::number_unsigned: return yaml::YamlValue::unsigned_int(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      auto i = value.get<std::int64_t>();
      return i < 0 ? yaml::YamlValue::signed_int(i) : yaml::YamlValue::unsigned_int(static_cast<std::uint64_t>(i));
    }
    case Json::value_t::number_float: return yaml::YamlValue::floating(value.get<double>());
    case Json::value_t::string: return yaml::YamlValue::string(value.get<std::string>());
    case Json::value_t::array: {
      std::vector<yaml::YamlValue> items;
      for (const Json& item : value) items.push_back(yaml_from_json(item));
      return yaml::YamlValue::sequence(std::move(items));
    }
    case Json::value_t::object: {
      yaml::YamlValue mapping = yaml::YamlValue::mapping();
      for (const auto& item : value.items()) mapping.put(item.key(), yaml_from_json(item.value()));
      return mapping;
    }
    default: return yaml::YamlValue::null();
  }
}

}  // namespace

std::vector<std::string> collect_node_names(const std::vector<Json>& nodes) {
  std::vector<std::string> names;
  for (const Json& node : nodes) {
    const Json* name = json_member(node, "name");
    if (name != nullptr && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::optional<std::string> find_node_name_by_flag(const std::vector<Json>& nodes, std::size_t& position,
                                                  std::string_view flag) {
  while (position < nodes.size()) {
    const Json& node = nodes[position++];
    const Json* node_flag = json_member(node, "flag");
    const Json* name = json_member(node, "name");
    if (node_flag != nullptr && node_flag->is_string() && node_flag->get_ref<const std::string&>() == flag &&
        name != nullptr && name->is_string()) {
      return name->get<std::string>();
    }
  }
  return std::nullopt;
}

std::vector<std::string> collect_node_names_by_flag(const std::vector<Json>& nodes, std::string_view flag) {
  std::vector<std::string> names;
  std::size_t position = 0;
  while (auto name = find_node_name_by_flag(nodes, position, flag)) names.push_back(std::move(*name));
  return names;
}

Json build_local_proxy_group(std::string_view type, const std::vector<std::string>& names) {
  return Json{{"name", "PROXY"}, {"type", type}, {"url", default_test_url()}, {"interval", 300}, {"proxies", names}};
}

CompileResult<std::string> put_proxy_group(std::string compiled_text, Json group_json) {
  yaml::YamlValue group = yaml_from_json(group_json);
  auto parsed = yaml::parse_yaml_text(compiled_text);
  if (!parsed.ok()) return compile_message(parsed.error().message);
  yaml::YamlValue document = std::move(parsed).value();
  yaml::YamlValue& top = drop_tags_mut(document);
  yaml::YamlValue* groups = nullptr;
  if (top.is_mapping()) {
    for (auto& [key, value] : top.mutable_pairs()) {
      if (key.is_string() && key.text() == "proxy-groups") {
        groups = &drop_tags_mut(value);
        break;
      }
    }
  }
  if (groups == nullptr || !groups->is_sequence()) return compile_message("compiled configuration has no proxy groups");
  auto& items = groups->mutable_items();
  bool replaced = false;
  for (auto& item : items) {
    yaml::YamlValue& element = drop_tags_mut(item);
    if (!element.is_mapping()) continue;
    const yaml::YamlValue* name = element.find("name");
    if (name != nullptr && yaml::drop_tags(*name).is_string() && yaml::drop_tags(*name).text() == "PROXY") {
      item = std::move(group);
      replaced = true;
      break;
    }
  }
  if (!replaced) items.insert(items.begin(), std::move(group));
  return yaml::emit_yaml_text(document);
}

}  // namespace vx::compiler
