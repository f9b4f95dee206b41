#include "config/model/reading_context.h"

#include "config/model/read_error.h"

namespace vx::config {

thread_local ReadingContext* ReadingContext::active_ = nullptr;

namespace {

bool is_kept_key(const YamlValue& key) {
  return key.is_string() || key.is_bool() || key.is_integer();
}

void append_scalar_key(std::string& out, const YamlValue& key) {
  if (key.is_bool()) {
    out += key.as_bool() ? "true" : "false";
  } else {
    out += integer_text(key);
  }
}

}  // namespace

Error non_string_key() { return read_error("non-string key"); }

void ReadingContext::push_key_value(const YamlValue& key) {
  const YamlValue& k = drop_tags(key);
  if (k.is_string()) {
    push_key(k.text());
  } else if (k.is_bool() || k.is_integer()) {
    path_.push_back({Element::kScalarKey, {}, 0, &k});
  } else {
    push_placeholder();
  }
}

std::string ReadingContext::format_key_path() const {
  std::string out;
  for (const Element& e : path_) {
    if (e.kind == Element::kIndex) {
      out += '[';
      out += std::to_string(e.index);
      out += ']';
      continue;
    }
    if (!out.empty()) out += '.';
    switch (e.kind) {
      case Element::kKey: out += e.key; break;
      case Element::kScalarKey: append_scalar_key(out, *e.scalar); break;
      default: out += '?'; break;
    }
  }
  return out;
}

std::string ReadingContext::error_path_text() const {
  if (path_.empty()) return ".";
  return format_key_path();
}

void ReadingContext::record_unknown_key(std::string_view key) {
  push_key(key);
  unknown_keys_->push_back(format_key_path());
  pop();
}

void ReadingContext::record_unknown_key_value(const YamlValue& key) {
  push_key_value(key);
  unknown_keys_->push_back(format_key_path());
  pop();
}

void ReadingContext::record_error_path() {
  if (!error_path_) error_path_ = error_path_text();
}

namespace {

Status check_keys_in(ReadingContext& context, const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (v.is_sequence()) {
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      const YamlValue& item = drop_tags(v.items()[i]);
      if (!item.is_sequence() && !item.is_mapping()) continue;
      context.push_index(i);
      Status s = check_keys_in(context, v.items()[i]);
      if (!s.ok()) context.record_error_path();
      context.pop();
      VX_TRY(std::move(s));
    }
    return ok_status();
  }
  if (!v.is_mapping()) return ok_status();
  for (const YamlPair& pair : v.pairs()) {
    const YamlValue& key = drop_tags(pair.first);
    context.push_key_value(key);
    Status s = is_kept_key(key) ? check_keys_in(context, pair.second) : Status(non_string_key());
    if (!s.ok()) context.record_error_path();
    context.pop();
    VX_TRY(std::move(s));
  }
  return ok_status();
}

}  // namespace

bool holds_non_string_key(const YamlValue& value) {
  const YamlValue* v = &value;
  while (v->is_tagged()) v = &v->inner();
  if (v->is_sequence()) {
    for (const YamlValue& item : v->items()) {
      if (!item.is_sequence() && !item.is_mapping() && !item.is_tagged()) continue;
      if (holds_non_string_key(item)) return true;
    }
  } else if (v->is_mapping()) {
    for (const YamlPair& pair : v->pairs()) {
      // A kept key is a scalar, so nothing inside it needs a look.
      if (!is_kept_key(drop_tags(pair.first))) return true;
      const YamlValue& value_of = pair.second;
      if (!value_of.is_sequence() && !value_of.is_mapping() && !value_of.is_tagged()) continue;
      if (holds_non_string_key(value_of)) return true;
    }
  }
  return false;
}

Status check_held_keys(const YamlValue& value) {
  ReadingContext* context = ReadingContext::active();
  if (!context) return ok_status();
  // The path is built only for the one walk that fails.
  if (!holds_non_string_key(value)) return ok_status();
  return check_keys_in(*context, value);
}

}  // namespace vx::config
