/*
 * Runs one log upload from start to end: the archive is read and checked, a grant is requested,
 * the bytes are posted as a multipart form and the backend is asked to confirm them. The size
 * found at the read goes into the grant request and is compared again with the grant's limit and
 * with the confirmation. One deadline and one cancel flag, carried in UploadJobControl, bound the
 * whole run and are looked at between steps and during retry waits. Failures travel as UploadError
 * values: the retryable flag steers the repeated calls, and the code decides whether the post is
 * done again.
 */
#include "diagnostics/local_diagnostics/upload_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/saturating_time.h"
#include "common/url.h"
#include "common/uuid.h"

namespace vx::diagnostics::local_diagnostics {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr unsigned char kSevenZipSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// Extra room reserved behind the archive's bytes, so that the form's head and tail usually fit
// without a second buffer of the archive's size.
constexpr std::size_t kFormHeadroom = 8192;
// The three limits below apply to the fields of a grant, which come from the backend and end up in
// the form's headers; upload_archive_form refuses a grant that exceeds them.
constexpr std::size_t kMaxFormFields = 64;
constexpr std::size_t kMaxFieldName = 128;
constexpr std::size_t kMaxFieldValue = 16384;
constexpr std::chrono::milliseconds kFirstRetryDelay{25};

UploadError cancelled_error() { return upload_error("cancelled", true); }
UploadError deadline_error() { return upload_error("deadline_exceeded", true); }

// A checkpoint: the flag first, then the deadline.
std::optional<UploadError> checkpoint(const UploadJobControl& control, const UploadClock& clock) {
  // The order matters when both hold: a job cancelled after its deadline reports cancelled.
  // Reaching the deadline exactly counts as past it.
  if (control.cancelled()) return cancelled_error();
  if (clock.now() >= control.deadline) return deadline_error();
  return std::nullopt;
}

// Doubles with each attempt, counted from 0: 25 ms, 50 ms, 100 ms.
std::chrono::milliseconds backoff(int attempt) { return kFirstRetryDelay * (1 << attempt); }

// ---- Strict answer records ----

// The form fields are one JSON object of texts, not members of the record: a
// name given twice keeps its later value.
bool read_form_fields(json::JsonReader& r, std::map<std::string, std::string>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  std::string_view key;
  while (r.next_key(key)) {
    std::string name(key);
    std::string value;
    if (!r.read_string(value)) return false;
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return !r.failed();
}

// Built once on first use and shared afterwards. Unknown members are refused, so a grant with one
// extra member fails as invalid_response.
const json::RecordSpec<Grant>& grant_spec() {
  static const json::RecordSpec<Grant> spec = [] {
    json::RecordSpec<Grant> s{"Grant",
                              {json::required("uploadId", &Grant::upload_id),
                               json::required("uploadToken", &Grant::upload_token),
                               json::required("uploadExpiresAt", &Grant::upload_expires_at),
                               json::optional("tokenExpiresAt", &Grant::token_expires_at),
                               json::optional("maxFileBytes", &Grant::max_file_bytes),
                               json::required("uploadUrl", &Grant::upload_url),
                               json::required("formFields", &Grant::form_fields, &read_form_fields)},
                              json::UnknownMembers::kRefuse};
    s.array_form = false;
    return s;
  }();
  return spec;
}

const json::RecordSpec<Confirmation>& confirmation_spec() {
  static const json::RecordSpec<Confirmation> spec = [] {
    json::RecordSpec<Confirmation> s{"Confirmation",
                                     {json::required("uploadId", &Confirmation::upload_id),
                                      json::required("status", &Confirmation::status),
                                      json::required("fileSize", &Confirmation::file_size),
                                      json::required("uploadedAt", &Confirmation::uploaded_at),
                                      json::required("expiresAt", &Confirmation::expires_at)},
                                     json::UnknownMembers::kRefuse};
    s.array_form = false;
    return s;
  }();
  return spec;
}

// Retryable, since a garbled answer may be cured by another call. The same code from check_grant
// is not retryable: there the answer was readable and its content is what failed.
UploadError invalid_response() { return upload_error("invalid_response", true); }

// The text of the value that starts where the reader stands, which it passes over.
std::optional<std::string_view> value_text(json::JsonReader& reader) {
  if (reader.peek() == json::JsonKind::kNone) {
    (void)reader.skip_value();  // records the fault
    return std::nullopt;
  }
  // Skipping the value moves the offset to its end, so the text between the two offsets is the
  // value exactly as written.
  const std::size_t start = reader.offset();
  if (!reader.skip_value()) return std::nullopt;
  return reader.text().substr(start, reader.offset() - start);
}

// Steps 4 to 8 of an attempt: the status, the one JSON value, "error" before
// "result", and the strict record. The body is read as text, so a number
// keeps its form (an integer past 64 bits stays an integer).
template <typename Record>
UploadResult<Record> read_answer(const UploadHttpReply& reply, const json::RecordSpec<Record>& spec) {
  // Decided before the body is looked at. Any status below 500 other than 200, such as 204 or 404,
  // ends the call without a retry, while 500 and above may be tried again.
  if (reply.status != 200) {
    return reply.status < 500 ? upload_error("request_failed", false) : upload_error("storage_unavailable", true);
  }
  json::JsonReader reader(reply.body);
  if (reader.peek() != json::JsonKind::kObject) return invalid_response();
  std::optional<std::string_view> error;
  std::optional<std::string_view> result;
  std::string_view key;
  if (!reader.begin_object()) return invalid_response();
  while (reader.next_key(key)) {
    const bool is_error = key == "error";
    if (!is_error && key != "result") continue;  // passed over by next_key
    auto text = value_text(reader);
    if (!text) return invalid_response();
    // As in any JSON value read here, a later member stands for an earlier
    // one of its name.
    (is_error ? error : result) = text;
  }
  if (reader.failed() || !reader.finish()) return invalid_response();
  // An "error" member wins even beside a "result", and even when its value is null: that maps to
  // operation_failed, not retryable.
  if (error) return map_upload_server_error(*error);
  if (!result) return invalid_response();
  // The result is a view of the text read above, so it is parsed here while the reply still lives.
  auto record = json::read_record(*result, spec);
  if (!record.ok()) return invalid_response();
  return std::move(record).value();
}

// An attempt's request as JSON text; none when it cannot be written (memory
// run out), which the attempt answers as its own failure. The tree is held
// so that its teardown asks for no memory.
std::optional<std::string> write_envelope(const Uuid& id, std::string_view method, const ordered_json& params) {
  try {
    json::Holder<ordered_json> envelope(ordered_json::object());
    (*envelope)["jsonrpc"] = "2.0";
    (*envelope)["id"] = format_uuid(id);
    (*envelope)["method"] = method;
    (*envelope)["params"] = params;
    return json::compact_json(*envelope);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One backend call: at most three attempts with a fresh id each.
template <typename Record>
UploadResult<Record> call_backend(ClientLogUploadTransport& transport, const std::string& url, std::string_view method,
                                  const ordered_json& params, const json::RecordSpec<Record>& spec,
                                  const UploadJobControl& control, const UploadClock& clock) {
  // Runs until a record arrives, a failure is final or the attempts are used up. Failure of the
  // random source or of writing the body counts as a retryable attempt, not as the end of the
  // call.
  for (int attempt = 0;; ++attempt) {
    if (auto stop = checkpoint(control, clock)) return *stop;
    UploadError failure;
    auto id = random_uuid_v4();
    if (!id.ok()) {
      failure = upload_error("operation_failed", true);
    } else if (auto body = write_envelope(*id, method, params); !body) {
      failure = upload_error("operation_failed", true);
    } else {
      auto reply = transport.post_json(url, *body, control);
      if (!reply.ok()) {
        failure = std::move(reply).error();
      } else {
        auto record = read_answer(*reply, spec);
        // A good record returns at once, before the second checkpoint, so an answer that arrives
        // together with a cancel is still handed to the caller.
        if (record.ok()) return record;
        failure = std::move(record).error();
      }
    }
    // Looked at before the failure is judged: an exchange broken off by a cancel then reports
    // cancelled and not the transport's own error.
    if (auto stop = checkpoint(control, clock)) return *stop;
    // With three attempts the waits are 25 ms after the first and 50 ms after the second, unless
    // the server named its own; nothing is waited for after the last.
    if (attempt + 1 >= kCallAttempts || !failure.retryable) return failure;
    // A retry-after past 64 bits is longer than any wait the clock holds.
    const auto delay = !failure.retry_after_seconds ? std::chrono::nanoseconds(backoff(attempt))
                       : failure.retry_after_seconds->past_64_bits
                           ? std::chrono::nanoseconds::max()
                           : saturating_seconds(failure.retry_after_seconds->value);
    if (auto waited = wait_before_retry(delay, control, clock); !waited.ok()) return std::move(waited).error();
  }
}

// ---- The archive ----

UploadResult<std::string> read_archive(UploadArchive& archive, std::uint64_t& size) {
  // The checks go from cheap to costly, and the kind of failure sets the flag: a wrong archive is
  // final, while a descriptor or read error may be tried again.
  if (archive.file_name != kArchiveFileName) return upload_error("invalid_archive", false);
  if (!archive.handle) return upload_error("archive_read_failed", true);
  // The duplicate shares its file offset with the archive's handle, which is why the read below
  // first seeks to 0.
  const int duplicate = ::fcntl(archive.handle.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return upload_error("archive_read_failed", true);
  UniqueFd fd(duplicate);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return upload_error("archive_read_failed", true);
  size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return upload_error("invalid_archive", false);
  // A file of exactly kMaxUploadBytes passes. The check comes before the reserve, so an oversized
  // file costs no memory.
  if (size > kMaxUploadBytes) return upload_error("file_too_large", false);
  // Read once, to the end of the file, into the buffer the form body is then
  // built in: a file that grew or shrank since its size was taken is no
  // archive of that size.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size) + kFormHeadroom);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || read_open_file_bytes(fd.get(), kWholeFile, bytes) != 0) {
    return upload_error("archive_read_failed", true);
  }
  const std::size_t got = bytes.size();
  // The length is tested before the signature is compared, so memcmp does not read past the end of
  // a very short file.
  if (got != size || got < sizeof kSevenZipSignature ||
      std::memcmp(bytes.data(), kSevenZipSignature, sizeof kSevenZipSignature) != 0) {
    return upload_error("invalid_archive", false);
  }
  return bytes;
}

// Both outcomes lead on to the confirmation; a failure that ends the job is an UploadError
// instead.
enum class PostOutcome { kAccepted, kPossiblyDelivered };

// The post's progress as the job's phase: uploading, at the share sent.
void report_post_progress(const PhaseReporter& report, std::uint64_t sent, std::uint64_t total) {
  // Without this a total of 0 would divide by zero. Sent 50 of 200 gives 0.25, and a sent count
  // above the total is held at 1.0.
  if (total == 0) return;
  report(UploadPhase::kUploading, std::min(1.0, static_cast<double>(sent) / static_cast<double>(total)));
}

UploadResult<PostOutcome> post_archive(ClientLogUploadTransport& transport, const Grant& grant, const FormBody& form,
                                       const UploadJobControl& control, const UploadClock& clock,
                                       const PhaseReporter& report) {
  auto progress = [&](std::uint64_t sent, std::uint64_t total) { report_post_progress(report, sent, total); };
  for (int attempt = 0;; ++attempt) {
    auto reply = transport.post_upload(grant.upload_url, form.body, form.content_type, control, progress);
    if (!reply.ok()) {
      // A retryable failure may still have delivered the file: the
      // confirmation tells.
      if (reply.error().retryable) return PostOutcome::kPossiblyDelivered;
      // The transport's code is kept but its retry time is dropped, since nothing repeats this
      // post.
      return upload_error(reply.error().code, false);
    }
    const int status = reply->status;
    // 204 is the plain success. 409 is taken as accepted too, which lets a repeated cycle go on to
    // the confirmation, where the backend has the last word.
    if (status == 204 || status == 409) return PostOutcome::kAccepted;
    if (status == 403) return upload_error("oss_forbidden", false);
    // Any other status below 500 ends the job here; the retryable flag is for whoever reads the
    // error and causes no further post in this loop. Only 500 and above reaches the wait and the
    // next attempt.
    if (status < 500) return upload_error("upload_failed", true);
    if (attempt + 1 >= kCallAttempts) return upload_error("storage_unavailable", true);
    if (auto waited = wait_before_retry(backoff(attempt), control, clock); !waited.ok()) {
      return std::move(waited).error();
    }
    if (auto stop = checkpoint(control, clock)) return *stop;
  }
}

// Exactly 64 hex digits, in either case.
bool is_hex_token(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Through unsigned char, because where char is signed a byte of 0x80 or more would be negative
    // and be refused as if it were a control character. Quotes and backslashes are refused since
    // the name is written between quotes in the form.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || c == '"' || c == ':' || c == '\\';
  });
}

}  // namespace

// The steady clock does not follow changes of the wall clock, so setting the system time neither
// shortens nor stretches a job's deadline.
UploadClock UploadClock::system() {
  return UploadClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

bool check_https_endpoint(std::string_view text) {
  auto url = parse_url(text);
  return url && url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
         url->password.empty();
}

UploadResult<bool> check_upload_rpc_url(std::string_view url) {
  if (!check_https_endpoint(url)) return upload_error("invalid_params", false);
  return true;
}

// Waits out the delay unless the job ends first. It returns true only when the delay has fully
// passed before the deadline.
UploadResult<bool> wait_before_retry(std::chrono::nanoseconds delay, const UploadJobControl& control,
                                     const UploadClock& clock) {
  const auto now = clock.now();
  using TimePoint = std::decay_t<decltype(now)>;
  // A target the clock cannot hold lies past the deadline, which it holds.
  if (delay > TimePoint::max() - now) return deadline_error();
  const auto target = now + std::chrono::duration_cast<TimePoint::duration>(delay);
  // Gives up at once instead of sleeping towards a deadline that comes first: a delay of 50 ms
  // with 30 ms left returns deadline_exceeded straight away.
  if (target > control.deadline) return deadline_error();
  for (auto at = now;; at = clock.now()) {
    if (control.cancelled()) return cancelled_error();
    // Tested before the target, so a target equal to the deadline ends as deadline_exceeded.
    if (at >= control.deadline) return deadline_error();
    if (at >= target) return true;
    // Sleeps in slices so that a cancel is noticed after one slice at most and not after the whole
    // delay. The last slice is cut to what is left.
    clock.sleep(std::min<std::chrono::nanoseconds>(kWaitSlice, target - at));
  }
}

namespace {

// The members of the error value's "data" that the mapping reads; a member
// of another kind is as good as missing, and a later one stands for an
// earlier one of its name.
struct ServerErrorData {
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<json::UnboundedCount> retry_after;
};

bool read_error_data(json::JsonReader& r, ServerErrorData& out) {
  // Starts from empty, so a second "data" member replaces the first one whole, even if it is not
  // an object.
  out = ServerErrorData{};
  if (r.peek() != json::JsonKind::kObject) return r.skip_value();
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "code") {
      // Cleared before the kind is looked at, so a later member of the wrong kind also wipes an
      // earlier good one: "code" given as a text and then as 5 leaves no code. The value left
      // unread by continue is passed over by next_key.
      out.code.reset();
      if (r.peek() != json::JsonKind::kString) continue;
      std::string code;
      if (!r.read_string(code)) return false;
      out.code = std::move(code);
    } else if (key == "retryable") {
      out.retryable.reset();
      if (r.peek() != json::JsonKind::kBool) continue;
      bool flag = false;
      if (!r.read_bool(flag)) return false;
      out.retryable = flag;
    } else if (key == "retry_after_seconds") {
      // An integer of 0 or more, of any size; anything else is none.
      out.retry_after.reset();
      if (r.peek() != json::JsonKind::kNumber) continue;
      json::JsonNumber number;
      if (!r.read_number(number, "an integer")) return false;
      if (number.kind == json::JsonNumber::Kind::kUnsigned) out.retry_after = json::UnboundedCount{number.u, false};
      // A whole number too large for 64 bits keeps only the fact that it is huge; call_backend
      // turns it into the longest wait, which ends in deadline_exceeded. A negative one of that
      // size counts as absent.
      if (number.integer_past_64_bits && number.written.front() != '-') out.retry_after = json::UnboundedCount{0, true};
    }
  }
  return !r.failed();
}

bool read_error_value(json::JsonReader& r, ServerErrorData& out) {
  if (r.peek() != json::JsonKind::kObject) return r.skip_value();
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "data" && !read_error_data(r, out)) return false;
  }
  return !r.failed();
}

}  // namespace

