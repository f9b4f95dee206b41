// Whole jobs through the service with a scripted collector thread: start,
// completion and publishing (checked by 7z, py7zr and jq), progress, cancel,
// every failure path and its code, the rename back-off, scopes, broken
// locks, and the settlement of a job that a previous run left unfinished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.h"
#include "diagnostics/bundle/collector.h"
#include "diagnostics/bundle/internal/service_core.h"
#include "diagnostics/bundle/manifest.h"
#include "diagnostics/bundle/test_support.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::bundle {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kLogPath = "sessions/app/" + kSession + "/app.jsonl";

// A one-way gate a collector script waits at.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    vx::testing::wait_within_limit(changed_, lock, [&] { return open_; }, "`open_`");
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class Harness {
 public:
  using Script = test::ScriptedCollector::Script;
  Harness() = default;
  ~Harness() {
    gate.open();
    if (service) wait_until_idle(*service, 120s);
    service.reset();
    collector.reset();
  }

  // The usual answer: every source ok, one session and one log entry.
  BundleInput good_input(std::size_t log_bytes = 60000) {
    auto input = test::make_input(sources, {{kLogPath, "app.file-log", test::log_text(log_bytes)}});
    input.sessions = {{"app", kSession}};
    input.coverage[0].bytes = log_bytes;
    input.coverage[1] = SourceStatus{"vpn.flow", SourceState::kNotFound, 0, "not_collected"};
    return input;
  }
  Script answer_good() {
    return [this](CollectorRequest&) -> std::optional<CollectorAnswer> { return good_input(); };
  }
  Script hold_then(Script then) {
    return [this, then](CollectorRequest& request) {
      held = true;
      gate.wait();
      return then(request);
    };
  }

  void make(Script script, const std::function<void(BundleCollectorOptions&)>& adjust = {}) {
    auto [sender, receiver] = make_collector_queue();
    busy = std::make_shared<std::atomic<bool>>(false);
    collector = std::make_unique<test::ScriptedCollector>(std::move(receiver), busy, std::move(script));
    BundleCollectorOptions options = test::test_collector_options(root(), sources, std::move(sender), busy);
    options.hooks.clock = time.function();
    options.hooks.wall_clock = [this] { return wall; };
    if (adjust) adjust(options);
    auto created = create_bundle_collector(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().code;
    service = std::move(created).value();
  }

  BundleResult<StartOutcome> start(const std::shared_ptr<StartScope>& scope = nullptr) {
    return start_bundle_job(*service, scope);
  }
  Snapshot snapshot() { return read_bundle_snapshot(*service).value(); }
  void wait_idle() { ASSERT_TRUE(wait_until_idle(*service, 120s)); }
  void wait_held() {
    vx::testing::wait_until_within_limit([&] { return held.load(); }, "`held`");
  }
  std::filesystem::path root() const { return dir.path() / "bundle"; }
  std::filesystem::path published() const { return root() / "exports" / "diagnostics-latest.7z"; }
  std::string stored() const {
    std::ifstream in(root() / "task-state.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A job that ran and ended: its snapshot.
  Snapshot run_job() {
    auto started = start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().code);
    EXPECT_TRUE(wait_until_idle(*service, 120s));
    return snapshot();
  }

  testing::TempDir dir{"vx-collector"};
  test::FakeClock time;
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1718100000000)};
  std::vector<std::string> sources = {"app.file-log", "vpn.flow"};
  CollectorBusyFlag busy;
  Gate gate;
  std::atomic<bool> held{false};
  std::unique_ptr<test::ScriptedCollector> collector;
  std::shared_ptr<BundleCollectorService> service;
};

