#pragma once
// The C interface of the ping package: a blocking single ping, the start and
// stop of a batch, and the shutdown the TCP ping module calls when it goes.
// Linked into the program and called by the module layer; no fault crosses it.
//
// Text arguments are NUL-terminated UTF-8 read during the call only. A text
// result is released with native_string_free. Any thread may call any entry.

#include <cstdint>

extern "C" {

using TcpPingResultCallback = void (*)(const char* json, void* user_data);
using TcpPingUserDataFree = void (*)(void* user_data);

// Pings one target on the ping runtime and returns when done: a
// SinglePingResult {"ok","totalCount","successCount","avgTime","resolvedAddr",
// "error","attemptsMs"[,"jitterMs"][,"lossRate"]}, or null when the ping
// runtime could not be had (closing). A null or non-UTF-8 host reads as empty.
char* tcp_ping_start(const char* host, std::uint16_t port, std::uint32_t count, std::uint64_t timeout_ms);

// Request id and payload are trimmed of Unicode white space; absent or blank
// ones refuse the batch. False: the callback is never called and
// `free_user_data` has been called (unless it was null). True: see
// vx::ping::start_batch.
bool tcp_ping_start_batch(const char* request_id, const char* payload, TcpPingResultCallback callback, void* user_data,
                          TcpPingUserDataFree free_user_data);

// Tells the running batch with this (trimmed) id to stop; false when none runs.
bool tcp_ping_stop_batch(const char* request_id);

// Stops every batch and every single ping in flight, then waits up to 5
// seconds for the ping runtime to empty and drops it. A second call while one
// runs returns at once.
void tcp_ping_shutdown(void);

}  // extern "C"

namespace vx::ping {
// The program's end: the ping runtime refuses new pings, and every batch and
// single ping in flight is stopped, without waiting for them, so the ping
// queue's workers finish at once when they are joined.
void stop_pings_for_exit();
}  // namespace vx::ping
