// Independent checks of the provider value readers: real identities made by
// Debian's age-keygen (and decryption by age with our normalised text), the
// BIP 173 vectors and a Python Bech32 reference, and Python's int(s, 0) and
// repr(float) against the integer and float texts.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstring>
#include <random>

#include "config/model/age_identity.h"
#include "config/expr_syntax/numbers.h"
#include "config/model/provider_values.h"
#include "yaml/yaml_text.h"
#include "platform/process.h"
#include "testing/peers/temp_dir.h"

namespace vx::config::provider {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs one external program to completion within 60 seconds, with input on its stdin and its
// output captured. If the run yields no outcome, EXPECT records the failure and a
// default-constructed ProcessOutcome comes back, so the test carries on to its own checks instead
// of reading the value of a failed result.
platform::ProcessOutcome run(const std::string& program, std::vector<std::string> args, std::string input = {}) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(args);
  spec.capture_output = true;
  spec.stdin_text = std::move(input);
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.ok()) << program;
  return outcome.ok() ? outcome.value() : platform::ProcessOutcome{};
}

// The script goes in as the -c argument, which leaves stdin free for the JSON input. Parsing runs
// with exceptions off, so output that is not JSON gives a discarded value instead of a throw;
// callers therefore assert is_array() before they index the reply.
json run_python(const std::string& script, const json& input) {
  auto out = run("/usr/bin/python3", {"-c", script}, input.dump());
  EXPECT_EQ(out.exit_code, 0) << out.standard_error;
  return json::parse(out.standard_output, nullptr, false);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed when it goes out of scope at the return, so a program started
// afterwards reads the whole text.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Cuts the secret key out of age-keygen's output, from its prefix up to the end of that line. The
// prefix must be present, because substr throws when the start is npos. Without a closing newline
// the count is merely too large, and substr stops at the end of the text.
std::string key_line(const std::string& keygen_output) {
  std::size_t at = keygen_output.find("AGE-SECRET-KEY-");
  return keygen_output.substr(at, keygen_output.find('\n', at) - at);
}

// Joins two generated key files, normalises them with read_age_identities_text and lets age itself
// decrypt with the result, so the normalised text is judged by the program that has to accept it.
TEST(AgeIdentities, RealKeysReadAndDecrypt) {
  const vx::testing::TempDir dir("vx-age");
  fs::path one = dir.path() / "one.txt", two = dir.path() / "two.txt";
  ASSERT_EQ(run("/usr/bin/age-keygen", {"-o", one.string()}).exit_code, 0);
  ASSERT_EQ(run("/usr/bin/age-keygen", {"-o", two.string()}).exit_code, 0);
  std::string first = read_file(one), second = read_file(two);
  ASSERT_NE(first.find("# public key"), std::string::npos);

  // Both files back to back, comments kept, every line ended by CR LF.
  std::string crlf;
  // The newline added between the files makes an empty line at the join. After the conversion that
  // line holds a lone CR, so the reader has to drop the CR before it can see the line as blank.
  for (char c : first + "\n" + second) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto read = read_age_identities_text(crlf);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The normalised form is the bare keys in file order, joined by one newline and with none at the
  // end.
  EXPECT_EQ(read.value(), key_line(first) + "\n" + key_line(second));

  fs::path identities = dir.path() / "identities.txt";
  write_file(identities, read.value());
  // The recipient comes from the second key, so decryption works only if the identity after the
  // joining newline is readable too. age-keygen ends its output with a newline, which must go
  // before the text can serve as a command argument.
  std::string recipient = run("/usr/bin/age-keygen", {"-y", two.string()}).standard_output;
  while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
  fs::path sealed = dir.path() / "sealed.age";
  ASSERT_EQ(run("/usr/bin/age", {"-r", recipient, "-o", sealed.string()}, "provider payload").exit_code, 0);
  auto opened = run("/usr/bin/age", {"-d", "-i", identities.string(), sealed.string()});
  EXPECT_EQ(opened.exit_code, 0) << opened.standard_error;
  EXPECT_EQ(opened.standard_output, "provider payload");
}

// Puts each damaged key both to is_age_identity_line and to age-keygen -y, and requires the same
// verdict. The expected value is never written down here; it comes from the tool.
TEST(AgeIdentities, MutationsAgreeWithAgeKeygen) {
  const vx::testing::TempDir dir("vx-age");
  fs::path keyfile = dir.path() / "key.txt";
  ASSERT_EQ(run("/usr/bin/age-keygen", {"-o", keyfile.string()}).exit_code, 0);
  const std::string key = key_line(read_file(keyfile));
  ASSERT_TRUE(is_age_identity_line(key));

  std::vector<std::pair<std::string, std::string>> mutants;
  // A key has 74 characters: 16 for the prefix and its separator, 52 of data, then 6 of checksum.
  // Index 16 is thus the first data character, 67 the last one, and 73 the last checksum
  // character.
  for (std::size_t pos : {16u, 30u, 60u, 67u, 73u}) {
    std::string m = key;
    // Q turns into P and anything else into Q, so the character changes whatever the random key
    // held there.
    m[pos] = m[pos] == 'Q' ? 'P' : 'Q';
    mutants.emplace_back("char " + std::to_string(pos), m);
  }
  std::string mixed = key;
  // Adding 32 lower-cases an ASCII letter. A digit equals its own tolower and is left alone, in
  // which case the next character is tried below.
  mixed[40] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[40])) == mixed[40] ? mixed[40]
                                                                                                 : mixed[40] + 32);
  // If both characters are digits the text is still the valid key. The comparison holds even then,
  // since age-keygen accepts it as well.
  if (mixed == key) mixed[41] = static_cast<char>(mixed[41] >= 'A' && mixed[41] <= 'Z' ? mixed[41] + 32 : mixed[41]);
  mutants.emplace_back("mixed case", mixed);
  mutants.emplace_back("short", key.substr(0, 60) + key.substr(61));
  mutants.emplace_back("long", key.substr(0, 60) + "Q" + key.substr(60));
  mutants.emplace_back("leading space", " " + key);
  // Index 15 is the separator, so only the human-readable part is swapped. The checksum covers
  // that part too and no longer matches.
  mutants.emplace_back("other hrp", "AGE-SECRET-KEX-" + key.substr(15));

  for (const auto& [name, text] : mutants) {
    fs::path p = dir.path() / "mutant.txt";
    write_file(p, text + "\n");
    // age-keygen -y derives the public key from the file, so a zero exit status means that it
    // accepted the identity.
    bool keygen_accepts = run("/usr/bin/age-keygen", {"-y", p.string()}).exit_code == 0;
    EXPECT_EQ(is_age_identity_line(text), keygen_accepts) << name << ": " << text;
  }

  // Expected difference: age-keygen reads an all-lower-case key, while the
  // provider reader requires the upper-case human-readable part.
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(is_age_identity_line(lower));
  auto r = read_age_identities_text(lower);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid age-secret-key at line 1");
}

