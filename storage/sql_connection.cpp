/*
 * Runs jobs, each a list of SQL statements, against one SQLCipher-encrypted SQLite database under
 * a deadline. execute_job opens the connection on first use, wraps a writing job in a transaction,
 * and hands the statements to run_statements, which runs them in order with one result budget
 * between them. The SQLite callbacks and the job code share ConnectionHooks: the progress handler
 * reads its deadline, the authorizer its internal flag, and authorizer and update hook together
 * fill the insert tracker from which an insert id is later taken. The connection is opened without
 * SQLite's own mutex, so only one thread at a time may use it.
 */
#include "storage/sql_connection.h"

#include <sqlite3.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "common/utf8.h"

#ifndef VANTORIX_SQLCIPHER_PROVIDER
#define VANTORIX_SQLCIPHER_PROVIDER "openssl"
#endif

namespace vx::storage {

namespace {

constexpr int kProgressSteps = 1000;
// Upper bound for one wait on a lock: with 12 s left SQLite waits at most 5000 ms, with 300 ms
// left at most 300 ms.
constexpr std::chrono::milliseconds kBusyTimeoutCap{5000};

StoreError deadline_exceeded() { return store_error("TIMEOUT", "database operation deadline exceeded"); }
// For refusals where SQLite reported no error itself; unlike map_sqlite_error, it fills in no
// sqlite_code.
StoreError no_code_sql_error() { return store_error("SQL_ERROR", "SQL ERROR"); }

bool past(SteadyTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

// A deadline already passed gives a negative remainder, which is clamped to 0; SQLite then does
// not wait on a lock but reports busy at once.
void set_busy_timeout(sqlite3* db, SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto ms = std::clamp(left, std::chrono::milliseconds(0), kBusyTimeoutCap);
  sqlite3_busy_timeout(db, static_cast<int>(ms.count()));
}

// A non-zero return makes SQLite stop the running statement with SQLITE_INTERRUPT, which
// map_sqlite_error turns into TIMEOUT. This is what bounds a long scan that yields no rows.
int progress_handler(void* context) {
  auto* hooks = static_cast<ConnectionHooks*>(context);
  return past(hooks->deadline) ? 1 : 0;
}

// SQLite keeps the raw hooks pointer until the handler is replaced or removed, so the hooks must
// stay at the same address while the connection is open.
void install_progress(sqlite3* db, ConnectionHooks* hooks, SteadyTime deadline) {
  hooks->deadline = deadline;
  sqlite3_progress_handler(db, kProgressSteps, &progress_handler, hooks);
}

std::string lower_ascii(const char* text) {
  std::string out = text == nullptr ? "" : text;
  // The cast to unsigned char is required because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Schema changes reach the authorizer as writes to tables such as sqlite_master; this prefix test
// keeps them out of the insert tracking.
bool is_internal_table(const char* name) { return name != nullptr && std::strncmp(name, "sqlite_", 7) == 0; }

// SQLite calls this while it prepares a statement, before any row is touched. A denial makes the
// prepare fail, so the caller sees SQL_ERROR and the statement never runs.
int authorize_action(void* context, int action, const char* arg1, const char* arg2, const char* database,
                     const char* trigger_or_view) {
  auto* hooks = static_cast<ConnectionHooks*>(context);
  // Lets through the engine's BEGIN, COMMIT and ROLLBACK, which the transaction case below would
  // deny.
  if (hooks->internal_statement) return SQLITE_OK;
  switch (action) {
    case SQLITE_INSERT:
      // trigger_or_view is set when the insert comes from inside a trigger; skipping those keeps
      // the target on the table the statement itself names.
      if (trigger_or_view == nullptr && !is_internal_table(arg1)) {
        std::lock_guard lock(hooks->insert_tracker.mutex);
        hooks->insert_tracker.target.emplace(database != nullptr ? database : "main", arg1 != nullptr ? arg1 : "");
      }
      return SQLITE_OK;
    case SQLITE_UPDATE:
      if (trigger_or_view == nullptr && !is_internal_table(arg1)) {
        std::lock_guard lock(hooks->insert_tracker.mutex);
        // An upsert raises both an insert and an update action. Once this is set, run_statement
        // gives no insert id, since the row may have been updated rather than inserted.
        hooks->insert_tracker.update_seen = true;
      }
      return SQLITE_OK;
    // Statements of a job may not begin, end or nest transactions, or the BEGIN and COMMIT placed
    // around the job would no longer enclose all of it.
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA: {
      static const std::unordered_set<std::string> kAnyArgument = {"table_info",   "index_info",  "index_list",
                                                                    "table_xinfo",  "user_version", "foreign_key_list"};
      // These pass only in their bare form: quick_check is allowed, quick_check(10) is denied
      // because arg2 is then set.
      static const std::unordered_set<std::string> kNoArgument = {"quick_check", "integrity_check",
                                                                   "foreign_key_check"};
      const std::string name = lower_ascii(arg1);
      if (kAnyArgument.contains(name)) return SQLITE_OK;
      if (kNoArgument.contains(name) && arg2 == nullptr) return SQLITE_OK;
      return SQLITE_DENY;
    }
    case SQLITE_FUNCTION: {
      // For SQLITE_FUNCTION the function name arrives in the second argument, not the first.
      const std::string name = lower_ascii(arg2);
      if (name == "readfile" || name == "writefile" || name == "load_extension" || name == "sqlcipher_export") {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    default:
      return SQLITE_OK;
  }
}

// SQLite calls this for each row changed in a rowid table, rows written by triggers included.
// Comparing database and table with the tracked target drops inserts into other tables.
void record_inserted_rowid(void* context, int operation, const char* database, const char* table,
                           sqlite3_int64 rowid) {
  if (operation != SQLITE_INSERT) return;
  auto* hooks = static_cast<ConnectionHooks*>(context);
  std::lock_guard lock(hooks->insert_tracker.mutex);
  auto& tracker = hooks->insert_tracker;
  if (!tracker.target || tracker.target->first != (database != nullptr ? database : "") ||
      tracker.target->second != (table != nullptr ? table : "")) {
    return;
  }
  // Keeps a bulk insert from growing the set without bound. Past the limit the set is incomplete,
  // so overflow makes run_statement leave the insert id out.
  if (tracker.inserted_rowids.size() >= kSqlInsertTrackLimit) tracker.overflow = true;
  else tracker.inserted_rowids.insert(rowid);
}

// Runs one of the engine's own statements, which the authorizer lets through.
int exec_internal(SqlConnection& connection, const char* sql) {
  connection.hooks->internal_statement = true;
  const int rc = sqlite3_exec(connection.db, sql, nullptr, nullptr, nullptr);
  // Must be cleared whether or not the statement succeeded; left on, it would let the next
  // caller's statement past the authorizer.
  connection.hooks->internal_statement = false;
  return rc;
}

// Reads the code of the most recent failed call, so call it before anything else is run on the
// same connection.
StoreError last_error(sqlite3* db) { return map_sqlite_error(sqlite3_extended_errcode(db)); }

// Finalizes on every return path; sqlite3_finalize accepts the null left by a failed prepare.
struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

StoreResult<bool> open_connection(SqlConnection& connection, SteadyTime deadline) {
  auto path = connection.config.path_provider();
  if (!path.ok()) return std::move(path).error();
  auto key = connection.config.key_provider();
  if (!key.ok()) return std::move(key).error();
  // Declared after the key, so it is destroyed first and wipes the buffer while it still exists,
  // on early returns too.
  struct KeyWipe {
    std::string& key;
    ~KeyWipe() { OPENSSL_cleanse(key.data(), key.capacity()); }
  } key_wipe{key.value()};
  if (key.value().size() != 32) return store_error("CRYPTO_UNAVAILABLE", "embedded key is invalid");

  const std::filesystem::path parent = path.value().parent_path();
  // A bare file name such as "store.db" has an empty parent and is refused here.
  if (parent.empty()) return store_error("INVALID_PATH", "database parent missing");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return store_error("IO_ERROR", "cannot prepare database directory");

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.value().c_str(), &db, flags, nullptr);
  // SQLite usually returns a handle even when opening fails. It is needed to read the error and
  // must still be closed, which fail() does.
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  // The error argument is built before the body runs, so last_error(db) is read while the handle
  // is still open.
  auto fail = [&](StoreError error) -> StoreResult<bool> {
    sqlite3_close_v2(db);
    connection.db = nullptr;
    return error;
  };
  if (rc != SQLITE_OK) return fail(db != nullptr ? last_error(db) : map_sqlite_error(rc));
  // Also bounds a single value inside SQLite: a longer one fails with SQLITE_TOOBIG, reported as
  // RESULT_TOO_LARGE just like an exhausted row budget.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kSqlResultBudget));
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kSqlResultBudget));
  set_busy_timeout(db, deadline);
  install_progress(db, connection.hooks.get(), deadline);

  {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string pragma = "PRAGMA key = \"x'";
    // The finished text is 16 + 64 + 3 = 83 characters, so after this reserve the string never
    // reallocates and leaves no stray copy of the key in freed memory.
    pragma.reserve(128);
    for (unsigned char c : key.value()) {
      pragma.push_back(kHex[c >> 4]);
      pragma.push_back(kHex[c & 0xF]);
    }
    pragma += "'\";";
    rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    // Wiped before rc is looked at, so the failure path is covered as well.
    OPENSSL_cleanse(pragma.data(), pragma.capacity());
    if (rc != SQLITE_OK) return fail(last_error(db));
  }

  {
    auto provider = read_cipher_provider(db);
    if (!provider.ok()) return fail(std::move(provider).error());
    if (expected_cipher_provider() != provider.value()) {
      return fail(store_error("CRYPTO_UNAVAILABLE", cipher_provider_refusal(expected_cipher_provider())));
    }
  }

  {
    // Setting a key reads nothing from the file, so a wrong key shows only at this first read,
    // usually as SQLITE_NOTADB and thus INVALID_DATABASE. The count always yields one row, so any
    // other step result is a failure.
    StatementGuard probe;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &probe.stmt, nullptr);
    if (rc != SQLITE_OK) return fail(last_error(db));
    rc = sqlite3_step(probe.stmt);
    if (rc != SQLITE_ROW) return fail(last_error(db));
  }

  // Except for the WAL mode, these settings belong to the connection and not to the file, so they
  // must be repeated at each open.
  rc = sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                    "PRAGMA temp_store=MEMORY;",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(last_error(db));

  sqlite3_set_authorizer(db, &authorize_action, connection.hooks.get());
  sqlite3_update_hook(db, &record_inserted_rowid, connection.hooks.get());
  connection.db = db;
  return true;
}

// Whether only white space and comments follow the first statement.
bool only_blank_tail(const char* tail) {
  if (tail == nullptr) return true;
  // Extra semicolons pass too: "; -- done" counts as blank, while "; SELECT 2" does not.
  while (*tail != '\0') {
    if (std::isspace(static_cast<unsigned char>(*tail))) {
      ++tail;
    } else if (tail[0] == ';') {
      ++tail;
    } else if (tail[0] == '-' && tail[1] == '-') {
      while (*tail != '\0' && *tail != '\n') ++tail;
    } else if (tail[0] == '/' && tail[1] == '*') {
      const char* end = std::strstr(tail + 2, "*/");
      // An unclosed block comment runs to the end of the text, as it does for SQLite.
      if (end == nullptr) return true;
      tail = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Prepares, binds and steps one statement. budget is added to, not reset, so it carries over
// between the statements of a job. Errors return at once and leave any open transaction to
// execute_job.
StoreResult<StatementResult> run_statement(SqlConnection& connection, const Statement& statement, bool read_only,
                                           RowForm form, SteadyTime deadline, std::size_t& budget, bool& wrote) {
  sqlite3* db = connection.db;
  if (past(deadline)) return deadline_exceeded();
  set_busy_timeout(db, deadline);
  // Must come before the prepare, because the authorizer records the insert target during it.
  connection.hooks->insert_tracker.reset();
  const sqlite3_int64 changes_before = sqlite3_total_changes64(db);

  StatementGuard guard;
  const char* tail = nullptr;
  // The length is passed along, and SQLite compiles only the first statement, leaving tail just
  // behind it.
  int rc = sqlite3_prepare_v2(db, statement.sql.data(), static_cast<int>(statement.sql.size()), &guard.stmt, &tail);
  if (rc != SQLITE_OK) return last_error(db);
  // Empty text or a lone comment prepares without an error but yields no statement.
  if (guard.stmt == nullptr) return no_code_sql_error();
  const std::size_t consumed = static_cast<std::size_t>(tail - statement.sql.data());
  // The copy gives the tail the closing zero byte that only_blank_tail scans for.
  if (!only_blank_tail(std::string(statement.sql.substr(consumed)).c_str())) return no_code_sql_error();
  sqlite3_stmt* stmt = guard.stmt;
  const bool statement_read_only = sqlite3_stmt_readonly(stmt) != 0;
  // Checked before the first step, so a write in a read-only job changes nothing.
  if (read_only && !statement_read_only) return store_error("READ_ONLY", "query requires a read-only statement");

  const int columns = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) return map_sqlite_error(SQLITE_NOMEM);
    std::string text(name);
    // Cells are found by column name, so "SELECT a.id, b.id", which names two columns "id", is
    // refused until one has an alias.
    if (std::find(names.begin(), names.end(), text) != names.end()) {
      return store_error("INVALID_QUERY", "duplicate column names require aliases");
    }
    names.push_back(std::move(text));
  }

  // SQLite returns the highest parameter index, not the number of uses: "a = ?1 OR b = ?1" takes
  // one value.
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != statement.params.size()) {
    return no_code_sql_error();
  }
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    const SqlValue& value = statement.params[i];
    const int index = static_cast<int>(i + 1);
    switch (value.type) {
      case SqlValue::Type::kNull: rc = sqlite3_bind_null(stmt, index); break;
      case SqlValue::Type::kInteger: rc = sqlite3_bind_int64(stmt, index, value.integer); break;
      case SqlValue::Type::kReal:
        // SQLite would silently store a NaN as NULL, so it is refused instead.
        if (!std::isfinite(value.real)) return store_error("INVALID_ARGUMENT", "non-finite number");
        rc = sqlite3_bind_double(stmt, index, value.real);
        break;
      case SqlValue::Type::kText:
        // SQLITE_STATIC means that SQLite reads the caller's bytes in place; params must stay
        // unchanged until the guard finalizes the statement.
        rc = sqlite3_bind_text64(stmt, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case SqlValue::Type::kBlob:
        // Binding a null data pointer would store NULL; a zero-length zeroblob keeps an empty blob
        // a blob.
        rc = value.bytes.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                                 : sqlite3_bind_blob64(stmt, index, value.bytes.data(), value.bytes.size(),
                                                       SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return last_error(db);
  }

  // Cells are kept in column-name order, so the JSON can be written as it
  // comes; `slot` is each column's place in that order.
  std::vector<int> order(static_cast<std::size_t>(columns));
  // For the columns c, a, b the sorted order is {1, 2, 0} and slot becomes {2, 0, 1}: column 0,
  // "c", goes to the last place.
  for (int i = 0; i < columns; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return names[static_cast<std::size_t>(a)] < names[static_cast<std::size_t>(b)]; });
  std::vector<std::size_t> slot(order.size());
  // One sorted list of names is shared by all rows of the result instead of being copied into
  // each.
  auto sorted_names = std::make_shared<std::vector<std::string>>();
  sorted_names->reserve(names.size());
  for (std::size_t place = 0; place < order.size(); ++place) {
    const auto column = static_cast<std::size_t>(order[place]);
    slot[column] = place;
    sorted_names->push_back(names[column]);
  }

  StatementResult result;
  // Each row is read into one set of cells, then kept as a record or
  // written into the rows' JSON at once.
  std::optional<RowsJsonWriter> writer;
  if (form == RowForm::kJson) writer.emplace(result.rows_json.emplace(), *sorted_names);
  // Text and blob cells only point into SQLite's memory, which the next step invalidates, so each
  // row must be written or copied out before the loop goes round.
  std::vector<SqlCell> cells(order.size());
  // No remaining time equals -1, so the first row always sets the timeout.
  std::chrono::milliseconds busy_set{-1};
  for (;;) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return last_error(db);
    // Every row is checked against the deadline before its cells are read;
    // the same clock read serves the busy timeout, handed to SQLite again
    // only when its whole milliseconds change.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return deadline_exceeded();
    const auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kBusyTimeoutCap);
    if (left != busy_set) {
      sqlite3_busy_timeout(db, static_cast<int>(left.count()));
      busy_set = left;
    }
    // Cells are read, checked and counted in column order, so the first
    // column that cannot be answered is the one reported.
    for (int i = 0; i < columns; ++i) {
      SqlCell& cell = cells[slot[static_cast<std::size_t>(i)]];
      cell = SqlCell{};
      // Flat cost of a null, integer or real cell; text and blobs replace it with their length in
      // bytes.
      std::size_t cost = 16;
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          cell.type = SqlValue::Type::kInteger;
          cell.integer = sqlite3_column_int64(stmt, i);
          break;
        case SQLITE_FLOAT: {
          const double v = sqlite3_column_double(stmt, i);
          if (!std::isfinite(v)) return store_error("INVALID_VALUE", "SQLite returned a non-finite number");
          cell.type = SqlValue::Type::kReal;
          cell.real = v;
          break;
        }
        case SQLITE_TEXT: {
          // The text must be fetched before its size, since fetching may convert the value and
          // change its byte count.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
          std::string_view view(text != nullptr ? text : "", text != nullptr ? size : 0);
          if (!is_valid_utf8(view)) return store_error("INVALID_UTF8", "database text is not UTF-8");
          cell.type = SqlValue::Type::kText;
          cell.bytes = view;
          cost = view.size();
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
          cell.type = SqlValue::Type::kBlob;
          // SQLite returns a null pointer for a zero-length blob; the cell then stays an empty
          // blob.
          if (data != nullptr) cell.bytes = std::string_view(data, size);
          cost = size;
          break;
        }
        default: break;
      }
      // A cell counts, with its column's name, once it has been read: a row
      // that holds a cell the store cannot answer is refused for that cell,
      // not for the size the row would have reached after it.
      budget += names[static_cast<std::size_t>(i)].size() + cost;
      if (budget > kSqlResultBudget) return store_error("RESULT_TOO_LARGE", "query result exceeds 16 MiB; use LIMIT");
    }
    if (writer) {
      writer->add(cells);
    } else {
      Row row;
      row.names = sorted_names;
      row.cells.reserve(cells.size());
      for (const SqlCell& cell : cells) row.cells.push_back(cell.value());
      result.rows.push_back(std::move(row));
    }
    // This is the running total of the job, so it includes what earlier statements returned.
    result.payload_bytes = budget;
  }
  if (writer) writer->finish();

