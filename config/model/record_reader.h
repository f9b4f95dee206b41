#pragma once
// The table-driven record reader every configuration reader is written on.
//
// A record is a RecordSpec (its expecting text and a FieldKey table in
// declared order, with second spellings, required fields and the fields that
// may be left off the end of the sequence form) plus one callback that reads
// the value of field N. read_record() does the rest the same way everywhere:
// key tags dropped, keys matched byte for byte, unknown text keys skipped (or
// set aside for key groups), integer keys selecting a position where the
// record allows it, other keys refused ("field identifier"), repeats refused
// before the value is looked at ("duplicate field" naming the first
// spelling), then missing required fields in declared order, and the
// sequence form with its two length messages.
//
// Also here: enumerations written as a string or a single-key mapping
// (read_enum_choice), untagged values tried shape by shape (read_untagged),
// and the tagged-entry mechanism keyed by "type" (read_tagged_entry) with
// its buffering, which refuses YAML tags anywhere in an entry body.
//
// Under an active ReadingContext (reading_context.h) these readers also keep
// the key path of what they read, record the path of a failure, list the
// unknown keys they skip and refuse non-string keys in buffered values; a
// reader written on them needs nothing of its own for that.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/model/read_error.h"
#include "config/model/reading_context.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

// A non-owning callable reference (the callbacks never outlive the call).
template <typename Signature>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Stores a reader's value into a field, or passes its error on.
template <typename T, typename U>
Status assign(T& target, Result<U> result) {
  if (!result.ok()) return std::move(result).error();
  target = std::move(result).value();
  return ok_status();
}

struct FieldKey {
  std::string_view key;  // the spelling that messages name
  std::string_view alt1{};
  std::string_view alt2{};
  bool required = false;
  // In the sequence form, a field that may be missing from the end.
  bool positional_default = false;
};

struct RecordSpec {
  std::string_view expecting;  // "struct TunConfig"; used for a value of the wrong kind
  std::span<const FieldKey> fields;
  bool integer_keys = false;  // a non-negative integer key selects the field at that position
  bool set_aside = false;     // unknown text and integer keys are kept for key groups
  // Non-empty: the sequence form is allowed; too few elements name this text
  // ("struct InboundUser with 8 elements").
  std::string_view sequence_expecting{};
  // A null value reads as an empty mapping (most records); otherwise refused.
  bool null_is_empty = true;
  // Unknown text keys fail ("unknown field `k`, expected one of ...") and an
  // integer key past the last field fails ("field index 0 <= i < N").
  bool deny_unknown = false;
};

using FieldReader = FunctionRef<Status(std::size_t field, const YamlValue& value)>;

// Field index of a key text, or fields.size() for none.
std::size_t match_field_key(std::span<const FieldKey> fields, std::string_view key);
// Field index of a key text, or the unknown-field error naming every field.
Result<std::size_t> match_known_field_key(std::span<const FieldKey> fields, std::string_view key);

// Reads a record from a value: tags dropped; a mapping by keys, a sequence by
// position (when allowed), null as an empty mapping (when allowed); anything
// else "invalid type: <found>, expected <expecting>". Entries that the key
// table sets aside are appended to *set_aside in document order.
Status read_record(const YamlValue& value, const RecordSpec& spec, FieldReader read_field,
                   std::vector<const YamlPair*>* set_aside = nullptr);

// The pairs of one mapping by keys only (the caller has settled the value's kind).
Status read_record_pairs(const std::vector<YamlPair>& pairs, const RecordSpec& spec, FieldReader read_field,
                         std::vector<const YamlPair*>* set_aside = nullptr);

// A key group reading its entries out of the set-aside list: entries whose
// key is a text naming one of its fields are read and removed; the others stay.
Status read_key_group(std::vector<const YamlPair*>& set_aside, std::span<const FieldKey> fields,
                      FieldReader read_field);

