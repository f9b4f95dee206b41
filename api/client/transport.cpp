// The encrypted transport's cipher: AES-256-CBC, PKCS#7, key and IV by
// HKDF-SHA256 from the two payload secrets.
#include "api/client/transport.h"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "common/crypto.h"
#include "common/utf8.h"

#ifndef VANTORIX_PAYLOAD_SECRET_1
#error "VANTORIX_PAYLOAD_SECRET_1 is a build setting"
#endif
#ifndef VANTORIX_PAYLOAD_SECRET_2
#error "VANTORIX_PAYLOAD_SECRET_2 is a build setting"
#endif

namespace vx::api::client {

namespace {

constexpr std::string_view kHkdfInfo = "vantorix payload key and iv";

struct KeyAndIv {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
};

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// secret_1 is the input key material, secret_2 the salt; 48 bytes come out:
// the key, then the IV.
Result<KeyAndIv> derive(const PayloadSecrets& secrets) {
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<unsigned char, 48> out{};
  std::size_t length = out.size();
  const auto* ikm = reinterpret_cast<const unsigned char*>(secrets.secret_1.data());
  const auto* salt = reinterpret_cast<const unsigned char*>(secrets.secret_2.data());
  const auto* info = reinterpret_cast<const unsigned char*>(kHkdfInfo.data());
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(secrets.secret_2.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, static_cast<int>(secrets.secret_1.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(kHkdfInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0 || length != out.size()) {
    return Error{"encrypt_failed", "payload key derivation failed"};
  }
  KeyAndIv derived;
  std::copy(out.begin(), out.begin() + 32, derived.key.begin());
  std::copy(out.begin() + 32, out.end(), derived.iv.begin());
  return derived;
}

// Padding is checked by hand after a raw decryption, so that every padding
// fault gives the one padding text.
Result<std::string> run_cipher(std::string_view input, const KeyAndIv& k, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key.data(), k.iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1) {
    return Error{"cipher_failed", "cipher set-up failed"};
  }
  std::string out(input.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), out_bytes, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
    return Error{"cipher_failed", "cipher failed"};
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

std::string secret_from_setting(std::string_view hex) {
  auto bytes = hex_decode(hex);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

}  // namespace

const PayloadSecrets& payload_secrets() {
  static const PayloadSecrets secrets{secret_from_setting(VANTORIX_PAYLOAD_SECRET_1),
                                      secret_from_setting(VANTORIX_PAYLOAD_SECRET_2)};
  return secrets;
}

Result<std::string> encrypt_payload(std::string_view json_text, const PayloadSecrets& secrets) {
  if (secrets.secret_1.empty() || secrets.secret_2.empty()) {
    return Error{"encrypt_failed", "payload secrets are not set"};
  }
  auto k = derive(secrets);
  if (!k.ok()) return k.error();
  auto sealed = run_cipher(json_text, k.value(), true);
  if (!sealed.ok()) return Error{"encrypt_failed", "payload encryption failed"};
  return base64_encode(sealed.value());
}

Result<std::string> decrypt_payload(std::string_view ciphertext, const PayloadSecrets& secrets) {
  const Error padding{"decrypt_failed", std::string(kDecryptLabel) + ": Padding error"};
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return padding;
  auto k = derive(secrets);
  if (!k.ok()) return Error{"decrypt_failed", std::string(kDecryptLabel) + ": " + k.error().message};
  auto opened = run_cipher(ciphertext, k.value(), false);
  if (!opened.ok()) return padding;
  std::string plain = std::move(opened).value();
  if (plain.empty()) return padding;
  const auto n = static_cast<unsigned char>(plain.back());
  if (n < 1 || n > 16 || n > plain.size()) return padding;
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) return padding;
  }
  // erase, not resize: g++ 12 at -O3 reports a false -Wrestrict on resize's growing branch.
  plain.erase(plain.size() - n);
  if (const auto fault = find_utf8_fault(plain)) {
    return Error{"decrypt_failed", std::string(kDecodeLabel) + ": " + fault->describe()};
  }
  return plain;
}

}  // namespace vx::api::client
