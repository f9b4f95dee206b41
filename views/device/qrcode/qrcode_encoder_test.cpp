/*
 * Checks the QR encoder's two C entry points against each other, against fixed sizes and against
 * outside tools. The JSON answers pass through generate and unpack to become a Matrix, and the
 * pixel answers are held in Rendered, which frees them. The matrix is then the reference for
 * rendered pixels, and the JSON error text is the reference for the renderer's refusals. Symbols
 * of both kinds are also collected as samples and read back by decode_symbols. The tests need jq,
 * zbarimg and python3 with its qrcode module on the machine.
 */
#include "views/device/qrcode/qrcode_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/ffi.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "views/device/qrcode/qrcode_testing.h"

#if defined(__SANITIZE_ADDRESS__)
// A block that cannot be had is a null from malloc under the sanitizer too,
// as the renders of 40 GB here expect, rather than a report that ends the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace vx::device {
namespace {

using testing_qr::decode_symbols;
using testing_qr::Matrix;

// The parse runs while answer still owns the native text, so the JSON value does not depend on
// that buffer afterwards. Malformed JSON makes parse throw, which fails the calling test.
nlohmann::json generate(const char* text, std::uint32_t level) {
  OwnedNativeString answer(qrcode_generate_json(text, level));
  EXPECT_TRUE(answer.has_value());
  return nlohmann::json::parse(answer.view());
}

// The matrix of a "generate" answer, unpacked as the bundle would.
Matrix unpack(const nlohmann::json& answer) {
  Matrix matrix;
  matrix.size = answer.at("size").get<std::uint32_t>();
  auto packed = base64_decode(answer.at("modules").get<std::string>());
  EXPECT_TRUE(packed.ok());
  matrix.dark.resize(static_cast<std::size_t>(matrix.size) * matrix.size);
  // Modules are numbered row by row and stored eight to a byte, lowest bit first: module 10 is bit
  // 2 of byte 1, and at size 21 the second row starts with module 21, bit 5 of byte 2.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (static_cast<unsigned char>((*packed)[i / 8]) >> (i % 8)) & 1;
  return matrix;
}

// Owns one render result for a scope, whether the render succeeded or failed. An object must stay
// where it was built, since a copy would release the same record twice.
struct Rendered {
  QrRenderResult result;
  Rendered(const char* text, std::uint32_t level, std::uint32_t w, std::uint32_t h, std::uint32_t dark = 0xFF000000,
           std::uint32_t light = 0xFFFFFFFF)
      : result(qrcode_render(text, level, w, h, dark, light)) {}
  ~Rendered() { qrcode_render_free(&result); }
  std::string failure() const { return result.failureText == nullptr ? "" : result.failureText; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    // Rows have no padding: at width 42, pixel (3, 2) starts at byte (2 * 42 + 3) * 4 = 348.
    // Widening y first keeps the product out of 32-bit arithmetic.
    return result.pixels + (static_cast<std::size_t>(y) * result.width + x) * 4;
  }
};

const std::string kTooLongForH(2000, 'a');  // over 1273 bytes (version 40 at H), under 2953 (at L)

// Both sizes are odd, so size * size leaves 1 modulo 8 and the last byte carries a single module.
// Size 21 gives 441 bits in 56 bytes, size 177 gives 31329 bits in 3917 bytes. Both byte counts
// are two more than a multiple of 3, so the base64 texts, 76 and 5224 characters long, end in
// exactly one '='.
TEST(QrcodeGenerateTest, PacksTheMatrixAsTheBundleReadsIt) {
  struct Case {
    const char* text;
    std::uint32_t level;
    std::uint32_t size;
    std::size_t modules_length;
  };
  const std::string long_text(2900, 'x');  // version 40 at level L
  const Case cases[] = {
      {"A", 1, 21, 76},
      {long_text.c_str(), 0, 177, 5224},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto answer = generate(c.text, c.level);
    ASSERT_TRUE(answer.contains("size")) << answer.dump();
    EXPECT_FALSE(answer.contains("error"));
    EXPECT_EQ(answer["size"].get<std::uint32_t>(), c.size);
    const auto text = answer["modules"].get<std::string>();
    EXPECT_EQ(text.size(), c.modules_length);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[text.size() - 2], '=');
    auto packed = base64_decode(text);
    ASSERT_TRUE(packed.ok());
    const std::size_t bits = static_cast<std::size_t>(c.size) * c.size;
    EXPECT_EQ(packed->size(), (bits + 7) / 8);
    // The top-left module is dark; the last byte holds one module, in bit 0.
    EXPECT_EQ(static_cast<unsigned char>(packed->front()) & 1, 1);
    EXPECT_EQ(static_cast<unsigned char>(packed->back()) & 0xFE, 0);
  }
  // Written compactly, members in order: jq's compact form of each answer
  // is the answer itself.
  for (auto [text, level] : {std::pair<const char*, std::uint32_t>{"A", 1}, {"A", 9}, {"", 0}}) {
    OwnedNativeString raw(qrcode_generate_json(text, level));
    // The three inputs give a symbol, a refused level and a refused text. jq ends its output with
    // a newline, which the comparison adds.
    platform::ProcessSpec jq{.program = vx::testing::find_program("jq"),
                             .arguments = {"-c", "."},
                             .capture_output = true,
                             .stdin_text = raw.str()};
    auto outcome = platform::run_process(jq, std::chrono::seconds(120));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->standard_output, raw.str() + "\n");
  }
}

