#pragma once
// The program's start-up sequence and the pieces it is made of: step
// records for the early diagnostics, the failure a step raises, the bundle
// location, the stop of the proxy runtime at exit, and the run itself.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules/module_registry.h"

#include "common/result.h"
#include "diagnostics/early_startup.h"
#include "host/startup_diagnostics.h"

namespace vx::host {

inline constexpr std::string_view kProductName = "Vantorix";
inline constexpr std::string_view kLegacyFolder = "com.vantorix.vip";
inline constexpr std::string_view kDestinationFolder = "com.vantorix.vip/Windows";
inline constexpr std::string_view kVersion = "3.6.6";
inline constexpr std::string_view kBuild = "0";
inline constexpr std::string_view kRootComponent = "VantorixReactNative";

// Error kinds of a failed step (the meaning of its code).
enum class FailureKind : std::int32_t { kNone = 0, kWin32, kHresult, kNtstatus, kIo, kContract, kUnknown };

// What a start-up step raises.
class StartupFailure : public std::exception {
 public:
  StartupFailure(diagnostics::StartupStep step, FailureKind kind, std::uint64_t code)
      : step_(step), kind_(kind), code_(code) {}
  const char* what() const noexcept override { return "Windows startup operation failed"; }
  diagnostics::StartupStep step() const { return step_; }
  FailureKind kind() const { return kind_; }
  std::uint64_t code() const { return code_; }

 private:
  diagnostics::StartupStep step_;
  FailureKind kind_;
  std::uint64_t code_;
};

// Records one phase of a step; the result of the diagnostics entry is ignored.
void record_startup_step(diagnostics::StartupStep step, diagnostics::StepPhase phase, std::uint64_t start_ms,
                         FailureKind kind = FailureKind::kNone, std::int64_t code = 0);

// Runs `work` between a begin and a success record; a failure is recorded
// (a StartupFailure under its own step, a system error by its category, anything
// else as unknown) and passed on unchanged.
void run_recorded_step(diagnostics::StartupStep step, std::uint64_t start_ms, const std::function<void()>& work);

// Steps 4 to 6 with `entries`: the session log, the system-snapshot provider,
// the diagnostic sources. Each is recorded; a failure (its non-zero result,
// kind "contract") also writes its debugger line, and start-up goes on.
void register_startup_diagnostics(const DiagnosticsEntries& entries, const std::filesystem::path& local_folder,
                                  const std::filesystem::path& program_folder, std::uint64_t start_ms);

// The bundle file of the program folder: "Bundle/index.windows.bundle".
std::filesystem::path bundle_file(const std::filesystem::path& program_folder);
// The bundle file, worked out under the start-up error guard: a fault there,
// memory running out included, is an error whose message the start-up error
// box shows, as is a bundle that cannot be read.
Result<std::filesystem::path> locate_bundle(const std::filesystem::path& program_folder) noexcept;

// How long the exit waits, from the bundle's end, for the proxy runtime's
// stop and then for the module workers' last tasks: one deadline for both.
inline constexpr std::chrono::milliseconds kExitDeadline{3500};

// Stops the proxy runtime on a thread of its own and waits until `deadline`.
// `stop` gets the deadline: it stops the runtime, then hands the bridge's
// exit step what is left (remaining_until). kTimedOut leaves that thread
// running: the caller must then end the process without running static
// destructors under it.
enum class ExitStop { kStopped, kFailed, kTimedOut };
using ExitStopWork = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
ExitStop stop_runtime_for_exit(ExitStopWork stop, std::chrono::steady_clock::time_point deadline);
// Whole milliseconds left until `deadline`, truncated; 0 once it has passed.
std::uint32_t remaining_until(std::chrono::steady_clock::time_point deadline);
// The stop of the primary proxy runtime through the network runtime bridge:
// "not running" counts as stopped; the bridge's exit step runs in every case.
// A process that holds no runtime ends at once; otherwise the stop's connect
// retries end at `deadline`.
bool stop_primary_runtime(std::chrono::steady_clock::time_point deadline);

// The whole program: gate, start-up, the bundle's run, exit. The exit code.
int run_program(const std::vector<std::string>& arguments);

// Slot 2 of the instance's package providers: the program's attributed
// modules (`attributed`), then the "RNIndicator" view component.
modules::PackageProvider comp_react_package_provider(const modules::PackageProvider& attributed);

struct MigrationResult;
// Appends slots 3 to 26 in the instance's order, handing the migration's
// storage path and device identifier to the storage and device-information
// modules before their providers.
void add_module_package_providers(std::vector<modules::PackageProvider>& providers, const MigrationResult& migration,
                                  const modules::PackageProvider& attributed);

}  // namespace vx::host
