#pragma once
// Table-driven record readers on top of JsonReader: a record is declared once
// as a table of fields and read from an object (members in any order) or from
// an array of its member values in declaration order, with the data-model messages
// ("missing field `url`", "duplicate field `port`", "unknown field `x`,
// expected `a` or `b`", "invalid length 1, expected struct Lease with 2 elements").
//
// Usage:
//   struct Lease { std::string id; std::uint16_t port = 0; std::optional<std::string> note;
//                  std::vector<std::string> tags; };
//   const vx::json::RecordSpec<Lease>& lease_spec() {
//     static const vx::json::RecordSpec<Lease> spec{"Lease", {
//         vx::json::required("id", &Lease::id),
//         vx::json::required("port", &Lease::port),
//         vx::json::optional("note", &Lease::note),      // absent or null: no value
//         vx::json::defaulted("tags", &Lease::tags),     // absent: the member's initial value
//     }, vx::json::UnknownMembers::kRefuse};
//     return spec;
//   }
//   vx::Result<Lease> lease = vx::json::read_record(text, lease_spec());
//   // inside a bigger reading: bool ok = vx::json::read_record(reader, lease_spec(), lease);
//
// A record type may also provide `json_record_spec(vx::json::JsonTag<T>)`
// (found by argument-dependent lookup); it then reads as a field, in lists,
// maps and optionals without naming its spec. Enums likewise provide
// `json_enum_spec(vx::json::JsonTag<T>)`.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_reader.h"

namespace vx::json {

template <typename T>
struct JsonTag {};

// ---- Values ----
// ValueReader<T>::read(JsonReader&, T&) reads one value of T.
template <typename T>
struct ValueReader;

template <typename Record>
struct RecordSpec;
template <typename T>
struct EnumSpec;

template <typename Record>
bool read_record(JsonReader& reader, const RecordSpec<Record>& spec, Record& out);
template <typename T>
bool read_enum(JsonReader& reader, const EnumSpec<T>& spec, T& out);

template <>
struct ValueReader<bool> {
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out); }
};
template <typename Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
struct ValueReader<Int> {
  static bool read(JsonReader& r, Int& out) { return r.read(out); }
};
template <>
struct ValueReader<double> {
  static bool read(JsonReader& r, double& out) { return r.read_f64(out); }
};
template <>
struct ValueReader<float> {
  static bool read(JsonReader& r, float& out) { return r.read(out); }
};
template <>
struct ValueReader<UnboundedCount> {
  static bool read(JsonReader& r, UnboundedCount& out) { return r.read_unbounded_unsigned(out); }
};
template <>
struct ValueReader<std::string> {
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out); }
};
template <>
struct ValueReader<nlohmann::ordered_json> {
  static bool read(JsonReader& r, nlohmann::ordered_json& out) { return r.read_value(out); }
};

// null gives no value; a present value is a "?" step of the reading path.
template <typename T>
struct ValueReader<std::optional<T>> {
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek() == JsonKind::kNull) {
      out.reset();
      return r.read_null();
    }
    T value{};
    r.enter_wrapped();
    const bool ok = ValueReader<T>::read(r, value);
    r.leave();
    if (ok) out = std::move(value);
    return ok;
  }
};

template <typename T>
struct ValueReader<std::vector<T>> {
  static bool read(JsonReader& r, std::vector<T>& out) {
    if (!r.begin_array("a sequence")) return false;
    out.clear();
    for (std::size_t i = 0; r.next_element(); ++i) {
      r.enter_element(i);
      T value{};
      const bool ok = ValueReader<T>::read(r, value);
      r.leave();
      if (!ok) return false;
      out.push_back(std::move(value));
    }
    return !r.failed();
  }
};

