#pragma once
// The "TcpPingCxx" native module: single pings through a promise (on its own
// bounded worker queue) and batches whose records arrive as
// "TcpPingBatchResult" events. It normalises the bundle's arguments and talks
// to the ping package only through its C entries.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::ping {

inline constexpr std::string_view kTcpPingModuleName = "TcpPingCxx";
inline constexpr std::string_view kTcpPingBatchEvent = "TcpPingBatchResult";
inline constexpr std::string_view kTcpPingErrorCode = "TCP_PING_ERROR";

modules::ModuleDefinition make_tcp_ping_module(const modules::ModuleContext& context);
modules::PackageProvider tcp_ping_package_provider();

// The numbers startPing hands to tcp_ping_start. A number that is not finite
// (the bridge carries NaN and infinities as null) is `nullopt`.
struct StartPingNumbers {
  std::uint16_t port = 0;        // 0: no valid port
  std::uint32_t count = 0;       // 1..4294967295
  std::uint64_t timeout_ms = 0;  // 100..60000
};
StartPingNumbers normalise_start_ping(std::optional<double> port, std::optional<double> count,
                                      std::optional<double> timeout_ms);

// The average of a single-ping result, none when "ok" is false or absent or
// no average is present; an error for text that is not a JSON object, an "ok"
// that is not a boolean or an average that is not a number.
Result<std::optional<double>> parsePingAverage(std::string_view text);

// The payload startBatchPing hands to tcp_ping_start_batch.
std::string buildBatchPayload(const modules::Json& targets, const modules::Json& options);
// The one event for a batch that could not be started.
std::string buildBatchFailure(std::string_view request_id);

// Objects, arrays, strings and booleans as they are; every number a double.
modules::Json jsonToJSValue(const modules::Json& value);

}  // namespace vx::ping
