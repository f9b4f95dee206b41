#pragma once
// The host's own native modules: "AppOpen" (launch URLs), "ExitAppCxx" (exit
// and restart), "ChannelId" (distribution channel), "VantorixLocalize"
// (preferred languages), with the package providers that add them. The boot
// splash's module lives with the splash (host/RNBootSplash).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/module_registry.h"
#include "platform/desktop_lifecycle.h"
#include "platform/registry.h"
#include "platform/single_instance.h"

extern "C" {
// Decodes the channel marker's text into `output`; the decoded length, or 0
// for anything that does not decode into 1..capacity bytes.
std::size_t channel_text_decode(const char* text, std::size_t text_length, char* output, std::size_t output_capacity);
}

namespace vx::host {

inline constexpr std::string_view kChannelMarker = "714a9dc264bce958";

// The channel of the marker beside the program; empty when there is none.
std::string read_channel(const std::filesystem::path& program_folder);

// What the exit module needs of the program: the explicit close of the main
// window, and a way to start the next copy of the program.
struct ExitActions {
  std::function<void()> explicit_close;
  // Starts the program with these arguments; false when it could not.
  std::function<bool(const std::vector<std::string>& arguments)> start_program;
};

// The restart argument that makes the new copy wait for this process.
std::string restart_argument(long pid);

struct LocaleRecord {
  std::string country_code;
  std::string language_code;
  std::string language_tag;
  bool is_rtl = false;
};
// The preferred languages of the process locale: LANGUAGE's list, else the
// first of LC_ALL, LC_MESSAGES and LANG; "en-US" when none names a language.
// The home region is the region of the first locale naming one ("US" when none).
std::vector<LocaleRecord> preferred_locales(const std::function<const char*(const char*)>& getenv);

modules::PackageProvider make_app_open_package_provider(platform::LaunchUrlRuntime& runtime);
modules::PackageProvider make_exit_app_package_provider(ExitActions actions);
modules::PackageProvider channel_package_provider(std::filesystem::path program_folder);
modules::PackageProvider locale_package_provider();

}  // namespace vx::host