// A repeated key replaces the earlier value.
template <typename T>
struct ValueReader<std::map<std::string, T>> {
  static bool read(JsonReader& r, std::map<std::string, T>& out) {
    if (!r.begin_object("a map")) return false;
    out.clear();
    std::string_view key_view;
    while (r.next_key(key_view)) {
      std::string key(key_view);
      r.enter_member(key);
      T value{};
      const bool ok = ValueReader<T>::read(r, value);
      r.leave();
      if (!ok) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return !r.failed();
  }
};

// A string-keyed map that keeps document order; a repeated key replaces the
// earlier value in the earlier place.
template <typename T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

template <typename T>
struct ValueReader<std::vector<std::pair<std::string, T>>> {
  static bool read(JsonReader& r, OrderedMap<T>& out) {
    if (!r.begin_object("a map")) return false;
    out.clear();
    std::unordered_map<std::string, std::size_t> index;
    std::string_view key_view;
    while (r.next_key(key_view)) {
      std::string key(key_view);
      r.enter_member(key);
      T value{};
      const bool ok = ValueReader<T>::read(r, value);
      r.leave();
      if (!ok) return false;
      auto [it, added] = index.try_emplace(key, out.size());
      if (added) out.emplace_back(std::move(key), std::move(value));
      else out[it->second].second = std::move(value);
    }
    return !r.failed();
  }
};

template <typename T>
  requires requires { json_record_spec(JsonTag<T>{}); }
struct ValueReader<T> {
  static bool read(JsonReader& r, T& out) { return read_record(r, json_record_spec(JsonTag<T>{}), out); }
};

template <typename T>
  requires requires { json_enum_spec(JsonTag<T>{}); }
struct ValueReader<T> {
  static bool read(JsonReader& r, T& out) { return read_enum(r, json_enum_spec(JsonTag<T>{}), out); }
};

// ---- Records ----
enum class Presence {
  kRequired,   // absent: "missing field `k`"
  kOptional,   // absent from an object: left as is; the array form still needs it
  kDefaulted,  // absent from either form: left as is (the member's initial value)
};

enum class UnknownMembers {
  kSkip,      // read over (still checked for syntax and nesting)
  kRefuse,    // "unknown field `k`, expected ..."
  kCallback,  // RecordSpec::on_unknown decides; an unread value is then skipped
};

template <typename Record>
struct Field {
  std::string_view name;
  Presence presence = Presence::kRequired;
  std::function<bool(JsonReader&, Record&)> read;
};

template <typename Record>
struct RecordSpec {
  std::string_view name;  // messages say "struct <name>"
  std::vector<Field<Record>> fields;
  UnknownMembers unknown = UnknownMembers::kSkip;
  // For kCallback: called with the reader just before the member's value; it
  // may read or skip the value, or leave it to be skipped. False fails the read
  // (record the fault with reader.fail... first).
  std::function<bool(JsonReader&, std::string_view key)> on_unknown;
  // Whether the array form ([v1, v2, ...]) is accepted.
  bool array_form = true;
  // For kCallback, in place of on_unknown: the same, with the record being
  // read (to keep the member in the record itself, as a map of extras).
  std::function<bool(JsonReader&, std::string_view key, Record&)> on_unknown_member;
  // Whether a key given twice is refused also when the record does not
  // define it, inside a skipped member's value too ("duplicate field `k`").
  bool refuse_repeated_keys = false;
  // A listed member given twice: kRefuse fails ("duplicate field `k`");
  // either keep-later value reads the last occurrence alone, as the
  // object's JSON reading keeps it, the earlier ones skipped unread
  // whatever they hold.
  DuplicateMembers repeated_fields = DuplicateMembers::kRefuse;

