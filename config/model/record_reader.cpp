#include "config/model/record_reader.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <optional>
#include <span>
#include <string>

namespace vx::config {
namespace {

constexpr std::size_t kMaxFields = 64;

std::vector<std::string_view> field_names(std::span<const FieldKey> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const FieldKey& f : fields) names.push_back(f.key);
  return names;
}

}  // namespace

std::size_t match_field_key(std::span<const FieldKey> fields, std::string_view key) {
  if (key.empty()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key.empty()) return i;
    }
    return fields.size();
  }
  // Every record's keys are looked up here, most against tens of names that
  // differ in their first byte or their length: both are asked before the
  // bytes are compared.
  auto same = [&](std::string_view name) {
    return name.size() == key.size() && !name.empty() && name[0] == key[0] && name.substr(1) == key.substr(1);
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldKey& f = fields[i];
    if (same(f.key) || same(f.alt1) || same(f.alt2)) return i;
  }
  return fields.size();
}

Result<std::size_t> match_known_field_key(std::span<const FieldKey> fields, std::string_view key) {
  std::size_t field = match_field_key(fields, key);
  if (field == fields.size()) return unknown_field(key, field_names(fields));
  return field;
}

Status read_record_pairs(const std::vector<YamlPair>& pairs, const RecordSpec& spec, FieldReader read_field,
                         std::vector<const YamlPair*>* set_aside) {
  assert(spec.fields.size() <= kMaxFields);
  std::bitset<kMaxFields> seen;
  const std::size_t n = spec.fields.size();
  ReadingContext* context = ReadingContext::active();
  for (const YamlPair& pair : pairs) {
    const YamlValue& key = drop_tags(pair.first);
    std::size_t field = n;
    if (key.is_string()) {
      field = match_field_key(spec.fields, key.text());
      if (field == n) {
        if (spec.deny_unknown) return unknown_field(key.text(), field_names(spec.fields));
        if (spec.set_aside) {
          if (set_aside) set_aside->push_back(&pair);
        } else if (context) {
          context->record_unknown_key(key.text());
        }
        continue;
      }
    } else if (key.is_non_negative_integer() && (spec.integer_keys || spec.set_aside)) {
      if (spec.set_aside) {
        if (set_aside) set_aside->push_back(&pair);
        continue;
      }
      // One past 64 bits is past every field too.
      if (key.is_big_integer() || key.as_unsigned() >= n) {
        if (spec.deny_unknown) return invalid_value(key, "field index 0 <= i < " + std::to_string(n));
        if (context) context->record_unknown_key_value(key);
        continue;
      }
      field = static_cast<std::size_t>(key.as_unsigned());
    } else {
      if (context) {
        context->push_placeholder();
        context->record_error_path();
        context->pop();
      }
      return invalid_type(key, "field identifier");
    }
    if (seen.test(field)) return duplicate_field(spec.fields[field].key);
    seen.set(field);
    if (!context) {
      VX_TRY(read_field(field, pair.second));
      continue;
    }
    context->push_key_value(key);
    Status read = read_field(field, pair.second);
    if (!read.ok()) context->record_error_path();
    context->pop();
    VX_TRY(std::move(read));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.fields[i].required && !seen.test(i)) return missing_field(spec.fields[i].key);
  }
  return ok_status();
}

