#include "modules/json_to_js_value.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::modules {

namespace {

template <typename Value>
Json convert(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string_view, const Value*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      // string_view compares through char_traits<char>, which orders bytes as unsigned.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Json out = Json::object();
      for (const auto& [name, member] : members) out.emplace(std::string(name), convert(*member));
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const auto& element : value) out.push_back(convert(element));
      return out;
    }
    case nlohmann::json::value_t::null: return Json(nullptr);
    case nlohmann::json::value_t::boolean: return Json(value.template get<bool>());
    case nlohmann::json::value_t::string: return Json(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer: return Json(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Json(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Json(value.template get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: break;
  }
  return undefined();
}

}  // namespace

Json json_to_js_value(const Json& value) { return convert(value); }

Json json_to_js_value(const nlohmann::json& value) { return convert(value); }

}  // namespace vx::modules
