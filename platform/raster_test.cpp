#include "platform/raster.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "platform/process.h"
#include "testing/peers/address_room.h"
#include "testing/peers/peers.h"

namespace vx::platform {
namespace {

constexpr std::uint32_t kWhite = 0xffffffff;

// The PNG files of the decoding table, written by python3-PIL (and one by hand
// where PIL would refuse to write it), with PIL's own reading of each as RGBA.
class PngFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new vx::testing::TempDir("vx-png");
    const char* script = R"PY(
import json, struct, sys, zlib
from PIL import Image
out = sys.argv[1]
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
palette = Image.new("P", (5, 3))
palette.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 40, 80, 120])
palette.putdata([0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2])
palette.save(out + "/palette.png", transparency=bytes([255, 128, 0, 64]))
Image.new("L", (4, 4), 77).save(out + "/gray.png")
rgba = Image.new("RGBA", (3, 2))
rgba.putdata([(10, 20, 30, 255), (200, 100, 50, 0), (90, 180, 45, 200), (0, 0, 0, 1), (255, 255, 255, 254), (1, 2, 3, 4)])
rgba.save(out + "/rgba.png")
rgba.save(out + "/interlaced.png", interlace=1)
Image.new("I;16", (2, 2), 40000).save(out + "/gray16.png")
good = open(out + "/rgba.png", "rb").read()
open(out + "/truncated.png", "wb").write(good[:len(good) - 20])
open(out + "/garbage.png", "wb").write(b"not a PNG at all")
open(out + "/empty.png", "wb").write(b"")
wide = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 5000, 1, 8, 6, 0, 0, 0))
wide += chunk(b"IDAT", zlib.compress(b"\x00" + b"\x00" * 20000)) + chunk(b"IEND", b"")
open(out + "/wide.png", "wb").write(wide)
def claimed(width, height, rows):
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data = zlib.compress((b"\x00" + b"\x00" * 4 * width) * rows)
    return b"\x89PNG\r\n\x1a\n" + header + chunk(b"IDAT", data) + chunk(b"IEND", b"")
open(out + "/claims.png", "wb").write(claimed(8000, 8000, 2))  # 256 MB of pixels, two rows of them there
open(out + "/beyond.png", "wb").write(claimed(1000000, 1000000, 0))  # 4 TB, the most the decoder takes a side
bad_crc = bytearray(good); bad_crc[29] ^= 0xff
open(out + "/bad_crc.png", "wb").write(bytes(bad_crc))
pixels = {}
for name in ["palette", "gray", "rgba", "interlaced", "gray16", "wide"]:
    image = Image.open(out + "/" + name + ".png")
    if image.mode.startswith("I"):  # 16-bit grey, taken as sRGB like the 8-bit kinds
        pixels[name] = [[round(v / 257)] * 3 + [255] for v in image.getdata()]
    else:
        pixels[name] = [list(p) for p in image.convert("RGBA").getdata()]
json.dump(pixels, open(out + "/pixels.json", "w"))
)PY";
    ProcessSpec spec{"/usr/bin/python3", {"-c", script, folder_->path().string()}};
    spec.capture_output = true;
    auto outcome = run_process(spec, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.ok() && outcome->exit_code == 0) << (outcome.ok() ? outcome->standard_error : "");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string file(const std::string& name) { return read_file(folder_->path() / name).value(); }

  static vx::testing::TempDir* folder_;
};
vx::testing::TempDir* PngFilesTest::folder_ = nullptr;

