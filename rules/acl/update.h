#pragma once
// The ACL updater's two operations: "initialize" (take over legacy values or
// install the seed) and "update" (download a newer version with retries).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rules/acl/store.h"
#include "rules/resources/cancel.h"
#include "rules/resources/dispatch.h"

namespace vx::rules {

inline constexpr std::uint64_t kAclDownloadCap = 64u << 20;
inline constexpr std::string_view kAclSizeCapExceeded = "download exceeds the size cap";

struct AclRetry {
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> initial_delay_ms;
  std::optional<double> backoff_multiplier;
  std::optional<std::uint64_t> max_delay_ms;
};

struct AclRequest {
  std::string op;
  std::string data_dir;
  std::string storage_key;
  std::optional<nlohmann::ordered_json> legacy_version;
  std::optional<std::string> legacy_path;
  std::optional<std::string> seed_content;
  std::optional<std::uint64_t> version;
  std::vector<std::string> urls;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<AclRetry> retry;
};

Result<AclRequest> read_acl_request(const nlohmann::ordered_json& command);

// The wait before each attempt after the first, in order.
std::vector<std::uint64_t> acl_retry_delays(const AclRetry& retry, std::size_t attempts);

// The stop flag tells the caller not to try another address.
struct AclAttemptError {
  std::string text;
  bool stop = false;
};
Result<AclFile, AclAttemptError> accept_acl_download(std::uint16_t status, double size, const std::string& path,
                                                     const std::string& dir, std::uint64_t version);

Result<nlohmann::ordered_json> run_acl_operation(const nlohmann::ordered_json& command,
                                                 const ActiveRequestClaim& claim, AclProgress progress);

}  // namespace vx::rules
