/*
 * Checks the body sink against real files and the Content-Length parser against a table. The sink
 * tests open a descriptor, hand one chunk to write_download_body, and compare the returned status,
 * the error slot and the byte counter with what the case expects. A refused chunk must leave the
 * counter as it was.
 */
#include "net/egress/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/peers/peers.h"

namespace vx::egress {
namespace {

using std::chrono::steady_clock;

// Each case gives the sink a 10-byte chunk, with the counter preset to the bytes already received;
// an empty `stored` marks a case that must write.
TEST(WriteDownloadBody, ControlChecksComeBeforeTheWrite) {
  vx::testing::TempDir dir("vx-egress-body");
  const std::vector<std::uint8_t> chunk(10, 'x');
  struct Case {
    const char* name;
    TransferControl control;
    std::uint64_t already;
    std::optional<TransferError> stored;
  };
  TransferControl cancelled;
  cancelled.cancel_check = [] { return std::optional<std::string>("stopped by user"); };
  TransferControl late;
  late.deadline = steady_clock::now() - std::chrono::seconds(1);
  TransferControl capped;
  // With 10 bytes already counted, the chunk makes 20, above 15.
  capped.byte_limit = 15;
  TransferControl exact;
  // 10 + 10 equals the limit, and a count is refused when above it, so this chunk is written.
  exact.byte_limit = 20;
  TransferControl near_max;
  // UINT64_MAX - 5 plus 10 would wrap round to 4 and pass the limit; held at UINT64_MAX it is one
  // above it.
  near_max.byte_limit = UINT64_MAX - 1;
  const Case cases[] = {
      {"cancelled", cancelled, 0, TransferError{TransferError::Kind::cancelled, "stopped by user", std::nullopt}},
      {"past the deadline", late, 0, TransferError{TransferError::Kind::message, "download deadline exceeded", std::nullopt}},
      {"over the limit", capped, 10, TransferError{TransferError::Kind::size_limit_exceeded, "", std::nullopt}},
      {"up to the limit", exact, 10, std::nullopt},
      {"counter held at the top", near_max, UINT64_MAX - 5,
       TransferError{TransferError::Kind::size_limit_exceeded, "", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "out";
    // O_TRUNC empties the shared path, so the sizes checked below belong to this case alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::atomic<std::uint64_t> counter{c.already};
    TransferErrorSlot slot;
    std::vector<std::uint64_t> progress;
    auto status = write_download_body(&c.control, counter, slot, fd, [&](std::uint64_t got, std::uint64_t total) {
      EXPECT_EQ(total, 0u);
      progress.push_back(got);
    }, chunk);
    ::close(fd);
    EXPECT_EQ(slot.load(), c.stored) << c.name;
    if (c.stored) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message, "controlled download interrupted") << c.name;
      EXPECT_EQ(status.error().code, "other");
      EXPECT_EQ(std::filesystem::file_size(path), 0u) << c.name << ": nothing written after a failed check";
      EXPECT_EQ(counter.load(), c.already) << c.name;
      EXPECT_TRUE(progress.empty()) << c.name;
    } else {
      ASSERT_TRUE(status.ok()) << c.name;
      EXPECT_EQ(std::filesystem::file_size(path), chunk.size()) << c.name;
      EXPECT_EQ(counter.load(), c.already + chunk.size()) << c.name;
      EXPECT_EQ(progress, std::vector<std::uint64_t>{c.already + chunk.size()}) << c.name;
    }
  }
}

TEST(WriteDownloadBody, WriteFailureIsStoredWithItsCause) {
  vx::testing::TempDir dir("vx-egress-body");
  ASSERT_TRUE(vx::testing::write_text_file(dir.path() / "read-only", "").ok());
  // A descriptor opened for reading makes write fail with EBADF (9 on Linux) whatever the user's
  // rights, root included.
  const int fd = ::open((dir.path() / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<std::uint64_t> counter{0};
  TransferErrorSlot slot;
  const std::vector<std::uint8_t> chunk(4, 'x');
  // Without a control there are no checks to fail, so the error can come from the write alone.
  auto status = write_download_body(nullptr, counter, slot, fd, {}, chunk);
  ::close(fd);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "download destination write failed");
  auto stored = slot.load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->kind, TransferError::Kind::io);
  ASSERT_TRUE(stored->io.has_value());
  EXPECT_NE(stored->io->message.find("(os error 9)"), std::string::npos) << stored->io->message;
  EXPECT_EQ(counter.load(), 0u);
}

TEST(ContentLength, OnlyPlainDecimalCountsThatFit) {
  // The largest 64-bit count passes, and the next number up gives none instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(parse_content_length(text), count) << text;
}

}  // namespace
}  // namespace vx::egress