TEST(BundleCollector, JobCompletesAndPublishesAnArchiveOutsideReadersAccept) {
  Harness h;
  h.make(h.answer_good());
  auto started = h.start();
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_TRUE(started->started);
  ASSERT_TRUE(started->snapshot.job.has_value());
  h.wait_idle();

  const Snapshot s = h.snapshot();
  ASSERT_TRUE(s.job.has_value());
  ASSERT_EQ(s.job->phase, JobPhase::kCompleted) << (s.job->error ? s.job->error->code : "");
  EXPECT_EQ(s.job->progress, 1.0);
  ASSERT_TRUE(s.completion.has_value());
  EXPECT_EQ(s.completion->job_id, s.job->job_id);
  const ArchiveResult& result = *s.job->result;
  EXPECT_EQ(s.last_valid_archive, result);
  EXPECT_EQ(result.bytes, std::filesystem::file_size(h.published()));
  EXPECT_EQ(result.collected_at, 1718100000000u);
  EXPECT_EQ(result.completeness, Completeness::kPartial);
  EXPECT_EQ(result.missing, (std::vector<MissingSource>{{"vpn.flow", "not_found"}}));
  EXPECT_EQ(result.archive_handle, "latest:" + result.bundle_id);
  EXPECT_EQ(s.job->sources[1], (SourceStatus{"vpn.flow", SourceState::kNotFound, 0, "not_collected"}));
  EXPECT_TRUE(std::filesystem::is_empty(h.root() / "work"));
  EXPECT_TRUE(acquire_archive_lock(*BundleRoot::prepare(h.root()).value()).ok());

  auto jq = test::run_tool("/usr/bin/jq", {"-r", ".job.phase + \" \" + .completion.bundleId",
                                           (h.root() / "task-state.json").string()});
  EXPECT_EQ(jq.standard_output, "completed " + result.bundle_id + "\n");

  const std::string pw = std::string(test::test_password()->text());
  auto tested = test::run_tool(test::seven_zip(), {"t", "-p" + pw, h.published().string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  // py7zr reads the collector's entries and their digests match the manifest.
  auto py = test::run_tool(
      test::kPython,
      {"-c",
       "import sys, json, hashlib, py7zr\n"
       "with py7zr.SevenZipFile(sys.argv[1], 'r', password=sys.argv[2]) as z:\n"
       "    names = z.getnames()\n"
       "    data = {n: b.read() for n, b in z.readall().items()}\n"
       "m = json.loads(data['manifest.json'])\n"
       "assert names[-1] == 'manifest.json', names\n"
       "assert [e['path'] for e in m['entries']] == names[:-1], names\n"
       "for e in m['entries']:\n"
       "    assert hashlib.sha256(data[e['path']]).hexdigest() == e['sha256'], e\n"
       "    assert len(data[e['path']]) == e['bytes']\n"
       "assert 'relations.json' not in names\n"
       "print(m['bundleId'], m['jobId'], m['collectedAt'], m['incidentAt'], m['clockTrusted'], list(m))\n"
       "print(data['summary.json'].decode())\n"
       "print(data['collection/status.json'].decode())\n",
       h.published().string(), pw});
  ASSERT_EQ(py.exit_code, 0) << py.standard_error;
  std::istringstream lines(py.standard_output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, result.bundle_id + " " + s.job->job_id +
                      " 1718100000000 None False ['schemaVersion', 'collectorVersion', 'bundleId', 'jobId', "
                      "'identity', 'collectedAt', 'incidentAt', 'clockTrusted', 'privacyVersion', 'filterVersion', "
                      "'authorization', 'sources', 'sessions', 'entries', 'entryMetadata']");
  std::getline(lines, line);
  EXPECT_EQ(line, R"({"completeness":"partial","missing":[{"sourceId":"vpn.flow","reason":"not_found"}],"lastFailure":null})");
  std::getline(lines, line);
  EXPECT_EQ(line, write_sources_json(h.good_input().coverage));

  // The lease of this bundle holds the lock: no job starts meanwhile.
  auto hold = check_archive_lease(*h.service, result.bundle_id);
  ASSERT_TRUE(hold.ok()) << hold.error().code;
  EXPECT_EQ(h.start().error().code, "archive_busy");
  hold->lock.release();
  auto again = check_archive_lease(*h.service, "22223333-4444-4555-8666-777788889999");
  EXPECT_EQ(again.error().code, "archive_replaced");
}

TEST(BundleCollector, ProgressMovesInMemoryWhileTheFileKeepsThePhaseEntry) {
  Harness h;
  Gate entry_gate;
  std::atomic<bool> in_second{false};
  h.make([&](CollectorRequest&) -> std::optional<CollectorAnswer> {
    auto input = test::make_input(h.sources, {{"a.jsonl", "app.file-log", "first"}, {"b.jsonl", "app.file-log", "second"}});
    input.sessions = {{"app", kSession}};
    input.relations = {{kSession, kSession, kSession}};
    input.entries[0].metadata = DataEntryMetadata{"a.jsonl", {"app.file-log"}, OriginalFormat::kJsonl, kSession};
    auto* second = static_cast<test::MemoryStream*>(input.entries[1].stream.get());
    second->on_read = [&](std::size_t) {
      in_second = true;
      entry_gate.wait();
      return BundleStatus{};
    };
    return input;
  });
  ASSERT_TRUE(h.start().ok());
  vx::testing::wait_until_within_limit([&] { return in_second.load(); }, "`in_second`");
  const Snapshot during = h.snapshot();
  EXPECT_EQ(during.job->phase, JobPhase::kPackaging);
  EXPECT_DOUBLE_EQ(*during.job->progress, 0.6);
  auto stored = read_snapshot_json(h.stored());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->job->phase, JobPhase::kPackaging);
  EXPECT_EQ(stored->job->progress, 0.45);
  entry_gate.open();
  h.wait_idle();
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kCompleted);
  // With relations the archive carries "relations.json" after the summary.
  UniqueFd fd(::open(h.published().c_str(), O_RDONLY | O_CLOEXEC));
  auto archive = open_bounded_archive(fd.get(), kBundleArchiveLimits, test::test_password(), {});
  ASSERT_TRUE(archive.ok());
  std::vector<std::string> names;
  for (const auto& entry : archive->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"collection/status.json", "summary.json", "relations.json", "a.jsonl",
                                             "b.jsonl", "manifest.json"}));
}