Status read_record(const YamlValue& value, const RecordSpec& spec, FieldReader read_field,
                   std::vector<const YamlPair*>* set_aside) {
  const YamlValue& v = drop_tags(value);
  if (v.is_mapping()) return read_record_pairs(v.pairs(), spec, read_field, set_aside);
  if (v.is_null() && spec.null_is_empty) return read_record_pairs({}, spec, read_field, set_aside);
  if (v.is_sequence() && !spec.sequence_expecting.empty()) {
    const auto& items = v.items();
    const std::size_t n = spec.fields.size();
    std::size_t given = std::min(items.size(), n);
    for (std::size_t i = 0; i < given; ++i) VX_TRY(read_at_index(i, [&] { return read_field(i, items[i]); }));
    if (items.size() < n) {
      for (std::size_t i = items.size(); i < n; ++i) {
        if (!spec.fields[i].positional_default) return invalid_length(i, spec.sequence_expecting);
      }
    }
    if (items.size() > n) {
      return invalid_length(items.size(), std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
    }
    return ok_status();
  }
  return invalid_type(v, spec.expecting);
}

Status read_key_group(std::vector<const YamlPair*>& set_aside, std::span<const FieldKey> fields,
                      FieldReader read_field) {
  std::bitset<kMaxFields> seen;
  std::vector<const YamlPair*> rest;
  rest.reserve(set_aside.size());
  for (const YamlPair* pair : set_aside) {
    const YamlValue& key = drop_tags(pair->first);
    std::size_t field = key.is_string() ? match_field_key(fields, key.text()) : fields.size();
    if (field == fields.size()) {
      rest.push_back(pair);
      continue;
    }
    if (seen.test(field)) return duplicate_field(fields[field].key);
    seen.set(field);
    VX_TRY(read_at_key(key.text(), [&] { return read_field(field, pair->second); }));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen.test(i)) return missing_field(fields[i].key);
  }
  set_aside = std::move(rest);
  return ok_status();
}

Result<EnumChoice> read_enum_choice(const YamlValue& value, const EnumSpec& spec) {
  const YamlValue& v = drop_tags(value);
  auto by_name = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (spec.names[i] == name) return spec.variant_of.empty() ? i : spec.variant_of[i];
    }
    return unknown_variant(name, spec.names);
  };
  if (v.is_string()) {
    VX_ASSIGN_OR_RETURN(std::size_t variant, by_name(v.text()));
    return EnumChoice{variant, nullptr};
  }
  if (v.is_mapping()) {
    if (v.pairs().size() != 1) return invalid_value_text("map", "map with a single key");
    const YamlValue& key = drop_tags(v.pairs().front().first);
    const YamlValue& settings = v.pairs().front().second;
    if (key.is_string()) {
      VX_ASSIGN_OR_RETURN(std::size_t variant, by_name(key.text()));
      return EnumChoice{variant, &settings};
    }
    if (key.is_non_negative_integer()) {
      if (key.is_big_integer() || key.as_unsigned() >= spec.variant_count) {
        return invalid_value(key, "variant index 0 <= i < " + std::to_string(spec.variant_count));
      }
      return EnumChoice{static_cast<std::size_t>(key.as_unsigned()), &settings};
    }
    return invalid_type(key, "variant identifier");
  }
  return invalid_type(v, "string or map");
}

Status expect_unit_settings(const EnumChoice& choice) {
  if (!choice.settings) return ok_status();
  const YamlValue& s = drop_tags(*choice.settings);
  if (s.is_null() || (s.is_mapping() && s.pairs().empty())) return ok_status();
  return invalid_type(s, "unit");
}

Result<std::size_t> read_unit_choice(const YamlValue& value, const EnumSpec& spec) {
  VX_ASSIGN_OR_RETURN(EnumChoice choice, read_enum_choice(value, spec));
  VX_TRY(expect_unit_settings(choice));
  return choice.variant;
}

Status expect_settings(const EnumChoice& choice) {
  if (choice.settings) return ok_status();
  return invalid_type_text("unit variant", "newtype variant");
}