  // sqlite3_changes64 keeps the count of the last insert, update or delete. Without the
  // comparison, a CREATE TABLE after a three-row insert would report 3 rows.
  if (!statement_read_only && sqlite3_total_changes64(db) != changes_before) {
    result.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db));
  }
  if (!statement_read_only && result.rows_affected != 0) {
    auto& tracker = connection.hooks->insert_tracker;
    std::lock_guard lock(tracker.mutex);
    const sqlite3_int64 last = sqlite3_last_insert_rowid(db);
    // The last rowid also outlives its statement: after an insert of row 7, an update still sees 7
    // here. It counts only if this statement's own inserts recorded it.
    if (!tracker.update_seen && !tracker.overflow && tracker.inserted_rowids.contains(last)) {
      result.insert_id = std::to_string(last);
    }
  }
  // Set for any statement that can write, even if it changed no row.
  if (!statement_read_only) wrote = true;
  return result;
}

// Stops at the first failing statement and drops the results gathered so far. It neither begins
// nor rolls back the transaction; execute_job does both.
StoreResult<JobOutcome> run_statements(SqlConnection& connection, const std::vector<Statement>& statements,
                                       bool read_only, RowForm form, SteadyTime deadline) {
  JobOutcome outcome;
  std::size_t budget = 0;
  outcome.results.reserve(statements.size());
  for (const auto& statement : statements) {
    auto result = run_statement(connection, statement, read_only, form, deadline, budget, outcome.wrote);
    if (!result.ok()) return std::move(result).error();
    outcome.results.push_back(std::move(result).value());
  }
  // Checked ahead of the COMMIT, so a job that has run out of time is rolled back, not committed
  // late.
  if (past(deadline)) return deadline_exceeded();
  if (!read_only) {
    set_busy_timeout(connection.db, deadline);
    // A failed COMMIT can leave the transaction open; execute_job then notices this and rolls it
    // back.
    if (exec_internal(connection, "COMMIT") != SQLITE_OK) return last_error(connection.db);
  }
  return outcome;
}

}  // namespace