// The table pins the order of the checks: null text, then the level, then the text itself. A null
// text with level 9 gets a message without ": 9". Only the low 8 bits of a level count, so 260 is
// reported as 4.
TEST(QrcodeGenerateTest, RefusalsInTheirOrder) {
  struct Case {
    const char* text;
    std::uint32_t level;
    std::string ends_with;  // after ": ", or the whole-text check when empty
  };
  const char bad_utf8[] = {'\xFF', 0};
  // 0xE4 opens a three-byte sequence and 0xB8 continues it, but the text ends before the third
  // byte, so the incomplete sequence starts at index 1, after the 'a'.
  const char cut_utf8[] = {'a', '\xE4', '\xB8', 0};
  const Case cases[] = {
      {nullptr, 9, ""},
      {"A", 4, ": 4"},
      {"A", 260, ": 4"},
      {bad_utf8, 7, ": 7"},  // the level is checked first
      {bad_utf8, 0, ": invalid utf-8 sequence of 1 bytes from index 0"},
      {cut_utf8, 0, ": incomplete utf-8 byte sequence from index 1"},
      {"", 0, ""},
      {kTooLongForH.c_str(), 3, ": data too long"},
  };
  std::set<std::string> whole_texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends_with);
    auto answer = generate(c.text, c.level);
    ASSERT_EQ(answer.size(), 1u) << answer.dump();
    const auto error = answer.at("error").get<std::string>();
    if (c.ends_with.empty()) {
      EXPECT_EQ(error.find(": "), std::string::npos) << error;
      whole_texts.insert(error);
    } else {
      ASSERT_GE(error.size(), c.ends_with.size());
      EXPECT_EQ(error.substr(error.size() - c.ends_with.size()), c.ends_with);
    }
    // The renderer refuses with the same text.
    Rendered rendered(c.text, c.level, 10, 10);
    EXPECT_EQ(rendered.failure(), error);
  }
  EXPECT_EQ(whole_texts.size(), 2u);  // null and empty differ
  // 256 is read as level L; the text too long for H fits L.
  EXPECT_EQ(generate("A", 256).dump(), generate("A", 0).dump());
  EXPECT_TRUE(generate(kTooLongForH.c_str(), 0).contains("size"));
}

