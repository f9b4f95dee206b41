// The storage hot paths beside their floors: SQL commands through the command
// entry against the same statements on the raw SQLCipher API (on the caller's
// thread, and on a thread of its own answering through a condition variable
// as the asynchronous entry must) and on plain unencrypted SQLite; a 1,024-insert write job against one raw transaction;
// setItem into a 10,000-key store against a raw write, fsync and rename of
// the same manifest bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "common/crypto.h"
#include "storage/kv_store.h"
#include "storage/sql_context.h"
#include "storage/sql_connection.h"
#include "storage/sql_entry.h"

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and shared from then on, so benchmarks that open raw.db by
// this path find the rows an earlier one stored.
const fs::path& bench_folder() {
  static const fs::path folder = vx::bench::make_bench_folder("vx-storage-bench");
  return folder;
}

// The full length is returned whether or not anything was copied, so a caller can ask for the size
// with a null buffer and call again with enough room. No terminating zero is written or counted.
std::size_t bench_provider(std::uint8_t* buffer, std::size_t capacity) {
  const std::string dir = (bench_folder() / "app").string();
  if (buffer != nullptr && capacity >= dir.size()) std::copy(dir.begin(), dir.end(), buffer);
  return dir.size();
}

// Runs one command through the entry and waits for its answer.
std::string run_command(const std::string& text) {
  // This lives on the caller's stack while callbacks hold its address, so the function must not
  // return before the release callback has run.
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    std::string result;
    bool released = false;
  } wait;
  sql_storage_command(
      text.data(), text.size(), &wait,
      [](void* context, const char* json, std::size_t length) {
        auto* w = static_cast<Wait*>(context);
        std::lock_guard lock(w->mutex);
        // The answer is copied out during the callback, so the waiter does not depend on the
        // entry's buffer afterwards.
        w->result.assign(json, length);
      },
      [](void* context) {
        auto* w = static_cast<Wait*>(context);
        std::lock_guard lock(w->mutex);
        w->released = true;
        // The notify is made with the mutex still held. Once the waiter sees released it returns
        // and destroys the Wait, so a notify after unlocking could touch a condition variable that
        // is gone.
        w->changed.notify_all();
      });
  std::unique_lock lock(wait.mutex);
  // Waiting for the release and not just the result matters, since the release callback still uses
  // the Wait. The predicate also covers a release that came before this wait began.
  wait.changed.wait(lock, [&] { return wait.released; });
  // rfind with position 0 compares the start of the text only, so a long answer is not searched
  // through. Any other beginning is thrown with the answer in the message.
  if (wait.result.rfind("{\"ok\":true", 0) != 0) throw std::runtime_error("command failed: " + wait.result);
  // A member of a local is not moved on return by itself; without std::move the whole answer would
  // be copied inside the timed loop.
  return std::move(wait.result);
}

constexpr int kRows = 1000;

// The static runs the setup once per process, however many benchmarks call this, so the tables are
// not created or filled twice.
void prepare_store() {
  static const bool done = [] {
    sql_storage_set_context_provider(&bench_provider);
    // The custom delimiter j is needed because the SQL ends in a parenthesis and a quote, which
    // would close a plain raw string early.
    std::string batch = R"j({"kind":"batch","statements":[{"sql":"CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, score REAL)"})j";
    // Row i is named item-i with score i.5, the values open_raw stores too. Ids start at 1, so id
    // 500 is item-499 with score 499.5 on both sides.
    for (int i = 0; i < kRows; ++i) {
      batch += R"j(,{"sql":"INSERT INTO items(name, score) VALUES(?, ?)","params":[{"type":"text","value":"item-)j" +
               std::to_string(i) + R"("},{"type":"real","value":)" + std::to_string(i) + ".5}]}";
    }
    batch += "]}";
    run_command(batch);
    // Inserts go to a table of their own, so items stays at 1,000 rows and the scans do the same
    // work whatever ran before.
    run_command(R"j({"kind":"execute","statement":{"sql":"CREATE TABLE sink(id INTEGER PRIMARY KEY, name TEXT, score REAL)"}})j");
    return true;
  }();
  (void)done;
}

