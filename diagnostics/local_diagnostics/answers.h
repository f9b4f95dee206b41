#pragma once
// The local diagnostics answers: compact JSON, keys in their fixed order.
// Every error answer is {"ok":false,"error":{"code":C,"message":C,"retryable":R}}.

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::local_diagnostics {

std::string error_answer(std::string_view code, bool retryable);
// The answer of a caught fault, ready before any fault happens.
inline constexpr std::string_view kNativePanicAnswer =
    "{\"ok\":false,\"error\":{\"code\":\"native_panic\",\"message\":\"native_panic\",\"retryable\":false}}";
// Makes one "native_panic" answer (a native string) ready while nothing is
// failing; every entry calls it as it starts.
void prepare_native_panic_answer();
// The answer of a caught fault: the one made ready (no allocation, since an
// allocation that failed may be the fault), or a new one when none is ready.
char* native_panic_answer();
// {"ok":true,"snapshot":S}, S written by the collector's Snapshot writer.
std::string write_snapshot_answer(const bundle::Snapshot& snapshot);

}  // namespace vx::diagnostics::local_diagnostics
