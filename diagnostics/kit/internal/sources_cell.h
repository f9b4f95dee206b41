#pragma once
// The sources a collector of the kit reads (the inventory's, the
// snapshot's), set by the host and read by the collector's own thread.

#include <mutex>
#include <utility>

namespace vx::diagnostics::kit::internal {

// One value of `Sources` for the process, behind its own lock. Never
// destroyed: a collector thread is detached and may still read it while the
// process exits.
template <typename Sources>
class SourcesCell {
 public:
  static SourcesCell& instance() {
    static auto* cell = new SourcesCell();
    return *cell;
  }
  Sources copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Runs `use` on the value under the lock and gives what it gives.
  template <typename Use>
  decltype(auto) with(Use&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(value_);
  }

 private:
  SourcesCell() = default;
  mutable std::mutex mutex_;
  Sources value_;
};

}  // namespace vx::diagnostics::kit::internal