// The symbols decode back to their texts, and the version is the smallest
// another encoder picks too.
TEST(QrcodeGenerateTest, AnOutsideDecoderReadsEverySymbol) {
  // The texts cover digits, the upper-case alphanumeric set and general bytes. None holds a line
  // break, because decode_symbols takes one output line as one symbol.
  const std::vector<std::string> texts = {
      "A", "HELLO WORLD", "0123456789012345", "https://example.com/sub?token=abc&x=1",
      std::string(300, 'z'), "vless://id@host:443?type=ws#name", "line one\tand tab"};
  std::vector<testing_qr::Sample> samples;
  for (const auto& text : texts) {
    for (std::uint32_t level = 0; level < 4; ++level) {
      auto answer = generate(text.c_str(), level);
      ASSERT_TRUE(answer.contains("size")) << answer.dump();
      samples.push_back({text, level, unpack(answer)});
    }
  }
  auto decoded = decode_symbols(samples);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ((*decoded)[i], samples[i].text) << "level " << samples[i].level;

  auto versions = testing_qr::reference_versions(samples);
  ASSERT_TRUE(versions.ok()) << versions.error().message;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Version v is 17 + 4 * v modules wide, 21 for version 1 and 177 for version 40, so equal
    // sizes mean equal versions.
    EXPECT_EQ(17 + 4 * (*versions)[i], samples[i].matrix.size) << samples[i].text << " level " << samples[i].level;
  }
}

// The expected column is the floor of 21 * x / width, and rows work alike. At width 42 each column
// covers two pixels (x = 41 gives 861 / 42 = 20). At width 20 the last pixel gives 399 / 20 = 19,
// so column 20 is not drawn. At 1x1 only module (0, 0) remains.
TEST(QrcodeRenderTest, StretchesTheMatrixOverTheBuffer) {
  auto answer = generate("A", 1);
  const Matrix matrix = unpack(answer);
  ASSERT_EQ(matrix.size, 21u);
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case c : {Case{42, 42}, Case{20, 20}, Case{42, 21}, Case{21, 63}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Rendered rendered("A", 1, c.width, c.height);
    ASSERT_EQ(rendered.failure(), "");
    EXPECT_EQ(rendered.result.width, c.width);
    EXPECT_EQ(rendered.result.height, c.height);
    EXPECT_EQ(rendered.result.length, std::size_t{c.width} * c.height * 4);
    EXPECT_EQ(rendered.result.capacity, rendered.result.length);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const bool dark = matrix.at(21 * x / c.width, 21 * y / c.height);
        ASSERT_EQ(rendered.pixel(x, y)[0], dark ? 0 : 0xFF) << x << "," << y;
      }
    }
  }
}

// Arguments are 0xAARRGGBB words, so 0x80112233 is stored as the bytes 11 22 33 80, with no
// channel multiplied by alpha. At 21 by 21 one pixel is one module, so the coordinates below name
// modules.
TEST(QrcodeRenderTest, ColoursAreStoredAsRedGreenBlueAlpha) {
  Rendered plain("A", 1, 21, 21, 0xFF000000, 0xFFFFFFFF);
  const std::uint8_t black[] = {0, 0, 0, 0xFF};
  EXPECT_EQ(std::memcmp(plain.pixel(0, 0), black, 4), 0);
  Rendered tinted("A", 1, 21, 21, 0x80112233, 0x40AABBCC);
  const std::uint8_t dark[] = {0x11, 0x22, 0x33, 0x80};
  const std::uint8_t light[] = {0xAA, 0xBB, 0xCC, 0x40};
  EXPECT_EQ(std::memcmp(tinted.pixel(0, 0), dark, 4), 0);
  EXPECT_EQ(std::memcmp(tinted.pixel(7, 0), light, 4), 0);  // the separator beside the finder
}

