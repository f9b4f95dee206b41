/*
 * Tests the manifest checks, the opening of files and the lock of the shared state. The manifest
 * tests start from one accepted document, and the file tests use real files and a symbolic link in
 * a temporary folder.
 */
#include "rules/geodata/geodata.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "net/egress/io_error.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::rules {
namespace {

using OJson = nlohmann::ordered_json;

OJson manifest() {
  return OJson::parse(R"({"schema":2,"source":"downloaded","version":"downloaded-)" + std::string(64, 'a') +
                      R"(","geositeRuleSet":{"sha256":")" + std::string(64, 'b') +
                      R"(","size":1024},"updatedAtMs":77,"sourceSha256":")" + std::string(64, 'c') + R"("})");
}

TEST(GeositeManifest, FactsInOrder) {
  auto facts = diagnose_geosite_manifest(manifest());
  ASSERT_TRUE(facts.ok());
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this comparison fixes the order of the facts as
  // well as their names.
  for (const auto& item : facts->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "manifestSchema", "version", "source", "declaredSha256",
                                            "declaredBytes", "sourceSha256", "updatedAtMs"}));
  EXPECT_EQ((*facts)["declaredBytes"], 1024);
}

// Apart from the final array, each case changes one member of the accepted manifest, so the
// refusal comes from that member's check. The "bundled-" version clashes with the source
// "downloaded", 63 digits are one too few, and 9007199254740992 is 2^53, one above the largest
// size allowed.
TEST(GeositeManifest, RefusedChecks) {
  auto changed = [](const char* pointer, OJson value) {
    OJson m = manifest();
    m[OJson::json_pointer(pointer)] = std::move(value);
    return m;
  };
  const OJson cases[] = {
      changed("/schema", 1),
      changed("/source", "copied"),
      changed("/version", "bundled-" + std::string(64, 'a')),
      changed("/version", "downloaded-" + std::string(63, 'a')),
      changed("/geositeRuleSet/sha256", "x"),
      changed("/geositeRuleSet/size", 9007199254740992ull),
      changed("/geositeRuleSet/size", -1),
      OJson::array(),
  };
  for (const auto& m : cases) EXPECT_EQ(diagnose_geosite_manifest(m).error(), "invalid_manifest") << m.dump();
}

TEST(GeositeFiles, OpenedWithoutFollowingLinksAndOfTheExpectedKind) {
  vx::testing::TempDir dir("vx-geodata");
  const std::string file = (dir.path() / "m.json").string();
  ASSERT_TRUE(vx::testing::write_text_file(file, "{}").ok());
  const std::string link = (dir.path() / "link.json").string();
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto opened = open_geosite_file_checked(file, false);
  ASSERT_TRUE(opened.ok());
  ::close(*opened);
  auto folder = open_geosite_file_checked(dir.path().string(), true);
  ASSERT_TRUE(folder.ok());
  ::close(*folder);
  // The three refusals take different ways: the link fails in open with ELOOP, the file opened as
  // a folder fails there with ENOTDIR, and the folder opened as a file gets past open and fails
  // the descriptor's kind test.
  EXPECT_EQ(open_geosite_file_checked(link, false).error().code, "invalid_manifest_file_type");
  EXPECT_EQ(open_geosite_file_checked(file, true).error().code, "invalid_manifest_file_type");
  EXPECT_EQ(open_geosite_file_checked(dir.path().string(), false).error().code, "invalid_manifest_file_type");
  auto missing = open_geosite_file_checked((dir.path() / "none").string(), false);
  EXPECT_EQ(file_error_code_word(missing.error()), "not_found");
  EXPECT_EQ(file_error_code_word(egress::os_io_error(EACCES)), "permission_denied");
  EXPECT_EQ(file_error_code_word(egress::os_io_error(EIO)), "read_error");
}

TEST(GeodataState, OthersOnlyTryTheLock) {
  auto& state = geodata_state();
  std::unique_lock held(state.mutex);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state.root));
  // Tried from a second thread because try_lock on a std::mutex the calling thread already owns is
  // undefined. The lock above stays held until after the join.
  std::thread other([&] { EXPECT_FALSE(state.mutex.try_lock()); });
  vx::testing::join_within_limit(other, "the other thread");
}

}  // namespace
}  // namespace vx::rules