// Turns the server's code into the client's own. Text sent by the server does not get through: an
// unknown or missing code becomes operation_failed.
UploadError map_upload_server_error(std::string_view error) {
  ServerErrorData data;
  json::JsonReader reader(error);
  // The text was read whole before; a fault here leaves the members as read.
  (void)(read_error_value(reader, data) && reader.finish());
  const std::string server_code = data.code.value_or("OPERATION_FAILED");
  const bool server_retryable = data.retryable.value_or(false);
  const std::optional<json::UnboundedCount> retry_after = data.retry_after;
  struct Mapping {
    std::string_view server;
    std::string_view code;
    bool always_retryable;
  };
  static constexpr Mapping kTable[] = {
      {"RATE_LIMITED", "rate_limited", true},
      {"UPLOAD_CLOSED", "upload_closed", false},
      {"FILE_MISMATCH", "file_mismatch", false},
      {"FILE_TOO_LARGE", "file_too_large", false},
      {"INVALID_PARAMS", "invalid_params", false},
      {"INVALID_REQUEST", "invalid_params", false},
      {"UPLOAD_DISABLED", "upload_disabled", false},
      {"UPLOAD_NOT_FOUND", "upload_not_found", true},
      {"UNSUPPORTED_BUCKET", "configuration_error", false},
      {"UNSUPPORTED_OBJECT", "configuration_error", false},
      {"STORAGE_UNAVAILABLE", "storage_unavailable", true},
      {"CONFIGURATION_ERROR", "configuration_error", false},
      {"DAILY_QUOTA_EXCEEDED", "daily_quota_exceeded", false},
      {"INVALID_UPLOAD_TOKEN", "invalid_upload_token", false},
  };
  UploadError out{"operation_failed", server_retryable, retry_after};
  for (const auto& m : kTable) {
    if (m.server == server_code) {
      out.code = std::string(m.code);
      // The table can only add retryability. RATE_LIMITED is retryable whatever the server says,
      // while UPLOAD_CLOSED is so only if the server sends retryable true.
      out.retryable = m.always_retryable || server_retryable;
      break;
    }
  }
  return out;
}

