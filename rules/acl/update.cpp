/*
 * Runs one ACL command from JSON to JSON: the command is parsed into a request, the namespace for
 * its storage key is opened and its lock kept until the reply is built, and the current state
 * comes from the state file or else from the legacy values. Initialize then installs the seed or
 * records the current state, while update downloads into a temporary file, checks it and commits
 * it as the new version. Cancellation is tested between the main steps, so a cancelled command can
 * end with that error instead of a reply.
 */
#include "rules/acl/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "common/json_record.h"
#include "common/utf8.h"
#include "rules/acl/checks.h"
#include "rules/resources/files.h"
#include "files/download_transfer.h"

namespace vx::rules {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::uint32_t kDefaultAttempts = 3;
constexpr std::uint32_t kMaxAttempts = 100;
constexpr std::uint64_t kDefaultInitialDelayMs = 1000;
constexpr std::uint64_t kDefaultMaxDelayMs = 30000;
constexpr std::uint64_t kMaxDelayCapMs = 3600000;
constexpr double kDefaultMultiplier = 2.0;
constexpr std::uint64_t kDefaultTimeoutMs = 30000;
// 2^53 - 1: above it a JavaScript number can no longer tell all neighbouring integers apart.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;

Error plain(std::string text) { return make_error("acl_failed", std::move(text)); }

const json::RecordSpec<AclRetry>& retry_spec() {
  static const json::RecordSpec<AclRetry> spec{"Retry",
                                               {json::optional("maxAttempts", &AclRetry::max_attempts),
                                                json::optional("initialDelayMs", &AclRetry::initial_delay_ms),
                                                json::optional("backoffMultiplier", &AclRetry::backoff_multiplier),
                                                json::optional("maxDelayMs", &AclRetry::max_delay_ms)},
                                               json::UnknownMembers::kSkip};
  return spec;
}

// A null is consumed and clears the field, so it means the same as an absent member. The output is
// assigned only after the whole record has been read, so a failed read leaves it as it was.
bool read_retry(json::JsonReader& r, std::optional<AclRetry>& out) {
  if (r.peek() == json::JsonKind::kNull) {
    out.reset();
    return r.read_null();
  }
  AclRetry retry;
  if (!json::read_record(r, retry_spec(), retry)) return false;
  out = retry;
  return true;
}

// Any JSON value; null counts as absent.
bool read_any(json::JsonReader& r, std::optional<OJson>& out) {
  OJson value;
  if (!r.read_value(value)) return false;
  if (value.is_null()) out.reset();
  else out = std::move(value);
  return true;
}

const json::RecordSpec<AclRequest>& request_spec() {
  // legacyVersion is taken with read_any, so a value of an unexpected JSON type does not fail the
  // parse but is left to legacy_acl_state.
  static const json::RecordSpec<AclRequest> spec{
      "AclRequest",
      {
          json::required("op", &AclRequest::op),
          json::required("dataDir", &AclRequest::data_dir),
          json::required("storageKey", &AclRequest::storage_key),
          json::optional("legacyVersion", &AclRequest::legacy_version, &read_any),
          json::optional("legacyPath", &AclRequest::legacy_path),
          json::optional("seedContent", &AclRequest::seed_content),
          json::optional("version", &AclRequest::version),
          json::defaulted("urls", &AclRequest::urls),
          json::defaulted("headers", &AclRequest::headers),
          json::optional("timeoutMs", &AclRequest::timeout_ms),
          json::optional("retry", &AclRequest::retry, &read_retry),
      },
      json::UnknownMembers::kSkip};
  return spec;
}

// Writes the shortest digits that read back as the same value, without an exponent: 1024.0 gives
// "1024". The longest such text of a finite double stays below 400 characters, so the buffer fits
// it.
std::string shortest_plain_decimal(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

struct EffectiveRetry {
  std::uint32_t attempts;
  std::uint64_t first_delay;
  double multiplier;
  std::uint64_t max_delay;
};

// Fills in defaults and caps the delays in order: the maximum first, at one hour, then the first
// delay by that maximum. An initial delay of 5000 with a maximum of 2000 starts at 2000. The
// attempt count and multiplier pass through unchecked; run_update checks them.
EffectiveRetry effective(const AclRetry& retry) {
  const std::uint64_t max_delay = std::min(retry.max_delay_ms.value_or(kDefaultMaxDelayMs), kMaxDelayCapMs);
  return {retry.max_attempts.value_or(kDefaultAttempts),
          std::min(retry.initial_delay_ms.value_or(kDefaultInitialDelayMs), max_delay),
          retry.backoff_multiplier.value_or(kDefaultMultiplier), max_delay};
}

// The cap is applied while the value is still a double, because casting one beyond the 64-bit
// range is undefined; the multiplier must be finite and not negative for the same reason. The
// defaults give 1000, 2000, 4000, 8000, 16000, then 30000 from there on. Fractions are dropped: 3
// times 1.5 becomes 4.
std::uint64_t next_delay(std::uint64_t delay, const EffectiveRetry& retry) {
  const double grown = std::min(static_cast<double>(delay) * retry.multiplier, static_cast<double>(retry.max_delay));
  return static_cast<std::uint64_t>(grown);
}

Result<std::string> read_text_file(const std::string& path) {
  return read_acl_file(path, "ACL file is not a regular file");
}

Result<OJson> run_initialize(const AclRequest& request, const AclNamespace& ns, const AclState& current,
                             const std::optional<AclState>& stored, const CancelToken& token) {
  // The seed may replace only version 0 with no file or with the default server ACL; a later
  // version or a file from elsewhere is kept.
  const bool replaceable =
      current.version == 0 && (!current.file_path || is_default_server_acl(ns.dir, *current.file_path));
  if (replaceable && request.seed_content && is_valid_utf8(*request.seed_content) &&
      !trim_unicode_white_space(*request.seed_content).empty()) {
    const std::string sanitized_seed = acl_content_checks().sanitize(*request.seed_content);
    bool in_place = false;
    // A file that already equals the sanitized seed is not written again. A read error counts as
    // different, so the seed is then installed afresh.
    if (current.file_path) {
      auto existing = read_text_file(*current.file_path);
      in_place = existing.ok() && is_valid_utf8(*existing) && *existing == sanitized_seed;
    }
    if (!in_place) {
      auto file = update_acl_file(ns.dir, 0, *request.seed_content);
      Result<AclState> committed = file.ok() ? commit_acl_file(ns.dir, *file, token) : Result<AclState>(file.error());
      if (committed.ok()) return acl_state_json(*committed);
      // Failing to install the seed is not an error to the caller: the reply is the current state,
      // and the state file is not written here. Only a cancellation is passed on.
      VX_TRY(check_cancelled(token));
      return acl_state_json(current);
    }
  }
  // Skips the write when the state file already says the same. Legacy values with no state file,
  // or a stored state that was reset as unusable, differ and are written.
  if (stored && *stored == current) return acl_state_json(current);
  VX_TRY(write_acl_state(ns.dir, current, token));
  return acl_state_json(current);
}

// A cancelled command reports no more progress: the bundle has stopped
// waiting for it.
void forward_acl_progress(const CancelToken& token, const AclProgress& progress, std::uint64_t downloaded,
                          std::uint64_t total) {
  if (!check_cancelled(token).ok()) return;
  progress.callback(progress.context, downloaded, total);
}

Result<OJson> run_update(const AclRequest& request, const AclNamespace& ns, const AclState& current,
                         const CancelToken& token, AclProgress progress) {
  if (!request.version) return plain("ACL version is required");
  const std::uint64_t version = *request.version;
  if (version > kMaxSafeInteger) return plain("ACL version exceeds JS safe integer range");
  // Only a strictly higher version is downloaded: at version 5, a request for 5 or 4 replies with
  // the current state. This comes before the checks of addresses and retry values, so those cannot
  // fail such a request.
  if (version <= current.version) {
    OJson reply = acl_state_json(current);
    reply["hasUpdate"] = false;
    return reply;
  }
  std::vector<std::string> urls;
  std::unordered_set<std::string> seen;
  // Blank and non-UTF-8 addresses are dropped, and exact duplicates kept once. The vector keeps
  // the request's order, which decides the address each attempt uses.
  for (const auto& url : request.urls) {
    if (!is_valid_utf8(url) || trim_unicode_white_space(url).empty()) continue;
    if (seen.insert(url).second) urls.push_back(url);
  }
  if (urls.empty()) return plain("ACL download URLs are empty");
  const EffectiveRetry retry = effective(request.retry.value_or(AclRetry{}));
  if (retry.attempts > kMaxAttempts) return plain("ACL maxAttempts exceeds 100");
  if (!std::isfinite(retry.multiplier) || retry.multiplier < 0) return plain("Invalid ACL backoff multiplier");
  egress::HttpHeaders headers(request.headers.begin(), request.headers.end());
  const std::uint64_t timeout_ms = request.timeout_ms.value_or(kDefaultTimeoutMs);
  if (timeout_ms == 0) return plain("ACL timeoutMs must be positive");

  egress::ProgressCallback forward;
  if (progress.callback != nullptr) {
    // Refers to the caller's token but copies the progress struct, so this callback must not
    // outlive the call.
    forward = [&token, progress](std::uint64_t downloaded, std::uint64_t total) {
      forward_acl_progress(token, progress, downloaded, total);
    };
  }
  std::uint64_t delay = retry.first_delay;
  std::string last_error;
  // The first pass is attempt 0 and the bound is inclusive, so the default of 3 allows four
  // downloads, with waits of 1000, 2000 and 4000 ms between them. A value of 0 still gives one
  // download.
  for (std::uint64_t attempt = 0; attempt <= retry.attempts; ++attempt) {
    VX_TRY(check_cancelled(token));
    if (attempt != 0) {
      VX_TRY(wait_cancellable(token, delay));
      delay = next_delay(delay, retry);
    }
    VX_ASSIGN_OR_RETURN(auto target, create_new_acl_file(ns.dir, ".tmp", ""));
    // Closes and unlinks the temporary file on every way out of the pass, including continue,
    // break and the early returns. Declared after the target it refers to, it is destroyed first.
    struct Remove {
      NewAclFile& file;
      ~Remove() {
        ::close(file.fd);
        ::unlink(file.path.c_str());
      }
    } remove{target};
    // Goes round the addresses: with two of them, four passes use 0, 1, 0, 1.
    const std::string& url = urls[attempt % urls.size()];
    files::TransferControl cap;
    cap.byte_limit = kAclDownloadCap;
    auto downloaded = files::download_with_destination_lease(url, target.path, headers, forward, timeout_ms, &cap);
    // Tested before the download result, so that a transfer ended by cancellation is not recorded
    // as a failure and retried.
    VX_TRY(check_cancelled(token));
    if (!downloaded.ok()) {
      last_error = downloaded.error().code == files::kCodeSizeLimit ? std::string(kAclSizeCapExceeded)
                                                                    : downloaded.error().message;
      continue;
    }
    auto accepted = accept_acl_download(downloaded->status_code, downloaded->size, target.path, ns.dir, version);
    if (!accepted.ok()) {
      last_error = accepted.error().text;
      if (accepted.error().stop) break;
      continue;
    }
    // A failed commit ends the operation at once; only download and acceptance failures lead to
    // another pass.
    VX_ASSIGN_OR_RETURN(auto state, commit_acl_file(ns.dir, *accepted, token));
    OJson reply = acl_state_json(state);
    reply["hasUpdate"] = true;
    return reply;
  }
  // Reached only after a failed pass, so the text is that of the latest failure.
  return plain(last_error);
}

}  // namespace

Result<AclRequest> read_acl_request(const OJson& command) { return json::read_record_from_value(command, request_spec()); }

// Uses the same helpers as the update loop, but the parameter counts downloads and max_attempts is
// not consulted: 4 with the defaults gives 1000, 2000, 4000, while 0 or 1 gives an empty list.
std::vector<std::uint64_t> acl_retry_delays(const AclRetry& retry, std::size_t attempts) {
  const EffectiveRetry e = effective(retry);
  std::vector<std::uint64_t> delays;
  std::uint64_t delay = e.first_delay;
  for (std::size_t i = 1; i < attempts; ++i) {
    delays.push_back(delay);
    delay = next_delay(delay, e);
  }
  return delays;
}

// Turns a finished download into a versioned ACL file. The negated comparison also refuses a NaN
// size. A 4xx status stops the retries, except 408, 425 and 429, which may pass with time: 404
// stops, 429 and 503 do not. Failures after the status check never stop them, since another
// address may deliver a good file.
Result<AclFile, AclAttemptError> accept_acl_download(std::uint16_t status, double size, const std::string& path,
                                                     const std::string& dir, std::uint64_t version) {
  if (status < 200 || status > 299 || !(size > 0)) {
    const bool stop = status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
    return AclAttemptError{"ACL download failed: status=" + std::to_string(status) + " size=" + shortest_plain_decimal(size),
                           stop};
  }
  auto text = read_text_file(path);
  if (!text.ok()) return AclAttemptError{text.error().message, false};
  if (!is_valid_utf8(*text)) return AclAttemptError{"stream did not contain valid UTF-8", false};
  auto file = update_acl_file(dir, version, *text);
  if (!file.ok()) return AclAttemptError{file.error().message, false};
  return std::move(file).value();
}

Result<OJson> run_acl_operation(const OJson& command, const ActiveRequestClaim& claim, AclProgress progress) {
  VX_ASSIGN_OR_RETURN(auto request, read_acl_request(command));
  const CancelToken& token = claim.token();
  VX_TRY(check_cancelled(token));
  // The state is read only once this lock is held, and the lock lives until the function returns,
  // so no other holder can change the state between reading and committing.
  VX_ASSIGN_OR_RETURN(auto ns, open_acl_namespace(request.data_dir, request.storage_key, token));
  VX_TRY(check_cancelled(token));
  VX_ASSIGN_OR_RETURN(auto stored, read_acl_state(ns.dir));
  AclState current = stored ? *stored : legacy_acl_state(request.legacy_version, request.legacy_path);
  // Falling back to version 0 without a path lets initialize install a seed and lets update accept
  // any version from 1 up.
  if (!acl_file_usable(current)) current = AclState{};
  if (request.op == "initialize") return run_initialize(request, ns, current, stored, token);
  if (request.op == "update") return run_update(request, ns, current, token, progress);
  return plain("Unknown ACL operation");
}

}  // namespace vx::rules