// A raw connection set up as the store sets up its own; `key` empty: plain SQLite.
sqlite3* open_raw(const fs::path& path, const std::string& key) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it at the same
  // time.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot open raw database");
  }
  if (!key.empty()) {
    // The x'...' form hands SQLCipher the key as hex digits, 64 for a 32-byte key, so no
    // passphrase derivation is timed or needed. It must come before the first statement that reads
    // the database.
    const std::string pragma = "PRAGMA key = \"x'" + vx::hex_encode(key) + "'\";";
    sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"
               "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
               "CREATE TABLE IF NOT EXISTS sink(id INTEGER PRIMARY KEY, name TEXT, score REAL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  // The file outlives one connection, so the row count decides whether to fill it: the first
  // opening finds 0 and inserts, later ones find 1,000 and leave it alone.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr);
  sqlite3_step(count);
  const int rows = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  if (rows == 0) {
    // One transaction around the inserts saves a commit, with its sync to disk, for each of the
    // 1,000 rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items(name, score) VALUES(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string name = "item-" + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite take its own copy; name dies at the end of each pass, while
      // the binding outlasts the reset.
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, i + 0.5);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  return db;
}

struct RawRow {
  std::int64_t id;
  std::string name;
  double score;
};

// The same statement the command runs: prepared, stepped, read, finalized.
std::size_t raw_select(sqlite3* db, const char* sql, int bind_id) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  // Zero stands for a statement without a parameter. That cannot clash with a real row here, as
  // the ids start at 1.
  if (bind_id != 0) sqlite3_bind_int64(stmt, 1, bind_id);
  std::vector<RawRow> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // SQLite's text pointer is good only until the next step, so each name is copied into its row.
    // This also gives the floor the cost of materialising rows.
    rows.push_back(RawRow{sqlite3_column_int64(stmt, 0),
                          std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))),
                          sqlite3_column_double(stmt, 2)});
  }
  sqlite3_finalize(stmt);
  return rows.size();
}

// The floors and the same-thread engine benchmark open one raw.db, so they must all use this key;
// another one could not read the file.
const std::string& raw_key() {
  static const std::string key(32, '\x5a');
  return key;
}

// ---- Point query ----

void BM_SqlPointQueryCommand(benchmark::State& state) {
  prepare_store();
  const std::string command =
      R"({"kind":"query","statement":{"sql":"SELECT id, name, score FROM items WHERE id = ?","params":[{"type":"integer","value":"500"}]}})";
  for (auto _ : state) benchmark::DoNotOptimize(run_command(command).size());
}
BENCHMARK(BM_SqlPointQueryCommand);

void BM_SqlPointQueryFloorRawSqlCipher(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "raw.db", raw_key());
  for (auto _ : state) benchmark::DoNotOptimize(raw_select(db, "SELECT id, name, score FROM items WHERE id = ?", 500));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlPointQueryFloorRawSqlCipher);

