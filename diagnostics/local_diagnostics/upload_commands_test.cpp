// The upload commands on their own context: parameter rules, the state
// table (start, get, cancel, clear), the "client-log-upload" thread and its
// name, cancellation that later progress cannot undo, the archive released
// on every path (flock(1) sees archive.lock free again), and tokens kept out
// of every answer.
#include "diagnostics/local_diagnostics/upload_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/local_diagnostics/test_transport.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::local_diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test its own context, scripted transport and temporary directory, so no upload state
// carries over from another test. A start hands the job to a detached thread, so a test has to
// pass through wait_finished before it reads an outcome or lets go of locals that thread can
// reach.
class CommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    context = std::make_shared<ClientLogUploadContext>(transport);
    std::ofstream(archive_path(), std::ios::binary) << test::kArchive;
  }
  // Release comes first: a job parked in a held exchange would keep its running flag set, and
  // wait_finished would then loop without end. Waiting afterwards keeps the fixture's members in
  // place until the job has recorded its outcome.
  void TearDown() override {
    transport->release();
    wait_finished();
  }
  fs::path archive_path() const { return dir.path() / "diagnostics-latest.7z"; }
  fs::path lock_path() const { return dir.path() / "archive.lock"; }

  // The archive as the dispatcher hands it over: a handle, and the hold with archive.lock taken.
  UploadArchive archive(bool take_lock = true) {
    bundle::PublishedArchiveHold hold;
    hold.path = archive_path();
    hold.archive = UniqueFd(::open(archive_path().c_str(), O_RDONLY | O_CLOEXEC));
    // flock belongs to the open file description, so a second open of archive.lock is refused even
    // inside the same process while a job holds it. A test that starts a second upload on purpose
    // passes take_lock = false, or the EXPECT_EQ below would fail.
    if (take_lock) {
      UniqueFd lock(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
      hold.lock = bundle::ArchiveLock(std::move(lock));
    }
    UploadArchive out;
    out.file_name = "diagnostics-latest.7z";
    // Opened separately from hold.archive, so the two descriptors have their own file offsets and
    // reading through one does not move the other.
    out.handle = UniqueFd(::open(archive_path().c_str(), O_RDONLY | O_CLOEXEC));
    out.hold = std::move(hold);
    return out;
  }
  // Asks from another process: with -n the tool fails at once instead of waiting when the lock is
  // held, and exit code 0 means it got the lock. Its own hold ends with its process, so asking
  // leaves the lock as it was.
  bool lock_is_free() {
    auto outcome = testing::run_tool("flock", {"-n", lock_path().string(), "true"});
    return outcome.exit_code == 0;
  }
  std::string answer() { return write_client_log_upload_answer(get_client_log_upload_snapshot(*context)); }
  // Polls until no upload is running. A damaged state or an empty one also ends the loop, so
  // teardown works after the tests that leave those behind.
  void wait_finished() {
    for (;;) {
      auto state = context->state.lock();
      if (!state || !(*state)->upload || !(*state)->upload->running) return;
      // The guard goes before the sleep; kept through it, the upload thread could hardly get the
      // lock to record the outcome this loop waits for.
      state.reset();
      std::this_thread::sleep_for(2ms);
    }
  }
  // Folds success and refusal into the JSON text, so a test compares one string whichever way the
  // start went.
  std::string start_answer(ClientLogUploadParams params, bool take_lock = true) {
    auto started = start_client_log_upload(context, std::move(params), archive(take_lock));
    return started.ok() ? write_client_log_upload_answer(*started) : write_client_log_upload_error(started.error());
  }

  testing::TempDir dir{"vx-upload-commands"};
  std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
  std::shared_ptr<ClientLogUploadContext> context;
};

// Compared as whole text, so the member order and the explicit nulls are part of what the tests
// pin down.
const std::string kPreparing = R"({"ok":true,"upload":{"phase":"preparing","progress":null,"uploadId":null,"error":null}})";
const std::string kCancelled =
    R"({"ok":true,"upload":{"phase":"cancelled","progress":null,"uploadId":null,"error":{"code":"cancelled","message":"cancelled","retryable":true}}})";

