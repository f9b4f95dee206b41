#pragma once
// The C entries of the server-selection library. JSON entries take one
// NUL-terminated UTF-8 document (or null) and return a native string: the
// answer or the selection error object {"error":"<message>"}; the caller
// releases it with native_string_free. The probe request registry's entries
// take and return plain numbers. Every entry may be called from any thread;
// none lets a fault cross it.

#include <cstdint>
#include <functional>

extern "C" {

// ---- Probe request registry ----
// A new owner handle; 0 once the id counter is exhausted.
std::uint64_t server_selection_open_probe_owner(void);
// A new request id of the owner; 0 when refused (unknown or closed owner, 18
// requests outstanding, ids exhausted).
std::uint64_t server_selection_create_probe_request(std::uint64_t owner);
// Runs the request's probe on the calling thread and answers its result JSON
// or an error object; null only after an internal fault.
char* server_selection_probe_lines(std::uint64_t owner, std::uint64_t request_id, const char* params_json);
// 0: not taken (unknown, or running); 1: taken out; 2: taken out, and it had been cancelled.
std::int32_t server_selection_take_probe_request(std::uint64_t owner, std::uint64_t request_id);
// True when the owner holds the request (in any state); it is now cancelled.
bool server_selection_cancel_probe(std::uint64_t owner, std::uint64_t request_id);
// Cancels every request of the owner; the owner goes with its last request.
void server_selection_close_probe_owner(std::uint64_t owner);

// ---- Computations ----
char* server_selection_rank_lines(const char* params_json);
char* server_selection_decide_line(const char* params_json);
char* server_selection_decide_home_connection(const char* state_json);
char* server_selection_score_region_speed(const char* params_json);
char* server_selection_match_usage_history(const char* params_json);
char* server_selection_filter_allowed_countries(const char* params_json);
char* server_selection_select_probe_load_line(const char* params_json);
char* server_selection_route_lines_cache_policy(const char* query_json);

}  // extern "C"

namespace vx::selection {
// The program's end: every probe request is cancelled (running probes wake
// and stop) and no new request is made, so the probe queue's workers finish
// at once when they are joined.
void end_probes_for_exit();
// Tests only: run on a probe's thread once it has read its parameters, before
// it answers; empty removes it.
void set_probe_params_read_hook_for_testing(std::function<void()> hook);
}  // namespace vx::selection
