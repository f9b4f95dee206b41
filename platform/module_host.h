#pragma once
// The module host: runs the JavaScript bundle in a Node.js runtime through our
// bridge script and serves its native-module calls from the package registry.
// Two socket pairs join the host and the runtime: the call channel (promise
// and fire-and-forget calls, callbacks, events) and the synchronous channel,
// on which the runtime blocks until the answer arrives. Every call runs as a
// task of its module's own queue, never while its thread is the one reading
// a channel: a reader that runs a call has let another read on first.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "modules/module_registry.h"

namespace vx::platform {

struct RuntimeOptions {
  std::filesystem::path node;    // the Node.js program
  std::filesystem::path bridge;  // our bridge script
  std::filesystem::path bundle;
  // Set on top of the inherited environment of the runtime.
  std::map<std::string, std::string> environment;
  // How long a runtime asked to quit may take before it is killed.
  std::chrono::milliseconds exit_grace{3000};
  // The component the runtime starts once the bundle's code has run, as the
  // bundle registered it (AppRegistry.registerComponent); empty: none.
  std::string root_component;
};

// VANTORIX_NODE when set, else "node" (then "nodejs") on PATH.
Result<std::filesystem::path> find_node_program();

class ModuleHost {
 public:
  // Takes a copy of the registrations; modules are created on first use.
  explicit ModuleHost(const modules::ModuleRegistry& registry);
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Starts the runtime on the bundle and serves it until the runtime ends;
  // returns once the calls it sent before it ended have run, or the exit
  // grace has passed. Result: the runtime's exit code (128 + signal when
  // killed). Errors: "bundle_unreadable", "runtime_start_failed". Runs once.
  Result<int> run(const RuntimeOptions& options);

  // Any thread, a module's included: asks the runtime to quit with `exit_code`
  // and kills it when it has not ended within the grace time.
  void request_exit(int exit_code);

  // Device events to the runtime; dropped while no runtime is attached.
  std::shared_ptr<modules::EventEmitter> events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An event whose sender waits for the bundle's answer to it: the bound on a
// module's waiting events does not drop it (what waits would wait for an
// answer that cannot come). False when it cannot reach the runtime. An
// emitter of another host is simply called.
bool emit_awaited_event(modules::EventEmitter& emitter, std::string_view event, modules::Json payload);

}  // namespace vx::platform
