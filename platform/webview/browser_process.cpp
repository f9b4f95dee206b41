/*
 * Runs headless browsers, one per user data folder, and speaks the DevTools protocol with them
 * over two pipes. open finds, awaits or starts the browser of a folder; start_process forks it and
 * hands it to the waiting callers once its first reply arrives. After that send_call writes
 * commands, while read_loop and dispatch match replies by id and events by session. handle_exit is
 * where a spawned browser ends, whatever the cause. Browser state and the registry belong to the
 * engine_io() thread: call, listen, unlisten, acquire and release post to it, but open touches the
 * registry directly and so must run there.
 */
#include "platform/webview/browser_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"

extern char** environ;

namespace vx::platform::webview {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "webview_engine";
// How long a browser may take to close by itself after its last user let go, before it is killed.
constexpr std::chrono::seconds kCloseGrace{3};

// Counts browsers from a successful spawn until they are reaped; atomic because
// running_browser_count reads it from other threads.
std::atomic<std::size_t> g_running{0};

// Browsers still running when the program ends (a page left open, a browser
// inside its close grace) die with it through their parent-death signal,
// before they remove what they made in their temporary folders. The program's
// exit kills them and removes those folders. Any thread.
struct ExitSweep {
  std::mutex mutex;
  // Process id to temporary folder, for browsers that are spawned and not yet reaped.
  std::map<pid_t, std::filesystem::path> running;
};

ExitSweep& exit_sweep() {
  // The first use registers the exit handler, once. The object is never deleted, so it is still
  // there when that handler runs.
  static auto* sweep = [] {
    auto* made = new ExitSweep;
    std::atexit(&end_running_browsers);
    return made;
  }();
  return *sweep;
}

}  // namespace

void end_running_browsers() {
  auto& shared = exit_sweep();
  std::lock_guard lock(shared.mutex);
  for (const auto& [pid, folder] : shared.running) {
    ::kill(pid, SIGKILL);
    // Errors are ignored so that one folder that cannot be removed does not keep the sweep from
    // the rest.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // An emptied table makes a second call, such as the one at exit after an explicit one, do
  // nothing.
  shared.running.clear();
}

namespace {

void sweep_at_exit(pid_t pid, const std::filesystem::path& folder) {
  auto& shared = exit_sweep();
  std::lock_guard lock(shared.mutex);
  shared.running[pid] = folder;
}

void reaped(pid_t pid) {
  auto& shared = exit_sweep();
  std::lock_guard lock(shared.mutex);
  // The entry must go once the process is reaped: the system may then give the same id to another
  // process, which the sweep would kill.
  shared.running.erase(pid);
}

struct EngineIo {
  asio::io_context context{1};
  // Keeps run() from returning while no work is queued, for example before the first browser.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  EngineIo() {
    // Started in the constructor's body, when the context and the guard already exist. It is
    // detached and nobody joins it, which works because engine_io() never destroys this object.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "vx-webview-io");
      context.run();
    });
    thread.detach();
  }
};

EngineError engine_error(std::int32_t code, std::string message) { return EngineError{code, std::move(message)}; }

std::mutex g_options_mutex;
// Runs while the program's globals are set up, so the log variable is read once and later changes
// to the environment have no effect.
EngineOptions initial_options() {
  EngineOptions options;
  if (const char* log = std::getenv("VANTORIX_BROWSER_LOG"); log != nullptr) options.browser_log = log;
  return options;
}
EngineOptions g_options = initial_options();

}  // namespace

void set_engine_options(EngineOptions options) {
  std::lock_guard lock(g_options_mutex);
  // Replaces every option, including a log path taken from the environment; to change one field,
  // start from engine_options().
  g_options = std::move(options);
}

