// The SQL store's engine and connection on a store of the test's own (its own
// folder and key), driven through jobs as the C entries queue them.

#include <sqlite3.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sql_engine.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

Statement sql(std::string text, std::vector<SqlValue> params = {}) { return Statement{std::move(text), std::move(params)}; }

std::string key_of(char fill) { return std::string(32, fill); }

class SqlStoreTest : public ::testing::Test {
 protected:
  StoreConfig config_for(fs::path path, std::string key, std::chrono::milliseconds timeout = 30000ms) {
    StoreConfig config;
    config.path_provider = [path]() -> StoreResult<fs::path> { return path; };
    config.key_provider = [key]() -> StoreResult<std::string> { return key; };
    config.operation_timeout = timeout;
    return config;
  }

  void start(std::string key = key_of('k'), std::chrono::milliseconds timeout = 30000ms) {
    auto handle = start_store(config_for(db_path(), std::move(key), timeout));
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    store_ = std::move(handle).value();
  }

  fs::path db_path() const { return dir_.path() / "sqlite-storage" / "release" / "app.db"; }

  // Queues one Run job and waits for its completion.
  StoreResult<std::vector<StatementResult>> run(std::vector<Statement> statements, bool read_only,
                                                std::optional<SteadyTime> deadline = std::nullopt) {
    auto promise = std::make_shared<std::promise<StoreResult<std::vector<StatementResult>>>>();
    auto future = promise->get_future();
    StoreJob job;
    job.deadline = deadline.value_or(std::chrono::steady_clock::now() + store_.operation_timeout);
    job.kind = RunJob{std::move(statements), read_only,
                      [promise](StoreResult<std::vector<StatementResult>> r) { promise->set_value(std::move(r)); }};
    auto queued = enqueue_job(*store_.queue, std::move(job));
    if (!queued.ok()) return queued.error();
    return vx::testing::get_within_limit(future, "the store's answer");
  }

  // Holds the worker inside a job until `release` is set; returns once the
  // worker is in it.
  void hold_worker(std::promise<void>& release) {
    auto released = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto in_job = entered->get_future();
    StoreJob blocker;
    blocker.deadline = std::chrono::steady_clock::now() + 120s;
    blocker.kind = RunJob{{sql("SELECT 1")}, true, [entered, released](auto) {
                            entered->set_value();
                            vx::testing::wait_within_limit(released, "the release");
                          }};
    ASSERT_TRUE(enqueue_job(*store_.queue, std::move(blocker)).ok());
    vx::testing::wait_within_limit(in_job, "the job's start");
  }

  StoreResult<std::vector<StatementResult>> write(std::vector<Statement> statements) {
    return run(std::move(statements), false);
  }
  StoreResult<std::vector<StatementResult>> query(std::string text, std::vector<SqlValue> params = {}) {
    return run({sql(std::move(text), std::move(params))}, true);
  }
  StoreError error_of(StoreResult<std::vector<StatementResult>> result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? StoreError{} : result.error();
  }

  vx::testing::TempDir dir_{"sql-store"};
  StoreHandle store_;
};

