// The transport against a scripted peer on a socket in a temporary folder:
// the peer reads one request frame and then plays its script.

#include "runtime/pipe_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"

namespace vx::runtime {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string frame_of(std::string_view payload, std::uint32_t length) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  frame.append(payload);
  return frame;
}
std::string frame_of(std::string_view payload) {
  return frame_of(payload, static_cast<std::uint32_t>(payload.size()));
}

std::string stopped_reply(std::uint64_t id) {
  return R"({"protocol":{"epoch":1,"revision":20},"request_id":)" + std::to_string(id) +
         R"(,"response":{"result":"stopped"}})";
}

// One connection at a time; the script gets the socket after the request frame was read.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit ScriptedPeer(Script script, milliseconds listen_after = milliseconds(0)) : script_(std::move(script)) {
    path_ = (folder_.path() / "peer.sock").string();
    thread_ = std::thread([this, listen_after] { run(listen_after); });
    if (listen_after.count() == 0) {
      vx::testing::wait_until_within_limit([&] { return listening_.load(); }, "`listening_`");
    }
  }
  ~ScriptedPeer() {
    stop_ = true;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // wakes accept
    sockaddr_un address = address_of(path_);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
    vx::testing::join_within_limit(thread_, "the pipe server's thread");
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  void run(milliseconds listen_after) {
    std::this_thread::sleep_for(listen_after);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(path_);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 8);
    listening_ = true;
    while (!stop_) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        break;
      }
      ++connections_;
      unsigned char header[4];
      if (recv(fd, header, 4, MSG_WAITALL) == 4) {
        std::string payload(read_frame_length(header), '\0');
        recv(fd, payload.data(), payload.size(), MSG_WAITALL);
        script_(fd);
      }
      close(fd);
    }
    close(listener);
  }

  Script script_;
  vx::testing::TempDir folder_{"vx-pipe"};
  std::string path_;
  std::thread thread_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

RequestEnvelope stop_envelope(std::uint64_t id) {
  RequestEnvelope envelope;
  envelope.request_id = id;
  envelope.owner = OwnerUnix{1, 1};
  envelope.client_session = std::string(64, 'a');
  envelope.request = request::Hello{};
  return envelope;
}

PipeTiming timing(int connect_ms, int exchange_ms) {
  PipeTiming t;
  t.connect_window = milliseconds(connect_ms);
  t.exchange_deadline = milliseconds(exchange_ms);
  return t;
}

std::string failure_text(const ServiceResult<Response>& result) {
  return result.ok() ? std::string("ok") : result.error().message();
}

struct FrameCase {
  const char* name;
  std::function<std::string()> reply;
  const char* expected;  // "ok" or the error text
};

TEST(PipeTransport, ReplyFramesAreCheckedBeforeTheyAreRead) {
  const std::uint64_t id = 41;
  const FrameCase cases[] = {
      {"ordinary", [] { return frame_of(stopped_reply(41)); }, "ok"},
      {"largest payload",
       [] {
         std::string payload = stopped_reply(41);
         payload.resize(kMaxFramePayload, ' ');
         return frame_of(payload);
       },
       "ok"},
      {"one byte too large", [] { return frame_of("", kMaxFramePayload + 1); },
       "IPC frame is larger than 16777216 bytes"},
      {"empty", [] { return frame_of("", 0); }, "IPC frame is empty"},
      {"partial header", [] { return std::string("\x05\x00", 2); },
       "IPC transport failed: failed to fill whole buffer"},
      {"closed mid payload", [] { return frame_of("{\"protocol\"", 40); },
       "IPC transport failed: failed to fill whole buffer"},
      {"not JSON", [] { return frame_of("]"); }, "IPC payload is invalid: expected value at line 1 column 1"},
  };
  for (const FrameCase& c : cases) {
    ScriptedPeer peer([&](int fd) { send_all(fd, c.reply()); });
    auto result = pipe_exchange(peer.path(), stop_envelope(id), timing(1000, 5000));
    EXPECT_EQ(failure_text(result), c.expected) << c.name;
  }
}