namespace {

bool is_kept_key(const YamlValue& key) {
  const YamlValue& k = drop_tags(key);
  return k.is_string() || k.is_bool() || k.is_integer();
}

Status buffer_into(const YamlValue& value, YamlValue& out, bool check_keys);

// Items of a sequence buffered in order. With `first_index`, a failing item's
// position (counted from it) goes to the failure's path.
Result<YamlValue> buffer_value_sequence(std::span<const YamlValue> items, bool check_keys,
                                        std::optional<std::size_t> first_index = std::nullopt) {
  std::vector<YamlValue> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.emplace_back();
    auto buffer = [&] { return buffer_into(items[i], out.back(), check_keys); };
    VX_TRY(first_index ? read_at_index(*first_index + i, buffer) : buffer());
  }
  return YamlValue::sequence(std::move(out));
}

// `check_keys`: the listener-check reading also refuses keys that are no
// text, boolean or integer ("non-string key").
Status buffer_into(const YamlValue& value, YamlValue& out, bool check_keys) {
  switch (value.kind()) {
    case YamlKind::kTagged:
      return tagged_enum_input();
    case YamlKind::kSequence: {
      VX_ASSIGN_OR_RETURN(out, buffer_value_sequence(value.items(), check_keys));
      break;
    }
    case YamlKind::kMapping: {
      std::vector<YamlPair> pairs;
      pairs.reserve(value.pairs().size());
      for (const YamlPair& pair : value.pairs()) {
        // The key is read before its value step asks for its text, so a
        // tagged key fails for its tag whatever it holds.
        if (pair.first.is_tagged()) return tagged_enum_input();
        if (check_keys && !is_kept_key(pair.first)) return non_string_key();
        pairs.emplace_back(YamlValue(), YamlValue());
        VX_TRY(buffer_into(pair.first, pairs.back().first, check_keys));
        VX_TRY(buffer_into(pair.second, pairs.back().second, check_keys));
      }
      out = YamlValue::mapping(std::move(pairs));
      break;
    }
    default:
      out = value;
      return ok_status();
  }
  out.set_mark(value.mark());
  return ok_status();
}

enum class EntryKey { kKind, kBody };

// One key of a tagged entry's mapping: the kind key ("type", untagged), or a
// key of the body, buffered into `*buffered` when given (else only checked,
// for a key the caller moves); a key carrying a tag is refused.
Result<EntryKey> read_tagged_entry_key(const YamlValue& key, YamlValue* buffered, bool check_keys) {
  if (key.is_tagged()) return tagged_enum_input();
  if (key.is_string() && key.text() == "type") return EntryKey::kKind;
  if (buffered) {
    VX_TRY(buffer_into(key, *buffered, check_keys));
  } else {
    YamlValue unused;
    VX_TRY(buffer_into(key, unused, check_keys));
  }
  return EntryKey::kBody;
}

}  // namespace

Result<YamlValue> buffer_value(const YamlValue& value) {
  YamlValue out;
  VX_TRY(buffer_into(value, out, ReadingContext::active() != nullptr));
  return out;
}

Result<TaggedEntry> read_tagged_entry(const YamlValue& entry, std::string_view enum_name, KindMatcher match_kind) {
  ReadingContext* context = ReadingContext::active();
  const bool check_keys = context != nullptr;
  if (entry.is_mapping()) {
    std::vector<YamlPair> body;
    body.reserve(entry.pairs().size());
    bool have_kind = false;
    TaggedEntry out;
    for (const YamlPair& pair : entry.pairs()) {
      if (check_keys && !pair.first.is_tagged() && !is_kept_key(pair.first)) {
        context->push_placeholder();
        context->record_error_path();
        context->pop();
        return non_string_key();
      }
      YamlValue key;
      Result<EntryKey> which = read_tagged_entry_key(pair.first, &key, check_keys);
      if (!which.ok()) return read_at_key_value(pair.first, [&]() -> Status { return std::move(which).error(); }).error();
      if (which.value() == EntryKey::kKind) {
        if (have_kind) return duplicate_field("type");
        VX_ASSIGN_OR_RETURN(out.variant, read_at_key("type", [&] { return match_kind(pair.second); }));
        have_kind = true;
        continue;
      }
      body.emplace_back(std::move(key), YamlValue());
      VX_TRY(read_at_key_value(pair.first, [&]() -> Status {
        return buffer_into(pair.second, body.back().second, check_keys);
      }));
    }
    if (!have_kind) return missing_field("type");
    out.body = YamlValue::mapping(std::move(body));
    out.body.set_mark(entry.mark());
    return out;
  }
  if (entry.is_sequence()) {
    const auto& items = entry.items();
    if (items.empty()) return missing_field("type");
    TaggedEntry out;
    VX_ASSIGN_OR_RETURN(out.variant, read_at_index(0, [&] { return match_kind(items.front()); }));
    VX_ASSIGN_OR_RETURN(out.body, buffer_value_sequence(std::span(items).subspan(1), check_keys, 1));
    out.body.set_mark(entry.mark());
    return out;
  }
  return invalid_type(entry, "internally tagged enum " + std::string(enum_name));
}