// The same statement on raw SQLCipher run by a thread of its own, the caller
// waiting for its answer: the two thread hand-offs every command of the
// asynchronous entry makes, with nothing else of ours.
class RawWorker {
 public:
  explicit RawWorker(sqlite3* db) : db_(db), thread_([this] { serve(); }) {}
  ~RawWorker() {
    {
      // The flag is set under the mutex so that the worker cannot check its condition, miss the
      // change and then sleep through the notify.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    to_worker_.notify_one();
    thread_.join();
  }
  // There is one request slot, so only one caller may run at a time. The SQL is kept as a pointer,
  // which stays valid because the caller waits here until the query has finished.
  std::size_t run(const char* sql, int bind_id) {
    std::unique_lock lock(mutex_);
    sql_ = sql;
    bind_id_ = bind_id;
    pending_ = true;
    to_worker_.notify_one();
    // The wait lets go of the mutex, which is what allows the notified worker to wake and take the
    // request.
    to_caller_.wait(lock, [&] { return !pending_; });
    return rows_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      to_worker_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) return;
      // The query runs unlocked. Its inputs can still be read without the mutex, since the one
      // caller is blocked until pending_ is cleared.
      lock.unlock();
      const std::size_t rows = raw_select(db_, sql_, bind_id_);
      lock.lock();
      // The count is stored before pending_ is cleared, both under the mutex, so the caller wakes
      // to the finished count.
      rows_ = rows;
      pending_ = false;
      to_caller_.notify_one();
    }
  }
  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable to_worker_, to_caller_;
  const char* sql_ = nullptr;
  int bind_id_ = 0;
  std::size_t rows_ = 0;
  bool pending_ = false, stopping_ = false;
  // The thread is declared last because members are built in this order: serve() starts at once
  // and needs the mutex, the condition variables and the flags to exist.
  std::thread thread_;
};

void BM_SqlPointQueryFloorRawSqlCipherOnWorker(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "raw.db", raw_key());
  {
    // The inner block ends the worker and joins its thread before the connection is closed below.
    RawWorker worker(db);
    for (auto _ : state) benchmark::DoNotOptimize(worker.run("SELECT id, name, score FROM items WHERE id = ?", 500));
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlPointQueryFloorRawSqlCipherOnWorker);

void BM_SqlPointQueryPlainSqlite(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "plain.db", "");
  for (auto _ : state) benchmark::DoNotOptimize(raw_select(db, "SELECT id, name, score FROM items WHERE id = ?", 500));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlPointQueryPlainSqlite);

// ---- 1,000-row scan ----

void BM_SqlScan1000Command(benchmark::State& state) {
  prepare_store();
  const std::string command = R"({"kind":"query","statement":{"sql":"SELECT id, name, score FROM items"}})";
  for (auto _ : state) benchmark::DoNotOptimize(run_command(command).size());
  // Each pass counts as 1,000 items, so the report gives rows per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_SqlScan1000Command);

void BM_SqlScan1000FloorRawSqlCipher(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "raw.db", raw_key());
  for (auto _ : state) benchmark::DoNotOptimize(raw_select(db, "SELECT id, name, score FROM items", 0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlScan1000FloorRawSqlCipher);

void BM_SqlScan1000FloorRawSqlCipherOnWorker(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "raw.db", raw_key());
  {
    RawWorker worker(db);
    for (auto _ : state) benchmark::DoNotOptimize(worker.run("SELECT id, name, score FROM items", 0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlScan1000FloorRawSqlCipherOnWorker);

void BM_SqlScan1000PlainSqlite(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "plain.db", "");
  for (auto _ : state) benchmark::DoNotOptimize(raw_select(db, "SELECT id, name, score FROM items", 0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlScan1000PlainSqlite);

// ---- 1,024 inserts in one write job ----

void BM_SqlInsert1024Batch(benchmark::State& state) {
  prepare_store();
  // The text is built once, outside the timing. Each pass adds another 1,024 rows to sink, so that
  // table grows during the run, as it does in the raw floor.
  std::string batch = R"({"kind":"batch","statements":[)";
  for (int i = 0; i < 1024; ++i) {
    if (i != 0) batch += ",";
    batch += R"j({"sql":"INSERT INTO sink(name, score) VALUES(?, ?)","params":[{"type":"text","value":"row-)j" +
             std::to_string(i) + R"("},{"type":"real","value":1.5}]})";
  }
  batch += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(run_command(batch).size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_SqlInsert1024Batch)->Unit(benchmark::kMillisecond);

void BM_SqlInsert1024FloorRawTransaction(benchmark::State& state) {
  sqlite3* db = open_raw(bench_folder() / "raw.db", raw_key());
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at the start and not at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < 1024; ++i) {
      // Prepared per statement, as a batch of separate statements is.
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO sink(name, score) VALUES(?, ?)", -1, &insert, nullptr);
      const std::string name = "row-" + std::to_string(i);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, 1.5);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
    }
    // The 1,024 inserts share this single commit, and so its sync under synchronous=FULL.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlInsert1024FloorRawTransaction)->Unit(benchmark::kMillisecond);

