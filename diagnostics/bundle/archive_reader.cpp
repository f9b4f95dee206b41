/*
 * Opens an encrypted 7z archive from a file descriptor, checks its headers and entries against
 * limits, and streams single entries to a consumer. Opening reads the start header, then the
 * encoded header, then the real header that the encoded one describes, and refuses what breaks a
 * rule before entry data is decoded. Reading an entry then builds a stack of streams: packed bytes
 * from the bounded reader, one decoder per coder, and a CRC check on top. The bounded reader is
 * shared by both phases, and runs the caller's check and enforces a byte budget on its reads.
 * Opening must come first, since it fills the header, entry table and budget that reading uses.
 * Failures stay divided into format and I/O failures until archive_error_code turns them into the
 * codes callers see.
 */
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "common/json_reader.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/internal/codecs.h"
#include "diagnostics/bundle/internal/sevenz.h"

namespace vx::diagnostics::bundle {
namespace {

// Bytes that may be read from the file while opening. open_bounded_archive replaces this budget
// with a larger one once the headers have been accepted.
constexpr std::uint64_t kHeaderBudget = 786432;
// Fixed allowance added to three times the archive size limit, so a small limit still leaves room
// for reading entries.
constexpr std::uint64_t kContentBudgetExtra = 2097152;
// Ceiling on the entry count whatever the caller's limits say: a limit of 1000 still gives 256, a
// limit of 3 gives 3.
constexpr std::uint64_t kMaxReadEntries = 256;
constexpr std::size_t kChunk = 32768;

using Failure = ArchiveFailure;
template <typename T>
using Attempt = vx::Result<T, ArchiveFailure>;

BundleError invalid_data(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

// Adds without wrapping. A wrapped sum would look small and slip under a limit, whereas the
// largest value fails any lower limit it is compared with.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The division asks whether a * b would overflow without computing it, and the test for zero
  // keeps that division defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a plain uint8_t would be promoted to signed int
  // and p[3] << 24 could reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// One packed stream of a block, read through the bounded reader (each read
// a time check and a charge to the budget).
class PackedStream final : public ByteStream {
 public:
  PackedStream(BoundedArchiveReader& reader, std::uint64_t size) : reader_(reader), left_(size) {}
  BundleResult<std::size_t> read(std::span<std::uint8_t> out) override {
    // The minimum is taken in 64 bits and narrowed afterwards, so the result fits size_t because
    // it is no larger than out.size().
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (n == 0) return std::size_t{0};
    // read_exact either fills all n bytes or fails, so left_ drops by exactly what was handed on.
    // Zero from this stream therefore means the packed data is used up, not a short read.
    VX_TRY(reader_.read_exact(out.data(), n));
    left_ -= n;
    return n;
  }

 private:
  BoundedArchiveReader& reader_;
  std::uint64_t left_;
};

// One coder of a block: its input's bytes through the coder, exactly the
// coder's output size of them (an input that ends first is an unexpected end).
class CoderStream final : public ByteStream {
 public:
  CoderStream(std::unique_ptr<ByteStream> input, std::unique_ptr<internal::BlockDecompressor> step,
              std::uint64_t size, bool broken)
      : input_(std::move(input)), step_(std::move(step)), out_left_(size), broken_(broken) {}

  BundleResult<std::size_t> read(std::span<std::uint8_t> out) override {
    // A chain whose sizes cannot fit together is reported here, at the first read, and not when
    // the block is opened. It comes before the test for zero output, so a broken coder fails even
    // when it should yield nothing.
    if (broken_) return invalid_data("archive_decode_failed");
    if (out_left_ == 0 || out.empty()) return std::size_t{0};
    for (;;) {
      // Input is fetched only when the decoder has used up the previous window, since a refill
      // overwrites buffer_ and would lose unread bytes.
      if (window_.empty() && !input_done_) {
        auto got = input_->read(buffer_);
        if (!got.ok()) return std::move(got).error();
        input_done_ = got.value() == 0;
        window_ = std::span<const std::uint8_t>(buffer_.data(), got.value());
      }
      // The decoder is offered no more room than the declared output leaves, so surplus data in
      // the stream cannot lengthen the result.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), out_left_));
      const std::size_t window_before = window_.size();
      std::size_t produced = 0;
      // The step shortens window_ by what it consumes, and the comparison with window_before below
      // relies on that to notice a decoder that no longer moves.
      const auto status = step_->step(window_, out.first(want), produced);
      if (status == internal::BlockDecompressor::Status::kError) return invalid_data("archive_decode_failed");
      out_left_ -= produced;
      // Output is handed on at once, even when the decoder reports its end in the same step. If
      // bytes are still owed, the next call finds that out.
      if (produced > 0) return produced;
      // Nothing was produced although output is still owed. Either the decoder has ended, or the
      // input is finished and this step consumed nothing; without the second test the loop would
      // spin forever on truncated data.
      if (status == internal::BlockDecompressor::Status::kEnd || (input_done_ && window_.size() == window_before)) {
        return bundle_error(ErrorCategory::kUnexpectedEof, "unexpected_eof");
      }
    }
  }

 private:
  std::unique_ptr<ByteStream> input_;
  std::unique_ptr<internal::BlockDecompressor> step_;
  std::uint64_t out_left_;
  bool broken_;
  bool input_done_ = false;
  std::array<std::uint8_t, kChunk> buffer_{};
  // Points into buffer_ of this same object, so the object must stay at one address; open_block
  // keeps it behind a unique_ptr.
  std::span<const std::uint8_t> window_;
};

// The block's bytes, checked against the CRC the archive records for them
// when they end.
class CheckedStream final : public ByteStream {
 public:
  CheckedStream(std::unique_ptr<ByteStream> inner, std::optional<std::uint32_t> crc)
      : inner_(std::move(inner)), crc_(crc) {}
  BundleResult<std::size_t> read(std::span<std::uint8_t> out) override {
    // The CRC runs over the bytes as they pass, so data reaches the caller before it has been
    // verified. A caller that stops before a read returns 0 gets no verdict at all.
    auto got = inner_->read(out);
    if (!got.ok()) return got;
    running_ = internal::crc32_update(running_, out.first(got.value()));
    // An empty buffer also yields 0 bytes but says nothing about the end, hence the test of out.
    // finished_ makes the comparison happen once, so reads after the end simply return 0.
    if (got.value() == 0 && !finished_ && !out.empty()) {
      finished_ = true;
      if (crc_ && *crc_ != running_) return bundle_error(ErrorCategory::kOther, "crc_mismatch");
    }
    return got;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::optional<std::uint32_t> crc_;
  std::uint32_t running_ = 0;
  bool finished_ = false;
};

// Stands in for the block's stream when an entry has no bytes, so a consumer can run its usual
// read loop and meets the end at once.
class EmptyStream final : public ByteStream {
 public:
  BundleResult<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

// The caller must know that four bytes exist from `at` on; nothing is tested here. coder_step
// checks for five property bytes before reading at 1.
std::uint32_t le32_of(std::string_view bytes, std::size_t at) {
  return le32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

// The dictionary a decoder is given: never more than the bytes it makes (a
// match cannot reach further back), so a size written in the archive cannot
// make it reserve more than the coder's output.
std::uint32_t decoder_dictionary(std::uint64_t declared, std::uint64_t output) {
  // A declared 1 MiB for an output of 10,000 bytes gives 10,000, and for an output of 100 bytes
  // gives 4096, the floor. The cast loses nothing because the declared sizes passed in come from
  // 32-bit values.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, std::max<std::uint64_t>(output, 4096)));
}

// The step of one coder of a checked chain, or why it cannot be decoded.
Attempt<std::unique_ptr<internal::BlockDecompressor>> coder_step(const sevenz::Coder& coder,
                                                                  const ArchivePassword& password,
                                                                  const sevenz::HeaderBounds& bounds,
                                                                  std::uint64_t output) {
  const std::string_view props = coder.properties;
  if (coder.method == sevenz::kAesMethod) {
    // The writer's shape was checked with the block; any other AES coder
    // takes the format's limit of 2^24 rounds.
    const unsigned max_power = bounds.data_blocks == sevenz::DataBlocks::kWriterShape ? bounds.max_aes_cycles_power : 24;
    // The limit on the cycles power is applied before the key is derived, because each step up
    // doubles the hashing work.
    auto aes = sevenz::read_aes_properties(props, max_power);
    if (!aes.ok()) return Failure::format(aes.error().what);
    auto key = password.key(std::span<const std::uint8_t>(aes->salt.data(), aes->salt_size), aes->cycles_power);
    auto step = internal::make_aes_decrypter(key, aes->iv);
    // This local copy of the key is wiped as soon as the decrypter has been built from it.
    // OPENSSL_cleanse is used because a plain memset of a dying variable may be optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    return step;
  }
  if (coder.method == sevenz::kLzmaMethod) {
    // The first byte packs three numbers as (pb * 5 + lp) * 9 + lc, with lc below 9 and the others
    // below 5, so valid values end at 224.
    if (props.size() != 5 || static_cast<std::uint8_t>(props[0]) >= 9 * 5 * 5) return Failure::format("LZMA properties");
    unsigned shape = static_cast<std::uint8_t>(props[0]);
    // For 0x5D, which is 93: 93 % 9 = 3, (93 / 9) % 5 = 0 and 93 / 45 = 2, so lc is 3, lp is 0 and
    // pb is 2.
    internal::LzmaShape lclppb{shape % 9, (shape / 9) % 5, shape / 45};
    return internal::make_lzma_decoder(decoder_dictionary(le32_of(props, 1), output), output, lclppb);
  }
  if (coder.method == sevenz::kLzma2Method) {
    if (props.size() != 1 || static_cast<std::uint8_t>(props[0]) > 40) return Failure::format("LZMA2 properties");
    const unsigned p = static_cast<std::uint8_t>(props[0]);
    // The byte encodes sizes of 2 or 3 times a power of two: 16 gives 2 << 19, or 1 MiB, and 17
    // gives 3 << 19, or 1.5 MiB. The formula would give 4 GiB for 40, which does not fit 32 bits,
    // so that value stands for one byte less.
    const std::uint64_t dictionary = p == 40 ? 0xFFFFFFFFull : std::uint64_t{2u | (p & 1u)} << (p / 2 + 11);
    return internal::make_lzma2_decoder(decoder_dictionary(dictionary, output));
  }
  if (coder.method == sevenz::kDeflateMethod) return internal::make_inflater();
  if (coder.method == sevenz::kCopyMethod) return internal::make_copy_decoder();
  if (coder.method == sevenz::kDeltaMethod) {
    if (props.size() != 1) return Failure::format("Delta properties");
    // The property holds the distance minus one: a byte of 3 means each byte is added to the one 4
    // positions before it.
    return internal::make_delta_decoder(static_cast<std::uint8_t>(props[0]) + 1u);
  }
  return Failure::format("unsupported coder");
}

// The decoder chain of a block over its packed data at `packed_offset`, its
// output `size` bytes (CRC-checked at the end when a CRC is recorded). A
// block of the writer's shape is checked against the bounds first; any other
// must be one chain of single-stream coders, each making no more than
// `max_coder_output` bytes.
Attempt<std::unique_ptr<ByteStream>> open_block(BoundedArchiveReader& reader, const ArchivePassword& password,
                                                const sevenz::Folder& folder, const sevenz::HeaderBounds& bounds,
                                                std::uint64_t packed_offset, std::uint64_t packed_size,
                                                std::uint64_t size, std::optional<std::uint32_t> crc,
                                                std::uint64_t max_coder_output) {
  // Under kAnyChain this test is skipped, and simple_chain, the size bound and coder_step have to
  // do the refusing.
  if (bounds.data_blocks == sevenz::DataBlocks::kWriterShape) {
    auto checked = sevenz::check_block_coders(folder, bounds);
    if (!checked.ok()) return Failure::format(checked.error().what);
  }
  auto chain = sevenz::simple_chain(folder);
  if (!chain.ok()) return Failure::format(chain.error().what);
  // The sizes are indexed by coder number from here on, so there must be exactly one per coder.
  if (folder.unpack_sizes.size() != folder.coders.size()) return Failure::format("unpack sizes of the coders");
  if (bounds.data_blocks == sevenz::DataBlocks::kAnyChain) {
    // Intermediate outputs are bounded as well as the last one, since a chain could otherwise
    // expand hugely in the middle and shrink again before the end.
    for (std::size_t index : chain.value()) {
      if (folder.unpack_sizes[index] > max_coder_output) return Failure::format("coder output out of bounds");
    }
  }
  // The time check of the seek comes before the coders are built: a job
  // cancelled by now is "cancelled" whatever its coders are.
  if (auto sought = reader.seek(packed_offset); !sought.ok()) return Failure::io_failure(sought.error());
  // All decoders are built before any is joined to the input, so an unsupported coder anywhere in
  // the chain refuses the block before its packed data is read.
  std::vector<std::unique_ptr<internal::BlockDecompressor>> steps;
  for (std::size_t index : chain.value()) {
    auto step = coder_step(folder.coders[index], password, bounds, folder.unpack_sizes[index]);
    if (!step.ok()) return std::move(step).error();
    steps.push_back(std::move(step).value());
  }
  std::unique_ptr<ByteStream> stream = std::make_unique<PackedStream>(reader, packed_size);
  std::uint64_t input = packed_size;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& coder = folder.coders[chain.value()[i]];
    // The last coder must yield the size the caller expects, which comes from the entry; earlier
    // ones use the size recorded in the folder. For AES of 32 bytes then Deflate of an entry of
    // 20, the outputs are 32 and 20.
    const std::uint64_t output = i + 1 == steps.size() ? size : folder.unpack_sizes[chain.value()[i]];
    // AES takes whole blocks and makes no more than it is given.
    const bool broken = coder.method == sevenz::kAesMethod && (input % 16 != 0 || output > input);
    // Each pass wraps the stream built so far, so the last coder ends up outermost and a read
    // pulls bytes up through the whole chain.
    stream = std::make_unique<CoderStream>(std::move(stream), std::move(steps[i]), output, broken);
    // What this coder makes is what the next one is given, and the AES size test in the next pass
    // depends on it.
    input = output;
  }
  return std::unique_ptr<ByteStream>(std::make_unique<CheckedStream>(std::move(stream), crc));
}

// Start header and headers, steps 4 and 5 of opening.
Attempt<sevenz::ArchiveHeader> read_headers(BoundedArchiveReader& reader, const ArchivePassword& password,
                                            const sevenz::HeaderBounds& bounds, std::uint64_t file_size) {
  // Turns a status into an optional failure, so that each read below can return early on one line.
  auto io = [](BundleStatus status) -> std::optional<Failure> {
    if (status.ok()) return std::nullopt;
    return Failure::io_failure(status.error());
  };
  if (auto f = io([&]() -> BundleStatus {
        VX_TRY(reader.seek_end());
        VX_TRY(reader.seek(0));
        return {};
      }())) {
    return *f;
  }
  // The layout is six signature bytes, the major version at 6, the minor version at 7, which is
  // not looked at, and the CRC of the start header at 8.
  std::uint8_t lead[12];
  if (auto f = io(reader.read_exact(lead, sizeof lead))) return *f;
  if (!std::equal(sevenz::kSignature.begin(), sevenz::kSignature.end(), lead)) return Failure::format("not a 7z archive");
  if (lead[6] != 0) return Failure::format("unsupported major version");
  const std::uint32_t start_crc = le32(lead + 8);
  std::uint8_t start[20];
  // A stored CRC of zero may mean that the start header was never filled in, so its 20 bytes are
  // examined first. If some are not zero, the position is put back and the header is judged by its
  // CRC like any other.
  if (start_crc == 0) {
    auto at = reader.position();
    if (!at.ok()) return Failure::io_failure(at.error());
    if (auto f = io(reader.read_exact(start, sizeof start))) return *f;
    if (std::all_of(start, start + sizeof start, [](std::uint8_t b) { return b == 0; })) {
      return Failure::format("unfinished archive");
    }
    if (auto back = reader.seek(at.value()); !back.ok()) return Failure::io_failure(back.error());
  }
  if (auto f = io(reader.read_exact(start, sizeof start))) return *f;
  if (internal::crc32_update(0, {start, sizeof start}) != start_crc) return Failure::format("start header CRC");
  const std::uint64_t next_offset = le64(start);
  const std::uint64_t next_size = le64(start + 8);
  const std::uint32_t next_crc = le32(start + 16);

  // The size comes from the file and is bounded here because it decides the allocation below.
  if (next_size > file_size || next_size > bounds.max_next_header_bytes) return Failure::format("next header size");
  // The first comparison makes sure that the addition in the second cannot wrap; the order of the
  // two matters.
  if (next_offset > std::numeric_limits<std::uint64_t>::max() - sevenz::kStartHeaderSize ||
      sevenz::kStartHeaderSize + next_offset > file_size) {
    return Failure::format("next header offset");
  }
  if (auto sought = reader.seek(sevenz::kStartHeaderSize + next_offset); !sought.ok()) {
    return Failure::io_failure(sought.error());
  }
  std::string next(static_cast<std::size_t>(next_size), '\0');
  if (auto f = io(reader.read_exact(reinterpret_cast<std::uint8_t*>(next.data()), next.size()))) return *f;
  if (internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(next.data()), next.size()}) != next_crc) {
    return Failure::format("next header CRC");
  }
  auto encoded = sevenz::parse_encoded_header(next, bounds);
  if (!encoded.ok()) return Failure::format(encoded.error().what);

  // Index 0 exists because parse_encoded_header accepts exactly one block with one packed stream.
  const auto& folder = encoded->folders[0];
  const std::uint64_t size = sevenz::folder_unpack_size(folder);
  // The encoded header's block is the writer's, whatever the data blocks may be.
  sevenz::HeaderBounds header_block = bounds;
  header_block.data_blocks = sevenz::DataBlocks::kWriterShape;
  auto block = open_block(reader, password, folder, header_block, sevenz::kStartHeaderSize + encoded->pack_pos,
                          encoded->pack_sizes[0], size, folder.unpack_crc, bounds.max_header_stream_bytes);
  if (!block.ok()) return std::move(block).error();
  std::string header(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  // A stream may return fewer bytes than asked, so the header is gathered in a loop. An end before
  // the declared size is an error, not a shorter header.
  while (filled < header.size()) {
    auto got = block.value()->read({reinterpret_cast<std::uint8_t*>(header.data()) + filled, header.size() - filled});
    if (!got.ok()) return Failure::io_failure(got.error());
    if (got.value() == 0) return Failure::io_failure(bundle_error(ErrorCategory::kUnexpectedEof, "unexpected_eof"));
    filled += got.value();
  }
  std::uint8_t end_probe = 0;
  // The loop above stops once the buffer is full, without having seen the end. This one further
  // read reaches it and so makes CheckedStream compare the CRC before the header is parsed.
  if (auto end = block.value()->read({&end_probe, 1}); !end.ok()) return Failure::io_failure(end.error());
  auto parsed = sevenz::parse_header(header, bounds);
  if (!parsed.ok()) return Failure::format(parsed.error().what);
  return std::move(parsed).value();
}

}  // namespace

BundleError archive_error_code(const ArchiveFailure& failure) {
  if (failure.kind == ArchiveFailure::Kind::kIo) {
    // read_cancelled separates the job's own cancellation from other failures, whose category is
    // kept under one common code. A damaged coder stream therefore comes out as archive_io_failed,
    // while a bad header becomes invalid_encrypted_archive.
    if (failure.io.read_cancelled) return bundle_error(ErrorCategory::kInterrupted, "cancelled");
    return bundle_error(failure.io.category, "archive_io_failed");
  }
  return invalid_data("invalid_encrypted_archive");
}

bool is_valid_bundle_entry_path(std::string_view path) {
  if (path.empty() || path.size() > 192) return false;
  std::size_t start = 0;
  // The index runs one past the last character so that the final part is tested like the others.
  // In "a//b" the second slash closes a part of length 0, and the path is refused.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view part = path.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = i + 1;
      continue;
    }
    const char c = path[i];
    // The ranges are spelled out so that the answer does not depend on the locale. Spaces,
    // backslashes and bytes above 127 fall outside them.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

BundleStatus archive_io_uncancelled(BundleStatus step) {
  // read_exact retries on kInterrupted, so a cancelled check passed on unchanged would make it
  // loop for good. The marker error has another category, which ends the loop, and
  // archive_error_code turns it back into "cancelled".
  if (!step.ok() && step.error().category == ErrorCategory::kInterrupted) return read_cancelled_error();
  return step;
}

BundleStatus BoundedArchiveReader::check() const {
  if (!check_) return {};
  return archive_io_uncancelled(check_());
}

BundleResult<std::size_t> BoundedArchiveReader::read(std::uint8_t* buffer, std::size_t size) {
  VX_TRY(check());
  // The full requested size must fit the budget, even if the file would deliver less. The charge
  // below is for the bytes that arrived: with 10 left, asking for 10 and getting 3 leaves 7.
  if (size > remaining_) return invalid_data("archive_read_limit");
  const ssize_t n = ::read(fd_, buffer, size);
  if (n < 0) return os_error(errno);
  remaining_ -= static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

BundleStatus BoundedArchiveReader::read_exact(std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read(buffer + done, size - done);
    if (!got.ok()) {
      // This is a system call broken off by a signal, which is simply repeated. A cancelled job
      // does not end up here, because check() has already changed its category.
      if (got.error().category == ErrorCategory::kInterrupted) continue;
      return std::move(got).error();
    }
    if (got.value() == 0) return bundle_error(ErrorCategory::kUnexpectedEof, "unexpected_eof");
    done += got.value();
  }
  return {};
}

BundleResult<std::uint64_t> BoundedArchiveReader::seek(std::uint64_t position) {
  VX_TRY(check());
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EINVAL);
  const off_t at = ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
  if (at < 0) return os_error(errno);
  return static_cast<std::uint64_t>(at);
}

BundleResult<std::uint64_t> BoundedArchiveReader::seek_end() {
  VX_TRY(check());
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return os_error(errno);
  return static_cast<std::uint64_t>(at);
}

BundleResult<std::uint64_t> BoundedArchiveReader::position() {
  VX_TRY(check());
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return os_error(errno);
  return static_cast<std::uint64_t>(at);
}

BoundedArchive::BoundedArchive(BoundedArchiveReader reader, std::shared_ptr<const ArchivePassword> password,
                               ArchiveLimits limits)
    : reader_(std::move(reader)), password_(std::move(password)), limits_(limits) {}
// Defaulted here, where sevenz::ArchiveHeader is a complete type, as destroying the unique_ptr
// that owns one requires.
BoundedArchive::BoundedArchive(BoundedArchive&&) noexcept = default;
BoundedArchive& BoundedArchive::operator=(BoundedArchive&&) noexcept = default;
BoundedArchive::~BoundedArchive() = default;

BundleResult<BoundedArchive> open_bounded_archive(int fd, const ArchiveLimits& limits,
                                                  std::shared_ptr<const ArchivePassword> password, ArchiveCheck check,
                                                  ArchiveBlocks blocks) {
  if (check) VX_TRY(check());
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return os_error(errno);
  const auto file_size = static_cast<std::uint64_t>(end);
  // The size limit comes before anything is read, and the same file_size later bounds the header
  // and the packed data.
  if (file_size > limits.max_archive_bytes) return invalid_data("archive_limit");
  if (!password) return invalid_data("invalid_encrypted_archive");

  BoundedArchive archive(BoundedArchiveReader(fd, kHeaderBudget, check), std::move(password), limits);
  sevenz::HeaderBounds bounds;
  bounds.max_entries = std::min(limits.max_entries, kMaxReadEntries);
  bounds.data_blocks =
      blocks == ArchiveBlocks::kAnyChain ? sevenz::DataBlocks::kAnyChain : sevenz::DataBlocks::kWriterShape;
  // Kept so that read_entry_stream applies the same block rules as this opening did.
  archive.blocks_ = blocks;
  auto header = read_headers(archive.reader_, *archive.password_, bounds, file_size);
  if (!header.ok()) return archive_error_code(header.error());
  archive.header_ = std::make_unique<sevenz::ArchiveHeader>(std::move(header).value());
  const auto& streams = archive.header_->streams;
  const auto& files = archive.header_->files;

  const bool solid = std::any_of(streams.folders.begin(), streams.folders.end(),
                                 [](const sevenz::Folder& f) { return f.substreams >= 2; });
  // Exactly one entry per block is demanded. The number of blocks must equal the number of files,
  // and no block may hold two sub-streams; read_entry_stream relies on this.
  if (files.empty() || files.size() > bounds.max_entries || solid || streams.folders.size() != files.size()) {
    return invalid_data("entry_count_mismatch");
  }

  // Entry i with a stream takes the next sub-stream; blocks hand out theirs in order.
  std::vector<std::size_t> stream_block;
  // Builds the map from sub-stream number to block. Blocks with 1, 0 and 1 sub-streams give {0,
  // 2}.
  for (std::size_t b = 0; b < streams.folders.size(); ++b) {
    for (std::uint64_t s = 0; s < streams.folders[b].substreams; ++s) stream_block.push_back(b);
  }
  // The largest size_t stands for "no entry yet", so the std::min below takes the first index it
  // meets.
  archive.block_first_entry_.assign(streams.folders.size(), std::numeric_limits<std::size_t>::max());
  std::size_t next_stream = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ArchiveEntry entry;
    entry.name = files[i].name;
    entry.has_stream = files[i].has_stream;
    entry.is_dir = files[i].is_dir;
    entry.is_anti = files[i].is_anti;
    // An entry without a stream does not advance next_stream and keeps no block; the loop below
    // refuses the archive for it.
    if (entry.has_stream) {
      entry.size = streams.substream_sizes[next_stream];
      entry.crc = streams.substream_crcs[next_stream];
      entry.block = stream_block[next_stream];
      auto& first = archive.block_first_entry_[*entry.block];
      first = std::min(first, i);
      ++next_stream;
    }
    archive.entries_.push_back(std::move(entry));
  }

