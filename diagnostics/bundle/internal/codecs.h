#pragma once
// The coders of the diagnostic archive: 7z's AES-256 key derivation and
// AES-256-CBC (OpenSSL), raw Deflate (zlib) and raw LZMA1 (liblzma).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::diagnostics::bundle::internal {

using AesKey = std::array<std::uint8_t, 32>;
using AesBlock = std::array<std::uint8_t, 16>;

// SHA-256 over 2^cycles_power rounds of salt || password (UTF-16LE) || the
// round number as 8 little-endian bytes, hashed as one stream.
AesKey derive_7z_aes_key(std::string_view password_utf16le, std::span<const std::uint8_t> salt,
                         unsigned cycles_power);

// AES-256-CBC without padding, whole 16-byte blocks only.
class AesCbc {
 public:
  enum class Direction { kEncrypt, kDecrypt };
  AesCbc(const AesKey& key, const AesBlock& iv, Direction direction);
  ~AesCbc();
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;
  bool ok() const { return ok_; }
  // `size` must be a multiple of 16; `out` may equal `in`.
  bool update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

 private:
  void* ctx_ = nullptr;
  bool ok_ = false;
};

// Raw Deflate (no zlib header), level 6.
class DeflateEncoder {
 public:
  DeflateEncoder();
  ~DeflateEncoder();
  DeflateEncoder(const DeflateEncoder&) = delete;
  DeflateEncoder& operator=(const DeflateEncoder&) = delete;
  bool ok() const { return ok_; }
  // Compresses `input` (all of it) and appends the output to `out`; with
  // `finish` the stream is ended.
  bool compress(std::string_view input, bool finish, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

// Pull decoders: each step takes some input and gives some output.
class BlockDecompressor {
 public:
  enum class Status { kOk, kEnd, kError };
  virtual ~BlockDecompressor() = default;
  // Consumes from `input` (advancing it) and writes at most `out.size()`
  // bytes, returning how many were written in `produced`.
  virtual Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) = 0;
};

std::unique_ptr<BlockDecompressor> make_inflater();
// LZMA1 with the given literal and position bits and dictionary;
// `unpacked_size` is the exact output size (an end marker is accepted too).
struct LzmaShape {
  std::uint32_t lc = 3;
  std::uint32_t lp = 0;
  std::uint32_t pb = 2;
};
std::unique_ptr<BlockDecompressor> make_lzma_decoder(std::uint32_t dictionary_size, std::uint64_t unpacked_size,
                                                     LzmaShape shape = {});
std::unique_ptr<BlockDecompressor> make_lzma2_decoder(std::uint32_t dictionary_size);
// AES-256-CBC decryption of whole 16-byte blocks (input that ends inside a
// block gives nothing more).
std::unique_ptr<BlockDecompressor> make_aes_decrypter(const AesKey& key, const AesBlock& iv);
// Byte-wise delta of distance 1 to 256.
std::unique_ptr<BlockDecompressor> make_delta_decoder(unsigned distance);
std::unique_ptr<BlockDecompressor> make_copy_decoder();

// Raw LZMA1, lc 3 lp 0 pb 2, dictionary 256 KiB, fast mode, nice length 128,
// match-finder depth 4, no end marker (the size is recorded beside it).
vx::Result<std::string> lzma_compress(std::string_view input);

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace vx::diagnostics::bundle::internal