// ---- setItem into a 10,000-key store ----

void prepare_kv() {
  static const bool done = [] {
    auto store = vx::storage::kv_store_lock();
    if (!store.ok()) throw std::runtime_error("kv lock");
    if (!vx::storage::kv_store_set_directory(*store.value(), (bench_folder() / "kv").string()).ok()) {
      throw std::runtime_error("kv directory");
    }
    // All 10,000 entries are staged in one change and committed once, which saves a commit for
    // each key.
    vx::storage::KeyValueChange change = vx::storage::kv_store_begin_change(*store.value());
    for (int i = 0; i < 10000; ++i) {
      if (!vx::storage::kv_store_stage_entry(bench_folder() / "kv", change, "key-" + std::to_string(i),
                                             "value of key " + std::to_string(i))
               .ok()) {
        throw std::runtime_error("kv stage");
      }
    }
    if (!vx::storage::kv_store_commit(*store.value(), change).ok()) throw std::runtime_error("kv commit");
    return true;
  }();
  (void)done;
}

void BM_KvSetItem10k(benchmark::State& state) {
  prepare_kv();
  int i = 0;
  for (auto _ : state) {
    // key-5000 already exists, so the store stays at 10,000 keys, and the counter gives each write
    // in the loop a new value.
    auto status = vx::storage::kv_store_set_item("key-5000", "changed " + std::to_string(i++));
    benchmark::DoNotOptimize(status.ok());
  }
}
BENCHMARK(BM_KvSetItem10k)->Unit(benchmark::kMillisecond);

void BM_KvSetItem10kFloorWriteFsyncRename(benchmark::State& state) {
  prepare_kv();
  std::string bytes;
  {
    auto store = vx::storage::kv_store_lock();
    // The bytes are taken once and the store's lock result goes with the block, so the loop times
    // file work alone.
    bytes = vx::storage::kv_store_manifest_text(store.value()->items);
  }
  const fs::path target = bench_folder() / "floor-manifest.json";
  const fs::path temp = bench_folder() / "floor-manifest.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
    // The file is synced before the rename so that the new name cannot lead to unwritten content;
    // the directory is synced after it because the rename is a change to the directory.
    const int dir = ::open(bench_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
}
BENCHMARK(BM_KvSetItem10kFloorWriteFsyncRename)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Engine only, same thread: the statement runner writing the rows' JSON as the entry has it, without the queue.
void BM_SqlScan1000EngineSameThread(benchmark::State& state) {
  // Opening and closing once makes sure raw.db exists with its rows, whichever benchmarks were
  // chosen to run, before the engine opens it through the providers below.
  sqlite3_close(open_raw(bench_folder() / "raw.db", raw_key()));
  vx::storage::StoreConfig config;
  config.path_provider = []() -> vx::storage::StoreResult<fs::path> { return bench_folder() / "raw.db"; };
  config.key_provider = []() -> vx::storage::StoreResult<std::string> { return raw_key(); };
  vx::storage::SqlConnection connection(config);
  const std::vector<vx::storage::Statement> statements = {{"SELECT id, name, score FROM items", {}}};
  for (auto _ : state) {
    // The 30-second deadline is set again for each pass; a single one for the whole loop would run
    // out in a long run.
    auto outcome = vx::storage::execute_job(connection, statements, true,
                                            std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                            vx::storage::RowForm::kJson);
    if (!outcome.ok()) throw std::runtime_error("scan failed: " + outcome.error().code);
    benchmark::DoNotOptimize(outcome.value().results[0].rows_json->size());
  }
}
BENCHMARK(BM_SqlScan1000EngineSameThread);
}  // namespace