// Builds keys with the project's own encoder, checks them with the project's own identity test,
// and then has separate Python code confirm the checksums, so that an error shared by encoder and
// checker cannot pass unnoticed.
TEST(AgeIdentities, HybridFormAgainstPythonReference) {
  // The fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> bytes(32);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    keys.push_back(bech32_encode(kAgeHybridHrp, bytes_to_groups(bytes), Bech32Encoding::kBech32));
    // 32 bytes are 256 bits and need 52 groups of five. With one separator and six checksum
    // characters that is 59, which leaves 18 for the hybrid human-readable part.
    EXPECT_EQ(keys.back().size(), 77u);
    EXPECT_TRUE(is_age_identity_line(keys.back())) << keys.back();
    // The same prefix and data under the Bech32m checksum constant: a well-formed string that must
    // still be refused as an identity.
    std::string bech32m = bech32_encode(kAgeHybridHrp, bytes_to_groups(bytes), Bech32Encoding::kBech32m);
    EXPECT_FALSE(is_age_identity_line(bech32m)) << bech32m;
  }
  // A small BIP 173 checksum reference in Python verifies our encoder's output.
  const std::string script = R"PY(
import json, sys
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
def polymod(values):
    gen = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk
def check(s):
    s = s.lower()
    pos = s.rfind('1')
    hrp, data = s[:pos], [CHARSET.find(c) for c in s[pos + 1:]]
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    return polymod(expanded + data) == 1 and len(data) - 6 == 52
print(json.dumps([check(s) for s in json.load(sys.stdin)]))
)PY";
  // The reply holds one boolean per key, in input order. It is true when the checksum residue is
  // 1, the Bech32 constant, and 52 data characters remain once the six of the checksum are taken
  // off.
  json verdicts = run_python(script, keys);
  ASSERT_TRUE(verdicts.is_array());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(verdicts[i].get<bool>()) << keys[i];
}

