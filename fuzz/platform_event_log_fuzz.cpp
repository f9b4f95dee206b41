// Any channel file: the query answers the lines that read as events, newest
// first, and each event renders into a buffer of the size it asks for.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/event_log.h"
#include "fuzz/fuzz_temp_folder.h"

using namespace vx::platform;

// Stores the input as the System channel's file, queries it back, then renders each event twice:
// an empty buffer first to learn the size, then a buffer of exactly that size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path& folder = fuzz_temp_path("vx-event-log-fuzz");
  {
    // The inner scope closes the stream, flushing it before the query opens the folder; truncation
    // drops the previous input's bytes, since runs share this file.
    std::ofstream out(folder / "System.events", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto results = EventLog(folder).query(EventQuery{"System", "", {}, 0, "", {}});
  if (!results.ok()) return 0;
  static const auto context =
      EventRenderContext::create({"Event/System/EventID", "Event/System/Level", "Event/System/TimeCreated/@SystemTime",
                                  "Event/System/Provider/@Name", "Event/EventData/Data[@Name='param1']"})
          .value();
  for (auto event = results->next({}); event.ok(); event = results->next({})) {
    std::vector<std::uint8_t> none;
    const auto needed = context.render(*event, none);
    if (needed.error != kEventErrorInsufficientBuffer) std::abort();
    std::vector<std::uint8_t> buffer(needed.used);
    const auto done = context.render(*event, buffer);
    // The count must equal the five paths given to the context, so an event without param1 still
    // has to report 5.
    if (done.error != 0 || done.used != needed.used || done.count != 5) std::abort();
  }
  return 0;
}
