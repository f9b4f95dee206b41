#pragma once
// The storage worker's database connection: opened encrypted on first use,
// write jobs in one transaction, every statement under the job's deadline,
// rows turned into records within a fixed budget. Used on the storage worker
// thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/sql_records.h"

struct sqlite3;

namespace vx::storage {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kSqlResultBudget = 16u << 20;
inline constexpr std::size_t kSqlInsertTrackLimit = 1024;

// What the authorizer and the update hook learn about the running statement,
// so insert ids are reported only for plain inserts into one ordinary table.
struct InsertTracker {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> target;  // (database, table)
  std::set<std::int64_t> inserted_rowids;
  bool overflow = false;
  bool update_seen = false;

  void reset();
};

// Shared with the connection's callbacks; lives as long as the worker.
struct ConnectionHooks {
  bool internal_statement = false;
  InsertTracker insert_tracker;
  SteadyTime deadline{};
};

struct SqlConnection {
  explicit SqlConnection(StoreConfig config);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  StoreConfig config;
  sqlite3* db = nullptr;
  std::unique_ptr<ConnectionHooks> hooks;
};

struct JobOutcome {
  std::vector<StatementResult> results;
  bool wrote = false;
};

StoreResult<JobOutcome> execute_job(SqlConnection& connection, const std::vector<Statement>& statements,
                                    bool read_only, SteadyTime deadline, RowForm form = RowForm::kRecords);
void close_connection(SqlConnection& connection);
// SQLite's own error text never reaches the caller: code and message come
// from the primary result code, sqlite_code is the extended one.
StoreError map_sqlite_error(int extended_code);

// The cipher_provider pragma's one text value. A failure of SQLite is
// mapped; a missing row or a value that is no text carries no SQLite result,
// so it is SQL_ERROR without a code.
StoreResult<std::string> read_cipher_provider(sqlite3* db);
// The page-encryption provider the build expects the cipher_provider pragma to name.
std::string_view expected_cipher_provider();
// CRYPTO_UNAVAILABLE's message when the pragma names another provider than
// `provider` (the pragma's word): "SQLCipher OpenSSL provider required".
std::string cipher_provider_refusal(std::string_view provider);

}  // namespace vx::storage