TEST(BundleCollector, StartWhileRunningAndCancel) {
  Harness h;
  h.make(h.hold_then(h.answer_good()));
  auto first = h.start();
  ASSERT_TRUE(first.ok());
  h.wait_held();
  const std::string job_id = first->snapshot.job->job_id;
  const auto revision = h.snapshot().revision;

  auto second = h.start();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->started);
  EXPECT_EQ(second->snapshot.job->job_id, job_id);
  EXPECT_EQ(second->snapshot.revision, revision);

  std::string upper = job_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {upper, std::string("11112222-3333-4444-8555-666677778888")}) {
    auto refused = cancel_bundle_job(*h.service, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "stale_job");
    EXPECT_EQ(refused.error().category, ErrorCategory::kInvalidInput);
  }
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kCollecting);
  // The running job holds the archive lock: no lease meanwhile.
  EXPECT_EQ(check_archive_lease(*h.service, job_id).error().code, "archive_busy");

  ASSERT_TRUE(cancel_bundle_job(*h.service, job_id).ok());
  h.wait_idle();
  Snapshot s = h.snapshot();
  EXPECT_EQ(s.job->phase, JobPhase::kCancelled);
  EXPECT_EQ(s.job->error->code, "cancelled");
  EXPECT_EQ(s.job->sources[0].status, SourceState::kCancelled);
  EXPECT_EQ(s.last_failure->code, FailureCode::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(h.published()));

  // The collector still works for the abandoned job.
  auto busy = h.start();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "collector_busy");
  EXPECT_EQ(busy.error().category, ErrorCategory::kWouldBlock);
}