EngineOptions engine_options() {
  // Returns a copy, so callers read it without the lock. A browser start uses one such copy
  // throughout, while call() asks again for its timeout each time.
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

std::filesystem::path find_browser_program() {
  // A path from the environment wins and is not checked here; spawn_browser reports it if it
  // cannot be executed.
  if (const char* chosen = std::getenv("VANTORIX_BROWSER"); chosen != nullptr && *chosen != '\0') return chosen;
  // The binary itself: Debian's launcher script only adds flags of its own.
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  // Returned although nothing executable was found, so that the error from spawn_browser has a
  // path to name.
  return "/usr/lib/chromium/chromium";
}

std::size_t running_browser_count() { return g_running.load(); }

asio::io_context& engine_io() {
  // Never destroyed: browsers and calls may be pending while the process ends.
  static auto* io = new EngineIo;
  return io->context;
}

namespace {

// Starting becomes running with the first good reply, running becomes closing when the last user
// lets go, and handle_exit moves any of them to exited. Nothing leads back: a closing browser is
// not revived, and an open for its folder waits for a new one.
enum class ProcessState { kStarting, kRunning, kClosing, kExited };

// The browsers by user-data folder (io thread only).
struct Registry {
  // The strong reference keeps a browser's object alive while it is registered, even when no
  // caller holds it.
  std::map<std::string, std::shared_ptr<BrowserProcess>> processes;
  // Opens that wait for a closing browser of their folder to end.
  std::map<std::string, std::vector<std::function<void()>>> after_exit;
};

Registry& registry() {
  static auto* shared = new Registry;
  return *shared;
}

}  // namespace

// The part of a browser that only the io thread may touch. Pending handlers hold the owning
// BrowserProcess, so this object outlives them.
struct BrowserProcess::Impl {
  explicit Impl(asio::io_context& io) : input(io), output(io), exit_watch(io), close_timer(io) {}

  ProcessState state = ProcessState::kStarting;
  // Above zero only while there is a child to reap; back to -1 afterwards, so that no later kill
  // can hit a reused id.
  pid_t pid = -1;
  asio::posix::stream_descriptor input;   // we write commands
  asio::posix::stream_descriptor output;  // we read answers and events
  asio::posix::stream_descriptor exit_watch;
  asio::steady_timer close_timer;
  // Commands in sending order. The front one stays in place while it is being written, because the
  // write reads from its memory; adding at the back of a deque does not move it.
  std::deque<std::string> writes;
  bool writing = false;
  std::array<char, 64 * 1024> buffer{};
  DevToolsFrameSplitter splitter;
  std::uint64_t next_id = 0;
  // A call that waits for its reply. Whoever ends it, be it the reply, the timer or the browser's
  // exit, takes it out of the map first, so done runs once.
  struct Pending {
    std::function<void(EngineResult<DevToolsJson>)> done;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<std::uint64_t, Pending> pending;
  struct Listener {
    std::string session;
    EventHandler handler;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 0;
  // Callers that hold the browser; reaching zero while it runs closes it.
  int users = 0;
  // Callbacks of the opens that arrived before the browser was ready.
  std::vector<std::function<void(EngineResult<std::shared_ptr<BrowserProcess>>)>> waiters;
  std::optional<EngineError> start_failure;
  // The browser's TMPDIR, a folder of its own: a browser killed at the end
  // of its grace leaves its singleton and shared-memory folders there, and
  // the folder goes when the browser is reaped.
  std::filesystem::path temp_folder;
};

BrowserProcess::BrowserProcess(std::filesystem::path folder, std::vector<std::string> arguments)
    : folder_(std::move(folder)), arguments_(std::move(arguments)), impl_(std::make_unique<Impl>(engine_io())) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
BrowserProcess::~BrowserProcess() = default;

namespace {

// Plain descriptors with no owner of their own; the caller must take them over. pidfd is -1 when
// the system could not give one.
struct Spawned {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int pidfd = -1;
};

// Checks the program, builds arguments and environment, opens the pipes and forks. Everything that
// allocates comes before the fork, because in a program with several threads the child could find
// the allocator's lock held forever. A failing exec is not reported here: the child exits with 127
// and the parent sees its pipe close.
Result<Spawned, EngineError> spawn_browser(const std::filesystem::path& program, const std::filesystem::path& folder,
                                           const std::vector<std::string>& user_arguments,
                                           const std::filesystem::path& log, const std::filesystem::path& temp) {
  if (::access(program.c_str(), X_OK) != 0) {
    return engine_error(kErrorFileNotFound, "no browser program at " + program.string());
  }
  std::vector<std::string> texts{program.string(),
                                 "--headless",
                                 "--remote-debugging-pipe",
                                 "--disable-gpu",
                                 "--no-first-run",
                                 "--no-default-browser-check",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--disable-default-apps",
                                 "--disable-breakpad",
                                 "--password-store=basic",
                                 "--use-mock-keychain",
                                 "--noerrdialogs",
                                 // Nothing of the browser's own goes out through a page's route:
                                 // no clock queries, updates, sign-in checks or reports.
                                 "--disable-extensions",
                                 "--disable-component-extensions-with-background-pages",
                                 "--disable-client-side-phishing-detection",
                                 "--disable-domain-reliability",
                                 "--metrics-recording-only",
                                 "--no-pings",
                                 "--allow-browser-signin=false",
                                 "--disable-features=NetworkTimeServiceQuerying,MediaRouter,OptimizationHints,Translate,"
                                 "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
                                 "--user-data-dir=" + folder.string()};
  // The sandbox needs a user without root's rights; as root it cannot start.
  if (::geteuid() == 0) texts.push_back("--no-sandbox");
  bool proxied = false;
  for (const auto& argument : user_arguments) {
    if (argument.starts_with("--proxy-server=")) proxied = true;
  }
  // With a proxy, WebRTC must not send UDP around it (an address leak).
  if (proxied) texts.push_back("--webrtc-ip-handling-policy=disable_non_proxied_udp");
  for (const auto& argument : user_arguments) texts.push_back(argument);
  texts.push_back("about:blank");
  std::vector<char*> argv;
  // argv borrows the strings' memory, so texts must not change from here on; the final null ends
  // the list for execve.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The program's environment with TMPDIR naming the browser's own folder,
  // made before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> variables{"TMPDIR=" + temp.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited TMPDIR is left out, as the new one already heads the list. Seven characters
    // include the equals sign, so "TMPDIR=/tmp" is dropped while "TMPDIRS=x" stays.
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) variables.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int to_browser[2];
  int from_browser[2];
  // Close-on-exec keeps these ends out of other programs this process starts. The copies dup2
  // makes at 3 and 4 do not carry the flag, so the browser keeps those.
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return engine_error(hresult_from_errno(errno), "pipe2 failed");
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int saved = errno;
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return engine_error(hresult_from_errno(saved), "pipe2 failed");
  }
  int log_fd = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A log that cannot be opened costs the output, not the browser.
  if (log_fd < 0) log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, its death signal will never come; a changed parent id
    // shows that. The signal is tied to the thread that forked, here the io thread, which lasts as
    // long as the program.
    if (::getppid() != parent) ::_exit(1);
    // The signal mask survives both fork and exec, so signals blocked in the io thread would stay
    // blocked in the browser.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Moves both pipe ends to 10 or above, out of the way of the targets 0 to 4. If the answer end
    // were descriptor 3, copying the command end onto 3 would destroy it before it reached 4.
    int command_fd = ::fcntl(to_browser[0], F_DUPFD, 10);
    int answer_fd = ::fcntl(from_browser[1], F_DUPFD, 10);
    if (command_fd < 0 || answer_fd < 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::dup2(command_fd, 3);
    ::dup2(answer_fd, 4);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Taken before the closes below; it has a meaning only if the fork failed.
  int saved = errno;
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) {
    ::close(to_browser[1]);
    ::close(from_browser[0]);
    return engine_error(hresult_from_errno(saved), std::string("fork failed: ") + std::strerror(saved));
  }
  ::fcntl(to_browser[1], F_SETFL, O_NONBLOCK);
  ::fcntl(from_browser[0], F_SETFL, O_NONBLOCK);
  // This descriptor becomes readable when the process ends. If the call fails, the browser still
  // runs, and its end is noticed through the output pipe.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Spawned{pid, to_browser[1], from_browser[0], pidfd};
}

}  // namespace

// The io-thread half: all of these run on engine_io().
namespace {

// The handlers in these functions capture process beside the reference to impl. The shared pointer
// is what keeps that reference valid until the handler has run.
void read_loop(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl);
void watch_exit(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl);
void write_next(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl);
void handle_exit(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl);

void dispatch(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl, std::string_view text) {
  if (log::enabled(log::Level::kTrace)) log::trace(kLogTarget, "from the browser", {{"message", std::string(text.substr(0, 400))}});
  auto parsed = parse_devtools_message(text);
  // A message that cannot be parsed is logged and skipped; the browser and its other calls go on.
  if (!parsed.ok()) {
    log::warn(kLogTarget, "refused a message from the browser", {{"reason", parsed.error().message}});
    return;
  }
  auto& message = parsed.value();
  if (message.kind == DevToolsMessage::Kind::kReply) {
    auto found = impl.pending.find(message.id);
    if (found == impl.pending.end()) return;  // timed out already
    // The call leaves the map before done runs, as done may send new calls that change the map. A
    // timer that had already fired finds the id gone and returns.
    auto done = std::move(found->second.done);
    if (found->second.timer) found->second.timer->cancel();
    impl.pending.erase(found);
    if (message.error_code) {
      done(engine_error(hresult_from_devtools_error(*message.error_code), message.error_message));
    } else {
      done(std::move(message.result));
    }
    return;
  }
  // A handler may add or remove listeners: walk a copy.
  std::vector<EventHandler> handlers;
  for (auto& [token, listener] : impl.listeners) {
    // Sessions must match exactly, so a listener hears its own session and no other.
    if (listener.session == message.session_id) handlers.push_back(listener.handler);
  }
  for (auto& handler : handlers) handler(message.session_id, message.method, message.params);
  (void)process;
}

void read_loop(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  // One read is outstanding at a time, as every read fills the same buffer. The next starts after
  // the splitter has consumed this one.
  impl.output.async_read_some(asio::buffer(impl.buffer), [process, &impl](const boost::system::error_code& error,
                                                                         std::size_t count) {
    if (error) {
      // handle_exit closed the descriptor and has done the rest.
      if (error == asio::error::operation_aborted) return;
      // Asked to close, the browser shuts the pipe before it has finished
      // writing its profile and removing its singleton files from the
      // temporary folder: its exit (or the grace timer) ends it, not a kill now.
      if (impl.state == ProcessState::kClosing && impl.exit_watch.is_open()) return;
      // Elsewhere the end of the pipe counts as the end of the browser. That includes a closing
      // browser without a pid descriptor, where no exit watch would report it.
      handle_exit(process, impl);
      return;
    }
    // A message (up to the limit) that memory cannot hold or read is dropped
    // like an overlong one: a fault here would end this thread, and with it
    // the program. A command whose answer it was ends at its own deadline.
    impl.splitter.feed(
        std::string_view(impl.buffer.data(), count),
        [&](std::string_view text) {
          try {
            dispatch(process, impl, text);
          } catch (const std::bad_alloc&) {
            log::warn(kLogTarget, "dropped a browser message that memory cannot hold");
          }
        },
        [] { log::warn(kLogTarget, "dropped a browser message longer than the limit or than memory holds"); });
    // A reply handled above may already have ended the browser. This read then fails on the closed
    // descriptor, and handle_exit returns at once because of the state.
    read_loop(process, impl);
  });
}

void write_next(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  // Only one write runs at a time, since two could mix their bytes in the pipe. Each finished
  // write starts the next.
  if (impl.writing || impl.writes.empty() || !impl.input.is_open()) return;
  impl.writing = true;
  asio::async_write(impl.input, asio::buffer(impl.writes.front()),
                    [process, &impl](const boost::system::error_code& error, std::size_t) {
                      impl.writing = false;
                      if (error) {
                        // The queued commands are dropped without an answer here; their calls end
                        // through their timers or through handle_exit.
                        impl.writes.clear();
                        return;
                      }
                      impl.writes.pop_front();
                      write_next(process, impl);
                    });
}

void fail_pending(BrowserProcess::Impl& impl, const EngineError& error) {
  // Moved out first, because a callback may make a new call. By then the state is exited, so
  // send_call refuses it at once instead of adding to the map.
  auto pending = std::move(impl.pending);
  impl.pending.clear();
  for (auto& [id, call] : pending) {
    if (call.timer) call.timer->cancel();
    call.done(error);
  }
}

void finish_start(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl,
                  std::optional<EngineError> failure) {
  // Answers every waiting open in order of arrival. On success each one is counted as a user
  // before its callback: two opens during the start leave users at 2 and need two releases.
  auto waiters = std::move(impl.waiters);
  impl.waiters.clear();
  for (auto& waiter : waiters) {
    if (failure) {
      waiter(*failure);
    } else {
      impl.users += 1;
      waiter(process);
    }
  }
  // Nobody took it (every waiter went away): close it again.
  if (!failure && impl.users == 0) {
    // release() takes one user away again, so the count has to be 1 for it to reach zero and close
    // the browser.
    impl.users = 1;
    process->release();
  }
}

void remove_temp_folder(BrowserProcess::Impl& impl) {
  if (impl.temp_folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(impl.temp_folder, ignored);
  // An empty path marks the folder as gone and makes a second call harmless.
  impl.temp_folder.clear();
}

void reap(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  // Blocks until the child has ended, so the caller kills it first. The temporary folder goes only
  // after the wait, when the browser can no longer write into it. Without a child this does
  // nothing.
  if (impl.pid <= 0) return;
  int status = 0;
  ::waitpid(impl.pid, &status, 0);
  reaped(impl.pid);
  impl.pid = -1;
  remove_temp_folder(impl);
  g_running -= 1;
  (void)process;
}

void handle_exit(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  // The closed pipe, the pid descriptor, the grace timer and a failed start all lead here, and the
  // first one does the work. The state is set before any callback runs, so nested calls return and
  // new commands are refused.
  if (impl.state == ProcessState::kExited) return;
  // Remembered before the state is overwritten, because the waiters still need an answer if the
  // browser never became ready.
  const bool starting = impl.state == ProcessState::kStarting;
  impl.state = ProcessState::kExited;
  impl.close_timer.cancel();
  boost::system::error_code ignored;
  impl.input.close(ignored);
  impl.output.close(ignored);
  impl.exit_watch.close(ignored);
  // The child has not been reaped yet, so its id cannot belong to another process, even if it
  // ended already.
  if (impl.pid > 0) ::kill(impl.pid, SIGKILL);
  reap(process, impl);
  fail_pending(impl, engine_error(hresult(0x8007042B), "the browser process ended"));
  // Comes after fail_pending, which also ends the first getVersion call. That callback sees a
  // state other than starting and returns, so the waiters are answered once, from here, with the
  // recorded reason if there is one.
  if (starting) finish_start(process, impl, impl.start_failure.value_or(engine_error(kEFail, "the browser did not start")));
  std::vector<EventHandler> handlers;
  for (auto& [token, listener] : impl.listeners) handlers.push_back(listener.handler);
  // An event made here, not one from the browser. It goes to every listener whatever its session,
  // as all sessions end together.
  for (auto& handler : handlers) handler("", "Engine.browserExited", DevToolsJson::object());
  auto& shared = registry();
  const auto key = process->folder().string();
  // Removes the entry only if it is this browser's, so that a successor under the same folder
  // stays registered.
  if (auto found = shared.processes.find(key); found != shared.processes.end() && found->second == process) {
    shared.processes.erase(found);
  }
  if (auto waiting = shared.after_exit.find(key); waiting != shared.after_exit.end()) {
    // Taken out before they run, since an open may queue itself again. Of three waiting opens with
    // equal arguments, the first starts the new browser and the other two join it as waiters.
    auto opens = std::move(waiting->second);
    shared.after_exit.erase(waiting);
    // Later, not inside this handler: readiness already gathered for the
    // descriptors just closed must not reach the new process's ones.
    for (auto& open : opens) asio::post(engine_io(), std::move(open));
  }
}

// The pid descriptor said the browser ended; believe it only when it has.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOHANG answers 0 with si_pid 0 while the child still runs, hence the zeroed struct and the
  // second test. WNOWAIT leaves the child unreaped, so that reap can still collect it.
  return pid <= 0 || (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0);
}

void watch_exit(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  impl.exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                             [process, &impl](const boost::system::error_code& error) {
                               if (error || impl.state == ProcessState::kExited) return;
                               if (has_exited(impl.pid)) return handle_exit(process, impl);
                               // A wake without an exit just waits again.
                               watch_exit(process, impl);
                             });
}

void send_call(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl, std::string session,
               std::string method, DevToolsJson params, std::chrono::milliseconds timeout,
               std::function<void(EngineResult<DevToolsJson>)> done) {
  // Here done runs before send_call returns, so callers must be ready for an answer from inside
  // the call.
  if (impl.state == ProcessState::kExited || !impl.input.is_open()) {
    done(engine_error(hresult(0x8007042B), "the browser process ended"));
    return;
  }
  const auto id = ++impl.next_id;
  auto timer = std::make_unique<asio::steady_timer>(engine_io());
  timer->expires_after(timeout);
  timer->async_wait([process, &impl, id, method](const boost::system::error_code& error) {
    // An error means the timer was cancelled, because the reply came or the browser ended.
    if (error) return;
    auto found = impl.pending.find(id);
    if (found == impl.pending.end()) return;
    auto late = std::move(found->second.done);
    // With the id gone, dispatch ignores a late reply. The command itself is not withdrawn and the
    // browser may still carry it out.
    impl.pending.erase(found);
    log::warn(kLogTarget, "a browser call timed out", {{"method", method}});
    late(engine_error(kErrorTimeout, "the browser did not answer " + method + " in time"));
  });
  // Registered before the write starts, so a reply always finds its entry.
  impl.pending.emplace(id, BrowserProcess::Impl::Pending{std::move(done), std::move(timer)});
  impl.writes.push_back(devtools_command(id, method, params, session));
  if (log::enabled(log::Level::kTrace)) log::trace(kLogTarget, "to the browser", {{"message", impl.writes.back().substr(0, 400)}});
  write_next(process, impl);
}

void start_process(const std::shared_ptr<BrowserProcess>& process, BrowserProcess::Impl& impl) {
  auto options = engine_options();
  auto program = options.browser.empty() ? find_browser_program() : options.browser;
  std::error_code made;
  std::filesystem::create_directories(process->folder(), made);
  if (made) {
    impl.start_failure = engine_error(hresult_from_errno(made.value()), "cannot create the user data folder " +
                                                                             process->folder().string());
    impl.state = ProcessState::kExited;
    finish_start(process, impl, impl.start_failure);
    return;
  }
  std::error_code no_base;
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(no_base) / "vx-browser-XXXXXX").string();
  if (no_base || ::mkdtemp(pattern.data()) == nullptr) {
    // If the base folder could not be found, mkdtemp was not called and errno says nothing about
    // this failure.
    const int saved = no_base ? no_base.value() : errno;
    impl.start_failure = engine_error(hresult_from_errno(saved), "cannot create the browser's temporary folder " + pattern);
    impl.state = ProcessState::kExited;
    finish_start(process, impl, impl.start_failure);
    return;
  }
  impl.temp_folder = pattern;
  auto spawned = spawn_browser(program, process->folder(), process->arguments(), options.browser_log, impl.temp_folder);
  if (!spawned.ok()) {
    // No process exists yet, so reap would not remove the folder.
    remove_temp_folder(impl);
    impl.state = ProcessState::kExited;
    finish_start(process, impl, spawned.error());
    return;
  }
  g_running += 1;
  impl.pid = spawned->pid;
  // Recorded right after the fork, so a program that ends during the start still cleans up this
  // browser.
  sweep_at_exit(impl.pid, impl.temp_folder);
  // From here the stream descriptors own the pipe ends, and closing them in handle_exit closes the
  // pipes.
  impl.input.assign(spawned->input);
  impl.output.assign(spawned->output);
  if (spawned->pidfd >= 0) {
    impl.exit_watch.assign(spawned->pidfd);
    watch_exit(process, impl);
  }
  read_loop(process, impl);
  // Any first answer proves that the browser reads its pipe. The command waits in the pipe until
  // then, under the start timeout, not the usual one for calls.
  send_call(process, impl, "", "Browser.getVersion", DevToolsJson::object(), options.start_timeout,
            [process, &impl](EngineResult<DevToolsJson> answer) {
              // The browser ended meanwhile and handle_exit is answering the waiters.
              if (impl.state != ProcessState::kStarting) return;
              if (!answer.ok()) {
                impl.start_failure = answer.error().hresult == kErrorTimeout
                                         ? engine_error(kErrorTimeout, "the browser did not start in time")
                                         : answer.error();
                // Stops the unready browser and passes start_failure on to the waiters.
                handle_exit(process, impl);
                return;
              }
              // Set before finish_start, because release() closes only a running browser.
              impl.state = ProcessState::kRunning;
              auto ignore = [](EngineResult<DevToolsJson>) {};
              auto timeout = engine_options().call_timeout;
              // Queued before the waiters get the browser. Commands are written in order, so these
              // two reach it ahead of any command of theirs.
              send_call(process, impl, "", "Target.setDiscoverTargets", DevToolsJson{{"discover", true}}, timeout, ignore);
              // Downloads never reach the disk; the views are told and refuse them.
              send_call(process, impl, "", "Browser.setDownloadBehavior",
                        DevToolsJson{{"behavior", "deny"}, {"eventsEnabled", true}}, timeout, ignore);
              finish_start(process, impl, std::nullopt);
            });
}

}  // namespace

