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

#include "account/payment_server_module.h"
#include "account/user_info_module.h"
#include "api/module/api_client_module.h"
#include "common/log.h"
#include "common/os_error.h"
#include "diagnostics/file_log/session_log.h"
#include "config/compiler/acl_checks.h"
#include "diagnostics/kit/kit_module.h"
#include "files/file_manager_module.h"
#include "host/RNBootSplash/boot_splash.h"
#include "host/host_modules.h"
#include "host/ReactNativeIndicator/indicator_view.h"
#include "host/main_window.h"
#include "host/migration.h"
#include "host/startup_diagnostics.h"
#include "modules/device_identity.h"
#include "modules/worker_census.h"
#include "runtime/bridge.h"
#include "runtime/bridge_runtime.h"
#include "runtime/network_runtime_module.h"
#include "common/status_codes.h"
#include "platform/desktop_lifecycle.h"
#include "platform/module_host.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "rules/geodata/geodata.h"
#include "selection/ping/network_info_module.h"
#include "selection/ping/tcp_ping_module.h"
#include "selection/server_selection_module.h"
#include "storage/storage_cxx_module.h"
#include "storage/storage_module.h"
#include "views/device/clipboard/clipboard_module.h"
#include "views/device/device_info/device_info_module.h"
#include "views/device/push_notification/push_notification_module.h"
#include "views/device/qrcode/qrcode_view.h"
#include "views/webview/ReactNativeWebView/web_view2.h"
#include "views/webview/RizavBypassWebView/bypass_web_view.h"
#include "views/webview/RizavProxyWebView/proxy_web_view.h"

extern char** environ;

