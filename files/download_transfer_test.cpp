// Transfers against nginx: the regular path (plain, through tinyproxy when the
// environment names it) and the direct path (a published route on loopback),
// compared with curl -o; staging, publication and what failures leave behind.

#include "files/download_transfer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <optional>
#include <thread>

#include "files/test_support.h"
#include "net/egress/route_state.h"
#include "testing/peers/syscall_faults.h"

namespace vx::files {
namespace {

using namespace std::chrono_literals;
using test::DownloadServer;
namespace fs = std::filesystem;
using test::read_text_file;

class TransferTest : public test::DownloadServerTest {
 protected:
  void SetUp() override { egress::publish_direct_egress_route(std::nullopt); }
  void TearDown() override { egress::publish_direct_egress_route(std::nullopt); }

  // No file but the destinations the test made: nothing staged is left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().starts_with(".vx-download-")) names.push_back(entry.path().filename());
    }
    return names;
  }
  static void publish_loopback_route() {
    egress::publish_direct_egress_route(egress::DirectEgressRoute{53, 7, ::if_nametoindex("lo")});
  }
};

std::string curl_download(const std::string& url, const fs::path& out, const fs::path& authority) {
  return vx::testing::shell_output("curl -s --cacert " + test::shell_quote(authority.string()) + " -o " +
                                   test::shell_quote(out.string()) + " -w '%{http_code}' " + test::shell_quote(url));
}

std::string sha256sum(const fs::path& path) {
  return vx::testing::shell_output("sha256sum " + test::shell_quote(path.string()) + " | cut -d' ' -f1");
}

struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  egress::ProgressCallback callback() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      seen.emplace_back(done, total);
    };
  }
};

// Both paths write what curl -o writes, byte for byte, over HTTP/1.1,
// HTTP/2 and chunked bodies; progress grows to the size with the path's totals.
TEST_F(TransferTest, BothPathsWriteWhatCurlWrites) {
  const struct {
    const char* name;
    std::string url;
    bool direct;
    bool declared;  // the response carries a Content-Length
  } cases[] = {
      {"regular http/1.1", server_->http("/files/big.bin"), false, true},
      {"regular h2", server_->https("/files/big.bin"), false, true},
      {"regular chunked", server_->http("/chunked/big.bin"), false, false},
      {"direct http/1.1", server_->http("/files/big.bin"), true, true},
      {"direct chunked", server_->http("/chunked/big.bin"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.direct) publish_loopback_route();
    const fs::path destination = folder() / "big.bin";
    Reports reports;
    auto done = download_with_destination_lease(c.url, destination.string(), {}, reports.callback(), std::nullopt);
    egress::publish_direct_egress_route(std::nullopt);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->status_code, 200);
    EXPECT_EQ(done->size, static_cast<double>(DownloadServer::kBigSize));
    EXPECT_EQ(done->path, destination.string());
    const fs::path by_curl = folder() / "by-curl.bin";
    EXPECT_EQ(curl_download(c.url, by_curl, server_->authority_file()), "200");
    EXPECT_EQ(vx::testing::shell_output("cmp " + destination.string() + " " + by_curl.string() + " && echo same"),
              "same\n");
    EXPECT_EQ(sha256sum(destination), sha256sum(by_curl));
    ASSERT_FALSE(reports.seen.empty());
    for (std::size_t i = 1; i < reports.seen.size(); ++i) EXPECT_GE(reports.seen[i].first, reports.seen[i - 1].first);
    // Regular path: every report carries the declared total. Direct path:
    // 0 on each chunk, then one final report with the declared length.
    const std::uint64_t declared = c.declared ? DownloadServer::kBigSize : 0;
    const auto& last = reports.seen.back();
    EXPECT_EQ(last.first, DownloadServer::kBigSize);
    EXPECT_EQ(last.second, declared);
    if (c.direct) {
      for (std::size_t i = 0; i + 1 < reports.seen.size(); ++i) EXPECT_EQ(reports.seen[i].second, 0u);
    } else {
      for (const auto& report : reports.seen) EXPECT_EQ(report.second, declared);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// A completed transfer replaces the destination by a rename: a hard link to
// the old file still holds the old bytes, and the mode is kept. A 404 page
// completes too: the status is the caller's to judge.
TEST_F(TransferTest, CompletedTransfersReplaceTheDestinationWhole) {
  const fs::path destination = folder() / "page.html";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "old contents").ok());
  ::chmod(destination.c_str(), 0640);
  fs::create_hard_link(destination, folder() / "old-link");
  auto missing = download_with_destination_lease(server_->http("/status/nothing"), destination.string(), {}, {},
                                                 std::nullopt);
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(read_text_file(destination), "<html>nothing here</html>\n");
  EXPECT_EQ(read_text_file(folder() / "old-link"), "old contents");
  EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0640));

  // An empty body gives an empty file; "." and ".." are cleaned away and
  // missing folders made.
  auto empty = download_with_destination_lease(server_->http("/files/empty.bin"),
                                               (folder() / "new/./deeper/x/../empty.bin").string(), {}, {}, 5000);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->path, (folder() / "new/deeper/empty.bin").string());
  EXPECT_TRUE(fs::exists(folder() / "new/deeper/empty.bin"));
}

