// vantorix_demo: the newcomer's run of VantorixApp (scripts/run). Starts the
// demo's peers on loopback, runs the program as built with a state folder of
// its own, passes its transcript on and ends with the whole run's time and
// peak memory. See demo/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host/host_modules.h"
#include "demo/demo_peers.h"
#include "demo/program_run.h"

namespace vx::demo {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitSetup = 2;

constexpr std::string_view kUsage =
    "usage: vantorix_demo [--bundle FILE] [--service ENDPOINT] [--keep] [--program-folder DIR]\n"
    "  --bundle FILE        run this bundle instead of the demo road\n"
    "  --service ENDPOINT   use the desktop service at ENDPOINT instead of the stand-in\n"
    "  --keep               keep the state folder at the end\n"
    "  --program-folder DIR run the VantorixApp of DIR (default: the one built beside this program)\n";

struct Options {
  std::optional<fs::path> bundle;
  std::optional<std::string> service;
  bool keep = false;
  fs::path program_folder = VANTORIX_DEMO_PROGRAM_FOLDER;
};

std::optional<Options> read_options(int argc, char** argv, std::string& problem) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::optional<std::string> value;
    if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
    }
    const auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      problem = argument + " needs a value";
      return std::nullopt;
    };
    if (argument == "--keep" && !value) {
      options.keep = true;
    } else if (argument == "--bundle" || argument == "--service" || argument == "--program-folder") {
      auto text = take();
      if (!text) return std::nullopt;
      if (argument == "--bundle") options.bundle = fs::absolute(*text);
      if (argument == "--service") options.service = *text;
      if (argument == "--program-folder") options.program_folder = fs::absolute(*text);
    } else if (argument == "--help" || argument == "-h") {
      problem.clear();
      return std::nullopt;
    } else {
      problem = "unknown argument " + argument;
      return std::nullopt;
    }
  }
  return options;
}

void say(const std::string& line) {
  std::fprintf(stdout, "Vantorix demo: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

// The demo's own folder: every per-user folder the program and the peers use
// points inside it, so the run leaves nothing elsewhere.
class StateFolder {
 public:
  static Result<StateFolder> create() {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(temp != nullptr && *temp != '\0' ? temp : "/tmp") / "vantorix-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return make_error("demo_setup_failed", "cannot make the state folder " + pattern + ": " + std::strerror(errno));
    }
    StateFolder folder(pattern);
    for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "registry", "services",
                             "applications", "tmp"}) {
      std::error_code error;
      fs::create_directories(folder.path_ / name, error);
      if (error) return make_error("demo_setup_failed", "cannot make " + (folder.path_ / name).string());
    }
    fs::permissions(folder.path_ / "runtime", fs::perms::owner_all);
    return folder;
  }
  StateFolder(StateFolder&& other) noexcept : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}
  StateFolder& operator=(StateFolder&&) = delete;
  ~StateFolder() { end(); }
  // Removes the folder, unless kept; the destructor does it on every other way out.
  void end() {
    if (!path_.empty() && !kept_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
    path_.clear();
  }

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }

  // Set for this process, so the peers and the program inherit them.
  void point_environment_here() const {
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "runtime"},
        {"VANTORIX_REGISTRY_DIR", "registry"},
        {"VANTORIX_SERVICE_STATE_DIR", "services"},
        {"VANTORIX_SYSTEM_APPLICATIONS_DIR", "applications"},
        {"TMPDIR", "tmp"},
    };
    for (const auto& [variable, name] : folders) ::setenv(variable, (path_ / name).c_str(), 1);
    // Headless: no session bus of the desktop is reached.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  explicit StateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  bool kept_ = false;
};

// What a deployment puts beside VantorixApp; a bundle of one's own gets a
// program folder of its own with these and that bundle.
const std::string_view kProgramFiles[] = {"VantorixApp",
                                          "module_host_bridge.js",
                                          "vantorix-service-control",
                                          "Vantorix-installer-helper-x64.exe",
                                          "Vantorix-installer-helper-arm64.exe",
                                          "Vantorix-service.exe",
                                          host::kChannelMarker,
                                          "resources"};

