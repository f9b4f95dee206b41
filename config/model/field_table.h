#pragma once
// One table per record: each row holds a field's key, the member it fills,
// how its value is read and how it is written back. The record reader takes
// the keys in row order and calls the row by its position; the writer puts
// the rows in the same order. So a key, its reader and its writer stand on
// one line and cannot be moved apart.
//
//   constexpr auto kFields = field_table<Record>({
//       field<&Record::name, TextForm>(kRequired("name")),
//       field<&Record::sni, OptTextForm>("sni"),
//   });
//   static constexpr RecordSpec kSpec{"struct Record", kFields.keys};
//   read_record(value, kSpec, kFields.into(out));
//   kFields.write(mapping, record);
//
// A value form (`Form<read, write>`) pairs a reader with a writer. The reader
// either returns the value (`Result<T>(const YamlValue&)`, assigned to the
// member) or reads into the member (`Status(T&, const YamlValue&)`, for a
// value that leaves the member as it was on some input). The writer returns
// the value to put under the key, or an optional value for a key that is
// left out when the member holds nothing; a form without a writer belongs to
// a record that is only read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/model/record_reader.h"
#include "config/model/value_readers.h"
#include "config/model/yaml_tree.h"
#include "config/model/yaml_writer.h"

namespace vx::config {

constexpr FieldKey kRequired(std::string_view key) { return FieldKey{key, {}, {}, true}; }
// A field that the sequence form may leave off the end.
constexpr FieldKey kTrailing(std::string_view key) { return FieldKey{key, {}, {}, false, true}; }

template <typename Record>
struct Field {
  FieldKey key;
  Status (*read)(Record& record, const YamlValue& value);
  // Null for a record that is only read.
  void (*write)(YamlValue& mapping, std::string_view key, const Record& record);
};

template <auto Read, auto Write = nullptr>
struct Form {
  static constexpr auto read = Read;
  static constexpr auto write = Write;
};

namespace field_detail {

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reached only when a table holds one spelling twice: the table fails to compile.
inline void repeated_key_in_field_table() {}

}  // namespace field_detail

// A row: `Member` read and written in the value form `F`. `Record` is the
// member's class unless a record derived from it is named.
template <auto Member, typename F, typename Record = typename field_detail::MemberOf<decltype(Member)>::Record>
constexpr Field<Record> field(FieldKey key) {
  using T = typename field_detail::MemberOf<decltype(Member)>::Type;
  Field<Record> row{key, nullptr, nullptr};
  if constexpr (std::is_invocable_v<decltype(F::read), T&, const YamlValue&>) {
    row.read = [](Record& r, const YamlValue& v) -> Status { return F::read(r.*Member, v); };
  } else {
    row.read = [](Record& r, const YamlValue& v) -> Status { return assign(r.*Member, F::read(v)); };
  }
  if constexpr (!std::is_same_v<decltype(F::write), const std::nullptr_t>) {
    using Written = decltype(F::write(std::declval<const T&>()));
    if constexpr (field_detail::IsOptional<Written>::value) {
      row.write = [](YamlValue& m, std::string_view k, const Record& r) {
        if (auto value = F::write(r.*Member)) m.append(k, std::move(*value));
      };
    } else {
      row.write = [](YamlValue& m, std::string_view k, const Record& r) { m.append(k, F::write(r.*Member)); };
    }
  }
  return row;
}
template <auto Member, typename F, typename Record = typename field_detail::MemberOf<decltype(Member)>::Record>
constexpr Field<Record> field(const char* key) {
  return field<Member, F, Record>(FieldKey{key});
}

template <typename Record, std::size_t N>
struct FieldTable {
  std::array<Field<Record>, N> rows;
  std::array<FieldKey, N> keys;  // the rows' keys, for the record reader

