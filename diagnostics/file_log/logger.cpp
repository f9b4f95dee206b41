/*
 * Stands between the process-wide log and the current file log. A record first meets the level
 * filter, then the target is copied under a shared lock, and the formatted line goes to the
 * session queue if the target has a link, or straight to the plain file if not. Routing and
 * silencing swap the target under the exclusive lock and set the level last, so a first routing
 * lets no record through before its target is in place.
 */
#include "diagnostics/file_log/logger.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "common/rfc3339.h"
#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/plain_log.h"

namespace vx::diagnostics::file_log {

namespace {

struct LoggerCore {
  std::shared_mutex mutex;
  std::optional<FileLogHandle> target;  // under mutex
  std::atomic<std::uint32_t> level{0};
  std::once_flag installed;
};

LoggerCore& core() {
  // Leaked: threads may still log while the process ends.
  static auto* instance = new LoggerCore();
  return *instance;
}

std::uint32_t filter_number(log::Level level) {
  switch (level) {
    case log::Level::kError: return 1;
    case log::Level::kWarn: return 2;
    case log::Level::kInfo: return 3;
    case log::Level::kDebug: return 4;
    case log::Level::kTrace: return 5;
  }
  return 3;
}

void write_record(const log::Record& record) {
  auto& c = core();
  const auto filter = c.level.load(std::memory_order_relaxed);
  // A record passes when its number is not above the filter: with filter 3, info (3) passes and
  // debug (4) stops. This comes before the lock and the formatting, so a refused record costs
  // little.
  if (filter == 0 || filter < filter_number(record.level)) return;
  std::optional<FileLogHandle> target;
  {
    std::shared_lock lock(c.mutex);
    // The copy lets the lock go before any file work, and its shared pointers keep link and state
    // alive if the target is replaced meanwhile.
    target = c.target;
  }
  if (!target) return;
  std::string line = format_logger_line(record);
  if (target->link) {
    if (line.size() > kRecordCutBytes) {
      // Cutting through utf8_cut leaves no half character before the suffix.
      line.resize(utf8_cut(line, kRecordCutBytes));
      line.append(kTruncatedSuffix);
      target->link->queue().count_producer_truncated();
    }
    (void)file_log_submit_line(*target->link, line);
    return;
  }
  const std::string_view lines[] = {line};
  (void)plain_append(*target->state, lines);
}

// Flushing the facade flushes the target, waiting at most 2 s; a failure is
// the writer's to count, not the caller's.
void flush_target() {
  std::optional<FileLogHandle> target;
  {
    std::shared_lock lock(core().mutex);
    target = core().target;
  }
  if (target) (void)file_log_flush(target->link.get(), *target->state, std::chrono::seconds(2));
}

void install_once() {
  std::call_once(core().installed, [] { log::add_sink(&write_record, &flush_target); });
}

void apply_level(std::uint32_t level) {
  core().level.store(level);
  // Indexed by filter number. Entry 0 only fills the place, as level 0 takes the other branch; a
  // level above 5 is read as 5.
  static constexpr log::Level kMinimum[] = {log::Level::kError, log::Level::kError, log::Level::kWarn,
                                            log::Level::kInfo,  log::Level::kDebug, log::Level::kTrace};
  if (level == 0) {
    log::set_logging_off();
  } else {
    log::set_min_level(kMinimum[std::min<std::uint32_t>(level, 5)]);
  }
}

}  // namespace

void route_logger(FileLogHandle target, std::uint32_t level) {
  install_once();
  {
    std::unique_lock lock(core().mutex);
    core().target = std::move(target);
  }
  apply_level(level);
}

void silence_logger() {
  install_once();
  {
    std::unique_lock lock(core().mutex);
    core().target.reset();
  }
  apply_level(0);
}

std::string format_logger_line(const log::Record& record, int offset_minutes) {
  std::string line = format_rfc3339_millis(record.time, offset_minutes);
  line += ' ';
  std::string level(log::level_name(record.level));
  // Pads a four-letter name with one space so the columns line up; a longer name would be cut to
  // five.
  level.resize(5, ' ');
  line += level;
  line += " [";
  line += record.target;
  line += "] ";
  log::append_escaped(line, record.message);
  log::append_fields(line, record);
  return line;
}

}  // namespace vx::diagnostics::file_log
