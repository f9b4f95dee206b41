// The host's application identity text through the install registration:
// every input is answered with success or one of the registration's errors,
// and a success is the one identity kept for the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "diagnostics/early_startup.h"
#include "diagnostics/install_registration.h"
#include "fuzz/fuzz_temp_folder.h"

namespace {

void prepare() {
  static const bool ready = [] {
    diagnostics_host_profile_load();
    vx::diagnostics::set_session_log_binder(
        {[](const std::string&, const std::string&) { return 0; },
         [] { return std::shared_ptr<vx::diagnostics::EarlySessionLog>(); }});
    const std::string root = (fuzz_temp_path("vx-install-fuzz") / "com.vantorix.vip/logs").string();
    diagnostics_early_open_log(root.c_str());
    return true;
  }();
  (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  prepare();
  // A fresh registration per input, with a registrar that takes everything.
  vx::diagnostics::reset_install_registration_for_testing();
  vx::diagnostics::set_install_registrar(
      {[](const vx::diagnostics::NativeConfig& config, vx::diagnostics::InstallContextFactory factory) {
         if (config.source_ids.size() != 20 || !factory.context) std::abort();
         return 255;
       },
       [] { return true; },
       {}});
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto status = vx::diagnostics::register_install(text, nullptr);
  static const std::set<std::string> kCodes = {"invalid_metadata", "invalid_app_identity", "install_lock",
                                               "install_conflict", "bootstrap_required", "invalid_context",
                                               "invalid_root", "invalid_source_plan", "unrelated_legacy_root",
                                               "registration_failed", "upload_registration_failed"};
  if (!status && kCodes.count(status.error().code) == 0) std::abort();
  // The same text again is accepted exactly when the first was.
  if (status && !vx::diagnostics::register_install(text, nullptr)) std::abort();
  return 0;
}
