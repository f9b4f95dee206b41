// The upload task list: creation on a missing folder, loading (missing,
// empty, blank and damaged files), new tasks and their JSON (read back by
// jq), the queue pass, status, retry and cleanup, pause and resume, freed
// handles, and the repair after a fault while the lock was held.
#include "diagnostics/kit_store/upload_queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "diagnostics/kit_store/internal/locks.h"
#include "testing/native_text.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit_store {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> take(char* text) { return testing::take_native_string(text); }

class QueueFixture : public ::testing::Test {
 protected:
  std::uint64_t create(std::uint32_t retries = 10) {
    auto handle = diagnostic_upload_queue_create(folder().c_str(), 1000, 3600000, retries);
    EXPECT_NE(handle, 0u);
    handles.push_back(handle);
    return handle;
  }
  void TearDown() override {
    for (auto h : handles) diagnostic_upload_queue_free(h);
  }
  fs::path folder() const { return dir.path() / "DiagnosticKit" / "upload"; }
  fs::path file() const { return folder() / "tasks.json"; }

  testing::TempDir dir{"vx-queue"};
  std::vector<std::uint64_t> handles;
};

TEST_F(QueueFixture, NewTasksCreateTheFileInOrder) {
  auto q = create(0);
  EXPECT_FALSE(fs::exists(folder()));
  ASSERT_EQ(diagnostic_upload_queue_load(q), 1);
  EXPECT_EQ(diagnostic_upload_queue_start(q), 0u);
  auto first = take(diagnostic_upload_queue_enqueue(q, "crash", "/tmp/a.json", nullptr));
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_hyphenated_uuid(*first) && (*first)[14] == '4') << *first;
  auto keys = testing::run_tool("jq", {"-c", ".[0] | keys_unsorted"}, testing::read_text_file(file()));
  EXPECT_EQ(keys.standard_output, "[\"id\",\"taskType\",\"filePath\",\"status\",\"retryCount\",\"maxRetries\",\"createdAt\"]\n");
  auto task = nlohmann::json::parse(testing::read_text_file(file()))[0];
  EXPECT_EQ(task["id"], *first);
  EXPECT_EQ(task["taskType"], "crash");
  EXPECT_EQ(task["filePath"], "/tmp/a.json");
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["retryCount"], 0);
  EXPECT_EQ(task["maxRetries"], 10);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(task["createdAt"].get<double>(), static_cast<double>(now), 60000.0);

  auto second = take(diagnostic_upload_queue_enqueue(q, "log", "/tmp/b.7z", "   "));
  auto third = take(diagnostic_upload_queue_enqueue(q, "log", "/tmp/c.7z", "crash-9"));
  auto list = nlohmann::json::parse(testing::read_text_file(file()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["id"], *second);
  EXPECT_FALSE(list[1].contains("crashId")) << "a blank crash id is none";
  EXPECT_EQ(list[2]["crashId"], "crash-9");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
      << "saves leave no temporary file";
  EXPECT_EQ(diagnostic_upload_queue_enqueue(q, nullptr, "/x", nullptr), nullptr);
  EXPECT_EQ(diagnostic_upload_queue_enqueue(q, "t", "\xff", nullptr), nullptr);
  // A crash id that is not UTF-8 counts as none, as a blank one does.
  ASSERT_TRUE(take(diagnostic_upload_queue_enqueue(q, "t", "/x", "crash-\xff")));
  list = nlohmann::json::parse(testing::read_text_file(file()));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_FALSE(list[3].contains("crashId"));

  // A load reads the file again: one damaged since the first load is refused,
  // and so is every use of the list until the file reads.
  (void)testing::write_text_file(file(), "{damaged");
  EXPECT_EQ(diagnostic_upload_queue_load(q), 0);
  EXPECT_EQ(diagnostic_upload_queue_status(q), nullptr);
  (void)testing::write_text_file(file(), "[]");
  EXPECT_EQ(diagnostic_upload_queue_load(q), 1);
  EXPECT_EQ(take(diagnostic_upload_queue_status(q)),
            R"({"paused":false,"total":0,"queued":0,"uploading":0,"completed":0,"failed":0})");
}