void BrowserProcess::open(const std::filesystem::path& folder, std::vector<std::string> arguments,
                          std::function<void(EngineResult<std::shared_ptr<BrowserProcess>>)> done) {
  auto& shared = registry();
  const auto key = folder.string();
  if (auto found = shared.processes.find(key); found != shared.processes.end()) {
    auto process = found->second;
    auto& impl = *process->impl_;
    if (impl.state == ProcessState::kClosing) {
      // Queued as a fresh open with its own copies, so the check of the arguments is made against
      // whatever browser then holds the folder.
      shared.after_exit[key].push_back([folder, arguments, done] { open(folder, arguments, done); });
      return;
    }
    // Arguments apply to a whole process, so sharing needs the same list in the same order;
    // {"--a", "--b"} does not match {"--b", "--a"}.
    if (process->arguments() != arguments) {
      done(engine_error(kErrorInvalidState, "the user data folder is in use by a browser with other arguments"));
      return;
    }
    if (impl.state == ProcessState::kStarting) {
      impl.waiters.push_back(std::move(done));
      return;
    }
    // The caller is counted before it gets the browser and owes one release() for it. done runs
    // before open returns.
    impl.users += 1;
    done(process);
    return;
  }
  auto process = std::make_shared<BrowserProcess>(folder, std::move(arguments));
  // Registered before the start, so opens that arrive meanwhile find it and wait instead of
  // launching a second browser on the folder.
  shared.processes[key] = process;
  // Must come before start_process, which may fail at once and then answers only the waiters it
  // finds.
  process->impl_->waiters.push_back(std::move(done));
  start_process(process, *process->impl_);
}

