#pragma once
// The diagnostic archive: an encrypted 7z file (format 0.4), one block per
// entry of AES-256 (7z key derivation, cycles power 19, one salt for the
// whole archive, an IV per block) over Deflate level 6, and an encoded
// header of LZMA under the same AES key. The writer streams entries through
// SHA-256, Deflate and AES into a file that never grows past its limit; the
// bounded reader opens such a file under a read budget, a time check before
// every read and seek, the entry rules and the bounded header rules, and
// hands decoded entries to a consumer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "diagnostics/bundle/archive_limits.h"
#include "diagnostics/bundle/archive_password.h"
#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/byte_stream.h"
#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/folders.h"

namespace vx::diagnostics::bundle {

namespace sevenz {
struct ArchiveHeader;
}

// The caller's check before every unit of work: the job's time check, or the
// lease deadline check.
using ArchiveCheck = std::function<BundleStatus()>;

// ---- Errors ----
// One failure of the 7z reader or writer: an I/O failure (of the file, the
// budget, the check, a decoder or a consumer) or a format failure.
struct ArchiveFailure {
  enum class Kind { kIo, kFormat };
  Kind kind = Kind::kFormat;
  BundleError io;      // kIo
  std::string detail;  // kFormat: what broke (for tests and debugging)
  static ArchiveFailure io_failure(BundleError error) { return {Kind::kIo, std::move(error), {}}; }
  static ArchiveFailure format(std::string detail) { return {Kind::kFormat, {}, std::move(detail)}; }
};
// An I/O failure carrying the `ReadCancelled` marker: "cancelled"
// (Interrupted); any other I/O failure: "archive_io_failed" with the
// underlying category; anything else: "invalid_encrypted_archive" (InvalidData).
BundleError archive_error_code(const ArchiveFailure& failure);

// The outcome of one step of archive I/O (a read, a seek, a time check)
// with an interruption (the job's "cancelled") replaced by the
// `ReadCancelled` marker, so that retry loops stop at a cancellation and
// `archive_error_code` turns it back into "cancelled".
BundleStatus archive_io_uncancelled(BundleStatus step);

// 1 to 192 bytes of ASCII letters, digits, '-', '.', '_' and '/', with no
// empty, "." or ".." component.
bool is_valid_bundle_entry_path(std::string_view path);

// ---- Writing ----
struct EntryDigest {
  std::string path;       // as the caller passed it
  std::string source_id;  // "collector" for the collector's own entries
  std::uint64_t bytes = 0;
  std::string sha256;     // 64 lower-case hexadecimal characters
  bool operator==(const EntryDigest&) const = default;
};
nlohmann::ordered_json record_json(const EntryDigest& value);
// Read from an object or from an array of the four values in order.
const json::RecordSpec<EntryDigest>& json_record_spec(json::JsonTag<EntryDigest>);

// "candidate.part" in the job's work folder, open for reading and writing,
// with the context reference its holder keeps.
class CandidateFile {
 public:
  int fd() const { return fd_.get(); }
  const std::shared_ptr<JobContext>& context() const { return context_; }
  // Closes the file and drops the context reference.
  void close() {
    fd_.reset();
    context_.reset();
  }

 private:
  friend BundleResult<CandidateFile> create_candidate_file(const std::shared_ptr<JobContext>& context);
  UniqueFd fd_;
  std::shared_ptr<JobContext> context_;
};

// Creates the candidate (create-new: a leftover file is the errno EEXIST).
BundleResult<CandidateFile> create_candidate_file(const std::shared_ptr<JobContext>& context);

struct FinishedArchive;

class BundleArchiveWriter {
 public:
  BundleArchiveWriter(BundleArchiveWriter&&) noexcept;
  BundleArchiveWriter& operator=(BundleArchiveWriter&&) noexcept;
  ~BundleArchiveWriter();

  // One of the collector's own entries, held in memory (source "collector").
  BundleStatus add_entry_bytes(std::string_view path, std::string_view bytes, const ArchiveCheck& check);
  // One data entry read from `stream` in blocks of 4096 bytes; the stream is
  // released when the call returns.
  BundleStatus add_entry_stream(std::string_view path, std::string_view source_id,
                                std::unique_ptr<ByteStream> stream, const ArchiveCheck& check);
  const std::vector<EntryDigest>& digests() const;

