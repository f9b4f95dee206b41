// Sessions through their writer thread: opening checks, the lock-free queue
// and its bounds, requests and their time limits, flush ordering, statistics,
// the drain after release and the writer thread's name.
#include "diagnostics/file_log/session_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/session_writer.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::file_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string new_session_id() {
  static std::atomic<int> counter{0};
  char id[40];
  std::snprintf(id, sizeof id, "1a2b3c4d-0000-4000-8000-%012d", counter.fetch_add(1));
  return id;
}

class SessionFixture : public ::testing::Test {
 protected:
  FileLogHandle open(bool small = false) {
    auto handle = open_file_log_session(root(), id, small);
    EXPECT_TRUE(handle.ok()) << (handle.ok() ? "" : handle.error().message);
    return handle.ok() ? std::move(handle).value() : FileLogHandle{};
  }
  fs::path root() const { return dir.path() / "logs"; }
  fs::path active() const { return root() / "sessions" / id / "app.log"; }
  LogStatus flush(const FileLogHandle& h, std::chrono::nanoseconds timeout = 10s) {
    return file_log_flush(h.link.get(), *h.state, timeout);
  }
  std::string body() const {
    auto text = testing::read_text_file(active());
    return text.substr(text.find('\n') + 1);
  }
  // The session writers of the process that have named themselves.
  static std::size_t writer_threads() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      count += testing::read_text_file(task.path() / "comm") == "file-log-sessio\n";
    }
    return count;
  }

  testing::TempDir dir{"vx-session"};
  std::string id = new_session_id();
};

TEST_F(SessionFixture, OpeningChecksTheRootAndTheId) {
  struct Case {
    fs::path root;
    std::string id;
  };
  const Case refused[] = {
      {"relative/logs", id},
      {root(), "1a2b3c4d-0000-4000-8000-00000000000"},
      {root(), "1a2b3c4d00004000800000000000000000000"},
      {root(), "1a2b3c4d-0000-4000-8000_000000000000"},
      {root(), "1a2b3c4d0000-4000-8000-0000000000000"},
  };
  for (const auto& c : refused) {
    auto handle = open_file_log_session(c.root, c.id);
    ASSERT_FALSE(handle.ok()) << c.root << " " << c.id;
    EXPECT_EQ(handle.error().message, "invalid_session_path");
  }
  testing::TempDir elsewhere{"vx-elsewhere"};
  fs::create_symlink(elsewhere.path(), dir.path() / "linked");
  auto linked = open_file_log_session(dir.path() / "linked", id);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, "session_path_is_link");

  auto upper = open_file_log_session(root(), "1A2B3C4D-0000-4000-8000-ABCDEF012345");
  ASSERT_TRUE(upper.ok()) << upper.error().message;
  EXPECT_TRUE(testing::read_text_file(root() / "sessions" / "1A2B3C4D-0000-4000-8000-ABCDEF012345" / "app.log")
                  .starts_with("FILE_LOG_SEGMENT 1A2B3C4D-0000-4000-8000-ABCDEF012345 "));
}

TEST_F(SessionFixture, LinesReachTheSegmentAndFlushWaitsForThoseQueuedBeforeIt) {
  auto h = open();
  ASSERT_TRUE(h.link);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(file_log_submit_line(*h.link, "record " + std::to_string(i)));
  ASSERT_TRUE(flush(h).ok());
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "record " + std::to_string(i) + "\n";
  EXPECT_EQ(body(), expected);
  auto stats = file_log_statistics(h);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->queued_events, 0u);
  EXPECT_EQ(stats->queued_bytes, 0u);
  EXPECT_EQ(stats->dropped_events, 0u);
}

TEST_F(SessionFixture, LinesWaitAboutASecondWithoutAFlush) {
  auto h = open();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(file_log_submit_line(*h.link, "batched"));
  vx::testing::wait_until_within_limit([&] { return !body().empty(); }, "`!body().empty()`");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(body(), "batched\n");
  EXPECT_GE(waited, 900ms);
}

TEST_F(SessionFixture, QueueRefusesBeyondItsLineAndByteBounds) {
  auto h = open();
  int accepted = 0;
  for (int i = 0; i < 513; ++i) accepted += file_log_submit_line(*h.link, "x") ? 1 : 0;
  EXPECT_EQ(accepted, 512);
  EXPECT_EQ(file_log_statistics(h)->dropped_events, 1u);
  ASSERT_TRUE(flush(h).ok());

  auto small = open_file_log_session(root(), new_session_id(), true);
  ASSERT_TRUE(small.ok());
  const std::string big(8191, 'b');  // 8192 bytes with its line feed
  int taken = 0;
  for (int i = 0; i < 40; ++i) taken += file_log_submit_line(*small->link, big) ? 1 : 0;
  EXPECT_EQ(taken, 32) << "262,144 bytes hold 32 records of 8192";
  EXPECT_EQ(file_log_statistics(*small)->queued_bytes, 262144u);
}

