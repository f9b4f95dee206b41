#include "host/startup.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "host/host_modules.h"
#include "host/indicator_view.h"
#include "host/migration.h"
#include "host/startup_diagnostics.h"
#include "modules/device_identity.h"
#include "runtime/bridge.h"
#include "runtime/network_runtime_module.h"
#include "common/native_string.h"
#include "common/status_codes.h"
#include "platform/desktop_lifecycle.h"
#include "platform/module_host.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/single_instance.h"

extern char** environ;

namespace vx::host {

namespace {

using diagnostics::StartupStep;
using diagnostics::StepPhase;

constexpr std::string_view kLogTarget = "vantorix_host";

const platform::CloseConfirmationTexts kCloseConfirmation{
    "退出 Vantorix", "确定要退出 Vantorix 吗？代理连接将会断开。", "退出", "取消"};

std::uint64_t elapsed_since(std::uint64_t start_ms) {
  auto now = diagnostics::monotonic_ms();
  return now >= start_ms ? now - start_ms : 0;
}

FailureKind kind_of(const std::error_code& code) {
  if (code.category() == std::system_category()) return FailureKind::kWin32;
  if (code.category() == std::generic_category()) return FailureKind::kIo;
  return FailureKind::kUnknown;
}

// Session end, as the window system would tell it: SIGTERM, SIGINT and SIGHUP
// are taken by one thread that hands them to the main window.
// The signals are blocked before the first thread starts (block_session_signals)
// so that none of them ends the process before the watch takes them.
sigset_t session_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, signal);
  return signals;
}

class SessionEndWatch {
 public:
  explicit SessionEndWatch(platform::DesktopLifecycle& lifecycle) : signals_(session_signals()) {
    thread_ = std::thread([this, &lifecycle] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0 || received == SIGUSR1) return;
        lifecycle.post_session_end();
        lifecycle.post_close();
      }
    });
  }
  ~SessionEndWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t signals_{};
  std::thread thread_;
};

bool start_program_copy(const std::vector<std::string>& arguments) {
  auto program = platform::program_path();
  if (!program.ok()) return false;
  std::vector<std::string> texts{program->string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The copy starts with the default signal mask, not our blocked one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  bool started = ::posix_spawn(&pid, program->c_str(), nullptr, &attributes, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attributes);
  return started;
}

std::optional<platform::DialogAnswer> confirmation_answer_setting() {
  const char* setting = std::getenv("VANTORIX_CLOSE_CONFIRMATION");
  std::string_view answer = setting != nullptr ? setting : "exit";
  if (answer == "cancel") return platform::DialogAnswer::kCancel;
  if (answer == "none") return std::nullopt;
  return platform::DialogAnswer::kConfirm;
}

}  // namespace

void record_startup_step(StartupStep step, StepPhase phase, std::uint64_t start_ms, FailureKind kind,
                         std::int64_t code) {
  (void)diagnostics_early_record_step(static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(phase),
                                      static_cast<std::uint32_t>(kind), code, elapsed_since(start_ms));
}

void run_recorded_step(StartupStep step, std::uint64_t start_ms, const std::function<void()>& work) {
  record_startup_step(step, StepPhase::kBegin, start_ms);
  try {
    work();
  } catch (const StartupFailure& failure) {
    record_startup_step(static_cast<StartupStep>(failure.step()), StepPhase::kFailed, start_ms, failure.kind(),
                        static_cast<std::int64_t>(failure.code()));
    throw;
  } catch (const std::system_error& error) {
    auto kind = kind_of(error.code());
    record_startup_step(step, StepPhase::kFailed, start_ms, kind, kind == FailureKind::kUnknown ? 0 : error.code().value());
    throw;
  } catch (...) {
    record_startup_step(step, StepPhase::kFailed, start_ms, FailureKind::kUnknown, 0);
    throw;
  }
  record_startup_step(step, StepPhase::kSuccess, start_ms);
}

std::filesystem::path bundle_file(const std::filesystem::path& program_folder) {
  return program_folder / "Bundle" / "index.windows.bundle";
}

std::uint32_t remaining_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 0xffffffffLL ? 0xffffffffu : static_cast<std::uint32_t>(left);
}

bool stop_primary_runtime(std::chrono::steady_clock::time_point deadline) {
  std::uint32_t status = 0;
  char* error = vezeruv_stop(&status);
  bool stopped = error == nullptr || status == static_cast<std::uint32_t>(RizavErrorCode::kNotRunning);
  native_string_free(error);
  bool finished = vezeruv_finish_exit(remaining_until(deadline));
  return stopped && finished;
}

