#pragma once
// The encrypted transport: AES-256-CBC with PKCS#7 padding under a key and IV
// derived with HKDF-SHA256 from the two payload secrets, carried as standard
// base64 text. Obfuscation inside verified TLS, not integrity: see
// api/client/README.md.
//
// Threads: pure functions, any thread; the secrets are built once.

#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::api::client {

// The two payload secrets (build settings VANTORIX_PAYLOAD_SECRET_1/_2, hex).
// Never logged.
struct PayloadSecrets {
  std::string secret_1;  // raw bytes
  std::string secret_2;  // raw bytes
};
const PayloadSecrets& payload_secrets();

inline constexpr std::string_view kDecryptLabel = "payload decryption failed";
inline constexpr std::string_view kDecodeLabel = "payload text decoding failed";

// JSON text -> base64 text of the ciphertext. Error: the cause text.
Result<std::string> encrypt_payload(std::string_view json_text, const PayloadSecrets& secrets);
// Ciphertext bytes -> UTF-8 text. Errors: "<kDecryptLabel>: Padding error"
// or "<kDecodeLabel>: <UTF-8 error naming the byte position>".
Result<std::string> decrypt_payload(std::string_view ciphertext, const PayloadSecrets& secrets);

}  // namespace vx::api::client
