// Any bytes as a diagnostic archive, its data blocks of the writer's shape or
// of any chain: the opening and the decoding of every entry end in one result
// or one error of the known words, read no more than
// the reader's budget and never hold more than the limits allow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "common/unique_fd.h"
#include "diagnostics/bundle/archive.h"

using namespace vx::diagnostics::bundle;

namespace {

// Small limits keep each run quick; the rules are the same at any size.
constexpr ArchiveLimits kLimits{262144, 256, 65536, 1048576};

const std::set<std::string>& known_codes() {
  static const std::set<std::string> codes = {"archive_limit",        "invalid_encrypted_archive", "archive_io_failed",
                                              "entry_count_mismatch", "invalid_entry",             "entry_stream_missing",
                                              "cancelled"};
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto password = ArchivePassword::built_in();
  vx::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  const ArchiveCheck check = [] { return BundleStatus{}; };
  for (const auto blocks : {ArchiveBlocks::kWriterShape, ArchiveBlocks::kAnyChain}) {
    auto archive = open_bounded_archive(fd.get(), kLimits, password, check, blocks);
    if (!archive.ok()) {
      if (!known_codes().contains(archive.error().code)) std::abort();
      continue;
    }
    const std::uint64_t budget = archive->reader().remaining();
    if (archive->entries().empty() || archive->entries().size() > kLimits.max_entries) std::abort();
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      std::string out;
      auto read = read_entry_stream(archive.value(), i, read_metadata_entry(check, out, kLimits.max_entry_bytes));
      if (read.ok() ? out.size() != archive->entries()[i].size : !known_codes().contains(read.error().code)) {
        std::abort();
      }
      if (archive->reader().remaining() > budget) std::abort();
    }
  }
  return 0;
}