void InsertTracker::reset() {
  std::lock_guard lock(mutex);
  target.reset();
  inserted_rowids.clear();
  overflow = false;
  update_seen = false;
}

SqlConnection::SqlConnection(StoreConfig config_in)
    : config(std::move(config_in)), hooks(std::make_unique<ConnectionHooks>()) {}

// The handle is closed before the members are destroyed, so SQLite never holds a pointer to freed
// hooks.
SqlConnection::~SqlConnection() { close_connection(*this); }

StoreResult<std::string> read_cipher_provider(sqlite3* db) {
  StatementGuard provider;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_provider;", -1, &provider.stmt, nullptr) != SQLITE_OK) {
    return last_error(db);
  }
  const int rc = sqlite3_step(provider.stmt);
  if (rc == SQLITE_DONE) return no_code_sql_error();
  if (rc != SQLITE_ROW) return last_error(db);
  if (sqlite3_column_type(provider.stmt, 0) != SQLITE_TEXT) return no_code_sql_error();
  const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(provider.stmt, 0));
  if (name == nullptr) return map_sqlite_error(SQLITE_NOMEM);
  // Copied, because the text belongs to the statement and is gone once the guard finalizes it.
  return std::string(name);
}

std::string_view expected_cipher_provider() { return VANTORIX_SQLCIPHER_PROVIDER; }

