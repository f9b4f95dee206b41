#include "files/download_transfer.h"

#include "common/atomic_file.h"
#include "common/saturating_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "net/egress/client.h"
#include "net/egress/internal/run_on_thread.h"
#include "net/egress/io_error.h"
#include "net/egress/route_state.h"

namespace vx::files {
namespace {

namespace fs = std::filesystem;
using egress::TransferError;

// One label for each place a transfer fails with a labelled text.
constexpr std::string_view kParentFolderLabel = "create download folder failed";
constexpr std::string_view kDirectStagingLabel = "create direct download staging file failed";
constexpr std::string_view kDirectRequestLabel = "direct download request failed";
constexpr std::string_view kStagingLabel = "create download staging file failed";
constexpr std::string_view kClientLabel = "build download client failed";
constexpr std::string_view kRequestLabel = "download request failed";
constexpr std::string_view kBodyLabel = "read download body failed";
constexpr std::string_view kWriteLabel = "write download file failed";
constexpr std::string_view kPublishLabel = "publish download failed";
constexpr std::string_view kTooManyRedirects = "too many redirects";
constexpr std::string_view kStagingPrefix = ".vx-download-";
constexpr std::string_view kStagingSuffix = ".part";
constexpr int kStagingAttempts = 64;

// The trust anchors of the regular path: the system's, plus the anchors a
// test added; built once and shared (each transfer builds its own client, so
// no connection outlives its transfer).
struct RegularTrust {
  std::mutex mutex;
  std::string extra_anchors;  // PEM
  std::shared_ptr<const egress::TrustStore> store;
};

RegularTrust& regular_trust_cell() {
  static auto* cell = new RegularTrust();  // outlives every download thread
  return *cell;
}

std::string extra_anchors() {
  auto& cell = regular_trust_cell();
  std::lock_guard guard(cell.mutex);
  return cell.extra_anchors;
}

Result<std::shared_ptr<egress::HttpClient>> regular_client() {
  std::shared_ptr<const egress::TrustStore> trust;
  {
    auto& cell = regular_trust_cell();
    std::lock_guard guard(cell.mutex);
    if (!cell.store) {
      VX_ASSIGN_OR_RETURN(auto store, egress::platform_trust_store());
      if (!cell.extra_anchors.empty()) {
        auto extra = egress::read_pem_certificates(cell.extra_anchors);
        if (!extra.ok()) return make_error("invalid_certificate", extra.error());
        VX_ASSIGN_OR_RETURN(store, store->with(*extra));
      }
      cell.store = std::move(store);
    }
    trust = cell.store;
  }
  egress::HttpClientConfig config;
  config.trust = std::move(trust);
  config.max_redirects = kRegularRedirects;
  config.environment_proxy = true;
  return egress::HttpClient::build(std::move(config));
}

// The client's own time-out of the whole exchange (not a connect time-out).
bool ran_out_of_time(const Error& error) {
  return egress::io_error_kind_of(error) == egress::IoErrorKind::timed_out &&
         (error.message == egress::kClientTimedOut || error.message == egress::kDirectHttpTimedOut);
}

Error failure_of(const TransferError& error, bool escape_io) {
  switch (error.kind) {
    case TransferError::Kind::cancelled: return make_error(std::string(kCodeCancelled), error.text);
    case TransferError::Kind::size_limit_exceeded:
      return make_error(std::string(kCodeSizeLimit), std::string(kSizeLimitExceeded));
    case TransferError::Kind::io: {
      const Error cause = error.io.value_or(Error{});
      return make_error(std::string(kCodeFileFailed),
                        escape_io ? format_labeled_error(error.text, cause) : error.text + ": " + cause.message);
    }
    case TransferError::Kind::message: break;
  }
  const bool deadline = error.text == egress::kDownloadDeadlineExceeded;
  return make_error(std::string(deadline ? kCodeDeadline : kCodeNetworkFailed), error.text);
}

// A folder on the way to the destination, held open so that what changes on
// the path after the claim cannot redirect the download.
Result<UniqueFd> open_destination_folder(const fs::path& folder) {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return labeled_os_error(kCodeFileFailed, kParentFolderLabel, errno);
  int error = 0;
  UniqueFd held = open_folder_steps(root.get(), folder.relative_path(), true, error);
  if (!held) return labeled_os_error(kCodeFileFailed, kParentFolderLabel, error);
  return held;
}

// The body's file until it is published: made with O_EXCL and O_NOFOLLOW in
// the held folder, removed when it goes unpublished.
class StagingFile {
 public:
  static Result<StagingFile> create(int folder, const std::string& final_name, std::string_view label) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      unsigned char random[6];
      if (RAND_bytes(random, sizeof random) != 1) return make_error(std::string(kCodeFileFailed), std::string(label));
      std::string name(kStagingPrefix);
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned char byte : random) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0xF];
      }
      name += kStagingSuffix;
      const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return labeled_os_error(kCodeFileFailed, label, errno);
      // A replaced file keeps its permission bits.
      struct stat existing {};
      if (::fstatat(folder, final_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        (void)::fchmod(fd, existing.st_mode & 07777);
      }
      return StagingFile(folder, std::move(name), UniqueFd(fd));
    }
    return labeled_os_error(kCodeFileFailed, label, EEXIST);
  }
  StagingFile(StagingFile&& other) noexcept
      : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
        published_(std::exchange(other.published_, true)) {}
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile() {
    fd_.reset();
    if (!published_) (void)::unlinkat(folder_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }

  // `keep`, when set, takes the file's descriptor once it is published.
  Status publish(const std::string& final_name, UniqueFd* keep) {
    if (::fsync(fd_.get()) != 0) return labeled_os_error(kCodeFileFailed, kPublishLabel, errno);
    if (auto replaceable = check_replaceable_at(folder_, final_name, final_name); !replaceable.ok()) {
      return make_error(std::string(kCodeFileFailed), format_labeled_error(kPublishLabel, replaceable.error()));
    }
    if (::renameat(folder_, name_.c_str(), folder_, final_name.c_str()) != 0) {
      return labeled_os_error(kCodeFileFailed, kPublishLabel, errno);
    }
    published_ = true;
    if (keep != nullptr) *keep = std::move(fd_);
    fd_.reset();
    // The rename is done; a folder that cannot be synced does not undo it.
    UniqueFd synced(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (synced) (void)::fsync(synced.get());
    return ok_status();
  }

 private:
  StagingFile(int folder, std::string name, UniqueFd fd) : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}
  int folder_;
  std::string name_;
  UniqueFd fd_;
  bool published_ = false;
};