TEST_F(SessionFixture, ManyProducersLoseNothingWhileThereIsRoom) {
  auto h = open();
  constexpr int kThreads = 16;
  constexpr int kLines = 30;  // 480 lines: within the 512-line bound
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (!file_log_submit_line(*h.link, "t" + std::to_string(t) + " " + std::to_string(i))) ++refused;
      }
    });
  }
  for (auto& p : producers) vx::testing::join_within_limit(p, "the producers");
  ASSERT_TRUE(flush(h).ok());
  EXPECT_EQ(refused.load(), 0);
  std::istringstream lines(body());
  int count = 0;
  std::vector<int> next(kThreads, 0);
  for (std::string line; std::getline(lines, line); ++count) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << "each producer's lines keep their order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(SessionFixture, ProducerCutsLongLinesAndCountsThem) {
  auto h = open();
  ASSERT_TRUE(file_log_submit_line(*h.link, std::string(10000, 'y')));
  ASSERT_TRUE(flush(h).ok());
  EXPECT_EQ(body(), std::string(8179, 'y') + " [truncated]\n");
  EXPECT_EQ(file_log_statistics(h)->truncated_events, 1u);
}

TEST_F(SessionFixture, RequestsKeepTheirTimeLimits) {
  auto h = open();
  auto zero = file_log_session_request(*h.link, SessionRequestKind::kFlush, 0, 0ns);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "session_request_timeout");
  EXPECT_EQ(zero.error().kind, LogErrorKind::kTimedOut);

  auto& queue = h.link->queue();
  {
    // A control lock held elsewhere until the deadline.
    std::lock_guard lock(queue.control_mutex);
    auto busy = file_log_session_request(*h.link, SessionRequestKind::kFlush, 0, 30ms);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message, "session_request_timeout");
    queue.pending_controls += kControlLimit;
  }
  auto full = file_log_session_request(*h.link, SessionRequestKind::kListFiles, 0, 1s);
  {
    std::lock_guard lock(queue.control_mutex);
    queue.pending_controls -= kControlLimit;
  }
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, "session_controls_full");
  EXPECT_EQ(full.error().kind, LogErrorKind::kWouldBlock);
  EXPECT_EQ(file_log_statistics(h)->flush_timeouts, 1u);

  auto files = file_log_session_request(*h.link, SessionRequestKind::kListFiles, 0, 10s);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(std::get<std::vector<fs::path>>(*files), std::vector<fs::path>{active()});
  ASSERT_TRUE(file_log_submit_line(*h.link, "tail line"));
  auto tail = file_log_session_request(*h.link, SessionRequestKind::kReadTail, 10, 10s);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(std::get<std::string>(*tail), "tail line\n");
}

TEST_F(SessionFixture, AFailedWriteStepIsTheFlushAnswerUntilOneSucceeds) {
  auto h = open();
  fs::remove(active());
  fs::create_directory(active());  // app.log cannot be opened as a file
  ASSERT_TRUE(file_log_submit_line(*h.link, "lost"));
  auto failed = flush(h);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("(os error 21)"), std::string::npos) << failed.error().message;
  auto again = flush(h);
  ASSERT_FALSE(again.ok()) << "the last error stays";
  auto stats = file_log_statistics(h);
  EXPECT_EQ(stats->write_errors, 1u);
  EXPECT_EQ(stats->dropped_events, 1u);
  fs::remove(active());
  ASSERT_TRUE(file_log_submit_line(*h.link, "kept"));
  EXPECT_TRUE(flush(h).ok());
  EXPECT_EQ(body(), "kept\n");
}

// The legacy root goes to the front of the queue, ahead of the records queued
// before it: the command succeeds first, then those records' write step
// fails, and that failure is what the next flush answers. Handled after the
// records, the command's success would have cleared it.
TEST_F(SessionFixture, ALegacyRootGoesAheadOfTheRecordsQueuedBeforeIt) {
  auto h = open();
  fs::remove(active());
  fs::create_directory(active());  // app.log cannot be opened as a file
  const fs::path legacy = dir.path() / "legacy";
  fs::create_directories(legacy);
  ASSERT_TRUE(file_log_submit_line(*h.link, "lost"));
  ASSERT_TRUE(bind_legacy_root(*h.link, legacy).ok());
  auto flushed = flush(h);
  ASSERT_FALSE(flushed.ok()) << "the records were written after the command";
  EXPECT_NE(flushed.error().message.find("(os error 21)"), std::string::npos) << flushed.error().message;
  auto stats = file_log_statistics(h);
  EXPECT_EQ(stats->write_errors, 1u);
  EXPECT_EQ(stats->dropped_events, 1u);
}