// A failed record must have null pixels, since the view component decides by that pointer whether
// there is an image.
TEST(QrcodeRenderTest, FailureRecordsHoldOnlyTheirText) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 10}, {10, 0}}) {
    Rendered rendered("A", 1, w, h);
    EXPECT_NE(rendered.failure(), "");
    EXPECT_EQ(rendered.result.width, 0u);
    EXPECT_EQ(rendered.result.height, 0u);
    EXPECT_EQ(rendered.result.pixels, nullptr);
    EXPECT_EQ(rendered.result.length, 0u);
    EXPECT_EQ(rendered.result.capacity, 0u);
  }
  // Any size the layout asks for renders when its block can be had; one that
  // cannot (40 GB, or more bytes than 64 bits count) fails with its text.
  const struct {
    std::uint32_t w, h;
    std::string failure;
  } sizes[] = {
      {5000, 4000, ""},
      {16385, 1, ""},
      {100000, 100000, "qrcode pixel buffer cannot be allocated"},
      {4294967295u, 4294967295u, "qrcode pixel buffer cannot be allocated"},
  };
  for (const auto& c : sizes) {
    Rendered rendered("A", 1, c.w, c.h);
    EXPECT_EQ(rendered.failure(), c.failure) << c.w << "x" << c.h;
    if (!c.failure.empty()) {
      EXPECT_EQ(rendered.result.pixels, nullptr);
      EXPECT_EQ(rendered.result.capacity, 0u);
      continue;
    }
    ASSERT_EQ(rendered.result.length, std::size_t{c.w} * c.h * 4);
    EXPECT_EQ(rendered.result.capacity, rendered.result.length);
    const std::uint8_t black[] = {0, 0, 0, 0xFF};
    const std::uint8_t white[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(rendered.pixel(0, 0), black, 4), 0);
    // The colour of the corner module is not fixed here, so either one passes. The read checks
    // that the buffer is filled to its end, at 5000x4000 the last four of 80000000 bytes.
    const std::uint8_t* last = rendered.pixel(c.w - 1, c.h - 1);
    EXPECT_TRUE(std::memcmp(last, black, 4) == 0 || std::memcmp(last, white, 4) == 0) << c.w << "x" << c.h;
  }
  // The zero size is checked before the text is looked at for emptiness.
  Rendered empty_zero("", 1, 0, 5);
  Rendered empty_sized("", 1, 5, 5);
  EXPECT_NE(empty_zero.failure(), empty_sized.failure());
  EXPECT_EQ(empty_sized.result.pixels, nullptr);
}

// A text that fails its own checks is reported as such even when its block
// could not be had: the block comes after every check.
TEST(QrcodeRenderTest, TextFailuresComeBeforeTheBlock) {
  struct Case {
    const char* text;
    std::uint32_t level;
  };
  const Case cases[] = {
      {"", 1},
      {kTooLongForH.c_str(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const auto expected = generate(c.text, c.level).at("error").get<std::string>();
    // Neither size can be allocated, as the test of failure records shows, so receiving the text's
    // own message means the text was judged first.
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{100000, 100000}, {4294967295u, 4294967295u}}) {
      Rendered rendered(c.text, c.level, w, h);
      EXPECT_EQ(rendered.failure(), expected) << w << "x" << h;
      EXPECT_EQ(rendered.result.pixels, nullptr);
    }
  }
}

// 300 is no multiple of 21, so a symbol of that size gets modules 14 and 15 pixels wide. The
// decoder has to cope with that and with colours other than black and white.
TEST(QrcodeRenderTest, AnOutsideDecoderReadsRenderedSymbols) {
  std::vector<testing_qr::Sample> samples;
  for (const std::string& text : std::vector<std::string>{"render me", "https://example.com/a?b=c", std::string(120, '7')}) {
    for (std::uint32_t level = 0; level < 4; ++level) {
      Rendered rendered(text.c_str(), level, 300, 300, 0xFF102030, 0xFFF0F0E0);
      ASSERT_EQ(rendered.failure(), "");
      testing_qr::Sample sample{text, level, {}};
      // The pixels are copied because rendered frees its block at the end of each pass, while
      // decoding waits until after the loops. A non-empty rgba also makes the decoder use the
      // pixels and not the matrix, which is empty here.
      sample.rgba.assign(rendered.result.pixels, rendered.result.pixels + rendered.result.length);
      sample.width = sample.height = 300;
      sample.light = 0xFFF0F0E0;
      samples.push_back(std::move(sample));
    }
  }
  auto decoded = decode_symbols(samples);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ((*decoded)[i], samples[i].text);
}

}  // namespace
}  // namespace vx::device