  // The record reader's callback: field `f` read into `out`.
  auto into(Record& out) const {
    return [this, &out](std::size_t f, const YamlValue& v) { return rows[f].read(out, v); };
  }
  // Every row's entry, in row order.
  void write(YamlValue& mapping, const Record& record) const {
    for (const Field<Record>& row : rows) row.write(mapping, row.key.key, record);
  }
  // The record as a mapping of its own.
  YamlValue mapping(const Record& record) const {
    YamlValue m = YamlValue::mapping();
    write(m, record);
    return m;
  }
  // The same, or null for none.
  YamlValue optional_mapping(const std::optional<Record>& record) const {
    return record ? mapping(*record) : YamlValue::null();
  }
};

template <typename Record, std::size_t N>
consteval FieldTable<Record, N> field_table(const std::array<Field<Record>, N>& rows) {
  FieldTable<Record, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    table.rows[i] = rows[i];
    table.keys[i] = rows[i].key;
  }
  for (std::size_t i = 0; i < N; ++i) {
    for (std::string_view a : {rows[i].key.key, rows[i].key.alt1, rows[i].key.alt2}) {
      if (a.empty()) continue;
      for (std::size_t j = i + 1; j < N; ++j) {
        for (std::string_view b : {rows[j].key.key, rows[j].key.alt1, rows[j].key.alt2}) {
          if (a == b) field_detail::repeated_key_in_field_table();
        }
      }
    }
  }
  return table;
}
template <typename Record, std::size_t N>
consteval FieldTable<Record, N> field_table(const Field<Record> (&rows)[N]) {
  return field_table(std::to_array(rows));
}

// Rows of several arrays in one, for records that share a run of fields.
template <typename Record, std::size_t... N>
constexpr std::array<Field<Record>, (N + ...)> join_fields(const std::array<Field<Record>, N>&... parts) {
  std::array<Field<Record>, (N + ...)> out{};
  std::size_t i = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + i), i += N), ...);
  return out;
}

// A row read by the record as a whole, for a value whose reading depends on
// the reading itself rather than on the value alone; its record is only read.
template <typename Record>
constexpr Field<Record> reading_field(FieldKey key, Status (*read)(Record& record, const YamlValue& value)) {
  return Field<Record>{key, read, nullptr};
}

// A record whose key groups (keys read out of what its own keys leave over,
// read_key_group) are written between two runs of its rows: `whole` is the
// one table the record reader takes, `write` puts the first run, the groups
// (`write_groups(mapping)`), then the second run.
template <typename Record, std::size_t A, std::size_t B>
struct SplitFieldTable {
  FieldTable<Record, A> first;
  FieldTable<Record, B> second;
  FieldTable<Record, A + B> whole;

  template <typename WriteGroups>
  void write(YamlValue& mapping, const Record& record, WriteGroups write_groups) const {
    first.write(mapping, record);
    write_groups(mapping);
    second.write(mapping, record);
  }
};
template <typename Record, std::size_t A, std::size_t B>
consteval SplitFieldTable<Record, A, B> split_field_table(const std::array<Field<Record>, A>& first,
                                                          const std::array<Field<Record>, B>& second) {
  return {field_table(first), field_table(second), field_table(join_fields(first, second))};
}

// ---- value writers the forms share ----

inline YamlValue text_value(const std::string& text) { return YamlValue::string(text); }
inline YamlValue optional_text_value(const std::optional<std::string>& text) {
  return text ? YamlValue::string(*text) : YamlValue::null();
}
// Left out when none.
inline std::optional<YamlValue> present_text_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return YamlValue::string(*text);
}
inline YamlValue bool_value(bool flag) { return YamlValue::boolean(flag); }
inline YamlValue optional_bool_value(const std::optional<bool>& flag) {
  return flag ? YamlValue::boolean(*flag) : YamlValue::null();
}
inline YamlValue optional_text_list_value(const std::optional<std::vector<std::string>>& list) {
  return list ? yaml_string_list_value(*list) : YamlValue::null();
}
inline YamlValue optional_float_value(const std::optional<double>& number) {
  return number ? YamlValue::floating(*number) : YamlValue::null();
}
template <typename T>
YamlValue unsigned_value(const T& number) {
  return YamlValue::unsigned_int(static_cast<std::uint64_t>(number));
}
template <typename T>
YamlValue optional_unsigned_value(const std::optional<T>& number) {
  return number ? YamlValue::unsigned_int(static_cast<std::uint64_t>(*number)) : YamlValue::null();
}
inline YamlValue float_value(const double& number) { return YamlValue::floating(number); }
inline YamlValue signed_value(const std::int64_t& number) { return YamlValue::signed_int(number); }
inline YamlValue optional_signed_value(const std::optional<std::int64_t>& number) {
  return number ? YamlValue::signed_int(*number) : YamlValue::null();
}

