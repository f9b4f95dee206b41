// The install metadata text (and a legacy root on the input's first line)
// through the install context builder: every input gives a context or one of
// the builder's errors, and a context holds what the rules promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "common/utf8.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/install_registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vx::diagnostics::HostProfile profile{"Vantorix", "", true};
  std::string text(reinterpret_cast<const char*>(data), size);
  // "legacy:<path>\n" first names a legacy root.
  std::optional<std::filesystem::path> legacy;
  if (text.starts_with("legacy:")) {
    const auto end = text.find('\n');
    if (end == std::string::npos) return 0;
    const std::string root = text.substr(7, end - 7);
    if (!vx::is_valid_utf8(root)) return 0;
    legacy = std::filesystem::path(root);
    text.erase(0, end + 1);
  }
  const std::array<std::string, 4> values = {"com.vantorix.vip", "3.6.6", "0", "stable"};
  auto built = vx::diagnostics::build_install_context(values, legacy, text, profile);
  static const std::set<std::string> kCodes = {"invalid_context", "invalid_root", "invalid_source_plan",
                                               "unrelated_legacy_root"};
  if (!built) {
    if (kCodes.count(built.error().code) == 0 || built.error().message.empty()) std::abort();
    return 0;
  }
  const auto& context = **built;
  if (context.source_ids.size() != 20 || context.identity.brand_id != "Vantorix") std::abort();
  if (!context.plan.logs_root.is_absolute() || !vx::diagnostics::is_install_uuid(context.plan.app_session_id)) {
    std::abort();
  }
  // The diagnostics root stands beside the logs folder; a trailing separator
  // or "." at the end of the logs root names that same folder.
  auto logs_folder = context.plan.logs_root;
  while (logs_folder.filename().empty() || logs_folder.filename() == ".") logs_folder = logs_folder.parent_path();
  if (context.diagnostics_root != logs_folder.parent_path() / "diagnostics") std::abort();
  // The scan root is the logs root or one of its ancestors (either may be
  // spelled with "." segments).
  const auto relative =
      context.plan.logs_root.lexically_normal().lexically_relative(context.plan.scan_root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") std::abort();
  // The build is a metadata UUID, or the identity's with "0" as "unknown".
  if (context.identity.build != "unknown" && !vx::diagnostics::is_install_uuid(context.identity.build)) std::abort();
  return 0;
}
