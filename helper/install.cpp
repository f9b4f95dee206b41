/*
 * Turns a JSON install request into an installed and started service. install_service reads the
 * request and the source executable into memory and compares the executable's digest with the
 * pinned one before anything is installed. Then come the copy, the preparation run, the
 * registration and the start, in that order, and a failure ends the sequence. When a receipt could
 * be set up, these steps are recorded as stages; otherwise they run without records. The exit code
 * tells what failed: 60 the request, 61 the source, 62 the copy, 65 the preparation run, 63 the
 * registration, while stopping and starting the service bring codes of their own.
 */
#include "helper/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/json_record.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "helper/services.h"
#include "helper/text.h"
#include "platform/command_line.h"
#include "platform/process.h"

namespace vx::helper {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compares with ASCII ranges, so the locale has no influence and the bytes of a UTF-8 letter are
// refused unless extra lists them.
bool is_name_char(char c, std::string_view extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

// The limit counts bytes. With the ASCII extras passed in this file that equals characters, and no
// slash, quote or space gets through, so the names can go into paths and registry keys as they
// are.
bool valid_name(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_name_char(c, extra)) return false;
  }
  return true;
}

// An absolute path here: it starts at the root and cannot break out of the
// quotes it is written in.
bool valid_absolute_path(std::string_view text) {
  // Two bytes at least, so the bare root is refused. A NUL is refused because system calls take
  // c_str() and would see only the part before it.
  return text.size() >= 2 && text[0] == '/' && text.find('"') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// The shortest accepted text is S-1-5, the prefix and one digit. After the prefix only digits and
// single dashes between them pass, which is why service_command_line can append the result without
// quotes.
bool valid_sid(std::string_view text) {
  if (text.size() < 5 || text.size() > 128 || text.substr(0, 4) != "S-1-") return false;
  if (text[4] < '0' || text[4] > '9') return false;
  for (char c : text.substr(4)) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return text.back() != '-' && text.find("--") == std::string_view::npos;
}

// Built at the first call and kept for the life of the process. A member that is not listed is
// skipped, so a request that carries more than these fields is still accepted.
const json::RecordSpec<InstallRequest>& install_request_spec() {
  static const json::RecordSpec<InstallRequest> spec{
      .name = "InstallRequest",
      .fields =
          {
              json::required("schema_version", &InstallRequest::schema_version),
              json::required("service_name", &InstallRequest::service_name),
              json::required("brand", &InstallRequest::brand),
              json::required("source_executable", &InstallRequest::source_executable),
              json::required("expected_sha256", &InstallRequest::expected_sha256),
              json::required("data_directory", &InstallRequest::data_directory),
              json::required("endpoint", &InstallRequest::endpoint),
              json::required("owner_sid", &InstallRequest::owner_sid),
              json::required("version", &InstallRequest::version),
              json::optional("install_session_id", &InstallRequest::install_session_id),
          },
      .unknown = json::UnknownMembers::kSkip,
      // The main program always writes an object.
      .array_form = false,
  };
  return spec;
}

// The whole of a regular file, of any size; false with the description of
// the failure (one that memory cannot hold is ENOMEM's). Opened without
// blocking: a FIFO or a device (/dev/zero) is refused instead of holding the
// elevated helper in open() or in a read without end.
bool read_whole_file(const std::string& path, std::string& out, std::string& problem) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    problem = io_form(errno);
    return false;
  }
  // The descriptor is already open here, so this failure is about reading it; a file that is not a
  // regular one opens without trouble and is turned down at this point.
  const int failed = read_open_file_bytes(fd.get(), kWholeFile, out);
  if (failed != 0) problem = read_failure_form(failed, kWholeFile);
  return failed == 0;
}

// Stops the service when it is registered; a failure keeps its own code.
HelperStatus stop_if_registered(const HelperContext& ctx, const std::string& name) {
  // The 20 is the exit code given to a query that itself fails; register_service asks the same
  // question with 63.
  VX_HELPER_ASSIGN_OR_RETURN(const bool registered, service_registered(ctx, name, 20));
  if (!registered) return helper_ok();
  return stop_service(ctx, name, 30);
}

}  // namespace