  std::string expected() const { return "struct " + std::string(name); }
  std::vector<std::string_view> field_names() const {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    return names;
  }
};

namespace detail {
template <typename Record, typename T, typename Reader>
Field<Record> member_field(std::string_view name, Presence presence, T Record::*member, Reader reader) {
  return Field<Record>{name, presence, [member, reader](JsonReader& r, Record& rec) { return reader(r, rec.*member); }};
}
template <typename T>
bool read_value_of(JsonReader& r, T& out) {
  return ValueReader<T>::read(r, out);
}
}  // namespace detail

// Fields bound to a member, read with ValueReader<T> or with `reader`
// (any callable bool(JsonReader&, T&)).
template <typename Record, typename T>
Field<Record> required(std::string_view name, T Record::*member) {
  return detail::member_field(name, Presence::kRequired, member, &detail::read_value_of<T>);
}
template <typename Record, typename T, typename Reader>
Field<Record> required(std::string_view name, T Record::*member, Reader reader) {
  return detail::member_field(name, Presence::kRequired, member, std::move(reader));
}
template <typename Record, typename T>
Field<Record> optional(std::string_view name, std::optional<T> Record::*member) {
  return detail::member_field(name, Presence::kOptional, member, &detail::read_value_of<std::optional<T>>);
}
template <typename Record, typename T, typename Reader>
Field<Record> optional(std::string_view name, std::optional<T> Record::*member, Reader reader) {
  return detail::member_field(name, Presence::kOptional, member, std::move(reader));
}
template <typename Record, typename T>
Field<Record> defaulted(std::string_view name, T Record::*member) {
  return detail::member_field(name, Presence::kDefaulted, member, &detail::read_value_of<T>);
}
template <typename Record, typename T, typename Reader>
Field<Record> defaulted(std::string_view name, T Record::*member, Reader reader) {
  return detail::member_field(name, Presence::kDefaulted, member, std::move(reader));
}

namespace detail {
// How often each of `names` stands as a member of the object whose '{' the
// reader has just passed, read by a scan of its own over the same text that
// keeps no fault; an object that is no JSON counts every name without end,
// so its reading skips each member up to the fault and meets it there.
std::vector<std::size_t> listed_member_counts(const JsonReader& r, const std::vector<std::string_view>& names);
}  // namespace detail

template <typename Record>
bool read_record(JsonReader& r, const RecordSpec<Record>& spec, Record& out) {
  const JsonKind kind = r.peek();
  if (kind != JsonKind::kObject && !(kind == JsonKind::kArray && spec.array_form)) {
    return r.invalid_type(spec.expected());
  }
  JsonKind opened = kind;
  if (!r.begin_object_or_array(opened, {})) return false;
  const std::size_t count = spec.fields.size();

  if (opened == JsonKind::kArray) {
    bool closed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& field = spec.fields[i];
      if (!closed) {
        if (r.next_element()) {
          r.enter_element(i);
          const bool ok = field.read(r, out);
          r.leave();
          if (!ok) return false;
          continue;
        }
        if (r.failed()) return false;
        closed = true;
      }
      if (field.presence != Presence::kDefaulted) {
        return r.fail("invalid length " + std::to_string(i) + ", expected " + spec.expected() + " with " +
                      std::to_string(count) + (count == 1 ? " element" : " elements"));
      }
    }
    return closed || r.end_array(count);
  }

  std::vector<bool> seen(count, false);
  // With a later occurrence kept: how many times each listed member still
  // comes in this object, counted by a scan ahead that reads nothing.
  std::vector<std::size_t> to_come;
  if (spec.repeated_fields != DuplicateMembers::kRefuse) {
    to_come = detail::listed_member_counts(r, spec.field_names());
  }
  std::vector<std::string> unknown_seen;
  std::string_view key;
  while (r.next_key(key)) {
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (spec.fields[i].name == key) {
        index = i;
        break;
      }
    }
    if (index == count) {
      if (spec.refuse_repeated_keys) {
        if (std::find(unknown_seen.begin(), unknown_seen.end(), key) != unknown_seen.end()) {
          return r.fail_at_key("duplicate field `" + std::string(key) + "`");
        }
        unknown_seen.emplace_back(key);
      }
      switch (spec.unknown) {
        case UnknownMembers::kRefuse:
          return r.fail_at_key(unknown_field_message(key, spec.field_names()));
        case UnknownMembers::kCallback:
          if (spec.on_unknown_member) {
            if (!spec.on_unknown_member(r, key, out)) {
              if (!r.failed()) r.fail_at_key(unknown_field_message(key, spec.field_names()));
              return false;
            }
          } else if (spec.on_unknown && !spec.on_unknown(r, key)) {
            if (!r.failed()) r.fail_at_key(unknown_field_message(key, spec.field_names()));
            return false;
          }
          [[fallthrough]];
        case UnknownMembers::kSkip:
          if (r.member_value_pending()) {
            if (spec.refuse_repeated_keys) {
              nlohmann::ordered_json skipped;
              if (!r.read_value(skipped, DuplicateMembers::kRefuse)) return false;
            } else if (!r.skip_value()) {
              return false;
            }
          }
          continue;
      }
    }
    const auto& field = spec.fields[index];
    if (!to_come.empty() && to_come[index] > 1) {
      --to_come[index];
      seen[index] = true;
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[index] && to_come.empty()) return r.fail_at_key("duplicate field `" + std::string(field.name) + "`");
    seen[index] = true;
    r.enter_member(field.name);
    const bool ok = field.read(r, out);
    r.leave();
    if (!ok) return false;
  }
  if (r.failed()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i] && spec.fields[i].presence == Presence::kRequired) {
      return r.fail("missing field `" + std::string(spec.fields[i].name) + "`");
    }
  }
  return true;
}

