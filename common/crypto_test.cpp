/*
 * Checks digests, encodings and tokens against fixed vectors, round trips, malformed input and the
 * sha256sum tool. The file test works in a temporary folder and runs a shell command, so sha256sum
 * must be installed.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "testing/peers/temp_dir.h"

namespace vx {
namespace {

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(CryptoTest, Base64RoundTripAndStrictness) {
  // Lengths 0 to 6 cover every remainder of three, so none, one and two padding characters all
  // occur. The last string holds a zero byte and 0xFF, which C-string handling would lose.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2)}) {
    auto decoded = base64_decode(base64_encode(s));
    ASSERT_TRUE(decoded.ok()) << s;
    EXPECT_EQ(decoded.value(), s);
  }
  // The first three fail on length (2, 3 and 5). "Zm9v====" has a valid length of 8, but its first
  // '=' is at index 4 and 4 + 2 < 8.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Z=g=", "Zm9v====", "Zm$v"}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

TEST(CryptoTest, HexDecode) {
  EXPECT_EQ(hex_decode("00fF").value(), std::string("\0\xff", 2));
  EXPECT_FALSE(hex_decode("abc").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
}

TEST(CryptoTest, FileDigestMatchesSha256sum) {
  const vx::testing::TempDir dir("vx-digest");
  const std::string path = (dir.path() / "digest-input").string();
  // One byte more than the digest's read buffer, so the data takes more than one read.
  std::string content(64 * 1024 + 1, 'x');
  // The stream is a temporary, so the file is flushed and closed before the next statement reads
  // it.
  std::ofstream(path, std::ios::binary) << content;
  auto digest = sha256_file_hex(path);
  ASSERT_TRUE(digest.ok());
  std::string command = "sha256sum " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  // sha256sum prints the 64 digest characters first and the file name after them.
  EXPECT_EQ(digest.value(), std::string(line, 64));
  // What is not a file fails as a value, a FIFO without waiting for a writer.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The missing name fails at open, while the folder and the FIFO open and then fail at the first
  // read.
  for (const std::string& refused : {path + ".missing", dir.path().string(), fifo.string()}) {
    EXPECT_FALSE(sha256_file_hex(refused).ok()) << refused;
  }
}

TEST(CryptoTest, RandomTokensAreLowercaseHex) {
  auto a = random_token_hex();
  auto b = random_token_hex();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), 64u);
  EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
}  // namespace vx
