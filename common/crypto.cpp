/*
 * Encodes bytes as hex or base64 and back, computes SHA-256 and HMAC values, and draws random
 * bytes. OpenSSL does the digest, base64 and random work, while hex uses a small digit table here.
 * Digests are formed as raw 32-byte strings, and the hex variants pass them through hex_encode.
 * File digests stream through one fixed buffer, so memory use does not grow with the file. Bad
 * text, failed reads and a failed random source come back as Result errors. Two states are
 * process-wide: the replaceable random source and OpenSSL's set-up, which a namespace-scope
 * constant triggers before main.
 */
#include "common/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace vx {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, 0xFF would be -1 and index before the table. Byte 0xAF picks
    // kDigits[10] and kDigits[15], giving "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return make_error("invalid_hex", "hex text has an odd length");
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Odd lengths were refused above, so 2 * i + 1 stays inside the text.
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return make_error("invalid_hex", "hex text has a character that is not a hex digit");
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and ignores padding; check the shape first.
  if (text.size() % 4 != 0) return make_error("invalid_base64", "base64 text length is not a multiple of 4");
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand in the last two places alone. In "Z=g=" the first '=' is at index 1, and
      // 1 + 2 < 4 refuses it.
      if (i + 2 < text.size()) return make_error("invalid_base64", "base64 padding inside the text");
      ++padding;
    } else if (!alpha || padding > 0) {
      // Also reached by a valid letter after padding, as the 'x' in "Zg=x".
      return make_error("invalid_base64", "base64 text has an invalid character");
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return make_error("invalid_base64", "base64 text could not be decoded");
  // The decoder returns whole groups of three and counts padding as zero bits, so the surplus is
  // cut here: "Zg==" gives 3 bytes, less 2 for padding, leaving "f".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& shown) {
  // Owned by a smart pointer so that the early return on a read error frees the context too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buffer;
  // The offset advances by what was really read, so a short read carries on where it stopped. Zero
  // bytes mean the end of the file.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same offset is tried again.
      if (errno == EINTR) continue;
      return make_error("io_error", "cannot read " + shown.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  return hex_encode(digest);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // Opened without blocking: a FIFO at the name fails its read (ESPIPE), as
  // a folder does (EISDIR), instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return make_error("io_error", "cannot open " + path.string() + ": " + std::strerror(errno));
  return sha256_fd_hex(fd.get(), path);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

namespace {
// Null stands for OpenSSL's generator. Atomic, so one thread may swap the source while another
// draws bytes.
std::atomic<RandomSource> g_random_source{nullptr};
}  // namespace

void set_random_source(RandomSource source) { g_random_source.store(source); }

Result<std::string> random_bytes(std::size_t count) {
  // Loaded once into a local, so a reset to null on another thread cannot fall between the test
  // and the call.
  if (const RandomSource replaced = g_random_source.load()) return replaced(count);
  std::string out(count, '\0');
  // A count of zero gives an empty string without asking OpenSSL.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return make_error("random_unavailable", "the system random source failed");
  }
  return out;
}

void init_crypto_before_workers() {
  // Without OpenSSL's exit clean-up: once it has run, a thread that ends
  // later (a process-wide queue's worker, a detached thread) can no longer
  // free its per-thread state, and the process's end reclaims the rest anyway.
  // Only the first set-up decides, so this runs before main as well.
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)ready;
}

namespace {
// The comma expression runs the set-up during static initialisation and then yields true. Later
// calls find the function's static already initialised and do no further work.
[[maybe_unused]] const bool kSetUpBeforeMain = (init_crypto_before_workers(), true);
}  // namespace

Result<std::string> random_token_hex() {
  VX_ASSIGN_OR_RETURN(auto bytes, random_bytes(32));
  return hex_encode(bytes);
}

}  // namespace vx
