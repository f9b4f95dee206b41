// Decryption of any bytes gives UTF-8 text or one of the two fault texts;
// what encryption makes of text always decrypts back to it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/client/transport.h"
#include "common/crypto.h"
#include "common/utf8.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::api::client;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto plain = decrypt_payload(bytes, payload_secrets());
  if (plain.ok()) {
    check(vx::is_valid_utf8(plain.value()));
  } else {
    const std::string& m = plain.error().message;
    check(m == std::string(kDecryptLabel) + ": Padding error" || m.rfind(std::string(kDecodeLabel) + ": ", 0) == 0);
  }
  auto sealed = encrypt_payload(bytes, payload_secrets());
  check(sealed.ok());
  auto cipher = vx::base64_decode(sealed.value());
  check(cipher.ok() && cipher.value().size() % 16 == 0);
  auto back = decrypt_payload(cipher.value(), payload_secrets());
  check(back.ok() == vx::is_valid_utf8(bytes));
  if (back.ok()) check(back.value() == bytes);
  return 0;
}
