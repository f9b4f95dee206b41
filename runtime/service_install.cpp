/*
 * Derives the desktop service's names and paths from a brand and a service name, and has an
 * elevated helper install or start the service. install_service checks the bundled executable
 * against the pinned digest, stages a copy in a private folder unless the installed image already
 * matches, and writes a JSON request for the helper. run_installer_helper checks the helper's own
 * digest, launches it and waits for it to end. A failure before the launch returns at once, and no
 * helper starts. Digests, folders and the launcher come from an environment behind a mutex, which
 * can be replaced as a whole.
 */
#include "runtime/service_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime/bridge_digests.h"
#include "runtime/service_client.h"

namespace vx::bridge {

namespace fs = std::filesystem;

namespace {

// Constexpr so that the static_assert below can run it during the build. Uppercase digits are
// refused because digests are compared as text, where "A" and "a" differ.
constexpr bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The session pins the service by this digest; one that does not decode
// would leave every client without an expected digest, so the build stops.
static_assert(is_sha256_hex(kPinnedServiceDigest), "build-generated service digest must be valid SHA-256");

// Takes ASCII only and does not depend on the locale. The bytes of a non-ASCII UTF-8 letter count
// as outside, where std::isalnum would be undefined for a negative char.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim_space(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A text made of nothing but `c` gives an empty string, which the callers replace with a fallback.
std::string trim_char(std::string text, char c) {
  std::size_t start = text.find_first_not_of(c);
  if (start == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(c);
  return text.substr(start, end - start + 1);
}

// Runs of characters outside `keep` become one `replacement`.
template <typename Keep>
std::string collapse_runs(std::string_view text, Keep keep, char replacement) {
  // With letters and digits kept and '-' as replacement, "a &b" becomes "a-b". A run at either end
  // leaves a replacement too, so callers trim afterwards. A kept character does not join a run: if
  // '-' is kept as well, "a-&b" gives "a--b".
  std::string out;
  bool in_run = false;
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(replacement);
      in_run = true;
    }
  }
  return out;
}

constexpr std::string_view kDefaultBrand = "Vantorix";
// Used when a service name was given but nothing of it is left after cleaning; with no name given,
// the name is made from the brand.
constexpr std::string_view kDefaultServiceName = "VantorixRuntime";
constexpr std::string_view kDefaultBrandFolder = "Vantorix";
// One wait of the helper: the wait itself has no end, it is taken in slices.
constexpr std::chrono::hours kHelperWaitSlice{24};

// Held for the copy in and the copy out of the environment, so code outside the getter and setter
// works on its own copy and needs no lock.
std::mutex g_environment_mutex;
// Built on first use, so it does not depend on the order in which globals of other files are set
// up.
BridgeEnvironment& environment_slot() {
  static BridgeEnvironment environment = default_bridge_environment();
  return environment;
}

// ENOENT gives "No such file or directory (os error 2)". The number still names the cause where
// the system's text is in another language.
std::string os_text(int number) { return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")"; }

}  // namespace

// "Vantorix VPN" becomes "vantorix-vpn". A text without an ASCII letter or digit shrinks to "-" or
// to nothing, and gives "vpn".
std::string layout_slug(std::string_view text) {
  std::string lowered;
  for (char c : text) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string slug = trim_char(collapse_runs(lowered, ascii_alnum, '-'), '-');
  return slug.empty() ? "vpn" : slug;
}

