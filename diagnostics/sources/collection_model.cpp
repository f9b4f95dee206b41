/*
 * Keeps the per-source status table and the spool files that hold entry data until the archive
 * reads them. A spool file is reserved in an area, filled by all-or-nothing writes, then consumed
 * by a rewind that turns it into a read stream and a data entry. Files of one area share its file
 * count, budget and reserved bytes through atomics, so reservations and writes on separate files
 * may run on different threads. A single file or status table has no locking of its own.
 */
#include "diagnostics/sources/collection_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::sources {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Reads the spool file through the descriptor it was written with. Holding the area keeps it alive
// as long as any stream made from it. A read of 0 bytes means the end of the file, and an
// interrupted read is repeated.
class SpoolReader final : public bundle::ByteStream {
 public:
  SpoolReader(UniqueFd fd, std::shared_ptr<SpoolArea> area) : fd_(std::move(fd)), area_(std::move(area)) {}
  BundleResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return bundle::os_error(errno);
    }
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<SpoolArea> area_;
};

}  // namespace

BundleError source_error(ErrorCategory category, std::string code) {
  return bundle::bundle_error(category, std::move(code));
}

// A state without a case of its own takes rank 4, so only another rank 4 state can replace it.
int state_rank(SourceState state) {
  switch (state) {
    case SourceState::kNotFound: return 0;
    case SourceState::kOk: return 1;
    case SourceState::kTruncated: return 2;
    case SourceState::kInconsistentSnapshot: return 3;
    default: return 4;
  }
}

void StatusTable::create(const std::string& id) {
  entries_.try_emplace(id, SourceStatus{id, SourceState::kNotFound, 0, std::nullopt});
}

// The key is copied before the status is moved, so it does not depend on the moved object. An
// entry already present stays as it was.
bool StatusTable::insert(SourceStatus status) {
  const std::string id = status.source_id;
  return entries_.try_emplace(id, std::move(status)).second;
}

// The pointer leads into a map node, which later insertions do not move, so it also shows later
// updates.
const SourceStatus* StatusTable::find(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

BundleStatus StatusTable::update_source_status(std::string_view id, SourceState state, std::uint64_t bytes,
                                 std::optional<std::string> reason) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return source_error(ErrorCategory::kInvalidInput, "source_policy_missing");
  SourceStatus& entry = it->second;
  // Compares with the room left because the sum itself could wrap: with 4 below the maximum
  // recorded, adding 9 gives the maximum.
  entry.bytes = bytes > kMaxU64 - entry.bytes ? kMaxU64 : entry.bytes + bytes;
  // Comes after the byte count, so a lower-ranked outcome still adds its bytes. An equal rank
  // passes and replaces the reason too, clearing it when the new one is empty.
  if (state_rank(state) < state_rank(entry.status)) return {};
  entry.status = state;
  entry.reason = std::move(reason);
  return {};
}

std::vector<SourceStatus> StatusTable::list() const {
  std::vector<SourceStatus> out;
  out.reserve(entries_.size());
  for (const auto& [id, status] : entries_) out.push_back(status);
  return out;
}

SourceOutcome outcome_from_error(const BundleError& error) {
  SourceOutcome outcome;
  const auto mapped = bundle::source_state_for_error(error);
  outcome.state = mapped.state;
  if (error.os_error) outcome.os_error = static_cast<std::int32_t>(*error.os_error);
  return outcome;
}

// Replaces whatever state the outcome had. Causes keep the order in which they first appeared.
void mark_truncated(SourceOutcome& outcome, TruncationCause cause) {
  outcome.state = SourceState::kTruncated;
  if (std::find(outcome.causes.begin(), outcome.causes.end(), cause) == outcome.causes.end()) {
    outcome.causes.push_back(cause);
  }
}

OriginalFormat original_format_of(SourcePolicyKind kind) {
  switch (kind) {
    case SourcePolicyKind::kDocument: return OriginalFormat::kJson;
    case SourcePolicyKind::kLegacyText: return OriginalFormat::kLegacyText;
    default: return OriginalFormat::kJsonl;
  }
}

// The duplicate lets the caller close its own descriptor, and it is closed on exec.
BundleResult<std::shared_ptr<SpoolArea>> SpoolArea::open(int folder_fd) {
  const int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return bundle::os_error(errno);
  return std::shared_ptr<SpoolArea>(new SpoolArea(UniqueFd(copy)));
}