TEST(Bech32, Bip173Vectors) {
  for (const std::string& valid : std::vector<std::string>{
           "A12UEL5L", "a12uel5l", "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
        "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
        "11" + std::string(82, 'q') + "c8247j",
        "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    auto d = bech32_decode(valid);
    ASSERT_TRUE(d) << valid;
    // Decoding alone is not enough, as the decoder also takes Bech32m; the encoding it reports
    // must be the plain one.
    EXPECT_EQ(d->encoding, Bech32Encoding::kBech32) << valid;
  }
  // The hex escapes stand in literals of their own because an escape swallows every hex digit
  // after it: written in one piece, the 1 after \x20 would become part of the escape.
  for (std::string_view invalid :
       {std::string_view("\x20" "1nwldj5"), std::string_view("\x7f" "1axkwrx"), std::string_view("\x80" "1eym55h"),
        std::string_view("an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx"),
        std::string_view("pzry9x0s0muk"), std::string_view("1pzry9x0s0muk"), std::string_view("x1b4n0q5v"),
        std::string_view("li1dgmt3"), std::string_view("de1lg7wt\xff"), std::string_view("A1G7SGD8"),
        std::string_view("10a06t8"), std::string_view("1qzzfhee")}) {
    EXPECT_FALSE(bech32_decode(invalid)) << invalid;
  }
  // Bech32m strings decode, and are told apart so identities can refuse them.
  auto m = bech32_decode("A1LQFN3A");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->encoding, Bech32Encoding::kBech32m);
  // No 90-character limit: a 1023-character string still decodes.
  std::string hrp(83, 'a');
  // 1023 less 83 for the prefix, 1 for the separator and 6 for the checksum leaves 933 data
  // groups.
  std::string longest = bech32_encode(hrp, std::vector<std::uint8_t>(1023 - 83 - 1 - 6, 3), Bech32Encoding::kBech32);
  ASSERT_EQ(longest.size(), 1023u);
  EXPECT_TRUE(bech32_decode(longest));
  // One group more makes 1024 characters, which the decoder must refuse although the checksum is
  // computed in the same way.
  EXPECT_FALSE(bech32_decode(bech32_encode(hrp, std::vector<std::uint8_t>(1024 - 83 - 1 - 6, 3), Bech32Encoding::kBech32)));
}

// Makes a repeatable identity whose secret bytes all equal fill, for tests that need a valid key
// without starting age-keygen.
std::string x25519(std::uint8_t fill, std::size_t bytes = 32) {
  return bech32_encode(kAgeX25519Hrp, bytes_to_groups(std::vector<std::uint8_t>(bytes, fill)), Bech32Encoding::kBech32);
}

// The identity check agrees with the general decoder on the identity forms.
bool identity_by_decoder(std::string_view line) {
  // Restates the identity rules step by step on top of bech32_decode, as a slower second opinion
  // for the randomised test below.
  auto d = bech32_decode(line);
  if (!d || d->encoding != Bech32Encoding::kBech32) return false;
  if (d->hrp != kAgeX25519Hrp && d->hrp != kAgeHybridHrp) return false;
  // 52 groups carry 260 bits, that is 256 bits of key and four of padding. The count is checked on
  // its own, so a longer or shorter data part is refused before any conversion to bytes.
  if (d->data.size() != 52) return false;
  auto bytes = groups_to_bytes(d->data);
  return bytes && bytes->size() == 32;
}

