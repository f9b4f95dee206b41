#pragma once
// The "FileManagerCxx" module and the updater's "AppUpdaterDecision" and
// "AppUpdaterDownload" modules, with the package provider that adds the
// first (the two updater modules are attributed modules of the program).

#include <string_view>

#include "modules/module_registry.h"

namespace vx::files {

inline constexpr std::string_view kFileManagerModuleName = "FileManagerCxx";
inline constexpr std::string_view kUpdaterDecisionModuleName = "AppUpdaterDecision";
inline constexpr std::string_view kUpdaterDownloadModuleName = "AppUpdaterDownload";
// The events the bundle listens to for download progress.
inline constexpr std::string_view kFileManagerProgressEvent = "FileManagerDownloadProgress";
inline constexpr std::string_view kUpdaterProgressEvent = "AppUpdaterDownloadProgress";

modules::PackageProvider file_manager_package_provider();

modules::ModuleDefinition make_file_manager_module(const modules::ModuleContext& context);
modules::ModuleDefinition make_updater_decision_module(const modules::ModuleContext& context);
modules::ModuleDefinition make_updater_download_module(const modules::ModuleContext& context);

}  // namespace vx::files
