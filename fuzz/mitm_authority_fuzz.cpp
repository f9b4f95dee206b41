// A certificate authority from outside: two bytes give the length of the
// certificate's DER (big-endian), handed to the check as PEM text; the rest is
// the private key's text. One summary or one failure kind, and a summary only
// for the certificate given.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/compiler/mitm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = std::min<std::size_t>(input.size(), (std::size_t{data[0]} << 8) | data[1]);
  const std::string der(input.substr(0, cut));
  const std::string_view key = input.substr(cut);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return 0;
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  const std::string certificate(text, static_cast<std::size_t>(length));
  auto checked = vx::compiler::check_mitm_ca(certificate, key, vx::compiler::current_time_ticks());
  if (checked.ok()) {
    if (checked->certificate_der != der || checked->fingerprint_sha256_hex.size() != 64) std::abort();
  } else if (vx::compiler::mitm_ca_error_text(checked.error()).empty()) {
    std::abort();
  }
  return 0;
}