// Failures of every kind leave the old destination byte-identical and no
// staging file behind.
TEST_F(TransferTest, FailuresLeaveTheOldDestinationUntouched) {
  const fs::path destination = folder() / "kept.bin";
  const std::string old_bytes = vx::testing::write_random_file(destination, 4096, 3);
  ASSERT_EQ(old_bytes.size(), 4096u);

  std::atomic<bool> cancel{false};
  TransferControl cancelling;
  cancelling.cancel_check = [&cancel]() -> std::optional<std::string> {
    if (cancel.load()) return std::string("stop now");
    return std::nullopt;
  };
  TransferControl small;
  small.byte_limit = 50;
  TransferControl past;
  past.deadline = std::chrono::steady_clock::now() - 1ms;

  const struct {
    const char* name;
    std::string url;
    const TransferControl* control;
    egress::HttpHeaders headers;
    std::string message_start;
  } cases[] = {
      {"declared length above the limit", server_->http("/files/big.bin"), &small, {}, "Download size limit exceeded"},
      {"chunked past the limit", server_->http("/chunked/big.bin"), &small, {}, "Download size limit exceeded"},
      {"deadline already passed", server_->http("/files/big.bin"), &past, {}, "download deadline exceeded"},
      {"header value with a line feed", server_->http("/files/small.txt"), nullptr, {{"X-Custom", "a\nb"}},
       "download request failed: invalid HTTP header: X-Custom"},
      {"header value with a NUL", server_->http("/files/small.txt"), nullptr, {{"X-Custom", std::string("a\0b", 3)}},
       "download request failed: invalid HTTP header: X-Custom"},
      {"redirect loop past the budget", server_->http("/hop11"), nullptr, {}, "download request failed: too many redirects"},
      {"refused connection", "http://127.0.0.1:9/x", nullptr, {}, "download request failed: "},
  };
  for (const auto& c : cases) {
    auto failed = download_with_destination_lease(c.url, destination.string(), c.headers, {}, std::nullopt, c.control);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_TRUE(failed.error().message.starts_with(c.message_start)) << c.name << ": " << failed.error().message;
    EXPECT_EQ(read_text_file(destination), old_bytes) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }

  // A FIFO at the destination is not renamed over.
  const fs::path fifo = folder() / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto onto_fifo = download_with_destination_lease(server_->http("/files/small.txt"), fifo.string(), {}, {}, std::nullopt);
  ASSERT_FALSE(onto_fifo.ok());
  EXPECT_EQ(onto_fifo.error().message, "publish download failed: fifo.bin is not a regular file or folder");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(leftovers().empty());
  fs::remove(fifo);

  // A cancel while the server trickles the body (2 MiB at 64 KiB/s) ends the
  // transfer with the body far from done.
  std::atomic<std::uint64_t> received{0};
  const egress::ProgressCallback raise_on_body = [&](std::uint64_t downloaded, std::uint64_t) {
    received = downloaded;
    if (downloaded > 0) cancel = true;
  };
  auto cancelled = download_with_destination_lease(server_->http("/slow/big.bin"), destination.string(), {},
                                                   raise_on_body, std::nullopt, &cancelling);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "stop now");
  EXPECT_EQ(cancelled.error().code, kCodeCancelled);
  EXPECT_TRUE(cancel.load()) << "cancelled inside the body";
  EXPECT_LT(received.load(), DownloadServer::kBigSize / 2);
  EXPECT_EQ(read_text_file(destination), old_bytes);
  EXPECT_TRUE(leftovers().empty());
}

