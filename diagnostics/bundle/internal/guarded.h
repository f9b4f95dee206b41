#pragma once
// The collector's locks: a value behind a lock that breaks for good when a
// thread unwinds while holding it; from then on every user gets "task_lock"
// and the value is never touched again.

#include "common/guarded.h"
#include "diagnostics/bundle/bundle_error.h"

namespace vx::diagnostics::bundle::internal {

template <typename T>
class Guarded : private vx::Guarded<T> {
 public:
  using Access = typename vx::Guarded<T>::Access;
  using vx::Guarded<T>::Guarded;

  // The value, or "task_lock" with `broken_category` once the lock is broken.
  BundleResult<Access> lock(ErrorCategory broken_category) {
    auto access = vx::Guarded<T>::lock();
    if (!access) return bundle_error(broken_category, "task_lock");
    return std::move(*access);
  }
};

}  // namespace vx::diagnostics::bundle::internal