  std::uint64_t total = 0;
  std::set<std::string> names;
  for (const auto& entry : archive.entries_) {
    // Saturating, so that huge sizes cannot wrap the total back under the limit.
    total = saturating_add(total, entry.size);
    std::string lower = entry.name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Names are compared in lower case, so "Logs/a.json" and "logs/A.json" count as the same
    // entry, as they would on a file system that ignores case.
    if (!is_valid_bundle_entry_path(entry.name) || !names.insert(std::move(lower)).second || entry.is_dir ||
        entry.is_anti || !entry.has_stream || entry.size > limits.max_entry_bytes || total > limits.max_total_bytes) {
      return invalid_data("invalid_entry");
    }
  }

  std::uint64_t packed_end = sevenz::kStartHeaderSize;
  // Each addition is preceded by a test that it fits. Once overflow is set it stays set, and the
  // archive is refused whatever packed_end holds by then.
  bool overflow = streams.pack_pos > std::numeric_limits<std::uint64_t>::max() - packed_end;
  packed_end += overflow ? 0 : streams.pack_pos;
  for (auto size : streams.pack_sizes) {
    overflow = overflow || size > std::numeric_limits<std::uint64_t>::max() - packed_end;
    if (!overflow) packed_end += size;
  }
  if (overflow || packed_end > file_size) return invalid_data("archive_limit");

