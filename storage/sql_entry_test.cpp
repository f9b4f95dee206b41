// The C entries of the SQL store over the process-wide store, and the file
// they write checked with an independent SQLCipher client.

#include "storage/sql_entry.h"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "platform/process.h"
#include "storage/sql_context.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one caller context received.
struct Capture {
  // The store may call back from a thread other than the test's, so the callbacks and both wait
  // methods take this lock. Tests of refused calls read texts and releases without it, which
  // relies on both callbacks having run before the C entry returned.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  int releases = 0;

  // Static, so that it converts to a plain StoreResultCallback; the Capture comes back through the
  // context pointer. The bytes are copied with their length, because the buffer is gone once the
  // callback returns.
  static void on_text(void* context, const char* json, std::size_t length) {
    auto* self = static_cast<Capture*>(context);
    std::lock_guard lock(self->mutex);
    self->texts.emplace_back(json, length);
    self->changed.notify_all();
  }
  static void on_release(void* context) {
    auto* self = static_cast<Capture*>(context);
    std::lock_guard lock(self->mutex);
    ++self->releases;
    // Notified while the lock is still held: a waiter can only see the new count after the lock is
    // dropped, and by then this call is done with the condition variable. Notifying after
    // unlocking would let the waiter destroy a stack Capture that is still in use here.
    self->changed.notify_all();
  }
  // Returns a copy of what has arrived, even if the limit passes first, so the caller has to check
  // the size. The predicate is tested before sleeping, so a text delivered earlier is not missed,
  // and a limit of 0ms makes this a plain snapshot under the lock.
  std::vector<std::string> wait_texts(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return texts.size() >= count; });
    return texts;
  }
  // Returns the number of releases seen, so a result of 1 means released and 0 means the limit
  // passed. The release is the last use of the context, which is why a Capture on the stack has to
  // stay alive until this returns.
  int wait_release() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120000ms, [&] { return releases > 0; });
    return releases;
  }
};

// The provider is a bare function pointer with no context argument, so the directory it reports
// has to live in shared state. Tests assign it before they register test_provider.
std::string& app_directory() {
  static std::string directory;
  return directory;
}

// Always returns the full length and copies only if the buffer can hold all of it, without a
// terminator. A caller can therefore ask for the size with a null buffer and call again: for
// "/data/app/" both calls return 10, and the second fills 10 bytes.
std::size_t test_provider(std::uint8_t* buffer, std::size_t capacity) {
  const std::string& dir = app_directory();
  if (buffer != nullptr && capacity >= dir.size()) std::copy(dir.begin(), dir.end(), buffer);
  return dir.size();
}

// One folder for the whole process: the store caches its directory for good.
const fs::path& process_folder() {
  // Removed when the process ends; the store is idle by then.
  static vx::testing::TempDir dir("sql-entry");
  return dir.path();
}

// Turns the asynchronous entry into a blocking call. It waits for the release as well as the text,
// since the Capture and the bytes behind the view must outlive the store's use of them. If no
// answer comes in time the expectation fails and an empty string is returned.
std::string command(std::string_view text) {
  Capture capture;
  sql_storage_command(text.data(), text.size(), &capture, &Capture::on_text, &Capture::on_release);
  auto texts = capture.wait_texts(1);
  EXPECT_EQ(capture.wait_release(), 1);
  EXPECT_EQ(texts.size(), 1u);
  return texts.empty() ? std::string() : texts[0];
}

// The JSON library escapes quotes and control characters, so the SQL can be written plainly. It
// throws on invalid UTF-8, so the case with a stray \xff byte has to build its JSON by hand.
std::string query_of(std::string_view sql) {
  return nlohmann::json{{"kind", "query"}, {"statement", {{"sql", sql}}}}.dump();
}
// For statements that write: sent as a query they would be refused with READ_ONLY.
std::string execute_of(std::string_view sql) {
  return nlohmann::json{{"kind", "execute"}, {"statement", {{"sql", sql}}}}.dump();
}

