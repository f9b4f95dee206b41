// Any registry text is accepted as the installer process's failure only when
// it names the session and version it is tested against, with a non-zero
// exit code; acceptance never depends on anything after the one JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/diagnostics_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string session = "0b7c3a2e-1111-4222-8333-444455556666";
  const bool accepted = vx::helper::accept_process_failure(text, session, "1.2.3");
  if (accepted) {
    // Another session or version is never accepted for the same text.
    if (vx::helper::accept_process_failure(text, std::string("11111111-2222-4333-8444-555555555555"), "1.2.3")) {
      std::abort();
    }
    if (vx::helper::accept_process_failure(text, session, "1.2.4")) std::abort();
    if (!vx::helper::accept_process_failure(text + " \n", session, "1.2.3")) std::abort();
    if (vx::helper::accept_process_failure(text + "0", session, "1.2.3")) std::abort();
  }
  if (vx::helper::accept_process_failure(text, std::nullopt, "1.2.3")) std::abort();
  return 0;
}