// Works on the two texts alone, without touching the disk or the environment. The parts build on
// each other: the brand may supply the service name, and both go into the folders, so keep the
// order.
ServiceLayout service_layout(std::string_view brand_text, std::string_view service_name_text) {
  ServiceLayout layout;
  std::string_view brand = trim_space(brand_text);
  layout.brand = brand.empty() ? std::string(kDefaultBrand) : std::string(brand);

  std::string_view name_text = trim_space(service_name_text);
  // With no name given, the brand's letters and digits make one: "My VPN" gives
  // "MyVPNProxyService".
  if (name_text.empty()) {
    std::string letters;
    for (char c : layout.brand) {
      if (ascii_alnum(c)) letters.push_back(c);
    }
    layout.service_name = letters.empty() ? "VPNProxyService" : letters + "ProxyService";
  } else {
    auto keep = [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; };
    // "My  Service!" collapses to "My-Service-" and is trimmed to "My-Service". A name such as
    // "!!!" becomes "-", then nothing, and takes the default.
    layout.service_name = trim_char(collapse_runs(name_text, keep, '-'), '-');
    if (layout.service_name.empty()) layout.service_name = kDefaultServiceName;
  }

  // Blanks are kept here, unlike in the service name. Slashes and dots are not, so the brand stays
  // a single folder name: "../x" collapses to "-x" and ends as "x".
  auto folder_keep = [](char c) { return ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; };
  std::string folder = collapse_runs(layout.brand, folder_keep, '-');
  // Trim white space and "-" at both ends, then reduce inner blank runs.
  std::size_t start = 0, end = folder.size();
  while (start < end && (folder[start] == '-' || ascii_space(folder[start]))) ++start;
  while (end > start && (folder[end - 1] == '-' || ascii_space(folder[end - 1]))) --end;
  std::string reduced;
  for (std::size_t i = start; i < end; ++i) {
    if (ascii_space(folder[i]) && !reduced.empty() && reduced.back() == ' ') continue;
    reduced.push_back(ascii_space(folder[i]) ? ' ' : folder[i]);
  }
  layout.brand_folder = reduced.empty() ? std::string(kDefaultBrandFolder) : reduced;

  layout.data_directory = fs::path("/var/lib") / layout.brand_folder / layout.service_name;
  // The brand "Vantorix" with the service "VantorixRuntime" gives "vantorix-vantorixruntime".
  layout.staging_folder = layout_slug(layout.brand) + "-" + layout_slug(layout.service_name);

  std::string stem;
  for (char c : layout.service_name) stem.push_back(ascii_alnum(c) || c == '-' || c == '_' ? c : '_');
  // A service named "_core_" gets the stem "core", and one made of underscores alone falls back to
  // "proxy_runtime".
  stem = trim_char(stem, '_');
  if (stem.empty()) stem = "proxy_runtime";
  // The doubled backslashes are C++ escapes: VantorixRuntime gets the endpoint
  // \\.\pipe\VantorixRuntime_rpc.
  layout.pipe_endpoint = "\\\\.\\pipe\\" + stem + "_rpc";
  return layout;
}

// Sets only the digests. The application folder, staging root, processor and launcher each have a
// fallback where they are read, for when they are unset.
BridgeEnvironment default_bridge_environment() {
  BridgeEnvironment environment;
  environment.service_digest = std::string(kPinnedServiceDigest);
  environment.helper_x64_digest = std::string(kPinnedHelperX64Digest);
  environment.helper_arm64_digest = std::string(kPinnedHelperArm64Digest);
  return environment;
}

BridgeEnvironment bridge_environment() {
  std::lock_guard lock(g_environment_mutex);
  return environment_slot();
}

// A copy taken earlier stays as it was. Functions that call one another each take a fresh copy, so
// they see a replacement made between those calls.
void set_bridge_environment(BridgeEnvironment environment) {
  std::lock_guard lock(g_environment_mutex);
  environment_slot() = std::move(environment);
}

// A folder set in the environment wins over the running program's own. The prefix goes only in
// front of a failed program lookup, so the message says which caller was looking.
BridgeResult<fs::path> application_directory(std::string_view locate_prefix) {
  BridgeEnvironment environment = bridge_environment();
  if (!environment.application_dir.empty()) return environment.application_dir;
  auto program = platform::program_path();
  if (!program.ok()) return make_bridge_error(std::string(locate_prefix) + program.error().message, RizavErrorCode::kInternal);
  fs::path folder = program->parent_path();
  if (folder.empty()) {
    return make_bridge_error("desktop application directory is missing", RizavErrorCode::kServiceUnavailable);
  }
  return folder;
}

ServiceLayout current_service_layout() {
  ServiceLayout layout = service_layout(kBrand, kServiceNameText);
  BridgeEnvironment environment = bridge_environment();
  // Replaces the /var/lib root that service_layout puts in, and keeps the two folder levels below
  // it.
  layout.data_directory = environment.data_root / layout.brand_folder / layout.service_name;
  if (environment.pipe_folder) {
    // Takes what follows the last backslash: \\.\pipe\VantorixRuntime_rpc gives
    // "VantorixRuntime_rpc", and the endpoint becomes VantorixRuntime_rpc.sock in the pipe folder.
    std::string stem = layout.pipe_endpoint.substr(layout.pipe_endpoint.rfind('\\') + 1);
    layout.pipe_endpoint = (*environment.pipe_folder / (stem + ".sock")).string();
  }
  return layout;
}

// install_service compares this file with the pinned digest to decide whether a new copy has to be
// staged.
fs::path installed_service_image_path(const ServiceLayout& layout) {
  return layout.data_directory / (layout.service_name + ".exe");
}

