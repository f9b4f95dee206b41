/*
 * Tests the spool files against real files in a job folder, and the status table in memory. The
 * spool tests go through reservation, writing and rewinding, and cover the limits on each file, on
 * the shared budget and on the file count. One of them lowers a limit of the whole process for a
 * few writes and restores it before it asserts anything.
 */
#include "diagnostics/sources/collection_model.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "diagnostics/sources/test_support.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::sources {
namespace {

using test::JobFixture;

TEST(SpoolFiles, ReservationRules) {
  JobFixture f;
  // One below and one above the accepted range. Neither may fix the area's budget, or the valid
  // reservation that follows would conflict.
  for (std::uint64_t budget : {0ull, 50331649ull}) {
    auto refused = reserve_spool_file(f.area, 10, budget);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "spool_limit");
    EXPECT_EQ(refused.error().category, ErrorCategory::kInvalidInput);
  }
  ASSERT_TRUE(reserve_spool_file(f.area, 10, 50331648).ok());
  // Within the range but different from the budget already fixed. It must not use up a file
  // number, since the loop below expects 127 more files to fit.
  auto conflict = reserve_spool_file(f.area, 10, 50331647);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().code, "spool_budget_conflict");

  std::vector<SpoolFile> held;
  // Starts at 1 because the accepted reservation above already made source-0.part.
  for (int i = 1; i < 128; ++i) held.push_back(reserve_spool_file(f.area, 10, 50331648).value());
  auto full = reserve_spool_file(f.area, 10, 50331648);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, "spool_count");
  EXPECT_EQ(full.error().category, ErrorCategory::kFileTooLarge);
  // The first file is expected too, although its SpoolFile is long gone: closing the descriptor
  // does not remove the file.
  for (int n = 0; n < 128; ++n) {
    EXPECT_TRUE(std::filesystem::exists(f.spool_dir() / ("source-" + std::to_string(n) + ".part"))) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(f.spool_dir() / "source-128.part"));
}

// Eight threads make 320 attempts for 128 places. A count that was read and raised in separate
// steps could grant more.
TEST(SpoolFiles, ConcurrentReservationsStayWithinTheCount) {
  JobFixture f;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (reserve_spool_file(f.area, 10, 1000).ok()) ++granted;
      }
    });
  }
  for (auto& thread : threads) vx::testing::join_within_limit(thread, "the reserving threads");
  EXPECT_EQ(granted.load(), 128);
}

TEST(SpoolFiles, WritesAreAllOrNothing) {
  JobFixture f;
  auto file = reserve_spool_file(f.area, 65536, 100000).value();
  // Stops one byte short of the file's limit, so the next byte fills it exactly and the one after
  // is refused.
  EXPECT_EQ(file.write(std::string(65535, 'a')).value(), 65535u);
  EXPECT_EQ(file.write("b").value(), 1u);
  auto over = file.write("c");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "spool_limit");
  EXPECT_EQ(over.error().category, ErrorCategory::kFileTooLarge);
  EXPECT_EQ(file.written(), 65536u);
  // A refusal is not a failure: the file stays usable.
  EXPECT_FALSE(file.failed());

  // Two files whose writes together would pass the area's budget.
  auto second = reserve_spool_file(f.area, 65536, 100000).value();
  // The first file holds 65536 of the 100000 bytes, so 34464 remain. After 30000 here, 5000 are
  // too many although this file's own limit has room, and 4464 fill the budget to the last byte.
  EXPECT_TRUE(second.write(std::string(30000, 'x')).ok());
  auto refused = second.write(std::string(5000, 'y'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "spool_limit");
  EXPECT_EQ(f.area->reserved_bytes(), 95536u);
  EXPECT_TRUE(second.write(std::string(4464, 'z')).ok());

  auto stream = rewind_spool_file(std::move(second)).value();
  EXPECT_EQ(test::read_all(*stream), std::string(30000, 'x') + std::string(4464, 'z'));
}

