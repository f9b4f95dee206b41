#include "testing/peers/bundle.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/module_host.h"

namespace vx::testing {

modules::PackageProvider module_package(std::string name, std::vector<modules::Method> methods) {
  return [name = std::move(name), methods = std::move(methods)](modules::PackageBuilder& builder) {
    builder.add_module(name, [name, methods](const modules::ModuleContext&) {
      return modules::ModuleDefinition{name, {}, methods};
    });
  };
}

BundleRun run_bundle(const std::vector<modules::PackageProvider>& packages, const std::filesystem::path& bundle,
                     std::map<std::string, std::string> environment, std::chrono::seconds limit) {
  BundleRun run;
  std::mutex mutex;
  modules::ModuleRegistry registry;
  registry.add_packages(packages);
  registry.add_packages({module_package("Report", {modules::Method::fire("done", 1, [&](const modules::Arguments& a) {
                                            std::lock_guard lock(mutex);
                                            run.reports.push_back(a.at(0));
                                          })})});
  platform::ModuleHost host(registry);

  // A runtime that something keeps open past the limit is ended.
  std::condition_variable ended;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, limit, [&] { return finished; })) host.request_exit(99);
  });
  const std::filesystem::path source(VANTORIX_SOURCE_DIR);
  auto node = platform::find_node_program();
  run.exit_code = node.ok() ? host.run(platform::RuntimeOptions{*node, source / "platform/module_host_bridge.js", bundle,
                                                                std::move(environment)})
                            : Result<int>(node.error());
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  watchdog.join();
  return run;
}

}  // namespace vx::testing