// ---- Enums (externally tagged: "Name" or {"Name": payload}) ----
template <typename T>
struct Variant {
  std::string_view name;
  bool unit = true;
  // Unit variants: sets the value (the reader is not touched). Newtype
  // variants: reads the payload into the value.
  std::function<bool(JsonReader&, T&)> read;
};

template <typename T>
struct EnumSpec {
  std::string_view name;
  std::vector<Variant<T>> variants;

  std::vector<std::string_view> variant_names() const {
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const auto& v : variants) names.push_back(v.name);
    return names;
  }
};

template <typename T>
Variant<T> unit_variant(std::string_view name, T value) {
  return Variant<T>{name, true, [value](JsonReader&, T& out) {
                      out = value;
                      return true;
                    }};
}
// `make(T&, P&&)` builds the value from the payload, read as a P.
template <typename T, typename P, typename Make>
Variant<T> newtype_variant(std::string_view name, Make make) {
  return Variant<T>{name, false, [make](JsonReader& r, T& out) {
                      P payload{};
                      if (!ValueReader<P>::read(r, payload)) return false;
                      make(out, std::move(payload));
                      return true;
                    }};
}

template <typename T>
bool read_enum(JsonReader& r, const EnumSpec<T>& spec, T& out) {
  std::string name;
  bool object_form = false;
  if (!r.begin_variant(name, object_form)) return false;
  const Variant<T>* variant = nullptr;
  for (const auto& v : spec.variants) {
    if (v.name == name) {
      variant = &v;
      break;
    }
  }
  if (variant == nullptr) return r.fail(unknown_variant_message(name, spec.variant_names()));
  if (!object_form) {
    if (!variant->unit) return r.fail_at_key("invalid type: unit variant, expected newtype variant");
    return variant->read(r, out);
  }
  if (variant->unit) {
    if (!r.read_null("unit") || !variant->read(r, out)) return false;
  } else {
    r.enter_wrapped();
    const bool ok = variant->read(r, out);
    r.leave();
    if (!ok) return false;
  }
  return r.end_variant();
}

// ---- Untagged enums: the JSON type of the value picks the variant ----
// A pull reader cannot take a value back, so each variant names the kinds of
// value it takes and reads only those; a value no variant takes is read over
// and refused with "data did not match any variant of untagged enum <name>".
template <typename T>
struct UntaggedVariant {
  std::vector<JsonKind> kinds;
  std::function<bool(JsonReader&, T&)> read;
};

template <typename T>
struct UntaggedSpec {
  std::string_view name;
  std::vector<UntaggedVariant<T>> variants;  // tried in this order
};

std::string untagged_mismatch_message(std::string_view name);