std::string cipher_provider_refusal(std::string_view provider) {
  // The pragma's word for each of SQLCipher's providers, and its own name.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"openssl", "OpenSSL"}, {"libtomcrypt", "LibTomCrypt"}, {"nss", "NSS"}, {"commoncrypto", "CommonCrypto"}};
  // A word missing from the table is shown as it is; "openssl" gives "SQLCipher OpenSSL provider
  // required".
  std::string_view name = provider;
  for (const auto& [word, display] : kNames) {
    if (word == provider) name = display;
  }
  return "SQLCipher " + std::string(name) + " provider required";
}

// May be called repeatedly. The null handle is also the signal for execute_job to open the
// database again.
void close_connection(SqlConnection& connection) {
  if (connection.db != nullptr) sqlite3_close_v2(connection.db);
  connection.db = nullptr;
}

StoreError map_sqlite_error(int extended_code) {
  StoreError error;
  // The low byte of an extended code is its primary code: 2067, a unique violation, gives 19,
  // SQLITE_CONSTRAINT.
  switch (extended_code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: error = store_error("BUSY", "BUSY"); break;
    case SQLITE_INTERRUPT: error = store_error("TIMEOUT", "TIMEOUT"); break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: error = store_error("INVALID_DATABASE", "INVALID DATABASE"); break;
    case SQLITE_TOOBIG: error = store_error("RESULT_TOO_LARGE", "RESULT TOO LARGE"); break;
    case SQLITE_CONSTRAINT: error = store_error("CONSTRAINT", "CONSTRAINT"); break;
    default: error = store_error("SQL_ERROR", "SQL ERROR"); break;
  }
  // Set after the switch, since each case replaces the whole error; the full extended code is kept
  // for the caller.
  error.sqlite_code = extended_code;
  return error;
}