TEST_F(SqlStoreTest, FileIsEncryptedAndRowsRoundTrip) {
  start();
  auto created = write({sql("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"),
                        sql("INSERT INTO t(name, score, data) VALUES(?, ?, ?)",
                            {SqlValue::of_text("caf\xC3\xA9"), SqlValue::of_real(100.0), SqlValue::of_blob("\x00\xff"s)})});
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created.value()[1].rows_affected, 1u);
  EXPECT_EQ(created.value()[1].insert_id, "1");
  auto rows = query("SELECT name, score, data, NULL AS absent, id FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().code << " " << rows.error().sqlite_code.value_or(0);
  std::string out;
  append_rows(out, rows.value()[0].rows);
  EXPECT_EQ(out,
            R"([{"absent":{"type":"null"},"data":{"type":"blob","value":[0,255]},"id":{"type":"integer","value":"1"},)"
            R"("name":{"type":"text","value":"café"},"score":{"type":"real","value":100.0}}])");
  store_ = {};
  std::ifstream in(db_path(), std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  EXPECT_NE(std::string(head, 15), "SQLite format 3");
}

TEST_F(SqlStoreTest, InsertIdRules) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v INTEGER)"),
                     sql("CREATE TABLE log(x)"),
                     sql("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.id); END")})
                  .ok());
  struct Case {
    const char* sql;
    std::uint64_t rows_affected;
    std::optional<std::string> insert_id;
  };
  const Case cases[] = {
      {"INSERT INTO t(k, v) VALUES('a', 1)", 1, "1"},
      // The trigger's insert into log does not hide the row id of t.
      {"INSERT INTO t(k, v) VALUES('b', 1)", 1, "2"},
      {"INSERT INTO t(k, v) VALUES('a', 2) ON CONFLICT(k) DO UPDATE SET v = 2", 1, std::nullopt},
      {"INSERT INTO t(k, v) VALUES('c', 3) ON CONFLICT(k) DO UPDATE SET v = 3", 1, std::nullopt},
      {"INSERT INTO t(k, v) SELECT 'x' || value, value FROM generate_series(1, 2000)", 2000, std::nullopt},
      {"INSERT OR IGNORE INTO t(k, v) VALUES('a', 9)", 0, std::nullopt},
      {"UPDATE t SET v = v + 1 WHERE k = 'none'", 0, std::nullopt},
      {"DELETE FROM t WHERE k = 'c'", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = write({sql(c.sql)});
    if (!result.ok() && std::string(c.sql).find("generate_series") != std::string::npos) {
      // generate_series is an extension not every build carries: use a recursive CTE.
      result = write({sql("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2000) "
                          "INSERT INTO t(k, v) SELECT 'x' || n, n FROM s")});
    }
    ASSERT_TRUE(result.ok()) << c.sql << ": " << result.error().message;
    EXPECT_EQ(result.value()[0].rows_affected, c.rows_affected) << c.sql;
    EXPECT_EQ(result.value()[0].insert_id, c.insert_id) << c.sql;
  }
  // An insert of nothing right after an insert reports no id.
  auto pair = write({sql("INSERT INTO t(k, v) VALUES('z', 1)"), sql("INSERT OR IGNORE INTO t(k, v) VALUES('z', 1)")});
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair.value()[0].insert_id.has_value());
  EXPECT_FALSE(pair.value()[1].insert_id.has_value());
}

TEST_F(SqlStoreTest, RefusedStatements) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE t(x)")}).ok());
  const fs::path outside = dir_.path() / "copy.db";
  struct Case {
    std::string sql;
    std::string code;
    std::optional<int> sqlite_code;
  };
  const Case cases[] = {
      {"BEGIN", "SQL_ERROR", SQLITE_AUTH},
      {"SAVEPOINT s", "SQL_ERROR", SQLITE_AUTH},
      {"ATTACH '" + (dir_.path() / "other.db").string() + "' AS other", "SQL_ERROR", SQLITE_AUTH},
      // Refused when it attaches its target, while it runs.
      {"VACUUM INTO '" + outside.string() + "'", "SQL_ERROR", SQLITE_ERROR},
      {"PRAGMA journal_mode=DELETE", "SQL_ERROR", SQLITE_AUTH},
      {"PRAGMA key = 'other'", "SQL_ERROR", SQLITE_AUTH},
      {"PRAGMA rekey = 'other'", "SQL_ERROR", SQLITE_AUTH},
      {"PRAGMA integrity_check(t)", "SQL_ERROR", SQLITE_AUTH},
      // SQLite reports a denied function as a plain error.
      {"SELECT load_extension('/tmp/x.so')", "SQL_ERROR", SQLITE_ERROR},
      {"SELECT sqlcipher_export('main')", "SQL_ERROR", SQLITE_ERROR},
      {"SELECT 1; SELECT 2", "SQL_ERROR", std::nullopt},
      {"SELECT * FROM missing", "SQL_ERROR", SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    auto error = error_of(write({sql(c.sql)}));
    EXPECT_EQ(error.code, c.code) << c.sql;
    EXPECT_EQ(error.sqlite_code, c.sqlite_code) << c.sql;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_.path() / "other.db"));

  for (const char* allowed : {"PRAGMA user_version = 7", "PRAGMA integrity_check", "PRAGMA table_info(t)"}) {
    auto result = write({sql(allowed)});
    EXPECT_TRUE(result.ok()) << allowed << ": " << result.error().message;
  }
  auto version = query("PRAGMA user_version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value()[0].rows[0].at("user_version").integer, 7);
}

