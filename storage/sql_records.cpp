#include "storage/sql_records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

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
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude >= kLimit) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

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
  if (reader.failed()) return false;
  if (!type) return reader.fail("missing field `type`");
  const bool has_value = value.has_value() && !value->is_null();
  if (*type == "null") {
    if (has_value) return reader.fail("null value with a value");
    out = SqlValue::null();
  } else if (*type == "integer") {
    std::int64_t v = 0;
    if (!has_value || !value->is_string() || !parse_integer_text(value->get_ref<const std::string&>(), v)) {
      return reader.fail("invalid integer value");
    }
    out = SqlValue::of_integer(v);
  } else if (*type == "real") {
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
  json::JsonReader reader(text, options);
  Statement statement;
  if (!read_statement(reader, statement) || !reader.finish()) return std::nullopt;
  return statement;
}

// ---- Writing ----

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_real(std::string& out, double value) {
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  // buffer holds [-]d[.ddd]e[+-]xx: split it into digits and a decimal exponent.
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

void append_sql_value(std::string& out, const SqlValue& value) {
  switch (value.type) {
    case SqlValue::Type::kNull: out += R"({"type":"null"})"; return;
    case SqlValue::Type::kInteger:
      out += R"({"type":"integer","value":")";
      out += std::to_string(value.integer);
      out += "\"}";
      return;
    case SqlValue::Type::kReal:
      out += R"({"type":"real","value":)";
      append_real(out, value.real);
      out.push_back('}');
      return;
    case SqlValue::Type::kText:
      out += R"({"type":"text","value":)";
      append_json_string(out, value.bytes);
      out.push_back('}');
      return;
    case SqlValue::Type::kBlob: {
      out += R"({"type":"blob","value":[)";
      bool first = true;
      for (unsigned char c : value.bytes) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(c);
      }
      out += "]}";
      return;
    }
  }
}

void append_row(std::string& out, const Row& row) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : row) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_sql_value(out, value);
  }
  out.push_back('}');
}

void append_rows(std::string& out, const std::vector<Row>& rows) {
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_row(out, rows[i]);
  }
  out.push_back(']');
}

void append_statement_result(std::string& out, const StatementResult& result) {
  out += "{\"rows\":";
  append_rows(out, result.rows);
  out += ",\"rowsAffected\":";
  out += std::to_string(result.rows_affected);
  out += ",\"insertId\":";
  if (result.insert_id) append_json_string(out, *result.insert_id);
  else out += "null";
  out.push_back('}');
}

void append_store_error(std::string& out, const StoreError& error) {
  out += "{\"code\":";
  append_json_string(out, error.code);
  out += ",\"message\":";
  append_json_string(out, error.message);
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