// A write that the file refuses answers with its own error, and the file is
// failed from then on: the writes before it are in the file. The file is
// held to 1000 bytes by the process's file-size limit (EFBIG past it).
TEST(SpoolFiles, AFailedWriteAnswersWithItsOwnError) {
  JobFixture f;
  auto file = reserve_spool_file(f.area, 65536, 100000).value();
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // The default action of this signal ends the process; ignored, the write returns EFBIG instead.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto first = file.write(std::string(600, 'a'));
  // Starts at offset 600 and would end at 1200. The system can take 400 bytes up to the limit, and
  // the attempt to write the rest then fails.
  auto second = file.write(std::string(600, 'b'));
  auto third = file.write("c");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  // Asserted only after the limit and the signal handler are restored, because a failing assertion
  // leaves the test at once and would leave them changed for later tests.
  ASSERT_TRUE(first.ok()) << first.error().code;
  ASSERT_FALSE(second.ok()) << "the write that could not reach the file answered success";
  EXPECT_EQ(second.error().os_error, EFBIG);
  EXPECT_TRUE(file.failed());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().code, "spool_failed");
  // Counts the first write alone; bytes of a write that failed part way are not added.
  EXPECT_EQ(file.written(), 600u);
  auto rewound = rewind_spool_file(std::move(file));
  ASSERT_FALSE(rewound.ok());
  EXPECT_EQ(rewound.error().code, "spool_failed");
}

// Writes of any size reach the file in order.
TEST(SpoolFiles, WritesKeepTheirOrderAcrossSmallAndLargeOnes) {
  JobFixture f;
  auto file = reserve_spool_file(f.area, 1u << 20, 1u << 20).value();
  std::string expected;
  // A failed assertion in here leaves only the lambda, not the test.
  auto put = [&](std::string bytes) {
    ASSERT_EQ(file.write(bytes).value(), bytes.size());
    expected += bytes;
  };
  for (int i = 0; i < 100; ++i) put(std::string(700, static_cast<char>('a' + i % 26)));
  put(std::string(70000, 'L'));
  put("tail");
  put(std::string(65536, 'M'));
  for (int i = 0; i < 10; ++i) put(std::to_string(i));
  EXPECT_EQ(file.written(), expected.size());
  auto stream = rewind_spool_file(std::move(file)).value();
  EXPECT_EQ(test::read_all(*stream), expected);
}

// Each row applies two updates to a fresh entry, whose rank 0 lets the first one in whatever its
// state.
TEST(StatusTable, PrecedenceAndBytes) {
  struct Row {
    const char* name;
    SourceState first;
    SourceState then;
    SourceState kept;
  };
  const std::vector<Row> rows = {
      {"permission_denied stays over ok", SourceState::kPermissionDenied, SourceState::kOk,
       SourceState::kPermissionDenied},
      {"ok gives way to truncated", SourceState::kOk, SourceState::kTruncated, SourceState::kTruncated},
      {"not_found gives way to anything", SourceState::kNotFound, SourceState::kOk, SourceState::kOk},
      {"equal rank: the later wins", SourceState::kTimeout, SourceState::kReadError, SourceState::kReadError},
      {"truncated stays over ok", SourceState::kTruncated, SourceState::kOk, SourceState::kTruncated},
      {"inconsistent over truncated", SourceState::kTruncated, SourceState::kInconsistentSnapshot,
       SourceState::kInconsistentSnapshot},
  };
  for (const auto& row : rows) {
    StatusTable table;
    table.create("a");
    ASSERT_TRUE(table.update_source_status("a", row.first, 5, "byte_limit").ok());
    ASSERT_TRUE(table.update_source_status("a", row.then, 7, std::nullopt).ok());
    EXPECT_EQ(table.find("a")->status, row.kept) << row.name;
    // The sum of 5 and 7, whichever state was kept.
    EXPECT_EQ(table.find("a")->bytes, 12u) << row.name;
    // Only the first update carries a reason, so one remains only where the second was outranked.
    // Two equal states would clear it, hence the last condition.
    EXPECT_EQ(table.find("a")->reason.has_value(), row.kept == row.first && row.first != row.then) << row.name;
  }
  StatusTable table;
  auto missing = table.update_source_status("x", SourceState::kOk, 1, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "source_policy_missing");
  table.create("b");
  ASSERT_TRUE(table.update_source_status("b", SourceState::kOk, ~0ull, std::nullopt).ok());
  // Plain unsigned addition would wrap to 8 here.
  ASSERT_TRUE(table.update_source_status("b", SourceState::kOk, 9, std::nullopt).ok());
  EXPECT_EQ(table.find("b")->bytes, ~0ull);
}

}  // namespace
}  // namespace vx::diagnostics::sources
