// Download tasks: the options reader, ids, the registry, and runs, cancels
// and deadlines against nginx.

#include "files/download_tasks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "files/test_support.h"
#include "testing/peers/waits.h"

namespace vx::files {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DownloadServer;
using test::read_text_file;

TEST(DownloadOptionsReader, ReadsHeadersAndTimeOutsOrNamesTheFault) {
  const struct {
    std::optional<std::string_view> text;
    egress::HttpHeaders headers;
    std::optional<std::uint64_t> timeout;
    const char* error;  // empty: read
  } cases[] = {
      {std::nullopt, {}, std::nullopt, ""},
      {"", {}, std::nullopt, ""},
      {"  \n ", {}, std::nullopt, ""},
      {" null ", {}, std::nullopt, ""},
      {R"({"Accept":"text/plain"})", {{"Accept", "text/plain"}}, std::nullopt, ""},
      {R"({"headers":{"B":"2","A":"1"},"other":true})", {{"B", "2"}, {"A", "1"}}, std::nullopt, ""},
      {R"({"timeoutMs":0})", {}, std::nullopt, ""},
      {R"({"timeoutMs":2.0})", {}, 2, ""},
      {R"({"timeoutMs":-0.0})", {}, std::nullopt, ""},
      {R"({"timeoutMs":-0})", {}, std::nullopt, ""},
      {R"({"timeoutMs":2e1})", {}, 20, ""},
      {R"({"timeoutMs":1e400})", {}, std::nullopt, "download options timeoutMs must be a whole number of milliseconds"},
      {R"({"timeoutMs":5000,"headers":null})", {}, 5000, ""},
      {R"({"timeoutMs":18446744073709551615})", {}, UINT64_MAX, ""},
      {R"({"timeoutMs":null})", {}, std::nullopt, ""},
      {R"({"headers":{"A":1}})", {}, std::nullopt, "download header values must be strings"},
      {R"({"A":1})", {}, std::nullopt, "download header values must be strings"},
      {R"({"headers":[]})", {}, std::nullopt, "download options headers must be a JSON object"},
      {R"({"timeoutMs":1.5})", {}, std::nullopt, "download options timeoutMs must be a whole number of milliseconds"},
      {R"({"timeoutMs":-1})", {}, std::nullopt, "download options timeoutMs must be a whole number of milliseconds"},
      {R"({"timeoutMs":18446744073709551616})", {}, std::nullopt,
       "download options timeoutMs must be a whole number of milliseconds"},
      {R"({"timeoutMs":"5"})", {}, std::nullopt, "download options timeoutMs must be a whole number of milliseconds"},
      {"[1]", {}, std::nullopt, "download options must be a JSON object"},
      {"{} x", {}, std::nullopt, "download options JSON is invalid: trailing characters at line 1 column 4"},
      {"{\"\xc3\xa9\":", {}, std::nullopt, "download options JSON is invalid: EOF while parsing a value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    const std::string shown(c.text.value_or("(none)"));
    auto read = parse_download_options(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(read.ok()) << shown;
      EXPECT_EQ(read.error().message, c.error) << shown;
      continue;
    }
    ASSERT_TRUE(read.ok()) << shown << ": " << read.error().message;
    EXPECT_EQ(read->headers, c.headers) << shown;
    EXPECT_EQ(read->timeout_ms, c.timeout) << shown;
  }
}

TEST(DownloadTaskIds, OnlyDecimalDigitsFromOne) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1", 1},        {"007", 7}, {"18446744073709551615", UINT64_MAX}, {"0", std::nullopt}, {"+1", std::nullopt},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    auto parsed = parse_download_task_id(text);
    EXPECT_EQ(parsed.ok() ? std::optional<std::uint64_t>(*parsed) : std::nullopt, id) << text;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message, kInvalidTaskId);
    }
  }
}

TEST(DownloadTaskIds, DeadlinesOutOfTheClocksRangeAreRefused) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(deadline_after(now, 1000).ok());
  EXPECT_EQ(deadline_after(now, UINT64_MAX).error().message, kDeadlineOutOfRange);
}

using DownloadTaskTest = test::DownloadServerTest;

TEST_F(DownloadTaskTest, ARunTransfersOnceAndKeepsItsOutcome) {
  const fs::path destination = folder() / "once.txt";
  auto task = prepare_download_task(server_->http("/files/small.txt"), destination.string(), std::nullopt);
  ASSERT_TRUE(task.ok()) << task.error().message;
  auto second = prepare_download_task(server_->http("/files/small.txt"), destination.string(), std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kDestinationBusy);

  int reports = 0;
  auto first = run_download_task(*task, [&](std::uint64_t, std::uint64_t) { ++reports; });
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->kind, DownloadOutcome::Kind::kCompleted);
  EXPECT_EQ(first->result.status_code, 200);
  EXPECT_GT(reports, 0);
  fs::remove(destination);
  auto again = run_download_task(*task);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->kind, DownloadOutcome::Kind::kCompleted);
  EXPECT_FALSE(fs::exists(destination)) << "the second run transferred again";
  // The destination is free once the run is over.
  EXPECT_TRUE(claim_download_destination(destination.string()).ok());
}

