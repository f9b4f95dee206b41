// Any text as "manifest.json", and as the parsed "collection/status.json",
// "lastFailure" and "relations.json": each reader gives one record or one
// error with a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "diagnostics/sources/readback.h"

using namespace vx::diagnostics::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = read_manifest(text);
  if (!manifest.ok() && manifest.error().code.empty()) std::abort();
  vx::json::JsonReader reader(text);
  Json value;
  if (!reader.read_value(value) || !reader.finish()) return 0;
  auto statuses = source_status_list_from_value(value);
  if (!statuses.ok() && statuses.error().code.empty()) std::abort();
  auto failure = failure_summary_from_value(value);
  if (!failure.ok() && failure.error().code.empty()) std::abort();
  auto relations = relation_list_from_value(value);
  if (!relations.ok() && relations.error().code.empty()) std::abort();
  Json summary = value;
  (void)take_last_failure(summary);
  (void)json_values_equal(summary, value);
  return 0;
}