class SqlEntryTest : public ::testing::Test {
 protected:
  // The order matters. The reset comes first because a provider already registered would stay and
  // a resolved path is cached; the directory is set before the provider that reports it. Each case
  // uses the same process folder, so the store opened by an earlier case still matches the
  // context.
  void SetUp() override {
    reset_sql_context_for_testing();
    app_directory() = process_folder().string();
    sql_storage_set_context_provider(&test_provider);
  }
};

// Cases that point the context elsewhere leave it unset again: the store opens
// its database wherever the context points at its first command, for good.
class SqlEntryContext : public ::testing::Test {
 protected:
  void TearDown() override { reset_sql_context_for_testing(); }
};

// The default store lives until the process ends, so "before the provider" is a
// state only a fresh process has: the case runs in a process of its own.
TEST(SqlEntryContextDeathTest, CommandBeforeProviderIsNotReady) {
  // In this style the child process starts the test binary afresh and runs only this case, so it
  // has no store yet. A plain fork would copy the parent's state, including a store that an
  // earlier case had opened, but not its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child, where a failed EXPECT would not reach the parent. Each one
  // therefore prints the difference to stderr and gives a bool, which ends up in the exit code.
  auto expect = [](const std::string& actual, std::string_view expected) {
    if (actual == expected) return true;
    std::fprintf(stderr, "got %s\nwanted %s\n", actual.c_str(), std::string(expected).c_str());
    return false;
  };
  // The first command must be refused without leaving a lasting failure behind: once the provider
  // is set, the same process answers a query normally. The two results are kept in variables, so
  // the second check runs and reports even if the first one failed.
  EXPECT_EXIT(
      {
        reset_sql_context_for_testing();
        bool before = expect(command(query_of("SELECT 1")), R"({"ok":false,"error":{"code":"NOT_READY",)"
                                                            R"("message":"native application context is not ready"}})");
        app_directory() = process_folder().string();
        sql_storage_set_context_provider(&test_provider);
        sql_storage_set_context_provider(nullptr);  // ignored: the first one stays
        bool after = expect(command(query_of("SELECT 1 AS one")),
                            R"({"ok":true,"value":[{"one":{"type":"integer","value":"1"}}]})");
        std::fflush(stderr);
        std::exit(before && after ? 0 : 1);  // static destruction removes the folder
      },
      ::testing::ExitedWithCode(0), "");
}

// Calls the path functions directly instead of sending commands, so no store is opened in these
// directories.
TEST_F(SqlEntryContext, ApplicationDirectoryChecks) {
  struct Case {
    std::string directory;
    std::string code;
    std::string message;
  };
  // The long entry is a slash and 32768 letters, 32769 bytes in all, one more than the longest
  // accepted below. The byte \xff never occurs in UTF-8, so the last entry is absolute and short
  // enough and fails on its encoding alone.
  const Case cases[] = {
      {"", "NOT_READY", "application directory unavailable"},
      {"/" + std::string(32768, 'a'), "NOT_READY", "application directory unavailable"},
      {"relative/dir", "INVALID_PATH", "application directory must be absolute"},
      {"/bad\xff", "INVALID_PATH", "application directory is not UTF-8"},
  };
  // Every entry needs its own reset, because otherwise the first provider would remain registered
  // and an earlier result could be reused.
  for (const auto& c : cases) {
    reset_sql_context_for_testing();
    app_directory() = c.directory;
    sql_storage_set_context_provider(&test_provider);
    auto path = resolve_database_path();
    // Stops here if a path came back, since there would be no error to compare. The directory is
    // cut to 40 characters to keep the very long one out of the failure text.
    ASSERT_FALSE(path.ok()) << c.directory.substr(0, 40);
    EXPECT_EQ(path.error(), store_error(c.code, c.message));
  }
  // Exactly the limit passes the length check; a trailing separator changes nothing.
  reset_sql_context_for_testing();
  // One slash and 32767 letters make 32768 bytes. Only the reading step is checked, not the
  // building of a database path from it.
  app_directory() = "/" + std::string(32767, 'a');
  sql_storage_set_context_provider(&test_provider);
  EXPECT_TRUE(read_app_directory().ok());
  reset_sql_context_for_testing();
  app_directory() = "/data/app/";
  sql_storage_set_context_provider(&test_provider);
  auto path = resolve_database_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), fs::path("/data/app/sqlite-storage/release/app.db"));
  // Cached: the provider is not asked again.
  app_directory() = "/elsewhere";
  EXPECT_EQ(resolve_database_path().value(), fs::path("/data/app/sqlite-storage/release/app.db"));
}