// Each row: how the collector answers, and the failure code the job ends with.
TEST(BundleCollector, CollectionFailuresEndTheJobWithTheirCode) {
  struct Row {
    const char* name;
    std::function<std::optional<CollectorAnswer>()> answer;
    const char* code;
    JobPhase phase;
  };
  const std::vector<Row> rows = {
      {"closed without answer", [] { return std::nullopt; }, "generation_failed", JobPhase::kFailed},
      {"would block", [] { return CollectorAnswer(bundle_error(ErrorCategory::kWouldBlock, "x")); }, "collector_busy",
       JobPhase::kFailed},
      {"timed out", [] { return CollectorAnswer(bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded")); },
       "deadline_exceeded", JobPhase::kFailed},
      {"interrupted", [] { return CollectorAnswer(bundle_error(ErrorCategory::kInterrupted, "cancelled")); },
       "cancelled", JobPhase::kCancelled},
      {"panicked", [] { return CollectorAnswer(bundle_error(ErrorCategory::kOther, "collector_panicked")); },
       "generation_failed", JobPhase::kFailed},
  };
  for (const auto& row : rows) {
    Harness h;
    h.make([&](CollectorRequest&) { return row.answer(); });
    const Snapshot s = h.run_job();
    EXPECT_EQ(s.job->phase, row.phase) << row.name;
    EXPECT_EQ(s.job->error->code, row.code) << row.name;
    EXPECT_FALSE(h.busy->load()) << row.name;
  }
}

TEST(BundleCollector, ClosedCollectorQueueEndsTheJobAsCollectorBusy) {
  Harness h;
  h.make(h.answer_good(), [](BundleCollectorOptions& o) {
    auto [sender, receiver] = make_collector_queue();
    o.collector_queue = sender;  // its receiver goes away at once
  });
  const Snapshot s = h.run_job();
  EXPECT_EQ(s.job->error->code, "collector_busy");
  EXPECT_FALSE(h.busy->load());
}

TEST(BundleCollector, CollectorThatNeverAnswersMeetsTheDeadline) {
  Harness h;
  h.make(h.hold_then(h.answer_good()));
  ASSERT_TRUE(h.start().ok());
  h.wait_held();
  h.time.advance(44s);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kCollecting);
  h.time.advance(1s);
  h.wait_idle();
  EXPECT_EQ(h.snapshot().job->error->code, "deadline_exceeded");
}

TEST(BundleCollector, PackagingFailures) {
  struct Row {
    const char* name;
    std::function<void(Harness&, BundleInput&)> change;
    const char* code;
  };
  const std::vector<Row> rows = {
      {"input breaks a rule", [](Harness&, BundleInput& in) { in.identity.platform = "win"; }, "generation_failed"},
      {"wall clock at the epoch",
       [](Harness& h, BundleInput&) { h.wall = std::chrono::system_clock::time_point{}; }, "generation_failed"},
      {"entry stream fails",
       [](Harness&, BundleInput& in) {
         static_cast<test::MemoryStream*>(in.entries[0].stream.get())->on_read = [](std::size_t) {
           return BundleStatus(os_error(EACCES));
         };
       },
       "permission_denied"},
      {"cancelled while packaging",
       [](Harness& h, BundleInput& in) {
         static_cast<test::MemoryStream*>(in.entries[0].stream.get())->on_read = [&h](std::size_t) {
           auto s = read_bundle_snapshot(*h.service);
           if (s.ok()) (void)cancel_bundle_job(*h.service, s->job->job_id);
           return BundleStatus{};
         };
       },
       "cancelled"},
      {"budget spent while packaging",
       [](Harness& h, BundleInput& in) {
         static_cast<test::MemoryStream*>(in.entries[0].stream.get())->on_read = [&h](std::size_t) {
           h.time.advance(45s);
           return BundleStatus{};
         };
       },
       "deadline_exceeded"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.make([&](CollectorRequest&) -> std::optional<CollectorAnswer> {
      auto input = h.good_input(9000);
      row.change(h, input);
      return input;
    });
    const Snapshot s = h.run_job();
    ASSERT_TRUE(s.job->error.has_value()) << row.name;
    EXPECT_EQ(s.job->error->code, row.code) << row.name;
    EXPECT_FALSE(std::filesystem::exists(h.published())) << row.name;
    EXPECT_TRUE(std::filesystem::is_empty(h.root() / "work")) << row.name;
  }
}

// 20 sources with ids of 64 characters: entry metadata naming all of them
// makes a large manifest quickly.
std::vector<std::string> long_sources() {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(std::string(62, 's') + std::to_string(10 + i));
  return ids;
}

// An input whose manifest is exactly `size` bytes: entries for the bulk,
// sessions for the rest, the identity for the last bytes.
BundleInput manifest_sized(const std::vector<std::string>& sources, std::size_t size) {
  auto input = test::make_input(sources, {});
  auto manifest_size = [&] {
    Manifest m;
    m.bundle_id = kSession;  // the ids have their final length
    m.job_id = kSession;
    m.identity = input.identity;
    m.collected_at = 1718100000000;
    m.sources = input.coverage;
    m.sessions = input.sessions;
    const ArchiveResult prepared = prepare_archive_result(kSession, kSession, input.sessions, input.coverage, 1);
    m.entries = {EntryDigest{"collection/status.json", "collector", write_sources_json(input.coverage).size(),
                             std::string(64, '0')},
                 EntryDigest{"summary.json", "collector", build_summary_json(prepared, std::nullopt).size(),
                             std::string(64, '0')}};
    for (const auto& entry : input.entries) m.entries.push_back(EntryDigest{entry.path, entry.source_id, 0, std::string(64, '0')});
    m.entry_metadata = collect_entry_metadata(input.entries);
    return write_manifest_json(m).size();
  };
  auto add_entry = [&](int i) {
    DataEntry entry;
    entry.path = "bulk/entry-" + std::to_string(1000 + i) + ".jsonl";
    entry.source_id = sources[0];
    entry.stream = std::make_unique<test::MemoryStream>("");
    entry.metadata = DataEntryMetadata{entry.path, sources, OriginalFormat::kJsonl, std::nullopt};
    input.entries.push_back(std::move(entry));
  };
  auto add_session = [&] { input.sessions.push_back({"app", format_uuid(random_uuid_v4().value())}); };
  // Every entry (and every session) adds the same number of bytes.
  std::size_t at = manifest_size();
  add_entry(0);
  const std::size_t per_entry = manifest_size() - at;
  const std::size_t entries = (size - 4000 - manifest_size()) / per_entry;
  for (std::size_t i = 1; i <= entries; ++i) add_entry(static_cast<int>(i));
  at = manifest_size();
  add_session();
  const std::size_t per_session = manifest_size() - at;
  const std::size_t sessions = (size - 700 - manifest_size()) / per_session;
  for (std::size_t i = 0; i < sessions; ++i) add_session();
  std::size_t pad = size - manifest_size();
  for (std::string* field : {&input.identity.app_id, &input.identity.brand_id, &input.identity.version,
                             &input.identity.build, &input.identity.channel, &input.identity.architecture}) {
    const std::size_t add = std::min<std::size_t>(pad, 128 - field->size());
    field->append(add, 'x');
    pad -= add;
  }
  EXPECT_EQ(pad, 0u);
  EXPECT_EQ(manifest_size(), size);
  return input;
}

TEST(BundleCollector, ManifestOfExactlyTheLimitIsWrittenAndOneByteMoreFails) {
  for (const auto& [size, completes] : std::vector<std::pair<std::size_t, bool>>{{262144, true}, {262145, false}}) {
    Harness h;
    h.sources = long_sources();
    h.make([&](CollectorRequest&) -> std::optional<CollectorAnswer> { return manifest_sized(h.sources, size); });
    const Snapshot s = h.run_job();
    if (completes) {
      ASSERT_EQ(s.job->phase, JobPhase::kCompleted) << (s.job->error ? s.job->error->code : "");
      UniqueFd fd(::open(h.published().c_str(), O_RDONLY | O_CLOEXEC));
      auto archive = open_bounded_archive(fd.get(), kBundleArchiveLimits, test::test_password(), {});
      ASSERT_TRUE(archive.ok());
      EXPECT_EQ(archive->entries().back().name, "manifest.json");
      EXPECT_EQ(archive->entries().back().size, 262144u);
    } else {
      EXPECT_EQ(s.job->error->code, "generation_failed");
    }
  }
}

// Renames that keep failing: the attempts follow the back-off table on the
// job clock, then publishing gives up.
TEST(BundleCollector, PublishRenameBackOff) {
  struct Row {
    const char* name;
    int error;
    std::chrono::nanoseconds rename_takes;
    std::size_t attempts;
    const char* code;
  };
  for (const Row& row : std::vector<Row>{{"held elsewhere", EBUSY, 0ns, 6, "archive_busy"},
                                         {"lock violation", EAGAIN, 0ns, 6, "archive_busy"},
                                         {"another error", EIO, 0ns, 1, "generation_failed"},
                                         {"slow renames", EBUSY, 1500ms, 3, "deadline_exceeded"}}) {
    Harness h;
    std::vector<double> at;
    std::optional<MonoTime> first;
    h.make(h.answer_good(), [&](BundleCollectorOptions& o) {
      o.hooks.rename = [&](int, const char*, int, const char*) {
        const MonoTime now = h.time.now();
        if (!first) first = now;
        at.push_back(static_cast<double>(now.seconds - first->seconds) +
                     (static_cast<double>(now.nanos) - static_cast<double>(first->nanos)) / 1e9);
        h.time.advance(row.rename_takes);
        return row.error;
      };
      o.hooks.sleep = [&](std::chrono::nanoseconds d) { h.time.advance(d); };
    });
    const Snapshot s = h.run_job();
    EXPECT_EQ(s.job->error->code, row.code) << row.name;
    ASSERT_EQ(at.size(), row.attempts) << row.name;
    if (row.attempts == 6) {
      const std::vector<double> expected = {0, 0.1, 0.35, 0.85, 1.85, 3.85};
      for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], expected[i], 0.03) << row.name << " " << i;
    }
    EXPECT_FALSE(std::filesystem::exists(h.published()));
  }
}