bool has_header(const egress::HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_lower(header.first) == name) return true;
  }
  return false;
}

std::optional<std::uint64_t> declared_length(const egress::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == "content-length") return egress::parse_content_length(value);
  }
  return std::nullopt;
}

// What the sink, the head check and the tick check share with the call.
struct TransferState {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> declared{0};
  std::atomic<bool> head_seen{false};
  egress::TransferErrorSlot slot;
  std::optional<TransferError> tick_failure;  // written and read on the transfer's thread only
  bool client_unbuilt = false;                // the regular client could not be built
};

// The transfer itself: one exchange on the chosen path, its body written to
// the staging file by `sink`; `abandon`, when set, is asked at every wait.
Result<egress::DirectHttpResponseHead> transfer_to_file(const TransferRequest& request, bool direct,
                                                        std::optional<std::chrono::nanoseconds> timeout,
                                                        const egress::BodySink& sink, std::function<bool()> abandon,
                                                        const std::shared_ptr<TransferState>& state) {
  const TransferControl* control = request.control;
  if (direct) {
    egress::DirectHttpRequest http;
    http.url = request.url;
    http.headers = request.headers;
    http.max_redirects = kDirectRedirects;
    http.timeout = *timeout;
    if (std::string anchors = extra_anchors(); !anchors.empty()) http.ca_pem = std::move(anchors);
    egress::DirectHttpOptions options;
    options.abandon = std::move(abandon);
    return egress::direct_http_send(http, sink, options);
  }
  auto built = regular_client();
  if (!built.ok()) {
    state->client_unbuilt = true;
    return std::move(built).error();
  }
  const std::shared_ptr<egress::HttpClient> client = std::move(built).value();
  // The regular client sends no header value with a control byte other
  // than TAB, DEL included: the request fails as it is sent.
  for (const auto& [name, value] : request.headers) {
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; })) {
      return egress::io_error(egress::IoErrorKind::invalid_input, "invalid HTTP header: " + name);
    }
  }
  egress::HttpClientRequest http;
  http.url = request.url;
  http.headers = request.headers;
  if (!has_header(http.headers, "accept")) http.headers.emplace_back("accept", "*/*");
  http.timeout = timeout;
  egress::HttpClientCallbacks callbacks;
  callbacks.on_head = [control, state](const egress::DirectHttpResponseHead& head) {
    state->head_seen = true;
    const std::uint64_t declared = declared_length(head.headers).value_or(0);
    state->declared = declared;
    // A declared length over the cap ends the transfer before any byte is written.
    if (control && !state->tick_failure) state->tick_failure = egress::transfer_control_failure(*control, declared);
  };
  callbacks.on_body = sink;
  callbacks.abandon = std::move(abandon);
  auto sent = client->send(http, callbacks);
  if (sent.ok()) return std::move(sent).value();
  // The client's own text for a chain past its budget, whatever the hop.
  if (sent.error().error.code == egress::kTooManyRedirects) {
    return make_error(std::string(egress::kTooManyRedirects), std::string(kTooManyRedirects));
  }
  return std::move(sent).error().error;
}

