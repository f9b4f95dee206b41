// Any text as task-state.json: a snapshot that is read back unchanged from
// what we write of it, or a refusal; the archive-result check never fails
// to answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/records.h"

using namespace vx::diagnostics::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = read_snapshot_json(text);
  if (!snapshot.ok()) return 0;
  const std::string written = write_snapshot_json(snapshot.value());
  auto again = read_snapshot_json(written);
  if (!again.ok() || !(again.value() == snapshot.value())) std::abort();
  if (snapshot->last_valid_archive) (void)validate_archive_result(*snapshot->last_valid_archive);
  if (snapshot->job && snapshot->job->result) (void)validate_archive_result(*snapshot->job->result);
  return 0;
}