// Feeds 3000 random lines, some valid and some damaged in various ways, to both checks. Only their
// agreement is tested, so no case needs a known answer.
TEST(AgeIdentities, CheckAgreesWithGeneralDecoder) {
  std::mt19937_64 rng(3);
  // Besides the upper-case Bech32 characters it offers some lower-case ones, the separator, and b
  // and -, which are outside the set. Mutations can therefore cause mixed case, a second separator
  // or an illegal character.
  const std::string alphabet = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7Lqpzry1b-";
  for (int i = 0; i < 3000; ++i) {
    // About one line in three takes a length of 31, 32 or 33 bytes, to probe both sides of the
    // required 32.
    std::vector<std::uint8_t> bytes(rng() % 3 == 0 ? 31 + rng() % 3 : 32);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> groups = bytes_to_groups(bytes);
    // For 32 bytes the last group holds one data bit on top and four padding bits below, so this
    // can set padding that ought to be zero. The checksum is computed afterwards and stays valid,
    // leaving the padding rule as the only one broken.
    if (rng() % 4 == 0) groups.back() |= static_cast<std::uint8_t>(rng() % 32);
    std::string_view hrp = rng() % 2 ? kAgeX25519Hrp : kAgeHybridHrp;
    std::string line = bech32_encode(hrp, groups, rng() % 5 ? Bech32Encoding::kBech32 : Bech32Encoding::kBech32m);
    // Replaces up to two characters anywhere, the prefix included. These changes come after
    // encoding, so the checksum is not adjusted to them.
    for (int m = static_cast<int>(rng() % 3); m > 0; --m) line[rng() % line.size()] = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(is_age_identity_line(line), identity_by_decoder(line)) << line;
  }
}

