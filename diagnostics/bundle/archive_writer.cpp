/*
 * Writes an encrypted 7z archive into a candidate file and returns it with one digest record per
 * entry. Each entry is read in blocks, hashed, deflated, encrypted and written straight out, while
 * its sizes and CRC are collected for the header. Finishing compresses and encrypts that header,
 * appends it, and fills in the start header last, in space left free when the writer was opened.
 * All steps share one State, which holds the write position, the key and a failure flag that no
 * later call clears. The order is create the candidate, open the writer, add entries, finish.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "common/crypto.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/internal/codecs.h"
#include "diagnostics/bundle/internal/fs.h"
#include "diagnostics/bundle/internal/sevenz.h"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::size_t kBlockBytes = 4096;
// Upper bound on entries whatever the caller's limits say; add_checked takes the smaller of the
// two.
constexpr std::uint64_t kMaxWrittenEntries = 256;
// Used both to derive the key and in the AES properties stored in the archive. The two must agree,
// or a reader derives a different key from the right password.
constexpr unsigned kCyclesPower = 19;
// Written into the LZMA properties of the packed header. A decoder sizes its window from this, so
// it must not be smaller than the dictionary lzma_compress uses.
constexpr std::uint32_t kHeaderDictionary = 262144;

BundleError invalid_data(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool random_block(internal::AesBlock& out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// The bytes of one entry: the collector's text in memory, or a data stream.
using BlockSource = std::function<BundleResult<std::size_t>(std::uint8_t* buffer, std::size_t size)>;

// AES-CBC over a stream whose length is not known in advance: whole blocks
// go out as they fill, the tail is padded with zeros at the end.
class EncryptingSink {
 public:
  EncryptingSink(const internal::AesKey& key, const internal::AesBlock& iv)
      : aes_(key, iv, internal::AesCbc::Direction::kEncrypt) {}
  bool ok() const { return aes_.ok(); }
  std::uint64_t plain_bytes() const { return plain_; }
  // Encrypts what it can of `bytes` into `out`.
  bool feed(std::string_view bytes, std::string& out) {
    // Counts input only, never the zero padding. The folder records this number so that a reader
    // knows where the real data ends.
    plain_ += bytes.size();
    pending_ += bytes;
    // CBC works on 16-byte blocks, so up to 15 bytes stay pending for the next call. With 37 bytes
    // pending, 32 are encrypted and 5 wait.
    const std::size_t whole = pending_.size() - pending_.size() % 16;
    return encrypt(whole, out);
  }
  bool finish(std::string& out) {
    // Those 5 leftover bytes would get 11 zeros; an exact multiple of 16 gets none. This must be
    // the last call, since data fed afterwards would land behind the padding.
    if (pending_.size() % 16 != 0) pending_.append(16 - pending_.size() % 16, '\0');
    return encrypt(pending_.size(), out);
  }

 private:
  bool encrypt(std::size_t size, std::string& out) {
    if (size == 0) return true;
    // Appends after whatever the caller already has in `out`, so callers clear it once it has been
    // written.
    const std::size_t at = out.size();
    out.resize(at + size);
    const bool ok = aes_.update(reinterpret_cast<const std::uint8_t*>(pending_.data()), size,
                                reinterpret_cast<std::uint8_t*>(out.data() + at));
    pending_.erase(0, size);
    return ok;
  }
  internal::AesCbc aes_;
  std::string pending_;
  std::uint64_t plain_ = 0;
};

}  // namespace

// Members come out in the order they are added here. The keys must stay in step with
// json_record_spec, which reads the same record back.
nlohmann::ordered_json record_json(const EntryDigest& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = value.path;
  out["sourceId"] = value.source_id;
  out["bytes"] = value.bytes;
  out["sha256"] = value.sha256;
  return out;
}

const json::RecordSpec<EntryDigest>& json_record_spec(json::JsonTag<EntryDigest>) {
  static const json::RecordSpec<EntryDigest> spec{
      "EntryDigest",
      {json::required("path", &EntryDigest::path), json::required("sourceId", &EntryDigest::source_id),
       json::required("bytes", &EntryDigest::bytes), json::required("sha256", &EntryDigest::sha256)},
      json::UnknownMembers::kSkip};
  return spec;
}

// Everything one archive needs between opening and finishing. `digests`, `header.files` and the
// lists in `header.streams` describe the same entries in the same order.
struct BundleArchiveWriter::State {
  CandidateFile file;
  // Set only when the file was positioned, a password was given and a salt was drawn. Adding and
  // finishing both test it before they use the password.
  bool has_archive = false;
  ArchiveLimits limits;
  // Input bytes over all entries, checked against max_total_bytes.
  std::uint64_t total_input = 0;
  std::shared_ptr<const ArchivePassword> password;
  ArchivePassword::Salt salt{};
  std::optional<ArchivePassword::Key> key;  // derived for the first entry, then shared
  std::vector<EntryDigest> digests;
  // Lower-cased paths, used only to spot duplicates.
  std::set<std::string> names;
  bool failed = false;
  // Offset of the next write. It starts behind the start header, matching the seek in
  // open_archive_writer.
  std::uint64_t position = sevenz::kStartHeaderSize;
  sevenz::ArchiveHeader header;

  ~State() {
    // Wipes the derived key from memory when the state goes away, on failure paths as well.
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }

  // The one key derivation of this archive: every block and the header use it.
  const ArchivePassword::Key& archive_key() {
    // Derived on first use and then kept, so the salt must be set before the first call; a later
    // change would not reach the key.
    if (!key) key = password->key(salt, kCyclesPower);
    return *key;
  }

  // Every write to the candidate: nothing past maxArchiveBytes, ever.
  BundleStatus sink(std::string_view bytes) {
    // With a limit of 100 and a position of 90 the room is 10: ten bytes pass and eleven are
    // refused before anything is written. The comparison also keeps the subtraction from going
    // below zero.
    const std::uint64_t room = limits.max_archive_bytes > position ? limits.max_archive_bytes - position : 0;
    if (room < bytes.size()) return invalid_data("archive_limit");
    VX_TRY(internal::write_all(file.fd(), bytes));
    position += bytes.size();
    return {};
  }

  sevenz::Folder folder_for(const internal::AesBlock& iv, std::string_view codec_method, std::string codec_properties) const {
    sevenz::AesProperties aes;
    aes.cycles_power = kCyclesPower;
    aes.salt = salt;
    aes.iv = iv;
    sevenz::Folder folder;
    // Coders are listed in decoding order, AES first and the decompressor second, the reverse of
    // how the data was written.
    folder.coders = {sevenz::Coder{std::string(sevenz::kAesMethod), sevenz::encode_aes_properties(aes)},
                     sevenz::Coder{std::string(codec_method), std::move(codec_properties)}};
    // Feeds input 1, the decompressor, from output 0, the decrypted data. The packed stream from
    // the file enters at coder 0.
    folder.bind_pairs = {sevenz::BindPair{1, 0}};
    folder.packed_streams = {0};
    return folder;
  }

  // Steps 1 to 12 of adding an entry; `source` yields its blocks.
  BundleStatus add(std::string_view path, std::string_view source_id, bool from_stream, const BlockSource& source,
                   const ArchiveCheck& check) {
    if (failed) return invalid_data("archive_failed");
    const ArchiveCheck always = [] { return BundleStatus{}; };
    BundleStatus outcome = add_checked(path, source_id, from_stream, source, check ? check : always);
    // Any failure is final, even a rejected path, because part of an entry may already be in the
    // file. Later adds and finish_archive then refuse to go on.
    if (!outcome.ok()) failed = true;
    return outcome;
  }

  BundleStatus add_checked(std::string_view path, std::string_view source_id, bool from_stream,
                           const BlockSource& source, const ArchiveCheck& check) {
    VX_TRY(check());
    // The source id is checked only for streams: 1 to 64 bytes long. In-memory entries pass a
    // fixed id.
    if (!is_valid_bundle_entry_path(path) || (from_stream && (source_id.empty() || source_id.size() > 64))) {
      return invalid_data("invalid_entry");
    }
    if (digests.size() >= std::min(limits.max_entries, kMaxWrittenEntries)) {
      return invalid_data("duplicate_entry_or_count_limit");
    }
    // "Logs/A.txt" and "logs/a.txt" count as the same entry, which matters when unpacking onto a
    // file system that ignores case.
    if (!names.insert(ascii_lower(path)).second) return invalid_data("duplicate_entry_or_count_limit");
    if (!has_archive) return invalid_data("archive_failed");

    std::uint64_t entry_bytes = 0;
    std::string sha256_hex;
    auto copied = copy_entry(source, check, entry_bytes, sha256_hex);
    if (!copied.ok()) return archive_error_code(copied.error());
    // The header already holds this entry's streams here, but not its file record. Stopping now
    // leaves the lists uneven, which is harmless only because add marks the archive as failed.
    VX_TRY(check());
    digests.push_back(EntryDigest{std::string(path), std::string(source_id), entry_bytes, std::move(sha256_hex)});
    header.files.push_back(sevenz::FileEntry{std::string(path), true, false, false});
    return {};
  }

  // The copy loop and the closing of the entry's coders; its failures are
  // the 7z writer's, mapped by the caller.
  vx::Result<std::monostate, ArchiveFailure> copy_entry(const BlockSource& source, const ArchiveCheck& check,
                                                       std::uint64_t& entry_bytes, std::string& sha256_hex) {
    auto io = [](BundleError error) { return ArchiveFailure::io_failure(std::move(error)); };
    // Only the job's own cancellation becomes the marker (and so "cancelled");
    // a stream or file failure keeps its category, Interrupted included.
    auto check_failed = [](BundleError error) {
      if (error.category == ErrorCategory::kInterrupted) return ArchiveFailure::io_failure(read_cancelled_error());
      return ArchiveFailure::io_failure(std::move(error));
    };
    // A fresh IV for each entry is needed because all entries share one key; with a repeated IV,
    // equal beginnings would encrypt to equal blocks.
    internal::AesBlock iv{};
    if (!random_block(iv)) return ArchiveFailure::format("random source failed");
    EncryptingSink aes(archive_key(), iv);
    internal::DeflateEncoder deflate;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!aes.ok() || !deflate.ok() || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
      return ArchiveFailure::format("coders could not be set up");
    }
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::string compressed;
    std::string encrypted;
    std::uint8_t block[kBlockBytes];
    // Moves the deflate output through AES into the file and empties both buffers. Deflate may
    // hold data back, so a block can add nothing to `packed`.
    auto emit = [&]() -> vx::Result<std::monostate, ArchiveFailure> {
      if (!aes.feed(compressed, encrypted)) return ArchiveFailure::format("AES failed");
      compressed.clear();
      if (auto written = sink(encrypted); !written.ok()) return io(written.error());
      packed += encrypted.size();
      encrypted.clear();
      return std::monostate{};
    };
    for (;;) {
      if (auto checked = check(); !checked.ok()) return check_failed(checked.error());
      auto got = source(block, sizeof block);
      if (!got.ok()) return io(got.error());
      const std::size_t n = got.value();
      if (n == 0) break;
      // Must come before the hash and CRC, which read `n` bytes from the block.
      if (n > sizeof block) return io(invalid_data("stream_overrun"));
      entry_bytes = saturating_add(entry_bytes, n);
      total_input = saturating_add(total_input, n);
      // Tested before the block is compressed, so bytes beyond a limit never reach the file.
      // Reaching a limit exactly is allowed.
      if (entry_bytes > limits.max_entry_bytes || total_input > limits.max_total_bytes) {
        return io(invalid_data("input_limit"));
      }
      EVP_DigestUpdate(sha.get(), block, n);
      crc = internal::crc32_update(crc, {block, n});
      // Asked again because the read may have taken long; a cancelled job stops before this block
      // is written.
      if (auto checked = check(); !checked.ok()) return check_failed(checked.error());
      if (!deflate.compress({reinterpret_cast<const char*>(block), n}, false, compressed)) {
        return ArchiveFailure::format("Deflate failed");
      }
      if (auto emitted = emit(); !emitted.ok()) return emitted;
    }
    // Flushes what deflate still holds and ends its stream. This has to precede aes.finish, which
    // pads the tail. An empty entry comes here directly and still gets its folder.
    if (!deflate.compress({}, true, compressed)) return ArchiveFailure::format("Deflate failed");
    if (auto emitted = emit(); !emitted.ok()) return emitted;
    if (!aes.finish(encrypted)) return ArchiveFailure::format("AES failed");
    if (auto written = sink(encrypted); !written.ok()) return io(written.error());
    packed += encrypted.size();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
    sha256_hex = hex_encode({reinterpret_cast<const char*>(digest), digest_size});

    auto folder = folder_for(iv, sevenz::kDeflateMethod, {});
    // One size per coder, in coder order: decrypted bytes without padding, then the original
    // bytes. If 100 bytes deflate to 37, these are 37 and 100, while `packed` is 48.
    folder.unpack_sizes = {aes.plain_bytes(), entry_bytes};
    header.streams.pack_sizes.push_back(packed);
    header.streams.folders.push_back(std::move(folder));
    header.streams.substream_sizes.push_back(entry_bytes);
    header.streams.substream_crcs.push_back(crc);
    return std::monostate{};
  }
};

BundleArchiveWriter::BundleArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BundleArchiveWriter::BundleArchiveWriter(BundleArchiveWriter&&) noexcept = default;
BundleArchiveWriter& BundleArchiveWriter::operator=(BundleArchiveWriter&&) noexcept = default;
BundleArchiveWriter::~BundleArchiveWriter() = default;

const std::vector<EntryDigest>& BundleArchiveWriter::digests() const { return state_->digests; }

BundleStatus BundleArchiveWriter::add_entry_bytes(std::string_view path, std::string_view bytes,
                                                  const ArchiveCheck& check) {
  std::size_t offset = 0;
  // Hands out the text piece by piece and returns 0 at the end, which stops the copy loop: 10000
  // bytes arrive as 4096, 4096, 1808 and 0. Capturing by reference works because add finishes
  // before this function returns.
  BlockSource source = [&](std::uint8_t* buffer, std::size_t size) -> BundleResult<std::size_t> {
    const std::size_t n = std::min(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, reinterpret_cast<char*>(buffer));
    offset += n;
    return n;
  };
  return state_->add(path, "collector", false, source, check);
}

BundleStatus BundleArchiveWriter::add_entry_stream(std::string_view path, std::string_view source_id,
                                                   std::unique_ptr<ByteStream> stream, const ArchiveCheck& check) {
  if (state_->failed) {
    // The stream is released before returning on this path too, so the caller never gets a result
    // while it is still open.
    stream.reset();
    return invalid_data("archive_failed");
  }
  BlockSource source = [&](std::uint8_t* buffer, std::size_t size) { return stream->read({buffer, size}); };
  BundleStatus outcome = state_->add(path, source_id, true, source, check);
  stream.reset();
  return outcome;
}

BundleResult<CandidateFile> create_candidate_file(const std::shared_ptr<JobContext>& context) {
  // Opens relative to the work folder's descriptor and fails if the name already exists, so an
  // earlier candidate is never overwritten. Mode 0600 allows no access to group or others.
  const int fd = ::openat(context->work_folder_fd(), std::string(kCandidateName).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  CandidateFile file;
  file.fd_ = UniqueFd(fd);
  // The file shares ownership of the job context, which therefore lives at least as long as the
  // file holds it.
  file.context_ = context;
  return file;
}

// Has no error result of its own. If the seek, the password or the salt fails, the writer comes
// back with has_archive unset, and the first add or finish reports "archive_failed".
BundleArchiveWriter open_archive_writer(CandidateFile file, const ArchiveLimits& limits,
                                        std::shared_ptr<const ArchivePassword> password) {
  auto state = std::make_unique<BundleArchiveWriter::State>();
  state->limits = limits;
  state->password = std::move(password);
  // Leaves a gap for the start header, whose contents are known only at the end.
  if (::lseek(file.fd(), static_cast<off_t>(sevenz::kStartHeaderSize), SEEK_SET) < 0) {
    file.close();
    state->file = std::move(file);
    return BundleArchiveWriter(std::move(state));
  }
  state->file = std::move(file);
  internal::AesBlock salt{};
  if (state->password && random_block(salt)) {
    state->salt = salt;
    state->has_archive = true;
  }
  return BundleArchiveWriter(std::move(state));
}

BundleResult<FinishedArchive> finish_archive(BundleArchiveWriter writer, const JobClock& clock) {
  // Takes the state out of the writer, so an archive can be finished only once, and the key is
  // wiped when this function returns.
  auto state = std::move(writer.state_);
  if (auto remaining = job_time_remaining(clock, kPublishBudgetSeconds); !remaining.ok()) {
    return std::move(remaining).error();
  }
  if (state->failed || state->digests.empty() || !state->has_archive) return invalid_data("archive_failed");

  internal::AesBlock iv{};
  if (!random_block(iv)) return bundle_error(ErrorCategory::kInvalidData, "invalid_encrypted_archive");
  // The header holds the entry names, so encrypting it below keeps them unreadable without the
  // password.
  const std::string raw = sevenz::encode_header(state->header);
  auto compressed = internal::lzma_compress(raw);
  if (!compressed.ok()) return invalid_data("invalid_encrypted_archive");
  EncryptingSink aes(state->archive_key(), iv);
  std::string packed;
  if (!aes.ok() || !aes.feed(compressed.value(), packed) || !aes.finish(packed)) {
    return invalid_data("invalid_encrypted_archive");
  }

  sevenz::StreamsInfo encoded;
  // Taken before the packed header is written, so it is the offset of that header's first byte.
  // Offsets in the archive count from the end of the start header.
  encoded.pack_pos = state->position - sevenz::kStartHeaderSize;
  encoded.pack_sizes = {packed.size()};
  auto folder = state->folder_for(iv, sevenz::kLzmaMethod, sevenz::encode_lzma_properties(kHeaderDictionary));
  folder.unpack_sizes = {compressed->size(), raw.size()};
  // The CRC covers the raw header, so a reader can check it after decrypting and decompressing.
  folder.unpack_crc = internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  encoded.folders.push_back(std::move(folder));
  encoded.substream_sizes = {raw.size()};
  encoded.substream_crcs = {encoded.folders[0].unpack_crc};

  VX_TRY(state->sink(packed));
  // Read between the two writes: it points behind the packed header, at the plain record that
  // tells a reader how to unpack it.
  const std::uint64_t next_offset = state->position - sevenz::kStartHeaderSize;
  const std::string next = sevenz::encode_encoded_header(encoded);
  VX_TRY(state->sink(next));
  const std::string start = sevenz::encode_start_header(
      next_offset, next.size(), internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(next.data()), next.size()}));
  if (::lseek(state->file.fd(), 0, SEEK_SET) < 0) return os_error(errno);
  // The limit check in sink works from this position, so it must follow the seek; otherwise a full
  // archive would refuse the start header. These bytes fill the reserved gap and do not lengthen
  // the file. Written last, the start header makes the file readable as 7z only once everything it
  // points to is there.
  state->position = 0;
  VX_TRY(state->sink(start));

  // Checked a second time because compressing and writing the header also use up time.
  if (auto remaining = job_time_remaining(clock, kPublishBudgetSeconds); !remaining.ok()) {
    state->file.close();
    return std::move(remaining).error();
  }
  return FinishedArchive{std::move(state->file), std::move(state->digests)};
}

}  // namespace vx::diagnostics::bundle
