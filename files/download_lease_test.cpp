// Download destinations: lexical cleaning, resolution through links and
// missing folders (checked against realpath -m), the busy set, and the key's
// case folding behind the platform switch (checked against python's lower()).

#include "files/download_lease.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "files/base_folders.h"
#include "platform/paths.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::files {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string realpath_m(const fs::path& path) {
  std::string out = vx::testing::shell_output("realpath -m " + shell_quote(path.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DestinationTest : public ::testing::Test {
 protected:
  fs::path root() const { return fs::canonical(dir_.path()); }
  vx::testing::TempDir dir_{"vx-lease"};
};

TEST(LexicalCleaning, FollowsTheRulesComponentByComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"},  {"/../a", "/a"},       {"/..", "/"},
      {"a/../..", ".."},        {"../../a", "../../a"}, {"a/b/../../..", ".."}, {".", "."},
      {"", "."},                {"./", "."},            {"/", "/"},            {"a/./b/..", "a"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path_lexically(in).string(), out) << in;
}

TEST(LexicalCleaning, PreparedPathsAreAbsoluteAgainstTheCurrentFolder) {
  const fs::path current = fs::current_path();
  EXPECT_EQ(prepare_download_path("x/../y.bin").value(), current / "y.bin");
  EXPECT_EQ(prepare_download_path("/a/./b").value(), fs::path("/a/b"));
  EXPECT_FALSE(prepare_download_path(std::string_view("/a\0b", 4)).ok());
}

TEST(RequestCheck, UrlComesBeforeTheDestination) {
  const struct {
    const char* url;
    const char* dest;
    const char* message;  // empty: accepted
  } cases[] = {
      {" \t", " ", "url is required"},
      {"http://x/", "\u3000", "dest_path is required"},
      {"http://x/", "/tmp/a", ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_download_request(c.url, c.dest);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message, c.message) << c.url << " " << c.dest;
  }
}

// Existing paths, missing folders and links resolve as realpath -m does.
TEST_F(DestinationTest, ResolutionAgreesWithRealpath) {
  const fs::path base = root();
  fs::create_directories(base / "real/inner");
  fs::create_directory_symlink(base / "real", base / "to-real");
  fs::create_symlink("../real/inner/missing.bin", base / "real/relative-link");
  fs::create_symlink(base / "nowhere/file", base / "dangling");
  const fs::path cases[] = {
      base / "real/inner",
      base / "to-real/inner/new/deeper/file.bin",
      base / "real/relative-link",
      base / "dangling",
      base / "to-real/../real/x",
  };
  for (const auto& path : cases) {
    auto resolved = resolve_download_destination(clean_path_lexically(path), kDestinationLinkBudget);
    ASSERT_TRUE(resolved.ok()) << path << ": " << resolved.error().message;
    // realpath -m resolves ".." after following links; clean first as the claim does.
    EXPECT_EQ(resolved->string(), realpath_m(clean_path_lexically(path))) << path;
  }
  std::ofstream(base / "plain.txt") << "x";
  auto under_file = resolve_download_destination(base / "plain.txt/child", kDestinationLinkBudget);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message, "resolve download destination failed: Not a directory (os error 20)");
}

TEST_F(DestinationTest, LinkChainsAreFollowedWithinTheirBudget) {
  const fs::path base = root();
  // link0 -> link1 -> ... -> linkN -> missing
  auto chain = [&](const std::string& stem, int links) {
    for (int i = 0; i < links; ++i) {
      const fs::path target = i + 1 == links ? base / (stem + "-missing") : base / (stem + std::to_string(i + 1));
      fs::create_symlink(target, base / (stem + std::to_string(i)));
    }
    return base / (stem + "0");
  };
  auto forty = resolve_download_destination(chain("a", 40), kDestinationLinkBudget);
  ASSERT_TRUE(forty.ok()) << forty.error().message;
  EXPECT_EQ(*forty, base / "a-missing");
  auto forty_one = resolve_download_destination(chain("b", 41), kDestinationLinkBudget);
  ASSERT_FALSE(forty_one.ok());
  EXPECT_EQ(forty_one.error().message, kTooManyDestinationLinks);
  // A loop never ends anywhere: the budget ends it.
  fs::create_symlink(base / "loop-b", base / "loop-a");
  fs::create_symlink(base / "loop-a", base / "loop-b");
  EXPECT_EQ(resolve_download_destination(base / "loop-a", kDestinationLinkBudget).error().message,
            kTooManyDestinationLinks);
}

TEST_F(DestinationTest, ClaimsCollideOnTheResolvedDestination) {
  const fs::path base = root();
  fs::create_directories(base / "data");
  fs::create_symlink(base / "data/target.bin", base / "link-one");
  fs::create_symlink("data/./target.bin", base / "link-two");

  auto first = claim_download_destination((base / "data/target.bin").string());
  ASSERT_TRUE(first.ok()) << first.error().message;
  for (const auto& other : {base / "data/./x/../target.bin", base / "link-one", base / "link-two"}) {
    auto second = claim_download_destination(other.string());
    ASSERT_FALSE(second.ok()) << other;
    EXPECT_EQ(second.error().message, kDestinationBusy);
  }
  // Names differing in case are different files here.
  EXPECT_TRUE(claim_download_destination((base / "data/TARGET.bin").string()).ok());
  release_download_destination(std::move(first).value());
  EXPECT_TRUE(claim_download_destination((base / "link-one").string()).ok());

  // A destination in folders that do not exist yet: the deepest existing
  // folder's canonical form and the missing names.
  auto missing = claim_download_destination((base / "data/new/deeper/file.bin").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->key(), (base / "data/new/deeper/file.bin").string());
  EXPECT_EQ(claim_download_destination("   ").error().message, kDestPathRequired);
}

TEST_F(DestinationTest, ConcurrentClaimsOfOneDestinationLeaveExactlyOneLease) {
  const std::string target = (root() / "contended.bin").string();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> won{0};
    std::atomic<int> busy{0};
    std::vector<std::optional<DownloadDestinationLease>> leases(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto lease = claim_download_destination(target);
        if (lease.ok()) {
          ++won;
          leases[i].emplace(std::move(lease).value());
        } else if (lease.error().message == kDestinationBusy) {
          ++busy;
        }
      });
    }
    for (auto& thread : threads) vx::testing::join_within_limit(thread, "the claiming threads");
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(busy.load(), 7);
  }
}

// With case-insensitive paths the key is Unicode's full lower-case mapping,
// the final form of a capital sigma included, as python's str.lower() gives it.
TEST(DestinationKey, FoldsCaseOnlyBehindThePlatformSwitch) {
  EXPECT_FALSE(platform::paths_case_insensitive());
  const std::string samples[] = {"/Data/File.BIN", "/ΟΔΟΣ/ΣΑΣ.txt", "/İstanbul/Straße", "/ǅ/Ꭰ/ＡＢＣ"};
  for (const auto& sample : samples) {
    EXPECT_EQ(destination_key(sample, false), sample);
    const std::string python = vx::testing::shell_output(
        "python3 -c 'import sys; sys.stdout.write(sys.argv[1].lower())' " + shell_quote(sample));
    EXPECT_EQ(destination_key(sample, true), python) << sample;
  }
  // Text that is not UTF-8 is read with U+FFFD for each bad sequence.
  EXPECT_EQ(destination_key(std::string("/A\xff"), true), "/a\xef\xbf\xbd");
}

}  // namespace
}  // namespace vx::files