UploadResult<Grant> read_grant_answer(const UploadHttpReply& reply) { return read_answer(reply, grant_spec()); }
UploadResult<Confirmation> read_confirmation_answer(const UploadHttpReply& reply) {
  return read_answer(reply, confirmation_spec());
}

UploadResult<Grant> request_upload_grant(ClientLogUploadTransport& transport, const ClientLogUploadParams& params,
                                         std::uint64_t archive_size, const UploadJobControl& control,
                                         const UploadClock& clock) {
  ordered_json p = ordered_json::object();
  p["installationId"] = params.installation_id;
  p["platform"] = params.platform;
  p["appVersion"] = params.app_version;
  p["fileName"] = kArchiveFileName;
  p["fileSize"] = archive_size;
  p["contentType"] = kArchiveContentType;
  p["reason"] = params.reason;
  // Optional parameters are left out when absent instead of being sent as null.
  if (params.login_token) p["loginToken"] = *params.login_token;
  if (params.device_model) p["deviceModel"] = *params.device_model;
  if (params.os_version) p["osVersion"] = *params.os_version;
  if (params.log_start_time) p["logStartTime"] = *params.log_start_time;
  if (params.log_end_time) p["logEndTime"] = *params.log_end_time;
  return call_backend(transport, params.rpc_url, kGrantMethod, p, grant_spec(), control, clock);
}

