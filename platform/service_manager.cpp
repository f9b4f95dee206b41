#include "platform/service_manager.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "common/atomic_file.h"
#include "platform/command_line.h"
#include "platform/event_log.h"
#include "platform/process.h"

extern char** environ;

namespace vx::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRegistrationFile = "registration";
constexpr const char* kStatusFile = "status";
constexpr const char* kLockFile = "lock";
// Services have no console: their output is discarded, as the platform does.
constexpr const char* kNoOutput = "/dev/null";

struct StoredStatus {
  ServiceState state = ServiceState::stopped;
  pid_t pid = 0;
  pid_t supervisor = 0;
  int exit_code = 0;
  bool stop_requested = false;
  std::uint32_t failures = 0;
  std::int64_t last_failure_ms = 0;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error io_error(const std::string& what, const fs::path& path, int err) {
  return make_error("service_io", what + " " + path.string() + ": " + std::strerror(err));
}

// Values are stored on one line each: backslash, line breaks and NUL escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next);
  }
  return out;
}

// "key value" lines; none when the file does not exist. Any other failure to
// read it, whatever stands at the name, is the manager's error: access denied
// for a refused read, as the system's manager answers one.
Result<std::optional<std::map<std::string, std::string>>> read_fields(const fs::path& file) {
  std::string text;
  if (const int failed = read_file_bytes(file, kWholeFile, text); failed != 0) {
    if (failed == ENOENT) return std::optional<std::map<std::string, std::string>>();
    if (failed == kNotRegularFile) return make_error("service_io", file.string() + " is not a regular file");
    const bool refused = failed == EACCES || failed == EPERM;
    return make_error(refused ? "access_denied" : "service_io",
                      "cannot read " + file.string() + ": " + std::strerror(failed));
  }
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) {
      fields[line] = "";
    } else {
      fields[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return std::optional<std::map<std::string, std::string>>(std::move(fields));
}

long long to_number(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string format_actions(const std::vector<FailureAction>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += "/";
    out += (a.restart ? "restart/" : "/") + std::to_string(a.delay_ms);
  }
  return out;
}

Status write_registration(const fs::path& dir, const ServiceConfig& config) {
  std::string text = "command_line " + escape_value(config.command_line) + "\n" + "display_name " +
                     escape_value(config.display_name) + "\n" + "description " + escape_value(config.description) +
                     "\n" + "auto_start " +
                     (config.auto_start ? "1" : "0") + "\n" + "failure_reset " +
                     std::to_string(config.failure_reset_secs) + "\n" + "failure_actions " +
                     format_actions(config.failure_actions) + "\n";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  auto st = write_file_atomic(dir / kRegistrationFile, text, options);
  if (!st.ok()) return make_error("service_io", st.error().message);
  return ok_status();
}

Result<ServiceConfig> read_registration(const fs::path& dir, std::string_view name) {
  VX_ASSIGN_OR_RETURN(auto read, read_fields(dir / kRegistrationFile));
  if (!read) {
    return make_error("service_does_not_exist", "The specified service does not exist as an installed service: " +
                                                    std::string(name));
  }
  auto& fields = *read;
  ServiceConfig config;
  config.command_line = unescape_value(fields["command_line"]);
  config.display_name = unescape_value(fields["display_name"]);
  config.description = unescape_value(fields["description"]);
  config.auto_start = fields["auto_start"] == "1";
  config.failure_reset_secs = static_cast<std::uint32_t>(to_number(fields, "failure_reset"));
  auto actions = parse_failure_actions(fields["failure_actions"]);
  if (actions.ok()) config.failure_actions = std::move(actions).value();
  return config;
}

Result<StoredStatus> read_status(const fs::path& dir) {
  VX_ASSIGN_OR_RETURN(auto read, read_fields(dir / kStatusFile));
  StoredStatus status;
  if (!read) return status;
  const auto& fields = *read;
  auto state = to_number(fields, "state");
  if (state >= 1 && state <= 7) status.state = static_cast<ServiceState>(state);
  status.pid = static_cast<pid_t>(to_number(fields, "pid"));
  status.supervisor = static_cast<pid_t>(to_number(fields, "supervisor"));
  status.exit_code = static_cast<int>(to_number(fields, "exit_code"));
  status.stop_requested = to_number(fields, "stop_requested") != 0;
  status.failures = static_cast<std::uint32_t>(to_number(fields, "failures"));
  status.last_failure_ms = to_number(fields, "last_failure_ms");
  return status;
}

Status write_status(const fs::path& dir, const StoredStatus& s) {
  std::string text = "state " + std::to_string(static_cast<std::uint32_t>(s.state)) + "\npid " +
                     std::to_string(s.pid) + "\nsupervisor " + std::to_string(s.supervisor) + "\nexit_code " +
                     std::to_string(s.exit_code) + "\nstop_requested " + (s.stop_requested ? "1" : "0") +
                     "\nfailures " + std::to_string(s.failures) + "\nlast_failure_ms " +
                     std::to_string(s.last_failure_ms) + "\n";
  AtomicWriteOptions options;
  options.mode = 0644;
  options.create_parents = false;
  auto st = write_file_atomic(dir / kStatusFile, text, options);
  if (!st.ok()) return make_error("service_io", st.error().message);
  return ok_status();
}

// Serialises every reader and writer of one service's files across processes.
class ServiceLock {
 public:
  explicit ServiceLock(const fs::path& dir) {
    fd_ = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        break;
      }
    }
  }
  ~ServiceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  Status status(const fs::path& dir) const {
    if (error_ != 0) return io_error("cannot lock", dir / kLockFile, error_);
    return ok_status();
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A status whose supervisor has gone (killed, machine restarted) is stopped.
StoredStatus reconcile(StoredStatus s) {
  if (s.state != ServiceState::stopped && s.supervisor != 0 && !process_alive(s.supervisor)) {
    s.state = ServiceState::stopped;
    s.pid = 0;
    s.supervisor = 0;
    s.stop_requested = false;
  }
  if (s.pid != 0 && !process_alive(s.pid)) s.pid = 0;
  return s;
}

pid_t spawn_detached(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output,
                     bool new_session, int* error) {
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  const ChildSpawnAttributes attributes(&defaults, new_session ? POSIX_SPAWN_SETSID : 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc;
    return 0;
  }
  return pid;
}

// The service control events a service manager records in the "System"
// channel, named by the service's display name as the system names them.
// They go through a queue written on a thread of its own: reaping a service
// and restarting it never wait on the log, and an event the log cannot take
// is dropped (the supervisor has no output of its own).
void record_service_event(QueuedEventWriter& events, std::uint16_t id, std::uint8_t level,
                          std::vector<std::pair<std::string, std::string>> data) {
  EventRecord record;
  record.provider = std::string(kServiceControlProvider);
  record.event_id = id;
  record.level = level;
  record.time_created = file_time_of(std::chrono::system_clock::now());
  record.data = std::move(data);
  events.post(std::string(kSystemChannel), std::move(record));
}

std::string event_name_of(const Result<ServiceConfig>& config, std::string_view name) {
  if (config.ok() && !config->display_name.empty()) return config->display_name;
  return std::string(name);
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped: return "STOPPED";
    case ServiceState::start_pending: return "START_PENDING";
    case ServiceState::stop_pending: return "STOP_PENDING";
    case ServiceState::running: return "RUNNING";
    case ServiceState::continue_pending: return "CONTINUE_PENDING";
    case ServiceState::pause_pending: return "PAUSE_PENDING";
    case ServiceState::paused: return "PAUSED";
  }
  return "UNKNOWN";
}

