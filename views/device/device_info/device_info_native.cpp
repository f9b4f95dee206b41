/*
 * Answers two C calls: the architecture text in a JSON envelope, and a CPU percentage worked out
 * from two deltas, with -1 standing for no usable figure.
 */
#include "views/device/device_info/device_info_native.h"

#include <cmath>
#include <string>

#include "common/ffi.h"

namespace {

// Both are build settings (VANTORIX_ARCH_ID, VANTORIX_ARCH_NAME).
const std::string& architecture_id() {
  static const std::string text(VANTORIX_ARCH_ID);
  return text;
}

const std::string& architecture_name() {
  static const std::string text(VANTORIX_ARCH_NAME);
  return text;
}

}  // namespace

extern "C" char* device_info_get_arch_json() {
  return vx::ffi_guard_or(
      [] {
        // One branch is a temporary, so the conditional yields a new string, which the reference
        // keeps alive until the lambda ends.
        const std::string& answer = architecture_id() == "x86_64" ? architecture_name() : std::string("x86_64");
        return vx::json_envelope_ok(answer);
      },
      [] { return vx::json_envelope_error("device_info_get_arch_json failed"); }, static_cast<char*>(nullptr));
}

extern "C" double device_info_cpu_usage_percent(double cpu_delta, double wall_delta) {
  // NaN is not below 0, so it needs its own test; an infinite cpu_delta passes here and becomes -1
  // at the last check.
  if (std::isnan(cpu_delta) || cpu_delta < 0 || !std::isfinite(wall_delta) || wall_delta <= 0) return -1;
  const double percent = cpu_delta / wall_delta * 100;
  return std::isfinite(percent) ? percent : -1;
}
