#include "diagnostics/sources/inventory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "common/json_writer.h"
#include "diagnostics/sources/test_support.h"
#include "platform/event_log.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;
using namespace std::chrono_literals;

// A context of its own with four spool files, as the run makes it.
struct Writer {
  Writer() {
    context.budget_ns = 5'000'000'000ull;
    context.job = f.job.get();
    for (auto& output : context.outputs) output.spool = reserve_spool_file(f.area, 1048576, 10000000).value();
  }
  int write(int kind, const std::string& text) { return write_inventory_record(context, kind, text.data(), text.size()); }
  JobFixture f;
  InventoryContext context;
};

std::string app(const std::string& name) { return R"({"recordType":"application","name":")" + name + "\"}"; }
std::string summary(const std::string& status, const std::string& extra = "") {
  return R"({"recordType":"summary","status":")" + status + R"(","returnedCount":1)" + extra + "}";
}

TEST(InventoryWriter, RecordRules) {
  {
    Writer w;
    std::string padded = R"({"recordType":"application","name":"a","pad":")";
    padded += std::string(8192 - padded.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), 8192u);
    EXPECT_EQ(w.write(1, padded), 1);
    EXPECT_EQ(w.context.outputs[0].lines_written, 1u);
    EXPECT_EQ(w.write(1, padded + " "), 0);
    EXPECT_EQ(w.context.stop_reason, "oversized_record");
    EXPECT_EQ(w.write(2, R"({"recordType":"service","name":"s"})"), 0);  // the run has stopped
  }
  {
    Writer w;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(w.write(1, app("a" + std::to_string(i))), 1) << i;
    EXPECT_EQ(w.write(1, summary("ok")), 1);
    EXPECT_EQ(w.context.outputs[0].summary_state, SourceState::kOk);
    Writer v;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v.write(1, app("a")), 1);
    EXPECT_EQ(v.write(1, app("a")), 0);
    EXPECT_EQ(v.context.stop_reason, "source_limit");
  }
  {
    Writer w;
    EXPECT_EQ(w.write(1, "not json"), 1);
    EXPECT_EQ(w.write(1, R"({"recordType":"process","name":"p"})"), 1);
    EXPECT_EQ(w.write(3, R"({"recordType":"process","name":""})"), 1);
    EXPECT_EQ(w.write(1, R"({"recordType":"summary","status":"ok"})"), 1);
    EXPECT_EQ(w.context.outputs[0].dropped_records, 3u);
    EXPECT_EQ(w.context.outputs[0].records_offered, 3u);
    EXPECT_EQ(w.context.outputs[0].bytes_offered, 9u + 36 + 39);
    EXPECT_EQ(w.context.outputs[2].dropped_records, 1u);
    EXPECT_FALSE(w.context.outputs[0].summary_state.has_value());
    EXPECT_FALSE(w.context.stop_reason.has_value());
    EXPECT_EQ(w.write(0, app("a")), 0);
    EXPECT_EQ(w.context.stop_reason, "invalid_record");
  }
  {
    Writer w;
    EXPECT_EQ(w.write(1, summary("partial", R"(,"permissionDenied":2,"timeLimitReached":true)")), 1);
    EXPECT_EQ(w.context.outputs[0].summary_state, SourceState::kTruncated);
    EXPECT_EQ(w.context.outputs[0].summary_reason, "timeout");
    EXPECT_EQ(w.write(1, app("late")), 0);
    EXPECT_EQ(w.context.outputs[0].dropped_records, 1u);
    EXPECT_EQ(w.context.stop_reason, "invalid_record");
    EXPECT_EQ(w.write(2, R"({"recordType":"service","name":"s"})"), 0);
  }
  {
    // The summary's counts are read after the filter: one its count rule
    // refuses (past 2^53 - 1, past 64 bits among them) is dropped, so it names
    // no reason, and a "returnedCount" that large leaves no count at all.
    Writer w;
    EXPECT_EQ(w.write(1, summary("partial", R"(,"permissionDenied":18446744073709551616,"readErrors":1)")), 1);
    EXPECT_EQ(w.context.outputs[0].summary_reason, "read_error");
    EXPECT_EQ(w.context.outputs[0].filter.dropped_fields, 1u);
    EXPECT_EQ(w.write(2, R"({"recordType":"summary","status":"ok","returnedCount":18446744073709551616})"), 1);
    EXPECT_EQ(w.context.outputs[1].dropped_records, 1u);
    EXPECT_FALSE(w.context.outputs[1].summary_state.has_value());
  }
  EXPECT_EQ(inventory_record_sink(nullptr, 1, nullptr, 0), 0);
}