// Enumerations written as a name or as a mapping with one entry from the name
// (or its index) to the settings.
struct EnumChoice {
  std::size_t variant = 0;
  const YamlValue* settings = nullptr;  // null for a bare name
};
struct EnumSpec {
  std::span<const std::string_view> names;  // accepted spellings, in message order
  std::span<const std::size_t> variant_of;  // variant of each spelling
  std::size_t variant_count = 0;
};
Result<EnumChoice> read_enum_choice(const YamlValue& value, const EnumSpec& spec);
// A unit alternative: no settings, or a null or empty mapping.
Status expect_unit_settings(const EnumChoice& choice);
// An alternative that needs settings refuses its bare name.
Status expect_settings(const EnumChoice& choice);
// An enumeration none of whose alternatives carries settings: its variant.
Result<std::size_t> read_unit_choice(const YamlValue& value, const EnumSpec& spec);
// The same for an enumeration E whose spellings name its values in order.
template <typename E>
Result<E> read_unit_enum(const YamlValue& value, std::span<const std::string_view> names) {
  Result<std::size_t> r = read_unit_choice(value, EnumSpec{names, {}, names.size()});
  if (!r.ok()) return std::move(r).error();
  return static_cast<E>(r.value());
}

// A sequence ("a sequence"; null refused) whose items `read` turns into T,
// in order; the first failing item ends the reading.
template <typename T, typename Read>
Result<std::vector<T>> read_sequence_with(const YamlValue& value, Read read) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    Result<T> r = read_at_index(i, [&] { return read(v.items()[i]); });
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// An optional value: a null written without a tag is none, anything else
// goes to `read`.
template <typename T, typename Read>
Result<std::optional<T>> read_optional_with(const YamlValue& value, Read read) {
  if (is_plain_null(value)) return std::optional<T>();
  Result<T> r = read(value);
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// Tries each shape in order on a buffered value; the first that succeeds
// wins, otherwise "data did not match any variant of untagged enum <type_name>".
template <typename T, typename... Shapes>
Result<T> read_untagged(std::string_view type_name, Shapes&&... shapes) {
  // The shapes read a buffered value: no paths or unknown keys inside it.
  HeldContentScope held;
  std::optional<Result<T>> found;
  auto attempt = [&](auto& shape) {
    Result<T> r = shape();
    if (!r.ok()) return false;
    found.emplace(std::move(r));
    return true;
  };
  if ((attempt(shapes) || ...)) return std::move(*found);
  return untagged_no_match(type_name);
}

// A copy of a value that refuses YAML tags at any depth with
// "untagged and internally tagged enums do not support enum input".
Result<YamlValue> buffer_value(const YamlValue& value);

// One tagged enumeration: its name ("OutboundProxyProtocol") and a matcher
// that turns the kind value (tags not yet dropped) into a variant number.
using KindMatcher = FunctionRef<Result<std::size_t>(const YamlValue& kind)>;

struct TaggedEntry {
  std::size_t variant = 0;
  YamlValue body;  // buffered mapping (pairs other than "type") or sequence (elements after the kind)
};

// Reads an entry whose kind is named by its "type" key (or the first element
// of a sequence entry) and buffers the body for the variant reader.
Result<TaggedEntry> read_tagged_entry(const YamlValue& entry, std::string_view enum_name, KindMatcher match_kind);
// The same, moving the body out of an entry the caller no longer needs.
Result<TaggedEntry> read_tagged_entry(YamlValue&& entry, std::string_view enum_name, KindMatcher match_kind);

// The usual kind matcher: tags dropped, a text required ("variant
// identifier"), exact match against names (several spellings may share a
// variant through variant_of); unknown names list every spelling.
Result<std::size_t> match_kind_name(const YamlValue& kind, std::span<const std::string_view> names,
                                    std::span<const std::size_t> variant_of = {});
// A kind matcher over a matcher of the kind's text: tags dropped, a text
// required ("variant identifier"), then `match_text`.
Result<std::size_t> match_kind_text(const YamlValue& kind, FunctionRef<Result<std::size_t>(std::string_view)> match_text);

}  // namespace vx::config
