#pragma once
// Keeping the system awake: a logind "idle:sleep" inhibitor in "block" mode,
// asked for over the system bus (GDBus) and held for as long as its
// descriptor is open.
//
// Threads: any; each call makes its own bus request (5 seconds at most).

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vx::platform {

struct WakeLockRequest {
  std::string who;  // the program
  std::string why;  // the reason the user sees
  // The bus to ask; the system bus when empty.
  std::string bus_address;
};

// The held inhibitor. Errors: "bus_unavailable" (no bus to ask),
// "inhibit_refused" (the bus or logind said no).
Result<UniqueFd> inhibit_sleep(const WakeLockRequest& request);

}  // namespace vx::platform
