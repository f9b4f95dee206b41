// Any bytes as the lines of a source file of each record kind: every line is
// taken whole, the counters add up, and every spooled line is one JSON
// object whose filtered members fit 8191 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "fuzz/fuzz_temp_folder.h"
#include "common/json_writer.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/record_pipeline.h"

using namespace vx::diagnostics::sources;

namespace {

int spool_folder() {
  static const int fd = fuzz_temp_folder("vx-pipeline-fuzz");
  return fd;
}

}  // namespace

// The first byte picks the record kind and the rest are the source lines. The run writes them to
// the spool, reads the spool back and compares both sides with the context's counters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ::unlinkat(spool_folder(), "source-0.part", 0);
  auto area = SpoolArea::open(spool_folder()).value();
  RecordContext context;
  // 0 to 2 are cast straight to the enum and 3 stands for legacy text, so a first byte of 7 gives
  // 7 % 4 = 3.
  const std::uint8_t kind = data[0] % 4;
  context.kind = kind == 3 ? SourcePolicyKind::kLegacyText : static_cast<SourcePolicyKind>(kind);
  context.record_policy = kind == 2 ? flow_coverage_policy() : log_context_policy();
  if (context.kind == SourcePolicyKind::kFlowRecords) context.flow = FlowCoverage{};
  context.runtime_session_slots = 4;
  context.spool = reserve_spool_file(area, 65536, 1000000).value();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::uint64_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // The line keeps its newline, and a last line without one runs to the end of the text: "a\nb"
    // is fed as "a\n" and then "b". As end is past start each time, the loop ends.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    auto taken = record_pipeline_write(context, line);
    if (!taken.ok() || taken.value() != line.size()) std::abort();
    ++lines;
    start = end;
  }
  // Each line fed must land in exactly one of the three counters, so a line counted twice or not
  // at all aborts here.
  if (context.records_written + context.invalid_records + context.dropped_after_limit != lines) std::abort();
  // Read before the spool is moved into the rewind on the next line.
  const std::uint64_t written = context.spool.written();
  auto stream = rewind_spool_file(std::move(context.spool)).value();
  std::string spooled;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = stream->read(buffer);
    if (!got.ok()) std::abort();
    // A read of zero bytes is the end of the stream, not an error.
    if (got.value() == 0) break;
    spooled.append(reinterpret_cast<const char*>(buffer), got.value());
  }
  if (spooled.size() != written) std::abort();
  std::uint64_t records = 0;
  for (std::size_t start = 0; start < spooled.size(); ++records) {
    const std::size_t end = spooled.find('\n', start);
    if (end == std::string::npos) std::abort();
    vx::json::JsonReader reader(std::string_view(spooled).substr(start, end - start));
    Json record;
    if (!reader.read_value(record) || !reader.finish() || !record.is_object()) std::abort();
    // The raw members don't count towards the filter's limit, so they are removed before the
    // record is measured.
    record.erase("raw");
    record.erase("rawTruncated");
    if (vx::json::compact_json(record).size() > kFilterBytes) std::abort();
    start = end + 1;
  }
  if (records != context.records_written) std::abort();
  return 0;
}
