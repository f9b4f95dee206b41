#pragma once
// Files of the rule-set store: where they live, how they are named, how
// content is labelled for probes, staging files and the two publishing
// renames, and the process-wide set of files in use.
//
// Paths are compared by their "/"-separated components ("." and empty
// components dropped). On this platform "\" is an ordinary name character,
// not a separator.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rules/resources/cancel.h"
#include "rules/resources/errors.h"
#include "rule_sets/rule_set.h"

namespace vx::rules {

inline constexpr std::string_view kRuleStoreFolder = "smart-rule-resources";
inline constexpr std::size_t kMaxStoredRuleFile = 64u << 20;

// ---- Paths ----
std::vector<std::string> path_components(std::string_view path);
std::string join_components(const std::vector<std::string>& components);
bool same_path(std::string_view a, std::string_view b);
// `path` begins with `root`, component by component.
bool path_starts_with(const std::vector<std::string>& path, const std::vector<std::string>& root);
bool is_absolute_path(std::string_view path);
bool is_lower_hex(std::string_view text, std::size_t length);
// A NUL is in no file's name: a path holding one names no file, and a call
// given it would stop at the NUL and reach another. "IO_FAILED" with
// "invalid_input" (EINVAL) for such a path.
RuleStatus refuse_nul_in_path(std::string_view path);

// The running program's path as the cache folder's name is made from it;
// tests replace the provider.
using ProgramPathProvider = std::function<Result<std::string, int>()>;
void set_program_path_provider(ProgramPathProvider provider);

// <dataDir>/smart-rule-resources/<sha256 of the program path>.
RuleResult<std::string> resolve_rule_cache_dir(std::string_view data_dir);
std::string rule_cache_file_name(std::string_view sha256, RuleFormat format);

// ---- Content probes ----
Json sniff_rule_content(std::string_view content);

// ---- Checks between steps ----
RuleStatus check_cancel_and_deadline(const CancelToken& token, MonotonicInstant deadline);
RuleResult<RuleSetSummary> map_rule_parse_error(Result<RuleSetSummary, RuleSetFailure> parsed,
                                                std::string_view content);

// ---- Staging and publishing ----
// A new file "<prefix><6 letters or digits>" in `folder`, removed when the
// object goes away unless it was renamed into place.
class StagingFile {
 public:
  static Result<StagingFile> create(const std::string& folder, std::string_view prefix);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void close();
  // The file now lives under another name: nothing to remove.
  void forget() { path_.clear(); }

 private:
  StagingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Writes all bytes, retrying interrupted writes.
Status write_all(int fd, std::string_view bytes);
Status fsync_folder(const std::string& folder);

enum class RenameOutcome { kRenamed, kTargetExists };
// rename without replacing an existing target
Result<RenameOutcome> rename_no_replace(const std::string& from, const std::string& to);
Status rename_replacing(const std::string& from, const std::string& to);

// Whether the file at `target` holds exactly `content`; links and folders on
// the way from `data_dir` are refused.
RuleResult<bool> compare_existing_resource_file(const std::string& target, std::string_view data_dir,
                                                std::string_view content);

// ---- Files in use ----
class LiveResourceSet {
 public:
  class Guard {
   public:
    explicit Guard(LiveResourceSet& set) : set_(set), lock_(set.mutex_) {}
    void add(std::string_view path) { set_.paths_.insert(join_components(path_components(path))); }
    bool contains(std::string_view path) const {
      return set_.paths_.count(join_components(path_components(path))) != 0;
    }

   private:
    LiveResourceSet& set_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

LiveResourceSet::Guard lock_live_resource_set();

// Errors of system calls as I/O errors with their number.
Error errno_error(int error_number);

}  // namespace vx::rules
