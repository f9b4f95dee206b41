#pragma once
// The records every part of the encrypted SQL store shares: statements and
// their values as the module layer writes them, statement outcomes, the
// store's error and the JSON envelope of a result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/result.h"

namespace vx::storage {

struct SqlValue {
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Type type = Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  static SqlValue null() { return {}; }
  static SqlValue of_integer(std::int64_t v) { return SqlValue{Type::kInteger, v, 0, {}}; }
  static SqlValue of_real(double v) { return SqlValue{Type::kReal, 0, v, {}}; }
  static SqlValue of_text(std::string v) { return SqlValue{Type::kText, 0, 0, std::move(v)}; }
  static SqlValue of_blob(std::string v) { return SqlValue{Type::kBlob, 0, 0, std::move(v)}; }
  bool operator==(const SqlValue&) const = default;
};

struct Statement {
  std::string sql;
  std::vector<SqlValue> params;
};

// One result row: cells ordered by column name (byte order), as the result
// JSON lists them. The names are shared by every row of one statement.
struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<SqlValue> cells;

  std::string_view name(std::size_t index) const { return (*names)[index]; }
  // The cell of a column; throws std::out_of_range for an unknown name.
  const SqlValue& at(std::string_view name) const;
};

struct StatementResult {
  std::vector<Row> rows;
  // RowForm::kJson: the rows as their JSON array instead, `rows` left empty.
  std::optional<std::string> rows_json;
  std::uint64_t rows_affected = 0;
  std::optional<std::string> insert_id;
  // Bytes of names and values read so far in the job: sizes the result text.
  std::size_t payload_bytes = 0;
};

struct StoreError {
  std::string code;
  std::string message;
  std::optional<std::int32_t> sqlite_code;
  bool operator==(const StoreError&) const = default;
};

inline StoreError store_error(std::string code, std::string message) {
  return StoreError{std::move(code), std::move(message), std::nullopt};
}

template <typename T>
using StoreResult = Result<T, StoreError>;

struct StoreConfig {
  std::function<StoreResult<std::filesystem::path>()> path_provider;
  std::function<StoreResult<std::string>()> key_provider;  // 32 raw bytes
  std::chrono::steady_clock::duration operation_timeout = std::chrono::seconds(30);
};

// ---- Reading (input forms) ----
// Readers over a JsonReader positioned at the value; false with the reader's
// fault recorded on anything the forms refuse.
bool read_sql_value(json::JsonReader& reader, SqlValue& out);
bool read_statement(json::JsonReader& reader, Statement& out);
// One Statement object and nothing but JSON white space after it.
std::optional<Statement> parse_statement_document(std::string_view text);

// How a job hands over its rows: kept as records, or written as they are
// read into the JSON their answer carries, when nothing else reads them.
enum class RowForm { kRecords, kJson };

// ---- Writing (output forms, compact JSON) ----
void append_json_string(std::string& out, std::string_view text);
// Shortest round-trip digits: plain between 1e-5 and 1e16, else 1.5e-7.
void append_real(std::string& out, double value);
void append_sql_value(std::string& out, const SqlValue& value);
void append_row(std::string& out, const Row& row);
void append_rows(std::string& out, const std::vector<Row>& rows);

// A cell as the row writer reads it: a kept value, or one just read from
// SQLite, whose bytes stay SQLite's until the statement steps again.
struct SqlCell {
  SqlValue::Type type = SqlValue::Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;

  static SqlCell of(const SqlValue& value) { return SqlCell{value.type, value.integer, value.real, value.bytes}; }
  SqlValue value() const { return SqlValue{type, integer, real, std::string(bytes)}; }
};

// One statement's rows written as a JSON array as they come, each member
// name escaped once: append_rows for kept rows, and the engine for rows it
// does not keep.
class RowsJsonWriter {
 public:
  // Starts the array in `out`; `names` in byte order, as a Row's.
  RowsJsonWriter(std::string& out, const std::vector<std::string>& names);
  // Cells in the order of the names.
  void add(const std::vector<SqlCell>& cells);
  void use_names(const std::vector<std::string>& names);
  // Ends the array.
  void finish();

 private:
  // Names whose prefix fits a slot are copied a whole slot at a time: a
  // copy of fixed size is a few moves, a call to memcpy many times that.
  static constexpr std::size_t kSlot = 32;

  std::string& out_;
  const std::vector<std::string>* names_ = nullptr;
  std::vector<std::string> prefixes_;  // each name's JSON string and ':'
  std::vector<char> slots_;            // the prefixes a slot each, when all fit
  std::size_t prefix_bytes_ = 0;
  bool first_ = true;
};
void append_statement_result(std::string& out, const StatementResult& result);
void append_store_error(std::string& out, const StoreError& error);
// {"ok":false,"error":{...}}
std::string failure_envelope(const StoreError& error);

}  // namespace vx::storage
