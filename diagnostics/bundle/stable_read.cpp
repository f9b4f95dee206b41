/*
 * Reads an open file into memory in one piece, and gives back its bytes only if size, identity and
 * write time show that it stayed the same. describe_open_file notes those values from the
 * descriptor, and read_stable_source_file compares them with fstat before and after its read.
 * Trouble with the file comes back as a SourceOutcome inside a successful result; a failed job
 * time check comes back as the error itself.
 */
#include "diagnostics/bundle/stable_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/saturating_time.h"
#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::bundle {
namespace {

std::int64_t write_time(const struct stat& st) {
  return saturating_timespec<std::chrono::nanoseconds>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).count();
}

SourceOutcome outcome_for(const BundleError& error) {
  const auto state = source_state_for_error(error);
  return SourceOutcome{state.state, false, state.os_error};
}

SourceOutcome inconsistent() { return SourceOutcome{SourceState::kInconsistentSnapshot, false, std::nullopt}; }

}  // namespace

BundleResult<StableReadInput> describe_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  StableReadInput input;
  input.fd = fd;
  input.expected_size = static_cast<std::uint64_t>(st.st_size);
  input.volume = static_cast<std::uint64_t>(st.st_dev);
  input.file_index = static_cast<std::uint64_t>(st.st_ino);
  input.last_write_time = write_time(st);
  return input;
}

BundleResult<StableRead> read_stable_source_file(const StableReadInput& input, const JobClock& clock) {
  if (auto left = job_time_remaining(clock, kCollectionBudgetSeconds); !left.ok()) return std::move(left).error();

  struct stat st {};
  if (::fstat(input.fd, &st) != 0) return StableRead(outcome_for(os_error(errno)));
  // A link, or anything but a regular file (reading a FIFO could block), is
  // "unsafe_source_file", whose outcome is an inconsistent snapshot.
  if (!S_ISREG(st.st_mode)) return StableRead(outcome_for(bundle_error(ErrorCategory::kInvalidData, "unsafe_source_file")));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Growth passes here and only counts as a change below, but a smaller file can no longer supply
  // expected_size bytes.
  if (static_cast<std::uint64_t>(st.st_dev) != input.volume || static_cast<std::uint64_t>(st.st_ino) != input.file_index ||
      size < input.expected_size) {
    return StableRead(inconsistent());
  }
  // Kept for the end of the read, so a file above the limit reports kTruncated even if it also
  // changed.
  const bool changed = size != input.expected_size || input.changed || write_time(st) != input.last_write_time;
  if (input.expected_size > kStableReadLimit) {
    return StableRead(SourceOutcome{SourceState::kTruncated, true, std::nullopt});
  }

  std::string bytes(static_cast<std::size_t>(input.expected_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its own offset, so the position of the borrowed descriptor neither matters nor
    // moves.
    const ssize_t n = ::pread(input.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StableRead(outcome_for(os_error(errno)));
    }
    if (n == 0) return StableRead(outcome_for(bundle_error(ErrorCategory::kUnexpectedEof, "unexpected_eof")));
    done += static_cast<std::size_t>(n);
  }

  if (auto left = job_time_remaining(clock, kCollectionBudgetSeconds); !left.ok()) return std::move(left).error();
  if (::fstat(input.fd, &st) != 0) return StableRead(outcome_for(os_error(errno)));
  // The second fstat catches a write made during the read, such as one that kept the size but
  // moved st_mtim.
  if (static_cast<std::uint64_t>(st.st_size) != input.expected_size || write_time(st) != input.last_write_time ||
      changed) {
    return StableRead(inconsistent());
  }
  return StableRead(std::move(bytes));
}

}  // namespace vx::diagnostics::bundle