TEST(InventoryWriter, PartialSummaryReasons) {
  struct Row {
    std::string members;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {R"("timeLimitReached":true,"permissionDenied":1)", "timeout"},
      {R"("registryStatus":"timeout")", "timeout"},
      {R"("permissionDenied":1,"parseErrors":1)", "permission_denied"},
      {R"("configQueryStatus":"permission_denied")", "permission_denied"},
      {R"("parseErrors":3,"readErrors":1)", "invalid_record"},
      {R"("readErrors":1)", "read_error"},
      {R"("packageManagerStatus":"error")", "read_error"},
      {R"("serviceEnumerationStatus":"unsupported")", "unsupported"},
      {R"("configQueryLimitReached":true)", "source_limit"},
      {R"("truncated":true)", "source_limit"},
      {R"("registryStatus":"ok")", "read_error"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(partial_summary_reason(Json::parse("{" + row.members + "}")), row.reason) << row.members;
  }
}

// One rendered value of a hand-made buffer: null, a number of a type, or a
// text (UTF-16) placed after the variants; `offset` moves a text's start.
struct Value {
  platform::EventVariantType type = platform::EventVariantType::null;
  std::uint64_t number = 0;
  std::u16string text;
  bool terminated = true;
  std::size_t offset = 0;
};
Value null_value() { return {}; }
Value number(platform::EventVariantType type, std::uint64_t n) { return Value{type, n, {}, true, 0}; }
Value text(std::u16string t) { return Value{platform::EventVariantType::string, 0, std::move(t), true, 0}; }

struct Rendered {
  std::vector<std::uint8_t> buffer;
  std::size_t used = 0;
};
Rendered build(const std::vector<Value>& values) {
  Rendered out;
  out.buffer.assign(values.size() * platform::kEventVariantBytes, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    platform::EventVariant variant{values[i].number, 0, values[i].type};
    if (values[i].type == platform::EventVariantType::string) {
      variant.value = out.buffer.size() + values[i].offset;
      out.buffer.resize(out.buffer.size() + values[i].offset, 0);
      for (char16_t unit : values[i].text) {
        out.buffer.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.buffer.push_back(static_cast<std::uint8_t>(unit >> 8));
      }
      if (values[i].terminated) out.buffer.insert(out.buffer.end(), {0, 0});
    }
    platform::write_event_variant(out.buffer, i, variant);
  }
  out.used = out.buffer.size();
  return out;
}

// A detection's nine values: id, time, threat, severity, action, path,
// process, detection source, source name.
std::vector<Value> detection(Value id, Value time, Value threat) {
  return {std::move(id), std::move(time), std::move(threat), null_value(), null_value(), null_value(), null_value(),
          null_value(), null_value()};
}

constexpr std::uint64_t kMayFirst = 133590324305000000ull;  // 2024-05-01T10:20:30.500Z as a file time

TEST(SecurityDetections, RenderedEventsAndTheirRules) {
  using T = platform::EventVariantType;
  auto full = detection(number(T::uint16, 1116), text(u"2024-05-01T18:20:30.5+08:00"), text(u"T"));
  full[6] = text(u"C:\\Windows\\explorer.exe");
  full[5] = text(u"file:_evil.exe");
  full[8] = text(u"Real-Time");
  auto sourced = detection(number(T::uint32, 1117), number(T::file_time, kMayFirst), text(u"T"));
  sourced[7] = text(u"D");
  sourced[8] = text(u"S");
  sourced[5] = text(u"C:\\Users\\x\\Downloads\\a.exe");
  auto long_action = detection(number(T::uint16, 1), number(T::file_time, kMayFirst), text(u"A"));
  long_action[4] = text(std::u16string(4097, u'a'));
  long_action[3] = text(std::u16string(4096, u's'));
  auto odd = detection(number(T::uint16, 1), number(T::file_time, kMayFirst), text(u"A"));
  odd[3] = text(u"x");
  odd[3].offset = 1;
  auto unterminated = detection(number(T::uint16, 1), number(T::file_time, kMayFirst), text(u"A"));
  unterminated.back() = text(u"end");
  unterminated.back().terminated = false;
  struct Row {
    const char* name;
    std::vector<Value> values;
    std::string record;  // empty: an invalid event
  };
  const std::string head = R"({"recordType":"security_detection","product":"microsoft_defender",)";
  const std::vector<Row> rows = {
      {"text time with an offset, the source name, a prefixed path", full,
       head + R"("eventId":1116,"threatName":"T","detectedAt":"2024-05-01T10:20:30.500Z","detectionSource":"Real-Time",)"
              R"("fileName":"evil.exe","processName":"explorer.exe"})"},
      {"file time, a 32-bit id, the detection source first", sourced,
       head + R"("eventId":1117,"threatName":"T","detectedAt":"2024-05-01T10:20:30.500Z","detectionSource":"D",)"
              R"("fileName":"a.exe"})"},
      {"4096 units are a text, 4097 none", long_action,
       head + R"("eventId":1,"threatName":"A","detectedAt":"2024-05-01T10:20:30.500Z","severity":")" +
           std::string(4096, 's') + "\"}"},
      {"a text at an odd offset is absent", odd,
       head + R"("eventId":1,"threatName":"A","detectedAt":"2024-05-01T10:20:30.500Z"})"},
      {"a text without its NUL is absent", unterminated,
       head + R"("eventId":1,"threatName":"A","detectedAt":"2024-05-01T10:20:30.500Z"})"},
      {"no threat name", detection(number(T::uint16, 1116), number(T::file_time, kMayFirst), null_value()), ""},
      {"threat name with an unpaired surrogate",
       detection(number(T::uint16, 1116), number(T::file_time, kMayFirst), text(u"a\xD800")), ""},
      {"text time before 1970", detection(number(T::uint16, 1116), text(u"1969-12-31T23:59:59Z"), text(u"T")), ""},
      {"file time before 1970",
       detection(number(T::uint16, 1116), number(T::file_time, platform::kFileTimeUnixEpoch - 1), text(u"T")), ""},
      {"time of another type", detection(number(T::uint16, 1116), number(T::uint32, 5), text(u"T")), ""},
      {"id as text", detection(text(u"1116"), number(T::file_time, kMayFirst), text(u"T")), ""},
      {"eight values", {number(T::uint16, 1), number(T::file_time, kMayFirst), text(u"T")}, ""},
  };
  for (const auto& row : rows) {
    Rendered rendered = build(row.values);
    auto record = read_detection_event(rendered.buffer, rendered.used, row.values.size());
    if (row.record.empty()) {
      EXPECT_FALSE(record.has_value()) << row.name;
    } else {
      ASSERT_TRUE(record.has_value()) << row.name;
      EXPECT_EQ(json::compact_json(*record), row.record) << row.name;
    }
  }
  Rendered ok = build(full);
  EXPECT_FALSE(read_detection_event(ok.buffer, 143, 9)) << "fewer bytes than nine variants";
  EXPECT_FALSE(read_event_text(ok.buffer, ok.used, 9)) << "no tenth value";
  EXPECT_EQ(read_detection_source(ok.buffer, ok.used), "Real-Time");

  EXPECT_EQ(inventory_file_name("C:\\dir/sub\\ name.exe "), "name.exe");
  EXPECT_EQ(inventory_file_name("webfile:_x"), "x");
  EXPECT_EQ(inventory_file_name("webfile:_"), std::nullopt);
  EXPECT_EQ(inventory_file_name("a/"), std::nullopt);
  EXPECT_EQ(inventory_file_name("a\x01"), std::nullopt);
}