// The checks run in a fixed order and the first that fails is reported. Later steps rely on what
// is established here and do not check again: names without separators, absolute paths without
// quotes or NUL, an owner SID that needs no quoting, and a session id that is either absent or not
// empty.
HelperResult<InstallRequest> read_install_request(std::string_view bytes) {
  // Nesting 128 levels deep, the request's own object the first; the 129th is refused.
  auto parsed = json::read_record(bytes, install_request_spec(),
                                  json::JsonReaderOptions{.depth_budget = json::depth_budget_for_levels(128)});
  if (!parsed.ok()) return helper_error(60, "install request is not valid JSON: " + parsed.error().message);
  InstallRequest request = std::move(parsed).value();
  // Comes before the field rules, so a request of another version is reported as that and not by a
  // field that breaks this version's rules.
  if (request.schema_version != 1) {
    return helper_error(60, "unsupported schema_version " + std::to_string(request.schema_version));
  }
  if (!valid_name(request.service_name, "._-")) {
    return helper_error(60, "service_name must be 1..=64 characters of [A-Za-z0-9._-]");
  }
  if (!valid_name(request.brand, "._-")) return helper_error(60, "brand must be 1..=64 characters of [A-Za-z0-9._-]");
  {
    // Lowered only to compare the ending: SERVICE.EXE passes, and the path itself keeps its case.
    std::string lower = request.source_executable;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The size test must precede the compare: with fewer than four characters, size() - 4 would
    // wrap around and compare would throw.
    if (!valid_absolute_path(request.source_executable) || lower.size() < 4 ||
        lower.compare(lower.size() - 4, 4, ".exe") != 0) {
      return helper_error(60, "source_executable must be an absolute .exe path");
    }
  }
  {
    // The digest is later compared as text with what sha256_hex returns, so one spelling is
    // admitted and uppercase digits are refused.
    bool ok = request.expected_sha256.size() == 64;
    for (char c : request.expected_sha256) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return helper_error(60, "expected_sha256 must be 64 lowercase hex characters");
  }
  if (!valid_absolute_path(request.data_directory)) return helper_error(60, "data_directory must be an absolute path");
  // Whether the endpoint is empty is judged after trimming, but its length is taken in bytes of
  // the untrimmed text: 128 letters of two bytes are 256 and refused. The stored value is not
  // trimmed.
  if (trim_unicode_white_space(request.endpoint).empty() || request.endpoint.size() > 255) {
    return helper_error(60, "endpoint must be 1..=255 characters");
  }
  if (!valid_sid(request.owner_sid)) return helper_error(60, "owner_sid must be a local SID such as S-1-5-21-...");
  if (!valid_name(request.version, "._+-")) {
    return helper_error(60, "version must be 1..=64 characters of [0-9A-Za-z._+-]");
  }
  // Must come before the name check, which refuses an empty text.
  if (request.install_session_id && request.install_session_id->empty()) request.install_session_id.reset();
  // Only the alphabet and the length are checked. An id that is not a UUID passes here, is refused
  // by init_receipt, and the install then goes on without records.
  if (request.install_session_id && !valid_name(*request.install_session_id, "-")) {
    return helper_error(60, "install_session_id must be 1..=64 characters of [A-Za-z0-9-]");
  }
  return request;
}

// With /var/lib/vx// and vxsvc the result is /var/lib/vx/vxsvc.exe. A directory made of slashes
// alone shrinks to nothing, which puts the file directly under the root.
std::string installed_executable_path(const InstallRequest& request) {
  std::string dir = request.data_directory;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir + "/" + request.service_name + ".exe";
}

// The path can be quoted by hand because read_install_request refuses a double quote in the data
// directory. The endpoint is free text and needs real quoting; the SID consists of characters that
// need none.
std::string service_command_line(const InstallRequest& request) {
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on a chain of operator+.
  std::string line = "\"";
  line += installed_executable_path(request);
  line += "\" --endpoint ";
  line += platform::quote_command_line_argument(request.endpoint);
  line += " --owner-sid ";
  line += request.owner_sid;
  return line;
}