namespace vx::host {

namespace {

using diagnostics::StartupStep;
using diagnostics::StepPhase;

constexpr std::string_view kLogTarget = "vantorix_host";
// The most the session log's last flush may take after an exit stop that
// timed out: the program then ends without its exit handlers, so nothing
// else writes the lines still queued.
constexpr auto kTimedOutLogFlush = std::chrono::seconds(1);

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
  const platform::ChildSpawnAttributes attributes;
  pid_t pid = -1;
  return ::posix_spawn(&pid, program->c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
}

// The gate runs before the start time is taken and the logs root is set; its
// failure takes both then, so that it is recorded as a failed step would be.
void report_gate_failure(const platform::GateFailure& failure) {
  const auto start = diagnostics::monotonic_ms();
  if (auto local = platform::local_app_data_dir(); local.ok()) {
    (void)set_diagnostic_logs_root(kLegacyFolder, *local, diagnostics_entries());
  }
  const auto domain = failure.os_error != 0 ? diagnostics::ErrorDomain::kIo : diagnostics::ErrorDomain::kUnknown;
  (void)diagnostics::record_startup_failure(diagnostics::kSingleInstanceGatePhase, domain, failure.os_error,
                                            elapsed_since(start));
  platform::debug_output("[Vantorix] The single-instance gate cannot be claimed: " + failure.message);
}

// Where the headless window leaves its record when it closes (none when unset).
std::filesystem::path window_record_setting() {
  const char* setting = std::getenv("VANTORIX_WINDOW_RECORD");
  return setting != nullptr ? std::filesystem::path(setting) : std::filesystem::path();
}

// The headless notification area: "none" when the desktop has none, so the
// tray icon cannot be added.
bool tray_available_setting() {
  const char* setting = std::getenv("VANTORIX_TRAY");
  return setting == nullptr || std::string_view(setting) != "none";
}

std::optional<platform::DialogAnswer> confirmation_answer_setting() {
  const char* setting = std::getenv("VANTORIX_CLOSE_CONFIRMATION");
  std::string_view answer = setting != nullptr ? setting : "exit";
  if (answer == "cancel") return platform::DialogAnswer::kCancel;
  if (answer == "none") return std::nullopt;
  return platform::DialogAnswer::kConfirm;
}

// The process is about to end without static destruction: what the session
// log holds must reach its file first.
void flush_session_log_for_exit() {
  if (auto session = diagnostics::file_log::file_log_try_current(); session && session->state) {
    (void)diagnostics::file_log::file_log_flush(session->link.get(), *session->state, kTimedOutLogFlush);
  }
}

// The exit stop's outcome for the debugger output and the session log.
void report_exit_stop(ExitStop stopped) {
  if (stopped == ExitStop::kStopped) return;
  platform::debug_output("[Vantorix] VPN stop failed or exceeded the exit deadline.");
  if (stopped == ExitStop::kFailed) {
    log::warn(kLogTarget, "the proxy runtime's stop at exit failed");
    return;
  }
  log::warn(kLogTarget, "the proxy runtime's stop exceeded the exit deadline; the program ends without it");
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
    record_startup_step(failure.step(), StepPhase::kFailed, start_ms, failure.kind(),
                        static_cast<std::int64_t>(failure.code()));
    throw;
  } catch (...) {
    // A system error, the standard library's or Boost's, is recorded by its
    // category with its value; any other fault as unknown.
    const auto code = system_error_code_of(std::current_exception());
    record_startup_step(step, StepPhase::kFailed, start_ms, code ? kind_of(*code) : FailureKind::kUnknown,
                        code ? code->value() : 0);
    throw;
  }
  record_startup_step(step, StepPhase::kSuccess, start_ms);
}

void register_startup_diagnostics(const DiagnosticsEntries& entries, const std::filesystem::path& local_folder,
                                  const std::filesystem::path& program_folder, std::uint64_t start_ms) {
  struct Registration {
    StartupStep step;
    std::function<std::int32_t()> run;
    const char* failure_line;
  };
  const Registration registrations[] = {
      {StartupStep::kDiagnosticWriter, [&] { return init_native_diagnostic_log(kLegacyFolder, local_folder, entries); },
       "[Vantorix] Native diagnostic log initialization failed; application startup continues."},
      {StartupStep::kSystemSnapshotRegister, [&] { return register_system_snapshot_provider(entries); },
       "[Vantorix] Native system snapshot registration failed; application startup continues."},
      {StartupStep::kDiagnosticSourcesRegister,
       [&] { return register_diagnostic_sources(kLegacyFolder, program_folder, kVersion, kBuild, entries); },
       "[Vantorix] Native diagnostic sources registration failed; application startup continues."},
  };
  for (const auto& registration : registrations) {
    auto result = registration.run();
    if (result == 0) {
      record_startup_step(registration.step, StepPhase::kSuccess, start_ms);
    } else {
      record_startup_step(registration.step, StepPhase::kFailed, start_ms, FailureKind::kContract, result);
      platform::debug_output(registration.failure_line);
    }
  }
}

std::filesystem::path bundle_file(const std::filesystem::path& program_folder) {
  return program_folder / "Bundle" / "index.windows.bundle";
}

Result<std::filesystem::path> locate_bundle(const std::filesystem::path& program_folder) noexcept {
  try {
    auto bundle = bundle_file(program_folder);
    if (::access(bundle.c_str(), R_OK) != 0) {
      return make_error("bundle_unreadable", "cannot read the JavaScript bundle " + bundle.string());
    }
    return bundle;
  } catch (const std::exception& error) {
    try {
      return make_error("bundle_fault", error.what());
    } catch (...) {
      // Memory ran out for the message too: a text this short needs none.
      return make_error("bundle_fault", "std::bad_alloc");
    }
  }
}

std::uint32_t remaining_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 0xffffffffLL ? 0xffffffffu : static_cast<std::uint32_t>(left);
}

// The exit stop's connect retries (a busy endpoint's; an absent one is
// answered at once) end this long before the exit's deadline, so the exit
// still waits for the stop's own answer rather than racing the deadline.
constexpr auto kExitConnectMargin = std::chrono::milliseconds(250);

bool stop_primary_runtime(std::chrono::steady_clock::time_point deadline) {
  auto stop = bridge::stop_vpn_for_exit(deadline - kExitConnectMargin);
  bool stopped = stop.ok() || stop.error().code == RizavErrorCode::kNotRunning;
  bool finished = vezeruv_finish_exit(remaining_until(deadline));
  return stopped && finished;
}