// A snapshot of the given entries, handed out one at a time; `on_read` runs
// as each entry is read.
class ListedProcesses final : public ProcessSnapshot {
 public:
  ListedProcesses(std::vector<ProcessEntry> entries, std::function<void()> on_read)
      : entries_(std::move(entries)), on_read_(std::move(on_read)) {}
  std::optional<ProcessEntry> next() override {
    if (at_ == entries_.size()) return std::nullopt;
    if (on_read_) on_read_();
    return entries_[at_++];
  }
  std::uint64_t read_errors() const override { return 0; }

 private:
  std::vector<ProcessEntry> entries_;
  std::function<void()> on_read_;
  std::size_t at_ = 0;
};

ProcessLister listing_of(std::vector<ProcessEntry> entries, std::function<void()> on_read = {}) {
  return [entries = std::move(entries), on_read = std::move(on_read)] {
    return BundleResult<std::unique_ptr<ProcessSnapshot>>(std::make_unique<ListedProcesses>(entries, on_read));
  };
}

// An event log of its own (no channel unless the test writes one).
struct InventoryRun {
  explicit InventoryRun(InventoryEnvironment env = {}) : environment(std::move(env)) {
    if (!environment.processes) environment.processes = listing_of({{1, 0, "init"}});
    if (environment.event_log_dir.empty()) environment.event_log_dir = events.path();
  }
  BundleResult<InventoryResult> run(const InventoryProvider& provider, std::uint64_t budget = 50331648) {
    return collect_windows_inventory(*f.job, f.area, budget, provider, environment);
  }
  testing::TempDir events{"vx-events"};
  JobFixture f;
  InventoryEnvironment environment;
};

