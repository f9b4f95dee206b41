// The bundle root: link refusals on held folders, the space requirement and
// free space, the sweep of stale work folders, the archive lock (also held
// by flock(1) from another process) and the archive lease.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/folders.h"
#include "diagnostics/bundle/test_support.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::bundle {
namespace {

const FreeSpaceFunction kPlenty = [](int) -> BundleResult<std::uint64_t> { return std::uint64_t{1} << 40; };

class FoldersTest : public ::testing::Test {
 protected:
  std::filesystem::path root_path() const { return dir_.path() / "bundle"; }
  std::shared_ptr<const BundleRoot> root() {
    if (!root_) root_ = BundleRoot::prepare(root_path()).value();
    return root_;
  }
  BundleResult<std::shared_ptr<JobContext>> context(const ArchiveLimits& limits = kBundleArchiveLimits,
                                                    const FreeSpaceFunction& free = kPlenty) {
    return prepare_job_context(*root(), limits, random_uuid_v4().value(), test::test_password(), free);
  }
  // flock(1) holding archive.lock from a second process until `release` ends.
  platform::ChildProcess hold_lock_elsewhere() {
    // flock(1) takes the lock for a shell that then becomes the sleeper
    // holding it, so killing that one process ends the lock and leaves
    // nothing behind.
    auto child =
        vx::testing::start_peer_process(
            "/bin/sh", {"-c", "exec 9>>\"$0\"; flock 9; exec sleep infinity", (root_path() / "archive.lock").string()},
            root_path())
            .value();
    // Wait until the other process holds the lock.
    for (;;) {
      UniqueFd probe(::open((root_path() / "archive.lock").c_str(), O_RDWR | O_CLOEXEC));
      if (probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return child;
  }
  testing::TempDir dir_{"vx-folders"};
  std::shared_ptr<const BundleRoot> root_;
};

TEST_F(FoldersTest, PrepareCreatesTheFoldersAndRefusesLinks) {
  ASSERT_TRUE(BundleRoot::prepare(root_path()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(root_path() / "work"));
  EXPECT_TRUE(std::filesystem::is_directory(root_path() / "exports"));

  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::remove(root_path() / "exports");
  std::filesystem::create_directory_symlink(elsewhere, root_path() / "exports");
  EXPECT_EQ(BundleRoot::prepare(root_path()).error().code, "linked_archive_path");

  std::filesystem::create_directory_symlink(elsewhere, dir_.path() / "linked-root");
  auto linked = BundleRoot::prepare(dir_.path() / "linked-root");
  EXPECT_EQ(linked.error().code, "linked_archive_path");
  EXPECT_EQ(linked.error().category, ErrorCategory::kPermissionDenied);
}

TEST_F(FoldersTest, ExportsReplacedByALinkAfterPreparing) {
  root();
  std::filesystem::remove(root_path() / "exports");
  std::filesystem::create_directory_symlink(dir_.path(), root_path() / "exports");
  EXPECT_EQ(context().error().code, "linked_archive_path");
  EXPECT_EQ(check_archive_lease(*root(), test::test_password(), "11112222-3333-4444-8555-666677778888").error().code,
            "linked_archive_path");
  // The lock was let go on the way out.
  EXPECT_TRUE(acquire_archive_lock(*root()).ok());
}

// Start refuses a link at work or exports; anything else there fails only
// where it is used (work when it is listed, exports when it is published to).
TEST_F(FoldersTest, StartLooksAtWorkAndExportsForLinksOnly) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& elsewhere)> change;
    const char* code;  // nullptr: the context is made
  };
  auto file_at = [](const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::ofstream(path) << "x";
  };
  const std::vector<Row> rows = {
      {"exports a file", [&](const auto& root, const auto&) { file_at(root / "exports"); }, nullptr},
      {"exports missing", [](const auto& root, const auto&) { std::filesystem::remove(root / "exports"); }, nullptr},
      {"work missing, exports a link",
       [](const auto& root, const auto& elsewhere) {
         std::filesystem::remove(root / "work");
         std::filesystem::remove(root / "exports");
         std::filesystem::create_directory_symlink(elsewhere, root / "exports");
       },
       "linked_archive_path"},
      {"work missing", [](const auto& root, const auto&) { std::filesystem::remove(root / "work"); }, "enoent"},
      {"work a file", [&](const auto& root, const auto&) { file_at(root / "work"); }, "enotdir"},
  };
  for (const auto& row : rows) {
    testing::TempDir dir{"vx-folders-row"};
    const auto path = dir.path() / "bundle";
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    auto prepared = BundleRoot::prepare(path);
    ASSERT_TRUE(prepared.ok()) << row.name;
    row.change(path, elsewhere);
    auto made = prepare_job_context(*prepared.value(), kBundleArchiveLimits, random_uuid_v4().value(),
                                    test::test_password(), kPlenty);
    if (row.code == nullptr) {
      EXPECT_TRUE(made.ok()) << row.name << ": " << made.error().code;
    } else {
      ASSERT_FALSE(made.ok()) << row.name;
      EXPECT_EQ(made.error().code, row.code) << row.name;
    }
  }
  // Preparing the root refuses links the same way and nothing else.
  std::filesystem::create_directories(root_path());
  file_at(root_path() / "exports");
  EXPECT_TRUE(BundleRoot::prepare(root_path()).ok());
}

TEST_F(FoldersTest, ArchiveLockLinkAndBusy) {
  root();
  auto first = acquire_archive_lock(*root());
  ASSERT_TRUE(first.ok());
  auto second = acquire_archive_lock(*root());
  EXPECT_EQ(second.error().code, "archive_busy");
  EXPECT_EQ(second.error().category, ErrorCategory::kWouldBlock);
  first->release();
  EXPECT_TRUE(acquire_archive_lock(*root()).ok());

  std::filesystem::remove(root_path() / "archive.lock");
  std::filesystem::create_symlink(dir_.path() / "target", root_path() / "archive.lock");
  EXPECT_EQ(acquire_archive_lock(*root()).error().code, "linked_archive_path");
}

TEST_F(FoldersTest, AnotherProcessHoldingTheLockMakesItBusy) {
  root();
  {
    std::ofstream(root_path() / "archive.lock");
  }
  auto holder = hold_lock_elsewhere();
  EXPECT_EQ(acquire_archive_lock(*root()).error().code, "archive_busy");
  EXPECT_EQ(context().error().code, "archive_busy");
  EXPECT_EQ(check_archive_lease(*root(), test::test_password(), "11112222-3333-4444-8555-666677778888").error().code,
            "archive_busy");
  holder.kill();
  // The kernel lets go of a killed process's files a moment after it is reaped.
  vx::testing::wait_until_within_limit([&] { return acquire_archive_lock(*root()).ok(); },
                                       "`acquire_archive_lock(*root()).ok()`");
}

TEST_F(FoldersTest, SpaceRequirementAndFreeSpace) {
  ArchiveLimits limits = kBundleArchiveLimits;
  const std::uint64_t required = limits.max_archive_bytes + limits.max_total_bytes + 131072;
  auto free_of = [](std::uint64_t bytes) {
    return FreeSpaceFunction([bytes](int) -> BundleResult<std::uint64_t> { return bytes; });
  };
  EXPECT_TRUE(context(limits, free_of(required)).ok());
  auto short_by_one = context(limits, free_of(required - 1));
  EXPECT_EQ(short_by_one.error().code, "disk_full");
  EXPECT_EQ(short_by_one.error().category, ErrorCategory::kStorageFull);
  // The lock is not left held.
  EXPECT_TRUE(acquire_archive_lock(*root()).ok());

  limits.max_archive_bytes = std::numeric_limits<std::uint64_t>::max() - 5;
  limits.max_total_bytes = 10;
  EXPECT_EQ(context(limits).error().code, "space_limit");
  limits.max_archive_bytes = 0xFFFFFFFFFFFDFFFFull;
  limits.max_total_bytes = 1;
  EXPECT_EQ(context(limits).error().code, "space_limit");
  limits.max_total_bytes = 0;
  EXPECT_TRUE(context(limits, free_of(std::numeric_limits<std::uint64_t>::max())).ok());
}

TEST_F(FoldersTest, SystemFreeSpaceOfTheRoot) {
  auto bytes = system_free_space()(root()->fd());
  ASSERT_TRUE(bytes.ok());
  auto df = test::run_tool("/usr/bin/df", {"--output=avail", "-B1", root_path().string()});
  const std::uint64_t reported = std::stoull(df.standard_output.substr(df.standard_output.find('\n') + 1));
  // Other tests write to the same volume meanwhile.
  EXPECT_NEAR(static_cast<double>(bytes.value()), static_cast<double>(reported), 512.0 * 1024 * 1024);
}

TEST_F(FoldersTest, StartSweepsStaleWorkFoldersByUuidName) {
  root();
  const auto work = root_path() / "work";
  const std::vector<std::string> stale = {"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "9A8B7C6D5E4F4A3B8C2D1E0F9A8B7C6E",
                                          "{9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6f}",
                                          "urn:uuid:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c60"};
  for (const auto& name : stale) {
    std::filesystem::create_directories(work / name / "deep");
    std::ofstream(work / name / "deep" / "candidate.part") << "x";
  }
  std::ofstream(work / "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c61") << "a stale file";
  // A link named by a UUID is removed as the link; what it points to stays.
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside / "keep") << "keep";
  std::filesystem::create_directory_symlink(outside, work / "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c62");
  std::ofstream(work / "notes.txt") << "not a uuid";