// A null written without a tag is none, anything else goes to `Read`.
template <typename T, auto Read>
Result<std::optional<T>> read_optional(const YamlValue& value) {
  return read_optional_with<T>(value, Read);
}

// An enumeration whose alternatives carry no settings, named by `Names` in
// the order of its values.
template <typename E, const auto& Names>
Result<E> read_named(const YamlValue& value) {
  return read_unit_enum<E>(value, Names);
}
template <typename E, const auto& Names>
YamlValue name_value(const E& value) {
  return YamlValue::string(std::string(Names[static_cast<std::size_t>(value)]));
}
template <typename E, const auto& Names>
YamlValue optional_name_value(const std::optional<E>& value) {
  return value ? name_value<E, Names>(*value) : YamlValue::null();
}
template <typename E, const auto& Names>
std::optional<YamlValue> present_name_value(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return name_value<E, Names>(*value);
}

// ---- the value forms most records use ----

using TextForm = Form<read_string, text_value>;
using SecretForm = Form<read_secret_string, text_value>;
using OptTextForm = Form<read_optional_string, optional_text_value>;
using OptSecretForm = Form<read_optional_secret_string, optional_text_value>;
// Left out when none.
using PresentTextForm = Form<read_optional_string, present_text_value>;
using FlagForm = Form<read_bool, bool_value>;
using OptFlagForm = Form<read_optional_bool, optional_bool_value>;
// Null is an empty list.
using TextListForm = Form<read_yaml_string_list, yaml_string_list_value>;
// Null is refused ("a sequence").
using TextSequenceForm = Form<read_string_sequence, yaml_string_list_value>;
// Null is none; a tagged null an empty list.
using OptTextListForm = Form<read_optional<StringList, read_yaml_string_list>, optional_text_list_value>;
// Null is none; a tagged null is refused ("a sequence").
using OptTextSequenceForm = Form<read_optional<StringList, read_string_sequence>, optional_text_list_value>;
using U16Form = Form<read_u16, unsigned_value<std::uint16_t>>;
using U32Form = Form<read_yaml_u32, unsigned_value<std::uint32_t>>;
using U64Form = Form<read_yaml_u64, unsigned_value<std::uint64_t>>;
using SizeForm = Form<read_yaml_size, unsigned_value<std::uint64_t>>;
using I64Form = Form<read_yaml_i64, signed_value>;
using F64Form = Form<read_f64, float_value>;
using OptF64Form = Form<read_optional<double, read_f64>, optional_float_value>;
using OptU16Form = Form<read_optional<std::uint16_t, read_u16>, optional_unsigned_value<std::uint16_t>>;
using OptU32Form = Form<read_optional_u32, optional_unsigned_value<std::uint32_t>>;
using OptU64Form = Form<read_optional_u64, optional_unsigned_value<std::uint64_t>>;
template <typename E, const auto& Names>
using UnitEnumForm = Form<read_named<E, Names>, name_value<E, Names>>;
// Null when none.
template <typename E, const auto& Names>
using OptUnitEnumForm = Form<read_optional<E, read_named<E, Names>>, optional_name_value<E, Names>>;
// Left out when none.
template <typename E, const auto& Names>
using PresentUnitEnumForm = Form<read_optional<E, read_named<E, Names>>, present_name_value<E, Names>>;

}  // namespace vx::config