UploadResult<Confirmation> complete_client_log_upload(ClientLogUploadTransport& transport, const std::string& rpc_url,
                                                      const Grant& grant, const UploadJobControl& control,
                                                      const UploadClock& clock) {
  ordered_json p = ordered_json::object();
  p["uploadId"] = grant.upload_id;
  p["uploadToken"] = grant.upload_token;
  return call_backend(transport, rpc_url, kCompleteMethod, p, confirmation_spec(), control, clock);
}

// Judges the content of a grant that already has the right shape, before any archive byte is sent.
// None of these failures is retryable, and the job does not ask for a second grant.
UploadResult<bool> check_grant(const Grant& grant, std::uint64_t archive_size) {
  if (!is_hyphenated_uuid(grant.upload_id)) return upload_error("invalid_params", false);
  if (!is_hex_token(grant.upload_token)) return upload_error("invalid_response", false);
  if (!is_rfc3339_date_time(grant.upload_expires_at)) return upload_error("invalid_params", false);
  if (grant.token_expires_at && !is_rfc3339_date_time(*grant.token_expires_at)) {
    return upload_error("invalid_params", false);
  }
  // A grant without a limit accepts any size. An archive of exactly the limit passes, as only a
  // limit below the size is refused.
  if (grant.max_file_bytes && grant.max_file_bytes->below(archive_size)) return upload_error("file_too_large", false);
  if (!check_https_endpoint(grant.upload_url)) return upload_error("invalid_response", false);
  return true;
}