StoreResult<JobOutcome> execute_job(SqlConnection& connection, const std::vector<Statement>& statements,
                                    bool read_only, SteadyTime deadline, RowForm form) {
  if (past(deadline)) return deadline_exceeded();
  if (connection.db == nullptr) {
    auto opened = open_connection(connection, deadline);
    if (!opened.ok()) return std::move(opened).error();
  }
  // Opening may have used up the remaining time.
  if (past(deadline)) return deadline_exceeded();
  sqlite3* db = connection.db;
  set_busy_timeout(db, deadline);
  // Needed for each job, as the handler is removed at the end and still holds the old deadline.
  install_progress(db, connection.hooks.get(), deadline);
  if (!read_only) {
    // Takes the write lock up front, so contention with another writer shows here and not halfway
    // through the statements.
    if (exec_internal(connection, "BEGIN IMMEDIATE") != SQLITE_OK) {
      auto error = last_error(db);
      sqlite3_progress_handler(db, 0, nullptr, nullptr);
      return error;
    }
  }
  auto outcome = run_statements(connection, statements, read_only, form, deadline);
  // Removed before the ROLLBACK, which a passed deadline could otherwise interrupt.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // Some errors make SQLite roll back by itself; autocommit is then on again and a second ROLLBACK
  // would fail.
  if (!outcome.ok() && sqlite3_get_autocommit(db) == 0) {
    // If the rollback fails, the connection is given up so that the next job does not start inside
    // the old transaction.
    if (exec_internal(connection, "ROLLBACK") != SQLITE_OK) close_connection(connection);
  }
  return outcome;
}

}  // namespace vx::storage
