#pragma once
// Test support: runs a bundle against the web view components through the
// module host, with the helpers of harness.js in front of it, and hands back
// what the bundle reported through NativeModules.Report.report(value).

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "modules/module_registry.h"

namespace vx::views::webview::testing {

struct BundleRun {
  int exit_code = -1;
  std::vector<modules::Json> reports;
};

// `script` runs after harness.js; the registry gets a "Report" module.
Result<BundleRun> run_view_bundle(const std::filesystem::path& folder, const std::string& script,
                                  const std::vector<modules::PackageProvider>& providers);

// A "TestControl" module with `methods`: what a test bundle may ask of the
// test's peers while it runs.
modules::PackageProvider test_control_provider(std::vector<modules::Method> methods);

}  // namespace vx::views::webview::testing