// Redirects: 10 on the regular path, 5 on the direct one (/hopN answers
// N + 1 redirects). Past its budget the regular client fails, while the
// direct one hands back the redirect it did not follow as the final answer,
// its status for the caller to judge. A time-out of 0 is none on the regular
// path and an immediate time-out on the direct one.
TEST_F(TransferTest, EachPathHasItsRedirectBudgetAndTimeOutRule) {
  const fs::path destination = folder() / "landed.txt";
  EXPECT_TRUE(download_with_destination_lease(server_->http("/hop9"), destination.string(), {}, {}, std::nullopt).ok());
  EXPECT_EQ(read_text_file(destination), "small file\n");
  auto eleven = download_with_destination_lease(server_->http("/hop10"), destination.string(), {}, {}, std::nullopt);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message, "download request failed: too many redirects");
  auto loop = download_with_destination_lease(server_->http("/loop"), destination.string(), {}, {}, std::nullopt);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message, "download request failed: too many redirects");
  // Header values that would split the request are refused on both paths;
  // the regular path refuses every control byte but TAB, DEL included.
  for (const bool direct : {false, true}) {
    if (direct) publish_loopback_route();
    std::vector<std::string> refused_values = {"a\rb", "a\nb", std::string("a\0b", 3)};
    if (!direct) {
      refused_values.push_back("a\x1b" "b");
      refused_values.push_back("a\x7f" "b");
      EXPECT_TRUE(download_with_destination_lease(server_->http("/files/small.txt"), destination.string(),
                                                  {{"X-Custom", "a\tb"}}, {}, std::nullopt)
                      .ok());
    }
    for (const std::string& text : refused_values) {
      auto refused = download_with_destination_lease(server_->http("/files/small.txt"), destination.string(),
                                                      {{"X-Custom", text}}, {}, std::nullopt);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, std::string(direct ? "direct download request failed" : "download request failed") +
                                             ": invalid HTTP header: X-Custom");
    }
    egress::publish_direct_egress_route(std::nullopt);
  }
  EXPECT_TRUE(download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {}, 0).ok());

  publish_loopback_route();
  EXPECT_TRUE(download_with_destination_lease(server_->http("/hop4"), destination.string(), {}, {}, std::nullopt).ok());
  for (const char* past_budget : {"/hop5", "/loop"}) {
    auto answered = download_with_destination_lease(server_->http(past_budget), destination.string(), {}, {}, std::nullopt);
    ASSERT_TRUE(answered.ok()) << past_budget << ": " << answered.error().message;
    EXPECT_EQ(answered->status_code, 302) << past_budget;
    EXPECT_NE(read_text_file(destination).find("302 Found"), std::string::npos) << past_budget;
  }
  const std::string before = read_text_file(destination);
  auto zero = download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {}, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "direct download request failed: direct egress http timed out");
  EXPECT_EQ(read_text_file(destination), before);
}

// The regular path goes through the proxy the environment names, in either
// letter case, and past it for hosts in NO_PROXY; the direct path never does.
TEST_F(TransferTest, RegularPathUsesTheEnvironmentsProxy) {
  auto proxy = vx::testing::TinyproxyPeer::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  const fs::path destination = folder() / "proxied.txt";
  auto requests = [&] {
    const std::string log = (*proxy)->log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Request (file descriptor"); at != std::string::npos;
         at = log.find("Request (file descriptor", at + 1)) {
      ++count;
    }
    return count;
  };
  {
    const vx::testing::ScopedEnvironment upper("HTTP_PROXY", (*proxy)->url());
    const vx::testing::ScopedEnvironment lower("http_proxy", std::nullopt);
    ASSERT_TRUE(download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {},
                                                std::nullopt)
                    .ok());
    EXPECT_EQ(requests(), 1u);
    {
      const vx::testing::ScopedEnvironment bypass("NO_PROXY", "127.0.0.1");
      ASSERT_TRUE(download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {},
                                                  std::nullopt)
                      .ok());
      EXPECT_EQ(requests(), 1u);
    }
    publish_loopback_route();
    ASSERT_TRUE(download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {},
                                                std::nullopt)
                    .ok());
    egress::publish_direct_egress_route(std::nullopt);
    EXPECT_EQ(requests(), 1u);
  }
  {
    // HTTPS through the proxy's tunnel, h2 inside it.
    const vx::testing::ScopedEnvironment secure("https_proxy", (*proxy)->url());
    auto done = download_with_destination_lease(server_->https("/files/big.bin"), destination.string(), {}, {},
                                                std::nullopt);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(read_text_file(destination), server_->file("big.bin"));
    EXPECT_NE((*proxy)->log().find("CONNECT"), std::string::npos);
  }
  // The plain mode asks for any content type unless told otherwise.
  ASSERT_TRUE(download_with_destination_lease(server_->http("/echo-headers"), destination.string(), {{"X-Custom", "v"}},
                                              {}, std::nullopt)
                  .ok());
  EXPECT_EQ(read_text_file(destination), "accept=*/* custom=v\n");
}

