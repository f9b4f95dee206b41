#include "api/client/transport.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "testing/oracle.h"
#include "testing/peers/peers.h"

namespace vx::api::client {
namespace {

// The key and IV as python3's own HKDF makes them from the two secrets.
std::pair<std::string, std::string> oracle_key_and_iv(const PayloadSecrets& secrets) {
  const std::string out = vx::testing::oracle_output(
      "python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "s1, s2 = open(sys.argv[1]).read().split()\n"
      "k = HKDF(algorithm=hashes.SHA256(), length=48, salt=bytes.fromhex(s2), info=b\"vantorix payload key and iv\")"
      ".derive(bytes.fromhex(s1))\n"
      "print(k[:32].hex(), k[32:].hex())'",
      hex_encode(secrets.secret_1) + " " + hex_encode(secrets.secret_2), "hkdf");
  const auto space = out.find(' ');
  return {out.substr(0, space), out.substr(space + 1, 32)};
}

std::string openssl_enc(const std::pair<std::string, std::string>& key_iv, std::string_view input, bool decrypt,
                        bool nopad) {
  std::vector<std::string> args = {"enc", decrypt ? "-d" : "-e", "-aes-256-cbc", "-K", key_iv.first, "-iv",
                                   key_iv.second};
  if (nopad) args.push_back("-nopad");
  auto outcome = vx::testing::run_tool("openssl", args, std::string(input));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  return outcome.standard_output;
}

TEST(PayloadCipher, AgreesWithOpensslBothWays) {
  const PayloadSecrets& secrets = payload_secrets();
  ASSERT_EQ(secrets.secret_1.size(), 54u);
  ASSERT_EQ(secrets.secret_2.size(), 10u);
  const auto key_iv = oracle_key_and_iv(secrets);
  ASSERT_EQ(key_iv.first.size(), 64u);

  for (std::string text : {std::string(""), std::string("{\"a\":1}"), std::string(16, 'x'), std::string(1000, 'y')}) {
    auto sealed = encrypt_payload(text, secrets);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(openssl_enc(key_iv, base64_decode(sealed.value()).value(), true, false), text);
    const std::string theirs = openssl_enc(key_iv, text, false, false);
    EXPECT_EQ(decrypt_payload(theirs, secrets).value(), text);
  }
}

TEST(PayloadCipher, PaddingAndTextFaults) {
  const PayloadSecrets& secrets = payload_secrets();
  const auto key_iv = oracle_key_and_iv(secrets);
  const std::string padding = "payload decryption failed: Padding error";
  EXPECT_EQ(decrypt_payload("", secrets).error().message, padding);
  EXPECT_EQ(decrypt_payload(std::string(15, 'a'), secrets).error().message, padding);
  EXPECT_EQ(decrypt_payload(std::string(17, 'a'), secrets).error().message, padding);
  // -nopad makes blocks whose last byte is not a valid pad.
  for (char last : {'\x00', '\x11'}) {
    std::string plain(31, 'p');
    plain.push_back(last);
    EXPECT_EQ(decrypt_payload(openssl_enc(key_iv, plain, false, true), secrets).error().message, padding);
  }
  std::string uneven(30, 'p');
  uneven += "\x01\x02";  // pad of 2 whose bytes differ
  EXPECT_EQ(decrypt_payload(openssl_enc(key_iv, uneven, false, true), secrets).error().message, padding);
  EXPECT_EQ(decrypt_payload(openssl_enc(key_iv, "ab\xff" "cd", false, false), secrets).error().message,
            "payload text decoding failed: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(decrypt_payload(openssl_enc(key_iv, "ab\xe2\x82", false, false), secrets).error().message,
            "payload text decoding failed: incomplete utf-8 byte sequence from index 2");
  // The whole 16-byte pad block.
  std::string full(16, 'q');
  full += std::string(16, '\x10');
  EXPECT_EQ(decrypt_payload(openssl_enc(key_iv, full, false, true), secrets).value(), std::string(16, 'q'));
}

}  // namespace
}  // namespace vx::api::client
