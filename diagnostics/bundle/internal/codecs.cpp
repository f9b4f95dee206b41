#include "diagnostics/bundle/internal/codecs.h"

#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace vx::diagnostics::bundle::internal {

AesKey derive_7z_aes_key(std::string_view password_utf16le, std::span<const std::uint8_t> salt,
                         unsigned cycles_power) {
  // One buffer per round with the counter at its end, so each round is a
  // single update of the running digest.
  std::vector<std::uint8_t> round(salt.size() + password_utf16le.size() + 8);
  std::copy(salt.begin(), salt.end(), round.begin());
  std::memcpy(round.data() + salt.size(), password_utf16le.data(), password_utf16le.size());
  std::uint8_t* counter = round.data() + salt.size() + password_utf16le.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  AesKey key{};
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
    for (std::uint64_t i = 0; i < rounds; ++i) {
      for (int b = 0; b < 8; ++b) counter[b] = static_cast<std::uint8_t>(i >> (8 * b));
      EVP_DigestUpdate(ctx, round.data(), round.size());
    }
    EVP_DigestFinal_ex(ctx, key.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(round.data(), round.size());
  return key;
}

AesCbc::AesCbc(const AesKey& key, const AesBlock& iv, Direction direction) {
  auto* ctx = EVP_CIPHER_CTX_new();
  ctx_ = ctx;
  if (ctx == nullptr) return;
  const int encrypt = direction == Direction::kEncrypt ? 1 : 0;
  ok_ = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

AesCbc::~AesCbc() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool AesCbc::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  if (!ok_ || size % 16 != 0) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk) return false;
    in += chunk;
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}

struct DeflateEncoder::State {
  z_stream stream{};
};

DeflateEncoder::DeflateEncoder() : state_(std::make_unique<State>()) {
  ok_ = deflateInit2(&state_->stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

DeflateEncoder::~DeflateEncoder() {
  if (ok_) deflateEnd(&state_->stream);
}

bool DeflateEncoder::compress(std::string_view input, bool finish, std::string& out) {
  if (!ok_) return false;
  z_stream& s = state_->stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  std::uint8_t buffer[16384];
  for (;;) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    const int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return false;
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - s.avail_out);
    if (finish) {
      if (rc == Z_STREAM_END) return true;
    } else if (s.avail_in == 0 && s.avail_out != 0) {
      return true;
    }
  }
}

namespace {

class Inflater final : public BlockDecompressor {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, -15) == Z_OK; }
  ~Inflater() override {
    if (ok_) inflateEnd(&stream_);
  }
  Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) override {
    produced = 0;
    if (!ok_) return Status::kError;
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max()));
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    input = input.subspan(in_before - stream_.avail_in);
    produced = out_before - stream_.avail_out;
    if (rc == Z_STREAM_END) return Status::kEnd;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Status::kOk;
    return Status::kError;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

class LzmaDecoder final : public BlockDecompressor {
 public:
  LzmaDecoder(std::uint32_t dictionary_size, std::uint64_t unpacked_size, LzmaShape shape) {
    lzma_options_lzma options{};
    options.dict_size = std::max<std::uint32_t>(dictionary_size, LZMA_DICT_SIZE_MIN);
    options.lc = shape.lc;
    options.lp = shape.lp;
    options.pb = shape.pb;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, unpacked_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    ok_ = lzma_raw_decoder(&stream_, filters) == LZMA_OK;
  }
  explicit LzmaDecoder(std::uint32_t dictionary_size) {
    lzma_options_lzma options{};
    options.dict_size = std::max<std::uint32_t>(dictionary_size, LZMA_DICT_SIZE_MIN);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    ok_ = lzma_raw_decoder(&stream_, filters) == LZMA_OK;
  }
  ~LzmaDecoder() override { lzma_end(&stream_); }
  Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) override {
    produced = 0;
    if (!ok_) return Status::kError;
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&stream_, LZMA_RUN);
    input = input.subspan(input.size() - stream_.avail_in);
    produced = out.size() - stream_.avail_out;
    if (rc == LZMA_STREAM_END) return Status::kEnd;
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Status::kOk;
    return Status::kError;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

}  // namespace