TEST_F(SqlStoreTest, StatementFailures) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE u(k TEXT UNIQUE)")}).ok());
  auto read_only = error_of(query("INSERT INTO u VALUES('x')"));
  EXPECT_EQ(read_only, store_error("READ_ONLY", "query requires a read-only statement"));
  EXPECT_EQ(error_of(query("SELECT 1 AS a, 2 AS a")),
            store_error("INVALID_QUERY", "duplicate column names require aliases"));
  EXPECT_EQ(error_of(query("SELECT ?", {SqlValue::of_integer(1), SqlValue::of_integer(2)})),
            store_error("SQL_ERROR", "SQL ERROR"));
  auto two = query("SELECT 2 AS b, 1 AS a");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value()[0].rows[0].name(0), "a");

  // The third statement fails: the first two are rolled back with it.
  auto error = error_of(write({sql("INSERT INTO u VALUES('1')"), sql("INSERT INTO u VALUES('2')"),
                               sql("INSERT INTO u VALUES('1')")}));
  EXPECT_EQ(error.code, "CONSTRAINT");
  EXPECT_EQ(error.message, "CONSTRAINT");
  EXPECT_EQ(error.sqlite_code, 2067);
  auto count = query("SELECT count(*) AS n FROM u");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value()[0].rows[0].at("n").integer, 0);

  // An empty write job commits nothing and yields nothing.
  auto empty = write({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST_F(SqlStoreTest, ResultBudget) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE big(v TEXT)"),
                     sql("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20) "
                         "INSERT INTO big SELECT zeroblob(1000000) || '' FROM s")})
                  .ok());
  auto too_large = error_of(query("SELECT CAST(v AS BLOB) AS v FROM big"));
  EXPECT_EQ(too_large, store_error("RESULT_TOO_LARGE", "query result exceeds 16 MiB; use LIMIT"));
  EXPECT_TRUE(query("SELECT CAST(v AS BLOB) AS v FROM big LIMIT 10").ok());
  // The budget counts cell by cell: "a" leaves it 9 bytes short of the
  // limit, so the bad text of the long-named second column is what fails.
  EXPECT_EQ(error_of(query("SELECT zeroblob(16777206) AS a, CAST(x'ff' AS TEXT) AS bbbbbbbbbbbbbbbbbbbb")),
            store_error("INVALID_UTF8", "database text is not UTF-8"));
  // Cells are checked in column order, not in the name order the row keeps:
  // the bad text comes first, before the blob that alone passes the limit.
  EXPECT_EQ(error_of(query("SELECT CAST(x'ff' AS TEXT) AS z, zeroblob(16777216) AS a")),
            store_error("INVALID_UTF8", "database text is not UTF-8"));
  EXPECT_EQ(error_of(query("SELECT zeroblob(16777216) AS z, CAST(x'ff' AS TEXT) AS a")),
            store_error("RESULT_TOO_LARGE", "query result exceeds 16 MiB; use LIMIT"));
  // The cells still stand in name order in the row.
  auto row = query("SELECT 'z' AS z, 1 AS a, x'00' AS m");
  ASSERT_TRUE(row.ok());
  const Row& cells = row.value()[0].rows[0];
  EXPECT_EQ(std::vector<std::string>({std::string(cells.name(0)), std::string(cells.name(1)), std::string(cells.name(2))}),
            (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(cells.cells[0], SqlValue::of_integer(1));
  EXPECT_EQ(cells.cells[2], SqlValue::of_text("z"));
}

TEST_F(SqlStoreTest, WrongKeyFailsEveryOpen) {
  start(key_of('a'));
  ASSERT_TRUE(write({sql("CREATE TABLE t(x)")}).ok());
  store_ = {};
  start(key_of('b'));
  for (int i = 0; i < 2; ++i) {
    auto error = error_of(query("SELECT 1"));
    EXPECT_EQ(error.code, "INVALID_DATABASE");
    EXPECT_EQ(error.message, "INVALID DATABASE");
    EXPECT_EQ(error.sqlite_code, SQLITE_NOTADB);
  }
  store_ = {};
  start(std::string(31, 'a'));
  EXPECT_EQ(error_of(query("SELECT 1")), store_error("CRYPTO_UNAVAILABLE", "embedded key is invalid"));
}

// A deadline that passes while rows stream is caught at the next row, before
// its cells are read. The first row comes at once; each of the next eight
// makes 16 MB of random bytes in one step of the statement (whose few steps
// never reach the interrupt's count), which together outlast the job's
// time; the tenth row's text is not UTF-8, and is never read.
TEST_F(SqlStoreTest, ADeadlinePassedWhileRowsStreamStopsAtTheNextRow) {
  start();
  ASSERT_TRUE(query("SELECT 1").ok());
  auto streamed = run({sql("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 10) "
                           "SELECT CASE WHEN n = 1 THEN 0 WHEN n < 10 THEN length(randomblob(16000000)) "
                           "ELSE CAST(x'ff' AS TEXT) END AS v FROM s")},
                      true, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), store_error("TIMEOUT", "database operation deadline exceeded"));
  EXPECT_TRUE(query("SELECT 1").ok());
}