TEST(AgeIdentities, ReaderRules) {
  const std::string key = x25519(0x42);
  // 15 characters of prefix, 1 separator, 52 of data and 6 of checksum.
  ASSERT_EQ(key.size(), 74u);
  const std::string hybrid =
      bech32_encode(kAgeHybridHrp, bytes_to_groups(std::vector<std::uint8_t>(32, 9)), Bech32Encoding::kBech32);
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string changed = key;
  changed[50] = changed[50] == 'Q' ? 'P' : 'Q';
  std::string mixed = key;
  // The search starts beyond the 16 characters of prefix and separator and stops after one letter,
  // so the only defect is mixed case in the data part.
  for (std::size_t i = 20; i < mixed.size(); ++i) {
    if (mixed[i] >= 'A' && mixed[i] <= 'Z') {
      mixed[i] = static_cast<char>(mixed[i] + 32);
      break;
    }
  }
  // 51 and 53 data characters with a valid checksum.
  std::vector<std::uint8_t> groups = bytes_to_groups(std::vector<std::uint8_t>(32, 1));
  std::vector<std::uint8_t> fewer(groups.begin(), groups.end() - 1), more = groups;
  more.push_back(0);
  // 52 characters whose padding bits are not zero.
  std::vector<std::uint8_t> padded = groups;
  // With bytes of value 1 the last group is 10000 in binary: the top bit is data, the low four are
  // padding. Setting the lowest bit gives 10001, which has to be refused.
  padded.back() |= 1;

  // An empty error marks a row that must succeed with exactly result. Otherwise result is ignored
  // and error is the whole message.
  struct Row {
    std::string text;
    std::string result;
    std::string error;
  };
  // The rows pin the reader's line rules. Comment and blank lines count towards the reported
  // position, one CR before the newline is dropped but not two, and spaces around a key are
  // refused. A line of 65535 bytes is still examined and found invalid, while 65536 is reported as
  // too long.
  const std::vector<Row> rows = {
      {"# c\r\n\r\n" + key + "\r\n", key, ""},
      {key + "\n\n" + hybrid, key + "\n" + hybrid, ""},
      {key + "\n", key, ""},
      {"# only\n\n", "", "age-secret-key contains no identities"},
      {"\n", "", "age-secret-key contains no identities"},
      {lower, "", "invalid age-secret-key at line 1"},
      {changed, "", "invalid age-secret-key at line 1"},
      {mixed, "", "invalid age-secret-key at line 1"},
      {bech32_encode(kAgeX25519Hrp, fewer, Bech32Encoding::kBech32), "", "invalid age-secret-key at line 1"},
      {bech32_encode(kAgeX25519Hrp, more, Bech32Encoding::kBech32), "", "invalid age-secret-key at line 1"},
      {bech32_encode(kAgeX25519Hrp, padded, Bech32Encoding::kBech32), "", "invalid age-secret-key at line 1"},
      {bech32_encode(kAgeX25519Hrp, groups, Bech32Encoding::kBech32m), "", "invalid age-secret-key at line 1"},
      {" " + key, "", "invalid age-secret-key at line 1"},
      {key + " ", "", "invalid age-secret-key at line 1"},
      {"#a\n#b\n#c\n" + changed, "", "invalid age-secret-key at line 4"},
      {key + "\n\xff\xfe", "", "invalid age-secret-key at line 2"},
      {"#\n" + std::string(65536, 'a'), "", "age-secret-key line 2 is too long"},
      {std::string(65535, '#') + "\n" + std::string(65535, 'a') + "\n", "", "invalid age-secret-key at line 2"},
      {key + "\r\r\n", "", "invalid age-secret-key at line 1"},
  };
  for (const Row& row : rows) {
    auto r = read_age_identities_text(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.text << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.result);
    } else {
      // Some rows hold more than 64 KiB of text, so a failure report shows only the first 100
      // characters.
      ASSERT_FALSE(r.ok()) << row.text.substr(0, 100);
      EXPECT_EQ(r.error().message, row.error) << row.text.substr(0, 100);
      // A message never carries a line's text.
      EXPECT_EQ(r.error().message.find("AGE"), std::string::npos);
    }
  }
  // Null and the empty string count as no identities given and succeed with an empty text. The
  // rows above show the contrast: a text of nothing but comments or blank lines is an error.
  auto null = read_age_identities(YamlValue::null());
  EXPECT_TRUE(null.ok() && null.value().empty());
  auto empty = read_age_identities(YamlValue::string(""));
  EXPECT_TRUE(empty.ok() && empty.value().empty());
  EXPECT_EQ(read_age_identities(YamlValue::unsigned_int(5)).error().message, "invalid type: integer, expected a string");

  // Only the first 16 MiB are examined: a key past the cut is never looked at.
  std::string big = key + "\n";
  while (big.size() < kAgeExaminedBytes) big += "# filler line of comments to reach the examined limit\n";
  // The filler loop may overshoot, so the text is cut to the limit exactly. What is appended next
  // then begins at the first unexamined byte.
  big.resize(kAgeExaminedBytes);
  // The appended key is damaged on purpose: had it been examined, the reader would have failed
  // instead of returning the first key.
  auto cut = read_age_identities_text(big + "\n" + changed);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  EXPECT_EQ(cut.value(), key);
}

// Compares parse_integer_text with Python's int(s, 0) on chosen edge cases and on random values
// spelt in hexadecimal, leading-zero octal and decimal.
TEST(PythonDifferential, IntegerTextsAgainstIntBaseZero) {
  std::vector<std::string> texts = {
      "0",    "-0",   "+5",   "255",   "0xff", "0XfF",  "0o17",  "0O17", "0b101", "0B1_1",  "1_000", "0x_f",
      "010",  "-010", "0_7",  "09",    "0x",   "_1",    "1_",    "1__0", "",      "-",      "+",     "--1",
      "0b2",  "12a",  "1.0",  "0o8",   "00",   "0x1g",  "0b_",   "1e3",  "9223372036854775807",
      "9223372036854775808",  "-9223372036854775808", "-9223372036854775809", "0x7fffffffffffffff",
      "0x8000000000000000",   "-0x8000000000000000",  "99999999999999999999999999", "0o1_7_7", "0x__1",
  };
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    // The shift by 0 to 59 bits keeps the sign and spreads the sizes; without it nearly all random
    // values would be close to 64 bits long.
    std::int64_t v = static_cast<std::int64_t>(rng()) >> (rng() % 60);
    std::string sign = v < 0 ? "-" : "";
    // The magnitude is formed in unsigned arithmetic, because negating the smallest 64-bit value
    // as a signed number would overflow.
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s0x%llx", sign.c_str(), static_cast<unsigned long long>(mag));
    texts.push_back(buf);
    // Writes octal with a bare leading zero, so 8 becomes 010. The script hands that to Python as
    // 0o10.
    std::snprintf(buf, sizeof buf, "%s0%llo", sign.c_str(), static_cast<unsigned long long>(mag));
    texts.push_back(buf);
    texts.push_back(std::to_string(v));
  }
  // Python has no leading-zero octal: such a text is given to it as 0o.
  const std::string script = R"PY(
