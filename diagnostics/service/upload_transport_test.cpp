// The upload transport against a python3 HTTPS backend and storage peer on
// loopback, whose certificate a test authority issued: the request layer's
// clients trust that authority in place of the compiled-in roots.

#include "diagnostics/service/upload_transport.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/request/internal/pipeline.h"
#include "api/request/request.h"
#include "diagnostics/service/test_support.h"
#include "net/egress/http.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_diagnostics::UploadJobControl;

// The deadline is fixed at the moment of the call, so a negative duration gives a control that has
// already expired. Each call makes its own cancel flag, and copies of the returned control share
// it.
UploadJobControl control_for(std::chrono::steady_clock::duration left = 60s) {
  return UploadJobControl{std::chrono::steady_clock::now() + left, std::make_shared<std::atomic<bool>>(false)};
}

// One peer process, directory and port serve the whole suite through static members, since
// starting python3 for each test would be slow. The tests therefore share the peer's request log,
// which SetUp clears.
class UploadPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, because log_path() dereferences dir_.
    dir_ = new testing::TempDir("upload-peer");
    auto started = test::start_upload_peer(dir_->path(), log_path());
    ASSERT_TRUE(started.ok()) << started.error().message;
    port_ = started->port;
    process_ = new platform::ChildProcess(std::move(started->process));
  }
  static void TearDownTestSuite() {
    // The anchors outlive the fixture, so they are put back here for whatever runs later in the
    // same process. process_ is still null when setup stopped before the peer was up, hence the
    // check below.
    api::internal::set_trust_anchors_for_testing(nullptr);
    if (process_) process_->kill();
    delete process_;
    process_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // Leaves logged() with the requests of the current test alone. A log that does not exist yet is
  // no error for remove.
  void SetUp() override { fs::remove(log_path()); }

  static fs::path log_path() { return dir_->path() / "requests.jsonl"; }
  static std::string url(std::string_view path) { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Parses one JSON value per line. A missing log gives an empty list, and a malformed line throws
  // and fails the test.
  static std::vector<nlohmann::json> logged() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Returns the first header whose name matches without regard to case, since HTTP header names
  // are case-insensitive. The "<absent>" marker makes a missing header show up plainly in a failed
  // comparison, distinct from an empty value.
  static std::string header(const nlohmann::json& request, std::string_view name) {
    for (const auto& pair : request["headers"]) {
      std::string key = pair[0];
      // The sizes are compared first because this form of std::equal reads as many characters from
      // name as key has.
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return pair[1];
      }
    }
    return "<absent>";
  }

  HttpClientLogUploadTransport transport_;
  static inline testing::TempDir* dir_ = nullptr;
  static inline platform::ChildProcess* process_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(UploadPeer, JsonPostCarriesBothHeadersAndAnEmptyBody) {
  auto reply = transport_.post_json(url("/echo"), "", control_for());
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  EXPECT_EQ(reply->status, 200);
  auto echoed = nlohmann::json::parse(reply->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["bodyLength"], 0);
  EXPECT_EQ(header(echoed, "Content-Type"), "application/json");
  EXPECT_EQ(header(echoed, "Accept"), "application/json");
  EXPECT_EQ(api::active_request_registry().size(), 0u) << "the exchange left its registration behind";
}

// Covers both ends of the body size and two error statuses. The 404 and 500 cases check that an
// HTTP error is still a reply with its body intact and full progress.
TEST_F(UploadPeer, UploadReportsProgressAndSendsItsLength) {
  struct Case {
    std::string body;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"", "/echo", 200},
      {std::string(300'000, 'a'), "/echo", 200},
      {"form", "/status/404", 404},
      {"form", "/status/500", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + std::to_string(c.body.size()) + " bytes");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto reply = transport_.post_upload(url(c.path), c.body, "multipart/form-data; boundary=b-1", control_for(),
                                        [&](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); });
    ASSERT_TRUE(reply.ok()) << reply.error().code;
    EXPECT_EQ(reply->status, c.status);
    const std::uint64_t total = c.body.size();
    // Exactly two reports are expected: {0, 4} and {4, 4} for "form", and {0, 0} twice for the
    // empty body.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, total}, {total, total}}));
    if (c.status == 200) {
      auto echoed = nlohmann::json::parse(reply->body);
      EXPECT_EQ(header(echoed, "Content-Length"), std::to_string(total));
      EXPECT_EQ(header(echoed, "Content-Type"), "multipart/form-data; boundary=b-1");
      EXPECT_EQ(echoed["bodyLength"], total);
    } else {
      EXPECT_EQ(reply->body, "status " + std::to_string(c.status));
    }
  }
}

TEST_F(UploadPeer, FailuresAreOneRetryableNetworkError) {
  // Stays in scope for the whole test, including the refused connection case that uses its port.
  testing::ClosedTcpPort held;
  const auto closed = held.port();
  struct Case {
    std::string name;
    std::string url;
    UploadJobControl control;
  };
  auto cancelled = control_for();
  // Set before the case list is built; the copy stored in the list points to the same flag and so
  // is cancelled too.
  cancelled.cancel->store(true);
  const std::vector<Case> cases = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed) + "/rpc", control_for()},
      {"already cancelled", url("/stall"), cancelled},
      {"deadline passed", url("/stall"), control_for(-1s)},
      {"plain http", "http://127.0.0.1:" + std::to_string(port_) + "/echo", control_for()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> reports;
    auto reply = transport_.post_upload(c.url, "x", "text/plain", c.control,
                                        [&](std::uint64_t sent, std::uint64_t) { reports.push_back(sent); });
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, "network_error");
    EXPECT_TRUE(reply.error().retryable);
    // The report of 0 is made before the exchange starts, so it appears even for a job that was
    // cancelled beforehand.
    EXPECT_EQ(reports, std::vector<std::uint64_t>{0}) << "no second report after a failure";
    // Well below the 60 s deadline and the 120 s form timeout, so a case that merely waited for
    // one of those would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  EXPECT_EQ(api::active_request_registry().size(), 0u);
}

