// File manager paths of any bytes against a base folder of links and
// folders: a path either resolves inside its base folder (links followed) or
// is refused with a message naming it; acting on a final link, the folder
// holding it lies inside; lexical cleaning is idempotent.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/download_lease.h"
#include "files/internal/file_manager.h"
#include "fuzz/fuzz_temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A base folder with a link that escapes it, one that stays and a folder.
const fs::path& base_folder() {
  static const fs::path base = [] {
    const fs::path root = fs::canonical(fuzz_temp_path("vx-fuzz-paths"));
    fs::create_directories(root / "base" / "inner");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "base" / "escape");
    fs::create_directory_symlink(root / "base" / "inner", root / "base" / "stays");
    fs::create_symlink("loop", root / "base" / "loop");
    return root / "base";
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path& base = base_folder();

  auto confined = vx::files::internal::resolve_file_manager_path(text, base.string());
  if (confined.ok()) {
    if (!vx::files::path_is_within(confined->resolved, base)) std::abort();
  } else if (confined.error().message.empty()) {
    std::abort();
  }
  // Acting on a final link itself, only the folder holding it must stay inside.
  auto named = vx::files::internal::resolve_file_manager_path(text, base.string(),
                                                              vx::files::internal::FinalLink::kNamed);
  if (named.ok() && named->resolved != base && !vx::files::path_is_within(named->resolved.parent_path(), base)) {
    std::abort();
  }
  if (confined.ok() && !named.ok()) std::abort();
  auto unconfined = vx::files::internal::resolve_file_manager_path(text, std::nullopt);
  if (unconfined.ok() && !unconfined->absolute.is_absolute()) std::abort();

  const fs::path cleaned = vx::files::clean_path_lexically(fs::path(text));
  if (vx::files::clean_path_lexically(cleaned) != cleaned) std::abort();
  return 0;
}