// The control around one transfer: a cancel, the deadline or the size cap
// met at a wait ends it, and the transfer's end is told by what ended it.
Result<egress::DirectHttpResponseHead> run_controlled_transfer(const TransferRequest& request, bool direct,
                                                               std::optional<std::chrono::nanoseconds> timeout,
                                                               const egress::BodySink& sink,
                                                               const std::shared_ptr<TransferState>& state) {
  const TransferControl* control = request.control;
  std::function<bool()> abandon;
  if (control) {
    abandon = [control, state] {
      if (state->tick_failure) return true;
      state->tick_failure = egress::transfer_control_failure(*control, 0);
      return state->tick_failure.has_value();
    };
  }
  auto exchange = transfer_to_file(request, direct, timeout, sink, std::move(abandon), state);
  if (exchange.ok() && !state->tick_failure) return exchange;
  // An ended transfer is held to its control once more: a cancel or a passed
  // deadline wins over whatever else ended it (a failed write among them).
  // The client's own time-out and the task's deadline are the same instant:
  // whichever clock noticed first, the deadline is the reason.
  if (control) {
    if (auto ended = egress::transfer_control_failure(*control, 0)) return failure_of(*ended, true);
  }
  if (state->tick_failure) return failure_of(*state->tick_failure, true);
  if (auto stored = state->slot.load()) return failure_of(*stored, !direct);
  // The client's time-out has the deadline's length from a later start, so
  // once it has run out the deadline has too, even when its timer fired a
  // moment before the task's clock says so.
  if (control && control->deadline && request.timeout_ms && ran_out_of_time(exchange.error())) {
    return failure_of({TransferError::Kind::message, std::string(egress::kDownloadDeadlineExceeded), std::nullopt},
                      true);
  }
  // A chain past the client's budget is the request's failure, whatever hop it reached.
  const bool redirects = exchange.error().code == egress::kTooManyRedirects;
  std::string_view label = direct                          ? kDirectRequestLabel
                           : state->client_unbuilt          ? kClientLabel
                           : state->head_seen && !redirects ? kBodyLabel
                                                            : kRequestLabel;
  return make_error(std::string(kCodeNetworkFailed), format_labeled_error(label, exchange.error()));
}

}  // namespace

std::optional<Error> check_transfer_control(const TransferControl& control, std::uint64_t count) {
  if (auto failure = egress::transfer_control_failure(control, count)) return failure_of(*failure, true);
  return std::nullopt;
}

std::string transfer_error_text(const TransferError& error) { return failure_of(error, false).message; }

void set_download_trust_anchors(std::string pem) {
  auto& cell = regular_trust_cell();
  std::lock_guard guard(cell.mutex);
  cell.extra_anchors = std::move(pem);
  cell.store.reset();
}

Status ensure_parent_directory(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (parent.empty() || parent == file) return ok_status();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return labeled_os_error(kCodeFileFailed, kParentFolderLabel, ec.value());
  return ok_status();
}

