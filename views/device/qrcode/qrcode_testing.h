#pragma once
// Outside checks of QR symbols for the tests: zbarimg reads them back, the
// python3 qrcode module says which version it would pick.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace vx::device::testing_qr {

struct Matrix {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> dark;  // row-major, 1 for dark
  bool at(std::uint32_t column, std::uint32_t row) const { return dark[static_cast<std::size_t>(row) * size + column] != 0; }
};

// One symbol: a matrix, or pixels (RGBA, straight) of a rendering.
struct Sample {
  std::string text;
  std::uint32_t level = 0;
  Matrix matrix;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t light = 0xFFFFFFFF;  // the rendering's light colour, for the margin
};

// The texts zbarimg reads from each sample, in order; a quiet zone is added
// around each (the symbols carry none).
Result<std::vector<std::string>> decode_symbols(const std::vector<Sample>& samples);

// The versions python3-qrcode picks for each sample's text and level.
Result<std::vector<std::uint32_t>> reference_versions(const std::vector<Sample>& samples);

}  // namespace vx::device::testing_qr
