#pragma once
// Fixtures of the collection sources' tests: a job on a driven clock with a
// spool folder of its own, files written in a temporary folder, and spooled
// entries read back.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/sources/collection_model.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::sources::test {

struct JobFixture {
  JobFixture() {
    job = bundle::JobClock::make(clock.function(), bundle::make_cancel_flag()).value();
    std::filesystem::create_directories(spool_dir());
    UniqueFd folder(::open(spool_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    area = SpoolArea::open(folder.get()).value();
  }
  std::filesystem::path spool_dir() const { return dir.path() / "spool"; }
  std::filesystem::path files() const { return dir.path() / "files"; }

  testing::TempDir dir{"vx-sources"};
  bundle::test::FakeClock clock;
  std::shared_ptr<const bundle::JobClock> job;
  std::shared_ptr<SpoolArea> area;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(testing::write_text_file(path, text).ok()) << path;
}

// The whole stream.
inline std::string read_all(bundle::ByteStream& stream) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = stream.read(buffer);
    if (!got.ok() || got.value() == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), got.value());
  }
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vx::diagnostics::sources::test