Result<TransferResult> download_to_destination(const DownloadDestinationLease& lease, const TransferRequest& request) {
  VX_TRY(validate_download_request(request.url, request.destination));
  const TransferControl* control = request.control;
  if (control) {
    if (auto failure = check_transfer_control(*control, 0)) return *failure;
  }
  const std::string cleaned = clean_path_lexically(fs::path(request.destination)).string();
  const fs::path& resolved = lease.resolved();
  const std::string final_name = resolved.filename().string();
  if (final_name.empty()) return make_error(std::string(kCodeInvalidRequest), std::string(kInvalidDestination));
  VX_ASSIGN_OR_RETURN(UniqueFd folder, open_destination_folder(resolved.parent_path()));
  // The path is chosen once: a route published later does not move this transfer.
  const bool direct = egress::direct_egress_route_state().route().has_value();
  VX_ASSIGN_OR_RETURN(StagingFile staging,
                      StagingFile::create(folder.get(), final_name, direct ? kDirectStagingLabel : kStagingLabel));

  // No time-out of its own on the regular path unless one is given; a value
  // too large for the clock is the longest it holds, none at all in effect.
  std::optional<std::chrono::nanoseconds> timeout;
  if (direct) {
    timeout = saturating_milliseconds(request.timeout_ms.value_or(kDefaultDirectTimeoutMs));
  } else if (request.timeout_ms && *request.timeout_ms != 0) {
    timeout = saturating_milliseconds(*request.timeout_ms);
  }

  auto state = std::make_shared<TransferState>();
  const egress::ProgressCallback& progress = request.progress;
  egress::ProgressCallback report;
  if (progress) {
    report = [&progress, state, direct](std::uint64_t written, std::uint64_t) {
      progress(written, direct ? 0 : state->declared.load());
    };
  }
  const int fd = staging.fd();
  const std::string_view write_label = direct ? egress::kDownloadWriteContext : kWriteLabel;
  const egress::BodySink sink = [control, state, fd, &report, write_label](std::span<const std::uint8_t> chunk) -> Status {
    if (state->tick_failure) return egress::io_error(egress::IoErrorKind::other, std::string(egress::kDownloadInterrupted));
    return egress::write_download_body(control, state->counter, state->slot, fd, report, chunk, write_label);
  };
  VX_ASSIGN_OR_RETURN(egress::DirectHttpResponseHead head, run_controlled_transfer(request, direct, timeout, sink, state));
  const std::uint64_t written = state->counter.load();
  if (direct && progress) {
    if (auto declared = declared_length(head.headers)) progress(written, *declared);
  }

  const auto publish = [&]() -> Status { return staging.publish(final_name, request.published_file); };
  if (request.gate) {
    VX_TRY((*request.gate)(publish));
  } else {
    if (control) {
      if (auto failure = check_transfer_control(*control, 0)) return *failure;
    }
    VX_TRY(publish());
  }
  return TransferResult{cleaned, static_cast<double>(written), head.status};
}

Result<TransferResult> download_with_destination_lease(std::string_view url, std::string_view dest_path,
                                                       const egress::HttpHeaders& headers,
                                                       egress::ProgressCallback progress,
                                                       std::optional<std::uint64_t> timeout_ms,
                                                       const TransferControl* control) {
  VX_TRY(validate_download_request(url, dest_path));
  VX_ASSIGN_OR_RETURN(DownloadDestinationLease lease, claim_download_destination(dest_path));
  TransferRequest request;
  request.url = std::string(url);
  request.destination = std::string(dest_path);
  request.headers = headers;
  request.progress = std::move(progress);
  request.timeout_ms = timeout_ms;
  request.control = control;
  // The lease goes back when it leaves this scope, a fault included.
  return download_to_destination(lease, request);
}

namespace {

struct LeasedDownloadCall {
  std::string url;
  std::string dest_path;
  egress::HttpHeaders headers;
  egress::ProgressCallback progress;
  std::optional<std::uint64_t> timeout_ms;
  TransferControl control;
  Result<TransferResult> operator()(const egress::internal::CancelFlag&) const {
    try {
      return download_with_destination_lease(url, dest_path, headers, progress, timeout_ms, &control);
    } catch (const std::exception& fault) {
      return make_error(std::string(kCodeNetworkFailed), fault.what());
    }
  }
};

}  // namespace

boost::asio::awaitable<Result<TransferResult>> async_download_with_destination_lease(
    std::string url, std::string dest_path, egress::HttpHeaders headers, egress::ProgressCallback progress,
    std::optional<std::uint64_t> timeout_ms, TransferControl control) {
  return egress::internal::run_on_thread<Result<TransferResult>>(LeasedDownloadCall{
      std::move(url), std::move(dest_path), std::move(headers), std::move(progress), timeout_ms, std::move(control)});
}

}  // namespace vx::files