void BrowserProcess::call(std::string session, std::string method, DevToolsJson params,
                          std::function<void(EngineResult<DevToolsJson>)> done) {
  // Holding self keeps the browser object alive until the task has run. done is called on the io
  // thread.
  asio::post(engine_io(), [self = shared_from_this(), session = std::move(session), method = std::move(method),
                           params = std::move(params), done = std::move(done)]() mutable {
    send_call(self, *self->impl_, std::move(session), std::move(method), std::move(params),
              engine_options().call_timeout, std::move(done));
  });
}

std::uint64_t BrowserProcess::listen(std::string session, EventHandler handler) {
  // Tokens are handed out at once; the listener takes effect on the io thread
  // before any later call's answer could be dispatched.
  static std::atomic<std::uint64_t> next{0};
  const auto token = ++next;
  asio::post(engine_io(), [self = shared_from_this(), token, session = std::move(session),
                           handler = std::move(handler)]() mutable {
    self->impl_->listeners.emplace(token, Impl::Listener{std::move(session), std::move(handler)});
  });
  return token;
}

void BrowserProcess::unlisten(std::uint64_t token) {
  // Takes effect when the io thread gets to it, so the handler may still run after this returns.
  // An unknown token is ignored.
  asio::post(engine_io(), [self = shared_from_this(), token] { self->impl_->listeners.erase(token); });
}

void BrowserProcess::acquire() {
  // For a caller that already holds a use. It adds to the count only and does not stop a close
  // that has begun.
  asio::post(engine_io(), [self = shared_from_this()] { self->impl_->users += 1; });
}

void BrowserProcess::release() {
  asio::post(engine_io(), [self = shared_from_this()] {
    auto& impl = *self->impl_;
    impl.users -= 1;
    // A release while the browser is closing or has ended only lowers the count.
    if (impl.users > 0 || impl.state != ProcessState::kRunning) return;
    impl.state = ProcessState::kClosing;
    // The answer does not matter; the process's exit or the timer below finishes the close.
    send_call(self, impl, "", "Browser.close", DevToolsJson::object(), kCloseGrace, [](EngineResult<DevToolsJson>) {});
    impl.close_timer.expires_after(kCloseGrace);
    impl.close_timer.async_wait([self](const boost::system::error_code& error) {
      // handle_exit cancelled the timer, since the browser ended within its grace.
      if (error) return;
      auto& late = *self->impl_;
      if (late.pid > 0) ::kill(late.pid, SIGKILL);
      handle_exit(self, late);
    });
  });
}

}  // namespace vx::platform::webview
