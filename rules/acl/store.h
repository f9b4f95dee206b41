#pragma once
// The ACL store: per storage key a folder under <dataDir>/acl-updater with a
// lock file (serialises operations across threads and processes), the state
// file naming the current ACL file, and the versioned ACL files. Failures
// are plain texts; file-system ones end in " (os error N)".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "rules/resources/cancel.h"

namespace vx::rules {

inline constexpr std::string_view kAclNamespaceRefused = "ACL dataDir must be absolute and storageKey nonempty";
inline constexpr std::string_view kAclFileEmpty = "ACL file is empty or invalid";
inline constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";
inline constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";
inline constexpr std::chrono::milliseconds kAclLockPollInterval{25};

struct AclState {
  std::uint64_t version = 0;
  std::optional<std::string> file_path;
  bool operator==(const AclState&) const = default;
};

struct AclFile {
  std::string path;
  std::uint64_t version = 0;
};

// Held for one ACL operation; closing the lock file's handle releases it.
class AclNamespaceLock {
 public:
  explicit AclNamespaceLock(int fd) : fd_(fd) {}
  AclNamespaceLock(AclNamespaceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AclNamespaceLock& operator=(AclNamespaceLock&&) = delete;
  ~AclNamespaceLock();

 private:
  int fd_ = -1;
};

struct AclNamespace {
  std::string dir;
  AclNamespaceLock lock;
};

// <dataDir>/acl-updater/<first 24 hex digits of sha256(storageKey)>
std::string acl_namespace_dir(std::string_view data_dir, std::string_view storage_key);
Result<AclNamespace> open_acl_namespace(std::string_view data_dir, std::string_view storage_key,
                                        const CancelToken& token);

// No state when "state.json" does not exist.
Result<std::optional<AclState>> read_acl_state(const std::string& dir);
std::string acl_state_file_text(const AclState& state);
Result<AclState> parse_acl_state(std::string_view text);

AclState legacy_acl_state(const std::optional<nlohmann::ordered_json>& legacy_version,
                          const std::optional<std::string>& legacy_path);
bool acl_file_usable(const AclState& state);
bool is_default_server_acl(const std::string& dir, std::string_view path);

Result<AclFile> update_acl_file(const std::string& dir, std::uint64_t version, std::string_view text);
Status write_acl_state(const std::string& dir, const AclState& state, const CancelToken& token);
Result<AclState> commit_acl_file(const std::string& dir, const AclFile& file, const CancelToken& token);
nlohmann::ordered_json acl_state_json(const AclState& state);

// A new empty file "<prefix>XXXXXX<suffix>" in `dir` (open descriptor and path).
struct NewAclFile {
  int fd = -1;
  std::string path;
};
Result<NewAclFile> create_new_acl_file(const std::string& dir, std::string_view prefix, std::string_view suffix);

// Reads a whole regular file, of any size. Opened without blocking: a FIFO
// or device in its place fails with `not_regular` as the message instead of
// holding the ACL worker; a file memory cannot hold fails with the system's
// "Cannot allocate memory (os error 12)".
Result<std::string> read_acl_file(const std::string& path, std::string_view not_regular);

// "<system text> (os error N)" and that followed by ` at path "<path>"`.
Error acl_io_error(int error_number);
Error acl_path_error(int error_number, std::string_view path);

}  // namespace vx::rules