  auto made = context();
  ASSERT_TRUE(made.ok()) << made.error().code;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(work)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{format_uuid(made.value()->bundle_id()), "notes.txt"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));

  // Releasing the context removes its work folder and the lock.
  const auto folder = made.value()->work_folder();
  made = BundleResult<std::shared_ptr<JobContext>>(bundle_error(ErrorCategory::kOther, "released"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(acquire_archive_lock(*root()).ok());
}

TEST_F(FoldersTest, LeaseOfThePublishedArchive) {
  root();
  const std::string bundle = "11112222-3333-4444-8555-666677778888";
  // No published archive yet.
  auto none = check_archive_lease(*root(), test::test_password(), bundle);
  EXPECT_EQ(none.error().code, "archive_replaced");
  EXPECT_EQ(none.error().category, ErrorCategory::kNotFound);
  EXPECT_EQ(check_archive_lease(*root(), test::test_password(), "not-a-uuid").error().code, "invalid_bundle_id");

  auto written = test::write_archive({{"manifest.json", R"({"bundleId":")" + bundle + R"("})"}});
  std::ofstream(root_path() / "exports" / "diagnostics-latest.7z", std::ios::binary) << written.bytes;

  auto older = check_archive_lease(*root(), test::test_password(), "22223333-4444-4555-8666-777788889999");
  EXPECT_EQ(older.error().code, "archive_replaced");
  EXPECT_TRUE(acquire_archive_lock(*root()).ok());

  // Any text form of the id; the hold is at the first byte and keeps the lock.
  auto hold = check_archive_lease(*root(), test::test_password(), "{11112222-3333-4444-8555-666677778888}");
  ASSERT_TRUE(hold.ok()) << hold.error().code;
  EXPECT_EQ(hold->path, root_path() / "exports" / "diagnostics-latest.7z");
  EXPECT_EQ(::lseek(hold->archive.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(acquire_archive_lock(*root()).error().code, "archive_busy");
  EXPECT_EQ(context().error().code, "archive_busy");
  hold->lock.release();
  EXPECT_TRUE(context().ok());
}

TEST_F(FoldersTest, LeaseDeadlineOnTheTickCount) {
  root();
  const std::string bundle = "11112222-3333-4444-8555-666677778888";
  auto written = test::write_archive({{"manifest.json", R"({"bundleId":")" + bundle + R"("})"}});
  std::ofstream(root_path() / "exports" / "diagnostics-latest.7z", std::ios::binary) << written.bytes;
  std::uint64_t ticks = 5000;
  int reads = 0;
  const TickClock late = [&] { return ++reads > 1 ? ticks + 60000 : ticks; };
  auto expired = check_archive_lease(*root(), test::test_password(), bundle, late);
  EXPECT_EQ(expired.error().code, "deadline_exceeded");
  EXPECT_EQ(expired.error().category, ErrorCategory::kTimedOut);
  reads = 0;
  const TickClock backwards = [&] { return ++reads > 1 ? ticks - 1 : ticks; };
  auto regressed = check_archive_lease(*root(), test::test_password(), bundle, backwards);
  EXPECT_EQ(regressed.error().code, "clock_regressed");

  LeaseClock clock([&] { return ticks; });
  EXPECT_TRUE(lease_deadline_check(clock).ok());
  ticks += 59999;
  EXPECT_TRUE(lease_deadline_check(clock).ok());
  ticks += 1;
  EXPECT_EQ(lease_deadline_check(clock).error().code, "deadline_exceeded");
  clock.cancel();
  EXPECT_EQ(lease_deadline_check(clock).error().code, "cancelled");
}

}  // namespace
}  // namespace vx::diagnostics::bundle