// Saves go through "tasks.tmp", always the same name: what a save cut short
// left there is replaced (a link there is replaced, not followed), so no
// strays gather beside the task list.
TEST_F(QueueFixture, SavesGoThroughOneFixedTemporaryFile) {
  auto q = create(0);
  ASSERT_EQ(diagnostic_upload_queue_load(q), 1);
  fs::create_directories(folder());
  (void)testing::write_text_file(folder() / "tasks.tmp", "[{\"half a save");
  ASSERT_TRUE(take(diagnostic_upload_queue_enqueue(q, "log", "/tmp/a.7z", nullptr)));
  EXPECT_EQ(nlohmann::json::parse(testing::read_text_file(file())).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "the leftover is gone";

  (void)testing::write_text_file(dir.path() / "outside.txt", "not the queue's");
  fs::create_symlink(dir.path() / "outside.txt", folder() / "tasks.tmp");
  ASSERT_TRUE(take(diagnostic_upload_queue_enqueue(q, "log", "/tmp/b.7z", nullptr)));
  EXPECT_EQ(testing::read_text_file(dir.path() / "outside.txt"), "not the queue's");
  EXPECT_EQ(nlohmann::json::parse(testing::read_text_file(file())).size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(QueueFixture, LoadingReadsTheFileStrictly) {
  struct Case {
    const char* text;
    std::int32_t loaded;
  };
  const Case cases[] = {
      {"[]", 1},
      {" [ ] \n", 1},
      {"", 0},
      {"   \n", 0},
      {"{}", 0},
      {"[] []", 0},
      {R"([{"id":"x","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3}])", 0},
      {R"([{"id":"x","taskType":"t","filePath":"f","status":"queued","retryCount":-1,"maxRetries":3,"createdAt":1}])", 0},
      {R"([{"id":"x","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1,)"
       R"("crashId":null,"extra":true}])",
       1},
      // A member given twice keeps its later value, whatever the earlier held.
      {R"([{"id":"x","id":"y","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1}])", 1},
      {R"([{"id":5,"id":"y","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1}])", 1},
      {R"([{"id":"y","id":5,"taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1}])", 0},
  };
  for (const auto& c : cases) {
    (void)testing::write_text_file(file(), c.text);
    auto q = create();
    EXPECT_EQ(diagnostic_upload_queue_load(q), c.loaded) << c.text;
    if (c.loaded == 0) {
      EXPECT_EQ(diagnostic_upload_queue_enqueue(q, "t", "/f", nullptr), nullptr) << "a damaged list stays refused";
      EXPECT_EQ(testing::read_text_file(file()), c.text);
    }
  }
  auto parsed = read_task_list(
      R"([{"id":"x","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1,"crashId":null}])");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->at(0).crash_id.has_value());
  auto twice = read_task_list(
      R"([{"id":"x","taskType":"t","filePath":"f","status":"queued","retryCount":0,"maxRetries":3,"createdAt":1,)"
      R"("crashId":"c","id":"y","crashId":null}])");
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(twice->at(0).id, "y");
  EXPECT_FALSE(twice->at(0).crash_id.has_value());
}

TEST_F(QueueFixture, PassStatusRetryAndCleanup) {
  std::vector<UploadTask> tasks(5);
  const char* states[] = {"uploading", "failed", "failed", "completed", "queued"};
  for (int i = 0; i < 5; ++i) {
    tasks[i].id = "task-" + std::to_string(i);
    tasks[i].task_type = "log";
    tasks[i].file_path = "/f";
    tasks[i].status = states[i];
    tasks[i].max_retries = 3;
    tasks[i].created_at = i;
  }
  tasks[1].error_message = "network";
  tasks[1].next_retry_at = 99;
  tasks[2].retry_count = 3;
  (void)testing::write_text_file(file(), write_task_list(tasks));
  auto q = create();
  ASSERT_EQ(diagnostic_upload_queue_load(q), 1);
  EXPECT_EQ(diagnostic_upload_queue_start(q), 2u) << "the interrupted upload is queued again";
  EXPECT_EQ(take(diagnostic_upload_queue_status(q)),
            R"({"paused":false,"total":5,"queued":2,"uploading":0,"completed":1,"failed":2})");

  const auto before = testing::read_text_file(file());
  diagnostic_upload_queue_pause(q);
  EXPECT_EQ(take(diagnostic_upload_queue_status(q))->substr(0, 15), R"({"paused":true,)");
  diagnostic_upload_queue_resume(q);
  EXPECT_EQ(testing::read_text_file(file()), before) << "pausing is not persisted";

  EXPECT_EQ(diagnostic_upload_queue_retry_failed(q), 1u) << "task-2 has no retries left";
  auto retried = read_task_list(testing::read_text_file(file()));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->at(1).status, "queued");
  EXPECT_EQ(retried->at(1).retry_count, 1u);
  EXPECT_FALSE(retried->at(1).error_message);
  EXPECT_FALSE(retried->at(1).next_retry_at);
  EXPECT_EQ(diagnostic_upload_queue_cleanup_completed(q), 1u);
  EXPECT_EQ(read_task_list(testing::read_text_file(file()))->size(), 4u);
}

TEST_F(QueueFixture, FreedHandlesAndRepairAfterAFault) {
  auto q = create();
  ASSERT_EQ(diagnostic_upload_queue_load(q), 1);
  ASSERT_TRUE(take(diagnostic_upload_queue_enqueue(q, "t", "/kept", nullptr)));
  // The file changes behind the queue; only a reload would see it.
  (void)testing::write_text_file(file(), "[]");
  EXPECT_THROW(internal::with_queues_locked([] { throw std::runtime_error("fault inside"); }), std::runtime_error);
  EXPECT_EQ(take(diagnostic_upload_queue_status(q)),
            R"({"paused":false,"total":0,"queued":0,"uploading":0,"completed":0,"failed":0})")
      << "the repair dropped the tasks in memory and reloaded the file";

  diagnostic_upload_queue_free(q);
  EXPECT_EQ(diagnostic_upload_queue_load(q), 0);
  EXPECT_EQ(diagnostic_upload_queue_start(q), 0u);
  EXPECT_EQ(diagnostic_upload_queue_status(q), nullptr);
  EXPECT_EQ(diagnostic_upload_queue_enqueue(q, "t", "/f", nullptr), nullptr);
  diagnostic_upload_queue_free(0);
  EXPECT_EQ(diagnostic_upload_queue_create(nullptr, 0, 0, 0), 0u);
  EXPECT_EQ(diagnostic_upload_queue_create("  ", 0, 0, 0), 0u);
}

}  // namespace
}  // namespace vx::diagnostics::kit_store
