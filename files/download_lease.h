#pragma once
// Download destinations: every download of the process (file manager,
// updater, rule resources) first claims its destination, so two downloads
// never write one file at once. Destinations are compared after resolving
// links and missing folders to one canonical path; the claim is a lease that
// is given back exactly once, explicitly or when its owner drops it.
// Failures are texts (the messages below, or a label, ": " and the system's
// error with non-ASCII escaped) inside vx::Error values.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vx::files {

inline constexpr std::string_view kDestPathRequired = "dest_path is required";
inline constexpr std::string_view kUrlRequired = "url is required";
inline constexpr std::string_view kDestinationBusy = "download destination is busy";
inline constexpr std::string_view kTooManyDestinationLinks = "too many download destination symlinks";
inline constexpr std::string_view kInvalidDestination = "invalid download destination";
inline constexpr std::string_view kResolveDestinationLabel = "resolve download destination failed";
inline constexpr std::string_view kReadDestinationLinkLabel = "read download destination link failed";
inline constexpr std::string_view kCurrentFolderLabel = "read current folder failed";
inline constexpr std::size_t kDestinationLinkBudget = 40;

// Error codes of the download texts, for callers that branch on the kind.
inline constexpr std::string_view kCodeInvalidRequest = "download_invalid_request";
inline constexpr std::string_view kCodeDestinationBusy = "download_destination_busy";
inline constexpr std::string_view kCodeFileFailed = "download_file_failed";

class DownloadDestinationLease {
 public:
  DownloadDestinationLease(DownloadDestinationLease&& other) noexcept
      : key_(std::exchange(other.key_, std::nullopt)), resolved_(std::move(other.resolved_)) {}
  DownloadDestinationLease& operator=(DownloadDestinationLease&&) = delete;
  DownloadDestinationLease(const DownloadDestinationLease&) = delete;
  ~DownloadDestinationLease();

  // The key in the busy-destination set.
  const std::string& key() const { return *key_; }
  // The destination as the claim resolved it: the canonical form of its
  // nearest existing folder followed by the missing names.
  const std::filesystem::path& resolved() const { return resolved_; }

 private:
  friend Result<DownloadDestinationLease> claim_download_destination(std::string_view dest_path);
  DownloadDestinationLease(std::string key, std::filesystem::path resolved)
      : key_(std::move(key)), resolved_(std::move(resolved)) {}
  std::optional<std::string> key_;  // empty once moved from
  std::filesystem::path resolved_;
};

// Claims `dest_path` (taken as given; blank after trimming Unicode white
// space: "dest_path is required"). Exactly one of concurrent claims of one
// destination succeeds; the others get "download destination is busy".
Result<DownloadDestinationLease> claim_download_destination(std::string_view dest_path);
// Gives the lease back (dropping it does the same).
void release_download_destination(DownloadDestinationLease lease);

// The canonical path of an existing file or folder (links followed); for a
// missing one the resolution of its parent followed by its name; a link that
// does not resolve (dangling, or part of a chain the system gives up on) is
// followed by reading it, `link_budget` links deep along one chain.
Result<std::filesystem::path> resolve_download_destination(const std::filesystem::path& path, std::size_t link_budget);

// Absolute (a relative text is joined to the current folder) and lexically
// clean. Refuses a text holding a NUL byte.
Result<std::filesystem::path> prepare_download_path(std::string_view text);

// "." dropped, ".." applied to a preceding name (dropped after the root,
// kept at the start of a relative path or after a kept ".."), separators
// folded; "." when nothing is left.
std::filesystem::path clean_path_lexically(const std::filesystem::path& path);

// The key of a resolved destination: its text, or with case-insensitive
// paths its Unicode default lower-case mapping (full mapping, final sigma
// included; text that is not UTF-8 is read with U+FFFD for each bad sequence).
std::string destination_key(const std::filesystem::path& resolved, bool case_insensitive);

// The common precondition of every download: the URL, then the destination,
// must not be blank after trimming Unicode white space.
Status validate_download_request(std::string_view url, std::string_view dest_path);

// `label`, ": ", then the error's text with non-ASCII escaped.
std::string format_labeled_error(std::string_view label, const Error& error);
// The same for a system error number ("<text> (os error N)").
Error labeled_os_error(std::string_view code, std::string_view label, int error_number);

// Opens the folder `below` (relative, as a resolution gave it: no link on the
// way) inside the open folder `start`, one component at a time and never
// following a link, so a link put on the path after the resolution cannot
// redirect what is done inside the folder. With `create`, missing components
// are made (0777 before the umask). On failure the result is empty and
// `error` holds the failing step's errno.
UniqueFd open_folder_steps(int start, const std::filesystem::path& below, bool create, int& error);

// True when `path` equals `folder` or lies below it, compared component by
// component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vx::files