// Works in the order stop, create and check the folder, stage and rename, read back. The image is
// written as given; its digest is compared only at the end, on the installed file.
HelperStatus copy_service_executable(const HelperContext& ctx, const InstallRequest& request,
                                     std::string_view source_image) {
  VX_HELPER_TRY(stop_if_registered(ctx, request.service_name));
  std::error_code ec;
  // A folder that exists already is no error, which a repeated install depends on.
  fs::create_directories(request.data_directory, ec);
  if (ec) return helper_error(62, "cannot create " + request.data_directory + ": " + io_form(ec.value()));
  // The folder will hold an executable that runs with the service's rights:
  // nobody else may be able to swap it, through a link or a writable folder.
  {
    struct stat st {};
    auto chain = check_receipt_folder_chain(request.data_directory);
    // The mask 022 is write permission for group and others. stat follows links and so cannot tell
    // how the folder is reached; the chain check answers that part.
    if (!chain.ok() || ::stat(request.data_directory.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
      return helper_error(62, "cannot create " + request.data_directory +
                                  ": the folder is reached through a link or writable by others");
    }
  }
  const std::string installed = installed_executable_path(request);

  // The image goes to a temporary file first and replaces the installed file
  // in one rename, so a failed copy never leaves a partial executable behind.
  // Each attempt stops a service that runs again before it writes: a service
  // that cannot be stopped answers with its stop's failure, whatever the write
  // would have given.
  std::string temp;
  // Set once the image is written, so further attempts repeat only the checks and the rename. temp
  // stays empty until a name is in use, which tells the failure paths whether there is a file to
  // remove.
  bool staged = false;
  auto fail_write = [&](int error) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return helper_error(62, "cannot write " + installed + ": " + io_form(error));
  };
  // The image in a temporary file of its own.
  auto stage = [&]() -> HelperStatus {
    auto suffix = random_bytes(8);
    if (!suffix.ok()) return helper_error(62, "cannot write " + installed + ": " + suffix.error().message);
    // Beside the installed file, because rename works only within one file system. Eight random
    // bytes give 16 hex digits, and O_EXCL turns a name that is already taken into a failure.
    temp = installed + ".tmp-" + hex_encode(suffix.value());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) {
      const int error = errno;
      // Nothing was created, so the name is dropped before fail_write could unlink a file that
      // belongs to someone else.
      temp.clear();
      return fail_write(error);
    }
    int error = write_all_fd(fd, source_image, ctx.write_call);
    // The mode is set again because the umask reduces the one given to open. fsync puts the bytes
    // on disk before the rename makes them the installed file.
    if (error == 0 && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) error = errno;
    // Closed in every case, since an open descriptor for writing would keep the new executable
    // busy. An earlier error takes precedence over that of close.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail_write(error);
    return helper_ok();
  };

  // The installed executable must not be in use while it is replaced: a
  // process still running it holds it busy, as the platform reports when the
  // file is opened for writing. That is retried for a while.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // An attempt ends with the rename, with a failure, or with a pause and another attempt. Pauses
  // of 100 ms before a deadline of 15 s make at most 150 of them. The service is looked at anew
  // each time, as it may have been started during the pause.
  for (;;) {
    auto registered = service_registered(ctx, request.service_name, 20);
    if (!registered.ok()) {
      // The image may be staged by an earlier attempt, so a return from here has to remove it.
      if (!temp.empty()) ::unlink(temp.c_str());
      return registered.error();
    }
    if (*registered && sc_query_running(ctx, request.service_name)) {
      auto stopped = stop_service(ctx, request.service_name, 30);
      if (!stopped.ok()) {
        if (!temp.empty()) ::unlink(temp.c_str());
        return stopped;
      }
    }
    if (!staged) {
      VX_HELPER_TRY(stage());
      staged = true;
    }
    int error = 0;
    // Nothing is written through this descriptor; the open only asks whether the file is busy. The
    // rename alone would not notice, because it replaces the directory entry and succeeds while
    // the old program runs. A missing file (ENOENT) and a link (ELOOP, due to O_NOFOLLOW) are no
    // obstacle: rename puts the new file in the link's place and leaves its target alone.
    int probe = ::open(installed.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
    } else if (errno != ENOENT && errno != ELOOP) {
      error = errno;
    }
    if (error == 0) {
      if (::rename(temp.c_str(), installed.c_str()) == 0) break;
      error = errno;
    }
    // Any other error, such as a full disk, fails at once without waiting for the deadline.
    const bool sharing = error == ETXTBSY || error == EBUSY || error == EACCES;
    if (!sharing || std::chrono::steady_clock::now() >= deadline) return fail_write(error);
    std::this_thread::sleep_for(100ms);
  }

  // Reads the file back from its final path, so the comparison covers what is really installed
  // there and not just the buffer that was written.
  int in = ::open(installed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return helper_error(62, "cannot open " + installed + ": " + io_form(errno));
  std::string content;
  std::string block(65536, '\0');
  for (;;) {
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int error = errno;
      ::close(in);
      return helper_error(62, "cannot read " + installed + ": " + io_form(error));
    }
    if (n == 0) break;
    content.append(block.data(), static_cast<std::size_t>(n));
  }
  ::close(in);
  const std::string digest = sha256_hex(content);
  if (digest != request.expected_sha256) {
    return helper_error(62, "installed digest " + digest + " does not match the pinned " + request.expected_sha256);
  }
  return helper_ok();
}