std::string entry_text(InventoryResult& result, const std::string& path) {
  for (auto& entry : result.entries) {
    if (entry.path == path) return test::read_all(*entry.stream);
  }
  return {};
}

int write_text(InventorySink sink, void* context, int kind, const std::string& text) {
  return sink(context, kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SystemInventory, ProviderOutcomes) {
  {
    InventoryRun r;
    auto refused = r.run(nullptr, 524288);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "source_limit");
    EXPECT_TRUE(InventoryRun().run(nullptr, 524289).ok());
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink, void*, std::uint32_t) { return 2; });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->statuses[0], (SourceStatus{"system.applications", SourceState::kUnsupported, 0, "unsupported"}));
    EXPECT_EQ(result->statuses[1], (SourceStatus{"system.services", SourceState::kUnsupported, 0, "unsupported"}));
    EXPECT_EQ(result->statuses[2].status, SourceState::kOk);
    // No malware protection channel in the event log: the channel is not found.
    EXPECT_EQ(result->statuses[3].status, SourceState::kUnsupported);
    EXPECT_EQ(result->statuses[3].reason, "unsupported");
    ASSERT_EQ(result->entries.size(), 2u);
    EXPECT_EQ(result->entries[0].path, "system/processes.jsonl");
    EXPECT_EQ(result->entries[1].metadata->records, 1u);  // the security summary alone
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink, void*, std::uint32_t) { return 3; });
    ASSERT_TRUE(result.ok());
    for (const auto& status : result->statuses) {
      EXPECT_EQ(status.status, SourceState::kReadError) << status.source_id;
      EXPECT_EQ(status.reason, "invalid_record") << status.source_id;
    }
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink sink, void* context, std::uint32_t) {
      write_text(sink, context, 1, R"({"recordType":"application","name":"Editor","version":"1.2","observedAt":"2024-05-01T10:20:30+02:00","publisherKey":"x"})");
      write_text(sink, context, 1, R"({"recordType":"summary","status":"ok","returnedCount":1})");
      write_text(sink, context, 2, R"({"recordType":"service","name":"svc","startupType":"manual"})");
      write_text(sink, context, 2, "{");
      write_text(sink, context, 2, R"({"recordType":"summary","status":"partial","returnedCount":1,"readErrors":1})");
      return 1;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->statuses[0].status, SourceState::kOk);
    EXPECT_EQ(result->statuses[0].reason, std::nullopt);
    const std::string applications = entry_text(result.value(), "system/applications.jsonl");
    EXPECT_EQ(result->statuses[0].bytes, applications.size());
    EXPECT_EQ(result->statuses[1].status, SourceState::kTruncated);
    EXPECT_EQ(result->statuses[1].reason, "invalid_record");
    EXPECT_EQ(applications,
              R"({"recordType":"application","name":"Editor","version":"1.2","observedAt":"2024-05-01T08:20:30.000Z"})"
              "\n"
              R"({"recordType":"summary","status":"ok","returnedCount":1})"
              "\n");
  }
}