int service_error_number(const Error& error) {
  static const std::map<std::string, int> numbers = {
      {"access_denied", kServiceErrorAccessDenied},
      {"invalid_parameter", kServiceErrorInvalidParameter},
      {"invalid_name", kServiceErrorInvalidName},
      {"service_start_failed", kServiceErrorStartFailed},
      {"service_already_running", kServiceErrorAlreadyRunning},
      {"service_does_not_exist", kServiceErrorDoesNotExist},
      {"service_not_active", kServiceErrorNotActive},
      {"service_exists", kServiceErrorExists},
  };
  auto it = numbers.find(error.code);
  return it == numbers.end() ? 1 : it->second;
}

Result<std::vector<FailureAction>> parse_failure_actions(std::string_view text) {
  std::vector<FailureAction> actions;
  if (text.empty() || text == "none") return actions;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() % 2 != 0) return make_error("invalid_parameter", "failure actions come in pairs of action/delay");
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    FailureAction action;
    if (parts[i] == "restart") {
      action.restart = true;
    } else if (!parts[i].empty() && parts[i] != "none") {
      return make_error("invalid_parameter", "unsupported failure action: " + parts[i]);
    }
    const std::string& delay = parts[i + 1];
    if (delay.empty() || delay.size() > 10 || delay.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(delay) > 0xFFFFFFFFull) {
      return make_error("invalid_parameter", "bad failure action delay: " + delay);
    }
    action.delay_ms = static_cast<std::uint32_t>(std::stoull(delay));
    actions.push_back(action);
  }
  return actions;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto read = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read.ok()) return false;
  const std::string stat = read->substr(0, read->find('\n'));
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

