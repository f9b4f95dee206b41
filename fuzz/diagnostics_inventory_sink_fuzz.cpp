// Any records through the provider's sink: answers are 1 or 0, nothing is
// accepted after a 0, and an output never holds more lines than it was
// offered or more bytes than its limit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/bundle/clock.h"
#include "fuzz/fuzz_temp_folder.h"
#include "diagnostics/sources/inventory.h"

using namespace vx::diagnostics::sources;
namespace bundle = vx::diagnostics::bundle;

namespace {

int spool_folder() {
  static const int fd = fuzz_temp_folder("vx-inventory-fuzz");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto job = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
  for (int i = 0; i < 4; ++i) ::unlinkat(spool_folder(), ("source-" + std::to_string(i) + ".part").c_str(), 0);
  auto area = SpoolArea::open(spool_folder()).value();
  InventoryContext context;
  context.budget_ns = 60'000'000'000ull;
  context.job = job.get();
  for (auto& output : context.outputs) output.spool = reserve_spool_file(area, kInventoryByteLimit, 10000000).value();
  // Records separated by 0xFF; the byte before each record is its kind.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool stopped = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\xff', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      const int kind = static_cast<unsigned char>(text[start]) % 6;
      const std::string_view record = text.substr(start + 1, end - start - 1);
      const int answer = inventory_record_sink(&context, kind, reinterpret_cast<const std::uint8_t*>(record.data()),
                                               record.size());
      if (answer != 0 && answer != 1) std::abort();
      if (stopped && answer != 0) std::abort();
      stopped = stopped || answer == 0;
    }
    start = end + 1;
  }
  for (const auto& output : context.outputs) {
    if (output.lines_written > output.records_offered || output.spool.written() > kInventoryByteLimit) std::abort();
  }
  return 0;
}
