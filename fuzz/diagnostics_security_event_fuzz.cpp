// Any line of the security event store: a detection record that its field
// policy keeps with its threat name, or no record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "diagnostics/sources/inventory.h"
#include "diagnostics/sources/policies.h"

using namespace vx::diagnostics::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)inventory_file_name(text);
  vx::json::JsonReader reader(text);
  Json values;
  if (!reader.read_value(values) || !reader.finish()) return 0;
  auto record = render_security_detection(values);
  if (!record) return 0;
  auto filtered = privacy_filter_record(FilterSalt{}, *record, *inventory_policy("security_detection"));
  if (!filtered.value.contains("detectedAt") || !filtered.value.contains("eventId")) std::abort();
  return 0;
}