std::uint32_t premultiplied(int r, int g, int b, int a) {
  auto scale = [a](int c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
  return static_cast<std::uint32_t>(a) << 24 | scale(r) << 16 | scale(g) << 8 | scale(b);
}

TEST_F(PngFilesTest, DecodesEveryKindAsPilReadsIt) {
  std::stringstream text;
  text << file("pixels.json");
  std::string json = text.str();
  auto expected = nlohmann::json::parse(json);
  const std::pair<const char*, Size> cases[] = {
      {"palette", {5, 3}}, {"gray", {4, 4}}, {"rgba", {3, 2}}, {"interlaced", {3, 2}}, {"gray16", {2, 2}},
      {"wide", {5000, 1}},  // any side is taken
  };
  for (const auto& [name, size] : cases) {
    auto bitmap = decode_png(file(std::string(name) + ".png"));
    ASSERT_TRUE(bitmap.ok()) << name << ": " << bitmap.error().message;
    ASSERT_EQ((Size{bitmap->width, bitmap->height}), size) << name;
    const auto& pixels = expected[name];
    ASSERT_EQ(pixels.size(), bitmap->pixels.size()) << name;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const auto& p = pixels[i];
      EXPECT_EQ(bitmap->pixels[i], premultiplied(p[0], p[1], p[2], p[3])) << name << " pixel " << i;
    }
  }
}

TEST_F(PngFilesTest, RefusesWhatDoesNotDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"truncated.png", "png_decode_failed"}, {"garbage.png", "png_decode_failed"}, {"empty.png", "png_decode_failed"},
      {"bad_crc.png", "png_decode_failed"},
  };
  for (const auto& [name, code] : cases) {
    auto bitmap = decode_png(file(name));
    ASSERT_FALSE(bitmap.ok()) << name;
    EXPECT_EQ(bitmap.error().code, code) << name << ": " << bitmap.error().message;
  }
}

// A header may claim any size. The pixels' block is asked for once, before
// decoding, and stays unwritten until rows arrive: a picture whose rows are
// not there, or whose block cannot be had, is refused without its size spent
// (before, two zero-filled copies of the claimed size were made first). In a
// child whose address space may grow by 1 GiB.
TEST_F(PngFilesTest, AClaimedSizeIsNotSpentBeforeThePictureIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
  const std::pair<const char*, const char*> cases[] = {
      {"claims.png", "png_decode_failed: cannot decode the PNG: Not enough image data"},
      {"beyond.png", "png_decode_failed: cannot decode the PNG: its 1000000 x 1000000 pixels cannot be allocated"},
  };
  for (const auto& [name, outcome] : cases) {
    const std::string bytes = file(name);
    const std::string seen = vx::testing::in_child_with_address_room(1ull << 30, [&] {
      vx::testing::reset_peak_resident();
      const std::uint64_t before = vx::testing::peak_resident_bytes();
      auto bitmap = decode_png(bytes);
      const std::uint64_t grown = vx::testing::peak_resident_bytes() - before;
      if (bitmap.ok()) return std::string("decoded");
      return bitmap.error().code + ": " + bitmap.error().message +
             (grown < (16u << 20) ? "" : "; the peak grew by " + std::to_string(grown >> 20) + " MiB");
    });
    EXPECT_EQ(seen, outcome) << name;
  }
#endif
}

TEST(RasterTest, EncodedPngDecodesToTheSamePixels) {
  Bitmap bitmap(3, 2);
  bitmap.pixels = {0xff102030, 0x00000000, premultiplied(90, 180, 45, 200), premultiplied(255, 255, 255, 254),
                   0x80404040, 0xff000000};
  auto png = encode_png(bitmap);
  ASSERT_TRUE(png.ok()) << png.error().message;
  auto back = decode_png(*png);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->pixels, bitmap.pixels);
  EXPECT_FALSE(encode_png(Bitmap()).ok());
}

TEST(RasterTest, FillIsOpaqueWhateverTheTopByteSays) {
  Bitmap bitmap(2, 2);
  fill(bitmap, 0x12abcdef);
  for (auto pixel : bitmap.pixels) EXPECT_EQ(pixel, 0xffabcdefu);
}

// An image of one colour with a transparent one-pixel border.
Bitmap framed_square(std::int32_t side, std::uint32_t colour) {
  Bitmap image(side, side);
  for (std::int32_t y = 1; y < side - 1; ++y) {
    for (std::int32_t x = 1; x < side - 1; ++x) image.pixels[static_cast<std::size_t>(y) * side + x] = colour;
  }
  return image;
}

