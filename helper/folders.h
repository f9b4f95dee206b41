#pragma once
// Folders the helper works in, opened one component at a time without
// following a link: an elevated run never acts where a link put on the way
// leads, and holds only the descriptors of the path it is in.

#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace vx::helper {

// The absolute folder `path`, from "/"; with `create` missing components
// are made (mode 0755). False with `error` set to the failing step's errno
// (ELOOP or ENOTDIR for a link on the way).
bool open_folder(const std::filesystem::path& path, bool create, UniqueFd& out, int& error);

// The absolute folder `path`, from "/", one component at a time. A link on
// the way is followed only when the system alone controls it: the link owned
// by root, in a folder owned by root that no one else may write (a home
// folder moved to another disk, say). False with `error` set to the failing
// step's errno, or kUntrustedLink for a link someone else could have placed.
inline constexpr int kUntrustedLink = -1;
bool open_folder_through_system_links(const std::filesystem::path& path, UniqueFd& out, int& error);

// The folder reached from the open folder `start` through `names`, in order,
// none of them followed when it is a link; empty with errno set on failure.
UniqueFd open_folder_below(int start, const std::vector<std::string>& names);

}  // namespace vx::helper
