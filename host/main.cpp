// Entry of VantorixApp. The start-up sequence grows here as the host lands;
// for now the program proves that the native libraries link and start.
#include "common/log.h"
#include "platform/paths.h"

int main() {
  auto dir = vx::platform::program_dir();
  vx::log::info("vantorix_host", "VantorixApp started",
                {{"program_dir", dir.ok() ? dir.value().string() : dir.error().message}});
  return 0;
}
