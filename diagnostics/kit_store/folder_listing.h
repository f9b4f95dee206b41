#pragma once
// The kit store's folder listing: the regular files of a folder whose
// extension is one of the accepted ones (exact bytes, case-sensitive), newest
// modification first (an unreadable time counts as 1970), equal times by path,
// greatest first. Links and other special entries are left out, so exports
// and deletions never reach outside the folder. Unreadable entries are skipped.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vx::diagnostics::kit_store {

// The text after the last '.'; none when there is no '.', for a name whose
// only '.' starts it (".log") and for "..".
std::optional<std::string_view> file_extension(std::string_view name);

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               const std::vector<std::string_view>& extensions);

}  // namespace vx::diagnostics::kit_store