ServiceManager::ServiceManager(fs::path state_dir) : state_dir_(std::move(state_dir)) {}

bool ServiceManager::valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<std::string>> ServiceManager::names() const {
  std::vector<std::string> found;
  std::error_code ec;
  const bool listed = fs::is_directory(state_dir_, ec);
  // No folder is no service; one that cannot be looked at is a failure.
  if (!listed && (!ec || ec.value() == ENOENT || ec.value() == ENOTDIR)) return found;
  for (fs::directory_iterator it(state_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && valid_service_name(name)) found.push_back(name);
  }
  if (ec) {
    const bool refused = ec.value() == EACCES || ec.value() == EPERM;
    return make_error(refused ? "access_denied" : "service_io", "cannot list " + state_dir_.string() + ": " + ec.message());
  }
  std::sort(found.begin(), found.end());
  return found;
}

fs::path ServiceManager::service_dir(std::string_view name) const { return state_dir_ / std::string(name); }

Status ServiceManager::create(std::string_view name, const ServiceConfig& config) {
  if (!valid_service_name(name)) return make_error("invalid_name", "The name is not a valid service name");
  std::error_code ec;
  fs::create_directories(state_dir_, ec);
  if (ec) return make_error("service_io", "cannot create " + state_dir_.string() + ": " + ec.message());
  const auto dir = service_dir(name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error("cannot create", dir, errno);
  ServiceLock lock(dir);
  VX_TRY(lock.status(dir));
  if (fs::exists(dir / kRegistrationFile, ec)) {
    return make_error("service_exists", "The specified service already exists.");
  }
  VX_TRY(write_registration(dir, config));
  return write_status(dir, StoredStatus{});
}

Result<ServiceConfig> ServiceManager::config(std::string_view name) const {
  if (!valid_service_name(name)) return make_error("invalid_name", "The name is not a valid service name");
  return read_registration(service_dir(name), name);
}

Status ServiceManager::change_config(std::string_view name, const std::function<Status(ServiceConfig&)>& change) {
  if (!valid_service_name(name)) return make_error("invalid_name", "The name is not a valid service name");
  const auto dir = service_dir(name);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return make_error("service_does_not_exist", "The specified service does not exist as an installed service.");
  }
  ServiceLock lock(dir);
  VX_TRY(lock.status(dir));
  VX_ASSIGN_OR_RETURN(auto config, read_registration(dir, name));
  VX_TRY(change(config));
  return write_registration(dir, config);
}

Result<ServiceStatus> ServiceManager::query(std::string_view name) const {
  VX_TRY(config(name));
  const auto dir = service_dir(name);
  StoredStatus stored;
  {
    ServiceLock lock(dir);
    VX_TRY(lock.status(dir));
    VX_ASSIGN_OR_RETURN(auto read, read_status(dir));
    stored = reconcile(read);
  }
  ServiceStatus status;
  status.state = stored.state;
  status.pid = stored.pid;
  status.exit_code = stored.exit_code;
  if (stored.pid != 0) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(stored.pid) + "/exe", ec);
    if (!ec) status.executable = exe;
  }
  return status;
}