BundleResult<SpoolFile> reserve_spool_file(const std::shared_ptr<SpoolArea>& area, std::uint64_t file_limit,
                                           std::uint64_t budget) {
  // Checked before the area is touched: 0 marks a budget not yet set, so it must never be stored
  // as one.
  if (budget < 1 || budget > kMaxSpoolBudget) return source_error(ErrorCategory::kInvalidInput, "spool_limit");
  std::uint64_t expected = 0;
  // The strong form matters because there is no retry: a spurious failure would leave 0 in
  // expected and look like a conflict. After a real failure expected holds the area's budget, and
  // an equal one is accepted.
  if (!area->budget_.compare_exchange_strong(expected, budget) && expected != budget) {
    return source_error(ErrorCategory::kInvalidInput, "spool_budget_conflict");
  }
  // The count a caller succeeds in raising becomes its file number, so no two callers share a
  // name. A failed exchange reloads the count, and the limit is tested again.
  std::uint64_t count = area->files_.load();
  do {
    if (count >= kMaxSpoolFiles) return source_error(ErrorCategory::kFileTooLarge, "spool_count");
  } while (!area->files_.compare_exchange_weak(count, count + 1));
  const std::string name = "source-" + std::to_string(count) + ".part";
  // Opened for reading as well, since the rewind reuses this descriptor. An existing file or link
  // of that name is an error and is never reused.
  const int fd = ::openat(area->folder_fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return bundle::os_error(errno);
  SpoolFile file;
  file.fd_ = UniqueFd(fd);
  file.area_ = area;
  file.limit_ = file_limit;
  return file;
}

// A refusal for lack of room leaves the file usable for a smaller write; a failed system write
// ends its use.
BundleResult<std::size_t> SpoolFile::write(std::string_view bytes) {
  if (failed_ || !fd_) return source_error(ErrorCategory::kOther, "spool_failed");
  const std::uint64_t length = bytes.size();
  const std::uint64_t room = limit_ > written_ ? limit_ - written_ : 0;
  if (room < length) return source_error(ErrorCategory::kFileTooLarge, "spool_limit");
  const std::uint64_t budget = area_->budget_.load();
  std::uint64_t reserved = area_->reserved_.load();
  do {
    // Testing the length first keeps the subtraction from wrapping. With a budget of 100000 and
    // 95536 reserved, 5000 bytes are refused and 4464 still fit.
    if (length > budget || reserved > budget - length) return source_error(ErrorCategory::kFileTooLarge, "spool_limit");
  } while (!area_->reserved_.compare_exchange_weak(reserved, reserved + length));
  // Written before the answer, so a write that fails answers with its own
  // error (bytes held back would fail a later write, or the rewind, instead).
  if (auto put = write_out(bytes); !put.ok()) return std::move(put).error();
  written_ += length;
  return bytes.size();
}

// Continues after a partial write from where it stopped. A result of 0 counts as a failure, since
// repeating it might never end.
BundleStatus SpoolFile::write_out(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return n == 0 ? source_error(ErrorCategory::kOther, "write_zero") : bundle::os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Takes the file by value, so no more can be written through it. The seek is needed because the
// offset stands at the end of the written data.
BundleResult<std::unique_ptr<bundle::ByteStream>> rewind_spool_file(SpoolFile file) {
  if (file.failed_ || !file.fd_) return source_error(ErrorCategory::kOther, "spool_failed");
  if (::lseek(file.fd_.get(), 0, SEEK_SET) != 0) return bundle::os_error(errno);
  return std::unique_ptr<bundle::ByteStream>(new SpoolReader(std::move(file.fd_), std::move(file.area_)));
}

BundleResult<DataEntry> make_data_entry(SpoolFile file, DataEntryMetadata metadata, std::string owning_source) {
  auto stream = rewind_spool_file(std::move(file));
  if (!stream.ok()) return std::move(stream).error();
  DataEntry entry;
  // The path is copied before the metadata is moved into the entry.
  entry.path = metadata.path;
  entry.stream = std::move(stream).value();
  entry.metadata = std::move(metadata);
  entry.source_id = std::move(owning_source);
  return entry;
}

}  // namespace vx::diagnostics::sources