namespace {

class AesDecrypter final : public BlockDecompressor {
 public:
  AesDecrypter(const AesKey& key, const AesBlock& iv) : aes_(key, iv, AesCbc::Direction::kDecrypt) {}
  Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) override {
    produced = 0;
    if (!aes_.ok()) return Status::kError;
    if (plain_at_ == plain_end_) {
      // A block begun in an earlier input is finished first.
      const std::size_t take = std::min(input.size(), carry_.size() - carry_size_);
      std::copy_n(input.begin(), take, carry_.begin() + static_cast<std::ptrdiff_t>(carry_size_));
      carry_size_ += take;
      input = input.subspan(take);
      if (carry_size_ < carry_.size()) return Status::kOk;
      plain_at_ = 0;
      plain_end_ = carry_.size();
      if (!aes_.update(carry_.data(), carry_.size(), plain_.data())) return Status::kError;
      carry_size_ = 0;
      const std::size_t blocks = std::min(input.size(), plain_.size() - plain_end_) / 16 * 16;
      if (blocks > 0 && !aes_.update(input.data(), blocks, plain_.data() + plain_end_)) return Status::kError;
      plain_end_ += blocks;
      input = input.subspan(blocks);
    }
    produced = std::min(out.size(), plain_end_ - plain_at_);
    std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_at_), produced, out.begin());
    plain_at_ += produced;
    return Status::kOk;
  }

 private:
  AesCbc aes_;
  std::array<std::uint8_t, 16> carry_{};
  std::size_t carry_size_ = 0;
  std::array<std::uint8_t, 32768> plain_{};
  std::size_t plain_at_ = 0;
  std::size_t plain_end_ = 0;
};

class DeltaDecoder final : public BlockDecompressor {
 public:
  explicit DeltaDecoder(unsigned distance) : distance_(distance) {}
  Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) override {
    produced = std::min(input.size(), out.size());
    for (std::size_t i = 0; i < produced; ++i) {
      // history_[at_] is the byte `distance_` places back.
      const std::size_t back = (at_ + 256 - distance_) % 256;
      const auto byte = static_cast<std::uint8_t>(input[i] + history_[back]);
      history_[at_] = byte;
      at_ = (at_ + 1) % 256;
      out[i] = byte;
    }
    input = input.subspan(produced);
    return Status::kOk;
  }

 private:
  unsigned distance_;
  std::array<std::uint8_t, 256> history_{};
  std::size_t at_ = 0;
};

class CopyDecoder final : public BlockDecompressor {
 public:
  Status step(std::span<const std::uint8_t>& input, std::span<std::uint8_t> out, std::size_t& produced) override {
    produced = std::min(input.size(), out.size());
    std::copy_n(input.begin(), produced, out.begin());
    input = input.subspan(produced);
    return Status::kOk;
  }
};

}  // namespace

std::unique_ptr<BlockDecompressor> make_inflater() { return std::make_unique<Inflater>(); }

std::unique_ptr<BlockDecompressor> make_lzma_decoder(std::uint32_t dictionary_size, std::uint64_t unpacked_size,
                                                     LzmaShape shape) {
  return std::make_unique<LzmaDecoder>(dictionary_size, unpacked_size, shape);
}

std::unique_ptr<BlockDecompressor> make_lzma2_decoder(std::uint32_t dictionary_size) {
  return std::make_unique<LzmaDecoder>(dictionary_size);
}

std::unique_ptr<BlockDecompressor> make_aes_decrypter(const AesKey& key, const AesBlock& iv) {
  return std::make_unique<AesDecrypter>(key, iv);
}

std::unique_ptr<BlockDecompressor> make_delta_decoder(unsigned distance) {
  return std::make_unique<DeltaDecoder>(distance);
}

std::unique_ptr<BlockDecompressor> make_copy_decoder() { return std::make_unique<CopyDecoder>(); }


vx::Result<std::string> lzma_compress(std::string_view input) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6) != 0) return vx::make_error("lzma_failed", "LZMA preset refused");
  options.dict_size = 262144;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.mode = LZMA_MODE_FAST;
  options.nice_len = 128;
  options.mf = LZMA_MF_HC4;
  options.depth = 4;
  options.ext_flags = 0;  // no end marker: the header records the size
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return vx::make_error("lzma_failed", "LZMA encoder refused");
  std::string out;
  std::uint8_t buffer[16384];
  stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  stream.avail_in = input.size();
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) {
      lzma_end(&stream);
      return vx::make_error("lzma_failed", "LZMA encoding failed");
    }
  }
  lzma_end(&stream);
  return out;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), chunk));
    bytes = bytes.subspan(chunk);
  }
  return crc;
}

}  // namespace vx::diagnostics::bundle::internal
