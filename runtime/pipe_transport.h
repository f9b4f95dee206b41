#pragma once
// The pipe transport: one Unix-domain stream connection per exchange, frames of
// a 4-byte little-endian length and JSON, every wait bounded by a deadline.
//
// Endpoints are pipe names or socket paths. A name "\\.\pipe\NAME" maps to
// /run/vantorix/NAME.sock; anything else is taken as the socket path itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/envelope.h"
#include "runtime/protocol.h"

namespace vx::runtime {

using PipeClock = std::chrono::steady_clock;

inline constexpr std::string_view kDefaultServiceEndpoint = "\\\\.\\pipe\\VantorixRuntime_rpc";
inline constexpr std::string_view kServiceEndpointVariable = "VEZER_UV_SERVICE_ENDPOINT";
inline constexpr std::string_view kPipeSocketFolder = "/run/vantorix";

// The endpoint named by VEZER_UV_SERVICE_ENDPOINT, else the default pipe.
std::string service_endpoint_from_environment();
std::string socket_path_for_endpoint(std::string_view endpoint);

// The standard exchange's windows; tests shorten them.
struct PipeTiming {
  std::chrono::milliseconds connect_window{5000};
  std::chrono::milliseconds connect_pause{50};
  std::chrono::milliseconds exchange_deadline{90000};
  // The web-view query and the snapshot probe.
  std::chrono::milliseconds short_deadline{2000};
};

class PipeConnection {
 public:
  PipeConnection(int fd, PipeClock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  int fd() const { return fd_; }
  PipeClock::time_point deadline() const { return deadline_; }

 private:
  int fd_ = -1;
  PipeClock::time_point deadline_;
};

// While one lives, the connect retries of this thread's exchanges end at
// `deadline` at the latest (the exit's stop has only what is left of its
// deadline). With `absent_ends_at_once` an absent endpoint (not found,
// refused) fails at the first attempt: no service is there to wait for, while
// a busy one is still retried. Scopes nest; the innermost holds.
class ConnectDeadline {
 public:
  explicit ConnectDeadline(PipeClock::time_point deadline, bool absent_ends_at_once = false);
  ~ConnectDeadline();
  ConnectDeadline(const ConnectDeadline&) = delete;
  ConnectDeadline& operator=(const ConnectDeadline&) = delete;

  struct Bound {
    PipeClock::time_point deadline;
    bool absent_ends_at_once = false;
  };

 private:
  std::optional<Bound> outer_;
};

// Retries an absent or busy endpoint for the connect window (or until the
// thread's ConnectDeadline); any other error is the system's, at once.
IpcResult<PipeConnection> connect_pipe(std::string_view endpoint, const PipeTiming& timing = {});
IpcResult<PipeConnection> open_pipe_until(std::string_view endpoint, PipeClock::time_point deadline);

// One bounded transfer each; a read of 0 bytes returns 0 at once.
Expected<std::size_t, IoError> pipe_write(PipeConnection& connection, const char* data, std::size_t size);
Expected<std::size_t, IoError> pipe_read(PipeConnection& connection, char* data, std::size_t size);

// Writes the frame and reads one reply frame of at most `reply_limit` bytes.
IpcResult<std::string> pipe_transfer_frames(PipeConnection& connection, std::string_view frame,
                                            std::uint32_t reply_limit = kMaxFramePayload);
ServiceResult<Response> pipe_exchange_frames(PipeConnection& connection, std::uint64_t request_id,
                                             std::string_view frame);

// A request written whole to its connection. Every failure before it exists
// (framing, connecting, writing) leaves the service as it was, since a frame
// the service did not get whole is one it cannot act on; from here on it may
// act, so a reply that does not come leaves the outcome unknown.
struct SentRequest {
  PipeConnection connection;
  std::uint64_t request_id = 0;
};
ServiceResult<SentRequest> pipe_send(std::string_view endpoint, const RequestEnvelope& envelope,
                                     const PipeTiming& timing = {});
ServiceResult<Response> pipe_receive(SentRequest& sent);
// pipe_send, then pipe_receive.
ServiceResult<Response> pipe_exchange(std::string_view endpoint, const RequestEnvelope& envelope,
                                      const PipeTiming& timing = {});
ServiceResult<Response> pipe_exchange_with_diagnostics_deadline(std::string_view endpoint,
                                                                const RequestEnvelope& envelope,
                                                                PipeClock::time_point deadline);
// One open attempt, a reply of at most 8,192 bytes, read but not checked.
ServiceResult<ResponseEnvelope> snapshot_probe_exchange(std::string_view endpoint, const RequestEnvelope& envelope,
                                                        PipeClock::time_point deadline);

}  // namespace vx::runtime
