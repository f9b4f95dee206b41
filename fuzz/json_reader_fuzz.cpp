// Every input gives exactly one value or one fault whose position lies inside
// the input; skipping agrees with reading, and a value read back from its own
// compact text is the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace {

// The byte offset a (line, column) position names, or npos when it names none.
std::size_t offset_of(std::string_view text, const vx::json::JsonError& e) {
  if (e.line == 0) return std::string_view::npos;
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    const auto nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return std::string_view::npos;
    line_start = nl + 1;
  }
  return line_start + e.column;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options so one corpus covers them all.
  vx::json::JsonReaderOptions options;
  options.depth_budget = 1 + data[0] % 130;
  options.duplicates = static_cast<vx::json::DuplicateMembers>(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  vx::json::JsonReader reader(text, options);
  nlohmann::ordered_json value;
  const bool ok = reader.read_value(value) && reader.finish();
  if (ok == reader.failed()) std::abort();

  vx::json::JsonReader skipper(text, options);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (!ok) {
    const auto& e = reader.error();
    if (e.description.empty() || offset_of(text, e) > text.size()) std::abort();
    // Skipping sees the same faults, except that it keeps no members to repeat.
    if (options.duplicates != vx::json::DuplicateMembers::kRefuse && (skipped || !(skipper.error() == e))) std::abort();
    return 0;
  }
  if (!skipped || reader.depth() != 0) std::abort();

  const std::string again = value.dump();
  vx::json::JsonReader second(again, options);
  nlohmann::ordered_json round;
  if (!second.read_value(round) || !second.finish() || round != value) std::abort();
  return 0;
}