TEST_F(UploadPeer, CancellingDuringAnExchangeEndsItPromptly) {
  auto control = control_for();
  // The thread holds its own copy of the flag pointer. The 300 ms delay gives the request time to
  // be in flight, which sets this test apart from the already cancelled case above.
  std::thread canceller([flag = control.cancel] {
    std::this_thread::sleep_for(300ms);
    flag->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = transport_.post_json(url("/stall"), "{}", control);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  vx::testing::join_within_limit(canceller, "the canceller thread");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, "network_error");
  // The JSON timeout is 30 s and the deadline 60 s away, so an end within 5 s has to come from the
  // flag.
  EXPECT_LT(took, 5s) << "the cancel flag did not cut the stalled exchange short";
  EXPECT_EQ(api::active_request_registry().size(), 0u);

  // The job's deadline does the same.
  const auto again = std::chrono::steady_clock::now();
  // The flag stays false here, so the 400 ms deadline is what ends the exchange.
  auto expired = transport_.post_json(url("/stall"), "{}", control_for(400ms));
  ASSERT_FALSE(expired.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

// The whole upload job over the transport: grant, form post (the storage
// answers 503 once), completion; the storage receives the archive's bytes.
TEST_F(UploadPeer, UploadJobSucceedsAgainstThePeer) {
  // The explicit length of 8 keeps the zero byte inside the literal; without it the string would
  // stop after six bytes. The archive is 70,008 bytes long and also shows that binary data arrives
  // unchanged.
  const std::string archive = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(70'000, 'z');
  const fs::path file = dir_->path() / "diagnostics-latest.7z";
  ASSERT_TRUE(testing::write_text_file(file, archive).ok());
  local_diagnostics::UploadArchive upload{std::string(local_diagnostics::kArchiveFileName),
                                          UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), std::nullopt};
  // Checks that the open succeeded before the job reads through the descriptor.
  ASSERT_TRUE(upload.handle);
  local_diagnostics::ClientLogUploadParams params;
  params.rpc_url = url("/rpc?storage_fail=1");
  params.installation_id = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
  params.platform = "windows";
  params.app_version = "3.6.6";
  params.bundle_id = "00000000-0000-4000-8000-000000000000";
  params.reason = "manual";
  std::vector<local_diagnostics::UploadPhase> phases;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto outcome = local_diagnostics::run_client_log_upload(
      transport_, local_diagnostics::UploadClock::system(), cancel, params, upload,
      [&](local_diagnostics::UploadPhase phase, std::optional<double>) { phases.push_back(phase); });
  ASSERT_TRUE(outcome.ok()) << outcome.error().code;
  EXPECT_EQ(outcome->size(), 36u);
  // The peer stores the received file beside its log, under the log's name with ".file" added.
  EXPECT_EQ(testing::read_text_file(log_path().string() + ".file"), archive);
  std::vector<std::string> paths;
  for (const auto& request : logged()) paths.push_back(request["path"]);
  // The order proves the retry: the first /storage request gets the 503 and the second succeeds,
  // between the two /rpc calls for the grant and the completion.
  EXPECT_EQ(paths, (std::vector<std::string>{"/rpc", "/storage", "/storage", "/rpc"}));
}

}  // namespace
}  // namespace vx::diagnostics