// A legacy root whose folder is a link is refused by the writer before the
// records queued ahead of it are written; their step then succeeds, and the
// refusal is still the next flush's answer (once), as well as counted.
TEST_F(SessionFixture, ARefusedLegacyRootIsTheNextFlushAnswerThoughLaterLinesAreWritten) {
  auto h = open();
  testing::TempDir elsewhere{"vx-legacy-target"};
  fs::create_symlink(elsewhere.path(), dir.path() / "legacy-link");
  ASSERT_TRUE(file_log_submit_line(*h.link, "kept"));
  ASSERT_TRUE(bind_legacy_root(*h.link, dir.path() / "legacy-link").ok());
  auto refused = flush(h);
  ASSERT_FALSE(refused.ok()) << "the refusal outlives the records' later step";
  EXPECT_EQ(refused.error().message, "session_path_is_link");
  EXPECT_EQ(body(), "kept\n");
  EXPECT_EQ(file_log_statistics(h)->write_errors, 1u);
  EXPECT_TRUE(flush(h).ok()) << "a flush answers the refusal once";
  // The same root again is accepted without a second command: a second one
  // would have been refused and counted again.
  EXPECT_TRUE(bind_legacy_root(*h.link, dir.path() / "legacy-link").ok());
  EXPECT_TRUE(flush(h).ok());
  EXPECT_EQ(file_log_statistics(h)->write_errors, 1u);
}

// Lines lost in a write step stay the flush answer after a legacy root binds
// later: the bind says nothing of them, so it used to hide them.
TEST_F(SessionFixture, ABoundLegacyRootKeepsAnEarlierFailedStepForTheNextFlush) {
  auto h = open();
  fs::remove(active());
  fs::create_directory(active());  // app.log cannot be opened as a file
  ASSERT_TRUE(file_log_submit_line(*h.link, "lost"));
  ASSERT_FALSE(flush(h).ok());
  const fs::path legacy = dir.path() / "legacy";
  fs::create_directories(legacy);
  ASSERT_TRUE(bind_legacy_root(*h.link, legacy).ok());
  auto flushed = flush(h);
  ASSERT_FALSE(flushed.ok()) << "the bound root cleared the lost lines' failure";
  EXPECT_NE(flushed.error().message.find("(os error 21)"), std::string::npos) << flushed.error().message;
  EXPECT_EQ(file_log_statistics(h)->write_errors, 1u) << "the root bound without a failure of its own";
}

TEST_F(SessionFixture, ReleasedSessionDrainsItsQueueAndItsThreadEnds) {
  const std::size_t writers_before = writer_threads();
  auto h = open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file_log_submit_line(*h.link, "last " + std::to_string(i)));
  vx::testing::wait_until_within_limit([&] { return writer_threads() != writers_before; },
                                       "`writer_threads() != writers_before`");  // its writer runs
  auto link = h.link;
  h = {};
  link.reset();  // the queue closes; the writer writes and ends
  vx::testing::wait_until_within_limit([&] { return writer_threads() <= writers_before; },
                                       "`writer_threads() <= writers_before`");
  EXPECT_EQ(body(), "last 0\nlast 1\nlast 2\nlast 3\nlast 4\n");
}

TEST_F(SessionFixture, WriterThreadCarriesItsNameCutForTheSystem) {
  auto h = open();
  // The thread names itself as it starts.
  vx::testing::wait_until_within_limit([&] { return writer_threads() != 0; }, "`writer_threads() != 0`");
}

TEST_F(SessionFixture, OpeningCapsAndPrunesEarlierLayoutFiles) {
  fs::create_directories(root());
  std::string big;
  while (big.size() < 2200000) big += "old legacy line\n";
  std::ofstream(root() / "app.log", std::ios::binary) << big;
  auto h = open();
  auto capped = testing::read_text_file(root() / "app.log");
  EXPECT_TRUE(capped.starts_with("[file-log legacy truncated]\n"));
  EXPECT_LE(capped.size(), 2097152u);
  ASSERT_TRUE(flush(h).ok());
  EXPECT_EQ(file_log_statistics(h)->truncated_legacy_files, 1u);
}

}  // namespace
}  // namespace vx::diagnostics::file_log