UploadResult<bool> check_confirmation(const Confirmation& confirmation, const Grant& grant,
                                      std::uint64_t archive_size) {
  if (!is_hyphenated_uuid(confirmation.upload_id)) return upload_error("invalid_params", false);
  // The confirmation must name this grant's upload, be ready and give the size read at the start;
  // otherwise what was stored is not taken for this archive. The ids are compared as text, so a
  // difference in letter case is a mismatch.
  if (confirmation.upload_id != grant.upload_id || confirmation.status != "ready" ||
      !(confirmation.file_size == archive_size)) {
    return upload_error("file_mismatch", false);
  }
  if (!is_rfc3339_date_time(confirmation.uploaded_at) || !is_rfc3339_date_time(confirmation.expires_at)) {
    return upload_error("invalid_params", false);
  }
  return true;
}

UploadResult<std::string> new_form_boundary() {
  // A fixed boundary could be met inside the archive's bytes: a failed
  // random source fails the job, as it fails a call's id.
  auto id = random_uuid_v4();
  if (!id.ok()) return upload_error("operation_failed", true);
  std::string simple;
  for (char c : format_uuid(*id)) {
    if (c != '-') simple.push_back(c);
  }
  // The hyphens of the id are dropped, so the boundary is "b-" and 32 hex digits, 34 characters in
  // all.
  return "b-" + simple;
}