template <typename T>
bool read_untagged(JsonReader& r, const UntaggedSpec<T>& spec, T& out) {
  const JsonKind kind = r.peek();
  if (r.failed()) return false;
  for (const auto& variant : spec.variants) {
    if (std::find(variant.kinds.begin(), variant.kinds.end(), kind) != variant.kinds.end()) return variant.read(r, out);
  }
  // A byte that starts no value gets its syntax message from skip_value.
  if (!r.skip_value()) return false;
  return r.fail(untagged_mismatch_message(spec.name));
}

// ---- Members kept as they are ----
// For UnknownMembers::kCallback: every member no field names goes, value
// unchanged (numbers keep their class), into `member`, an ordered map, in
// document order. A repeated key keeps its later value in the earlier place
// once merge_repeated_keys has run over the map after the record's reading.
template <typename Record>
std::function<bool(JsonReader&, std::string_view, Record&)> keep_unknown_members(
    OrderedMap<nlohmann::ordered_json> Record::*member) {
  return [member](JsonReader& r, std::string_view key, Record& out) {
    auto& kept = out.*member;
    kept.emplace_back(std::string(key), nlohmann::ordered_json());
    r.enter_member(key);
    const bool ok = r.read_value(kept.back().second);
    r.leave();
    return ok;
  };
}

// Later value, earlier place; linear in the size of the map.
template <typename T>
void merge_repeated_keys(OrderedMap<T>& map) {
  if (map.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(map.size());
  std::vector<bool> drop(map.size(), false);
  bool repeated = false;
  for (std::size_t i = 0; i < map.size(); ++i) {
    auto [it, added] = first.try_emplace(map[i].first, i);
    if (added) continue;
    map[it->second].second = std::move(map[i].second);
    drop[i] = repeated = true;
  }
  if (!repeated) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) map[kept] = std::move(map[i]);
    ++kept;
  }
  map.resize(kept);
}

// ---- Whole documents ----
// Reads one document with `read(JsonReader&, T&)`; only white space may follow.
template <typename T, typename Read>
vx::Result<T> read_json_with(std::string_view text, Read&& read, JsonReaderOptions options = {},
                             std::string error_code = "invalid_json") {
  JsonReader reader(text, options);
  T value{};
  if (!read(reader, value) || !reader.finish()) return reader.error().to_error(std::move(error_code));
  return value;
}

template <typename T>
vx::Result<T> read_json(std::string_view text, JsonReaderOptions options = {}, std::string error_code = "invalid_json") {
  return read_json_with<T>(text, &detail::read_value_of<T>, options, std::move(error_code));
}

template <typename Record>
vx::Result<Record> read_record(std::string_view text, const RecordSpec<Record>& spec, JsonReaderOptions options = {},
                               std::string error_code = "invalid_json") {
  return read_json_with<Record>(
      text, [&spec](JsonReader& r, Record& out) { return read_record(r, spec, out); }, options, std::move(error_code));
}

// Reading from an in-memory value gives the same messages, without a position
// (and with the value wording of JsonReaderOptions::value_source). The value
// is written out and read back by the one reader, so the rules (nesting
// budget included) are exactly those of text.
JsonError read_from_value(const nlohmann::ordered_json& value, const std::function<bool(JsonReader&)>& read,
                          JsonReaderOptions options = {});

template <typename T, typename Read>
vx::Result<T> read_value_with(const nlohmann::ordered_json& value, Read&& read, JsonReaderOptions options = {},
                              std::string error_code = "invalid_json") {
  T out{};
  JsonError error = read_from_value(value, [&](JsonReader& r) { return read(r, out); }, options);
  if (!error.description.empty()) return error.to_error(std::move(error_code));
  return out;
}

template <typename Record>
vx::Result<Record> read_record_from_value(const nlohmann::ordered_json& value, const RecordSpec<Record>& spec,
                               JsonReaderOptions options = {}, std::string error_code = "invalid_json") {
  return read_value_with<Record>(
      value, [&spec](JsonReader& r, Record& out) { return read_record(r, spec, out); }, options, std::move(error_code));
}

}  // namespace vx::json