// Runs the installed executable, so the copy must have succeeded. Success is an ordinary exit with
// 0 within the limit. diagnostics may be null; otherwise it receives the error number of a failed
// start or the child's exit code, also when the step fails.
HelperStatus prepare_service_diagnostics(const HelperContext& ctx, const InstallRequest& request,
                                         InstallDiagnostics* diagnostics) {
  const std::string installed = installed_executable_path(request);
  platform::ProcessSpec spec;
  spec.program = installed;
  spec.arguments = {"--prepare-diagnostics", "--owner-sid", request.owner_sid};
  spec.capture_output = true;
  auto child = platform::ChildProcess::launch(spec);
  if (!child.ok()) {
    const platform::StartFailure& failure = child.error();
    // An os_error of 0 means that the start failed without a system error number; the field then
    // stays as it was and the message comes from failure.error.
    if (diagnostics != nullptr && failure.os_error != 0) diagnostics->child_spawn_error = failure.os_error;
    return helper_error(65, "cannot run " + installed + ": " +
                                (failure.os_error != 0 ? io_form(failure.os_error) : failure.error.message));
  }
  // A preparation run that hangs must not hang the elevated helper and the
  // program waiting for it.
  auto outcome = child->wait_for(ctx.prepare_diagnostics_limit);
  if (!outcome.ok()) {
    // Without this the child would run on after the helper has reported its failure.
    child->kill();
    return helper_error(65, installed + " --prepare-diagnostics did not finish within " +
                                std::to_string(ctx.prepare_diagnostics_limit.count()) + " ms");
  }
  if (outcome->exited && diagnostics != nullptr) diagnostics->child_exit_code = outcome->exit_code;
  if (outcome->exited && outcome->exit_code == 0) return helper_ok();
  // Exit code 3 is written as Some(3). A child ended by a signal has no exit code and gives None.
  const std::string code = outcome->exited ? "Some(" + std::to_string(outcome->exit_code) + ")" : "None";
  return helper_error(65, installed + " --prepare-diagnostics failed with " + code + ": " +
                              trim_white_space(utf8_lossy(outcome->standard_error)));
}

namespace {

// The order matters: the exit code means something only for a run that started and ended within
// its time limit.
HelperStatus run_sc_step(const HelperContext& ctx, const ToolRun& run, const std::string& label) {
  if (!run.started) return helper_error(63, "cannot run " + label + ": " + run.start_error);
  if (run.timed_out) return helper_error(63, tool_time_limit_text(ctx, label));
  if (run.exit_code == 0) return helper_ok();
  return helper_error(63, label + " failed: " + trim_white_space(run.standard_output) +
                              trim_white_space(run.standard_error));
}

// Creating a key that exists already succeeds, so a repeated install passes here and overwrites
// the value.
HelperStatus set_machine_value(const HelperContext& ctx, const std::string& key, const std::string& name,
                               const platform::RegistryValue& value) {
  auto created = ctx.registry.create_key(platform::RegistryHive::local_machine, key);
  if (!created.ok()) return helper_error(63, "cannot open HKLM\\" + key + ": " + created.error().message);
  auto set = ctx.registry.set_value(platform::RegistryHive::local_machine, key, name, value);
  if (!set.ok()) return helper_error(63, "cannot write HKLM\\" + key + "\\" + name + ": " + set.error().message);
  return helper_ok();
}

}  // namespace