ExitStop stop_runtime_for_exit(ExitStopWork stop, std::chrono::steady_clock::time_point until) {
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
  // 1. The gate: a secondary hands its launch URL over and ends; a gate that
  // cannot be claimed is reported and ends start-up.
  auto runtime_folder = platform::runtime_dir();
  auto instance_host =
      std::make_unique<platform::SocketInstanceHost>(runtime_folder.ok() ? *runtime_folder : std::filesystem::path());
  auto& socket_host = *instance_host;
  platform::LaunchUrlRuntime launch_urls(std::move(instance_host));
  auto gate = runtime_folder.ok() ? platform::run_single_instance_gate(launch_urls, arguments)
                                  : Result<bool, platform::GateFailure>(platform::GateFailure{runtime_folder.error().message});
  if (!gate.ok() || !gate.value()) {
    if (!gate.ok()) report_gate_failure(gate.error());
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return gate.ok() ? 0 : 1;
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
      if (!folder.ok()) throw StartupFailure(StartupStep::kExecutablePath, FailureKind::kIo, ENOENT);
      program_folder = *folder;
    });

    // Steps 4 to 6: the diagnostics; a failure is recorded and start-up goes on.
    register_startup_diagnostics(diagnostics, local_folder, program_folder, start);

    // Step 19: the user data of earlier clients and the device identifier.
    MigrationResult migration;
    try {
      run_recorded_step(StartupStep::kStorageMigration, start, [&] {
        auto roaming = platform::roaming_app_data_dir();
        if (!roaming.ok()) throw StartupFailure(StartupStep::kStorageLocation, FailureKind::kUnknown, 0);
        auto registry = platform::RegistryStore::open_default();
        if (!registry.ok()) throw StartupFailure(StartupStep::kDeviceIdentityRead, FailureKind::kUnknown, 0);
        migration = migrate_user_data(MigrationFolders{*roaming, program_folder}, *registry);
      });
    } catch (const std::exception&) {
      platform::show_message_box(kProductName,
                                 "无法读取或迁移旧版用户数据，原数据已保留。请关闭客户端后重试，或联系客服。");
      return 1;
    }
    log::info(kLogTarget, "user data settled", {{"storage_path", migration.storage_path}});
    // ACL files are checked with the compiler's own reading of them.
    compiler::install_compiler_acl_content_checks();

    // Step 21 (with 20 inside): the JavaScript runtime next to the bundle.
    std::filesystem::path node;
    std::filesystem::path bridge;
    run_recorded_step(StartupStep::kReactNativeActivate, start, [&] {
      auto found = platform::find_node_program();
      if (!found.ok()) throw StartupFailure(StartupStep::kReactNativeLoad, FailureKind::kIo, ENOENT);
      node = *found;
      bridge = program_folder / "module_host_bridge.js";
      if (::access(bridge.c_str(), R_OK) != 0) {
        throw StartupFailure(StartupStep::kReactNativeActivate, FailureKind::kIo, static_cast<std::uint64_t>(errno));
      }
    });

    // The window, its tray and close confirmation, and the splash.
    platform::DesktopLifecycle lifecycle;
    platform::HeadlessWindowShell shell(lifecycle);
    const MainWindowFactsRegistration window_facts(shell);
    shell.set_confirmation_answer(confirmation_answer_setting());
    shell.set_tray_available(tray_available_setting());
    lifecycle.attach_main_window(shell);
    socket_host.set_activate([&lifecycle] { lifecycle.post_show(); });
    const BootSplash::Dispatcher ui_thread = [&lifecycle](std::function<void()> task) {
      return lifecycle.post(std::move(task));
    };
    BootSplash splash;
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
          boot_splash_package_provider(splash, ui_thread),
          channel_package_provider(program_folder),
          make_exit_app_package_provider(ExitActions{[&lifecycle] { lifecycle.post_close(true); }, start_program_copy}),
          make_app_open_package_provider(launch_urls),
      };
      auto attributed = [host_modules](modules::PackageBuilder& builder) {
        modules::add_attributed_modules(builder);
        for (const auto& provider : host_modules) provider(builder);
      };
      std::vector<modules::PackageProvider> providers{comp_react_package_provider(attributed)};
      add_module_package_providers(providers, migration, attributed);
      registry.add_packages(providers);
      module_host = std::make_unique<platform::ModuleHost>(registry);
    });

    // The bundle: a missing or unreadable file, or a fault while its place
    // is worked out, ends start-up here with the error box.
    auto located = locate_bundle(program_folder);
    if (!located.ok()) {
      platform::show_message_box("启动失败", located.error().message);
      return 1;
    }
    const auto bundle = std::move(located).value();

    lifecycle.enable_confirmation(kCloseConfirmation);
    if (!lifecycle.register_tray(std::string(kProductName))) {
      platform::debug_output("[DesktopLifecycle] Tray registration failed.");
    }
    const auto record_folder = window_record_setting();
    lifecycle.set_on_destroyed([&module_host, &shell, record_folder] {
      if (!record_folder.empty()) {
        auto written = shell.write_record(record_folder);
        if (!written.ok()) log::warn(kLogTarget, "window record not written", {{"reason", written.error().message}});
      }
      module_host->request_exit(0);
    });
    apply_main_window_settings(lifecycle, shell);
    (void)splash.initialize(&shell, ui_thread, main_window_splash(program_folder));

    // Start: the bundle runs on its own thread; this one is the window's.
    SessionEndWatch session_end(lifecycle);
    Result<int> runtime_end = make_error("runtime_not_started", "");
    std::thread javascript([&] {
      platform::RuntimeOptions runtime{node, bridge, bundle};
      runtime.root_component = std::string(kRootComponent);
      runtime_end = module_host->run(runtime);
      // A runtime that failed to load takes the splash away with it.
      splash.instance_loaded(!runtime_end.ok());
      lifecycle.post_destroy();
    });
    lifecycle.run();
    javascript.join();
    if (!runtime_end.ok()) {
      log::error(kLogTarget, "the bundle's runtime failed", {{"reason", runtime_end.error().message}});
    } else if (*runtime_end != 0) {
      log::warn(kLogTarget, "the bundle's runtime ended with a fault", {{"exit_code", std::to_string(*runtime_end)}});
    }

    const auto exit_deadline = std::chrono::steady_clock::now() + kExitDeadline;
    auto stopped = stop_runtime_for_exit(stop_primary_runtime, exit_deadline);
    report_exit_stop(stopped);
    // Module workers get what is left of the deadline for the tasks they
    // hold; one still inside a native call (a stalled peer, a blocking read)
    // would otherwise be joined at static destruction and hold the process.
    const bool workers_idle = modules::module_workers().close_and_wait(exit_deadline);
    if (!workers_idle) {
      log::warn(kLogTarget, "a module worker is still busy at the exit deadline; the program ends without it");
    }
    if (stopped == ExitStop::kTimedOut || !workers_idle) {
      // A thread is still inside the bridge or a module: static destruction
      // must not run under it. One flush for what both left queued keeps
      // the exit within its deadline and one flush.
      flush_session_log_for_exit();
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

modules::PackageProvider comp_react_package_provider(const modules::PackageProvider& attributed) {
  return [attributed](modules::PackageBuilder& builder) {
    attributed(builder);
    RegisterIndicatorNativeComponent(builder);
  };
}

void add_module_package_providers(std::vector<modules::PackageProvider>& providers, const MigrationResult& migration,
                                  const modules::PackageProvider& attributed) {
  // Slots 3 to 26 (slot 1, the vector-graphics package, has no counterpart
  // here). The host's
  // attributed slots register its own modules again. The storage path is
  // in place before the storage provider, the device identifier before the
  // device-information provider.
  storage::set_key_value_folder_override(migration.storage_path);
  providers.insert(providers.end(), {
      /* 3 */ storage::storage_package_provider(),
      /* 4 */ attributed,
      /* 5 */ device::clipboard_package_provider(),
      /* 6 */ ping::tcp_ping_package_provider(),
      /* 7 */ files::file_manager_package_provider(),
      /* 8 */ diagnostics::kit::diagnostic_kit_package_provider(),
      /* 9 */ api::module::api_client_package_provider(),
      /* 10 */ ping::network_info_package_provider(),
      /* 11 */ attributed,
      /* 12 */ account::payment_package_provider(),
      /* 13 */ account::user_info_package_provider(),
      /* 14 */ bridge::network_runtime_package_provider(),
  });
  modules::set_preset_device_id(migration.device_id);
  providers.insert(providers.end(), {
      // The host's own provider for the general web view.
      /* 15 */ [](modules::PackageBuilder& builder) {
        views::webview::ReactNativeWebView::RegisterWebView2NativeComponent(builder);
      },
      /* 16 */ device::device_info_package_provider(),
      // The top-up reminder ("RechargeReminderDecision") and the updater's
      // two modules are attributed modules of the program.
      /* 17 */ attributed,
      /* 18 */ attributed,
      /* 19 */ selection::server_selection_package_provider(),
      /* 20 */ device::qrcode_package_provider(),
      /* 21 */ rules::make_geodata_package_provider(),
      /* 22 */ attributed,
      /* 23 */ device::makePushNotificationPackageProvider(),
      /* 24 */ attributed,
      /* 25 */ views::webview::makeBypassWebViewPackageProvider(),
      /* 26 */ views::webview::makeProxyWebViewPackageProvider(),
  });
}
}  // namespace vx::host