TEST_F(SqlEntryContext, ProviderWhoseAnswerChanges) {
  reset_sql_context_for_testing();
  // A lambda that captures nothing is required for the function pointer, so the counter is static.
  // It is set to 0 separately because a static keeps its value when the case is repeated in one
  // process.
  static int calls;
  calls = 0;
  // The first call announces 5 bytes and later ones 6, as if the directory changed between asking
  // for the size and copying. The reader has to notice the mismatch and fail instead of using a
  // buffer that no longer fits.
  sql_storage_set_context_provider([](std::uint8_t*, std::size_t) -> std::size_t { return ++calls == 1 ? 5 : 6; });
  auto directory = read_app_directory();
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), store_error("NOT_READY", "application directory changed"));
}

TEST_F(SqlEntryContext, KeyMaterialIsCheckedAndWiped) {
  // One byte below, exactly at and one byte above the only accepted length, 32. The material must
  // be wiped in all three cases, whether or not a key results.
  for (std::size_t length : {31u, 32u, 33u}) {
    std::string material(length, 'k');
    material.reserve(64);
    // Taken after reserve, which may move the buffer. The check after the call reads through this
    // pointer, so it depends on the function leaving the buffer with the string instead of moving
    // or freeing it.
    const char* data = material.data();
    const std::size_t capacity = material.capacity();
    auto key = database_key_from_material(material);
    EXPECT_EQ(key.ok(), length == 32);
    if (!key.ok()) {
      EXPECT_EQ(key.error(), store_error("CRYPTO_UNAVAILABLE", "embedded key is invalid"));
    }
    // Covers the whole capacity, not just the current size: a string that was merely cleared would
    // have size 0 while the old bytes were still in memory.
    EXPECT_TRUE(std::all_of(data, data + capacity, [](char c) { return c == 0; }));
  }
  // The embedded key goes through the same load path the store uses. Only its size is compared, so
  // a failure prints none of its bytes.
  auto key = load_database_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().size(), 32u);
}

TEST_F(SqlEntryTest, FirstCommandsAtOnceMakeOneStore) {
  std::vector<std::thread> threads;
  std::vector<StoreQueue*> queues(8, nullptr);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed.
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { queues[i] = get_or_create_default_store().value().queue.get(); });
  }
  // All threads are joined before any slot is read; the join is what makes their writes visible
  // here.
  for (auto& thread : threads) vx::testing::join_within_limit(thread, "the store makers");
  for (auto* queue : queues) EXPECT_EQ(queue, queues[0]);
}