TEST_F(SqlStoreTest, RunawayStatementTimesOutAndStoreGoesOn) {
  // The worker has opened the store and is idle before the runaway job is
  // queued, and the time limit leaves a loaded machine room to start it: a
  // job that expires before it starts is answered without an interrupt.
  start(key_of('k'), 1000ms);
  ASSERT_TRUE(query("SELECT 1").ok());
  auto error = error_of(query("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s) SELECT count(*) FROM s"));
  EXPECT_EQ(error.code, "TIMEOUT");
  EXPECT_EQ(error.message, "TIMEOUT");
  EXPECT_EQ(error.sqlite_code, SQLITE_INTERRUPT);
  EXPECT_TRUE(query("SELECT 1").ok());
}

TEST_F(SqlStoreTest, QueueLimitsDeadlinesAndOrder) {
  start();
  // Hold the worker inside a job so the queue fills behind it.
  std::promise<void> release;
  ASSERT_NO_FATAL_FAILURE(hold_worker(release));

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::string> expired;
  std::atomic<int> done{0};
  for (int i = 0; i < 256; ++i) {
    StoreJob job;
    // Every tenth job expires while it waits.
    job.deadline = std::chrono::steady_clock::now() + (i % 10 == 0 ? 50ms : 120000ms);
    job.kind = RunJob{{sql("SELECT 1")}, true, [&, i](StoreResult<std::vector<StatementResult>> r) {
                        std::lock_guard lock(order_mutex);
                        if (r.ok()) order.push_back(i);
                        else expired.push_back(r.error().message + "@" + std::to_string(i));
                        ++done;
                      }};
    ASSERT_TRUE(enqueue_job(*store_.queue, std::move(job)).ok()) << i;
  }
  StoreJob extra;
  extra.deadline = std::chrono::steady_clock::now() + 120s;
  extra.kind = RunJob{{sql("SELECT 1")}, true, nullptr};
  auto full = enqueue_job(*store_.queue, std::move(extra));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), store_error("QUEUE_FULL", "database queue is full"));

  // The watcher answers the expired jobs while the worker is still busy.
  vx::testing::wait_until_within_limit([&] { return done.load() >= 26; }, "`done.load() >= 26`");
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(expired.size(), 26u);
    EXPECT_TRUE(order.empty());
    if (!expired.empty()) {
      EXPECT_THAT(expired[0], HasSubstr("database operation expired in queue"));
    }
  }
  release.set_value();
  vx::testing::wait_until_within_limit([&] { return done.load() >= 256; }, "`done.load() >= 256`");
  std::lock_guard lock(order_mutex);
  ASSERT_EQ(order.size(), 230u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // A job whose deadline has already passed is answered without running.
  auto late = run({sql("CREATE TABLE never(x)")}, false, std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(late.error(), store_error("TIMEOUT", "database operation expired in queue"));
  EXPECT_FALSE(query("SELECT * FROM never").ok());
}

TEST_F(SqlStoreTest, StoppedStoreRefusesButDrains) {
  start();
  auto threads = store_.threads;
  std::promise<bool> ran;
  StoreJob job;
  job.deadline = std::chrono::steady_clock::now() + 120s;
  job.kind = RunJob{{sql("SELECT 1")}, true, [&](auto r) { ran.set_value(r.ok()); }};
  ASSERT_TRUE(enqueue_job(*store_.queue, std::move(job)).ok());
  threads->stop_store_threads();
  EXPECT_TRUE(vx::testing::get_within_limit(ran.get_future(), "the job's run"));
  StoreJob after;
  after.kind = RunJob{{sql("SELECT 1")}, true, nullptr};
  EXPECT_EQ(enqueue_job(*store_.queue, std::move(after)).error(), store_error("UNAVAILABLE", "database worker stopped"));
}

TEST_F(SqlStoreTest, ThreadStartFailures) {
  for (const char* name : {"sqlite-deadlines", "sqlite-storage"}) {
    auto handle = start_store(config_for(db_path(), key_of('k')), name);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().code, "UNAVAILABLE");
    EXPECT_EQ(handle.error().message, std::string(name) == "sqlite-storage" ? "database worker unavailable"
                                                                             : "database deadline worker unavailable");
  }
}