// Each place a transfer fails with a labelled text has its own label, on
// each path: /proc/self takes no new file, whoever asks.
TEST_F(TransferTest, EachFailingPlaceHasALabelOfItsOwn) {
  const std::string small = server_->http("/files/small.txt");
  const std::string refused = "http://127.0.0.1:9/x";
  const std::string plain = (folder() / "labelled.txt").string();
  const std::string unmakeable = "/proc/self/vx-download.bin";
  const struct {
    const char* name;
    bool direct;
    std::string url;
    std::string destination;
    std::string anchors;  // when set, the regular client's extra anchors for the case
    std::string message_start;
  } cases[] = {
      {"regular: building the client", false, small, plain,
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "build download client failed: "},
      {"regular: creating the file", false, small, unmakeable, "", "create download staging file failed: "},
      {"direct: creating the file", true, small, unmakeable, "", "create direct download staging file failed: "},
      {"regular: sending", false, refused, plain, "", "download request failed: "},
      {"direct: the exchange", true, refused, plain, "", "direct download request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.direct) publish_loopback_route();
    if (!c.anchors.empty()) set_download_trust_anchors(c.anchors);
    auto failed = download_with_destination_lease(c.url, c.destination, {}, {}, 2000);
    set_download_trust_anchors(server_->nginx().authority_pem());
    egress::publish_direct_egress_route(std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message.starts_with(c.message_start)) << failed.error().message;
  }
}

// A chunk that cannot be written fails the transfer with the write's label
// (the direct path's sink's own, unescaped; the regular path's own), unless
// the control, looked at once more when the transfer has ended, says it was
// cancelled or its deadline has passed: that wins. The write is held until
// the cancel is asked for or the deadline has passed, then failed.
TEST_F(TransferTest, AFailedWriteMeetingTheControlAnswersTheControl) {
  enum class Meets { nothing, cancel, deadline };
  const struct {
    const char* name;
    bool direct;
    Meets meets;
    std::string message;
  } cases[] = {
      {"regular, alone", false, Meets::nothing, "write download file failed: No space left on device (os error 28)"},
      {"direct, alone", true, Meets::nothing, "writing the download destination: No space left on device (os error 28)"},
      {"regular, meeting a cancel", false, Meets::cancel, "download cancelled"},
      {"direct, meeting a cancel", true, Meets::cancel, "download cancelled"},
      {"regular, meeting a passed deadline", false, Meets::deadline, "download deadline exceeded"},
      {"direct, meeting a passed deadline", true, Meets::deadline, "download deadline exceeded"},
  };
  const fs::path destination = folder() / "unwritten.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.direct) publish_loopback_route();
    std::atomic<bool> cancel{false};
    TransferControl control;
    control.cancel_check = [&cancel]() -> std::optional<std::string> {
      if (cancel.load()) return std::string("download cancelled");
      return std::nullopt;
    };
    if (c.meets == Meets::deadline) control.deadline = std::chrono::steady_clock::now() + 1s;
    std::optional<Result<TransferResult>> outcome;
    int failed_writes = 0;
    const auto held = vx::testing::hold_syscalls_while(
        {__NR_write},
        [&] {
          outcome = download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {},
                                                    std::nullopt, &control);
        },
        [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
          // Only the staging file's write is failed: others (a sanitizer's own
          // probes among them) go on.
          if (!vx::testing::held_descriptor_file_name(call).starts_with(".vx-download-")) {
            calls.let_go(call);
            return;
          }
          if (c.meets == Meets::cancel) cancel = true;
          while (c.meets == Meets::deadline && std::chrono::steady_clock::now() < *control.deadline) {
            std::this_thread::sleep_for(10ms);
          }
          calls.fail(call, ENOSPC);
          ++failed_writes;
        });
    egress::publish_direct_egress_route(std::nullopt);
    ASSERT_TRUE(held.ok()) << held.error().message;
    EXPECT_EQ(failed_writes, 1);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().message, c.message);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(TransferTest, LeaseIsGivenBackAfterEveryTransfer) {
  const fs::path destination = folder() / "retry.bin";
  EXPECT_FALSE(download_with_destination_lease("http://127.0.0.1:9/x", destination.string(), {}, {}, 2000).ok());
  auto held = claim_download_destination(destination.string());
  ASSERT_TRUE(held.ok()) << "a failed transfer kept its destination";
  auto busy = download_with_destination_lease(server_->http("/files/small.txt"), destination.string(), {}, {}, 2000);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, kDestinationBusy);
}

}  // namespace
}  // namespace vx::files