TEST_F(SqlEntryTest, CommandResults) {
  struct Case {
    std::string command;
    std::string result;
  };
  // The default store outlives the case: a repeated run starts from no rows.
  ASSERT_THAT(command(execute_of("DROP TABLE IF EXISTS results")), StartsWith(R"({"ok":true)"));
  // The cases below share this table and depend on their order: the INSERT gets id 1 in the empty
  // table, and the later UPDATE then reports exactly one affected row.
  ASSERT_THAT(command(execute_of("CREATE TABLE results(id INTEGER PRIMARY KEY, v)")),
              StartsWith(R"({"ok":true)"));
  // Columns come back in key order, so selecting b before a still gives a first. Integers travel
  // as decimal strings: 9007199254740993 is 2^53 + 1, which a double cannot hold. Reals keep a
  // fraction or exponent, so the parameter 3 returns as 3.0. Unknown keys inside a statement or a
  // parameter are ignored.
  const Case cases[] = {
      {query_of("SELECT 2 AS b, 1 AS a"),
       R"({"ok":true,"value":[{"a":{"type":"integer","value":"1"},"b":{"type":"integer","value":"2"}}]})"},
      {query_of("SELECT 9007199254740993 AS i, 1e16 AS e, 1.5e-7 AS s, 0.0 AS z, -2.5 AS n"),
       R"({"ok":true,"value":[{"e":{"type":"real","value":1e16},"i":{"type":"integer","value":"9007199254740993"},)"
       R"("n":{"type":"real","value":-2.5},"s":{"type":"real","value":1.5e-7},"z":{"type":"real","value":0.0}}]})"},
      {R"j({"kind":"execute","statement":{"sql":"INSERT INTO results(v) VALUES(?)","params":[{"type":"text","value":"x"}]}})j",
       R"({"ok":true,"value":{"rows":[],"rowsAffected":1,"insertId":"1"}})"},
      {R"({"kind":"batch","statements":[]})", R"({"ok":true,"value":[]})"},
      {R"({"statements":[{"sql":"UPDATE results SET v = 'y'","extra":1}],"kind":"batch"})" "\n\t ",
       R"({"ok":true,"value":[{"rows":[],"rowsAffected":1,"insertId":null}]})"},
      {R"({"kind":"query","statement":{"sql":"SELECT ? AS p","params":[{"type":"integer","value":"+007"}]}})",
       R"({"ok":true,"value":[{"p":{"type":"integer","value":"7"}}]})"},
      {R"({"kind":"query","statement":{"sql":"SELECT ? AS p","params":[{"type":"real","value":3}]}})",
       R"({"ok":true,"value":[{"p":{"type":"real","value":3.0}}]})"},
      // An integer past 64 bits is a number all the same: its double.
      {R"({"kind":"query","statement":{"sql":"SELECT ? AS p","params":[{"type":"real","value":18446744073709551616}]}})",
       R"({"ok":true,"value":[{"p":{"type":"real","value":1.8446744073709552e19}}]})"},
      {R"({"kind":"query","statement":{"sql":"SELECT ? AS p","params":[{"type":"blob","value":[0,255],"x":1}]}})",
       R"({"ok":true,"value":[{"p":{"type":"blob","value":[0,255]}}]})"},
      {R"({"kind":"query","statement":{"sql":"SELECT ? AS p","params":[{"type":"null","value":null}]}})",
       R"({"ok":true,"value":[{"p":{"type":"null"}}]})"},
      {query_of("SELECT * FROM nowhere"),
       R"({"ok":false,"error":{"code":"SQL_ERROR","message":"SQL ERROR","sqliteCode":1}})"},
  };
  // Answers are compared as exact text, so key order and number formatting are part of what is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(command(c.command), c.result) << c.command;
}