ExitStop stop_runtime_for_exit(ExitStopWork stop, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  try {
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    std::thread([result, until, stop = std::move(stop)] {
      bool stopped = false;
      try {
        stopped = stop(until);
      } catch (...) {
        stopped = false;
      }
      result->set_value(stopped);
    }).detach();
    if (future.wait_until(until) != std::future_status::ready) return ExitStop::kTimedOut;
    return future.get() ? ExitStop::kStopped : ExitStop::kFailed;
  } catch (...) {
    return ExitStop::kFailed;
  }
}

int run_program(const std::vector<std::string>& arguments) {
  const auto signals = session_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // 1. The gate: a secondary hands its launch URL over and ends.
  auto runtime_folder = platform::runtime_dir();
  auto instance_host = std::make_unique<platform::SocketInstanceHost>(runtime_folder.ok() ? *runtime_folder : "/tmp");
  auto& socket_host = *instance_host;
  platform::LaunchUrlRuntime launch_urls(std::move(instance_host));
  if (!platform::run_single_instance_gate(launch_urls, arguments)) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return 0;
  }

  // 2.-3. Start time and the logs root.
  const auto start = diagnostics::monotonic_ms();
  auto local = platform::local_app_data_dir();
  const std::filesystem::path local_folder = local.ok() ? *local : std::filesystem::path();
  auto& diagnostics = diagnostics_entries();
  (void)set_diagnostic_logs_root(kLegacyFolder, local_folder, diagnostics);

  try {
    // Step 1: the program folder.
    std::filesystem::path program_folder;
    run_recorded_step(StartupStep::kExecutablePath, start, [&] {
      auto folder = platform::program_dir();
      if (!folder.ok()) throw StartupFailure(1, FailureKind::kIo, ENOENT);
      program_folder = *folder;
    });

    // Steps 4 to 6: the diagnostics; a failure is recorded and start-up goes on.
    struct Registration {
      StartupStep step;
      std::function<std::int32_t()> run;
      const char* failure_line;
    };
    const Registration registrations[] = {
        {StartupStep::kDiagnosticWriter, [&] { return init_native_diagnostic_log(kLegacyFolder, local_folder, diagnostics); },
         "[Vantorix] Native diagnostic log initialization failed; application startup continues."},
        {StartupStep::kSystemSnapshotRegister, [&] { return register_system_snapshot_provider(diagnostics); },
         "[Vantorix] Native system snapshot registration failed; application startup continues."},
        {StartupStep::kDiagnosticSourcesRegister,
         [&] { return register_diagnostic_sources(kLegacyFolder, program_folder, kVersion, kBuild, diagnostics); },
         "[Vantorix] Native diagnostic sources registration failed; application startup continues."},
    };
    for (const auto& registration : registrations) {
      auto result = registration.run();
      if (result == 0) {
        record_startup_step(registration.step, StepPhase::kSuccess, start);
      } else {
        record_startup_step(registration.step, StepPhase::kFailed, start, FailureKind::kContract, result);
        platform::debug_output(registration.failure_line);
      }
    }

    // Step 19: the user data of earlier clients and the device identifier.
    MigrationResult migration;
    try {
      run_recorded_step(StartupStep::kStorageMigration, start, [&] {
        auto roaming = platform::roaming_app_data_dir();
        if (!roaming.ok()) throw StartupFailure(8, FailureKind::kUnknown, 0);
        auto registry = platform::RegistryStore::open_default();
        if (!registry.ok()) throw StartupFailure(11, FailureKind::kUnknown, 0);
        migration = migrate_user_data(MigrationFolders{*roaming, program_folder}, *registry);
      });
    } catch (const std::exception&) {
      platform::show_message_box(kProductName,
                                 "无法读取或迁移旧版用户数据，原数据已保留。请关闭客户端后重试，或联系客服。");
      return 1;
    }
    log::info(kLogTarget, "user data settled", {{"storage_path", migration.storage_path}});
    // The key-value store already lives at the storage path (the migration pointed it there).
    modules::set_preset_device_id(migration.device_id);

    // Step 21 (with 20 inside): the JavaScript runtime next to the bundle.
    std::filesystem::path node;
    std::filesystem::path bridge;
    run_recorded_step(StartupStep::kReactNativeActivate, start, [&] {
      auto found = platform::find_node_program();
      if (!found.ok()) throw StartupFailure(20, FailureKind::kIo, ENOENT);
      node = *found;
      bridge = program_folder / "module_host_bridge.js";
      if (::access(bridge.c_str(), R_OK) != 0) throw StartupFailure(21, FailureKind::kIo, static_cast<std::uint64_t>(errno));
    });

    // The window, its tray and close confirmation, and the splash.
    platform::DesktopLifecycle lifecycle;
    platform::HeadlessWindowShell shell(lifecycle);
    shell.set_confirmation_answer(confirmation_answer_setting());
    lifecycle.attach(shell);
    socket_host.set_activate([&lifecycle] { lifecycle.post_show(); });
    BootSplash splash;
    splash.set_overlay([&shell](bool visible) { shell.show_splash(visible); });
    splash.set_dark_mode_source([] {
      auto registry = platform::RegistryStore::open_default();
      return registry.ok() && dark_mode_from_registry(*registry);
    });

    // Step 22: the application with its package providers.
    modules::ModuleRegistry registry;
    std::unique_ptr<platform::ModuleHost> module_host;
    run_recorded_step(StartupStep::kReactNativeBuild, start, [&] {
      // The host's own modules are all attributed modules of the program.
      const std::vector<modules::PackageProvider> host_modules{
          locale_package_provider(),
          boot_splash_package_provider(splash),
          channel_package_provider(program_folder),
          exit_app_package_provider(ExitActions{[&lifecycle] { lifecycle.post_close(true); }, start_program_copy}),
          app_open_package_provider(launch_urls),
      };
      auto attributed = [host_modules](modules::PackageBuilder& builder) {
        modules::add_attributed_modules(builder);
        for (const auto& provider : host_modules) provider(builder);
      };
      // Provider order: 2, the host's own (attributed modules, then the
      // indicator view); then the module units' providers, of which this
      // tree has 4 (boot splash), 11 (channel), 14 (network runtime), 22
      // (exit) and 24 (launch URL); the host's register the attributed
      // modules again.
      registry.add_packages({
          [attributed](modules::PackageBuilder& builder) {
            attributed(builder);
            register_indicator_component(builder);
          },
          attributed,
          attributed,
          bridge::network_runtime_package_provider(),
          attributed,
          attributed,
      });
      module_host = std::make_unique<platform::ModuleHost>(registry);
    });

    // The bundle: a missing or unreadable file ends start-up here.
    auto bundle = bundle_file(program_folder);
    if (::access(bundle.c_str(), R_OK) != 0) {
      platform::show_message_box("启动失败", "cannot read the JavaScript bundle " + bundle.string());
      return 1;
    }

    lifecycle.enable_confirmation(kCloseConfirmation);
    if (!lifecycle.register_tray(std::string(kProductName))) {
      platform::debug_output("[DesktopLifecycle] Tray registration failed.");
    }
    lifecycle.set_on_destroyed([&module_host] { module_host->request_exit(0); });
    (void)splash.initialize();

    // Start: the bundle runs on its own thread; this one is the window's.
    SessionEndWatch session_end(lifecycle);
    Result<int> runtime_end = make_error("runtime_not_started", "");
    std::thread javascript([&] {
      runtime_end = module_host->run(platform::RuntimeOptions{node, bridge, bundle});
      // A runtime that failed to load takes the splash away with it.
      if (!runtime_end.ok()) splash.hide();
      lifecycle.post_destroy();
    });
    lifecycle.run();
    javascript.join();
    if (!runtime_end.ok()) {
      log::error(kLogTarget, "the bundle's runtime failed", {{"reason", runtime_end.error().message}});
    } else if (*runtime_end != 0) {
      log::warn(kLogTarget, "the bundle's runtime ended with a fault", {{"exit_code", std::to_string(*runtime_end)}});
    }

    auto stopped = stop_runtime_for_exit(stop_primary_runtime);
    if (stopped != ExitStop::kStopped) {
      platform::debug_output("[Vantorix] VPN stop failed or exceeded the exit deadline.");
    }
    if (stopped == ExitStop::kTimedOut) {
      // The stop thread is still inside the bridge: static destruction must not run under it.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& error) {
    // Steps that end start-up without a message: the record is already written.
    log::error(kLogTarget, "start-up failed", {{"reason", error.what()}});
    return 1;
  }
}

}  // namespace vx::host
