/*
 * Carries one framed request and its reply over a Unix stream socket, under a deadline kept in the
 * connection. An endpoint is turned into a socket path, connected without blocking, and its peer's
 * user is checked before a byte is sent. The frame is then written whole, and the reply is read as
 * a four-byte header followed by a payload of the announced length. pipe_exchange is pipe_send
 * followed by pipe_receive, while the diagnostics and snapshot calls take an absolute deadline
 * from their caller. Failures travel as values: an IoError from a socket step is wrapped in an
 * IpcError, and that in a ServiceError. A per-thread bound set by ConnectDeadline can shorten the
 * retry window of connect_pipe.
 */
#include "runtime/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

namespace vx::runtime {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kDeadlineExceeded = "named pipe request deadline exceeded";

IoError timed_out(std::string message) { return IoError::of(IoError::Kind::kTimedOut, std::move(message)); }

// Absent and busy endpoints are worth another attempt; the first two are what a
// socket path without a listener gives, the last a listener whose backlog is full.
bool is_absent(const IoError& error) {
  return error.kind == IoError::Kind::kOs && (error.os_code == ENOENT || error.os_code == ECONNREFUSED);
}
bool is_busy(const IoError& error) { return error.kind == IoError::Kind::kOs && error.os_code == EAGAIN; }
bool is_timed_out(const IoError& error) {
  return error.kind == IoError::Kind::kTimedOut || (error.kind == IoError::Kind::kOs && error.os_code == ETIMEDOUT);
}

// Whole milliseconds left, rounded down, capped, plus one: never 0, never infinite.
int wait_limit_ms(PipeClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  if (left < 0) left = 0;
  // With 12.7 ms left this gives 13, and with 0.4 ms left it gives 1. Rounding down alone would
  // wake poll just short of the deadline and make wait_ready spin through zero-length waits. The
  // cap leaves room for the added one, so the result reaches INT_MAX at most.
  return static_cast<int>(std::min<long long>(left, INT_MAX - 1) + 1);
}

bool passed(PipeClock::time_point deadline) { return PipeClock::now() >= deadline; }

// Read by connect_pipe on the same thread; open_pipe_until takes its deadline as an argument and
// ignores this bound.
thread_local std::optional<ConnectDeadline::Bound> t_connect_bound;

// Runs a step of an exchange whose memory may run out (the reply's room of
// up to 16 MiB, a path, a message): that fails the step as the transport's
// own error, as any other failure to carry the frames does.
template <typename F>
auto holding_memory(F&& step) -> decltype(step()) {
  using Error = typename decltype(step())::error_type;
  try {
    return step();
  } catch (const std::bad_alloc&) {
    IoError error = IoError::of(IoError::Kind::kOther, std::string(kOutOfMemoryText));
    // Chosen at compile time from the step's result type, so one failure is wrapped as deeply as
    // that step's callers expect. A result type whose error is neither IoError nor IpcError is
    // taken to carry a ServiceError.
    if constexpr (std::is_same_v<Error, IoError>) {
      return error;
    } else if constexpr (std::is_same_v<Error, IpcError>) {
      return IpcError::from_io(std::move(error));
    } else {
      return ServiceError::from_ipc(IpcError::from_io(std::move(error)));
    }
  }
}

// The service runs as root or as the user itself; anything else answering on
// the endpoint is not the desktop service and must not see our tokens.
Expected<Done, IoError> check_peer(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return IoError::os(errno);
  // For a client running as uid 1000, peers with uid 0 or 1000 pass and 1001 is refused. The
  // refusal is of kind kOther, which is neither absent nor busy, so the connect loops give up at
  // once instead of retrying.
  if (credentials.uid != 0 && credentials.uid != geteuid()) {
    return IoError::of(IoError::Kind::kOther, "desktop service endpoint is served by an unexpected user (uid " +
                                                   std::to_string(credentials.uid) + ")");
  }
  return Done{};
}

// Makes a single attempt; retrying is left to the callers. On success the caller owns the returned
// descriptor.
Expected<int, IoError> open_once(std::string_view endpoint) {
  std::string path = socket_path_for_endpoint(endpoint);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that at least one zero byte of the cleared
  // structure remains as terminator. An empty path is refused with the same code, and that code is
  // not one the connect loops retry.
  if (path.empty() || path.size() >= sizeof address.sun_path) return IoError::os(ENAMETOOLONG);
  std::copy(path.begin(), path.end(), address.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return IoError::os(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    close(fd);
    // A connect still in progress is reported as EAGAIN so that is_busy recognises it. Its socket
    // is already closed, and the next attempt starts with a new one.
    return IoError::os(code == EINPROGRESS ? EAGAIN : code);
  }
  auto peer = check_peer(fd);
  if (!peer.ok()) {
    close(fd);
    return peer.error();
  }
  return fd;
}

// One send may accept part of the data: if 6 of 10 bytes go out, the view is moved on and the next
// round offers the other 4. Empty data succeeds without touching the socket.
Expected<Done, IoError> write_all(PipeConnection& connection, std::string_view data) {
  while (!data.empty()) {
    auto written = pipe_write(connection, data.data(), data.size());
    if (!written.ok()) return written.error();
    // Without this exit a write that makes no progress would repeat until the deadline.
    if (written.value() == 0) return IoError::of(IoError::Kind::kWriteZero, "failed to write whole buffer");
    data.remove_prefix(written.value());
  }
  return Done{};
}

// A stream keeps no message boundaries, so a 4-byte header may arrive as 1 byte and then 3. A read
// of 0 bytes means the peer closed before the requested size was complete, which is an error here.
Expected<Done, IoError> read_exact(PipeConnection& connection, char* data, std::size_t size) {
  while (size > 0) {
    auto read = pipe_read(connection, data, size);
    if (!read.ok()) return read.error();
    if (read.value() == 0) return IoError::of(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
    data += read.value();
    size -= read.value();
  }
  return Done{};
}

// Waits for readiness within the deadline; a completion seen after the deadline
// counts as a time-out, as the exchange has no time left to use it.
Expected<Done, IoError> wait_ready(PipeConnection& connection, short events) {
  for (;;) {
    // Checked before poll because the wait limit is at least 1 ms, so an expired deadline would
    // otherwise still wait.
    if (passed(connection.deadline())) return timed_out(std::string(kDeadlineExceeded));
    pollfd entry{connection.fd(), events, 0};
    int ready = poll(&entry, 1, wait_limit_ms(connection.deadline()));
    if (ready < 0) {
      // The next round computes the limit afresh from the absolute deadline, so repeated signals
      // do not extend the wait.
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    if (passed(connection.deadline())) return timed_out(std::string(kDeadlineExceeded));
    // The returned events are not inspected: a hang-up or socket error also ends the poll, and the
    // send or recv that follows reports what happened.
    if (ready > 0) return Done{};
  }
}

}  // namespace

std::string service_endpoint_from_environment() {
  const char* value = std::getenv(std::string(kServiceEndpointVariable).c_str());
  // A variable that is set but empty counts as unset and yields the default endpoint.
  if (value != nullptr && *value != '\0') return value;
  return std::string(kDefaultServiceEndpoint);
}

std::string socket_path_for_endpoint(std::string_view endpoint) {
  // A name such as \\.\pipe\demo becomes demo.sock inside kPipeSocketFolder. An endpoint without
  // the prefix is taken as a socket path as it stands.
  if (endpoint.substr(0, kPipePrefix.size()) == kPipePrefix) {
    return std::string(kPipeSocketFolder) + "/" + std::string(endpoint.substr(kPipePrefix.size())) + ".sock";
  }
  return std::string(endpoint);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once, by its
// new owner.
PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  // Assigning an object to itself would otherwise close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = other.deadline_;
  }
  return *this;
}

PipeConnection::~PipeConnection() {
  if (fd_ >= 0) close(fd_);
}

// Saves the thread's current bound and replaces it, so nested objects must end on the same thread
// in reverse order. The inner bound applies alone while it lives, even if its deadline is later
// than the outer one.
ConnectDeadline::ConnectDeadline(PipeClock::time_point deadline, bool absent_ends_at_once) : outer_(t_connect_bound) {
  t_connect_bound = Bound{deadline, absent_ends_at_once};
}

ConnectDeadline::~ConnectDeadline() { t_connect_bound = outer_; }

IpcResult<PipeConnection> connect_pipe(std::string_view endpoint, const PipeTiming& timing) {
  return holding_memory([&]() -> IpcResult<PipeConnection> {
    auto connect_deadline = PipeClock::now() + timing.connect_window;
    // The earlier limit wins: with a 2 s window and a bound 500 ms away, retries end after 500 ms.
    // A later bound does not lengthen the window.
    if (t_connect_bound && t_connect_bound->deadline < connect_deadline) connect_deadline = t_connect_bound->deadline;
    // This flag counts even when the bound's deadline is later than the window and leaves it
    // unchanged.
    const bool absent_ends_at_once = t_connect_bound && t_connect_bound->absent_ends_at_once;
    for (;;) {
      auto fd = open_once(endpoint);
      // The exchange deadline starts once the connection stands, so time spent retrying is not
      // taken from the exchange.
      if (fd.ok()) return PipeConnection(fd.value(), PipeClock::now() + timing.exchange_deadline);
      const bool absent = is_absent(fd.error());
      // Retries go on for absent or busy endpoints while the window is open. Because the window is
      // tested after an attempt, at least one attempt is made even if it has already passed, and
      // the caller receives that attempt's own error instead of a time-out.
      if (!(absent || is_busy(fd.error())) || (absent && absent_ends_at_once) || passed(connect_deadline)) {
        return IpcError::from_io(fd.error());
      }
      std::this_thread::sleep_for(timing.connect_pause);
    }
  });
}

IpcResult<PipeConnection> open_pipe_until(std::string_view endpoint, PipeClock::time_point deadline) {
  return holding_memory([&]() -> IpcResult<PipeConnection> {
    auto fd = open_once(endpoint);
    if (!fd.ok()) return IpcError::from_io(fd.error());
    // Taking ownership before the deadline test means the time-out return closes the descriptor
    // through the destructor.
    PipeConnection connection(fd.value(), deadline);
    if (passed(deadline)) return IpcError::from_io(timed_out("diagnostics_deadline"));
    return connection;
  });
}

Expected<std::size_t, IoError> pipe_write(PipeConnection& connection, const char* data, std::size_t size) {
  return holding_memory([&]() -> Expected<std::size_t, IoError> {
    for (;;) {
      auto ready = wait_ready(connection, POLLOUT);
      if (!ready.ok()) return ready.error();
      // With MSG_NOSIGNAL, writing to a closed peer returns EPIPE instead of raising SIGPIPE,
      // which by default would end the process.
      ssize_t written = send(connection.fd(), data, size, MSG_NOSIGNAL);
      if (written >= 0) return static_cast<std::size_t>(written);
      // Readiness is a hint, so a send that would still block, or is interrupted, goes back to
      // waiting under the same deadline.
      if (errno != EAGAIN && errno != EINTR) return IoError::os(errno);
    }
  });
}

Expected<std::size_t, IoError> pipe_read(PipeConnection& connection, char* data, std::size_t size) {
  return holding_memory([&]() -> Expected<std::size_t, IoError> {
    // Answered before waiting: a zero-size request needs no data and should not block until some
    // arrives.
    if (size == 0) return std::size_t{0};
    for (;;) {
      auto ready = wait_ready(connection, POLLIN);
      if (!ready.ok()) return ready.error();
      ssize_t read = recv(connection.fd(), data, size, 0);
      if (read >= 0) return static_cast<std::size_t>(read);
      if (errno != EAGAIN && errno != EINTR) return IoError::os(errno);
    }
  });
}

namespace {

// The reply frame of a request already written.
IpcResult<std::string> read_reply_frame(PipeConnection& connection, std::uint32_t reply_limit) {
  return holding_memory([&]() -> IpcResult<std::string> {
    if (passed(connection.deadline())) return IpcError::from_io(timed_out(std::string(kDeadlineExceeded)));
    unsigned char header[4];
    auto got_header = read_exact(connection, reinterpret_cast<char*>(header), sizeof header);
    if (!got_header.ok()) return IpcError::from_io(got_header.error());
    std::uint32_t length = read_frame_length(header);
    if (length == 0) return IpcError::of(IpcError::Kind::kEmptyFrame);
    // Tested before the payload is allocated, so the announced length cannot demand more memory
    // than the caller's limit. A length equal to the limit is accepted.
    if (length > reply_limit) return IpcError::of(IpcError::Kind::kFrameTooLarge);
    std::string payload(length, '\0');
    auto got_payload = read_exact(connection, payload.data(), payload.size());
    if (!got_payload.ok()) return IpcError::from_io(got_payload.error());
    return payload;
  });
}

// The first failure wins, in order: transport, decoding of the envelope, then check_reply with the
// id of the request that was sent.
ServiceResult<Response> reply_of(IpcResult<std::string> payload, std::uint64_t request_id) {
  if (!payload.ok()) return ServiceError::from_ipc(std::move(payload).error());
  auto reply = read_response_envelope(payload.value());
  if (!reply.ok()) return ServiceError::from_ipc(std::move(reply).error());
  return check_reply(std::move(reply).value(), request_id);
}

}  // namespace

IpcResult<std::string> pipe_transfer_frames(PipeConnection& connection, std::string_view frame,
                                            std::uint32_t reply_limit) {
  auto written = write_all(connection, frame);
  // A failed write may have sent part of the frame, so no reply is awaited on this connection.
  if (!written.ok()) return IpcError::from_io(written.error());
  return read_reply_frame(connection, reply_limit);
}

ServiceResult<Response> pipe_exchange_frames(PipeConnection& connection, std::uint64_t request_id,
                                             std::string_view frame) {
  return reply_of(pipe_transfer_frames(connection, frame), request_id);
}

ServiceResult<SentRequest> pipe_send(std::string_view endpoint, const RequestEnvelope& envelope,
                                     const PipeTiming& timing) {
  return holding_memory([&]() -> ServiceResult<SentRequest> {
    // Encoded before connecting, so a request that cannot be encoded opens no connection.
    auto frame = write_request_envelope(envelope);
    if (!frame.ok()) return ServiceError::from_ipc(std::move(frame).error());
    auto connection = connect_pipe(endpoint, timing);
    if (!connection.ok()) return ServiceError::from_ipc(std::move(connection).error());
    auto written = write_all(connection.value(), frame.value());
    if (!written.ok()) return ServiceError::from_ipc(IpcError::from_io(written.error()));
    // The connection moves into the result together with its running deadline, so time spent
    // between pipe_send and pipe_receive counts against the exchange.
    return SentRequest{std::move(connection).value(), envelope.request_id};
  });
}

ServiceResult<Response> pipe_receive(SentRequest& sent) {
  return reply_of(read_reply_frame(sent.connection, kMaxFramePayload), sent.request_id);
}

ServiceResult<Response> pipe_exchange(std::string_view endpoint, const RequestEnvelope& envelope,
                                      const PipeTiming& timing) {
  auto sent = pipe_send(endpoint, envelope, timing);
  if (!sent.ok()) return std::move(sent).error();
  return pipe_receive(sent.value());
}

ServiceResult<Response> pipe_exchange_with_diagnostics_deadline(std::string_view endpoint,
                                                                const RequestEnvelope& envelope,
                                                                PipeClock::time_point deadline) {
  return holding_memory([&]() -> ServiceResult<Response> {
    auto frame = write_request_envelope(envelope);
    if (!frame.ok()) return ServiceError::from_ipc(std::move(frame).error());
    auto start = PipeClock::now();
    // Holds the latest absent-endpoint error, to be reported at the deadline in place of a bare
    // time-out. Busy clears it: ENOENT followed by EAGAIN ends as a time-out, while EAGAIN
    // followed by ECONNREFUSED ends as ECONNREFUSED.
    std::optional<IoError> kept;
    std::optional<PipeConnection> connection;
    while (!connection) {
      if (passed(deadline)) {
        return ServiceError::from_ipc(IpcError::from_io(kept ? *kept : timed_out("diagnostics_connect_deadline")));
      }
      auto opened = open_pipe_until(endpoint, deadline);
      if (opened.ok()) {
        connection.emplace(std::move(opened).value());
        break;
      }
      const IpcError& failure = opened.error();
      if (failure.kind != IpcError::Kind::kIo) return ServiceError::from_ipc(failure);
      if (is_absent(failure.io)) {
        kept = failure.io;
      } else if (is_busy(failure.io)) {
        kept.reset();
      } else if (is_timed_out(failure.io)) {
        // Replaces the text from open_pipe_until, so that the message names the connect phase.
        return ServiceError::from_ipc(IpcError::from_io(timed_out("diagnostics_connect_deadline")));
      } else {
        return ServiceError::from_ipc(failure);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeClock::now());
      // Sleeps 50 ms when 120 ms are left, 20 ms when 20 are left, and not at all once the
      // deadline has passed, since the negative remainder is clamped to zero.
      std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
    }
    auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(PipeClock::now() - start).count();
    auto result = pipe_exchange_frames(*connection, envelope.request_id, frame.value());
    // The deadline overrides whatever the exchange returned, a complete reply as well as an error.
    // The message adds the time spent connecting, which tells a slow connect from a slow reply.
    if (passed(deadline)) {
      return ServiceError::from_ipc(
          IpcError::from_io(timed_out("diagnostics_exchange_deadline connect_ms=" + std::to_string(connect_ms))));
    }
    return result;
  });
}

// Makes one connection attempt, with no retry for an absent or busy endpoint, and applies its own
// reply limit. The decoded envelope is returned as it is, without passing through check_reply.
ServiceResult<ResponseEnvelope> snapshot_probe_exchange(std::string_view endpoint, const RequestEnvelope& envelope,
                                                        PipeClock::time_point deadline) {
  return holding_memory([&]() -> ServiceResult<ResponseEnvelope> {
    auto frame = write_request_envelope(envelope);
    if (!frame.ok()) return ServiceError::from_ipc(std::move(frame).error());
    auto connection = open_pipe_until(endpoint, deadline);
    if (!connection.ok()) return ServiceError::from_ipc(std::move(connection).error());
    auto payload = pipe_transfer_frames(connection.value(), frame.value(), kSnapshotReplyLimit);
    if (!payload.ok()) return ServiceError::from_ipc(std::move(payload).error());
    auto reply = read_response_envelope(payload.value());
    if (!reply.ok()) return ServiceError::from_ipc(std::move(reply).error());
    // Tested again after decoding, so a reply that was read in time but decoded too late also
    // counts as a time-out.
    if (passed(deadline)) return ServiceError::from_ipc(IpcError::from_io(timed_out("diagnostics_deadline")));
    return std::move(reply).value();
  });
}

}  // namespace vx::runtime
