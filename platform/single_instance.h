#pragma once
// Single-instance gate and launch-URL forwarding. The first process of the
// user's session becomes the primary; a later one hands its launch URL (or an
// empty text) to the primary and ends. The primary keeps its own launch URL
// for the bundle and queues forwarded URLs until a listener takes them.
//
// On Linux the claim is an flock on "AppOpen.<key>.lock" in the per-user
// runtime folder and the hand-over goes over the local socket
// "AppOpen.Msg.<key>" beside it: a frame of the marker 0x41504F4E and the byte
// count (both 32-bit little-endian), then the URL in UTF-16LE with one zero
// unit; the primary answers one byte, 1 accepted or 0 refused.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace vx::platform {

inline constexpr std::uint32_t kHandOverMarker = 0x41504F4E;
// The most URL bytes (UTF-16 and its zero unit) a hand-over carries: far
// above any URL, it bounds what another process can make the primary hold.
inline constexpr std::uint32_t kHandOverLimit = 1024 * 1024;

// Only application-specific schemes count: never http, https, file, ws, wss,
// in any letter case.
bool check_launch_url_scheme(std::string_view argument);
// One pair of surrounding double quotes removed.
std::string_view strip_surrounding_quotes(std::string_view argument);
// The first launch URL among the arguments, unquoted; empty when none.
std::string pick_launch_url(const std::vector<std::string>& arguments);

// The process id of the first "--wait-for-process-exit=" argument, when it
// is a plain decimal number other than 0 and `self`. The scan stops at the
// first such argument whatever its value.
std::optional<pid_t> wait_argument(const std::vector<std::string>& arguments, pid_t self);

// The running program's file name without its folder and last extension,
// whatever the length of its path; "App" when the path cannot be read.
std::string instance_key_from_executable();

// Hand-over frames (outside input on the primary's side).
std::string encode_hand_over(std::string_view url_utf8);
// The URL of a frame's payload (marker and count already read): nullopt for a
// refused frame (odd or zero count, over the limit).
std::optional<std::string> decode_hand_over_payload(std::uint32_t marker, std::string_view payload);

// A claim that could be neither taken nor found held by a running primary
// (the runtime folder is missing, the socket cannot be bound, ...). Only a
// hand-over to a running primary may end a start quietly; this is reported.
struct GateFailure {
  std::string message;
  int os_error = 0;  // the system's error number; 0 when none is known
};

class LaunchUrlRuntime {
 public:
  enum class Claim { kPrimary, kSecondary };
  using Listener = std::function<bool(const std::string&)>;

  class Host {
   public:
    virtual ~Host() = default;
    // True: this process is the primary now; false: another process holds the claim.
    virtual Result<bool, GateFailure> claim_primary(const std::string& key) = 0;
    virtual bool forward_url(const std::string& key, const std::string& url) = 0;
    virtual void start_listening(const std::string& key, std::function<void(std::string)> on_url) = 0;
    virtual void activate() = 0;
  };

  explicit LaunchUrlRuntime(std::unique_ptr<Host> host) : host_(std::move(host)) {}

  // A failed claim forwards nothing.
  Result<Claim, GateFailure> become_primary(const std::string& key, const std::vector<std::string>& arguments);
  std::uint64_t set_listener(Listener listener);
  void clear_listener(std::uint64_t id);
  std::string launch_url() const;
  void on_url_received(const std::string& url);
  Host& host() { return *host_; }

 private:
  void deliver(const std::string& url, std::uint64_t id, Listener listener);

  std::unique_ptr<Host> host_;
  mutable std::mutex mutex_;
  std::string launch_url_;
  std::vector<std::string> pending_;
  std::uint64_t listener_id_ = 0;
  Listener listener_;
  std::uint64_t next_listener_id_ = 1;
};

// The Linux host: flock claim, local-socket hand-over. Activation goes to the
// callback the program wires to its main window.
class SocketInstanceHost final : public LaunchUrlRuntime::Host {
 public:
  explicit SocketInstanceHost(std::filesystem::path runtime_folder, std::function<void()> activate = {});
  ~SocketInstanceHost() override;

  Result<bool, GateFailure> claim_primary(const std::string& key) override;
  bool forward_url(const std::string& key, const std::string& url) override;
  void start_listening(const std::string& key, std::function<void(std::string)> on_url) override;
  void activate() override;
  void set_activate(std::function<void()> activate);

 private:
  void serve();
  bool serve_one(int connection);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::function<void()> activate_;
  std::function<void(std::string)> on_url_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread server_;
};

// The gate of the program entry: waits for a restarting predecessor, claims
// or forwards. True: this process is the primary and goes on; false: it
// handed over to the primary and ends.
Result<bool, GateFailure> run_single_instance_gate(LaunchUrlRuntime& runtime, const std::vector<std::string>& arguments);

}  // namespace vx::platform