  // From here on the budget is for entry data, and it is shared by all later reads of this
  // archive. A limit of 10 MiB gives 30 MiB plus 2 MiB.
  archive.reader_.set_budget(saturating_add(saturating_mul(3, limits.max_archive_bytes), kContentBudgetExtra));
  if (check) VX_TRY(check());
  return archive;
}

BundleStatus read_entry_stream(BoundedArchive& archive, std::size_t index, const EntryConsumer& consumer) {
  // at() throws for an index past the last entry, so callers must take the index from entries().
  const ArchiveEntry& entry = archive.entries_.at(index);
  if (!entry.block) return invalid_data("entry_stream_missing");
  const auto& streams = archive.header_->streams;
  const std::size_t block = *entry.block;
  // The block's packed data starts after the packed streams of the blocks before it.
  std::size_t first_pack = 0;
  // A block may own several packed streams, so the streams of the earlier blocks are counted, not
  // the blocks.
  for (std::size_t b = 0; b < block; ++b) first_pack += streams.folders[b].packed_streams.size();
  std::uint64_t offset = sevenz::kStartHeaderSize;
  bool overflow = streams.pack_pos > std::numeric_limits<std::uint64_t>::max() - offset;
  offset += overflow ? 0 : streams.pack_pos;
  for (std::size_t i = 0; i < first_pack && !overflow; ++i) {
    overflow = streams.pack_sizes[i] > std::numeric_limits<std::uint64_t>::max() - offset;
    offset += overflow ? 0 : streams.pack_sizes[i];
  }
  if (overflow) return archive_error_code(ArchiveFailure::format("packed offset overflows"));

  sevenz::HeaderBounds bounds;
  bounds.max_entries = std::min(archive.limits_.max_entries, kMaxReadEntries);
  bounds.data_blocks =
      archive.blocks_ == ArchiveBlocks::kAnyChain ? sevenz::DataBlocks::kAnyChain : sevenz::DataBlocks::kWriterShape;
  // One bound has to serve both the decrypted data, which is about as large as the packed bytes,
  // and the unpacked entry, so the larger limit is taken.
  const std::uint64_t max_coder_output = std::max(archive.limits_.max_archive_bytes, archive.limits_.max_entry_bytes);
  const auto& folder = streams.folders[block];
  const std::size_t first = archive.block_first_entry_[block];
  // The opening left one entry per block: the block's stream is that entry's.
  // An entry of 0 bytes gets its seek, its time check and its block's checks
  // all the same, and then an empty stream.
  const ArchiveEntry& first_entry = archive.entries_[first];
  auto stream = open_block(archive.reader_, *archive.password_, folder, bounds, offset, streams.pack_sizes[first_pack],
                           first_entry.size, first_entry.crc, max_coder_output);
  if (!stream.ok()) return archive_error_code(stream.error());
  for (std::size_t i = first, walked = 0; walked < folder.substreams && i < archive.entries_.size(); ++i) {
    const ArchiveEntry& current = archive.entries_[i];
    if (current.block != block) continue;
    ++walked;
    BundleStatus consumed;
    if (!current.has_stream || current.size == 0) {
      EmptyStream empty;
      consumed = consumer(current, empty);
    } else {
      consumed = consumer(current, *stream.value());
    }
    // A consumer's own error is wrapped as an I/O failure: its category survives, its code becomes
    // archive_io_failed. A "metadata_limit" from the consumer is therefore not seen by the caller
    // under that name.
    if (!consumed.ok()) return archive_error_code(ArchiveFailure::io_failure(consumed.error()));
  }
  return {};
}

EntryConsumer read_metadata_entry(ArchiveCheck check, std::string& out, std::uint64_t cap) {
  // `out` is captured by reference and must outlive the returned consumer. It is appended to, not
  // cleared, so text already in it counts towards the cap.
  return [check = std::move(check), &out, cap](const ArchiveEntry&, ByteStream& stream) -> BundleStatus {
    auto run_check = [&]() -> BundleStatus { return check ? check() : BundleStatus{}; };
    VX_TRY(run_check());
    std::string chunk(kChunk, '\0');
    for (;;) {
      auto got = stream.read({reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()});
      if (!got.ok()) return std::move(got).error();
      if (got.value() == 0) return run_check();
      // Tested before appending, so `out` does not grow past the cap; a text of exactly `cap`
      // bytes is accepted.
      if (out.size() + got.value() > cap) return invalid_data("metadata_limit");
      out.append(chunk.data(), got.value());
      VX_TRY(run_check());
    }
  };
}

BundleResult<Uuid> bundle_id_from_manifest_json(std::string_view text) {
  // The manifest is read as a JSON document, nothing more: a repeated member
  // keeps its later value, and it nests as deep as the module channel carries.
  json::JsonReaderOptions options = bundle_json_reader_options();
  options.depth_budget = json::kValueNestingBudget;
  json::JsonReader reader(text, options);
  nlohmann::ordered_json value;
  if (!reader.read_value(value) || !reader.finish()) return json_error(reader.error());
  if (!value.is_object()) return invalid_data("bundle_id_missing");
  auto member = value.find("bundleId");
  // A missing member, a value that is no string and a string that is no UUID share one code, while
  // broken JSON keeps the reader's own message.
  if (member == value.end() || !member->is_string()) return invalid_data("bundle_id_missing");
  auto uuid = parse_uuid(member->get_ref<const std::string&>());
  if (!uuid.ok()) return invalid_data("bundle_id_missing");
  return uuid.value();
}

BundleResult<Uuid> read_manifest_bundle_id(int fd, const std::shared_ptr<const ArchivePassword>& password,
                                           ArchiveCheck check) {
  auto archive = open_bounded_archive(fd, kBundleArchiveLimits, password, check);
  if (!archive.ok()) return std::move(archive).error();
  const auto& entries = archive->entries();
  auto found = std::find_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.name == "manifest.json"; });
  if (found == entries.end()) return invalid_data("entry_missing");
  // Refusing by the recorded size keeps the code "metadata_limit". The same refusal from the
  // consumer would reach the caller as archive_io_failed.
  if (found->size > kManifestLimit) return invalid_data("metadata_limit");
  std::string text;
  VX_TRY(read_entry_stream(archive.value(), static_cast<std::size_t>(found - entries.begin()),
                           read_metadata_entry(check, text, kManifestLimit)));
  return bundle_id_from_manifest_json(text);
}

BundleResult<MonoTime> publish_elapsed(const JobClock& clock, MonoTime mark) {
  auto elapsed = job_elapsed(clock);
  if (!elapsed.ok()) return std::move(elapsed).error();
  const MonoTime e = elapsed.value();
  // A mark later than the elapsed time is refused, which also keeps the borrow below from taking
  // the seconds under zero.
  if (e.seconds < mark.seconds || (e.seconds == mark.seconds && e.nanos < mark.nanos)) {
    return invalid_data("clock_regressed");
  }
  MonoTime out{e.seconds - mark.seconds, 0};
  if (e.nanos >= mark.nanos) {
    out.nanos = e.nanos - mark.nanos;
  } else {
    // Borrows one second. For 2.5 s minus 1.7 s the seconds go from 1 to 0, and the nanoseconds
    // are 1,500,000,000 - 700,000,000 = 800,000,000.
    out.seconds -= 1;
    out.nanos = e.nanos + 1000000000u - mark.nanos;
  }
  return out;
}

}  // namespace vx::diagnostics::bundle