// The store's threads of the process, by the names they give themselves.
std::size_t store_threads() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string name = testing::read_text_file(task.path() / "comm");
    count += name == "sqlite-storage\n" || name == "sqlite-deadline\n";
  }
  return count;
}

// Each allocation of a start failing in turn: one that a thread's start
// needs (its state, its place among the store's threads) fails the start
// with that thread's text, one before any thread gives the fault to the
// entry, and no thread is left running unowned, nor the program ended (a
// thread started and not recorded ended it).
TEST_F(SqlStoreTest, AStartShortOfMemoryFailsWithItsThreadsTextAndLeavesNoThread) {
  ASSERT_EQ(store_threads(), 0u);
  std::map<std::string, int> outcomes;
  for (long point = 0;; ++point) {
    StoreConfig config = config_for(db_path(), key_of('k'));
    std::optional<StoreResult<StoreHandle>> handle;
    vx::testing::fail_allocation_after(point);
    try {
      handle.emplace(start_store(std::move(config)));
    } catch (const std::bad_alloc&) {
    }
    const bool reached = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    if (!reached) {
      ASSERT_TRUE(handle && handle->ok()) << point;
      break;
    }
    ++outcomes[!handle ? "thrown" : handle->ok() ? "ok" : handle->error().code + " " + handle->error().message];
    handle.reset();
    EXPECT_EQ(store_threads(), 0u) << point;
  }
  EXPECT_GT(outcomes["UNAVAILABLE database deadline worker unavailable"], 0);
  EXPECT_GT(outcomes["UNAVAILABLE database worker unavailable"], 0);
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "thrown" || outcome.starts_with("UNAVAILABLE ")) << outcome;
  }
}

// Watches: first rows at once, fresh rows after every write.
TEST_F(SqlStoreTest, SubscriptionsRefreshAfterWrites) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE w(x INTEGER)"), sql("CREATE TABLE other(y)")}).ok());
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, std::string>> events;
  };
  auto seen = std::make_shared<Seen>();
  auto subscribe = [&](std::uint64_t id, std::string text) {
    auto subscription = std::make_shared<SqlSubscription>();
    subscription->callback = [seen, id](const SqlWatchEvent& event) {
      std::string out = std::to_string(event.revision) + ":";
      if (event.result.ok()) append_rows(out, event.result.value());
      else out += event.result.error().code;
      std::lock_guard lock(seen->mutex);
      seen->events.emplace_back(id, out);
      seen->changed.notify_all();
    };
    StoreJob job;
    job.deadline = std::chrono::steady_clock::now() + 120s;
    job.kind = SubscribeJob{sql(std::move(text)), id, subscription};
    EXPECT_TRUE(enqueue_job(*store_.queue, std::move(job)).ok());
    return subscription;
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait_for(lock, 120s, [&] { return seen->events.size() >= count; });
    return seen->events;
  };
  auto rows = subscribe(1, "SELECT x FROM w");
  auto deleting = subscribe(2, "DELETE FROM w");
  auto events = wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::uint64_t{1}, std::string("1:[]")));
  EXPECT_EQ(events[1], std::make_pair(std::uint64_t{2}, std::string("1:READ_ONLY")));

  ASSERT_TRUE(write({sql("INSERT INTO w VALUES(5)")}).ok());
  events = wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], std::make_pair(std::uint64_t{1}, std::string(R"(2:[{"x":{"type":"integer","value":"5"}}])")));
  EXPECT_EQ(events[3], std::make_pair(std::uint64_t{2}, std::string("2:READ_ONLY")));

  // Reads do not refresh; an unrelated write does; a cancelled watch hears nothing more.
  ASSERT_TRUE(query("SELECT 1").ok());
  {
    std::lock_guard lock(deleting->mutex);
    deleting->callback = nullptr;
  }
  ASSERT_TRUE(write({sql("INSERT INTO other VALUES(1)")}).ok());
  events = wait_for(5);
  std::this_thread::sleep_for(50ms);
  events = wait_for(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].first, 1u);
  EXPECT_THAT(events[4].second, ::testing::StartsWith("3:"));

  // A failed write refreshes nothing.
  EXPECT_FALSE(write({sql("INSERT INTO missing VALUES(1)")}).ok());
  ASSERT_TRUE(query("SELECT 1").ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wait_for(5).size(), 5u);
}

}  // namespace
}  // namespace vx::storage

