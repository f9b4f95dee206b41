#pragma once
// The client policy and the client command documents, read with common/'s
// record reader (the option records of options.h inside them).
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client/options.h"
#include "common/result.h"

namespace vx::api::client {

// The defaults of managed requests, as "configureClient" gives them.
struct Policy {
  std::uint64_t timeout_ms = 0;          // "timeoutMs": 1 to 86,400,000
  std::uint64_t connect_timeout_ms = 0;  // "connectTimeoutMs": <= 86,400,000
  Transport transport = Transport::kEncrypted;  // "transport"
  RetryPolicy retry;                     // "retry": count <= 100, delays <= 86,400,000
  bool prepare_callback = false;         // "prepareCallback"
  bool persist_callback = false;         // "persistCallback"
  std::optional<std::string> client_id;  // "clientId": absent or empty gets a fresh UUID
  bool operator==(const Policy&) const = default;
};

// Reads a policy value (object or array form); the message carries no
// position. Code "invalid_argument".
Result<Policy> read_policy_value(const nlohmann::ordered_json& value);
// Range check, connect time-out lowered to the time-out, client id filled in:
// the policy as it is stored. "invalid_argument", "Invalid client request policy".
Result<Policy> settle_policy(Policy policy);
inline constexpr std::uint64_t kMaxBudgetMs = 86'400'000;
inline constexpr std::uint32_t kMaxRetryCount = 100;

// ---- Client commands ------------------------------------------------------------
struct InitializeCommand { JsonObject values; };                       // "initialize"
struct SetCommand { JsonObject values; bool cancel_in_flight = false; };  // "set"
struct UnsetCommand { std::vector<std::string> keys; bool cancel_in_flight = false; };  // "unset"
struct ResetCommand {};                                                // "reset"
struct ConfigureClientCommand { nlohmann::ordered_json policy; };      // "configureClient" (read later as Policy)
struct ResetClientCommand {};                                          // "resetClient"
struct SessionBeginCommand { std::string commit_id; };                 // "sessionBegin"
struct SessionCompleteCommand { std::string commit_id; };              // "sessionComplete"
struct SessionFailCommand { std::string commit_id; };                  // "sessionFail"

using Command = std::variant<InitializeCommand, SetCommand, UnsetCommand, ResetCommand, ConfigureClientCommand,
                             ResetClientCommand, SessionBeginCommand, SessionCompleteCommand, SessionFailCommand>;

// Reads one command document (one JSON object with "op"). Code
// "invalid_argument"; the message ends with the position when known.
Result<Command> read_command(std::string_view text);

}  // namespace vx::api::client
