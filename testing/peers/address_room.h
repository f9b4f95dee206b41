#pragma once
// Memory that runs out for a whole process: a child whose address space is
// capped, and the peak of what a process holds resident.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vx::testing {

// Runs `body` in a forked child whose address space may grow by `room`
// bytes past what it maps when the body starts, and returns the text the
// body returns; a child that does not return one gives "exited N" or "ended
// by signal N". Only the forking thread lives in the child, so the body
// takes no lock another thread of the test might hold. Address-space limits
// mean nothing under the sanitizers, which map terabytes of shadow memory;
// callers skip there.
std::string in_child_with_address_room(std::size_t room, const std::function<std::string()>& body);

// The peak resident size of this process since the last reset, in bytes.
void reset_peak_resident();
std::uint64_t peak_resident_bytes();

}  // namespace vx::testing
