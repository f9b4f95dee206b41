/*
 * Hands QR samples to outside programs and brings their findings back in sample order. For
 * decoding, each sample is drawn with a light margin, written as a PNG and read by its own zbarimg
 * run. For versions, all samples go as one JSON list to a single python3 run. A tool that cannot
 * be run comes back as an error, while a symbol that cannot be read only yields a placeholder
 * text.
 */
#include "views/device/qrcode/qrcode_testing.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/raster.h"
#include "testing/peers/peers.h"

namespace vx::device::testing_qr {

namespace {

constexpr std::int32_t kModulePixels = 4;
constexpr std::int32_t kQuietModules = 4;

// Opaque image of the sample with a light margin around the symbol.
platform::Bitmap with_quiet_zone(const Sample& sample) {
  // A sample with pixels ignores its matrix. The margin is an eighth of the width on every side,
  // so a 300x300 rendering gives 37 and a 374x374 bitmap. Alpha is replaced by 0xFF for margin and
  // pixels alike.
  if (!sample.rgba.empty()) {
    const std::int32_t margin = static_cast<std::int32_t>(sample.width / 8);
    platform::Bitmap bitmap(static_cast<std::int32_t>(sample.width) + 2 * margin,
                            static_cast<std::int32_t>(sample.height) + 2 * margin);
    const std::uint32_t background = 0xFF000000u | sample.light;
    std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), background);
    for (std::uint32_t y = 0; y < sample.height; ++y) {
      for (std::uint32_t x = 0; x < sample.width; ++x) {
        const std::uint8_t* p = &sample.rgba[(static_cast<std::size_t>(y) * sample.width + x) * 4];
        bitmap.pixels[static_cast<std::size_t>(y + margin) * bitmap.width + x + margin] =
            0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      }
    }
    return bitmap;
  }
  const std::int32_t side = (static_cast<std::int32_t>(sample.matrix.size) + 2 * kQuietModules) * kModulePixels;
  platform::Bitmap bitmap(side, side);
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) {
      // The division comes before the subtraction so that margin pixels turn negative: x = 15
      // gives 3 - 4 = -1 and x = 16 gives column 0. Subtracting 16 pixels first would round x = 13
      // to 15 into column 0 and widen it. For size 21 the last symbol pixel is x = 99, in column
      // 20.
      const std::int32_t column = x / kModulePixels - kQuietModules;
      const std::int32_t row = y / kModulePixels - kQuietModules;
      const bool inside = column >= 0 && row >= 0 && column < static_cast<std::int32_t>(sample.matrix.size) &&
                          row < static_cast<std::int32_t>(sample.matrix.size);
      // inside is tested first, because at() does no range check and a negative column would
      // become a huge unsigned one.
      const bool dark = inside && sample.matrix.at(static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row));
      bitmap.pixels[static_cast<std::size_t>(y) * side + x] = dark ? 0xFF000000u : 0xFFFFFFFFu;
    }
  }
  return bitmap;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

Result<std::vector<std::string>> decode_symbols(const std::vector<Sample>& samples) {
  const auto zbarimg = vx::testing::find_program("zbarimg");
  if (zbarimg.empty()) return make_error("missing_tool", "zbarimg is not installed");
  vx::testing::TempDir folder("vx-qr");
  std::vector<std::string> results;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto png = platform::encode_png(with_quiet_zone(samples[i]));
    if (!png.ok()) return png.error();
    const auto file = folder.path() / ("symbol-" + std::to_string(i) + ".png");
    VX_TRY(vx::testing::write_text_file(file, *png));
    // --raw prints the data without a symbol type in front. The two -S options work in order: the
    // first turns every symbol type off, the second turns QR back on.
    platform::ProcessSpec spec{.program = zbarimg,
                               .arguments = {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", file.string()},
                               .capture_output = true};
    auto outcome = platform::run_process(spec, std::chrono::seconds(20));
    if (!outcome.ok()) return outcome.error();
    auto lines = lines_of(outcome->standard_output);
    // Anything but one line becomes a text such as "<0 symbols>", so results stay aligned with
    // samples and the caller's comparison shows the failure.
    results.push_back(lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " symbols>");
  }
  return results;
}

Result<std::vector<std::uint32_t>> reference_versions(const std::vector<Sample>& samples) {
  // Starting from an explicit array makes an empty sample list "[]" and not null. Each entry is a
  // pair such as ["A", 1]. The texts must be valid UTF-8, or dump throws.
  nlohmann::json request = nlohmann::json::array();
  for (const auto& sample : samples) request.push_back({sample.text, sample.level});
  // The list translates levels 0 to 3 into the module's own constants, whose values are numbered
  // differently. fit=True picks the smallest version that holds the data.
  const std::string script =
      "import json, sys, qrcode\n"
      "levels = [qrcode.constants.ERROR_CORRECT_L, qrcode.constants.ERROR_CORRECT_M,\n"
      "          qrcode.constants.ERROR_CORRECT_Q, qrcode.constants.ERROR_CORRECT_H]\n"
      "for text, level in json.load(sys.stdin):\n"
      "    code = qrcode.QRCode(error_correction=levels[level])\n"
      "    code.add_data(text.encode('utf-8'))\n"
      "    code.make(fit=True)\n"
      "    print(code.version)\n";
  platform::ProcessSpec spec{.program = "/usr/bin/python3",
                             .arguments = {"-c", script},
                             .capture_output = true,
                             .stdin_text = request.dump()};
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  if (!outcome.ok()) return outcome.error();
  if (outcome->exit_code != 0) return make_error("python_failed", outcome->standard_error);
  std::vector<std::uint32_t> versions;
  for (const auto& line : lines_of(outcome->standard_output)) versions.push_back(static_cast<std::uint32_t>(std::stoul(line)));
  // Callers index the versions by sample, so a short or long list must not get through.
  if (versions.size() != samples.size()) return make_error("python_failed", "wrong number of versions");
  return versions;
}

}  // namespace vx::device::testing_qr