BridgeResult<fs::path> staging_folder(const ServiceLayout& layout) {
  auto fail = [](const std::string& detail) {
    return make_bridge_error("create staging dir: " + detail, RizavErrorCode::kInternal);
  };
  fs::path root = bridge_environment().staging_root;
  if (root.empty()) {
    auto runtime = platform::runtime_dir();
    if (!runtime.ok()) return fail(runtime.error().message);
    root = runtime.value();
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  fs::path folder = root / layout.staging_folder;
  // Made with mkdir and not create_directories, so that the folder is private from the moment it
  // exists. One that is already there passes on to the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_text(errno));
  // A folder someone else made (or a link to one) would let them swap the
  // staged executable before the helper copies it.
  struct stat info {};
  // lstat looks at the name itself, so a link fails the folder test even when it points to a
  // folder that would pass.
  if (::lstat(folder.c_str(), &info) != 0) return fail(os_text(errno));
  // The mask 0077 covers the rights of group and others: mode 0700 leaves 0 and passes, while 0750
  // leaves 0050 and is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return fail(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

namespace {

// The process id alone would let anyone who can guess it choose the name first.
Result<fs::path> staging_file_path(const fs::path& folder, std::string_view stem, std::string_view extension) {
  // Eight bytes give 16 hex digits, so a request file is called "install-request-", then the
  // process id, a "-", the digits and ".json".
  VX_ASSIGN_OR_RETURN(auto random, random_bytes(8));
  return folder / (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + hex_encode(random) + "." +
                   std::string(extension));
}

}  // namespace

BridgeResult<fs::path> write_staging_file(const fs::path& folder, std::string_view stem, std::string_view extension,
                                          std::string_view content, std::string_view failure_prefix) {
  // Takes the error number as an argument because the close and unlink on the failure paths may
  // change errno before the message is made.
  auto fail = [&](int number) {
    return make_bridge_error(std::string(failure_prefix) + os_text(number), RizavErrorCode::kInternal);
  };
  auto named = staging_file_path(folder, stem, extension);
  if (!named.ok()) return make_bridge_error(std::string(failure_prefix) + named.error().message, RizavErrorCode::kInternal);
  const fs::path path = std::move(named).value();
  // O_EXCL makes the open fail when anything already stands at the name, a link included, so the
  // file is new. Mode 0600 keeps other users out of it from the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take only part of the content, so `done` marks where the next one goes on. An
    // interrupted call wrote nothing and is simply repeated.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported in its place.
      int number = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(number);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can be the first call to report a delayed write error, so its result decides too, and
  // the file is removed when it fails.
  if (::close(fd) != 0) {
    int number = errno;
    ::unlink(path.c_str());
    return fail(number);
  }
  return path;
}

BridgeResult<std::string> build_install_request(const ServiceLayout& layout, const fs::path& source,
                                                std::string_view digest, std::string_view owner_sid) {
  // Paths may hold arbitrary bytes, and dump throws on text that is not UTF-8, so these three are
  // checked first and end as an ordinary error.
  for (std::string_view text : {std::string_view(source.native()), std::string_view(layout.data_directory.native()),
                                 std::string_view(layout.pipe_endpoint)}) {
    if (!is_valid_utf8(text)) {
      return make_bridge_error("write installer request: the path " + utf8_lossy(text) + " is not UTF-8",
                               RizavErrorCode::kInternal);
    }
  }
  // ordered_json writes the keys in the order they are set here, where plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json request;
  request["schema_version"] = 1;
  request["service_name"] = layout.service_name;
  request["brand"] = layout.brand;
  request["source_executable"] = source.string();
  request["expected_sha256"] = std::string(digest);
  request["data_directory"] = layout.data_directory.string();
  request["endpoint"] = layout.pipe_endpoint;
  // install_service passes token_user_sid(), the same text that ServiceClient::create puts into
  // its owner, so the install request and the client name one user.
  request["owner_sid"] = std::string(owner_sid);
  request["version"] = std::string(kHelperVersion);
  return request.dump();
}

BridgeStatus install_service(const ServiceLayout& layout) {
  const BridgeEnvironment environment = bridge_environment();
  const fs::path installed = installed_service_image_path(layout);
  VX_ASSIGN_OR_RETURN(fs::path app_dir, application_directory("locate service bundle: "));

  // Whatever stands at the name (a folder, a FIFO, a file the disk cannot
  // read) fails the check with the system's error, never a fault.
  std::string bytes;
  // The bytes read here are both hashed and staged, so a staged copy holds exactly what passed the
  // check, even if the bundled file changes in between.
  if (const int failed = read_file_bytes(app_dir / kServiceExecutableName, kWholeFile, bytes); failed != 0) {
    std::string message = failed == ENOENT ? std::string(kServiceExecutableMissingText) + os_text(ENOENT) + "\xef\xbc\x89"
                          : failed == kNotRegularFile ? std::string(kServiceExecutableUnreadableText) + "not a regular file"
                                                      : std::string(kServiceExecutableUnreadableText) + os_text(failed);
    return make_bridge_error(message, RizavErrorCode::kServiceUnavailable);
  }
  if (sha256_hex(bytes) != environment.service_digest) {
    return make_bridge_error("bundled desktop service checksum mismatch", RizavErrorCode::kServiceUnavailable);
  }

  // Needed even when the installed image serves as the source, since the request file goes into
  // this folder as well.
  VX_ASSIGN_OR_RETURN(fs::path folder, staging_folder(layout));
  fs::path source;
  auto installed_digest = sha256_file_hex(installed);
  // An installed image that is absent or cannot be read counts as not matching and leads to
  // staging, not to an error.
  if (installed_digest.ok() && installed_digest.value() == environment.service_digest) {
    source = installed;
  } else {
    VX_ASSIGN_OR_RETURN(source, write_staging_file(folder, layout.service_name, "exe", bytes, "write staging binary: "));
  }

  VX_ASSIGN_OR_RETURN(const std::string request,
                      build_install_request(layout, source, environment.service_digest, runtime::token_user_sid()));
  VX_ASSIGN_OR_RETURN(fs::path request_file,
                      write_staging_file(folder, "install-request", "json", request, "write installer request: "));
  // The result is held back until the request file is removed, so the file goes after success and
  // failure alike, and a failed removal does not change the outcome. The quotes keep a path with
  // blanks in one argument.
  BridgeStatus result = run_installer_helper("install-service --request \"" + request_file.string() + "\"");
  std::error_code ignored;
  fs::remove(request_file, ignored);
  return result;
}

BridgeStatus run_installer_helper(std::string_view arguments) {
  const BridgeEnvironment environment = bridge_environment();
  std::string processor = environment.processor.empty() ? std::string(platform::native_processor_name()) : environment.processor;
  // Any processor name other than "arm64" takes the x64 helper. The same flag picks the file and
  // its digest, so the two stay a pair.
  const bool arm64 = processor == "arm64";
  const std::string file = arm64 ? "Vantorix-installer-helper-arm64.exe" : "Vantorix-installer-helper-x64.exe";
  const std::string& pinned = arm64 ? environment.helper_arm64_digest : environment.helper_x64_digest;
  VX_ASSIGN_OR_RETURN(fs::path app_dir, application_directory("locate application directory: "));
  const fs::path helper = app_dir / file;

  auto digest = sha256_file_hex(helper);
  // A helper that is missing or unreadable ends in the same error as one with other content.
  if (!digest.ok() || digest.value() != pinned) {
    return make_bridge_error("installer helper checksum mismatch", RizavErrorCode::kServiceUnavailable);
  }
  auto launcher = environment.launcher ? environment.launcher() : platform::direct_elevated_launcher();
  auto child = launcher->start(helper, arguments);
  if (!child.ok()) {
    // A declined prompt gets a text of its own, but both kinds of launch failure carry
    // kElevationRequired.
    if (child.error().code == "elevation_declined") {
      return make_bridge_error(kElevationDeclinedText, RizavErrorCode::kElevationRequired);
    }
    return make_bridge_error("administrator request failed: " + child.error().message, RizavErrorCode::kElevationRequired);
  }
  // The helper is waited for however long it takes: it may sit at the
  // user's consent prompt, and ending it mid-install would leave the service
  // half installed.
  auto outcome = child->wait_for(kHelperWaitSlice);
  while (!outcome.ok() && outcome.error().code == "timeout") outcome = child->wait_for(kHelperWaitSlice);
  // The loop above takes up the timeouts, so an error that gets here is of another kind.
  if (!outcome.ok()) return make_bridge_error("installer helper did not finish", RizavErrorCode::kInternal);
  // A helper ended by a signal has finished, with no exit code of its own:
  // it failed as one that exits would, under the code a shell gives it.
  const int exit_code = outcome->exited ? outcome->exit_code : 128 + outcome->signal;
  if (exit_code != 0) {
    return make_bridge_error("installer helper failed with exit code " + std::to_string(exit_code),
                             RizavErrorCode::kServiceUnavailable);
  }
  return {};
}

// Returns when the helper has ended, with the same digest check and the same errors as an install.
BridgeStatus run_helper_start_service(const ServiceLayout& layout) {
  // The data directory is quoted because the brand folder in it may contain blanks, which would
  // otherwise split the path into several arguments.
  return run_installer_helper("start-service --name \"" + layout.service_name + "\" --data-dir \"" +
                              layout.data_directory.string() + "\" --version \"" + std::string(kHelperVersion) + "\"");
}

}  // namespace vx::bridge