TEST_F(CommandsFixture, ParametersAreCheckedBeforeTheStateIsTouched) {
  struct Case {
    const char* name;
    std::function<void(ClientLogUploadParams&)> edit;
    bool valid;
  };
  // The pairs mark the limits: a login token of 256 bytes passes and one of 257 does not. The C1
  // case is the two bytes C2 9F, which are one control character in UTF-8, so the rule has to look
  // at characters rather than bytes. An end time before the start time passes, because the rule
  // covers the form of the two times and not their order.
  const Case cases[] = {
      {"valid", [](ClientLogUploadParams&) {}, true},
      {"upper-case installation id", [](auto& p) { p.installation_id = "3F2A1B0C-9D8E-4F7A-8B6C-5D4E3F2A1B0C"; }, true},
      {"installation id without hyphens", [](auto& p) { p.installation_id = "3f2a1b0c9d8e4f7a8b6c5d4e3f2a1b0c"; }, false},
      {"bundle id", [](auto& p) { p.bundle_id = "nope"; }, false},
      {"Windows", [](auto& p) { p.platform = "Windows"; }, false},
      {"h5", [](auto& p) { p.platform = "h5"; }, true},
      {"reason other", [](auto& p) { p.reason = "other"; }, false},
      {"http", [](auto& p) { p.rpc_url = "http://api.example.com/rpc"; }, false},
      {"user name", [](auto& p) { p.rpc_url = "https://u@api.example.com/rpc"; }, false},
      {"empty login token", [](auto& p) { p.login_token = ""; }, false},
      {"login token 256", [](auto& p) { p.login_token = std::string(256, 't'); }, true},
      {"login token 257", [](auto& p) { p.login_token = std::string(257, 't'); }, false},
      {"app version 65", [](auto& p) { p.app_version = std::string(65, '1'); }, false},
      {"control in model", [](auto& p) { p.device_model = "a\x7f"; }, false},
      {"C1 control in os", [](auto& p) { p.os_version = "10\xC2\x9F"; }, false},
      {"os version 64", [](auto& p) { p.os_version = std::string(64, 'o'); }, true},
      {"start time Z", [](auto& p) { p.log_start_time = "2024-01-01T00:00:00Z"; }, true},
      {"end before start", [](auto& p) { p.log_start_time = "2024-02-01T00:00:00Z", p.log_end_time = "2024-01-01T00:00:00+08:00"; }, true},
      {"blank and no offset", [](auto& p) { p.log_start_time = "2024-01-01 00:00:00"; }, false},
      {"41 bytes", [](auto& p) { p.log_end_time = "2024-01-01T00:00:00.00000000000000000001Z"; }, false},
  };
  for (const auto& c : cases) {
    // Fresh parameters for each case, so a refusal comes from that case's single edit.
    auto params = test::upload_params();
    c.edit(params);
    EXPECT_EQ(check_client_log_upload_params(params).ok(), c.valid) << c.name;
  }
  // The same refusal through the start command: the answer carries the error, no upload appears in
  // the state, and the archive handed over is let go.
  auto params = test::upload_params();
  params.platform = "Windows";
  EXPECT_EQ(start_answer(params), R"({"ok":false,"error":{"code":"invalid_params","message":"invalid_params","retryable":false}})");
  EXPECT_EQ(answer(), R"({"ok":true,"upload":null})");
  EXPECT_TRUE(lock_is_free()) << "a refused start releases the archive";
}

TEST_F(CommandsFixture, AnUploadRunsOnItsThreadToItsOutcome) {
  auto params = test::upload_params();
  params.login_token = "login-token-never-shown";
  transport->script({test::grant_reply(), test::form_status(204), test::confirmation_reply(test::kArchive.size())});
  // Holding before the start parks the job in its first exchange, the grant request, so the phase
  // read below is steady and not a race with the thread.
  transport->hold();
  EXPECT_EQ(start_answer(params), kPreparing);
  ASSERT_TRUE(transport->wait_until_held(5s));
  EXPECT_FALSE(lock_is_free()) << "the running upload holds archive.lock";
  EXPECT_EQ(answer(), R"({"ok":true,"upload":{"phase":"requesting_grant","progress":null,"uploadId":null,"error":null}})");
  // The first job still owns archive.lock, so this start comes without it and is refused because
  // of the running upload alone.
  EXPECT_EQ(start_answer(params, false),
            R"({"ok":false,"error":{"code":"upload_busy","message":"upload_busy","retryable":true}})");
  auto busy = clear_client_log_upload(*context);
  EXPECT_EQ(busy.error(), upload_error("upload_busy", true));
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 bytes of a thread's name, so the 17 bytes of "client-log-upload" read
    // back as "client-log-uplo".
    named = named || name == "client-log-uplo";
  }
  EXPECT_TRUE(named);
  transport->release();
  wait_finished();
  EXPECT_EQ(answer(), R"({"ok":true,"upload":{"phase":"succeeded","progress":null,"uploadId":")" + test::kUploadId +
                          R"(","error":null}})");
  // No wait comes between the end of running and this check, so the job has to let the archive go
  // before it marks itself finished.
  EXPECT_TRUE(lock_is_free());
  auto cleared = clear_client_log_upload(*context);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(write_client_log_upload_answer(*cleared), R"({"ok":true,"upload":null})");
}