// Each allocation of one exchange failing in turn, on the calling thread
// (the envelope's writing, the reply's room, its reading in either order of
// "result" and "data"): every run ends in a value, the reply or the failure
// of the step whose memory ran out, never in an exception.
TEST(PipeTransport, MemoryThatRunsOutFailsTheExchangeAsAValue) {
  const std::string lease = R"({"service_generation":7,"runtime_id":3,"owner":{"platform":"unix","uid":1,"gid":1},)"
                            R"("client_session":")" + std::string(64, 'a') + R"("})";
  const std::string data = R"({"lease":)" + lease + R"(,"state":"running"})";
  const std::string replies[] = {
      R"({"protocol":{"epoch":1,"revision":20},"request_id":9,"response":{"result":"start_claim","data":)" + data + "}}",
      R"({"protocol":{"epoch":1,"revision":20},"request_id":9,"response":{"data":)" + data + R"(,"result":"start_claim"}})",
  };
  for (const std::string& reply : replies) {
    const std::string frame = frame_of(reply);
    ScriptedPeer peer([&](int fd) { send_all(fd, frame); });
    const RequestEnvelope envelope = stop_envelope(9);
    const PipeTiming windows = timing(1000, 5000);
    std::map<std::string, int> outcomes;
    for (long point = 0;; ++point) {
      std::optional<ServiceResult<Response>> result;
      result.emplace(ServiceError::of(ServiceError::Kind::kUnexpectedResponse));
      vx::testing::fail_allocation_after(point);
      try {
        result = pipe_exchange(peer.path(), envelope, windows);
      } catch (const std::bad_alloc&) {
        result.reset();
      }
      const bool reached = vx::testing::allocations_before_failure() < 0;
      vx::testing::fail_allocation_after(-1);
      ASSERT_TRUE(result.has_value()) << "allocation " << point << " escaped the exchange";
      if (!reached) {
        EXPECT_EQ(failure_text(*result), "ok");
        break;
      }
      ++outcomes[failure_text(*result)];
    }
    for (const auto& [text, count] : outcomes) {
      EXPECT_TRUE(text == "IPC transport failed: out of memory" || text == "IPC payload is invalid: out of memory")
          << text;
    }
    EXPECT_GT(outcomes["IPC transport failed: out of memory"], 0);
    EXPECT_GT(outcomes["IPC payload is invalid: out of memory"], 0);
  }
}

TEST(PipeTransport, SilentPeerEndsAtTheExchangeDeadline) {
  // Silent for far longer than the deadline, so that the bound below leaves
  // a busy machine seconds and still tells the deadline from the peer's end.
  ScriptedPeer peer([](int) { std::this_thread::sleep_for(milliseconds(6000)); });
  auto begin = Clock::now();
  auto result = pipe_exchange(peer.path(), stop_envelope(1), timing(1000, 300));
  auto took = Clock::now() - begin;
  EXPECT_EQ(failure_text(result), "IPC transport failed: named pipe request deadline exceeded");
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
}

TEST(PipeTransport, ConnectRetriesUntilTheEndpointAppears) {
  ScriptedPeer peer([](int fd) { send_all(fd, frame_of(stopped_reply(5))); }, milliseconds(150));
  auto result = pipe_exchange(peer.path(), stop_envelope(5), timing(2000, 2000));
  EXPECT_EQ(failure_text(result), "ok");
}

TEST(PipeTransport, AbsentEndpointGivesTheSystemError) {
  vx::testing::TempDir temp("vx-pipe");
  const auto& folder = temp.path();
  auto begin = Clock::now();
  auto result = pipe_exchange((folder / "none.sock").string(), stop_envelope(1), timing(200, 1000));
  EXPECT_EQ(failure_text(result), "IPC transport failed: No such file or directory (os error 2)");
  EXPECT_GE(Clock::now() - begin, milliseconds(200));
}

