/*
 * Turns JSON text into statements and their values, and turns values, rows, results and errors
 * back into compact JSON. On the way in, read_statement calls read_sql_value for each parameter,
 * and a refusal at any depth stops the whole read. On the way out, a value is viewed as an
 * SqlCell, its longest possible form is computed by value_bound, and put_value then writes through
 * a raw pointer with no checks of its own, so the two must be changed together. RowsJsonWriter
 * adds prepared column names for row arrays and must be used in the order construct, add, finish.
 */
#include "storage/sql_records.h"

#include "common/json_writer.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <algorithm>

namespace vx::storage {

namespace {

// Decimal text of a 64-bit integer: optional sign, at least one digit, nothing else.
bool parse_integer_text(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so magnitude can reach 2^63 but never pass it. After
    // 922337203685477580, a digit 8 passes because (2^63 - 8) / 10 is that same number, while a 9
    // lowers the quotient by one and is refused.
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
    out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude >= kLimit) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

// The fields may come in any order, so both are collected first and the value is checked against
// its type only after the object ends. Unknown fields are skipped, yet repeating one is still
// refused.
bool read_sql_value(json::JsonReader& reader, SqlValue& out) {
  if (!reader.begin_object("a value object")) return false;
  std::optional<std::string> type;
  std::optional<nlohmann::ordered_json> value;
  std::set<std::string, std::less<>> seen;
  std::string_view key;
  while (reader.next_key(key)) {
    if (!seen.emplace(key).second) return reader.fail_at_key("duplicate field");
    if (key == "type") {
      std::string t;
      if (!reader.read_string(t)) return false;
      type = std::move(t);
    } else if (key == "value") {
      nlohmann::ordered_json v;
      if (!reader.read_value(v, json::DuplicateMembers::kRefuse)) return false;
      value = std::move(v);
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  // next_key also returns false on a fault, so the end of the loop alone does not prove that the
  // object was read whole.
  if (reader.failed()) return false;
  if (!type) return reader.fail("missing field `type`");
  // An explicit JSON null counts as no value: it is accepted beside type "null" and refused beside
  // the other types.
  const bool has_value = value.has_value() && !value->is_null();
  if (*type == "null") {
    if (has_value) return reader.fail("null value with a value");
    out = SqlValue::null();
  } else if (*type == "integer") {
    std::int64_t v = 0;
    // Integers must come as decimal strings, the form put_value writes: "5" is accepted and a bare
    // 5 is refused.
    if (!has_value || !value->is_string() || !parse_integer_text(value->get_ref<const std::string&>(), v)) {
      return reader.fail("invalid integer value");
    }
    out = SqlValue::of_integer(v);
  } else if (*type == "real") {
    // Any JSON number will do, so 3 is read as 3.0.
    if (!has_value || !value->is_number()) return reader.fail("invalid real value");
    out = SqlValue::of_real(value->get<double>());
  } else if (*type == "text") {
    if (!has_value || !value->is_string()) return reader.fail("invalid text value");
    out = SqlValue::of_text(value->get<std::string>());
  } else if (*type == "blob") {
    if (!has_value || !value->is_array()) return reader.fail("invalid blob value");
    std::string bytes;
    bytes.reserve(value->size());
    for (const auto& element : *value) {
      const bool in_range = element.is_number_unsigned() ? element.get<std::uint64_t>() <= 255
                                                         : element.is_number_integer() && element.get<std::int64_t>() >= 0;
      if (!in_range) return reader.fail("invalid blob element");
      bytes.push_back(static_cast<char>(element.get<std::uint64_t>()));
    }
    out = SqlValue::of_blob(std::move(bytes));
  } else {
    return reader.fail("unknown value type");
  }
  return true;
}

// A statement without `params` gets an empty list. On failure `out` may be partly filled, so
// callers should use it only after true.
bool read_statement(json::JsonReader& reader, Statement& out) {
  if (!reader.begin_object("a statement object")) return false;
  bool has_sql = false;
  std::set<std::string, std::less<>> seen;
  out.params.clear();
  std::string_view key;
  while (reader.next_key(key)) {
    if (!seen.emplace(key).second) return reader.fail_at_key("duplicate field");
    if (key == "sql") {
      if (!reader.read_string(out.sql)) return false;
      has_sql = true;
    } else if (key == "params") {
      if (!reader.begin_array("a sequence")) return false;
      while (reader.next_element()) {
        SqlValue v;
        if (!read_sql_value(reader, v)) return false;
        out.params.push_back(std::move(v));
      }
      // next_element stops the same way at the end of the array and on a fault; this tells them
      // apart.
      if (reader.failed()) return false;
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  if (reader.failed()) return false;
  if (!has_sql) return reader.fail("missing field `sql`");
  return true;
}

std::optional<Statement> parse_statement_document(std::string_view text) {
  json::JsonReaderOptions options;
  options.duplicates = json::DuplicateMembers::kRefuse;
  // A number past the double range makes the document that holds it invalid.
  options.past_double_range = json::PastDoubleRange::kRefuse;
  json::JsonReader reader(text, options);
  Statement statement;
  // finish() runs only after a good read and refuses trailing content. The caller learns only that
  // the text was refused, since the reader and its fault end here.
  if (!read_statement(reader, statement) || !reader.finish()) return std::nullopt;
  return statement;
}

// ---- Writing ----
// The writers fill a buffer sized for the worst case through a raw pointer:
// rows are the hot path of every query, and per-character capacity checks of
// std::string cost more than the encoding itself.

namespace {

using json::json_string_bound;
constexpr std::size_t string_bound(std::size_t bytes) { return json_string_bound(bytes); }
// Worst case of a value object's JSON form.
std::size_t value_bound(const SqlCell& value) {
  switch (value.type) {
    // The fixed text around a string takes 24 bytes, within the 32 allowed.
    case SqlValue::Type::kText: return 32 + string_bound(value.bytes.size());
    // Each byte takes at most three digits and a comma, and the fixed text takes 26 bytes.
    case SqlValue::Type::kBlob: return 32 + value.bytes.size() * 4;
    // The longest case here is a real: 23 bytes of text, up to 32 of number and a closing brace
    // make 56.
    default: return 64;
  }
}

// Returns the new end, so calls chain. The caller must already have room for the text.
char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_string(char* p, std::string_view text) { return json::put_json_string(p, text); }

// At most 32 bytes.
char* put_real(char* p, double value) { return json::put_json_double(p, value); }

char* put_value(char* p, const SqlCell& value) {
  switch (value.type) {
    case SqlValue::Type::kNull: return put(p, R"({"type":"null"})");
    case SqlValue::Type::kInteger:
      p = put(p, R"({"type":"integer","value":")");
      // The longest int64 text is 20 characters, so 24 always suffice and the error result needs
      // no check.
      p = std::to_chars(p, p + 24, value.integer).ptr;
      return put(p, "\"}");
    case SqlValue::Type::kReal:
      p = put(p, R"({"type":"real","value":)");
      p = put_real(p, value.real);
      *p++ = '}';
      return p;
    case SqlValue::Type::kText:
      p = put(p, R"({"type":"text","value":)");
      p = put_string(p, value.bytes);
      *p++ = '}';
      return p;
    case SqlValue::Type::kBlob: {
      p = put(p, R"({"type":"blob","value":[)");
      bool first = true;
      // Read as unsigned char so that byte 0xff is written as 255, not -1.
      for (unsigned char c : value.bytes) {
        if (!first) *p++ = ',';
        first = false;
        p = std::to_chars(p, p + 4, static_cast<unsigned>(c)).ptr;
      }
      return put(p, "]}");
    }
  }
  return p;
}

using json::append_bounded;

}  // namespace

// The lambda must stay within the bound and return the end of what it wrote.
void append_json_string(std::string& out, std::string_view text) {
  append_bounded(out, string_bound(text.size()), [&](char* p) { return put_string(p, text); });
}

void append_real(std::string& out, double value) {
  append_bounded(out, 32, [&](char* p) { return put_real(p, value); });
}

void append_sql_value(std::string& out, const SqlValue& value) {
  // The cell only views the value's bytes, so nothing is copied before encoding.
  const SqlCell cell = SqlCell::of(value);
  append_bounded(out, value_bound(cell), [&](char* p) { return put_value(p, cell); });
}

// A binary search, so it relies on the names being in byte order and on cells standing in the same
// order. With names a, m, z, asking for "m" gives cell 1.
const SqlValue& Row::at(std::string_view name) const {
  const auto it = std::lower_bound(names->begin(), names->end(), name);
  if (it == names->end() || *it != name) throw std::out_of_range("no such column");
  return cells[static_cast<std::size_t>(it - names->begin())];
}

void append_row(std::string& out, const Row& row) {
  out.push_back('{');
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, row.name(i));
    out.push_back(':');
    append_sql_value(out, row.cells[i]);
  }
  out.push_back('}');
}

// Keeps a reference to `out` and a pointer to `names`, so both must outlive their use here.
RowsJsonWriter::RowsJsonWriter(std::string& out, const std::vector<std::string>& names) : out_(out) {
  use_names(names);
  out_.push_back('[');
}

void RowsJsonWriter::use_names(const std::vector<std::string>& names) {
  // Compares addresses, not contents: rows sharing one names vector skip the rebuild, and that
  // vector must not change while in use.
  if (&names == names_) return;
  names_ = &names;
  prefixes_.clear();
  prefix_bytes_ = 0;
  bool fit = true;
  for (const auto& name : names) {
    std::string prefix;
    append_json_string(prefix, name);
    prefix.push_back(':');
    // The extra byte pays for the comma before a member.
    prefix_bytes_ += prefix.size() + 1;
    // The prefix includes two quotes and a colon, so a name without escapes fits up to 29 bytes.
    // One longer name turns slots off for all columns.
    fit = fit && prefix.size() <= kSlot;
    prefixes_.push_back(std::move(prefix));
  }
  // Cleared before the early return because add() takes empty slots as the sign to copy the
  // prefixes themselves.
  slots_.clear();
  if (!fit) return;
  slots_.resize(prefixes_.size() * kSlot);
  for (std::size_t i = 0; i < prefixes_.size(); ++i) {
    std::memcpy(slots_.data() + i * kSlot, prefixes_[i].data(), prefixes_[i].size());
  }
}

// Needs exactly one cell per current name, since the prefixes are found by cell index.
void RowsJsonWriter::add(const std::vector<SqlCell>& cells) {
  // Bounded a row at a time: a bound for the whole result would zero-fill (and
  // fault in) several times the bytes the rows finally take.
  // A slot's copy may pass the end of what is written by a slot's length.
  std::size_t bound = 3 + prefix_bytes_ + kSlot;
  for (const SqlCell& cell : cells) bound += value_bound(cell);
  append_bounded(out_, bound, [&](char* p) {
    if (!first_) *p++ = ',';
    *p++ = '{';
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i != 0) *p++ = ',';
      if (slots_.empty()) {
        p = put(p, prefixes_[i]);
      } else {
        std::memcpy(p, slots_.data() + i * kSlot, kSlot);
        // Advances by the real length only: for "id" 32 bytes are copied but p moves 5, and the
        // value overwrites the padding.
        p += prefixes_[i].size();
      }
      p = put_value(p, cells[i]);
    }
    *p++ = '}';
    return p;
  });
  first_ = false;
}

// Call once, after the last row; with no rows the array becomes [].
void RowsJsonWriter::finish() { out_.push_back(']'); }

void append_rows(std::string& out, const std::vector<Row>& rows) {
  // Static because the writer keeps a pointer to it; it also avoids front() on an empty list.
  static const std::vector<std::string> kNoNames;
  RowsJsonWriter writer(out, rows.empty() ? kNoNames : *rows.front().names);
  std::vector<SqlCell> cells;
  for (const Row& row : rows) {
    // Costs one pointer comparison while rows share their names, and switches prefixes when they
    // do not.
    writer.use_names(*row.names);
    cells.clear();
    for (const SqlValue& value : row.cells) cells.push_back(SqlCell::of(value));
    writer.add(cells);
  }
  writer.finish();
}

void append_statement_result(std::string& out, const StatementResult& result) {
  out += "{\"rows\":";
  // Copied in unchanged, so it must already be a complete JSON array; `rows` is then ignored.
  if (result.rows_json) out += *result.rows_json;
  else append_rows(out, result.rows);
  out += ",\"rowsAffected\":";
  out += std::to_string(result.rows_affected);
  out += ",\"insertId\":";
  // The id is written as a string, as in "insertId":"1", and the member stays present as null when
  // there is none.
  if (result.insert_id) append_json_string(out, *result.insert_id);
  else out += "null";
  out.push_back('}');
}

void append_store_error(std::string& out, const StoreError& error) {
  out += "{\"code\":";
  append_json_string(out, error.code);
  out += ",\"message\":";
  append_json_string(out, error.message);
  // Unlike insertId, this member is left out entirely when there is no code.
  if (error.sqlite_code) {
    out += ",\"sqliteCode\":";
    out += std::to_string(*error.sqlite_code);
  }
  out.push_back('}');
}

std::string failure_envelope(const StoreError& error) {
  std::string out = "{\"ok\":false,\"error\":";
  append_store_error(out, error);
  out.push_back('}');
  return out;
}

}  // namespace vx::storage
