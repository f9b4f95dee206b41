// Handle ids, lengths, offsets and whence values as the bundle's doubles
// (NaN, infinities, fractions, 2^64): a value is taken only when it is whole
// and in range, and then it is exactly the double; otherwise a message.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "files/internal/file_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::files::internal;
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data + at, sizeof value);

    auto unsigned_value = unsigned_number_argument(value, "length");
    if (unsigned_value.ok()) {
      if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) std::abort();
      if (static_cast<double>(*unsigned_value) != value) std::abort();
    } else if (unsigned_value.error().message.empty()) {
      std::abort();
    } else if (std::isfinite(value) && value >= 0 && value < 18446744073709551616.0 && std::floor(value) == value) {
      std::abort();
    }

    auto signed_value = signed_number_argument(value, "offset");
    if (signed_value.ok()) {
      if (static_cast<double>(*signed_value) != value) std::abort();
    } else if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0 &&
               std::floor(value) == value) {
      std::abort();
    }
  }
  return 0;
}