// A collector that keeps the job's context after it answered still holds the
// archive's writer side: publishing refuses ("writer_open", would block) and
// the job ends "archive_busy" with nothing published.
TEST(BundleCollector, ACollectorStillHoldingTheContextKeepsTheArchiveUnpublished) {
  Harness h;
  std::shared_ptr<JobContext> kept;
  h.make([&](CollectorRequest& request) -> std::optional<CollectorAnswer> {
    kept = request.context;
    return h.good_input(100);
  });
  const Snapshot s = h.run_job();
  kept.reset();
  ASSERT_TRUE(s.job->error.has_value());
  EXPECT_EQ(s.job->error->code, "archive_busy");
  EXPECT_FALSE(std::filesystem::exists(h.published()));
}

TEST(BundleCollector, CandidateReplacedByALinkIsNotPublished) {
  Harness h;
  h.make([&](CollectorRequest& request) -> std::optional<CollectorAnswer> {
    auto input = h.good_input(100);
    const auto work = request.context->work_folder();
    auto* stream = static_cast<test::MemoryStream*>(input.entries[0].stream.get());
    stream->on_read = [work](std::size_t offset) {
      if (offset == 100 && !std::filesystem::is_symlink(work / "candidate.part")) {
        std::filesystem::rename(work / "candidate.part", work / "moved.part");
        std::filesystem::create_symlink(work / "moved.part", work / "candidate.part");
      }
      return BundleStatus{};
    };
    return input;
  });
  const Snapshot s = h.run_job();
  EXPECT_EQ(s.job->error->code, "permission_denied");
  EXPECT_FALSE(std::filesystem::exists(h.published()));
}