TEST_F(SqlEntryTest, RefusedCommands) {
  // The READ_ONLY case near the end inserts into this table, so it has to exist whichever case ran
  // before. Its rows do not matter here, hence no DROP.
  ASSERT_THAT(command(execute_of("CREATE TABLE IF NOT EXISTS results(id INTEGER PRIMARY KEY, v)")),
              StartsWith(R"({"ok":true)"));
  // One message covers every parse failure: broken syntax, wrong types, duplicate keys and values
  // out of range. An unknown key beside "kind" is refused too, although one inside a statement is
  // ignored.
  const std::string invalid_json = R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command JSON"}})";
  const std::string nonempty =
      R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"SQL must be nonempty text without NUL bytes"}})";
  // 200 nested arrays, placed below under the statement key "x". Such a key would otherwise be
  // skipped, so the case shows that nesting is limited even in values nobody uses.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"query","statement":{"sql":"SELECT 1"}} x)", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT 1"},"extra":1})", invalid_json},
      {R"({"kind":"query","kind":"query","statement":{"sql":"SELECT 1"}})", invalid_json},
      {R"({"statement":{"sql":"SELECT 1"}})", invalid_json},
      {R"({"kind":1,"statement":{"sql":"SELECT 1"}})", invalid_json},
      {R"({"kind":"Query","statement":{"sql":"SELECT 1"}})", invalid_json},
      {R"({"kind":"query","statements":[{"sql":"SELECT 1"}]})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT 1","params":null}})", invalid_json},
      {R"({"kind":"query","statement":{"params":[]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT 1","sql":"SELECT 2"}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"integer","value":1}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"integer","value":"9223372036854775808"}]}})",
       invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"integer","value":" 1"}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"integer","value":"1.0"}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"real","value":1e400}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"real","value":"1"}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"blob","value":[256]}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"blob","value":[-1]}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"blob","value":[18446744073709551616]}]}})",
       invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"blob","value":[1.5]}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT ?","params":[{"type":"null","value":0}]}})", invalid_json},
      {R"({"kind":"query","statement":{"sql":"SELECT 1","x":)" + deep + "}}", invalid_json},
      {"{\"kind\":\"query\",\"statement\":{\"sql\":\"SELECT \xff\"}}", invalid_json},
      {R"({"kind":"query","statement":{"sql":" \t\n"}})", nonempty},
      {R"({"kind":"query","statement":{"sql":"SELECT 1\u0000"}})", nonempty},
      {R"j({"kind":"query","statement":{"sql":"INSERT INTO results(v) VALUES(1)"}})j",
       R"({"ok":false,"error":{"code":"READ_ONLY","message":"query requires a read-only statement"}})"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(command(text), result) << text;

  std::string batch = R"({"kind":"batch","statements":[)";
  // Builds 1025 statements, one more than kBatchMaxStatements, with a comma before each but the
  // first.
  for (int i = 0; i < 1025; ++i) batch += std::string(i == 0 ? "" : ",") + R"({"sql":"SELECT 1"})";
  EXPECT_EQ(command(batch + "]}"),
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"batch exceeds 1024 statements"}})");
  // A statement here contains no comma, so the last comma in the text stands just before statement
  // 1025. Cutting there leaves exactly 1024, which must run.
  const auto cut = batch.rfind(',');
  EXPECT_THAT(command(batch.substr(0, cut) + "]}"), StartsWith(R"({"ok":true)"));

  // The statement total counts 16 per number or null, so a command text within
  // 16 MiB cannot reach it: checked on the statements themselves.
  std::vector<SqlValue> nulls(kRequestMaxBytes / 16, SqlValue::null());
  EXPECT_TRUE(validate_statements({Statement{"", {}}}).error().message == "SQL must be nonempty text without NUL bytes");
  // Only the form of the text is checked at this stage: "S" is not valid SQL but passes, and
  // SQLite would refuse it later.
  EXPECT_TRUE(validate_statements({Statement{"S", {}}, Statement{"S", {}}}).ok());
  // The 1048576 nulls count 16 each, 16777216 together, which is exactly 16 MiB. The SQL text on
  // top takes the total past the limit.
  EXPECT_EQ(validate_statements({Statement{"SELECT 1", nulls}}).error(),
            store_error("INVALID_ARGUMENT", "SQL request exceeds 16 MiB"));
  // One null fewer frees 16, enough for the 8 bytes of "SELECT 1".
  nulls.pop_back();
  EXPECT_TRUE(validate_statements({Statement{"SELECT 1", nulls}}).ok());
}