Status ServiceManager::start(std::string_view name, const fs::path& supervisor_program,
                             const std::vector<std::string>& supervisor_arguments, std::chrono::milliseconds wait) {
  VX_ASSIGN_OR_RETURN(auto config, this->config(name));
  const auto dir = service_dir(name);
  {
    ServiceLock lock(dir);
    VX_TRY(lock.status(dir));
    VX_ASSIGN_OR_RETURN(auto read, read_status(dir));
    auto stored = reconcile(read);
    if (stored.state != ServiceState::stopped) {
      return make_error("service_already_running", "An instance of the service is already running.");
    }
    // A supervisor waiting out a restart delay gives way to this start.
    if (stored.supervisor != 0 && process_alive(stored.supervisor)) ::kill(stored.supervisor, SIGKILL);
    stored = StoredStatus{};
    stored.state = ServiceState::start_pending;
    int error = 0;
    stored.supervisor = spawn_detached(supervisor_program, supervisor_arguments, kNoOutput, true, &error);
    if (stored.supervisor == 0) {
      return make_error("service_start_failed",
                        "cannot start the supervisor " + supervisor_program.string() + ": " + std::strerror(error));
    }
    VX_TRY(write_status(dir, stored));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    StoredStatus stored;
    {
      ServiceLock lock(dir);
      VX_TRY(lock.status(dir));
      VX_ASSIGN_OR_RETURN(auto read, read_status(dir));
      stored = reconcile(read);
    }
    if (stored.state == ServiceState::running) return ok_status();
    if (stored.state == ServiceState::stopped) {
      return make_error("service_start_failed",
                        "The service did not start: its process could not be run (error " +
                            std::to_string(stored.exit_code) + ").");
    }
    // Still pending past the wait: the manager reports the pending state.
    if (std::chrono::steady_clock::now() >= deadline) return ok_status();
    std::this_thread::sleep_for(20ms);
  }
}

Status ServiceManager::request_stop(std::string_view name) {
  VX_TRY(config(name));
  const auto dir = service_dir(name);
  pid_t pid = 0;
  {
    ServiceLock lock(dir);
    VX_TRY(lock.status(dir));
    VX_ASSIGN_OR_RETURN(auto read, read_status(dir));
    auto stored = reconcile(read);
    if (stored.state == ServiceState::stopped) {
      return make_error("service_not_active", "The service has not been started.");
    }
    stored.stop_requested = true;
    stored.state = ServiceState::stop_pending;
    pid = stored.pid;
    VX_TRY(write_status(dir, stored));
  }
  if (pid != 0) ::kill(pid, SIGTERM);
  return ok_status();
}