TEST_F(CommandsFixture, CancelIsFinalAndLateProgressCannotUndoIt) {
  // With no upload in the state there is nothing to cancel, and the error is not retryable.
  EXPECT_EQ(cancel_client_log_upload(*context).error(), upload_error("upload_not_found", false));
  transport->script({test::grant_reply(), test::form_status(204)});
  // The grant goes through; the job then sits in the form post, whose
  // progress reports come on both sides of the cancel.
  int exchanges = 0;
  // The callback runs on the upload thread and counts in a local of this test, so the test must
  // not return before wait_finished. Turning the hold on during request 1 lets the grant pass and
  // stops request 2, the form post.
  transport->on_request = [&] {
    if (++exchanges == 1) transport->hold();
  };
  ASSERT_EQ(start_answer(test::upload_params()), kPreparing);
  ASSERT_TRUE(transport->wait_until_held(5s));
  // The 0.0 is what the job reports on entering the upload step, before the transport has sent
  // anything.
  EXPECT_EQ(answer(), R"({"ok":true,"upload":{"phase":"uploading","progress":0.0,"uploadId":null,"error":null}})");
  auto cancelled = cancel_client_log_upload(*context);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(write_client_log_upload_answer(*cancelled), kCancelled);
  // Cancelled is not the same as finished: the thread still sits in the post and uses the archive,
  // so clear stays refused until the job has ended.
  EXPECT_EQ(clear_client_log_upload(*context).error(), upload_error("upload_busy", true));
  transport->release();
  wait_finished();
  EXPECT_EQ(answer(), kCancelled);
  EXPECT_TRUE(lock_is_free());
  auto again = cancel_client_log_upload(*context);
  EXPECT_EQ(write_client_log_upload_answer(*again), kCancelled) << "a finished upload stays as it is";
}