// Takes the archive by value and builds the form in that same buffer, so the caller has to move it
// in to avoid a copy. The fields come first in name order and the file part is last.
UploadResult<FormBody> upload_archive_form(const std::map<std::string, std::string>& fields, std::string archive,
                                           std::string_view boundary) {
  if (fields.empty() || fields.size() > kMaxFormFields) return upload_error("invalid_response", false);
  std::string head;
  for (const auto& [name, value] : fields) {
    if (!valid_field_name(name) || value.size() > kMaxFieldValue ||
        value.find_first_of("\r\n") != std::string::npos) {
      return upload_error("invalid_response", false);
    }
    head += "--";
    head += boundary;
    head += "\r\nContent-Disposition: form-data; name=\"";
    head += name;
    head += "\"\r\n\r\n";
    head += value;
    head += "\r\n";
  }
  head += "--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  head += kArchiveFileName;
  head += "\"\r\nContent-Type: ";
  head += kArchiveContentType;
  head += "\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
  // The archive moves up inside its own buffer: its bytes are held once.
  const std::size_t size = archive.size();
  // With a head of 300 bytes, an archive of 1000 and a tail of 42, the buffer grows to 1342 and
  // the archive then lies at 300 to 1299.
  archive.resize(head.size() + size + tail.size());
  // The old and new places overlap, hence memmove. It has to come before the head is copied in,
  // which would overwrite the archive's first bytes.
  std::memmove(archive.data() + head.size(), archive.data(), size);
  std::memcpy(archive.data(), head.data(), head.size());
  std::memcpy(archive.data() + head.size() + size, tail.data(), tail.size());
  return FormBody{std::move(archive), "multipart/form-data; boundary=" + std::string(boundary)};
}

