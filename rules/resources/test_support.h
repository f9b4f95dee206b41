/*
 * Prepares the files and process-wide settings that a command needs, then drives it through the
 * same C functions as an outside caller. A test creates a RuleStore first, stores content in it,
 * and passes its data_dir in the command.
 */
#pragma once
// Shared pieces of the rule-resource tests: a data folder with a fixed
// installation folder, stored rule files, and running commands through the
// C entry.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/native_string.h"
#include "rules/resources/entry.h"
#include "rules/resources/files.h"
#include "testing/peers/peers.h"

namespace vx::rules::test {

inline constexpr std::string_view kProgramPath = "/opt/vantorix/bin/vantorix-desktop";

// The program path provider is shared by the whole process: the constructor sets it and the
// destructor clears it. Stores must therefore not overlap, or the first one destroyed takes the
// provider from the other.
class RuleStore {
 public:
  RuleStore() : dir_("vx-rules-store") {
    set_program_path_provider([] { return Result<std::string, int>(std::string(kProgramPath)); });
  }
  ~RuleStore() { set_program_path_provider({}); }
  std::string data_dir() const { return dir_.path().string(); }
  std::string install_dir() const { return resolve_rule_cache_dir(data_dir()).value(); }
  // Stores `content` under its digest name in the installation folder.
  std::string store(std::string_view content, std::string_view extension) const {
    std::filesystem::create_directories(install_dir());
    const std::string path = install_dir() + "/" + sha256_hex(content) + "." + std::string(extension);
    EXPECT_TRUE(vx::testing::write_text_file(path, content).ok());
    return path;
  }

 private:
  vx::testing::TempDir dir_;
};

inline std::string run_command(std::string_view command, AclProgressCallback progress = nullptr,
                               void* context = nullptr) {
  char* reply = acl_updater_command(reinterpret_cast<const std::uint8_t*>(command.data()), command.size(), progress,
                                    context);
  // The reply is copied before it is freed. A null reply becomes "<null>", which is not JSON, so
  // run_json throws on it.
  std::string text = reply == nullptr ? "<null>" : reply;
  native_string_free(reply);
  return text;
}

inline Json run_json(const Json& command) { return Json::parse(run_command(command.dump())); }

// Sets access and modification time to now minus age. The nanoseconds are split for timespec:
// 1500000000 becomes 1 second and 500000000 nanoseconds.
inline void age_file(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline void register_id(std::string_view id) {
  acl_request_register(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
}
inline void cancel_id(std::string_view id) {
  acl_request_cancel(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
}
inline void unregister_id(std::string_view id) {
  acl_request_unregister(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
}

}  // namespace vx::rules::test