namespace vx::storage {
namespace {

TEST_F(SqlStoreTest, CancelledBeforeSubscribeHearsNothing) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE c(x)")}).ok());
  // Hold the worker so the subscribe job waits, cancel it, then let go.
  std::promise<void> release;
  ASSERT_NO_FATAL_FAILURE(hold_worker(release));
  std::atomic<int> events{0};
  auto subscription = std::make_shared<SqlSubscription>();
  subscription->callback = [&](const SqlWatchEvent&) { ++events; };
  StoreJob job;
  job.deadline = std::chrono::steady_clock::now() + 120s;
  job.kind = SubscribeJob{sql("SELECT x FROM c"), 1, subscription};
  ASSERT_TRUE(enqueue_job(*store_.queue, std::move(job)).ok());
  {
    std::lock_guard lock(subscription->mutex);
    subscription->callback = nullptr;
  }
  release.set_value();
  // An UPDATE that changes no row is still a write: a live watch would refresh.
  ASSERT_TRUE(write({sql("UPDATE c SET x = 1 WHERE 0")}).ok());
  ASSERT_TRUE(query("SELECT 1").ok());
  EXPECT_EQ(events.load(), 0);
}

// The worker serves 256 subscriptions: a further Subscribe job is refused
// whatever its id, one already installed included, and what is installed
// stays as it was.
TEST_F(SqlStoreTest, SubscriptionLimitRefusesEveryFurtherSubscribe) {
  start();
  ASSERT_TRUE(write({sql("CREATE TABLE s(x)")}).ok());
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<std::string>> events;  // by the subscriber's tag
    std::size_t count = 0;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<SqlSubscription>> kept;
  auto subscribe = [&](std::uint64_t id, std::uint64_t tag, std::string text) {
    auto subscription = std::make_shared<SqlSubscription>();
    subscription->callback = [seen, tag](const SqlWatchEvent& event) {
      std::string out = std::to_string(event.revision) + ":";
      if (event.result.ok()) append_rows(out, event.result.value());
      else out += event.result.error().code + " " + event.result.error().message;
      std::lock_guard lock(seen->mutex);
      seen->events[tag].push_back(out);
      ++seen->count;
      seen->changed.notify_all();
    };
    StoreJob job;
    job.deadline = std::chrono::steady_clock::now() + 120s;
    job.kind = SubscribeJob{sql(std::move(text)), id, subscription};
    ASSERT_TRUE(enqueue_job(*store_.queue, std::move(job)).ok());
    kept.push_back(subscription);
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait_for(lock, 120s, [&] { return seen->count >= count; });
    return seen->events;
  };
  for (std::uint64_t id = 1; id <= kWorkerSubscriptionLimit; ++id) {
    subscribe(id, id, "SELECT count(*) AS n FROM s");
    if (id % 128 == 0) wait_for(id);  // the queue holds 256 jobs at most
  }
  ASSERT_EQ(wait_for(kWorkerSubscriptionLimit).size(), kWorkerSubscriptionLimit);

  const std::uint64_t kReplacing = 1000, kNew = 1001;
  subscribe(5, kReplacing, "SELECT 'replaced' AS n");
  subscribe(kWorkerSubscriptionLimit + 1, kNew, "SELECT 'new' AS n");
  auto events = wait_for(kWorkerSubscriptionLimit + 2);
  const std::vector<std::string> refused{"1:SUBSCRIPTION_LIMIT database subscription limit reached"};
  EXPECT_EQ(events[kReplacing], refused);
  EXPECT_EQ(events[kNew], refused);

  // A write refreshes the 256 installed ones, id 5 with its own statement.
  ASSERT_TRUE(write({sql("INSERT INTO s VALUES(1)")}).ok());
  events = wait_for(2 * kWorkerSubscriptionLimit + 2);
  EXPECT_EQ(events[5], (std::vector<std::string>{R"(1:[{"n":{"type":"integer","value":"0"}}])",
                                                 R"(2:[{"n":{"type":"integer","value":"1"}}])"}));
  EXPECT_EQ(events[kReplacing], refused);
  EXPECT_EQ(events[kNew], refused);
}

TEST_F(SqlStoreTest, LastHandleReleasedOnTheWorkerDoesNotWaitForItself) {
  start();
  std::promise<void> done;
  StoreJob job;
  job.deadline = std::chrono::steady_clock::now() + 120s;
  job.kind = RunJob{{sql("SELECT 1")}, true, [this, &done](auto) {
                      store_ = {};  // the last handle: stops the threads from the worker itself
                      done.set_value();
                    }};
  auto queue = store_.queue;
  ASSERT_TRUE(enqueue_job(*queue, std::move(job)).ok());
  ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
  StoreJob after;
  after.kind = RunJob{{sql("SELECT 1")}, true, nullptr};
  EXPECT_EQ(enqueue_job(*queue, std::move(after)).error(), store_error("UNAVAILABLE", "database worker stopped"));
}

}  // namespace
}  // namespace vx::storage