TEST(BundleCollector, ThreadThatCannotStartRecordsWorkerUnavailable) {
  Harness h;
  h.make(h.answer_good(), [](BundleCollectorOptions& o) {
    o.hooks.start_thread = [](std::function<void()>) { return BundleStatus(os_error(EAGAIN)); };
  });
  auto started = h.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().os_error, EAGAIN);
  const Snapshot s = h.snapshot();
  EXPECT_EQ(s.job->phase, JobPhase::kFailed);
  EXPECT_EQ(s.job->error->code, "worker_unavailable");
  EXPECT_EQ(s.last_failure->code, FailureCode::kWorkerUnavailable);
  EXPECT_TRUE(std::filesystem::is_empty(h.root() / "work"));
}

TEST(BundleCollector, ScopesStartOneJobAndCancelIt) {
  Harness h;
  h.make(h.hold_then(h.answer_good()));
  auto scope = std::make_shared<StartScope>();
  auto started = h.start(scope);
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->started);
  h.wait_held();
  // The same scope again while its job runs: that job, started by it.
  auto again = h.start(scope);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->started);
  scope->cancel_flag()->store(true);
  h.wait_idle();
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kCancelled);
  EXPECT_EQ(scope->state(), StartScope::State::kClosed);
  h.gate.open();
  vx::testing::wait_until_within_limit([&] { return !(h.busy->load()); }, "`!(h.busy->load())`");
  EXPECT_EQ(h.start(scope).error().code, "stale_scope");

  // A scope given to a Start that started nothing is closed by it.
  auto unused = std::make_shared<StartScope>();
  EXPECT_TRUE(unused->claim());
  EXPECT_EQ(h.start(unused).error().code, "stale_scope");
  EXPECT_EQ(unused->state(), StartScope::State::kClosed);
}

TEST(BundleCollector, ArchiveLockHeldByAnotherProcessRefusesStartAndLease) {
  Harness h;
  h.make(h.answer_good());
  ASSERT_EQ(h.run_job().job->phase, JobPhase::kCompleted);
  const std::string bundle = h.snapshot().completion->bundle_id;
  // One process takes the lock and sleeps holding it until killed.
  auto holder =
      vx::testing::start_peer_process(
          "/bin/sh", {"-c", "exec 9>>\"$0\"; flock 9; exec sleep infinity", (h.root() / "archive.lock").string()},
          h.root())
          .value();
  // Jobs run until the holder has the lock.
  BundleResult<StartOutcome> start = bundle_error(ErrorCategory::kOther, "not tried");
  for (;;) {
    start = h.start();
    if (!start.ok()) break;
    h.wait_idle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(start.error().code, "archive_busy");
  EXPECT_EQ(check_archive_lease(*h.service, bundle).error().code, "archive_busy");
  holder.kill();
}

TEST(BundleCollector, BrokenStateLockAnswersTaskLockForGood) {
  Harness h;
  h.make(h.answer_good());
  ServiceCore& core = h.service->core();
  std::thread faulty([&] {
    try {
      auto state = core.state.lock(ErrorCategory::kOther);
      throw std::runtime_error("fault while holding the state lock");
    } catch (const std::runtime_error&) {
    }
  });
  vx::testing::join_within_limit(faulty, "the faulting thread");
  for (int i = 0; i < 2; ++i) {
    auto read = read_bundle_snapshot(*h.service);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, "task_lock");
    EXPECT_EQ(read.error().category, ErrorCategory::kOther);
  }
  EXPECT_EQ(h.start().error().code, "task_lock");
  EXPECT_EQ(acknowledge_bundle_completion(*h.service, kSession, kSession).error().code, "task_lock");
}

