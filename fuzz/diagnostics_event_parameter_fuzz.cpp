// A rendered service event's string parameter: the first two bytes place the
// value slots' end and the string, the rest is the render buffer. Whatever
// the bytes, a value is present exactly for a number or a message id, and it
// is the decimal text found at the string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "diagnostics/kit/system_snapshot.h"

using namespace vx::diagnostics::kit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t values_end = data[0];
  const std::size_t offset = data[1];
  const std::size_t used = data[2];
  // Exactly sized, so a read past the buffer is caught by the sanitizer.
  const std::span<const std::uint8_t> buffer(data + 3, size - 3);
  const EventParameter parameter = parse_event_parameter(buffer, values_end, used, offset);
  const bool valued = parameter.kind == EventParameterKind::number || parameter.kind == EventParameterKind::message_id;
  if (parameter.present != valued) std::abort();
  if (!valued) {
    if (parameter.value != 0) std::abort();
    if (parameter.kind != EventParameterKind::unavailable && parameter.kind != EventParameterKind::unsupported) std::abort();
    return 0;
  }
  if (offset % 2 != 0 || offset < values_end || offset >= std::min(used, buffer.size())) std::abort();
  std::u16string text;
  for (std::size_t at = offset; at + 1 < buffer.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[at] | (buffer[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  std::size_t first = 0;
  if (parameter.kind == EventParameterKind::message_id) {
    if (text.size() < 3 || text[0] != u'%' || text[1] != u'%') std::abort();
    first = 2;
  }
  if (text.size() > 12 || text.size() - first > 10) std::abort();
  std::uint64_t value = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') std::abort();
    value = value * 10 + static_cast<std::uint64_t>(text[i] - u'0');
  }
  if (value != parameter.value) std::abort();
  return 0;
}
