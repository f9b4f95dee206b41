#include "config/model/yaml_writer.h"

namespace vx::config {

void yaml_put_string(YamlValue& mapping, std::string_view key, std::string_view text) {
  mapping.put(key, YamlValue::string(std::string(text)));
}

void yaml_put_optional_string(YamlValue& mapping, std::string_view key, const std::optional<std::string>& text) {
  mapping.put(key, text ? YamlValue::string(*text) : YamlValue::null());
}

void yaml_put_bool(YamlValue& mapping, std::string_view key, bool flag) { mapping.put(key, YamlValue::boolean(flag)); }

YamlValue yaml_string_list_value(const std::vector<std::string>& list) {
  std::vector<YamlValue> items;
  items.reserve(list.size());
  for (const std::string& s : list) items.push_back(YamlValue::string(s));
  return YamlValue::sequence(std::move(items));
}

void yaml_put_string_list(YamlValue& mapping, std::string_view key, const std::vector<std::string>& list) {
  mapping.put(key, yaml_string_list_value(list));
}

void yaml_put_optional_string_list(YamlValue& mapping, std::string_view key,
                                   const std::optional<std::vector<std::string>>& list) {
  mapping.put(key, list ? yaml_string_list_value(*list) : YamlValue::null());
}

void yaml_put_u64(YamlValue& mapping, std::string_view key, std::uint64_t value) {
  mapping.put(key, YamlValue::unsigned_int(value));
}

void yaml_put_optional_u64(YamlValue& mapping, std::string_view key, std::optional<std::uint64_t> value) {
  mapping.put(key, value ? YamlValue::unsigned_int(*value) : YamlValue::null());
}

void yaml_put_i64(YamlValue& mapping, std::string_view key, std::int64_t value) {
  mapping.put(key, YamlValue::signed_int(value));
}

void yaml_put_optional_f64(YamlValue& mapping, std::string_view key, std::optional<double> value) {
  mapping.put(key, value ? YamlValue::floating(*value) : YamlValue::null());
}

YamlValue open_tagged_variant_mapping(std::string_view word) {
  YamlValue m = YamlValue::mapping();
  // A record's writer puts a few dozen keys, nulls included: room for them
  // up front rather than moving the pairs at every doubling.
  m.mutable_pairs().reserve(32);
  m.put("type", YamlValue::string(std::string(word)));
  return m;
}

YamlMapBuilder YamlMapBuilder::for_entries(std::optional<std::size_t> count) {
  YamlMapBuilder b;
  b.state_ = count && *count == 1 ? State::kAwaitingFirst : State::kMapping;
  return b;
}

void YamlMapBuilder::put_keyed(YamlValue key, YamlValue value) {
  auto& pairs = mapping_.mutable_pairs();
  auto [it, inserted] = index_.try_emplace(key.text(), pairs.size());
  if (!inserted) {
    pairs[it->second].second = std::move(value);
    return;
  }
  pairs.emplace_back(std::move(key), std::move(value));
}

void YamlMapBuilder::put_entry(Key key, YamlValue value) {
  auto key_value = [](Key& k) {
    return k.is_tag ? YamlValue::string(tag_key_text(k.text)) : YamlValue::string(std::move(k.text));
  };
  switch (state_) {
    case State::kAwaitingFirst:
      if (key.is_tag) {
        state_ = State::kTagged;
        tag_ = std::move(key.text);
        held_ = std::move(value);
        return;
      }
      state_ = State::kMapping;
      put_keyed(key_value(key), std::move(value));
      return;
    case State::kTagged:
      state_ = State::kMapping;
      put_keyed(YamlValue::string(tag_key_text(tag_)), std::move(held_));
      put_keyed(key_value(key), std::move(value));
      return;
    case State::kMapping:
      put_keyed(key_value(key), std::move(value));
      return;
  }
}

YamlValue YamlMapBuilder::finish() && {
  switch (state_) {
    case State::kAwaitingFirst: return YamlValue::mapping();
    case State::kTagged: return YamlValue::tagged(std::move(tag_), std::move(held_));
    case State::kMapping: break;
  }
  return std::move(mapping_);
}

YamlValue copy_embedded_value(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kSequence: {
      std::vector<YamlValue> items;
      items.reserve(value.items().size());
      for (const YamlValue& item : value.items()) items.push_back(copy_embedded_value(item));
      return YamlValue::sequence(std::move(items));
    }
    case YamlKind::kMapping: {
      YamlValue m = YamlValue::mapping();
      for (const YamlPair& pair : value.pairs()) m.put(copy_embedded_value(pair.first), copy_embedded_value(pair.second));
      return m;
    }
    case YamlKind::kTagged: {
      YamlMapBuilder b = YamlMapBuilder::for_entries(1);
      b.put_entry({value.text(), true}, copy_embedded_value(value.inner()));
      return std::move(b).finish();
    }
    default: {
      YamlValue copy = value;
      copy.set_mark({});
      copy.set_style(ScalarStyle::kPlain);
      return copy;
    }
  }
}

YamlValue write_group_weights(const std::optional<std::vector<std::uint32_t>>& weights) {
  if (!weights) return YamlValue::null();
  std::vector<YamlValue> items;
  items.reserve(weights->size());
  for (std::uint32_t w : *weights) items.push_back(YamlValue::unsigned_int(w));
  return YamlValue::sequence(std::move(items));
}

}  // namespace vx::config