int ServiceManager::run_supervisor(std::string_view name) {
  const auto dir = service_dir(name);
  const pid_t self = ::getpid();
  QueuedEventWriter events(EventLog(event_log_folder_beside(state_dir_)));
  // Changes the status under the lock unless another supervisor took over.
  auto update = [&](const std::function<void(StoredStatus&)>& change) {
    ServiceLock lock(dir);
    if (!lock.status(dir).ok()) return false;
    auto read = read_status(dir);
    if (!read.ok()) return false;
    StoredStatus stored = std::move(read).value();
    if (stored.supervisor != self && stored.supervisor != 0) return false;
    stored.supervisor = self;
    change(stored);
    return write_status(dir, stored).ok();
  };
  for (;;) {
    auto config = read_registration(dir, name);
    std::vector<std::string> argv;
    if (config.ok()) argv = split_command_line(config->command_line);
    int error = ENOENT;
    pid_t child = 0;
    bool stop_first = false;
    if (!argv.empty() && !argv[0].empty() && argv[0][0] == '/') {
      if (!update([&](StoredStatus& s) { stop_first = s.stop_requested; })) return 1;
      if (!stop_first) {
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        child = spawn_detached(argv[0], args, kNoOutput, false, &error);
      }
    }
    const std::string event_name = event_name_of(config, name);
    if (child == 0) {
      update([&](StoredStatus& s) {
        s.state = ServiceState::stopped;
        s.pid = 0;
        s.exit_code = stop_first ? 0 : error;
        s.stop_requested = false;
        s.supervisor = 0;
      });
      if (!stop_first) {
        record_service_event(events, kEventServiceStartFailed, 2,
                             {{"param1", event_name}, {"param2", "%%" + std::to_string(error)}});
      }
      return stop_first ? 0 : 1;
    }
    bool running = false;
    bool keep = update([&](StoredStatus& s) {
      s.pid = child;
      if (s.stop_requested) {
        ::kill(child, SIGTERM);
      } else {
        s.state = ServiceState::running;
        running = true;
      }
    });
    if (!keep) ::kill(child, SIGTERM);
    if (keep && running) {
      record_service_event(events, kEventServiceStateChanged, 4, {{"param1", event_name}, {"param2", "running"}});
    }
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!keep) return 0;
    bool stopped_on_request = false;
    FailureAction action;
    std::uint32_t failures = 0;
    update([&](StoredStatus& s) {
      s.pid = 0;
      s.exit_code = code;
      s.state = ServiceState::stopped;
      if (s.stop_requested) {
        stopped_on_request = true;
        s.stop_requested = false;
        s.supervisor = 0;
        return;
      }
      const auto now = now_ms();
      // The stored time may be anything the file holds: compared, never
      // subtracted from, so no value of it overflows.
      if (config.ok() && s.failures > 0 &&
          s.last_failure_ms < now - static_cast<std::int64_t>(config->failure_reset_secs) * 1000) {
        s.failures = 0;
      }
      s.failures += 1;
      failures = s.failures;
      s.last_failure_ms = now;
      if (config.ok() && !config->failure_actions.empty()) {
        const auto& actions = config->failure_actions;
        action = actions[std::min<std::size_t>(s.failures - 1, actions.size() - 1)];
      }
      if (!action.restart) s.supervisor = 0;
    });
    if (stopped_on_request) {
      record_service_event(events, kEventServiceStateChanged, 4, {{"param1", event_name}, {"param2", "stopped"}});
      return 0;
    }
    // Ended without being asked: its exit code, then how often it has done so
    // and what the manager does about it.
    if (code != 0) {
      record_service_event(events, kEventServiceSpecificError, 2,
                           {{"param1", event_name}, {"param2", std::to_string(code)}});
    }
    if (action.restart) {
      record_service_event(events, kEventServiceCrashedWithAction, 2,
                           {{"param1", event_name},
                            {"param2", std::to_string(failures)},
                            {"param3", std::to_string(action.delay_ms)},
                            {"param4", "1"},
                            {"param5", "Restart the service"}});
    } else {
      record_service_event(events, kEventServiceCrashed, 2,
                           {{"param1", event_name}, {"param2", std::to_string(failures)}});
    }
    if (!action.restart) return 0;
    // Wait out the delay, giving way to a stop or a new start meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(action.delay_ms);
    bool go_on = true;
    while (go_on && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      ServiceLock lock(dir);
      auto stored = read_status(dir);
      if (!stored.ok() || stored->supervisor != self || stored->stop_requested) go_on = false;
    }
    if (!go_on) {
      update([&](StoredStatus& s) {
        s.stop_requested = false;
        s.supervisor = 0;
      });
      return 0;
    }
    if (!update([&](StoredStatus& s) { s.state = ServiceState::start_pending; })) return 0;
  }
}

ServiceControlOutput parse_service_control_output(std::string_view text) {
  ServiceControlOutput out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // "[SC] StartService FAILED 1056:"
    if (key == "[SC]") {
      std::string op, word, number;
      fields >> op >> word >> number;
      if (word == "FAILED" && !number.empty() && number.back() == ':') {
        number.pop_back();
        if (!number.empty() && number.size() <= 9 && number.find_first_not_of("0123456789") == std::string::npos) {
          out.error = std::stoi(number);
        }
      }
      continue;
    }
    std::string colon;
    fields >> colon;
    if (colon != ":") continue;
    std::string value;
    fields >> value;
    bool numeric = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
    if (key == "STATE" && numeric && !out.state) {
      out.state = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "PID" && numeric && !out.pid) {
      out.pid = static_cast<pid_t>(std::stol(value));
    } else if (key == "EXECUTABLE" && !out.executable) {
      std::string rest;
      std::getline(fields, rest);
      out.executable = value + rest;
    }
  }
  return out;
}

}  // namespace vx::platform