TEST_F(SqlEntryTest, BufferAndCallbackRules) {
  const std::string invalid_buffer =
      R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command buffer"}})";
  {
    Capture capture;
    // A null pointer with a nonzero length. The refusal and the release both happen before the
    // entry returns, so the Capture is read without waiting.
    sql_storage_command(nullptr, 5, &capture, &Capture::on_text, &Capture::on_release);
    EXPECT_EQ(capture.texts, std::vector<std::string>{invalid_buffer});
    EXPECT_EQ(capture.releases, 1);
  }
  // The pointer is valid here and only the length is zero, so it is the length that gets refused.
  EXPECT_EQ(command(std::string_view("x", 0)), invalid_buffer);
  {
    // One byte past the limit is refused before it is read.
    std::string text(kCommandMaxBytes + 1, ' ');
    // This many spaces would also fail as JSON, but with another message. Getting the buffer
    // message shows that the size is checked first.
    EXPECT_EQ(command(text), invalid_buffer);
    // Exactly the limit passes the buffer check and is read.
    const std::string head = query_of("SELECT 1 AS one");
    // Padding with spaces is allowed because JSON white space may follow the command, so the text
    // has exactly kCommandMaxBytes and still parses.
    text = head + std::string(kCommandMaxBytes - head.size(), ' ');
    EXPECT_THAT(command(text), StartsWith(R"({"ok":true)"));
  }
  {
    Capture capture;
    const std::string text = query_of("SELECT 1");
    // With no result callback there is nobody to answer, yet the context is still released, and
    // before the call returns.
    sql_storage_command(text.data(), text.size(), &capture, nullptr, &Capture::on_release);
    EXPECT_TRUE(capture.texts.empty());
    EXPECT_EQ(capture.releases, 1);
    sql_storage_command(text.data(), text.size(), &capture, &Capture::on_text, nullptr);
    sql_storage_command(text.data(), text.size(), &capture, nullptr, nullptr);
    // Neither of the last two calls passed a release callback, so the count stays at the 1 from
    // the first call.
    EXPECT_EQ(capture.releases, 1);
  }
}

TEST_F(SqlEntryTest, WatchLifecycle) {
  ASSERT_THAT(command(execute_of("DROP TABLE IF EXISTS watched")), StartsWith(R"({"ok":true)"));
  ASSERT_THAT(command(execute_of("CREATE TABLE watched(x INTEGER)")), StartsWith(R"({"ok":true)"));
  // The store keeps this address for as long as the watch lives, so the case waits for the release
  // before the Capture goes out of scope.
  Capture capture;
  const std::string statement = R"({"sql":"SELECT x FROM watched"})";
  const std::uint64_t id =
      sql_storage_watch(statement.data(), statement.size(), &capture, &Capture::on_text, &Capture::on_release);
  // 0 is the answer for a refused watch, so a real id starts at 1.
  ASSERT_GE(id, 1u);
  auto texts = capture.wait_texts(1);
  ASSERT_EQ(texts.size(), 1u);
  // The current rows are delivered once without any write, here an empty list. A delivery holds
  // "revision" and "data" and has no "ok" field, unlike a command result.
  const auto first = nlohmann::json::parse(texts[0]);
  EXPECT_EQ(first["data"], nlohmann::json::array());
  // The revision is sent as a decimal string. Its start depends on what earlier cases wrote to the
  // shared store, so the test reads it and expects the next one relative to it: a single INSERT
  // raises it by 1.
  const std::uint64_t revision = std::stoull(first["revision"].get<std::string>());

  ASSERT_THAT(command(execute_of("INSERT INTO watched VALUES(4)")), StartsWith(R"j({"ok":true)j"));
  texts = capture.wait_texts(2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "{\"revision\":\"" + std::to_string(revision + 1) +
                          R"(","data":[{"x":{"type":"integer","value":"4"}}]})");

  sql_storage_unwatch(id);
  EXPECT_EQ(capture.wait_release(), 1);
  sql_storage_unwatch(id);  // unknown now: nothing happens
  ASSERT_THAT(command(execute_of("INSERT INTO watched VALUES(5)")), StartsWith(R"j({"ok":true)j"));
  // Gives an unwanted delivery time to arrive. The next line then asks for three texts with no
  // wait, which simply returns the two that are there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture.wait_texts(3, 0ms).size(), 2u);
  EXPECT_EQ(capture.releases, 1);
}