// Updates the service when it exists and creates it otherwise; the steps after that are the same
// for both, so running it again applies the current request. The display name is given only at
// creation.
HelperStatus register_service(const HelperContext& ctx, const InstallRequest& request) {
  const std::string& name = request.service_name;
  const std::string command_line = service_command_line(request);
  // A query that fails ends the registration here and is not taken for an absent service, so no
  // create follows it.
  VX_HELPER_ASSIGN_OR_RETURN(const bool registered, service_registered(ctx, name, 63));
  if (registered) {
    // An option such as binPath= and its value are separate arguments. The whole command line is
    // one argument, although it contains spaces and quotes.
    VX_HELPER_TRY(run_sc_step(ctx, 
        run_service_control(ctx, {"config", name, "binPath=", command_line, "start=", "auto"}), "sc registration"));
  } else {
    VX_HELPER_TRY(run_sc_step(ctx, run_service_control(ctx, {"create", name, "binPath=", command_line, "start=", "auto",
                                                        "DisplayName=", name}),
                              "sc registration"));
  }
  VX_HELPER_TRY(run_sc_step(ctx, run_service_control(ctx, {"description", name, request.brand + " network service."}),
                            "sc description"));
  // The failure count starts over after 86400 seconds, one day. The delays are milliseconds:
  // restarts after 1, 5 and 15 seconds for the first, second and third failure.
  VX_HELPER_TRY(run_sc_step(ctx, run_service_control(ctx, {"failure", name, "reset=", "86400", "actions=",
                                                      "restart/1000/restart/5000/restart/15000"}),
                            "sc failure"));
  // This value and the next are settings of the Windows DNS client for the whole machine, not for
  // this service alone: one turns off smart multi-homed name resolution, the other automatic DNS
  // over HTTPS.
  VX_HELPER_TRY(set_machine_value(ctx, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient",
                                  "DisableSmartNameResolution", std::uint32_t{1}));
  VX_HELPER_TRY(set_machine_value(ctx, "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters", "EnableAutoDoh",
                                  std::uint32_t{0}));
  // Brand and service name have passed valid_name, so neither can hold a backslash that would add
  // a level to the key.
  VX_HELPER_TRY(set_machine_value(ctx, "SOFTWARE\\" + request.brand + "\\" + request.service_name, "AllowedUserSid",
                                  request.owner_sid));
  return helper_ok();
}

HelperStatus install_service(const HelperContext& ctx, const std::string& request_path) {
  std::string bytes;
  std::string problem;
  if (!read_whole_file(request_path, bytes, problem)) {
    return helper_error(60, "cannot read install request " + request_path + ": " + problem);
  }
  VX_HELPER_ASSIGN_OR_RETURN(InstallRequest request, read_install_request(bytes));

  // The digest is taken over the bytes held in memory, and exactly those bytes
  // are installed: the source path is not read again.
  std::string image;
  // Kept instead of returned at once, because the failure may first have to be recorded under the
  // request's session.
  std::optional<HelperError> source_failure;
  {
    if (!read_whole_file(request.source_executable, image, problem)) {
      source_failure = helper_error(61, "cannot read " + request.source_executable + ": " + problem);
    } else {
      const std::string digest = sha256_hex(image);
      if (digest != request.expected_sha256) {
        source_failure =
            helper_error(61, "source digest " + digest + " does not match the pinned " + request.expected_sha256);
      }
    }
  }
  if (source_failure) {
    if (request.install_session_id) {
      auto written = write_receipt(request.data_directory, InstallStage::source_verify, StageOutcome::failed, 61,
                                   request.install_session_id);
      // The timeline gets its line only when write_receipt reports that it wrote. Trouble with
      // either record is ignored here, since the source failure is the answer the caller needs.
      if (written.ok() && written.value()) {
        (void)append_timeline_event(request.data_directory, InstallStage::source_verify, StageOutcome::failed, 61, 0,
                                    source_failure->message, nullptr);
      }
    }
    return *source_failure;
  }

  // Must come before the copy: it also secures the data directory, and the copy refuses a folder
  // that others can write to.
  auto init = init_receipt(request.data_directory, request.version, request.install_session_id);
  const bool recording = init.ok();
  if (!recording) *ctx.err << "warning: installation diagnostics unavailable: " << init.error().message << "\n";
  const std::string& d = request.data_directory;
  // Without a receipt the step is called directly, so its result is the same either way and only
  // the records are missing.
  auto staged = [&](InstallStage stage, const std::function<HelperStatus()>& step,
                    const InstallDiagnostics* diagnostics = nullptr) {
    return recording ? record_stage(ctx, d, stage, step, diagnostics) : step();
  };
  VX_HELPER_TRY(staged(InstallStage::helper_copy, [&] { return copy_service_executable(ctx, request, image); }));
  // Declared outside the step because both sides need it: the step fills it in, and record_stage
  // gets its address to put the digest and the child's result into the stage's record.
  InstallDiagnostics diagnostics;
  diagnostics.service_sha256 = request.expected_sha256;
  VX_HELPER_TRY(staged(
      InstallStage::permissions,
      [&] { return prepare_service_diagnostics(ctx, request, recording ? &diagnostics : nullptr); }, &diagnostics));
  VX_HELPER_TRY(staged(InstallStage::service_register, [&] { return register_service(ctx, request); }));
  // Not wrapped in staged, because the start records its own stage; an empty folder argument makes
  // it run unrecorded.
  return start_installed_service(ctx, recording ? std::optional<std::string>(d) : std::nullopt, request.service_name);
}

}  // namespace vx::helper