TEST(RasterTest, UnscaledDrawBlendsExactlyAndClipsAtTheEdges) {
  Bitmap target(6, 6);
  fill(target, 0xffffff);
  Bitmap image(2, 2);
  image.pixels = {0xff0000ff, 0x00000000, 0x80400000, 0x40000040};
  draw_image(target, image, Rect{1, 1, 3, 3});
  EXPECT_EQ(target.at(1, 1), 0xff0000ffu);
  EXPECT_EQ(target.at(2, 1), kWhite) << "transparent leaves the background";
  EXPECT_EQ(target.at(1, 2), 0xffbf7f7fu) << "half alpha over white: source + (255 - alpha)";
  EXPECT_EQ(target.at(2, 2), 0xffbfbfffu);
  EXPECT_EQ(target.at(0, 0), kWhite);
  EXPECT_EQ(target.at(3, 3), kWhite);

  // Larger than the target: the middle lands in the middle, the rest is cut.
  Bitmap small(2, 2);
  fill(small, 0xffffff);
  Bitmap big(4, 4);
  for (std::size_t i = 0; i < big.pixels.size(); ++i) big.pixels[i] = 0xff000000u | static_cast<std::uint32_t>(i);
  draw_image(small, big, Rect{-1, -1, 3, 3});
  EXPECT_EQ(small.pixels, (Pixels{0xff000005, 0xff000006, 0xff000009, 0xff00000a}));
}

TEST(RasterTest, ScaledDrawCoversExactlyItsRectangle) {
  const std::uint32_t blue = 0xff2e6bff;
  Bitmap image(8, 8);
  std::fill(image.pixels.begin(), image.pixels.end(), blue);
  struct Case {
    Size target;
    Rect destination;
  };
  for (const auto& c : {Case{{20, 20}, {2, 3, 14, 15}}, Case{{20, 20}, {5, 5, 9, 9}}, Case{{10, 10}, {-3, -3, 13, 13}}}) {
    Bitmap target(c.target.width, c.target.height);
    fill(target, 0xffffff);
    draw_image(target, image, c.destination);
    for (std::int32_t y = 0; y < target.height; ++y) {
      for (std::int32_t x = 0; x < target.width; ++x) {
        bool inside = x >= c.destination.left && x < c.destination.right && y >= c.destination.top &&
                      y < c.destination.bottom;
        EXPECT_EQ(target.at(x, y), inside ? blue : kWhite) << x << "," << y << " in " << c.destination.left;
      }
    }
  }
}

TEST(RasterTest, ScaledDrawInterpolatesBetweenPixels) {
  // Up by 1.5: the opaque middle stays its colour, the transparent border
  // blends in smoothly, and nothing is darker than either colour.
  const Bitmap image = framed_square(8, 0xff000000);
  Bitmap target(12, 12);
  fill(target, 0xffffff);
  draw_image(target, image, Rect{0, 0, 12, 12});
  EXPECT_EQ(target.at(6, 6) & 0xffffff, 0u);
  EXPECT_EQ(target.at(0, 6), kWhite) << "the transparent border pixel";
  auto grey = target.at(1, 6) & 0xff;
  EXPECT_GT(grey, 0u);
  EXPECT_LT(grey, 255u);
  // Down by 2: each target pixel mixes what it covers.
  Bitmap checker(8, 8);
  for (std::int32_t y = 0; y < 8; ++y) {
    for (std::int32_t x = 0; x < 8; ++x) checker.pixels[static_cast<std::size_t>(y) * 8 + x] = (x + y) % 2 ? 0xffffffff : 0xff000000;
  }
  Bitmap half(4, 4);
  draw_image(half, checker, Rect{0, 0, 4, 4});
  auto mid = half.at(2, 2) & 0xff;
  EXPECT_GT(mid, 90u);
  EXPECT_LT(mid, 165u);
}

}  // namespace
}  // namespace vx::platform
