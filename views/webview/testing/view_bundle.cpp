/*
 * Joins harness.js and a test's script into one bundle, runs it under Node through the module
 * host, and returns the exit code with the reported values. The Report module and the caller's
 * package providers enter the registry before the host is built on it.
 */
#include "views/webview/testing/view_bundle.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/module_host.h"

namespace vx::views::webview::testing {

Result<BundleRun> run_view_bundle(const std::filesystem::path& folder, const std::string& script,
                                  const std::vector<modules::PackageProvider>& providers) {
  const std::filesystem::path source(VANTORIX_SOURCE_DIR);
  std::ifstream harness_file(source / "views/webview/testing/harness.js");
  std::string harness((std::istreambuf_iterator<char>(harness_file)), std::istreambuf_iterator<char>());
  auto bundle = folder / "index.bundle";
  // The temporary stream closes at the end of this statement, so the whole bundle is on disk
  // before the host runs it.
  std::ofstream(bundle) << harness << "\n" << script;

  // The module's callbacks hold shares of the results and the mutex, so both live as long as any
  // callback does.
  auto run = std::make_shared<BundleRun>();
  auto mutex = std::make_shared<std::mutex>();
  modules::ModuleRegistry registry;
  registry.add_module("Report", [run, mutex](const modules::ModuleContext&) {
    return modules::ModuleDefinition{
        "Report", {}, {modules::Method::fire("report", 1, [run, mutex](const modules::Arguments& arguments) {
          std::lock_guard lock(*mutex);
          run->reports.push_back(arguments.at(0));
        })}};
  });
  registry.add_packages(providers);
  platform::ModuleHost host(registry);
  auto node = platform::find_node_program();
  if (!node.ok()) return node.error();
  auto ended = host.run(platform::RuntimeOptions{*node, source / "platform/module_host_bridge.js", bundle, {}});
  if (!ended.ok()) return ended.error();
  std::lock_guard lock(*mutex);
  // A nonzero exit is no error here: the caller checks exit_code.
  run->exit_code = *ended;
  return *run;
}

modules::PackageProvider test_control_provider(std::vector<modules::Method> methods) {
  return [methods = std::move(methods)](modules::PackageBuilder& builder) {
    builder.add_module("TestControl", [methods](const modules::ModuleContext&) {
      return modules::ModuleDefinition{"TestControl", {}, methods};
    });
  };
}

}  // namespace vx::views::webview::testing