 private:
  friend BundleArchiveWriter open_archive_writer(CandidateFile, const ArchiveLimits&,
                                                 std::shared_ptr<const ArchivePassword>);
  friend BundleResult<FinishedArchive> finish_archive(BundleArchiveWriter writer, const JobClock& clock);
  struct State;
  explicit BundleArchiveWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Never fails: a writer whose archive could not be set up fails its first add.
BundleArchiveWriter open_archive_writer(CandidateFile file, const ArchiveLimits& limits,
                                        std::shared_ptr<const ArchivePassword> password);

struct FinishedArchive {
  CandidateFile file;
  std::vector<EntryDigest> digests;
};
// Writes the encoded header and the start header (60-second time checks).
BundleResult<FinishedArchive> finish_archive(BundleArchiveWriter writer, const JobClock& clock);

// ---- Reading ----
// What the data blocks of an archive being read may be: the writer's shape
// (two coders, AES-256 then Deflate or LZMA, within the header's bounds), as
// publishing and the lease read their own archives back; or any chain of
// single-stream coders the format allows (AES-256 with any salt, LZMA and
// LZMA2 of any dictionary, Deflate, Copy, Delta), as the read-back check of a
// published archive, which may not be ours, reads it.
enum class ArchiveBlocks { kWriterShape, kAnyChain };

struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  std::optional<std::uint32_t> crc;
  std::optional<std::size_t> block;
};

// The only path by which bytes of an archive file are read: every read and
// seek first calls the check (a cancellation becomes the `ReadCancelled`
// marker) and every read is charged to the budget ("archive_read_limit").
class BoundedArchiveReader {
 public:
  BoundedArchiveReader(int fd, std::uint64_t budget, ArchiveCheck check)
      : fd_(fd), remaining_(budget), check_(std::move(check)) {}
  BundleResult<std::size_t> read(std::uint8_t* buffer, std::size_t size);
  BundleStatus read_exact(std::uint8_t* buffer, std::size_t size);
  BundleResult<std::uint64_t> seek(std::uint64_t position);
  BundleResult<std::uint64_t> seek_end();
  BundleResult<std::uint64_t> position();
  std::uint64_t remaining() const { return remaining_; }
  void set_budget(std::uint64_t budget) { remaining_ = budget; }
  BundleStatus check() const;

 private:
  int fd_;
  std::uint64_t remaining_;
  ArchiveCheck check_;
};

class BoundedArchive {
 public:
  BoundedArchive(BoundedArchive&&) noexcept;
  BoundedArchive& operator=(BoundedArchive&&) noexcept;
  ~BoundedArchive();
  const std::vector<ArchiveEntry>& entries() const { return entries_; }
  const ArchiveLimits& limits() const { return limits_; }
  BoundedArchiveReader& reader() { return reader_; }
  // The parsed archive as the reader holds it (pack positions, blocks, entries).
  const sevenz::ArchiveHeader& parsed() const { return *header_; }

 private:
  friend BundleResult<BoundedArchive> open_bounded_archive(int, const ArchiveLimits&,
                                                           std::shared_ptr<const ArchivePassword>, ArchiveCheck,
                                                           ArchiveBlocks);
  friend BundleStatus read_entry_stream(BoundedArchive&, std::size_t,
                                        const std::function<BundleStatus(const ArchiveEntry&, ByteStream&)>&);
  BoundedArchive(BoundedArchiveReader reader, std::shared_ptr<const ArchivePassword> password, ArchiveLimits limits);
  BoundedArchiveReader reader_;
  std::shared_ptr<const ArchivePassword> password_;
  ArchiveLimits limits_;
  std::unique_ptr<sevenz::ArchiveHeader> header_;
  std::vector<ArchiveEntry> entries_;
  std::vector<std::size_t> block_first_entry_;
  ArchiveBlocks blocks_ = ArchiveBlocks::kWriterShape;
};

// Opens the archive on `fd` (borrowed; the caller flushes and closes it).
// The encoded header is always held to the writer's shape and bounds; the
// data blocks too unless `blocks` lets them be any chain.
BundleResult<BoundedArchive> open_bounded_archive(int fd, const ArchiveLimits& limits,
                                                  std::shared_ptr<const ArchivePassword> password, ArchiveCheck check,
                                                  ArchiveBlocks blocks = ArchiveBlocks::kWriterShape);

// Given one entry and a stream of exactly its decoded bytes (CRC-checked at
// its end).
using EntryConsumer = std::function<BundleStatus(const ArchiveEntry&, ByteStream&)>;
// Decodes entry `index` (below the entry count) for the consumer; every
// failure inside, the consumer's included, goes through `archive_error_code`.
BundleStatus read_entry_stream(BoundedArchive& archive, std::size_t index, const EntryConsumer& consumer);
// A consumer that appends the entry to `out`, at most `cap` bytes
// ("metadata_limit"), with the check before, between and after reads.
EntryConsumer read_metadata_entry(ArchiveCheck check, std::string& out, std::uint64_t cap);

inline constexpr std::uint64_t kManifestLimit = 262144;
// The 16-byte bundle id of the archive's "manifest.json", read under the
// fixed bundle limits.
BundleResult<Uuid> read_manifest_bundle_id(int fd, const std::shared_ptr<const ArchivePassword>& password,
                                           ArchiveCheck check);
// The manifest text's "bundleId": a string holding a UUID in any text form,
// else "bundle_id_missing"; text that is not JSON is the reader's error.
BundleResult<Uuid> bundle_id_from_manifest_json(std::string_view text);

// elapsed - mark on the job clock ("clock_regressed" when now is before the
// start or the elapsed time is below the mark).
BundleResult<MonoTime> publish_elapsed(const JobClock& clock, MonoTime mark);

// ---- Read-back verification ----
// Decodes every entry in order and compares name, size and SHA-256 with what
// the writer recorded ("entry_count_mismatch" when the counts differ).
BundleStatus verify_archive_entries(BoundedArchive& archive, const std::vector<EntryDigest>& expected,
                                    const ArchiveLimits& limits, ArchiveCheck check);

}  // namespace vx::diagnostics::bundle
