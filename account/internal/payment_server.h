#pragma once
// The loopback payment page server: one listener on 127.0.0.1 and one
// detached thread per page, a process-wide registry of outcomes by port, and
// a process-wide count of servers that hold a listener.
// Starts come from the payment module's worker; outcome queries from the
// module's method thread; each server runs on its own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vx::account {

enum class PageOutcome : std::int32_t { kWaiting = 0, kConnected = 1, kServed = 2, kExpired = 3 };
// The outcome of a port without a server.
inline constexpr std::int32_t kNoPageServer = -1;

// At most this many servers hold a listener at once.
inline constexpr std::size_t kActivePageServerLimit = 32;
// Connections one server serves at once; more are closed as they come.
inline constexpr std::size_t kPageConnectionLimit = 8;
// How long an outcome stays readable after its start.
inline constexpr std::chrono::seconds kPageOutcomeRetention{1800};

struct PageServerTiming {
  std::chrono::milliseconds lifetime{600'000};     // a page not served by then expires
  std::chrono::milliseconds served_grace{60'000};  // a served page still answers reloads this long
  std::chrono::milliseconds read_deadline{10'000};  // a request must arrive within this
  std::chrono::milliseconds write_deadline{30'000};  // an answer must be taken within this
};
// Read by every start; tests shorten them.
void set_page_server_timing(const PageServerTiming& timing);
PageServerTiming page_server_timing();

struct PageStart {
  std::int32_t code = 0;  // 0 or -1 to -9
  std::uint16_t port = 0;
  std::string message;  // a start failure's text, may be empty
};
// `html`: a NUL-terminated text, or null.
PageStart start_page_server(const char* html);
// The text of a start code; static.
const char* page_start_code_text(std::int32_t code);

std::int32_t page_server_outcome(std::int32_t port);
// The secret path of the page on `port` ("/" and 32 hex digits).
std::optional<std::string> page_server_path(std::int32_t port);
std::size_t active_page_servers();

// Removes the entries older than the retention at `now`.
void payment_prune_html_servers(std::chrono::steady_clock::time_point now);
std::optional<std::chrono::steady_clock::time_point> page_server_created_at(std::int32_t port);

}  // namespace vx::account