TEST_F(SqlEntryTest, WatchRefusals) {
  struct Case {
    std::string statement;
    std::string result;
  };
  const Case cases[] = {
      {"", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command buffer"}})"},
      {R"({"sql":"SELECT 1"} x)", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command JSON"}})"},
      {R"({"sql":"  "})",
       R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"SQL must be nonempty text without NUL bytes"}})"},
  };
  // A refused watch returns 0 and sends its error through the deliver callback, in the form of a
  // command result. Error and release both arrive before the entry returns.
  for (const auto& c : cases) {
    Capture capture;
    EXPECT_EQ(sql_storage_watch(c.statement.data(), c.statement.size(), &capture, &Capture::on_text,
                                &Capture::on_release),
              0u);
    EXPECT_EQ(capture.texts, std::vector<std::string>{c.result});
    EXPECT_EQ(capture.releases, 1);
  }
  Capture no_deliver;
  // Without a deliver callback the refusal shows only in the returned 0, but the context is
  // released all the same.
  EXPECT_EQ(sql_storage_watch("{}", 2, &no_deliver, nullptr, &Capture::on_release), 0u);
  EXPECT_EQ(no_deliver.releases, 1);

  // 256 watches at once; the next is refused until one ends.
  std::vector<std::unique_ptr<Capture>> captures;
  std::vector<std::uint64_t> ids;
  const std::string statement = R"({"sql":"SELECT 1 AS one"})";
  for (int i = 0; i < 256; ++i) {
    // Held by pointer because the store keeps the address: growing the vector must not move a
    // Capture, and its mutex could not be moved anyway.
    captures.push_back(std::make_unique<Capture>());
    ids.push_back(sql_storage_watch(statement.data(), statement.size(), captures.back().get(), &Capture::on_text,
                                    &Capture::on_release));
    ASSERT_NE(ids.back(), 0u) << i;
  }
  // The worker's queue holds as many jobs as there are watches: let it take
  // them all before the next ones are queued.
  for (auto& capture : captures) ASSERT_FALSE(capture->wait_texts(1).empty());
  Capture refused;
  EXPECT_EQ(sql_storage_watch(statement.data(), statement.size(), &refused, &Capture::on_text, &Capture::on_release),
            0u);
  EXPECT_EQ(refused.texts, std::vector<std::string>{R"({"ok":false,"error":{"code":"SUBSCRIPTION_LIMIT","message":"native subscription limit reached"}})"});
  // The slot is free as soon as this returns: the next watch is accepted although nothing waits
  // for the release first.
  sql_storage_unwatch(ids.back());
  Capture accepted;
  const auto again =
      sql_storage_watch(statement.data(), statement.size(), &accepted, &Capture::on_text, &Capture::on_release);
  EXPECT_NE(again, 0u);
  sql_storage_unwatch(again);
  // Stops one short of the end, because the last id was already ended above. The loop after it
  // still waits for every Capture, including that one, before the vector destroys them.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) sql_storage_unwatch(ids[i]);
  for (auto& capture : captures) EXPECT_EQ(capture->wait_release(), 1);
  EXPECT_EQ(accepted.wait_release(), 1);
  // The 256 unsubscribe jobs may fill the queue for a moment: a later command
  // is refused at once (QUEUE_FULL) until the worker has taken them.
  vx::testing::wait_until_within_limit(
      [&] { return command(query_of("SELECT 1")).find("QUEUE_FULL") == std::string::npos; },
      "`command(query_of(\"SELECT 1\")).find(\"QUEUE_FULL\") == std::string::npos`");
}

// The independent client reads what the store wrote, and the store reads
// what the client wrote, with the raw key.
class SqlCipherPeerTest : public SqlEntryTest {
 protected:
  static fs::path node_program() {
    // The second path is taken without a check; if node is missing there too, running the process
    // fails and the test reports it.
    return fs::exists("/usr/bin/node") ? fs::path("/usr/bin/node") : fs::path("/usr/local/bin/node");
  }

