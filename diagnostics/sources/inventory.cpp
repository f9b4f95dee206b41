/*
 * Gathers running processes and recent security detections, and takes further records from an
 * optional provider, into four JSON Lines spool files. collect_windows_inventory sets up one
 * InventoryContext, runs the process step and then the security step, calls the provider, and
 * turns each output into a status and, if it holds bytes, an entry. Records from the steps and
 * from the provider pass through write_inventory_record, which checks, filters and writes them.
 * The context is shared: a stop or an error raised by one output ends writing for the others too,
 * and in each output the summary must come last.
 */
#include "diagnostics/sources/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "common/decimal_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/rfc3339.h"
#include "platform/event_log.h"

namespace vx::diagnostics::sources {
namespace {

constexpr std::uint64_t kMaxInventoryBudgetNs = 5'000'000'000ull;
// The process and security steps share this time, 1.5 of at most 5 seconds, so the rest is left
// for the provider.
constexpr std::uint64_t kMaxStepNs = 1'500'000'000ull;
constexpr std::uint64_t kMinByteBudget = 524288;
// These three tables are indexed by output kind minus one and must keep the same order.
constexpr std::array<std::uint64_t, 4> kRecordLimits = {1000, 2000, 1000, 64};
constexpr std::array<std::string_view, 4> kSourceIds = {"system.applications", "system.services", "system.processes",
                                                       "system.security"};
constexpr std::array<std::string_view, 4> kArchivePaths = {"system/applications.jsonl", "system/services.jsonl",
                                                           "system/processes.jsonl", "system/security.jsonl"};
// This limit and the next match the entries for processes and security in kRecordLimits. Raising
// them alone would have the writer stop the whole run before the step could report itself
// truncated.
constexpr std::size_t kMaxProcessRecords = 1000;
constexpr std::size_t kMaxDetections = 64;
constexpr std::chrono::milliseconds kEventWait{50};
constexpr std::size_t kEventTextReadUnits = 4097;  // 4096 and the NUL
constexpr std::uint64_t kSevenDaysMs = 604800000ull;
constexpr std::size_t kFirstRenderVariants = 64;
constexpr std::size_t kMaxRenderVariants = 16384;
constexpr std::size_t kMaxRenderBytes = 262144;
constexpr std::array<std::string_view, 7> kStatusFields = {"registryStatus",      "packageManagerStatus",
                                                           "serviceEnumerationStatus", "configQueryStatus",
                                                           "launchdSystemStatus", "launchdUserStatus",
                                                           "launchdGuiStatus"};

std::uint64_t to_ns(bundle::MonoTime t) { return t.seconds * 1000000000ull + t.nanos; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Summaries are not listed because the writer recognises them before it asks here.
bool data_type_of(int kind, std::string_view type) {
  switch (kind) {
    case kApplicationsOutput: return type == "application";
    case kServicesOutput: return type == "service" || type == "service_config";
    case kProcessesOutput: return type == "process";
    case kSecurityOutput: return type == "security_detection";
    default: return false;
  }
}

// The state lives in the context, so the next budget check refuses records for the other outputs
// as well. The 0 tells a step or the provider to stop.
int stop(InventoryContext& context, std::string reason) {
  context.stop_reason = std::move(reason);
  context.stop_state = SourceState::kTruncated;
  return 0;
}

// Returns 1 so that one bad record does not end the run; the count still turns the output's status
// into truncated with invalid_record.
int reject(InventoryOutput& output) {
  ++output.dropped_records;
  return 1;
}

std::optional<std::uint64_t> elapsed_ns(const InventoryContext& context) {
  auto elapsed = bundle::job_elapsed(*context.job);
  if (!elapsed.ok()) return std::nullopt;
  return to_ns(elapsed.value());
}

std::string now_timestamp(const InventoryContext& context) {
  const auto now = context.wall_clock ? context.wall_clock() : std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return format_utc_ms(ms).value_or("1970-01-01T00:00:00.000Z");
}

bool is_status_word(const Json& summary, std::string_view word) {
  return std::any_of(kStatusFields.begin(), kStatusFields.end(), [&](std::string_view field) {
    auto it = summary.find(std::string(field));
    return it != summary.end() && it->is_string() && it->get_ref<const std::string&>() == word;
  });
}

std::uint64_t count_of(const Json& summary, const char* name) {
  auto it = summary.find(name);
  if (it == summary.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

bool flag_of(const Json& summary, const char* name) {
  auto it = summary.find(name);
  return it != summary.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> parse_object(std::string_view text) {
  json::JsonReader reader(text);
  Json value;
  if (!reader.read_value(value) || !reader.finish() || !value.is_object()) return std::nullopt;
  return value;
}

// What rendering one detection event came to.
struct RenderedDetection {
  enum class Outcome { kDetection, kInvalid, kDenied, kReadFailure } outcome = Outcome::kInvalid;
  std::optional<Json> record;
};

// Renders into `buffer`, a whole number of variants that only grows: from 64
// variants up to what the event needs, never past 16,384 variants or
// 262,144 bytes of rendered data.
RenderedDetection render_detection(const platform::EventRenderContext& context, const platform::EventRecord& event,
                                   std::vector<std::uint8_t>& buffer) {
  using Outcome = RenderedDetection::Outcome;
  for (;;) {
    if (buffer.size() / platform::kEventVariantBytes > kMaxRenderVariants) return {Outcome::kInvalid, {}};
    // Clears what the event before left, so that no old text can be read as part of this one.
    std::fill(buffer.begin(), buffer.end(), 0);
    const auto rendered = context.render(event, buffer);
    if (rendered.error == platform::kEventErrorInsufficientBuffer) {
      // With a buffer too small, used tells the bytes needed. They are rounded up to whole
      // variants: one byte more than 64 variants hold asks for 65.
      if (rendered.used > kMaxRenderBytes) return {Outcome::kInvalid, {}};
      const std::size_t variants = (rendered.used + platform::kEventVariantBytes - 1) / platform::kEventVariantBytes;
      // A size that already fits would lead to the same call again without end.
      if (variants <= buffer.size() / platform::kEventVariantBytes) return {Outcome::kInvalid, {}};
      buffer.assign(variants * platform::kEventVariantBytes, 0);
      continue;
    }
    if (rendered.error == platform::kEventErrorAccessDenied) return {Outcome::kDenied, {}};
    if (rendered.error != 0) return {Outcome::kReadFailure, {}};
    if (rendered.used > buffer.size()) return {Outcome::kInvalid, {}};
    auto record = read_detection_event(buffer, rendered.used, rendered.count);
    if (!record) return {Outcome::kInvalid, {}};
    return {Outcome::kDetection, std::move(record)};
  }
}

// A strict conversion: an unpaired surrogate makes the text unreadable.
std::optional<std::string> strict_utf16_to_utf8(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // D83D followed by DE00 passes and both units are skipped; D83D at the end or before a plain
      // letter fails.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8_lenient(units);
}

// The pids are fixed when the snapshot is made, but each process is read when its turn comes. A
// process that has ended by then is skipped without counting as an error.
class ProcSnapshot final : public ProcessSnapshot {
 public:
  explicit ProcSnapshot(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {}

  std::optional<ProcessEntry> next() override {
    while (at_ < pids_.size()) {
      const std::uint32_t pid = pids_[at_++];
      const std::string base = "/proc/" + std::to_string(pid);
      std::string stat, comm;
      int err = read_small(base + "/stat", stat);
      if (err == 0) err = read_small(base + "/comm", comm);
      if (err == ENOENT || err == ESRCH) continue;  // ended meanwhile
      if (err != 0) {
        ++read_errors_;
        continue;
      }
      // "pid (comm) state ppid ...": the name may hold anything, so the
      // fields after it are found from its last parenthesis.
      const std::size_t close = stat.rfind(')');
      std::uint32_t parent = 0;
      bool parsed = false;
      // In "7 (sh) S 1" the last parenthesis is at index 5, so the parent pid starts at 5 + 4 = 9.
      // The size check keeps a cut-off line from being read past its end.
      if (close != std::string::npos && close + 4 < stat.size()) {
        const char* p = stat.data() + close + 4;  // ") S " then ppid
        auto [end, ec] = std::from_chars(p, stat.data() + stat.size(), parent);
        parsed = ec == std::errc() && end != p;
      }
      if (!parsed) {
        ++read_errors_;
        continue;
      }
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      return ProcessEntry{pid, parent, std::move(comm)};
    }
    return std::nullopt;
  }
  std::uint64_t read_errors() const override { return read_errors_; }

 private:
  // Returns 0 or an errno value. One read of up to 1024 bytes is enough, as the parent pid comes
  // early in stat and comm is a single short name.
  static int read_small(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd file(fd);
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // errno is taken here before the UniqueFd destructor closes the file and could change it.
    if (n < 0) return errno;
    out.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }

  std::vector<std::uint32_t> pids_;
  std::size_t at_ = 0;
  std::uint64_t read_errors_ = 0;
};

BundleResult<std::unique_ptr<ProcessSnapshot>> snapshot_proc() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return bundle::os_error(errno);
  std::vector<std::uint32_t> pids;
  while (dirent* entry = ::readdir(proc)) {
    // /proc also holds entries that are not processes; a name that is not a decimal number is
    // passed over.
    if (const auto pid = parse_decimal<std::uint32_t>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(proc);
  return std::unique_ptr<ProcessSnapshot>(std::make_unique<ProcSnapshot>(std::move(pids)));
}

bool has_control(std::string_view text) { return has_control_characters(text); }

struct StepCounts {
  std::uint64_t returned = 0, read_errors = 0, permission_denied = 0, parse_errors = 0;
  bool truncated = false, time_limit = false, unsupported = false;
};

// A failed clock reads as 0, so a deadline does not seem passed. The loops therefore follow the
// deadline check with inventory_budget_ok, which records the error.
std::uint64_t job_now_ns(const InventoryContext& context) { return elapsed_ns(context).value_or(0); }

void collect_processes(InventoryContext& context, const ProcessLister& lister, std::uint64_t deadline_ns) {
  StepCounts counts;
  auto snapshot = lister ? lister() : snapshot_proc();
  if (!snapshot.ok()) {
    // No snapshot is not fatal: the summary then says partial, with nothing returned and one read
    // error.
    counts.read_errors = 1;
  } else {
    ProcessSnapshot& processes = *snapshot.value();
    // The first entry is read with the snapshot; every later one only once
    // the record before it is written and the deadline checked again.
    for (auto entry = processes.next(); entry; entry = processes.next()) {
      if (job_now_ns(context) >= deadline_ns) {
        counts.time_limit = true;
        break;
      }
      // No flag is set here, because once the budget is gone the summary below is refused as well
      // and the status comes from the context.
      if (!inventory_budget_ok(context)) break;
      if (counts.returned >= kMaxProcessRecords) {
        counts.truncated = true;  // the entry in hand is one more than the records take
        break;
      }
      std::optional<std::string> name;
      if (!entry->name.empty() && entry->name.find('\0') == std::string::npos && is_valid_utf8(entry->name) &&
          !has_control(entry->name)) {
        name = inventory_file_name(entry->name);
      }
      if (!name) {
        ++counts.parse_errors;
        continue;
      }
      Json record = Json::object();
      record["recordType"] = "process";
      record["observedAt"] = now_timestamp(context);
      record["name"] = *name;
      record["pid"] = entry->pid;
      record["parentPid"] = entry->parent_pid;
      if (write_inventory_value(context, kProcessesOutput, record) == 0) break;
      ++counts.returned;
    }
    counts.read_errors = processes.read_errors();
  }
  write_inventory_summary(context, kProcessesOutput, "toolhelp32", counts.returned, counts.read_errors, 0,
                          counts.parse_errors, counts.truncated, counts.time_limit, false);
}

void collect_security(InventoryContext& context, const std::filesystem::path& event_log_dir,
                      std::uint64_t deadline_ns) {
  StepCounts counts;
  // Each way out goes through this, so the summary is the last record of the output; the writer
  // drops one that follows a summary and stops the run.
  auto finish = [&] {
    write_inventory_summary(context, kSecurityOutput, "defender_event_log", counts.returned, counts.read_errors,
                            counts.permission_denied, counts.parse_errors, counts.truncated, counts.time_limit,
                            counts.unsupported);
  };
  // The process step may have used up the shared deadline. The event log is then not opened and
  // the summary says timeout.
  if (job_now_ns(context) >= deadline_ns || !inventory_budget_ok(context)) {
    counts.time_limit = true;
    return finish();
  }
  const platform::EventLog log(event_log_dir.empty() ? platform::EventLog::default_folder() : event_log_dir);
  platform::EventQuery query;
  query.channel = std::string(kDefenderChannel);
  query.provider = std::string(kDefenderProvider);
  query.event_ids = {1116, 1117};
  query.max_age_ms = kSevenDaysMs;
  auto results = log.query(query);
  if (!results.ok()) {
    const int number = platform::event_error_number(results.error());
    // A machine without this channel is reported as unsupported, not as a failure to read.
    if (number == platform::kEventErrorChannelNotFound) {
      counts.unsupported = true;
    } else if (number == platform::kEventErrorAccessDenied) {
      counts.permission_denied = 1;
    } else {
      counts.read_errors = 1;
    }
    return finish();
  }
  const auto& paths = detection_paths();
  auto context_made = platform::EventRenderContext::create(std::vector<std::string>(paths.begin(), paths.end()));
  if (!context_made.ok()) {
    if (platform::event_error_number(context_made.error()) == platform::kEventErrorAccessDenied) {
      counts.permission_denied = 1;
    } else {
      counts.read_errors = 1;
    }
    return finish();
  }
  std::vector<std::uint8_t> buffer(kFirstRenderVariants * platform::kEventVariantBytes, 0);
  for (;;) {
    if (job_now_ns(context) >= deadline_ns) {
      counts.time_limit = true;
      break;
    }
    if (!inventory_budget_ok(context)) break;
    auto event = results->next(kEventWait);
    if (!event.ok()) {
      const int number = platform::event_error_number(event.error());
      // Running out of events is the normal end and leaves the counts alone. A wait that times out
      // means the listing may be incomplete.
      if (number == platform::kEventErrorTimeout) counts.time_limit = true;
      else if (number != platform::kEventErrorNoMoreItems) ++counts.read_errors;
      break;
    }
    // Tested after the next event has been fetched, so truncated is set only if a 65th event
    // exists.
    if (counts.returned >= kMaxDetections) {
      counts.truncated = true;
      break;
    }
    auto rendered = render_detection(*context_made, *event, buffer);
    using Outcome = RenderedDetection::Outcome;
    // A detection that cannot be rendered is counted and skipped; a count above 0 makes an
    // otherwise "ok" summary partial.
    if (rendered.outcome == Outcome::kDenied) {
      ++counts.permission_denied;
      continue;
    }
    if (rendered.outcome == Outcome::kReadFailure) {
      ++counts.read_errors;
      continue;
    }
    if (rendered.outcome == Outcome::kInvalid) {
      ++counts.parse_errors;
      continue;
    }
    if (write_inventory_value(context, kSecurityOutput, *rendered.record) == 0) break;
    ++counts.returned;
  }
  finish();
}

// The first matching case wins. A provider result outside 0 to 2 overrides even the outputs the
// built-in steps filled. Dropped records come before the summary, so an "ok" summary with one
// dropped record still gives truncated.
SourceStatus output_status(const InventoryContext& context, std::size_t index, int provider_result) {
  const InventoryOutput& output = context.outputs[index];
  SourceStatus status;
  status.source_id = std::string(kSourceIds[index]);
  status.bytes = output.spool.written();
  auto set = [&](SourceState state, std::optional<std::string> reason) {
    status.status = state;
    status.reason = std::move(reason);
  };
  if (provider_result < 0 || provider_result > 2) {
    set(SourceState::kReadError, "invalid_record");
  } else if (output.dropped_records > 0) {
    set(SourceState::kTruncated, "invalid_record");
  } else if (output.summary_state == SourceState::kOk) {
    set(SourceState::kOk, std::nullopt);
  } else if (output.summary_state) {
    set(*output.summary_state, output.summary_reason);
  } else if (context.stop_state) {
    set(*context.stop_state, context.stop_reason);
  } else if (provider_result == 1) {
    set(SourceState::kTruncated, "read_error");
  } else if (provider_result == 2) {
    // Result 2 with nothing written is taken as not supported; lines without a summary mean the
    // output was broken off.
    if (output.lines_written == 0) {
      set(SourceState::kUnsupported, "unsupported");
    } else {
      set(SourceState::kReadError, "invalid_record");
    }
  } else {
    set(SourceState::kReadError, "invalid_record");
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer

bool inventory_budget_ok(InventoryContext& context) {
  // An error is final and fails the run, while a stop state ends writing but lets the result be
  // returned.
  if (context.first_error) return false;
  if (auto left = bundle::job_time_remaining(*context.job, bundle::kCollectionBudgetSeconds); !left.ok()) {
    context.first_error = left.error();
    return false;
  }
  auto elapsed = bundle::job_elapsed(*context.job);
  if (!elapsed.ok()) {
    context.first_error = elapsed.error();
    return false;
  }
  const std::uint64_t now = to_ns(elapsed.value());
  // Without this test the unsigned subtraction below would wrap to a huge value and look like a
  // timeout.
  if (now < context.start_offset_ns) {
    context.first_error = source_error(ErrorCategory::kInvalidData, "clock_regressed");
    return false;
  }
  // Tested before an earlier stop is looked at, so a run stopped for another reason can still
  // change to timeout here.
  if (now - context.start_offset_ns >= context.budget_ns) {
    context.stop_reason = "timeout";
    context.stop_state = SourceState::kTimeout;
    return false;
  }
  return !context.stop_state.has_value();
}

// Zero stands for no time left, an unreadable clock and a clock before the start, so callers never
// see a negative time.
std::chrono::nanoseconds inventory_time_left(const InventoryContext& context) {
  auto now = elapsed_ns(context);
  if (!now || *now < context.start_offset_ns) return std::chrono::nanoseconds::zero();
  const std::uint64_t used = *now - context.start_offset_ns;
  if (used >= context.budget_ns) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(context.budget_ns - used));
}

// The first reason that applies is returned. With permissionDenied 1 and readErrors 3 the result
// is permission_denied. A partial summary that gives no cause counts as read_error.
std::string partial_summary_reason(const Json& summary) {
  if (flag_of(summary, "timeLimitReached") || is_status_word(summary, "timeout")) return "timeout";
  if (count_of(summary, "permissionDenied") > 0 || is_status_word(summary, "permission_denied")) {
    return "permission_denied";
  }
  if (count_of(summary, "parseErrors") > 0) return "invalid_record";
  if (count_of(summary, "readErrors") > 0) return "read_error";
  if (is_status_word(summary, "error")) return "read_error";
  if (is_status_word(summary, "unsupported")) return "unsupported";
  if (flag_of(summary, "truncated") || flag_of(summary, "configQueryLimitReached") ||
      is_status_word(summary, "truncated")) {
    return "source_limit";
  }
  return "read_error";
}

// Returns 1 to go on, also for a record that was dropped, and 0 to stop. The checks that need no
// parsing come first.
int write_inventory_record(InventoryContext& context, int kind, const char* record, std::size_t length) {
  if (!inventory_budget_ok(context)) return 0;
  // kind minus one is used as an index below, and the provider can pass any number.
  if (kind < 1 || kind > 4) return stop(context, "invalid_record");
  if (length > kMaxInventoryRecord) return stop(context, "oversized_record");
  if (record == nullptr) return stop(context, "invalid_record");
  InventoryOutput& output = context.outputs[static_cast<std::size_t>(kind - 1)];
  // A summary closes its output. With a later record the counts in it could no longer be right, so
  // the run stops.
  if (output.summary_state) {
    ++output.dropped_records;
    return stop(context, "invalid_record");
  }
  ++output.records_offered;
  // One more than the data limit, to leave room for the summary: security takes 64 detections and
  // a 65th record, and the 66th stops the run. Rejected records count too, so a stream of bad ones
  // also ends.
  if (output.records_offered > kRecordLimits[static_cast<std::size_t>(kind - 1)] + 1) {
    return stop(context, "source_limit");
  }
  const std::uint64_t offered = saturating_add(saturating_add(output.bytes_offered, length), 1);
  if (offered > kInventoryByteLimit) return stop(context, "byte_limit");
  output.bytes_offered = offered;

  auto value = parse_object(std::string_view(record, length));
  if (!value) return reject(output);
  auto type = value->find("recordType");
  if (type == value->end() || !type->is_string()) return reject(output);
  const std::string type_name = type->get<std::string>();
  const bool summary = type_name == "summary";
  if (!summary && !data_type_of(kind, type_name)) return reject(output);

  FilteredRecord filtered;
  std::optional<SourceState> summary_state;
  std::optional<std::string> summary_reason;
  if (!summary) {
    // The offer limit lets a 65th security record through, which may be a summary but not another
    // detection.
    if (output.data_records >= kRecordLimits[static_cast<std::size_t>(kind - 1)]) {
      return stop(context, "source_limit");
    }
    filtered = privacy_filter_record(context.salt, std::move(*value), *inventory_policy(type_name));
    // Looked up after filtering, as the filter may have removed the value for breaking its rule.
    const char* required = kind == kSecurityOutput ? "threatName" : "name";
    if (!filtered.value.contains(required)) return reject(output);
  } else {
    filtered = privacy_filter_record(context.salt, std::move(*value), *inventory_policy("summary"));
    auto returned = filtered.value.find("returnedCount");
    auto status = filtered.value.find("status");
    if (returned == filtered.value.end() || !returned->is_number_integer() ||
        (returned->is_number_integer() && !returned->is_number_unsigned() && returned->get<std::int64_t>() < 0) ||
        status == filtered.value.end() || !status->is_string()) {
      return reject(output);
    }
    const std::string& word = status->get_ref<const std::string&>();
    // The word decides the state the summary gives its output. Any word but these four is
    // rejected, so the output stays without a summary.
    if (word == "ok") {
      summary_state = SourceState::kOk;
    } else if (word == "timeout") {
      summary_state = SourceState::kTimeout;
      summary_reason = "timeout";
    } else if (word == "unsupported") {
      summary_state = SourceState::kUnsupported;
      summary_reason = "unsupported";
    } else if (word == "partial") {
      summary_state = SourceState::kTruncated;
      summary_reason = partial_summary_reason(filtered.value);
    } else {
      return reject(output);
    }
  }

  std::string line = json::compact_json(filtered.value);
  line.push_back('\n');
  auto written = output.spool.write(line);
  if (!written.ok()) {
    // A full spool stops the run but keeps what was written; any other write failure makes the run
    // fail.
    if (written.error().category == ErrorCategory::kFileTooLarge) return stop(context, "output_limit");
    context.first_error = written.error();
    return 0;
  }
  ++output.lines_written;
  // Set after the write, so an output counts as finished only with its summary line in the spool.
  if (summary) {
    output.summary_state = summary_state;
    output.summary_reason = summary_reason;
  } else {
    ++output.data_records;
  }
  add_stats(output.filter, filtered.stats);
  return 1;
}

extern "C" int inventory_record_sink(void* context, int kind, const std::uint8_t* record, std::size_t length) {
  if (context == nullptr) return 0;
  auto& inventory = *static_cast<InventoryContext*>(context);
  // An exception must not leave a function that is called through a C interface; it becomes an
  // error that fails the run.
  try {
    return write_inventory_record(inventory, kind, reinterpret_cast<const char*>(record), length);
  } catch (...) {
    inventory.first_error = source_error(ErrorCategory::kOther, "collector_panicked");
    return 0;
  }
}

// Built-in steps go through text like the provider, so their records meet the same limits, filter
// and counts.
int write_inventory_value(InventoryContext& context, int kind, const Json& record) {
  std::string text;
  text.reserve(128);
  json::append_json_value(text, record);
  return write_inventory_record(context, kind, text.data(), text.size());
}

int write_inventory_summary(InventoryContext& context, int kind, std::string_view enumeration_method,
                            std::uint64_t returned_count, std::uint64_t read_errors, std::uint64_t permission_denied,
                            std::uint64_t parse_errors, bool truncated, bool time_limit_reached, bool unsupported) {
  // Unsupported outranks timeout, and timeout outranks partial. A timed-out listing with two parse
  // errors is thus "timeout", with the errors still in the counts.
  std::string status = "ok";
  if (unsupported) {
    status = "unsupported";
  } else if (time_limit_reached) {
    status = "timeout";
  } else if (truncated || read_errors > 0 || permission_denied > 0 || parse_errors > 0) {
    status = "partial";
  }
  Json summary = Json::object();
  summary["recordType"] = "summary";
  summary["observedAt"] = now_timestamp(context);
  summary["status"] = status;
  summary["returnedCount"] = returned_count;
  summary["readErrors"] = read_errors;
  summary["permissionDenied"] = permission_denied;
  summary["parseErrors"] = parse_errors;
  summary["truncated"] = truncated;
  summary["timeLimitReached"] = time_limit_reached;
  summary["scope"] = "visible_current_user_and_system";
  summary["enumerationMethod"] = std::string(enumeration_method);
  return write_inventory_value(context, kind, summary);
}

// ---------------------------------------------------------------------------
// Security detections

std::optional<std::string> inventory_file_name(std::string_view text) {
  // "C:\Temp\a.exe" gives "a.exe". Both separators count, whatever system the text came from.
  const std::size_t slash = text.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!is_valid_utf8(name)) return std::nullopt;
  name = trim_unicode_white_space(name);
  // Met when no slash followed the prefix, as in "file:_a.exe"; otherwise the cut above has
  // removed it.
  if (name.starts_with("file:_")) {
    name.remove_prefix(6);
  } else if (name.size() >= 9 && name.starts_with("webfile:_")) {
    name.remove_prefix(9);
  }
  // Removing the prefix can expose white space, so the name is trimmed again before the test for
  // empty.
  name = trim_unicode_white_space(name);
  if (name.empty() || name.size() > 512 || has_control_characters(name)) return std::nullopt;
  return std::string(name);
}

// The order is a contract: read_detection_event and read_detection_source fetch the rendered
// values by their position here, from 0 for the event id to 8 for the source name.
const std::array<std::string_view, kDetectionValues>& detection_paths() {
  static constexpr std::array<std::string_view, kDetectionValues> kPaths = {
      "Event/System/EventID",
      "Event/System/TimeCreated/@SystemTime",
      "Event/EventData/Data[@Name='Threat Name']",
      "Event/EventData/Data[@Name='Severity Name']",
      "Event/EventData/Data[@Name='Action Name']",
      "Event/EventData/Data[@Name='Path']",
      "Event/EventData/Data[@Name='Process Name']",
      "Event/EventData/Data[@Name='Detection Source']",
      "Event/EventData/Data[@Name='Source Name']",
  };
  return kPaths;
}

std::optional<std::string> read_event_text(std::span<const std::uint8_t> buffer, std::size_t used, std::size_t index) {
  const auto value = platform::read_event_variant(buffer, index);
  if (!value || value->type != platform::EventVariantType::string) return std::nullopt;
  // A string value holds an offset into the buffer. One below the end of the value table would
  // read the table itself as text, one at or past used would read bytes that were not rendered,
  // and an odd one is not aligned to UTF-16 units.
  const std::size_t values_end = kDetectionValues * platform::kEventVariantBytes;
  used = std::min(used, buffer.size());
  if (value->value < values_end || value->value >= used || value->value % 2 != 0) return std::nullopt;
  const auto offset = static_cast<std::size_t>(value->value);
  // A text of 4096 units still fits with its NUL; a longer one gives nothing, not a shortened
  // text.
  const std::size_t span = std::min((used - offset) / 2, kEventTextReadUnits);
  std::u16string units;
  for (std::size_t i = 0; i < span; ++i) {
    const auto unit = static_cast<char16_t>(buffer[offset + 2 * i] | (buffer[offset + 2 * i + 1] << 8));
    if (unit == 0) return strict_utf16_to_utf8(units);
    units.push_back(unit);
  }
  return std::nullopt;  // no NUL within reach
}

std::optional<std::string> read_detection_source(std::span<const std::uint8_t> buffer, std::size_t used) {
  // Value 8 is used when value 7 is missing or unreadable.
  if (auto source = read_event_text(buffer, used, 7)) return source;
  return read_event_text(buffer, used, 8);
}

Json build_security_detection(std::uint32_t event_id, std::string threat_name, std::optional<std::string> severity,
                              std::optional<std::string> action, std::optional<std::string> detection_source,
                              const std::optional<std::string>& path, const std::optional<std::string>& process_name,
                              std::string detected_at) {
  Json record = Json::object();
  record["recordType"] = "security_detection";
  record["product"] = "microsoft_defender";
  record["eventId"] = event_id;
  record["threatName"] = std::move(threat_name);
  record["detectedAt"] = std::move(detected_at);
  // Optional members that are missing are left out. Path and process name are cut to their last
  // component, so folders do not reach the record, and a name that cannot be used is left out too.
  if (severity) record["severity"] = std::move(*severity);
  if (action) record["action"] = std::move(*action);
  if (detection_source) record["detectionSource"] = std::move(*detection_source);
  if (path) {
    if (auto name = inventory_file_name(*path)) record["fileName"] = *name;
  }
  if (process_name) {
    if (auto name = inventory_file_name(*process_name)) record["processName"] = *name;
  }
  return record;
}

std::optional<Json> read_detection_event(std::span<const std::uint8_t> buffer, std::size_t used, std::size_t count) {
  if (count != kDetectionValues || used < kDetectionValues * platform::kEventVariantBytes || used > buffer.size()) {
    return std::nullopt;
  }
  const auto id = platform::read_event_variant(buffer, 0);
  if (!id || (id->type != platform::EventVariantType::uint32 && id->type != platform::EventVariantType::uint16) ||
      id->value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  const auto time = platform::read_event_variant(buffer, 1);
  std::optional<std::int64_t> detected_ms;
  if (time && time->type == platform::EventVariantType::file_time) {
    // Earlier times would wrap in the unsigned subtraction below.
    if (time->value < platform::kFileTimeUnixEpoch) return std::nullopt;
    // File times count in units of 100 nanoseconds: 12,345,678 of them after the epoch are 1234
    // ms.
    const std::uint64_t ms = (time->value - platform::kFileTimeUnixEpoch) / 10000;
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    detected_ms = static_cast<std::int64_t>(ms);
  } else if (time && time->type == platform::EventVariantType::string) {
    if (auto text = read_event_text(buffer, used, 1)) detected_ms = parse_rfc3339_ms(*text);
  }
  if (!detected_ms || *detected_ms < 0) return std::nullopt;
  auto detected_at = format_utc_ms(*detected_ms);
  if (!detected_at) return std::nullopt;
  // The threat name is required like the id and the time; the other texts may be missing.
  auto threat = read_event_text(buffer, used, 2);
  if (!threat) return std::nullopt;
  // The arguments do not follow the value order: the detection source, values 7 and 8, comes
  // before the path and process name, values 5 and 6.
  return build_security_detection(static_cast<std::uint32_t>(id->value), std::move(*threat),
                                  read_event_text(buffer, used, 3), read_event_text(buffer, used, 4),
                                  read_detection_source(buffer, used), read_event_text(buffer, used, 5),
                                  read_event_text(buffer, used, 6), std::move(*detected_at));
}

ProcessLister proc_process_lister() { return snapshot_proc; }

// ---------------------------------------------------------------------------
// The run

BundleResult<InventoryResult> collect_windows_inventory(const bundle::JobClock& job,
                                                        const std::shared_ptr<SpoolArea>& area,
                                                        std::uint64_t byte_budget, const InventoryProvider& provider,
                                                        const InventoryEnvironment& environment) {
  // A job with no time left to report fails here, before any spool file is reserved.
  auto left = bundle::job_time_remaining(job, bundle::kCollectionBudgetSeconds);
  if (!left.ok()) return std::move(left).error();
  auto elapsed = bundle::job_elapsed(job);
  if (!elapsed.ok()) return std::move(elapsed).error();
  // This amount is taken off the budget below, so a budget no larger would leave nothing or wrap
  // around.
  if (byte_budget <= kMinByteBudget) return source_error(ErrorCategory::kInvalidInput, "source_limit");
  auto salt = new_filter_salt();
  if (!salt.ok()) return std::move(salt).error();

  InventoryContext context;
  context.budget_ns = std::min(to_ns(left.value()), kMaxInventoryBudgetNs);
  context.salt = salt.value();
  context.job = &job;
  context.start_offset_ns = to_ns(elapsed.value());
  context.wall_clock = environment.wall_clock;
  // The four spools are reserved before any collecting, so a lack of room fails the run at once
  // and not halfway.
  for (auto& output : context.outputs) {
    auto spool = reserve_spool_file(area, kInventorySpoolLimit, byte_budget - kMinByteBudget);
    if (!spool.ok()) return std::move(spool).error();
    output.spool = std::move(spool).value();
  }

  const std::uint64_t step_ns =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(inventory_time_left(context).count()), kMaxStepNs);
  // One deadline for both steps: time the process step uses is gone for the security step.
  const std::uint64_t deadline_ns = job_now_ns(context) + step_ns;
  collect_processes(context, environment.processes, deadline_ns);
  collect_security(context, environment.event_log_dir, deadline_ns);

  int provider_result = 0;
  if (provider) {
    // Rounded down, so 3,500,900,000 ns becomes 3500 ms. The value can be 0; the provider is
    // called all the same.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(inventory_time_left(context)).count();
    provider_result = provider(&inventory_record_sink, &context, static_cast<std::uint32_t>(left_ms));
  }
  (void)inventory_budget_ok(context);
  // The check just before also catches a job that ended after the last write. With an error set,
  // the outputs written so far are given up.
  if (context.first_error) return *context.first_error;

  InventoryResult result;
  for (std::size_t i = 0; i < context.outputs.size(); ++i) {
    // Must come before make_data_entry, which takes over the spool whose size the status reports.
    result.statuses.push_back(output_status(context, i, provider_result));
    InventoryOutput& output = context.outputs[i];
    if (output.spool.written() == 0) continue;
    DataEntryMetadata metadata;
    metadata.path = std::string(kArchivePaths[i]);
    metadata.source_ids = {std::string(kSourceIds[i])};
    metadata.original_format = OriginalFormat::kJsonl;
    // Includes records that were rejected, and one byte for the line feed of each.
    metadata.raw_bytes_read = output.bytes_offered;
    // Counts the summary line as well as the data lines.
    metadata.records = output.lines_written;
    metadata.dropped_records = output.dropped_records;
    metadata.filter_stats = output.filter;
    auto entry = make_data_entry(std::move(output.spool), std::move(metadata), std::string(kSourceIds[i]));
    if (!entry.ok()) return std::move(entry).error();
    result.entries.push_back(std::move(entry).value());
  }
  return result;
}

}  // namespace vx::diagnostics::sources
