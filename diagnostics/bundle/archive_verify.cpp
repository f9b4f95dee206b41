/*
 * Checks a bounded archive against a list of expected digests, entry by entry and in list order.
 * The counts are compared first, then each entry is streamed through a callback that matches name,
 * size and SHA-256 with the next record. One Verification object is shared by all the callbacks,
 * so the position in the list and the running byte total carry over from entry to entry. The first
 * mismatch, limit or failed check ends the run.
 */
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "common/crypto.h"
#include "diagnostics/bundle/archive.h"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::size_t kChunk = 32768;

struct Verification {
  ArchiveCheck check;
  // Borrowed from the caller of verify_archive_entries; the state lives only for that call.
  const std::vector<EntryDigest>* expected = nullptr;
  std::size_t next = 0;
  std::uint64_t total = 0;
  std::uint64_t max_entry_bytes = 0;
  std::uint64_t max_total_bytes = 0;
};

BundleError invalid_data(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

// Sticks at the maximum instead of wrapping, so a huge sum cannot turn small and slip under a
// limit: with b = 3, any a above max - 3 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One entry against the next expected record: name and size, then the
// SHA-256 of its decoded bytes.
BundleStatus verify_entry(Verification& state, const ArchiveEntry& entry, ByteStream& stream) {
  VX_TRY(state.check());
  if (state.next >= state.expected->size()) return invalid_data("entry_metadata_mismatch");
  const EntryDigest& record = (*state.expected)[state.next++];
  if (entry.name != record.path || entry.size != record.bytes) return invalid_data("entry_metadata_mismatch");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A digest that cannot be set up says nothing about the archive.
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return bundle_error(ErrorCategory::kOther, "digest_unavailable");
  }
  std::uint64_t count = 0;
  VX_TRY(state.check());
  std::string chunk(kChunk, '\0');
  for (;;) {
    auto got = stream.read({reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()});
    if (!got.ok()) return std::move(got).error();
    if (got.value() == 0) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_DigestFinal_ex(sha.get(), digest, &size);
      // The hex text is compared exactly, so records must use the same letter case as hex_encode.
      if (count != entry.size || hex_encode({reinterpret_cast<const char*>(digest), size}) != record.sha256) {
        return invalid_data("entry_digest_mismatch");
      }
      return {};
    }
    count = saturating_add(count, got.value());
    state.total = saturating_add(state.total, got.value());
    // Checked after every read and before hashing; a count equal to the limit still passes.
    if (count > state.max_entry_bytes || state.total > state.max_total_bytes) return invalid_data("input_limit");
    EVP_DigestUpdate(sha.get(), chunk.data(), got.value());
    VX_TRY(state.check());
  }
}

}  // namespace

BundleStatus verify_archive_entries(BoundedArchive& archive, const std::vector<EntryDigest>& expected,
                                    const ArchiveLimits& limits, ArchiveCheck check) {
  if (archive.entries().size() != expected.size()) return invalid_data("entry_count_mismatch");
  Verification state;
  // An empty check becomes one that always succeeds, so verify_entry can call it unconditionally.
  state.check = check ? std::move(check) : ArchiveCheck([] { return BundleStatus{}; });
  state.expected = &expected;
  state.max_entry_bytes = limits.max_entry_bytes;
  state.max_total_bytes = limits.max_total_bytes;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    VX_TRY(read_entry_stream(archive, i, [&state](const ArchiveEntry& entry, ByteStream& stream) {
      return verify_entry(state, entry, stream);
    }));
  }
  return {};
}

}  // namespace vx::diagnostics::bundle
