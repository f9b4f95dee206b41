#include "config/expr/model_bridge.h"

#include <string_view>
#include <unordered_map>

namespace vx::expr {

YamlValue from_model_value(const yaml::YamlValue& v) {
  using yaml::YamlKind;
  switch (v.kind()) {
    case YamlKind::kNull:
      return YamlValue();
    case YamlKind::kBool:
      return YamlValue::boolean(v.as_bool());
    case YamlKind::kUnsigned:
      return YamlValue::uinteger(v.as_unsigned());
    case YamlKind::kNegative:
      return YamlValue::integer(v.as_negative());
    case YamlKind::kBigInteger:
      return YamlValue::big_integer(v.text());
    case YamlKind::kFloat:
      return YamlValue::floating(v.as_float());
    case YamlKind::kString:
      return YamlValue::string(v.text());
    case YamlKind::kSequence: {
      YamlSequence items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) items.push_back(from_model_value(item));
      return YamlValue::sequence(std::move(items));
    }
    case YamlKind::kMapping: {
      YamlValue m = YamlValue::mapping();
      m.entries().reserve(v.pairs().size());
      // Text keys are found through an index, so a mapping of many keys from
      // an untrusted document converts in linear time.
      std::unordered_map<std::string_view, std::size_t> text_keys;
      for (const auto& [k, item] : v.pairs()) {
        if (k.is_string()) {
          auto [at, fresh] = text_keys.emplace(k.text(), m.entries().size());
          if (fresh) {
            m.entries().emplace_back(YamlValue::string(k.text()), from_model_value(item));
          } else {
            m.entries()[at->second].second = from_model_value(item);
          }
        } else {
          m.insert(from_model_value(k), from_model_value(item));
        }
      }
      return m;
    }
    case YamlKind::kTagged:
      return YamlValue::tagged(v.text(), from_model_value(v.inner()));
  }
  return YamlValue();
}

yaml::YamlValue to_model_value(const YamlValue& v) {
  using yaml::YamlValue;
  switch (v.kind()) {
    case vx::expr::YamlValue::Kind::Null:
      return YamlValue();
    case vx::expr::YamlValue::Kind::Bool:
      return YamlValue::boolean(v.as_bool());
    case vx::expr::YamlValue::Kind::UInt:
      return YamlValue::unsigned_int(v.as_uint());
    case vx::expr::YamlValue::Kind::Int:
      return YamlValue::signed_int(v.as_int());
    case vx::expr::YamlValue::Kind::BigInt:
      return YamlValue::big_integer(v.big_integer_text());
    case vx::expr::YamlValue::Kind::Float:
      return YamlValue::floating(v.as_float());
    case vx::expr::YamlValue::Kind::String:
      return YamlValue::string(v.as_string());
    case vx::expr::YamlValue::Kind::Sequence: {
      std::vector<YamlValue> items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) items.push_back(to_model_value(item));
      return YamlValue::sequence(std::move(items));
    }
    case vx::expr::YamlValue::Kind::Mapping: {
      std::vector<yaml::YamlPair> pairs;
      pairs.reserve(v.entries().size());
      for (const auto& [k, item] : v.entries()) pairs.emplace_back(to_model_value(k), to_model_value(item));
      return YamlValue::mapping(std::move(pairs));
    }
    case vx::expr::YamlValue::Kind::Tagged:
      return YamlValue::tagged(v.tag(), to_model_value(v.inner()));
  }
  return YamlValue();
}

}  // namespace vx::expr