TEST(PipeTransport, BoundedExchangeTexts) {
  vx::testing::TempDir temp("vx-pipe");
  const auto& folder = temp.path();
  std::string absent = (folder / "none.sock").string();
  // Deadline already past: no attempt at all.
  auto past = pipe_exchange_with_diagnostics_deadline(absent, stop_envelope(1), Clock::now() - milliseconds(1));
  EXPECT_EQ(failure_text(past), "IPC transport failed: diagnostics_connect_deadline");
  // Absent until the deadline: the kept system error, not the time-out text.
  auto missing = pipe_exchange_with_diagnostics_deadline(absent, stop_envelope(1), Clock::now() + milliseconds(120));
  EXPECT_EQ(failure_text(missing), "IPC transport failed: No such file or directory (os error 2)");

  ScriptedPeer late([](int fd) {
    std::this_thread::sleep_for(milliseconds(400));
    send_all(fd, frame_of(stopped_reply(9)));
  });
  auto slow = pipe_exchange_with_diagnostics_deadline(late.path(), stop_envelope(9), Clock::now() + milliseconds(200));
  EXPECT_EQ(failure_text(slow).rfind("IPC transport failed: diagnostics_exchange_deadline connect_ms=", 0), 0u)
      << failure_text(slow);

  ScriptedPeer quick([](int fd) { send_all(fd, frame_of(stopped_reply(10))); });
  auto fine = pipe_exchange_with_diagnostics_deadline(quick.path(), stop_envelope(10), Clock::now() + milliseconds(120000));
  EXPECT_EQ(failure_text(fine), "ok");
}

// A listener that never accepts: once its backlog is full, connecting is "busy".
TEST(PipeTransport, BusyEndpointIsRetriedThenReported) {
  vx::testing::TempDir temp("vx-pipe");
  const auto& folder = temp.path();
  std::string path = (folder / "busy.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto begin = Clock::now();
  auto standard = pipe_exchange(path, stop_envelope(1), timing(200, 1000));
  EXPECT_GE(Clock::now() - begin, milliseconds(200));
  EXPECT_EQ(failure_text(standard), "IPC transport failed: Resource temporarily unavailable (os error 11)");
  auto bounded = pipe_exchange_with_diagnostics_deadline(path, stop_envelope(1), Clock::now() + milliseconds(150));
  EXPECT_EQ(failure_text(bounded), "IPC transport failed: diagnostics_connect_deadline");
  close(filler);
  close(listener);
}

TEST(PipeTransport, SnapshotProbeRefusesRepliesAbove8192Bytes) {
  ScriptedPeer peer([](int fd) { send_all(fd, frame_of(std::string(8193, ' '))); });
  auto result = snapshot_probe_exchange(peer.path(), stop_envelope(1), Clock::now() + milliseconds(1000));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "IPC frame is larger than 16777216 bytes");
}

// Every request carries the session token: a socket served by another user is
// not talked to at all.
TEST(PipeTransport, RefusesAnEndpointServedByAnotherUser) {
  vx::testing::TempDir temp("vx-pipe");
  const std::string path = (temp.path() / "foreign.sock").string();
  auto foreign = vx::testing::ForeignUserSocket::start(path);
  if (!foreign.ok() && foreign.error().code == "needs_root") GTEST_SKIP() << foreign.error().message;
  ASSERT_TRUE(foreign.ok()) << foreign.error().message;
  auto result = pipe_exchange(path, stop_envelope(1), timing(200, 1000));
  EXPECT_EQ(failure_text(result),
            "IPC transport failed: desktop service endpoint is served by an unexpected user (uid 65534)");
}

TEST(PipeTransport, EndpointNamesMapToSocketPaths) {
  EXPECT_EQ(socket_path_for_endpoint(kDefaultServiceEndpoint), "/run/vantorix/VantorixRuntime_rpc.sock");
  EXPECT_EQ(socket_path_for_endpoint("/tmp/x/service.sock"), "/tmp/x/service.sock");
}

}  // namespace
}  // namespace vx::runtime