namespace {

bool has_tag(const YamlValue& v) {
  switch (v.kind()) {
    case YamlKind::kTagged: return true;
    case YamlKind::kSequence:
      for (const YamlValue& item : v.items()) {
        if (has_tag(item)) return true;
      }
      return false;
    case YamlKind::kMapping:
      for (const YamlPair& pair : v.pairs()) {
        if (has_tag(pair.first) || has_tag(pair.second)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

Result<TaggedEntry> read_tagged_entry(YamlValue&& entry, std::string_view enum_name, KindMatcher match_kind) {
  // The listener-check reading walks the entry where it stands.
  if (ReadingContext::active()) return read_tagged_entry(static_cast<const YamlValue&>(entry), enum_name, match_kind);
  if (entry.is_mapping()) {
    auto& pairs = entry.mutable_pairs();
    std::vector<YamlPair> body;
    body.reserve(pairs.size());
    bool have_kind = false;
    TaggedEntry out;
    for (YamlPair& pair : pairs) {
      // Keys other than "type" are rare beyond texts: checked, then moved.
      const bool plain_key = pair.first.is_string() && pair.first.text() != "type";
      if (!plain_key) {
        VX_ASSIGN_OR_RETURN(EntryKey which, read_tagged_entry_key(pair.first, nullptr, false));
        if (which == EntryKey::kKind) {
          if (have_kind) return duplicate_field("type");
          VX_ASSIGN_OR_RETURN(out.variant, match_kind(pair.second));
          have_kind = true;
          continue;
        }
      }
      if (has_tag(pair.second)) return tagged_enum_input();
      body.push_back(std::move(pair));
    }
    if (!have_kind) return missing_field("type");
    SourceMark mark = entry.mark();
    out.body = YamlValue::mapping(std::move(body));
    out.body.set_mark(mark);
    return out;
  }
  if (entry.is_sequence()) {
    auto& items = entry.mutable_items();
    if (items.empty()) return missing_field("type");
    TaggedEntry out;
    VX_ASSIGN_OR_RETURN(out.variant, match_kind(items.front()));
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (has_tag(items[i])) return tagged_enum_input();
    }
    items.erase(items.begin());
    SourceMark mark = entry.mark();
    out.body = YamlValue::sequence(std::move(items));
    out.body.set_mark(mark);
    return out;
  }
  return read_tagged_entry(static_cast<const YamlValue&>(entry), enum_name, match_kind);
}

Result<std::size_t> match_kind_text(const YamlValue& kind, FunctionRef<Result<std::size_t>(std::string_view)> match_text) {
  const YamlValue& v = drop_tags(kind);
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  return match_text(v.text());
}

Result<std::size_t> match_kind_name(const YamlValue& kind, std::span<const std::string_view> names,
                                    std::span<const std::size_t> variant_of) {
  return match_kind_text(kind, [&](std::string_view text) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return variant_of.empty() ? i : variant_of[i];
    }
    return unknown_variant(text, names);
  });
}

}  // namespace vx::config