TEST(BundleCollector, EndedJobStillMarkedActiveIsClearedByStart) {
  Harness h;
  h.make(h.answer_good());
  const Snapshot first = h.run_job();
  ASSERT_EQ(first.job->phase, JobPhase::kCompleted);
  {
    auto active = h.service->core().active.lock(ErrorCategory::kOther);
    **active = ActiveJob{first.job->job_id, nullptr, make_cancel_flag()};
  }
  auto started = h.start();
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->started);
  EXPECT_NE(started->snapshot.job->job_id, first.job->job_id);
  h.wait_idle();
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kCompleted);
}

TEST(BundleCollector, UnfinishedJobWithoutThreadIsRunAgainAndFailsStale) {
  Harness h;
  h.make(h.answer_good());
  const Snapshot first = h.run_job();
  {
    auto state = h.service->core().state.lock(ErrorCategory::kOther);
    (*state)->snapshot.job->phase = JobPhase::kPackaging;
  }
  auto started = h.start();
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->snapshot.job->job_id, first.job->job_id);
  h.wait_idle();
  const Snapshot s = h.snapshot();
  EXPECT_EQ(s.job->job_id, first.job->job_id);
  EXPECT_EQ(s.job->phase, JobPhase::kFailed);
  EXPECT_EQ(s.job->error->code, "generation_failed");
}

TEST(BundleCollector, FailedStoreOnTheFailurePathIsLogged) {
  Harness h;
  std::vector<std::string> logged;
  std::mutex log_mutex;
  const int sink = log::add_sink([&](const log::Record& r) {
    std::lock_guard lock(log_mutex);
    std::string line(r.message);
    for (const auto& field : r.fields) line += " " + std::string(field.key) + "=" + field.value;
    logged.push_back(line);
  });
  h.make(h.hold_then([](CollectorRequest&) -> std::optional<CollectorAnswer> {
    return CollectorAnswer(bundle_error(ErrorCategory::kOther, "collector_panicked"));
  }));
  ASSERT_TRUE(h.start().ok());
  h.wait_held();
  std::filesystem::create_directory(h.root() / "task-state.part");
  h.gate.open();
  h.wait_idle();
  log::remove_sink(sink);
  EXPECT_EQ(h.snapshot().job->phase, JobPhase::kFailed);
  std::lock_guard lock(log_mutex);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "failed job state not stored code=eisdir"), logged.end());
}

TEST(BundleCollector, RestartSettlesWhatThePreviousRunLeft) {
  Harness h;
  h.make(h.hold_then(h.answer_good()));
  ASSERT_TRUE(h.start().ok());
  h.wait_held();
  const std::string job_id = h.snapshot().job->job_id;
  // A second service on the same root stands for the next run of the program.
  {
    auto [sender, receiver] = make_collector_queue();
    BundleCollectorOptions options;
    options.root = h.root();
    options.source_ids = h.sources;
    options.password = test::test_password();
    options.collector_queue = sender;
    auto next = create_bundle_collector(std::move(options));
    ASSERT_TRUE(next.ok());
    const Snapshot s = read_bundle_snapshot(*next.value()).value();
    EXPECT_EQ(s.job->job_id, job_id);
    EXPECT_EQ(s.job->phase, JobPhase::kFailed);
    EXPECT_EQ(s.job->error->code, "interrupted");
    EXPECT_EQ(s.last_failure->code, FailureCode::kInterrupted);
    EXPECT_EQ(s.revision, 0u);
  }
  h.gate.open();
  h.wait_idle();
}

}  // namespace
}  // namespace vx::diagnostics::bundle