namespace vx::storage {
namespace {

// The refusal names the provider the way its makers write it, as the
// message's form does: this build's SQLCipher uses OpenSSL.
TEST(SqlCipherProviderTest, RefusalNamesTheProvider) {
  EXPECT_EQ(expected_cipher_provider(), "openssl");
  EXPECT_EQ(cipher_provider_refusal(expected_cipher_provider()), "SQLCipher OpenSSL provider required");
  EXPECT_EQ(cipher_provider_refusal("libtomcrypt"), "SQLCipher LibTomCrypt provider required");
  EXPECT_EQ(cipher_provider_refusal("other"), "SQLCipher other provider required");

  // A connection without a key has no codec, so the pragma answers no row:
  // that is no failure of SQLite, so no SQLite code goes with it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto provider = read_cipher_provider(db);
  sqlite3_close(db);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error().code, "SQL_ERROR");
  EXPECT_EQ(provider.error().message, "SQL ERROR");
  EXPECT_EQ(provider.error().sqlite_code, std::nullopt);
}

TEST(SqlRecordsText, RealForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "0.0"},          {100.0, "100.0"},     {3.0, "3.0"},
      {0.1, "0.1"},       {-2.5, "-2.5"},         {1e-5, "0.00001"},    {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"}, {1e16, "1e16"},         {9999999999999998.0, "9999999999999998.0"},
      {1e300, "1e300"},   {-1.25e-300, "-1.25e-300"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_real(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
  }
}

TEST(SqlRecordsText, StringsAndErrors) {
  std::string out;
  append_json_string(out, std::string("q\"b\\\x01\x1f\b\f\n\r\t\xC3\xA9", 13));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\u0001\\u001f\\b\\f\\n\\r\\t\xC3\xA9\"");
  EXPECT_EQ(failure_envelope(StoreError{"CONSTRAINT", "CONSTRAINT", 2067}),
            R"({"ok":false,"error":{"code":"CONSTRAINT","message":"CONSTRAINT","sqliteCode":2067}})");
  EXPECT_EQ(failure_envelope(store_error("TIMEOUT", "database operation expired in queue")),
            R"({"ok":false,"error":{"code":"TIMEOUT","message":"database operation expired in queue"}})");
}

}  // namespace
}  // namespace vx::storage
