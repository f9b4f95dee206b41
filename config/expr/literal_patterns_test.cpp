#include "config/expr/literal_patterns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/expr_syntax/numbers.h"
#include "config/expr/yaml_text.h"
#include "platform/process.h"
#include "testing/peers/waits.h"

namespace vx::expr {
namespace {

using nlohmann::json;

const std::string_view kPatterns[] = {DECIMAL_LITERAL_PATTERN, HEX_FLOAT_LITERAL_PATTERN, YAML11_SEXAGESIMAL_PATTERN,
                                      YAML11_TIMESTAMP_PATTERN, YAML11_FLOAT_PATTERN};

bool ours(std::size_t pattern, std::string_view text) {
  switch (pattern) {
    case 0: return matches_decimal_literal(text);
    case 1: return matches_hex_float_literal(text);
    case 2: return matches_yaml11_sexagesimal(text);
    case 3: return match_yaml11_timestamp(text).has_value();
    default: return matches_yaml11_float(text);
  }
}

std::string bits_hex(double d) {
  std::uint64_t u = std::bit_cast<std::uint64_t>(d);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((u >> (8 * i)) & 0xff));
    out += buf;
  }
  return out;
}

TEST(LiteralPatterns, TextsAreTheSharedOnes) {
  const std::size_t lengths[] = {108, 146, 50, 129, 53};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kPatterns[i].size(), lengths[i]) << i;
}

// Python's judgement of each text: which patterns re.fullmatch accepts, and
// the bits float() or float.fromhex() gives an accepted number ("overflow"
// past the double range, null for no number).
json python_judgement(const std::vector<std::string>& texts) {
  json request{{"patterns", json::array()}, {"texts", texts}};
  for (std::string_view p : kPatterns) request["patterns"].push_back(std::string(p));
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {VANTORIX_SOURCE_DIR "/config/expr/testdata/literal_peer.py"};
  spec.capture_output = true;
  spec.stdin_text = request.dump();
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return json::array();
  EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  json rows = json::parse(outcome.value().standard_output);
  EXPECT_EQ(rows.size(), texts.size());
  return rows;
}

// The number reader's value of `text` against Python's bits for it.
void expect_python_value(const std::string& text, const json& bits) {
  auto value = parse_override_float(text);
  if (bits == "overflow") {
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error().message, "override-expr number is out of range") << text;
    return;
  }
  ASSERT_TRUE(value.ok()) << text << ": " << value.error().message;
  EXPECT_EQ(bits_hex(value.value()), bits.get<std::string>()) << text;
}

// Python's re and float()/float.fromhex() judge the same texts: acceptance by
// every pattern, and the value of every accepted number literal bit for bit.
TEST(LiteralPatterns, AgreeWithPythonOnAcceptanceAndValues) {
  const std::vector<std::string> texts = {
      "0", "1", "-1", "+1", "1_000.5", "1__0", "_1", "1_", "1.", ".5", ".", "5.e3", "1e", "1e+", "1e5", "1E-5",
      "1_0e1_0", "1e_5", "0x1.8p1", "0x1.8", "0X_1P0", "0x_1p0", "0x.8p1", "0x.p1", "0x1p", "-0x1.fffffffffffffp1023",
      "0x1p-1074", "0x1p-1080", "0x1.00000000000008p0", "1e999", "-1e999", "4.9e-324", "2.4703282292062328e-324",
      "0.1", "3.141592653589793238462643383279", "123456789012345678901234567890", "1:30", "-1:30:59", "1:60", "1_0:5",
      "1:30.5_", "2023-02-29", "2024-02-29", "2024-1-5T1:2:3", "2024-01-05t10:20:30.5Z", "2024-01-05 10:20:30",
      "2024-01-05T10:20:30+05:30", "2024-01-05T10:20:30+0530", "12024-01-05", "3.5e3", "+.5", "-.5e-3", "e5",
      "1.5\n", "\n1", " 1", "1 ", "nan", "inf", "0x", "0xp1", "1.5e3_0", "99:59", "1:2:3:4", "٣",
  };
  json rows = python_judgement(texts);
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    for (std::size_t p = 0; p < 5; ++p) {
      EXPECT_EQ(ours(p, text), rows[t]["match"][p].get<bool>()) << "pattern " << p << " text '" << text << "'";
    }
    if (!rows[t]["bits"].is_null()) expect_python_value(text, rows[t]["bits"]);
  }
}

