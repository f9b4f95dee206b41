#include "platform/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/process.h"
#include "testing/oracle.h"
#include "testing/peers/peers.h"

namespace vx::platform {
namespace {

TEST(LaunchUrlSchemeTest, AcceptsOnlyApplicationSchemes) {
  struct Case {
    std::string_view argument;
    bool accepted;
  };
  const Case cases[] = {
      {"myapp://open?x=1", true},    {"\"myapp://quoted\"", true}, {"a+b-c.d://x", true},
      {"myapp://", true},            {"httpx://x", true},           {"https://example.com", false},
      {"http://x", false},           {"file:///etc/passwd", false}, {"ws://x", false},
      {"wss://x", false},            {"HTTP://upper.example", false}, {"File:///etc/passwd", false},
      {"hTTpS://x", false},          {"WSS://x", false},            {"1abc://x", false},
      {"a_b://x", false},            {"://x", false},               {"plain", false},
      {"a:/", false},                {"\"\"", false},               {"my app://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_launch_url_scheme(c.argument), c.accepted) << c.argument;
  EXPECT_EQ(pick_launch_url({"/usr/bin/VantorixApp", "https://web", "\"myapp://a\"", "other://b"}), "myapp://a");
  EXPECT_EQ(pick_launch_url({"/usr/bin/VantorixApp", "HTTPS://web", "FILE:///x"}), "");

  // python3's URL splitter reads the same schemes: accepted exactly when its
  // (lower-cased) scheme is no web or file scheme and "://" follows it.
  std::string texts = "[";
  for (const auto& c : cases) {
    if (texts.size() > 1) texts += ",";
    texts += nlohmann::json(std::string(strip_surrounding_quotes(c.argument))).dump();
  }
  texts += "]";
  const std::string script =
      "python3 -c 'import json,sys,urllib.parse as u\n"
      "for t in json.load(open(sys.argv[1])):\n"
      " s=u.urlsplit(t).scheme\n"
      " print(int(bool(s) and s not in (\"http\",\"https\",\"file\",\"ws\",\"wss\") and t[len(s):].startswith(\"://\")))'";
  const std::string answers = vx::testing::oracle_output(script, texts, "schemes");
  std::string ours;
  for (const auto& c : cases) ours += c.accepted ? "1\n" : "0\n";
  EXPECT_EQ(answers, ours);
}

TEST(WaitArgumentTest, OnlyAPlainOtherProcessIdIsWaitedFor) {
  const pid_t self = 4321;
  struct Case {
    std::vector<std::string> arguments;
    std::optional<pid_t> waited;
  };
  const Case cases[] = {
      {{"app", "--wait-for-process-exit=1234"}, 1234},
      {{"app", "--wait-for-process-exit=1234x"}, std::nullopt},
      {{"app", "--wait-for-process-exit=0"}, std::nullopt},
      {{"app", "--wait-for-process-exit=4321"}, std::nullopt},
      {{"app", "--wait-for-process-exit="}, std::nullopt},
      {{"app", "--wait-for-process-exit=+5"}, std::nullopt},
      {{"app", "--wait-for-process-exit=99999999999999999999"}, std::nullopt},
      // The scan stops at the first wait argument, whatever its value.
      {{"app", "--wait-for-process-exit=x", "--wait-for-process-exit=77"}, std::nullopt},
      {{"app", "--other=1", "--wait-for-process-exit=77"}, 77},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_argument(c.arguments, self), c.waited) << c.arguments.back();
}

TEST(HandOverFrameTest, RoundTripsAndRefusesMalformedPayloads) {
  auto frame = encode_hand_over("myapp://é");
  ASSERT_EQ(frame.size(), 8u + 2 * 10);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x4e\x4f\x50\x41", 4));
  EXPECT_EQ(decode_hand_over_payload(kHandOverMarker, frame.substr(8)), "myapp://é");
  EXPECT_EQ(encode_hand_over("").size(), 10u);  // an empty URL is the single zero unit
  EXPECT_EQ(decode_hand_over_payload(kHandOverMarker, std::string(2, '\0')), "");

  EXPECT_EQ(decode_hand_over_payload(0x41504F4F, frame.substr(8)), std::nullopt);
  EXPECT_EQ(decode_hand_over_payload(kHandOverMarker, "abc"), std::nullopt);
  EXPECT_EQ(decode_hand_over_payload(kHandOverMarker, ""), std::nullopt);
  // A lone surrogate and invalid UTF-8 are replaced, not refused.
  EXPECT_EQ(decode_hand_over_payload(kHandOverMarker, std::string("\x00\xd8", 2)), "\xef\xbf\xbd");
  EXPECT_EQ(utf16_to_utf8_lenient(utf8_to_utf16_lenient("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf16_to_utf8_lenient(utf8_to_utf16_lenient("😀")), "😀");
}

struct ScriptedHost : LaunchUrlRuntime::Host {
  Result<bool, GateFailure> claim = true;
  std::vector<std::string> forwarded;
  std::function<void(std::string)> on_url;
  int activations = 0;
  Result<bool, GateFailure> claim_primary(const std::string&) override { return claim; }
  bool forward_url(const std::string&, const std::string& url) override {
    forwarded.push_back(url);
    return true;
  }
  void start_listening(const std::string&, std::function<void(std::string)> callback) override { on_url = callback; }
  void activate() override { ++activations; }
};

TEST(LaunchUrlRuntimeTest, QueuesUntilAListenerTakesThemInArrivalOrder) {
  auto owned = std::make_unique<ScriptedHost>();
  auto& host = *owned;
  LaunchUrlRuntime runtime(std::move(owned));
  ASSERT_EQ(runtime.become_primary("Key", {"app", "myapp://x"}).value(), LaunchUrlRuntime::Claim::kPrimary);
  EXPECT_EQ(runtime.launch_url(), "myapp://x");

  host.on_url("myapp://y");
  host.on_url("");  // a second start without a URL only brings the window up
  host.on_url("https://not-a-launch-url");
  host.on_url("myapp://z");
  EXPECT_EQ(host.activations, 4);

  std::vector<std::string> got;
  auto id = runtime.set_listener([&](const std::string& url) {
    got.push_back(url);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"myapp://y", "myapp://z"}));

  runtime.clear_listener(id + 1);  // stale id: nothing changes
  host.on_url("myapp://w");
  EXPECT_EQ(got.back(), "myapp://w");
  runtime.clear_listener(id);
  host.on_url("myapp://queued");
  EXPECT_EQ(got.size(), 3u);

  // A listener that refuses leaves the URL queued for the next one.
  runtime.set_listener([](const std::string&) { return false; });
  std::vector<std::string> later;
  runtime.set_listener([&](const std::string& url) {
    later.push_back(url);
    return true;
  });
  EXPECT_EQ(later, std::vector<std::string>{"myapp://queued"});
}

TEST(LaunchUrlRuntimeTest, SecondaryForwardsItsUrlOrAnEmptyText) {
  auto owned = std::make_unique<ScriptedHost>();
  auto& host = *owned;
  host.claim = false;
  LaunchUrlRuntime runtime(std::move(owned));
  EXPECT_EQ(runtime.become_primary("Key", {"app", "https://web", "x-y://z"}).value(), LaunchUrlRuntime::Claim::kSecondary);
  EXPECT_EQ(host.forwarded, std::vector<std::string>{"x-y://z"});
}

// Only a claim held by a running primary makes a secondary: a claim that
// fails is the gate's failure, and nothing is handed over.
TEST(SingleInstanceGateTest, AClaimThatFailsForwardsNothing) {
  auto owned = std::make_unique<ScriptedHost>();
  auto& host = *owned;
  host.claim = GateFailure{"cannot open /x: No such file or directory", ENOENT};
  LaunchUrlRuntime runtime(std::move(owned));
  auto gate = run_single_instance_gate(runtime, {"app", "myapp://lost"});
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error().os_error, ENOENT);
  EXPECT_TRUE(host.forwarded.empty());
  EXPECT_TRUE(runtime.launch_url().empty());

  vx::testing::TempDir folder("vx-gate");
  struct Case {
    std::filesystem::path folder;
    int os_error;
  };
  const Case cases[] = {
      {folder.path() / "missing", ENOENT},
      {folder.path() / std::string(120, 'f'), ENAMETOOLONG},  // the socket's path does not fit an address
  };
  std::filesystem::create_directory(folder.path() / std::string(120, 'f'));
  for (const auto& c : cases) {
    LaunchUrlRuntime socket_runtime(std::make_unique<SocketInstanceHost>(c.folder));
    auto claim = socket_runtime.become_primary("GateKey", {"app"});
    ASSERT_FALSE(claim.ok()) << c.folder;
    EXPECT_EQ(claim.error().os_error, c.os_error) << claim.error().message;
    EXPECT_NE(claim.error().message.find(c.folder.string()), std::string::npos) << claim.error().message;
  }
}

TEST(SingleInstanceGateTest, WaitsForTheRestartingPredecessorBeforeClaiming) {
  auto predecessor = ChildProcess::start(ProcessSpec{"/bin/sleep", {"0.3"}});
  ASSERT_TRUE(predecessor.ok());
  auto owned = std::make_unique<ScriptedHost>();
  auto& host = *owned;
  LaunchUrlRuntime runtime(std::move(owned));
  EXPECT_TRUE(run_single_instance_gate(
                  runtime, {"app", "--wait-for-process-exit=" + std::to_string(predecessor->pid()), "myapp://after"})
                  .value());
  int status = 0;
  EXPECT_EQ(::waitpid(predecessor->pid(), &status, WNOHANG), predecessor->pid()) << "the predecessor had ended";
  EXPECT_EQ(runtime.launch_url(), "myapp://after");
  EXPECT_TRUE(host.forwarded.empty());
}

const std::filesystem::path kPeer = std::filesystem::path(VANTORIX_BINARY_DIR) / "bin/single_instance_peer";

TEST(SingleInstanceProcessTest, SecondProcessHandsItsUrlToThePrimaryAndEnds) {
  vx::testing::TempDir folder("vx-gate");
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> urls;
  int activations = 0;
  auto owned = std::make_unique<SocketInstanceHost>(folder.path(), [&] {
    std::lock_guard lock(mutex);
    ++activations;
  });
  LaunchUrlRuntime runtime(std::move(owned));
  ASSERT_EQ(runtime.become_primary("GateTest", {"app"}).value(), LaunchUrlRuntime::Claim::kPrimary);
  runtime.set_listener([&](const std::string& url) {
    std::lock_guard lock(mutex);
    urls.push_back(url);
    arrived.notify_all();
    return true;
  });

  for (const char* url : {"myapp://from-second", ""}) {
    auto peer = ChildProcess::start(ProcessSpec{kPeer, {folder.path().string(), "GateTest", url}, {}, {}, false, true});
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    auto outcome = peer->wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->standard_output, "secondary\n");
  }
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::seconds(120), [&] { return !urls.empty(); });
  EXPECT_EQ(urls, std::vector<std::string>{"myapp://from-second"});
  EXPECT_EQ(activations, 2);
}

// Windows would take "App" for a program path of 260 UTF-16 units or more;
// here the key is the program's name in a folder of any depth.
TEST(SingleInstanceProcessTest, TheKeyIsTheProgramNameInAFolderOfAnyDepth) {
  vx::testing::TempDir folder("vx-gate");
  for (const auto& where : {folder.path() / "short", folder.path() / std::string(200, 'd') / std::string(100, 'e')}) {
    std::filesystem::create_directories(where);
    const auto program = where / "VantorixApp.exe";
    std::filesystem::copy_file(kPeer, program);
    auto run = run_process(ProcessSpec{program, {"--key"}, {}, {}, false, true}, std::chrono::seconds(120));
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->standard_output, "VantorixApp\n") << program.native().size() << " bytes of path";
  }
  EXPECT_GT((folder.path() / std::string(200, 'd') / std::string(100, 'e') / "VantorixApp.exe").native().size(), 260u);
}

// The hand-over's byte count is outside input: past the limit the primary
// answers 0 from the header alone; at the limit the URL is taken.
TEST(SingleInstanceProcessTest, AHandOverPastTheLimitIsRefusedFromItsHeader) {
  vx::testing::TempDir folder("vx-gate");
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<std::string> logged;
  const int sink = log::add_sink([&](const log::Record& record) {
    std::lock_guard lock(mutex);
    if (record.target == "single_instance") logged.emplace_back(record.message);
  });
  {
    LaunchUrlRuntime runtime(std::make_unique<SocketInstanceHost>(folder.path()));
    ASSERT_EQ(runtime.become_primary("LimitKey", {"app"}).value(), LaunchUrlRuntime::Claim::kPrimary);
    runtime.set_listener([&](const std::string& url) {
      std::lock_guard lock(mutex);
      urls.push_back(url);
      return true;
    });
    // A URL whose UTF-16 and zero unit fill the limit exactly.
    const std::string longest = "myapp://" + std::string(kHandOverLimit / 2 - 1 - 8, 'a');
    struct Case {
      std::string frame;
      char reply;
    };
    std::string over = encode_hand_over("myapp://x").substr(0, 4);
    for (std::uint32_t count = kHandOverLimit + 2, i = 0; i < 4; ++i) over.push_back(static_cast<char>(count >> (8 * i)));
    const Case cases[] = {{over, 0}, {encode_hand_over(longest), 1}};
    for (const auto& c : cases) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const auto path = (folder.path() / "AppOpen.Msg.LimitKey").native();
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      vx::testing::send_all(fd, c.frame);
      char reply = 9;
      EXPECT_EQ(::recv(fd, &reply, 1, 0), 1);
      EXPECT_EQ(reply, c.reply) << c.frame.size() << " bytes sent";
      ::close(fd);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(urls, std::vector<std::string>{longest});
  }
  log::remove_sink(sink);
  EXPECT_EQ(logged, std::vector<std::string>{"refused a hand-over longer than the limit"});
}

TEST(SingleInstanceProcessTest, ClaimHeldByAnotherProcessMakesThisOneSecondary) {
  vx::testing::TempDir folder("vx-gate");
  auto primary = ChildProcess::start(ProcessSpec{kPeer, {folder.path().string(), "HeldKey"}});
  ASSERT_TRUE(primary.ok());
  // The socket appears once the claim is taken; probing the lock earlier
  // could itself take it from the starting primary.
  auto socket = folder.path() / "AppOpen.Msg.HeldKey";
  // However long a loaded machine takes to start the peer.
  while (!std::filesystem::exists(socket)) {
    auto ended = primary->wait_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ended.ok()) << "the peer ended before it took the claim";
  }
  // The claim is an flock that flock(1) sees as well.
  auto probe = run_process(
      ProcessSpec{"/usr/bin/flock", {"-n", (folder.path() / "AppOpen.HeldKey.lock").string(), "true"}, {}, {}, false, true},
      std::chrono::seconds(60));
  ASSERT_TRUE(probe.ok()) << probe.error().message;
  bool held = probe->exit_code != 0;
  ASSERT_TRUE(held);
  LaunchUrlRuntime runtime(std::make_unique<SocketInstanceHost>(folder.path()));
  EXPECT_EQ(runtime.become_primary("HeldKey", {"app", "myapp://x"}).value(), LaunchUrlRuntime::Claim::kSecondary);
  primary->kill();
}

}  // namespace
}  // namespace vx::platform
