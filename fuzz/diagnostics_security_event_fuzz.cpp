// Any rendered buffer of a detection event: a detection record that its
// field policy keeps with its threat name and time, or no record; no read
// outside the buffer. The first byte picks how much of it counts as used.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "diagnostics/sources/inventory.h"
#include "diagnostics/sources/policies.h"

using namespace vx::diagnostics::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)inventory_file_name(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  const std::size_t used = buffer.size() * data[0] / 255;
  for (std::size_t index = 0; index < kDetectionValues + 1; ++index) (void)read_event_text(buffer, used, index);
  auto record = read_detection_event(buffer, used, kDetectionValues);
  if (!record) return 0;
  auto filtered = privacy_filter_record(FilterSalt{}, *record, *inventory_policy("security_detection"));
  if (!filtered.value.contains("detectedAt") || !filtered.value.contains("eventId") ||
      !record->contains("threatName")) {
    std::abort();
  }
  return 0;
}