// Hexadecimal floats of every length and point position whose leading bit
// falls anywhere from below the subnormals to past the largest double, and
// mantissas that end exactly on, just under and just over a rounding tie:
// float.fromhex rounds them as the reader must, while the exponent stays far
// below the 1,000,000,000 the reader caps it at.
TEST(LiteralPatterns, HexFloatsRoundAsPythonRoundsThem) {
  std::mt19937_64 random(20240521);
  auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  const char* kDigits = "0123456789abcdefABCDEF";
  std::vector<std::string> texts;
  for (int n = 0; n < 4000; ++n) {
    // Significant digits: random ones, or a 53-bit mantissa with a tie bit and
    // maybe a far bit after it.
    std::string digits;
    if (n % 4 == 3) {
      digits = "1" + std::string(13, '0');
      for (char& c : digits) c = kDigits[pick(0, 15)];
      digits[0] = '1';
      digits += "8";  // the 54th bit: a tie
      if (pick(0, 1)) digits += std::string(pick(0, 20), '0') + kDigits[pick(1, 15)];
    } else {
      for (std::int64_t i = pick(1, 40); i > 0; --i) digits += kDigits[pick(0, 21)];
    }
    const std::int64_t leading_zeros = pick(0, 3) == 0 ? pick(1, 5) : 0;
    std::string mantissa = std::string(leading_zeros, '0') + digits;
    const std::int64_t point = pick(-1, static_cast<std::int64_t>(mantissa.size()));
    std::int64_t fraction = 0;
    if (point >= 0) {
      fraction = static_cast<std::int64_t>(mantissa.size()) - point;
      mantissa.insert(static_cast<std::size_t>(point), ".");
    }
    if (mantissa == ".") mantissa = "0.";
    // An exponent that puts the leading bit of the digits at t.
    const std::int64_t t = pick(-1090, 1030);
    const std::int64_t exponent = t - 4 * (static_cast<std::int64_t>(digits.size()) - 1) + 4 * fraction;
    texts.push_back(std::string(pick(0, 1) ? "-" : "") + "0x" + mantissa + "p" + std::to_string(exponent));
  }
  json rows = python_judgement(texts);
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    ASSERT_TRUE(rows[t]["match"][1].get<bool>()) << texts[t];
    expect_python_value(texts[t], rows[t]["bits"]);
  }
}

TEST(LiteralPatterns, NumberReaderForms) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"1_000.5", nullptr}, {"0x1.8p1", nullptr}, {"NaN", nullptr}, {"-Infinity", nullptr}, {"+inf", nullptr},
      {"1__0", "override-expr invalid number \"1__0\""}, {"_1", "override-expr invalid number \"_1\""},
      {"1_", "override-expr invalid number \"1_\""}, {"0x1.8", "override-expr invalid number \"0x1.8\""},
      {"1e", "override-expr invalid number \"1e\""}, {"-nan", "override-expr invalid number \"-nan\""},
      {"1e999", "override-expr number is out of range"}, {"-0x1p99999", "override-expr number is out of range"},
  };
  for (const Case& c : cases) {
    auto r = parse_override_float(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(*parse_override_float("0x1.8p1"), 3.0);
  EXPECT_EQ(*parse_override_float("-Infinity"), -HUGE_VAL);
}

TEST(LiteralPatterns, YamlWriterQuotesLookAlikes) {
  struct Case {
    const char* text;
    bool quoted;
  };
  const Case cases[] = {{"1:30", true},        {"3.5e3", true},      {"1_000.5", true}, {"2023-02-29", false},
                        {"2024-02-29", true}, {"2024-13-01", false}, {"12:61", false}, {"plain", false}};
  for (const Case& c : cases) {
    auto text = yaml_string_scalar(c.text, 0);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(text.value() != c.text, c.quoted) << c.text << " -> " << text.value();
  }
}

TEST(LiteralPatterns, TimestampCaptures) {
  auto parts = match_yaml11_timestamp("2024-01-05T10:20:30.25+05:30");
  ASSERT_TRUE(parts);
  const char* expected[] = {"2024", "01", "05", "T", "10", "20", "30", "+05:30"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*parts)[i], expected[i]) << i;
  parts = match_yaml11_timestamp("2024-1-5");
  ASSERT_TRUE(parts);
  EXPECT_TRUE((*parts)[3].empty());
  EXPECT_TRUE((*parts)[7].empty());
}

TEST(LiteralPatterns, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &hits] {
      for (int i = 0; i < 200; ++i) hits[t] += matches_decimal_literal("1_0.5") && matches_yaml11_float("1.5") ? 1 : 0;
    });
  }
  for (auto& th : threads) vx::testing::join_within_limit(th, "the matching threads");
  for (int h : hits) EXPECT_EQ(h, 200);
}

TEST(ShadowTlsHandshake, DestAndProxy) {
  struct Case {
    const char* dest;
    std::optional<std::string> proxy;
    const char* error;
  };
  const Case cases[] = {
      {"example.test:443", std::nullopt, nullptr},
      {"example.test:443", "   ", "listener 'in': shadow-tls handshake.proxy must not be blank"},
      {"example.test:443", "\u3000\t", "listener 'in': shadow-tls handshake.proxy must not be blank"},
      {"example.test:443", "", "listener 'in': shadow-tls handshake.proxy must not be blank"},
      {"example.test:443", "p", nullptr},
      {"", "   ", "listener 'in': shadow-tls handshake.dest is required"},
      {"", std::nullopt, "listener 'in': shadow-tls handshake.dest is required"},
  };
  for (const Case& c : cases) {
    auto r = check_shadow_tls_handshake("in", config::ShadowTlsHandshakeOptions{c.dest, c.proxy});
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.dest;
    } else {
      ASSERT_FALSE(r.ok()) << c.dest;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace vx::expr