Result<fs::path> program_folder_with(const fs::path& from, const fs::path& bundle, const fs::path& into) {
  std::error_code error;
  if (!fs::is_regular_file(bundle, error)) return make_error("demo_setup_failed", "no bundle at " + bundle.string());
  fs::create_directories(into / "Bundle", error);
  for (const std::string_view name : kProgramFiles) {
    const fs::path source = from / name;
    if (!fs::exists(source, error)) continue;
    // Links where the folders share a file system; the program is large.
    fs::copy(source, into / name, fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
    if (error) {
      error.clear();
      fs::copy(source, into / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    }
    if (error) return make_error("demo_setup_failed", "cannot copy " + source.string() + ": " + error.message());
  }
  fs::copy_file(bundle, into / "Bundle" / "index.windows.bundle", error);
  if (error) return make_error("demo_setup_failed", "cannot copy " + bundle.string() + ": " + error.message());
  return into;
}

// The peers' own output (the stand-in's "listening" line, a traceback) goes to
// a log in the state folder instead of into the transcript.
class OutputInto {
 public:
  explicit OutputInto(const fs::path& log)
      : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)),
        log_(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    std::fflush(nullptr);
    if (log_ < 0) return;
    ::dup2(log_, STDOUT_FILENO);
    ::dup2(log_, STDERR_FILENO);
  }
  ~OutputInto() {
    std::fflush(nullptr);
    if (out_ >= 0) ::dup2(out_, STDOUT_FILENO);
    if (err_ >= 0) ::dup2(err_, STDERR_FILENO);
    for (int fd : {out_, err_, log_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OutputInto(const OutputInto&) = delete;
  OutputInto& operator=(const OutputInto&) = delete;

 private:
  int out_;
  int err_;
  int log_;
};

std::string describe_peers(const DemoPeers& peers) {
  std::string lines;
  for (const auto& line : peers.lines()) {
    if (!lines.empty()) lines += ", ";
    lines += line.name + " :" + std::to_string(line.port) + (line.listening ? "" : " (closed)");
  }
  return "on loopback: backend " + peers.backend_url() + " with the demo answers, " +
         (peers.stand_in_service() ? "the stand-in desktop service" : "your desktop service at " + peers.service_endpoint()) +
         ", lines " + lines;
}

// A signal that came while the demo was getting ready, or 0.
int pending_signal(int signal_fd) {
  signalfd_siginfo info{};
  return ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo)
                                                                                      : 0;
}

// Transcript lines of a road: " 3/12 name ..."; a failed step says FAILED.
const std::regex kStepLine(R"(^ *(\d+)/(\d+) \S+ .*)");
const std::regex kFailedStep(R"(^ *\d+/\d+ \S+ +[0-9]+ ms  FAILED .*)");

int run_demo(const Options& options, int signal_fd) {
  auto made = StateFolder::create();
  if (!made.ok()) {
    say(made.error().message);
    return kExitSetup;
  }
  StateFolder state = std::move(made).value();
  if (options.keep) state.keep();
  say("state folder " + state.path().string() +
      (options.keep ? " (kept at the end)" : " (removed at the end; --keep keeps it)"));
  state.point_environment_here();

  const fs::path peers_log = state.path() / "peers.log";
  auto peers = [&] {
    const OutputInto into(peers_log);
    return DemoPeers::start(options.service);
  }();
  if (!peers.ok()) {
    say("the peers did not start: " + peers.error().message + "; what they said:");
    std::fputs(testing::read_text_file(peers_log).c_str(), stdout);
    return kExitSetup;
  }
  say(describe_peers(**peers));
  ::setenv("VANTORIX_DEMO_BACKEND", (*peers)->backend_url().c_str(), 1);
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", (*peers)->service_endpoint().c_str(), 1);
  const std::string proxy_ports =
      std::to_string(testing::free_tcp_port()) + "," + std::to_string(testing::free_tcp_port());
  ::setenv("VANTORIX_DEMO_PROXY_PORTS", proxy_ports.c_str(), 1);

  fs::path program_folder = options.program_folder;
  if (options.bundle) {
    auto folder = program_folder_with(options.program_folder, *options.bundle, state.path() / "program");
    if (!folder.ok()) {
      say(folder.error().message);
      return kExitSetup;
    }
    program_folder = *folder;
    say("VantorixApp runs the bundle " + options.bundle->string());
  }

  if (const int signal = pending_signal(signal_fd); signal != 0) {
    say("interrupted (" + std::string(strsignal(signal)) + ") before VantorixApp started");
    return 128 + signal;
  }

  bool failed = false;
  bool finished = false;
  ProgramRunOptions run;
  run.program = program_folder / "VantorixApp";
  run.signal_fd = signal_fd;
  run.on_output = [&](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    std::smatch step;
    if (std::regex_match(line, kFailedStep)) {
      failed = true;
    } else if (std::regex_match(line, step, kStepLine) && step[1] == step[2]) {
      finished = true;
    }
  };
  run.on_error = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  auto outcome = run_program(run);
  (*peers)->stop();
  if (!outcome.ok()) {
    say(outcome.error().message);
    return kExitSetup;
  }

  const auto& peaks = outcome->peaks;
  std::string memory = "peak memory " + mib(total_peak(peaks));
  if (!peaks.empty()) {
    std::string parts;
    for (const auto& peak : peaks) parts += (parts.empty() ? "" : ", ") + peak.name + " " + mib(peak.bytes);
    memory += " (" + parts + ")";
  }
  const std::string timing = seconds(outcome->elapsed) + " from VantorixApp's start to its exit, " + memory;
  const std::string folder_end = state.kept() ? "; state folder kept: " + state.path().string() : "";
  // Gone before the last line, which says how the run went.
  state.end();
  if (outcome->interrupted_by != 0) {
    say("interrupted (" + std::string(strsignal(outcome->interrupted_by)) + ") after " + timing + folder_end);
    return 128 + outcome->interrupted_by;
  }
  // The demo road says when it is through; a bundle of one's own may not.
  const bool complete = options.bundle ? true : finished;
  if (!outcome->exited || outcome->exit_code != 0 || failed || !complete) {
    const std::string why = !outcome->exited   ? "VantorixApp ended by " + std::string(strsignal(outcome->signal))
                            : outcome->exit_code != 0 ? "VantorixApp exited with " + std::to_string(outcome->exit_code)
                            : failed               ? "a step failed"
                                                   : "the road ended before its last step";
    say("failed: " + why + "; " + timing + folder_end);
    return kExitFailed;
  }
  say("done in " + timing + folder_end);
  return 0;
}

// Whatever is left in the worker's session once it has ended (only a worker
// killed outright leaves anything): a session's number stays taken while a
// process is in it, so these are the demo's.
void end_session(pid_t session) {
  for (const pid_t pid : all_processes()) {
    const auto ids = process_ids(pid);
    if (ids && ids->session == session) ::kill(pid, SIGKILL);
  }
}

// The demo runs in a session of its own, away from the terminal, so a Ctrl-C
// reaches only this process, which hands it on; the program then closes in
// order while its peers still answer, and only then are the peers ended.
int supervise(pid_t worker) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(worker, &status, WNOHANG);
    if (ended == worker) {
      end_session(worker);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    siginfo_t info{};
    if (::sigwaitinfo(&signals, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) ::kill(worker, info.si_signo);
  }
}

int main_of(int argc, char** argv) {
  std::string problem;
  auto options = read_options(argc, argv, problem);
  if (!options) {
    std::fputs(problem.empty() ? "" : (problem + "\n").c_str(), stderr);
    std::fputs(std::string(kUsage).c_str(), problem.empty() ? stdout : stderr);
    return problem.empty() ? 0 : kExitSetup;
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    std::perror("fork");
    return kExitSetup;
  }
  if (worker > 0) return supervise(worker);

  ::setsid();
  // The worker ends in order, as on a Ctrl-C, when the terminal side goes away.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return kExitSetup;
  sigdelset(&signals, SIGCHLD);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    std::perror("signalfd");
    return kExitSetup;
  }
  const int code = run_demo(*options, signal_fd);
  ::close(signal_fd);
  return code;
}

}  // namespace
}  // namespace vx::demo

int main(int argc, char** argv) { return vx::demo::main_of(argc, argv); }
