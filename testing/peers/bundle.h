#pragma once
// A bundle run the way the application runs it: the module host serves the
// given packages to the bundle in Node.js, plus a "Report" module whose
// fire-and-forget method `done` keeps what the bundle hands it.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "modules/module_registry.h"

namespace vx::testing {

struct BundleRun {
  Result<int> exit_code = 0;  // the runtime's exit code; 99 when it was ended for running too long
  std::vector<modules::Json> reports;
};

// A package of one module, `name` with `methods`: the test's own side of a
// bundle run. Each instance of the module gets copies of the methods.
modules::PackageProvider module_package(std::string name, std::vector<modules::Method> methods);

// When a test stops waiting for a bundle that must end: far above what any
// bundle run takes on a machine busy with another build, and below the
// test's own time-out, so that the test reports which bundle hung.
inline constexpr std::chrono::seconds kBundleGiveUp{240};

// Runs `bundle` to its end; a runtime still up after `limit` is ended.
BundleRun run_bundle(const std::vector<modules::PackageProvider>& packages, const std::filesystem::path& bundle,
                     std::map<std::string, std::string> environment, std::chrono::seconds limit);

}  // namespace vx::testing
