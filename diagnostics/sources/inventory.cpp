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

namespace vx::diagnostics::sources {
namespace {

constexpr std::uint64_t kMaxInventoryBudgetNs = 5'000'000'000ull;
constexpr std::uint64_t kMaxStepNs = 1'500'000'000ull;
constexpr std::uint64_t kMinByteBudget = 524288;
constexpr std::array<std::uint64_t, 4> kRecordLimits = {1000, 2000, 1000, 64};
constexpr std::array<std::string_view, 4> kSourceIds = {"system.applications", "system.services", "system.processes",
                                                       "system.security"};
constexpr std::array<std::string_view, 4> kArchivePaths = {"system/applications.jsonl", "system/services.jsonl",
                                                           "system/processes.jsonl", "system/security.jsonl"};
constexpr std::size_t kMaxProcessRecords = 1000;
constexpr std::size_t kMaxDetections = 64;
constexpr std::chrono::milliseconds kEventWait{50};
constexpr std::uint64_t kFileTimeEpoch = 116444736000000000ull;  // 1970-01-01 in 100-ns units since 1601
constexpr std::size_t kMaxEventTextUnits = 4096;
constexpr std::uint64_t kSevenDaysMs = 604800000ull;
constexpr std::uint64_t kStoreTailBytes = 1048576;
constexpr std::array<std::string_view, 7> kStatusFields = {"registryStatus",      "packageManagerStatus",
                                                           "serviceEnumerationStatus", "configQueryStatus",
                                                           "launchdSystemStatus", "launchdUserStatus",
                                                           "launchdGuiStatus"};

std::uint64_t to_ns(bundle::MonoTime t) { return t.seconds * 1000000000ull + t.nanos; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool data_type_of(int kind, std::string_view type) {
  switch (kind) {
    case kApplicationsOutput: return type == "application";
    case kServicesOutput: return type == "service" || type == "service_config";
    case kProcessesOutput: return type == "process";
    case kSecurityOutput: return type == "security_detection";
    default: return false;
  }
}

int stop(InventoryContext& context, std::string reason) {
  context.stop_reason = std::move(reason);
  context.stop_state = SourceState::kTruncated;
  return 0;
}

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

// A text value as the event log renders it: cut at a NUL, absent beyond
// 4096 UTF-16 units.
std::optional<std::string> event_text(const Json& values, const char* name) {
  auto it = values.find(name);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += decode_utf8_at(text, pos) > 0xFFFF ? 2 : 1;
  if (units > kMaxEventTextUnits) return std::nullopt;
  return text;
}

std::optional<std::int64_t> event_time_ms(const Json& values) {
  auto it = values.find("systemTime");
  if (it == values.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const std::uint64_t file_time = it->get<std::uint64_t>();
    if (file_time < kFileTimeEpoch) return std::nullopt;
    const std::uint64_t since_1970 = file_time - kFileTimeEpoch;
    const std::uint64_t ms = since_1970 / 10000;
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(ms);
  }
  if (it->is_string()) return parse_rfc3339_ms(it->get_ref<const std::string&>());
  return std::nullopt;
}

class FileSecurityEvents final : public SecurityEventSource {
 public:
  explicit FileSecurityEvents(std::filesystem::path store) : store_(std::move(store)) {}

  Open open_query() override {
    const int fd = ::open(store_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Open::kChannelNotFound;
      return errno == EACCES || errno == EPERM ? Open::kDenied : Open::kError;
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Open::kError;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > kStoreTailBytes ? size - kStoreTailBytes : 0;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    // A window that begins inside a line drops that line.
    std::size_t first = 0;
    if (start > 0) first = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
    for (std::size_t pos = first; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) lines_.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    next_ = lines_.size();
    return Open::kOpened;
  }

  FetchedEvent next_event(std::chrono::milliseconds) override {
    while (next_ > 0) {
      const std::string& line = lines_[--next_];
      auto values = parse_object(line);
      if (!values) return FetchedEvent{FetchedEvent::Status::kRenderInvalid, {}};
      auto id = values->find("eventId");
      if (id != values->end() && id->is_number_unsigned() && id->get<std::uint64_t>() != 1116 &&
          id->get<std::uint64_t>() != 1117) {
        continue;
      }
      if (auto when = event_time_ms(*values); when && *when + static_cast<std::int64_t>(kSevenDaysMs) < now_ms_) {
        continue;
      }
      return FetchedEvent{FetchedEvent::Status::kEvent, std::move(*values)};
    }
    return FetchedEvent{FetchedEvent::Status::kNoMoreItems, {}};
  }

 private:
  std::filesystem::path store_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::int64_t now_ms_ = 0;
};

BundleResult<ProcessListing> list_proc() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return bundle::os_error(errno);
  ProcessListing listing;
  std::vector<std::uint32_t> pids;
  while (dirent* entry = ::readdir(proc)) {
    if (const auto pid = parse_decimal<std::uint32_t>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(proc);
  auto read_small = [](const std::string& path, std::string& out) -> int {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd file(fd);
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    out.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  };
  for (std::uint32_t pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat, comm;
    int err = read_small(base + "/stat", stat);
    if (err == 0) err = read_small(base + "/comm", comm);
    if (err == ENOENT || err == ESRCH) continue;  // ended meanwhile
    if (err != 0) {
      ++listing.read_errors;
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold anything, so the fields
    // after it are found from its last parenthesis.
    const std::size_t close = stat.rfind(')');
    std::uint32_t parent = 0;
    bool parsed = false;
    if (close != std::string::npos && close + 4 < stat.size()) {
      const char* p = stat.data() + close + 4;  // ") S " then ppid
      auto [end, ec] = std::from_chars(p, stat.data() + stat.size(), parent);
      parsed = ec == std::errc() && end != p;
    }
    if (!parsed) {
      ++listing.read_errors;
      continue;
    }
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    listing.entries.push_back(ProcessEntry{pid, parent, std::move(comm)});
  }
  return listing;
}

bool has_control(std::string_view text) { return has_control_characters(text); }

struct StepCounts {
  std::uint64_t returned = 0, read_errors = 0, permission_denied = 0, parse_errors = 0;
  bool truncated = false, time_limit = false, unsupported = false;
};

std::uint64_t job_now_ns(const InventoryContext& context) { return elapsed_ns(context).value_or(0); }

void collect_processes(InventoryContext& context, const ProcessLister& lister, std::uint64_t deadline_ns) {
  StepCounts counts;
  auto listing = lister ? lister() : list_proc();
  if (!listing.ok()) {
    counts.read_errors = 1;
  } else {
    counts.read_errors = listing->read_errors;
    const auto& entries = listing->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (job_now_ns(context) >= deadline_ns) {
        counts.time_limit = true;
        break;
      }
      if (!inventory_budget_ok(context)) break;
      if (counts.returned >= kMaxProcessRecords) {
        counts.truncated = true;
        break;
      }
      const ProcessEntry& entry = entries[i];
      std::optional<std::string> name;
      if (!entry.name.empty() && entry.name.find('\0') == std::string::npos && is_valid_utf8(entry.name) &&
          !has_control(entry.name)) {
        name = inventory_file_name(entry.name);
      }
      if (!name) {
        ++counts.parse_errors;
        continue;
      }
      Json record = Json::object();
      record["recordType"] = "process";
      record["observedAt"] = now_timestamp(context);
      record["name"] = *name;
      record["pid"] = entry.pid;
      record["parentPid"] = entry.parent_pid;
      if (write_inventory_value(context, kProcessesOutput, record) == 0) break;
      ++counts.returned;
    }
  }
  write_inventory_summary(context, kProcessesOutput, "toolhelp32", counts.returned, counts.read_errors, 0,
                          counts.parse_errors, counts.truncated, counts.time_limit, false);
}

void collect_security(InventoryContext& context, SecurityEventSource* source, std::uint64_t deadline_ns) {
  StepCounts counts;
  auto finish = [&] {
    write_inventory_summary(context, kSecurityOutput, "defender_event_log", counts.returned, counts.read_errors,
                            counts.permission_denied, counts.parse_errors, counts.truncated, counts.time_limit,
                            counts.unsupported);
  };
  if (job_now_ns(context) >= deadline_ns || !inventory_budget_ok(context)) {
    counts.time_limit = true;
    return finish();
  }
  const auto opened = source ? source->open_query() : SecurityEventSource::Open::kChannelNotFound;
  switch (opened) {
    case SecurityEventSource::Open::kChannelNotFound: counts.unsupported = true; return finish();
    case SecurityEventSource::Open::kDenied: counts.permission_denied = 1; return finish();
    case SecurityEventSource::Open::kError: counts.read_errors = 1; return finish();
    case SecurityEventSource::Open::kOpened: break;
  }
  for (;;) {
    if (job_now_ns(context) >= deadline_ns) {
      counts.time_limit = true;
      break;
    }
    if (!inventory_budget_ok(context)) break;
    FetchedEvent event = source->next_event(kEventWait);
    using Status = FetchedEvent::Status;
    if (event.status == Status::kNoMoreItems) break;
    if (event.status == Status::kTimeout) {
      counts.time_limit = true;
      break;
    }
    if (event.status == Status::kFetchError) {
      ++counts.read_errors;
      break;
    }
    if (counts.returned >= kMaxDetections) {
      counts.truncated = true;
      break;
    }
    if (event.status == Status::kRenderDenied) {
      ++counts.permission_denied;
      continue;
    }
    if (event.status == Status::kRenderError) {
      ++counts.read_errors;
      continue;
    }
    auto record = event.status == Status::kEvent ? render_security_detection(event.values) : std::nullopt;
    if (!record) {
      ++counts.parse_errors;
      continue;
    }
    if (write_inventory_value(context, kSecurityOutput, *record) == 0) break;
    ++counts.returned;
  }
  finish();
}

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
  if (now < context.start_offset_ns) {
    context.first_error = source_error(ErrorCategory::kInvalidData, "clock_regressed");
    return false;
  }
  if (now - context.start_offset_ns >= context.budget_ns) {
    context.stop_reason = "timeout";
    context.stop_state = SourceState::kTimeout;
    return false;
  }
  return !context.stop_state.has_value();
}

std::chrono::nanoseconds inventory_time_left(const InventoryContext& context) {
  auto now = elapsed_ns(context);
  if (!now || *now < context.start_offset_ns) return std::chrono::nanoseconds::zero();
  const std::uint64_t used = *now - context.start_offset_ns;
  if (used >= context.budget_ns) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(context.budget_ns - used));
}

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

int write_inventory_record(InventoryContext& context, int kind, const char* record, std::size_t length) {
  if (!inventory_budget_ok(context)) return 0;
  if (kind < 1 || kind > 4) return stop(context, "invalid_record");
  if (length > kMaxInventoryRecord) return stop(context, "oversized_record");
  if (record == nullptr) return stop(context, "invalid_record");
  InventoryOutput& output = context.outputs[static_cast<std::size_t>(kind - 1)];
  if (output.summary_state) {
    ++output.dropped_records;
    return stop(context, "invalid_record");
  }
  ++output.records_offered;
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
    if (output.data_records >= kRecordLimits[static_cast<std::size_t>(kind - 1)]) {
      return stop(context, "source_limit");
    }
    filtered = privacy_filter_record(context.salt, std::move(*value), *inventory_policy(type_name));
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
    if (written.error().category == ErrorCategory::kFileTooLarge) return stop(context, "output_limit");
    context.first_error = written.error();
    return 0;
  }
  ++output.lines_written;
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
  try {
    return write_inventory_record(inventory, kind, reinterpret_cast<const char*>(record), length);
  } catch (...) {
    inventory.first_error = source_error(ErrorCategory::kOther, "collector_panicked");
    return 0;
  }
}

int write_inventory_value(InventoryContext& context, int kind, const Json& record) {
  std::string text;
  text.reserve(128);
  json::append_json_value(text, record);
  return write_inventory_record(context, kind, text.data(), text.size());
}

int write_inventory_summary(InventoryContext& context, int kind, std::string_view enumeration_method,
                            std::uint64_t returned_count, std::uint64_t read_errors, std::uint64_t permission_denied,
                            std::uint64_t parse_errors, bool truncated, bool time_limit_reached, bool unsupported) {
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
  const std::size_t slash = text.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!is_valid_utf8(name)) return std::nullopt;
  name = trim_unicode_white_space(name);
  if (name.starts_with("file:_")) {
    name.remove_prefix(6);
  } else if (name.size() >= 9 && name.starts_with("webfile:_")) {
    name.remove_prefix(9);
  }
  name = trim_unicode_white_space(name);
  if (name.empty() || name.size() > 512 || has_control_characters(name)) return std::nullopt;
  return std::string(name);
}

std::optional<Json> render_security_detection(const Json& values) {
  if (!values.is_object()) return std::nullopt;
  auto id = values.find("eventId");
  if (id == values.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  auto when = event_time_ms(values);
  if (!when || *when < 0) return std::nullopt;
  auto detected = format_utc_ms(*when);
  if (!detected) return std::nullopt;
  auto threat = event_text(values, "threatName");
  if (!threat) return std::nullopt;
  Json record = Json::object();
  record["recordType"] = "security_detection";
  record["product"] = "microsoft_defender";
  record["eventId"] = id->get<std::uint64_t>();
  record["threatName"] = *threat;
  record["detectedAt"] = *detected;
  if (auto severity = event_text(values, "severityName")) record["severity"] = *severity;
  if (auto action = event_text(values, "actionName")) record["action"] = *action;
  auto source = event_text(values, "detectionSource");
  if (!source) source = event_text(values, "sourceName");
  if (source) record["detectionSource"] = *source;
  if (auto path = event_text(values, "path")) {
    if (auto name = inventory_file_name(*path)) record["fileName"] = *name;
  }
  if (auto process = event_text(values, "processName")) {
    if (auto name = inventory_file_name(*process)) record["processName"] = *name;
  }
  return record;
}

std::unique_ptr<SecurityEventSource> file_security_event_source(std::filesystem::path store) {
  return std::make_unique<FileSecurityEvents>(std::move(store));
}

std::filesystem::path security_event_store_path(const std::filesystem::path& app_data_root) {
  return app_data_root / "diagnostics" / "security-events.jsonl";
}

ProcessLister proc_process_lister() { return list_proc; }

// ---------------------------------------------------------------------------
// The run

BundleResult<InventoryResult> collect_windows_inventory(const bundle::JobClock& job,
                                                        const std::shared_ptr<SpoolArea>& area,
                                                        std::uint64_t byte_budget, const InventoryProvider& provider,
                                                        const InventoryEnvironment& environment) {
  auto left = bundle::job_time_remaining(job, bundle::kCollectionBudgetSeconds);
  if (!left.ok()) return std::move(left).error();
  auto elapsed = bundle::job_elapsed(job);
  if (!elapsed.ok()) return std::move(elapsed).error();
  if (byte_budget <= kMinByteBudget) return source_error(ErrorCategory::kInvalidInput, "source_limit");
  auto salt = new_filter_salt();
  if (!salt.ok()) return std::move(salt).error();

  InventoryContext context;
  context.budget_ns = std::min(to_ns(left.value()), kMaxInventoryBudgetNs);
  context.salt = salt.value();
  context.job = &job;
  context.start_offset_ns = to_ns(elapsed.value());
  context.wall_clock = environment.wall_clock;
  for (auto& output : context.outputs) {
    auto spool = reserve_spool_file(area, kInventorySpoolLimit, byte_budget - kMinByteBudget);
    if (!spool.ok()) return std::move(spool).error();
    output.spool = std::move(spool).value();
  }

  const std::uint64_t step_ns =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(inventory_time_left(context).count()), kMaxStepNs);
  const std::uint64_t deadline_ns = job_now_ns(context) + step_ns;
  collect_processes(context, environment.processes, deadline_ns);
  collect_security(context, environment.security.get(), deadline_ns);

  int provider_result = 0;
  if (provider) {
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(inventory_time_left(context)).count();
    provider_result = provider(&inventory_record_sink, &context, static_cast<std::uint32_t>(left_ms));
  }
  (void)inventory_budget_ok(context);
  if (context.first_error) return *context.first_error;

  InventoryResult result;
  for (std::size_t i = 0; i < context.outputs.size(); ++i) {
    result.statuses.push_back(output_status(context, i, provider_result));
    InventoryOutput& output = context.outputs[i];
    if (output.spool.written() == 0) continue;
    DataEntryMetadata metadata;
    metadata.path = std::string(kArchivePaths[i]);
    metadata.source_ids = {std::string(kSourceIds[i])};
    metadata.original_format = OriginalFormat::kJsonl;
    metadata.raw_bytes_read = output.bytes_offered;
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