TEST(SystemInventory, Processes) {
  // A spawned process appears with the name and pid ps reports.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Gone with the test, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "infinity", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  InventoryRun real(InventoryEnvironment{proc_process_lister(), {}, {}});
  auto result = real.run(nullptr);
  const std::string ps = testing::shell_output("ps -o pid=,comm= -p " + std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(result.ok());
  std::istringstream expected(ps);
  std::uint32_t ps_pid = 0;
  std::string ps_name;
  expected >> ps_pid >> ps_name;
  ASSERT_EQ(ps_pid, static_cast<std::uint32_t>(child));
  bool found = false;
  for (const auto& line : test::lines_of(entry_text(result.value(), "system/processes.jsonl"))) {
    auto record = Json::parse(line);
    if (record["recordType"] == "process" && record["pid"] == ps_pid) {
      EXPECT_EQ(record["name"], ps_name);
      EXPECT_EQ(record["parentPid"], static_cast<std::uint32_t>(::getpid()));
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Over 1000 readable names, one past the limit included: 1000 records and
  // a partial summary; exactly 1000 is complete.
  for (const std::uint32_t count : {1001u, 1005u, 1000u}) {
    std::vector<ProcessEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back({i + 1, 0, "C:\\x\\p.exe"});
    InventoryRun many(InventoryEnvironment{listing_of(entries), {}, {}});
    auto capped = many.run(nullptr);
    ASSERT_TRUE(capped.ok());
    const bool over = count > 1000;
    EXPECT_EQ(capped->statuses[2].status, over ? SourceState::kTruncated : SourceState::kOk) << count;
    EXPECT_EQ(capped->statuses[2].reason, over ? std::optional<std::string>("source_limit") : std::nullopt) << count;
    const auto lines = test::lines_of(entry_text(capped.value(), "system/processes.jsonl"));
    ASSERT_EQ(lines.size(), 1001u) << count;
    EXPECT_EQ(Json::parse(lines[0])["name"], "p.exe");
    auto last = Json::parse(lines.back());
    EXPECT_EQ(last["status"], over ? "partial" : "ok") << count;
    EXPECT_EQ(last["truncated"], over) << count;
    EXPECT_EQ(last["enumerationMethod"], "toolhelp32");
  }

  // An empty or unprintable name is a parse error and is skipped.
  InventoryRun odd(InventoryEnvironment{listing_of({{1, 0, ""}, {2, 0, "a\tb"}, {3, 0, "ok"}}), {}, {}});
  auto skipped = odd.run(nullptr);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->statuses[2].reason, "invalid_record");
  const auto odd_lines = test::lines_of(entry_text(skipped.value(), "system/processes.jsonl"));
  ASSERT_EQ(odd_lines.size(), 2u);
  EXPECT_EQ(Json::parse(odd_lines[1])["parseErrors"], 2);
}

// Entries are read as the walk reaches them, each after the deadline check
// of the record before it: with 1.5 s for processes and detections and
// 400 ms spent reading each entry, three are written, the fourth is read
// and stopped by the deadline, and the rest are never read.
TEST(SystemInventory, ProcessesStopReadingAtTheStepDeadline) {
  InventoryRun r;
  int reads = 0;
  std::vector<ProcessEntry> entries;
  for (std::uint32_t i = 0; i < 10; ++i) entries.push_back({i + 1, 0, "p.exe"});
  r.environment.processes = listing_of(entries, [&] {
    ++reads;
    r.f.clock.advance(400ms);
  });
  auto result = r.run(nullptr);
  ASSERT_TRUE(result.ok()) << result.error().code;
  EXPECT_EQ(reads, 4);
  const auto lines = test::lines_of(entry_text(result.value(), "system/processes.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  auto summary = Json::parse(lines.back());
  EXPECT_EQ(summary["returnedCount"], 3);
  EXPECT_EQ(summary["timeLimitReached"], true);
  EXPECT_EQ(summary["status"], "timeout");
}

// A detection as the malware protection records it, `days` ago.
platform::EventRecord defender_event(std::uint16_t id, int days, std::optional<std::string> threat,
                                     std::string provider = std::string(kDefenderProvider)) {
  platform::EventRecord record;
  record.provider = std::move(provider);
  record.event_id = id;
  record.level = 3;
  record.time_created = platform::file_time_of(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
  if (threat) record.data.emplace_back("Threat Name", *threat);
  record.data.emplace_back("Path", "C:\\Users\\someone\\Downloads\\x.exe");
  return record;
}

TEST(SystemInventory, SecurityDetectionsFromTheEventLog) {
  InventoryRun r;
  const platform::EventLog log(r.environment.event_log_dir);
  auto write = [&](const platform::EventRecord& record) {
    ASSERT_TRUE(log.write(kDefenderChannel, record).ok());
  };
  write(defender_event(1116, 9, "old"));
  write(defender_event(5007, 1, "other id"));
  write(defender_event(1116, 1, "other provider", "Someone Else"));
  write(defender_event(1116, 1, std::nullopt));
  for (int i = 0; i < 70; ++i) write(defender_event(1117, 2, "t" + std::to_string(i)));
  auto deep = defender_event(1116, 1, "deep");
  std::string folders = "C:";
  for (int i = 0; i < 700; ++i) folders += "\\d";
  deep.data.back().second = folders + "\\deep.exe";  // needs a larger render buffer
  write(deep);
  auto result = r.run(nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->statuses[3], (SourceStatus{"system.security", SourceState::kTruncated,
                                               result->statuses[3].bytes, "source_limit"}));
  const auto lines = test::lines_of(entry_text(result.value(), "system/security.jsonl"));
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(Json::parse(lines[0])["threatName"], "deep") << "newest first";
  EXPECT_EQ(Json::parse(lines[0])["fileName"], "deep.exe");
  EXPECT_EQ(Json::parse(lines[1])["threatName"], "t69");
  EXPECT_EQ(Json::parse(lines[1])["fileName"], "x.exe") << "only the path's last component";
  EXPECT_EQ(Json::parse(lines[63])["threatName"], "t7");
  auto last = Json::parse(lines.back());
  EXPECT_EQ(last["truncated"], true);
  EXPECT_EQ(last["returnedCount"], 64);
  EXPECT_EQ(last["enumerationMethod"], "defender_event_log");

  // Events without a threat name only: parse errors, partial, invalid_record.
  InventoryRun nameless;
  const platform::EventLog nameless_log(nameless.environment.event_log_dir);
  ASSERT_TRUE(nameless_log.write(kDefenderChannel, defender_event(1116, 1, std::nullopt)).ok());
  ASSERT_TRUE(nameless_log.write(kDefenderChannel, defender_event(1117, 3, "named")).ok());
  ASSERT_TRUE(nameless_log.write(kDefenderChannel, defender_event(1116, 8, "too old")).ok());
  auto parsed = nameless.run(nullptr);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->statuses[3].reason, "invalid_record");
  auto lines_read = test::lines_of(entry_text(parsed.value(), "system/security.jsonl"));
  ASSERT_EQ(lines_read.size(), 2u);
  auto summary = Json::parse(lines_read.back());
  EXPECT_EQ(summary["parseErrors"], 1);
  EXPECT_EQ(summary["returnedCount"], 1);

  // A damaged record in the log is passed over: the detections around it
  // are still read.
  std::ofstream(nameless.environment.event_log_dir / "Microsoft-Windows-Windows%20Defender%2FOperational.events",
                std::ios::app)
      << "not json\n";
  InventoryRun damaged(InventoryEnvironment{{}, nameless.environment.event_log_dir, {}});
  auto read = damaged.run(nullptr);
  ASSERT_TRUE(read.ok());
  summary = Json::parse(test::lines_of(entry_text(read.value(), "system/security.jsonl")).back());
  EXPECT_EQ(summary["readErrors"], 0);
  EXPECT_EQ(summary["returnedCount"], 1);
}

TEST(SystemInventory, AnEmptyDetectionChannelIsOk) {
  InventoryRun r;
  const platform::EventLog log(r.environment.event_log_dir);
  ASSERT_TRUE(log.write(kDefenderChannel, defender_event(5001, 0, "not a detection")).ok());
  auto none = r.run(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->statuses[3].status, SourceState::kOk);
  auto summary = Json::parse(entry_text(none.value(), "system/security.jsonl"));
  EXPECT_EQ(summary["status"], "ok");
  EXPECT_EQ(summary["returnedCount"], 0);
}

TEST(SystemInventory, TimeBudgets) {
  for (int left_seconds : {30, 1}) {
    InventoryRun r;
    r.f.clock.advance(std::chrono::seconds(45 - left_seconds));
    std::uint32_t given = 0;
    auto result = r.run([&](InventorySink, void*, std::uint32_t limit) {
      given = limit;
      return 0;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(given, left_seconds >= 5 ? 5000u : 1000u) << left_seconds;
  }
  // A provider that outlasts the budget: the outputs without a summary time out.
  InventoryRun slow;
  auto result = slow.run([&](InventorySink, void*, std::uint32_t) {
    slow.f.clock.advance(std::chrono::seconds(6));
    return 0;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->statuses[0], (SourceStatus{"system.applications", SourceState::kTimeout, 0, "timeout"}));
  EXPECT_EQ(result->statuses[2].status, SourceState::kOk);
  // Cancelled meanwhile: the run fails.
  InventoryRun cancelled;
  auto failed = cancelled.run([&](InventorySink sink, void* context, std::uint32_t) {
    cancelled.f.job->cancel();
    return write_text(sink, context, 1, R"({"recordType":"application","name":"x"})");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "cancelled");
}

}  // namespace
}  // namespace vx::diagnostics::sources