TEST_F(DownloadTaskTest, CancelsAndDeadlinesEndTasksWithoutPublishing) {
  const fs::path destination = folder() / "guarded.bin";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "before").ok());

  // Cancelled while ready: the destination is free at once, the run does nothing.
  auto ready = prepare_download_task(server_->http("/files/big.bin"), destination.string(), std::nullopt);
  ASSERT_TRUE(ready.ok());
  cancel_download_task(**ready);
  EXPECT_TRUE(claim_download_destination(destination.string()).ok());
  EXPECT_EQ(run_download_task(*ready)->kind, DownloadOutcome::Kind::kCancelled);

  // A time-out that has passed before the run: failed without a transfer.
  auto late = prepare_download_task(server_->http("/files/big.bin"), destination.string(), R"({"timeoutMs":50})");
  ASSERT_TRUE(late.ok());
  std::this_thread::sleep_for(80ms);
  auto expired = run_download_task(*late);
  ASSERT_EQ(expired->kind, DownloadOutcome::Kind::kFailed);
  EXPECT_EQ(expired->message, "download deadline exceeded");

  // Cancelled while running: the run answers cancelled, a second run is
  // refused meanwhile. The transfer is held at its first report while the
  // test looks, or it could see the cancel and end the run in between.
  auto slow = prepare_download_task(server_->http("/slow/big.bin"), destination.string(), std::nullopt);
  ASSERT_TRUE(slow.ok());
  std::optional<Result<DownloadOutcome>> outcome;
  test::HeldProgress transferring;
  std::thread runner(
      [&] { outcome.emplace(run_download_task(*slow, [&](std::uint64_t, std::uint64_t) { transferring.report(); })); });
  const bool underway = transferring.reached();
  if (underway) {
    auto refused = run_download_task(*slow);
    EXPECT_EQ(refused.ok() ? "a second run" : refused.error().message, kTaskAlreadyRunning);
    EXPECT_EQ(check_download_cancelled(**slow), std::nullopt);
  }
  cancel_download_task(**slow);
  if (underway) {
    EXPECT_EQ(check_download_cancelled(**slow), std::string(kTaskCancelled));
  }
  transferring.release();
  vx::testing::join_within_limit(runner, "the download runner");
  ASSERT_TRUE(underway) << "the run never reported progress";
  EXPECT_EQ((*outcome)->kind, DownloadOutcome::Kind::kCancelled);
  EXPECT_EQ(read_text_file(destination), "before");

  // A deadline that comes during the transfer fails it the same way.
  auto timed = prepare_download_task(server_->http("/slow/big.bin"), destination.string(), R"({"timeoutMs":300})");
  ASSERT_TRUE(timed.ok());
  auto timed_out = run_download_task(*timed);
  EXPECT_EQ(timed_out->kind, DownloadOutcome::Kind::kFailed);
  EXPECT_EQ(timed_out->message, "download deadline exceeded");
  EXPECT_EQ(read_text_file(destination), "before");

  // A server that takes the request and says nothing: the client's own clock
  // ends the exchange at the deadline, which is still the reason given.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string mute = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/nothing.bin";
  auto unanswered = prepare_download_task(mute, destination.string(), R"({"timeoutMs":300})");
  ASSERT_TRUE(unanswered.ok());
  auto nothing = run_download_task(*unanswered);
  ::close(silent);
  EXPECT_EQ(nothing->kind, DownloadOutcome::Kind::kFailed);
  EXPECT_EQ(nothing->message, "download deadline exceeded");
  EXPECT_EQ(read_text_file(destination), "before");
}

TEST_F(DownloadTaskTest, RegistryHandsOutIdsAndForgetsRemovedTasks) {
  auto task = prepare_download_task(server_->http("/files/small.txt"), (folder() / "r.txt").string(), std::nullopt);
  ASSERT_TRUE(task.ok());
  auto id = register_download_task(*task);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(find_download_task(*id).value(), *task);
  remove_download_task(*id);
  EXPECT_EQ(find_download_task(*id).error().message, kUnknownTaskId);
  remove_download_task(*id);  // an unknown id does nothing
  // Removing cancels: the destination is free.
  EXPECT_TRUE(claim_download_destination((folder() / "r.txt").string()).ok());

  // Once 2^64 - 2 has been handed out, registrations fail and give their destination back.
  const std::uint64_t saved = download_task_ids().next().value();
  download_task_ids().set_next_for_testing(UINT64_MAX - 1);
  auto last = prepare_download_task(server_->http("/files/small.txt"), (folder() / "a.txt").string(), std::nullopt);
  EXPECT_EQ(register_download_task(*last).value(), UINT64_MAX - 1);
  auto refused = prepare_download_task(server_->http("/files/small.txt"), (folder() / "b.txt").string(), std::nullopt);
  auto exhausted = register_download_task(*refused);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().message, kTaskIdsExhausted);
  EXPECT_TRUE(claim_download_destination((folder() / "b.txt").string()).ok());
  remove_download_task(UINT64_MAX - 1);
  download_task_ids().set_next_for_testing(saved + 1);
}

}  // namespace
}  // namespace vx::files