// A report names the phase it reports and is written only into the upload
// of the job that made it, while it runs and is not cancelled.
TEST_F(CommandsFixture, AProgressReportIsWrittenOnlyForItsRunningJob) {
  struct Case {
    const char* name;
    std::uint64_t token;
    bool running;
    bool cancelled;
    bool written;
  };
  // The record below has generation 7, so token 8 stands for a job that was replaced. Each of the
  // other two refused cases has the right token and fails on one flag alone, which shows that the
  // three conditions are checked independently.
  const Case cases[] = {
      {"its job", 7, true, false, true},
      {"another job's token", 8, true, false, false},
      {"finished", 7, false, false, false},
      {"cancelled", 7, true, true, false},
  };
  const ClientLogUploadSnapshot before;  // preparing, no progress
  for (const auto& c : cases) {
    auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    (*context->state.lock())->upload = UploadRecord{cancel, 7, before, c.running};
    report_upload_progress(*context, c.token, cancel, UploadPhase::kUploading, 0.25);
    ClientLogUploadSnapshot expected = before;
    if (c.written) expected = ClientLogUploadSnapshot{UploadPhase::kUploading, 0.25, std::nullopt, std::nullopt};
    EXPECT_EQ((*context->state.lock())->upload->snapshot, expected) << c.name;
    // A second report without progress must also replace the earlier 0.25 by null; keeping the old
    // number would show a share sent during confirmation.
    report_upload_progress(*context, c.token, cancel, UploadPhase::kConfirming, std::nullopt);
    if (c.written) expected = ClientLogUploadSnapshot{UploadPhase::kConfirming, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ((*context->state.lock())->upload->snapshot, expected) << c.name;
  }
  (*context->state.lock())->upload.reset();
  // A report that arrives after a clear must not bring a record back into being.
  report_upload_progress(*context, 7, std::make_shared<std::atomic<bool>>(false), UploadPhase::kUploading, 1.0);
  EXPECT_FALSE((*context->state.lock())->upload.has_value()) << "a cleared upload stays cleared";
}

TEST_F(CommandsFixture, FailuresCarryTheJobsCodeOnly) {
  auto params = test::upload_params();
  params.login_token = "login-token-never-shown";
  const std::string not_found = R"({"error":{"data":{"code":"UPLOAD_NOT_FOUND"}}})";
  // One grant, then three cycles of one form post and three confirmation attempts: 1 + 3 * (1 + 3)
  // = 13 replies. The confirmations have status 200, so the failure is read from the body and not
  // from the status.
  std::vector<test::Step> steps = {test::grant_reply()};
  for (int cycle = 0; cycle < 3; ++cycle) {
    steps.push_back(test::form_status(204));
    for (int attempt = 0; attempt < 3; ++attempt) steps.push_back(test::json_reply(200, not_found));
  }
  transport->script(steps);
  ASSERT_EQ(start_answer(params), kPreparing);
  wait_finished();
  const auto failed = answer();
  EXPECT_EQ(failed, R"({"ok":true,"upload":{"phase":"failed","progress":null,"uploadId":null,"error":{"code":"upload_not_found","message":"upload_not_found","retryable":true}}})");
  for (const auto& secret : {std::string("login-token-never-shown"), test::kUploadToken}) {
    EXPECT_EQ(failed.find(secret), std::string::npos);
  }
  // The token travelled only inside the backend requests.
  std::size_t carrying = 0;
  for (const auto& request : transport->requests()) carrying += request.body.find(test::kUploadToken) != std::string::npos;
  // Three cycles of three confirmation attempts give the 9 requests that carry the upload token.
  EXPECT_EQ(carrying, 9u);
}

TEST_F(CommandsFixture, AThreadThatCannotStartLeavesNoTrace) {
  // This starter refuses and drops the body without running it, so the start command itself has to
  // take back its claim on the state and release the archive.
  context = std::make_shared<ClientLogUploadContext>(transport, UploadClock::system(),
                                                     [](std::function<void()>) { return false; });
  EXPECT_EQ(start_answer(test::upload_params()),
            R"({"ok":false,"error":{"code":"worker_unavailable","message":"worker_unavailable","retryable":true}})");
  EXPECT_EQ(answer(), R"({"ok":true,"upload":null})");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(CommandsFixture, ADamagedStateLockAnswersOperationFailed) {
  // The guard is destroyed while the exception unwinds, which is what marks the state as damaged.
  // The damage stays, so each command after it answers operation_failed, while the snapshot reads
  // as if there were no upload.
  try {
    auto state = context->state.lock();
    throw std::runtime_error("fault while holding the state");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start_answer(test::upload_params()),
            R"({"ok":false,"error":{"code":"operation_failed","message":"operation_failed","retryable":true}})");
  EXPECT_EQ(cancel_client_log_upload(*context).error(), upload_error("operation_failed", true));
  EXPECT_EQ(clear_client_log_upload(*context).error(), upload_error("operation_failed", true));
  EXPECT_EQ(answer(), R"({"ok":true,"upload":null})");
  EXPECT_TRUE(lock_is_free());
}

TEST(UploadAnswer, PhaseWordsAndNumbers) {
  ClientLogUploadSnapshot snapshot;
  snapshot.phase = UploadPhase::kUploading;
  snapshot.progress = 0.5;
  EXPECT_EQ(write_client_log_upload_answer(snapshot),
            R"({"ok":true,"upload":{"phase":"uploading","progress":0.5,"uploadId":null,"error":null}})");
  // A whole number keeps its fraction and is written 1.0, not 1. JSON has no form for NaN, so that
  // becomes null.
  snapshot.progress = 1.0;
  EXPECT_NE(write_client_log_upload_answer(snapshot).find("\"progress\":1.0,"), std::string::npos);
  snapshot.progress = std::nan("");
  EXPECT_NE(write_client_log_upload_answer(snapshot).find("\"progress\":null,"), std::string::npos);
  // A value outside the named phases falls back to "preparing", so the answer still has a phase
  // word.
  snapshot.phase = static_cast<UploadPhase>(9);
  EXPECT_NE(write_client_log_upload_answer(snapshot).find("\"phase\":\"preparing\""), std::string::npos);
}

}  // namespace
}  // namespace vx::diagnostics::local_diagnostics