import json, sys
out = []
for s in json.load(sys.stdin):
    body = s.lstrip('+-')
    sign = s[:len(s) - len(body)]
    if len(body) >= 2 and body[0] == '0' and body[1] not in 'xXoObB':
        s = sign + '0o' + body[1:]
    try:
        if len(sign) > 1 or any(c.isspace() for c in s) or not s.isascii():
            raise ValueError
        v = int(s, 0)
        out.append(str(v) if -2**63 <= v < 2**63 else "integer out of range")
    except ValueError:
        out.append("invalid integer")
print(json.dumps(out))
)PY";
  // The script answers with the decimal value or with one of the parser's two messages. It refuses
  // white space and non-ASCII texts itself, since Python's int would take surrounding spaces and
  // foreign digits.
  json verdicts = run_python(script, texts);
  ASSERT_TRUE(verdicts.is_array());
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto r = parse_integer_text(texts[i]);
    // Success and failure are folded into one string, so a single comparison covers the value as
    // well as the wording of the error.
    std::string ours = r.ok() ? std::to_string(r.value()) : r.error().message;
    EXPECT_EQ(ours, verdicts[i].get<std::string>()) << "text: " << texts[i];
  }
}

TEST(PythonDifferential, FloatTextsAgainstRepr) {
  // The fixed values include the smallest subnormal and the largest finite double, where
  // shortest-digit printing is most easily wrong.
  std::vector<double> values = {1.5, 100.5, 0.001, 2.0, 1e300, 5e-324, 1.7976931348623157e308, 0.1, -0.25, 123456789.0};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Scales a number between -1 and 1 by a power of ten from -300 to 299, so small and large
  // exponents are equally likely.
  for (int i = 0; i < 300; ++i) values.push_back(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 600) - 300));
  for (int i = 0; i < 100; ++i) {
    std::uint64_t bits = rng();
    double d;
    // memcpy reads the random bits as a double without breaking the aliasing rules. Infinities and
    // NaNs are dropped, as JSON has no number for them.
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  json input = json::array();
  // The values travel as JSON numbers, so the comparison relies on the dump and Python's parser
  // giving back the same double.
  for (double v : values) input.push_back(v);
  // The same digits as repr, spelt with an upper-case E and a signed two-digit exponent.
  const std::string script = R"PY(
import json, sys
from decimal import Decimal
out = []
for f in json.load(sys.stdin):
    f = float(f)
    sign, digits, exp = Decimal(repr(abs(f))).normalize().as_tuple()
    if not any(digits):
        digits, exp = (0,), 0
    ds = ''.join(map(str, digits))
    e = exp + len(ds) - 1
    m = ds[0] + ('.' + ds[1:] if len(ds) > 1 else '')
    out.append(('-' if f < 0 else '') + m + 'E' + ('+' if e >= 0 else '-') + '%02d' % abs(e))
print(json.dumps(out))
)PY";
  // For 100.5 the digits are 1005 with exponent -1, so the leading digit stands at -1 + 4 - 1 = 2
  // and the text is 1.005E+02. In the same way 0.001 becomes 1E-03.
  json texts = run_python(script, input);
  ASSERT_TRUE(texts.is_array());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(expr::float_exponent_text(values[i]), texts[i].get<std::string>()) << values[i];
  }
}

}  // namespace
}  // namespace vx::config::provider