  static fs::path modules() {
    const char* cache = std::getenv("VANTORIX_CACHE_DIR");
    // HOME is needed only when the cache variable is unset, and must then have a value.
    const fs::path base = cache != nullptr ? fs::path(cache) : fs::path(std::getenv("HOME")) / ".cache" / "vantorix";
    return base / "node-test" / "node_modules";
  }

  // Runs the script in a separate process while the store may have the same file open. The 32-byte
  // key is passed as 64 hex digits. A failed start gives an empty string, while a nonzero exit is
  // reported with its stderr and the output is still returned. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  std::string peer(std::string_view mode, std::string_view sql) {
    platform::ProcessSpec spec;
    spec.program = node_program();
    spec.arguments = {std::string(VANTORIX_SOURCE_DIR) + "/storage/testdata/sqlcipher_peer.mjs", modules().string(),
                      database().string(), hex_encode(load_database_key().value()), std::string(mode),
                      std::string(sql)};
    spec.capture_output = true;
    auto outcome = platform::run_process(spec, 60000ms);
    EXPECT_TRUE(outcome.ok());
    if (!outcome.ok()) return {};
    EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
    return outcome.value().standard_output;
  }

  // Must name the same file that the store derives from process_folder, or the client would look
  // at another database.
  static fs::path database() { return process_folder() / "sqlite-storage" / "release" / "app.db"; }
};

TEST_F(SqlCipherPeerTest, ClientAndStoreReadEachOther) {
  ASSERT_TRUE(fs::exists(modules() / "@signalapp" / "sqlcipher")) << "scripts/setup installs the test client";
  // Both tables may remain from an earlier run in this process, since the store and its folder
  // last until it ends.
  ASSERT_THAT(command(execute_of("DROP TABLE IF EXISTS ours")), StartsWith(R"({"ok":true)"));
  ASSERT_THAT(command(execute_of("DROP TABLE IF EXISTS theirs")), StartsWith(R"({"ok":true)"));
  ASSERT_THAT(command(R"({"kind":"batch","statements":[)"
                      R"j({"sql":"CREATE TABLE ours(id INTEGER PRIMARY KEY, name TEXT, data BLOB, score REAL)"},)j"
                      R"j({"sql":"INSERT INTO ours(name, data, score) VALUES(?, ?, ?)","params":[)j"
                      R"({"type":"text","value":"z\u00fcrich"},{"type":"blob","value":[1,2,255]},{"type":"real","value":2.5}]}]})"),
              StartsWith(R"({"ok":true)"));
  EXPECT_EQ(peer("query", "SELECT id, name, data, score FROM ours"),
            R"([{"id":"1","name":"zürich","data":[1,2,255],"score":2.5}])");
  // The client writes while the store is already open, so the query below also shows that the
  // store picks up changes made by another process.
  peer("exec", "CREATE TABLE theirs(k TEXT, v INTEGER); INSERT INTO theirs VALUES('from node', 42);");
  EXPECT_EQ(command(query_of("SELECT k, v FROM theirs")),
            R"({"ok":true,"value":[{"k":{"type":"text","value":"from node"},"v":{"type":"integer","value":"42"}}]})");
  std::ifstream in(database(), std::ios::binary);
  // A plain SQLite file starts with a fixed 16-byte header whose last byte is NUL, hence the
  // explicit length in the comparison. An encrypted file must not show it.
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  // The same client with another key cannot read the file.
  platform::ProcessSpec spec;
  spec.program = node_program();
  // 64 letters "e" are valid hex for 32 bytes, so the key has the right form and only its value is
  // wrong. The process is started directly because peer() expects exit code 0, and here it must be
  // different.
  spec.arguments = {std::string(VANTORIX_SOURCE_DIR) + "/storage/testdata/sqlcipher_peer.mjs", modules().string(),
                    database().string(), std::string(64, 'e'), "query", "SELECT * FROM ours"};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, 60000ms);
  ASSERT_TRUE(outcome.ok());
  EXPECT_NE(outcome.value().exit_code, 0);
}

}  // namespace
}  // namespace vx::storage