// Returns the confirmed upload id, or the error that ended the job. Progress goes out through
// report alone; the final outcome is not reported there, so the caller records it from the result.
UploadResult<std::string> run_client_log_upload(ClientLogUploadTransport& transport, const UploadClock& clock,
                                                const CancelFlag& cancel, const ClientLogUploadParams& params,
                                                UploadArchive& archive, const PhaseReporter& report) {
  // Set once, so the read, the calls, the posts and all waits share the same time; a new cycle
  // does not get a fresh deadline.
  const UploadJobControl control{clock.now() + kUploadDeadline, cancel};
  if (auto stop = checkpoint(control, clock)) return *stop;
  std::uint64_t size = 0;
  // Read before the grant is requested because the request states the size.
  auto bytes = read_archive(archive, size);
  if (!bytes.ok()) return std::move(bytes).error();

  if (auto stop = checkpoint(control, clock)) return *stop;
  report(UploadPhase::kRequestingGrant, std::nullopt);
  auto grant = request_upload_grant(transport, params, size, control, clock);
  if (!grant.ok()) return std::move(grant).error();
  if (auto checked = check_grant(*grant, size); !checked.ok()) return std::move(checked).error();
  if (auto stop = checkpoint(control, clock)) return *stop;

  auto boundary = new_form_boundary();
  if (!boundary.ok()) return std::move(boundary).error();
  // The bytes move into the form here and are gone from this point on. The one form and the one
  // grant then serve each cycle.
  auto form = upload_archive_form(grant->form_fields, std::move(bytes).value(), *boundary);
  if (!form.ok()) return std::move(form).error();

  // A cycle is a post followed by its confirmation. Progress goes back to 0.0 at the start of
  // each, so the reported share may fall when the file is sent again.
  for (int cycle = 0;; ++cycle) {
    report(UploadPhase::kUploading, 0.0);
    if (auto stop = checkpoint(control, clock)) return *stop;
    auto posted = post_archive(transport, *grant, *form, control, clock, report);
    // A post that was possibly delivered is not an error here and goes on to the confirmation,
    // which settles whether the file arrived.
    if (!posted.ok()) return std::move(posted).error();
    if (auto stop = checkpoint(control, clock)) return *stop;
    report(UploadPhase::kConfirming, std::nullopt);
    auto confirmation = complete_client_log_upload(transport, params.rpc_url, *grant, control, clock);
    UploadError failure;
    if (confirmation.ok()) {
      auto checked = check_confirmation(*confirmation, *grant, size);
      // No checkpoint follows a good confirmation, so an upload confirmed just as it is cancelled
      // still returns its id.
      if (checked.ok()) return confirmation->upload_id;
      failure = std::move(checked).error();
    } else {
      failure = std::move(confirmation).error();
    }
    // Only upload_not_found is worth sending the file again, as the backend has not seen it; a
    // mismatch or any other failure ends the job. If all three cycles end this way and the server
    // names no wait, the pauses add up to 3 * (25 + 50) ms inside the calls and 25 + 50 ms between
    // cycles, 300 ms in all.
    if (failure.code != "upload_not_found" || cycle + 1 >= kUploadCycles) return failure;
    if (auto waited = wait_before_retry(backoff(cycle), control, clock); !waited.ok()) return std::move(waited).error();
  }
}

}  // namespace vx::diagnostics::local_diagnostics
