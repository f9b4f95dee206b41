// The heap of the benchmark program holds still. By default glibc serves a
// large block with a fresh mapping, hands it back when freed and moves its
// threshold for that by what was freed before: the same loop then costs its
// page faults in one run and not in the next, by what ran earlier. With
// every block from the heap and nothing given back, each benchmark touches
// its pages in its first iterations and reuses them after, floors and paths
// alike, in any run and any order.
#include <malloc.h>

namespace {

const bool kSteadyHeap = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return true;
}();

}  // namespace
