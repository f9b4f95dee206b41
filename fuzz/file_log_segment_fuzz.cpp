// Any bytes as a segment's first bytes, a tail and a queued line: the header
// reader answers a time or none, the tail decodes to valid UTF-8 no longer
// than three bytes per input byte, and a record never passes 8192 bytes,
// ends with a line feed and, from valid UTF-8, stays valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "diagnostics/file_log/session_log.h"
#include "diagnostics/file_log/session_writer.h"

using namespace vx::diagnostics::file_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_segment_header(bytes);
  const auto text = vx::utf8_lossy(bytes);
  if (!vx::is_valid_utf8(text) || text.size() > 3 * bytes.size()) std::abort();
  bool truncated = false;
  const auto record = make_session_record(bytes, truncated);
  if (record.size() > kMaxRecordBytes || record.back() != '\n') std::abort();
  if (vx::is_valid_utf8(bytes) && !vx::is_valid_utf8(record)) std::abort();
  if (truncated != (bytes.size() + (bytes.empty() || bytes.back() != '\n' ? 1 : 0) > kMaxRecordBytes)) std::abort();
  return 0;
}
