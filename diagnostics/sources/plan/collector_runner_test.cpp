// The collector runner under the collector service: the hand-over, faults
// and a whole job end to end (session logs, service logs, the stand-in
// service's snapshot, a system snapshot and an inventory provider), with the
// published archive checked by the read-back check, 7z and jq.
#include "diagnostics/sources/plan/collector_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "common/json_writer.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/sources/inventory.h"
#include "diagnostics/sources/plan/collection_plan.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/readback.h"
#include "diagnostics/sources/test_support.h"
#include "platform/event_log.h"
#include "runtime/service_client.h"
#include "testing/oracle.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as both session ids of the context, as the session folder's name and in the segment
// header of app.log, so these always agree.
const std::string kApp = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
// Planted in the inputs of the whole job. The final scan looks for just its first part, "hunter2",
// so a value cut short after that part is still found.
const std::string kSecret = "hunter2-SECRET";

// A collector service whose collector thread is the runner.
struct Service {
  // The flag is made first because the runner and the service must share the same one: the runner
  // clears it and the service is handed it through its options. The receiver goes to the runner
  // and the sole sender to the service, which is what lets the destructor end the thread by
  // letting go of the service.
  Service(std::vector<std::string> source_ids, CollectionSteps steps, std::shared_ptr<const CollectorContext> context) {
    auto [sender, receiver] = bundle::make_collector_queue();
    busy = std::make_shared<std::atomic<bool>>(false);
    thread = start_collector_thread(std::move(receiver), std::move(context), busy, std::move(steps)).value();
    service = bundle::create_bundle_collector(
                  bundle::test::test_collector_options(dir.path() / "bundle", std::move(source_ids), std::move(sender), busy))
                  .value();
  }
  // The order matters: a running job is waited for, then the service goes, then the thread is
  // joined. Joining while the service still held its sender would wait on a queue that never
  // closes, and destroying a thread that is still joinable ends the process.
  ~Service() {
    if (service) bundle::wait_until_idle(*service, 120s);
    service.reset();  // the last queue sender: the runner ends
    vx::testing::join_within_limit(thread, "the collector runner");
  }
  // Starts one job and returns the snapshot read after the service has gone idle. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  bundle::Snapshot run_job() {
    auto started = bundle::start_bundle_job(*service);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().code);
    EXPECT_TRUE(bundle::wait_until_idle(*service, 120s));
    return bundle::read_bundle_snapshot(*service).value();
  }
  fs::path root() const { return dir.path() / "bundle"; }

  // Declared first so that it is destroyed last, after the destructor has joined the thread that
  // may still be working under this folder.
  testing::TempDir dir{"vx-runner"};
  bundle::CollectorBusyFlag busy;
  std::thread thread;
  std::shared_ptr<bundle::BundleCollectorService> service;
};

// Only names paths below `root` and creates none of them, so a job finds no logs unless the test
// has written some there. The whole job test relies on these exact paths for its files.
std::shared_ptr<const CollectorContext> empty_context(const fs::path& root) {
  auto context = std::make_shared<CollectorContext>();
  context->app_data_root = root / "app";
  context->logs_root = root / "app" / "logs";
  context->file_source_root = root / "app";
  context->app_session_id = kApp;
  context->document_session_id = kApp;
  context->bundle_identity = bundle::test::test_identity();
  context->metadata_complete = true;
  return context;
}

// The ids the two tests with nearly empty steps give the service. The whole job test starts from
// this list and adjusts it to the extra sources its steps provide.
const std::vector<std::string> kOwnSources = {"app.file-log", "app.log-state", "app.session", "system.environment",
                                              "system.exits", "system.network", "system.resources", "system.service",
                                              "vpn.service.owner"};

// Each job finds the flag set while its collection runs and leaves it clear
// for the next one. The runner clears it just after its answer, which the
// job may outrun to its end: the next job is started once the flag is clear.
TEST(CollectorRunner, RunsJobsAndClearsTheBusyFlag) {
  // Apart from the service's own folder. It is declared before the service, so it outlives the
  // collector thread, whose steps hold it by reference.
  testing::TempDir dir("vx-runner-jobs");
  CollectionSteps steps;
  steps.service_data_directory = [&] { return dir.path() / "service"; };
  steps.owner_identity = [] { return std::optional<std::string>(); };
  // A holder for a flag that does not exist yet: the steps must be complete before the Service is
  // constructed, and it is the constructor that makes the flag. It is filled in before the first
  // job is started.
  auto flag = std::make_shared<bundle::CollectorBusyFlag>();  // the service's, once it is made
  auto busy_in_collection = std::make_shared<std::atomic<int>>(0);
  // Runs on the collector thread in the middle of a collection, which makes it a place to observe
  // the flag. Returning 0 reports no snapshot text, and the job is still expected to complete.
  steps.snapshot_provider = [flag, busy_in_collection](char*, std::size_t) -> std::int64_t {
    if (*flag && (*flag)->load()) ++*busy_in_collection;
    return 0;
  };
  Service service(kOwnSources, steps, empty_context(dir.path()));
  *flag = service.busy;
  constexpr int kJobs = 2;
  for (int i = 0; i < kJobs; ++i) {
    auto snapshot = service.run_job();
    ASSERT_TRUE(snapshot.job.has_value());
    EXPECT_EQ(snapshot.job->phase, bundle::JobPhase::kCompleted) << (snapshot.job->error ? snapshot.job->error->code : "");
    vx::testing::wait_until_within_limit([&] { return !(service.busy->load()); }, "`!(service.busy->load())`");
  }
  // Two jobs must give exactly 2: the provider runs once in each job and finds the flag set both
  // times. A flag cleared too early would give less.
  EXPECT_EQ(busy_in_collection->load(), kJobs) << "the flag is kept while each collection runs";
}

TEST(CollectorRunner, AFaultIsAnsweredAndTheNextJobServed) {
  testing::TempDir dir("vx-runner-fault");
  CollectionSteps steps;
  steps.service_data_directory = [&] { return dir.path() / "service"; };
  steps.owner_identity = [] { return std::optional<std::string>(); };
  // Allows one fault. The first call takes 1 down to 0, sees the old value 1 and throws; the
  // second sees 0 and returns normally, so only the first job fails.
  auto faults = std::make_shared<std::atomic<int>>(1);
  steps.snapshot_provider = [faults](char*, std::size_t) -> std::int64_t {
    if (faults->fetch_sub(1) > 0) throw std::runtime_error("broken invariant");
    return 0;
  };
  Service service(kOwnSources, steps, empty_context(dir.path()));
  auto failed = service.run_job();
  ASSERT_TRUE(failed.job.has_value());
  EXPECT_EQ(failed.job->phase, bundle::JobPhase::kFailed);
  // The service reports its own code for the failed job here, not the "collector_panicked" with
  // which the loop answers an escaping exception.
  EXPECT_EQ(failed.job->error->code, "generation_failed");
  // The same service and thread are used again, which shows that the fault did not end the runner.
  auto next = service.run_job();
  EXPECT_EQ(next.job->phase, bundle::JobPhase::kCompleted);
}

TEST(CollectorRunner, DroppedReplyAndClosedQueue) {
  testing::TempDir dir("vx-runner-direct");
  auto [sender, receiver] = bundle::make_collector_queue();
  // Starts out set, as there is no service here to set it; otherwise the wait for a clear flag
  // would succeed before the runner had done anything.
  auto busy = std::make_shared<std::atomic<bool>>(true);
  CollectionSteps steps;
  steps.service_data_directory = [&] { return dir.path() / "service"; };
  std::thread runner = start_collector_thread(std::move(receiver), empty_context(dir.path()), busy, steps).value();
  {
    // The queue is driven directly, so the test builds the parts of a request itself: a context, a
    // clock and a reply channel.
    bundle::test::ContextFixture fixture;
    auto clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
    auto [reply, receiver_side] = bundle::make_reply_channel();
    { auto dropped = std::move(receiver_side); }  // the job is gone before the collection ends
    ASSERT_TRUE(sender.send(bundle::CollectorRequest{std::move(reply), clock, fixture.context}));
    // Gives up the test's reference, so the context is now held on behalf of the request alone, as
    // it would be once a job has given up.
    fixture.context.reset();
    // With the receiving end gone no answer can be observed, so the flag is the only sign that the
    // request was dealt with.
    vx::testing::wait_until_within_limit([&] { return !(busy->load()); }, "`!(busy->load())`");
  }
  { auto closing = std::move(sender); }
  vx::testing::join_within_limit(runner, "the collector runner");  // ends once the last sender is gone
}

// The busy flag stays set while the collector holds a job and is clear
// before the reply channel is let go, so a job that finds its channel closed
// after the answer finds the collector free. Both are read on the collector
// thread as they happen: inside the collection, and as the channel closes.
TEST(CollectorRunner, TheBusyFlagIsKeptUntilTheAnswerAndClearWhenTheChannelCloses) {
  auto [sender, receiver] = bundle::make_collector_queue();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  // These counters are plain locals that the collector thread reaches by reference, so the thread
  // has to be joined before they go out of scope.
  std::atomic<int> busy_in_collection{0};
  std::atomic<int> busy_at_close{0};
  std::thread runner = start_collector_thread(std::move(receiver), busy,
                                              [&](const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
                                                if (busy->load()) ++busy_in_collection;
                                                // An empty input is enough, since this test looks at
                                                // when the answer and the closing happen and not at
                                                // what is answered.
                                                return bundle::BundleInput{};
                                              })
                           .value();
  constexpr int kJobs = 3;
  for (int job = 0; job < kJobs; ++job) {
    // Cannot be undone by the runner's handling of the previous job: that turn of the loop ended
    // only when its channel had closed, which comes after the flag was cleared.
    busy->store(true);  // as the job machinery hands a job over
    bundle::test::ContextFixture fixture;
    auto clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
    // The callback runs as the sending end closes. It would count a flag that is still set, which
    // is what happens if the channel were let go before the flag is cleared.
    auto [reply, replies] = bundle::make_reply_channel([&] {
      if (busy->load()) ++busy_at_close;
    });
    ASSERT_TRUE(sender.send(bundle::CollectorRequest{std::move(reply), clock, fixture.context}));
    std::optional<bundle::CollectorAnswer> answer;
    ASSERT_EQ(replies.wait_until(std::chrono::steady_clock::now() + 120s, answer), bundle::ReplyReceiver::Wait::kAnswer);
    // The second wait on the same channel must report the closing rather than another answer. It
    // also keeps the next turn from setting the flag while the runner has yet to clear it.
    ASSERT_EQ(replies.wait_until(std::chrono::steady_clock::now() + 120s, answer), bundle::ReplyReceiver::Wait::kClosed);
  }
  // Three jobs give 3 here and 0 below; together they place the clearing after the collection and
  // before the channel closes.
  EXPECT_EQ(busy_in_collection.load(), kJobs) << "the flag is kept while the collection runs";
  EXPECT_EQ(busy_at_close.load(), 0) << "the flag is clear when the channel closes";
  EXPECT_FALSE(busy->load());
  { auto closing = std::move(sender); }
  vx::testing::join_within_limit(runner, "the collector runner");
}

// The queue loop on its own, with a collection the test controls: the
// answers, their order, the fault and the closing queue.
struct Requester {
  // Each requester has a context of its own, so its work folder's name tells the jobs apart and
  // its reference counts are not disturbed by other jobs.
  bundle::test::ContextFixture fixture;
  std::shared_ptr<const bundle::JobClock> clock =
      bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();

  // The request gets copies of the clock and context references while the requester keeps its own,
  // so a test can later see from the counts when the runner has let go.
  bundle::ReplyReceiver send(const bundle::CollectorQueueSender& sender) {
    auto [reply, receiver] = bundle::make_reply_channel();
    EXPECT_TRUE(sender.send(bundle::CollectorRequest{std::move(reply), clock, fixture.context}));
    // The explicit move is needed because a name from a structured binding is not moved implicitly
    // on return.
    return std::move(receiver);
  }
  // Expects an answer in time, but hands back an empty optional if none came, so callers check for
  // a value before they look inside.
  static std::optional<bundle::CollectorAnswer> wait(bundle::ReplyReceiver& receiver) {
    std::optional<bundle::CollectorAnswer> answer;
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 120s, answer), bundle::ReplyReceiver::Wait::kAnswer);
    return answer;
  }
};

TEST(CollectorRunner, QueueLoop) {
  auto [sender, receiver] = bundle::make_collector_queue();
  auto busy = std::make_shared<std::atomic<bool>>(true);
  // Guards `log`, `release_first` and `thread_name` while a collection may be running. Where the
  // test reads them without it, an answer or the cleared flag has already shown that the
  // collection is over.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;  // what the collector thread saw, in order
  // Holds the job that finds the log empty inside its collection until the test sets this, so the
  // test can act while a job is known to be running.
  bool release_first = false;
  std::string thread_name;
  // What a job does depends on the log's length after its own entry. The first job makes it 1 and
  // waits for the release, the second makes it 2 and answers, the third makes it 3 and throws, and
  // the fourth makes it 4 and answers. Clearing the log starts this count again.
  auto collect = [&](const bundle::CollectorRequest& request) -> bundle::CollectorAnswer {
    std::unique_lock lock(mutex);
    if (thread_name.empty()) {
      // Linux limits a thread name to 16 bytes with its terminator; "diag-collector" needs 15.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      thread_name = name;
    }
    // The work folder's name goes back in the answer, so the test can match each answer to the
    // request that caused it.
    const std::string word = request.context->work_folder().filename().string();
    log.push_back("start " + std::to_string(log.size()));
    // Wakes the test, which waits for the log to be non-empty. The test can only go on once this
    // lock is released, either by the wait below or by the end of the collection.
    changed.notify_all();
    if (log.size() == 1)
      vx::testing::wait_within_limit(
          changed, lock, [&] { return release_first; }, "`release_first`");
    // The lock is released as the exception unwinds, so the next job can take it.
    if (log.size() == 3) throw std::logic_error("broken invariant");
    bundle::BundleInput input;
    input.identity.build = word;
    return input;
  };
  // The std::function holds a copy of the lambda, but its captures are references, so the thread
  // and the test share the same locals.
  std::thread runner = start_collector_thread(std::move(receiver), busy, collect).value();

  // Two jobs back to back: the second starts only after the first answered.
  Requester first, second, faulty, after;
  auto first_reply = first.send(sender);
  auto second_reply = second.send(sender);
  {
    std::unique_lock lock(mutex);
    vx::testing::wait_within_limit(changed, lock, [&] { return !log.empty(); }, "`!log.empty()`");
    // The second request is already queued, and the waiting first job has given up the mutex. A
    // loop that served jobs side by side could therefore have added a second entry by now.
    EXPECT_EQ(log.size(), 1u);
    release_first = true;
    changed.notify_all();
  }
  auto answer = Requester::wait(first_reply);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value().identity.build, first.fixture.context->work_folder().filename().string());
  answer = Requester::wait(second_reply);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value().identity.build, second.fixture.context->work_folder().filename().string());
  // Stored by the first job before its answer, so it can be read here without the lock.
  EXPECT_EQ(thread_name, kCollectorThreadName);

  // A fault is answered once as "collector_panicked"; the next job is served.
  auto faulty_reply = faulty.send(sender);
  // This is the third entry in the log, the one for which the collection throws.
  answer = Requester::wait(faulty_reply);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().code, "collector_panicked");
  EXPECT_EQ(answer->error().category, ErrorCategory::kOther);
  // Starts empty and must stay so; a second answer would fill it.
  std::optional<bundle::CollectorAnswer> none;
  // Closed, with no second answer: the channel's sender goes a moment after its answer.
  EXPECT_EQ(faulty_reply.wait_until(std::chrono::steady_clock::now() + 120s, none), bundle::ReplyReceiver::Wait::kClosed);
  EXPECT_FALSE(none.has_value());

  // The request lets go of the job's references before the answer arrives.
  auto after_reply = after.send(sender);
  answer = Requester::wait(after_reply);
  ASSERT_TRUE(answer && answer->ok());
  // Only the requester's own reference is left. This can be checked at once, without polling,
  // because the loop releases the request's references before it delivers the answer.
  EXPECT_EQ(after.fixture.context.use_count(), 1);
  EXPECT_EQ(after.clock.use_count(), 1);
  // The flag is cleared once the answer is out, a moment after it arrives.
  vx::testing::wait_until_within_limit([&] { return !(busy->load()); }, "`!(busy->load())`");
  // One entry for each of the four requests, the faulty one included, since the entry is made
  // before the throw.
  EXPECT_EQ(log.size(), 4u);

  // Closing the queue while a job runs ends the thread after its answer.
  {
    // Both are reset together while no job is running: with the log empty and the release taken
    // back, the next job counts as the first again and waits.
    std::lock_guard lock(mutex);
    log.clear();
    release_first = false;
  }
  Requester last;
  auto last_reply = last.send(sender);
  {
    std::unique_lock lock(mutex);
    // Makes sure the job has been taken from the queue, so that the sender is dropped in the
    // middle of a collection and not before it.
    vx::testing::wait_within_limit(changed, lock, [&] { return !log.empty(); }, "`!log.empty()`");
  }
  { auto closing = std::move(sender); }
  {
    std::lock_guard lock(mutex);
    // The job is let go only after the queue has closed, so its answer has to be delivered with no
    // sender left.
    release_first = true;
    changed.notify_all();
  }
  answer = Requester::wait(last_reply);
  EXPECT_TRUE(answer && answer->ok());
  vx::testing::join_within_limit(runner, "the collector runner");
}

// ---------------------------------------------------------------------------
// A whole job.

// Keys allowed by a policy, at any depth.
void expect_keys_within(const Json& value, const FieldPolicy& policy, const std::string& where) {
  // Checks names, not values, and follows the policy down through objects and lists of objects.
  // Anything that is not an object passes, including a value where the policy expects an object.
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto index = policy.find(it.key());
    // The failing assertion leaves only this call, so the caller carries on with its next key or
    // record.
    ASSERT_TRUE(index.has_value()) << where << ": " << it.key();
    const ValueRule& rule = policy.fields()[*index].rule;
    if (rule.kind == RuleKind::kObject) expect_keys_within(it.value(), *rule.policy, where + "." + it.key());
    // Lists whose elements are plain values are not looked into, as they have no keys to check.
    if (rule.kind == RuleKind::kList && rule.element->kind == RuleKind::kObject) {
      for (const auto& item : it.value()) expect_keys_within(item, *rule.element->policy, where + "." + it.key());
    }
  }
}

std::shared_ptr<const FieldPolicy> service_log_policy() {
  // Built once and used twice: the collection filters service.log with it, and the extracted
  // records are checked against it afterwards. It has no "credentials" key, though the fixture log
  // contains one.
  static const auto policy = make_policy({{"schemaVersion", rule::count()},
                                          {"component", rule::one_of({"rizav_service"})},
                                          {"processSessionId", rule::uuid()},
                                          {"outcome", rule::one_of({"begin", "succeeded", "failed"})},
                                          {"errorText", rule::message()},
                                          {"snapshotNetwork", rule::pseudonym("network")}});
  return policy;
}

std::shared_ptr<const FieldPolicy> service_snapshot_policy() {
  // Lists what may appear, not what must: the probe below never sends the primary and independent
  // counts, and its source is still expected to be fine.
  static const auto policy = make_policy({{"serviceGeneration", rule::decimal_string()},
                                          {"processId", rule::count()},
                                          {"stateBusy", rule::boolean()},
                                          {"operationInProgress", rule::boolean()},
                                          {"countsTruncated", rule::boolean()},
                                          {"runtimeCount", rule::count()},
                                          {"primaryCount", rule::count()},
                                          {"independentCount", rule::count()}});
  return policy;
}

// Sends two kinds of records through the sink, each kind closed by a summary whose returnedCount
// of 1 matches the one record before it. The secret sits under "publisherKey" in one and
// "password" in the other, so both kinds must be filtered for the final scan to pass.
int fixture_provider(InventorySink sink, void* context, std::uint32_t) {
  auto put = [&](int kind, const std::string& text) {
    return sink(context, kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  put(1, R"({"recordType":"application","name":"Editor","version":"1.2","publisherKey":")" + kSecret + "\"}");
  put(1, R"({"recordType":"summary","status":"ok","returnedCount":1})");
  put(2, R"({"recordType":"service","name":"VantorixRuntime","runningStatus":"running","password":")" + kSecret + "\"}");
  put(2, R"({"recordType":"summary","status":"ok","returnedCount":1})");
  return 0;
}

// Plants the secret in log files, provider output and an event record, runs one job over them, and
// then checks the published archive in two ways: with the read-back check, and by unpacking it
// with 7z and reading every extracted file.
TEST(CollectorRunner, AWholeJobIsPublishedAndReadsBack) {
  testing::TempDir dir("vx-runner-whole");
  auto stand_in = testing::StandInService::start();
  ASSERT_TRUE(stand_in.ok()) << stand_in.error().message;

  // The app's session logs, in the file log's format.
  const fs::path app = dir.path() / "app";
  const fs::path session = app / "logs" / "sessions" / kApp;
  // Three shapes of line, each with the secret in another form: a key and value in plain text with
  // more text after it, a JSON field, and an authorization header on a line ending in CRLF. The
  // header's 1714558830000 is the first line's time, 2024-05-01T10:20:30Z, in milliseconds.
  test::write_file(session / "app.log",
                   "FILE_LOG_SEGMENT " + kApp + " 1714558830000\n"
                   "2024-05-01T10:20:30Z INFO pid=42 component=vpn password: " + kSecret + ", more\n"
                   R"({"ts":"2024-05-01T10:20:31Z","level":"WARN","ctx":{"component":"api","token":")" + kSecret +
                       R"(","domain":"api.example"},"msg":"retry"})" "\n"
                   "2024-05-01T10:20:32Z ERROR Authorization: Bearer " + kSecret + "\r\n");
  // The "secret" key is missing from the policy that the startup failure step registers for this
  // file.
  test::write_file(app / "logs" / "native-startup-failure.json",
                   R"({"schemaVersion":1,"component":"bootstrap","phase":"executable_path","secret":")" + kSecret + "\"}\n");
  // Uses the same root as the files just written; its logs folder is the one that holds the
  // session and the startup failure file.
  auto context = empty_context(dir.path());

  // The desktop service's logs.
  const fs::path service_data = dir.path() / "service";
  // The first record hides the secret inside the text of an allowed field, the second under a key
  // the policy lacks, so both the cleaning of messages and the dropping of unknown keys are
  // exercised.
  test::write_file(service_data / "diagnostics" / "common" / "service.log",
                   R"({"schemaVersion":1,"component":"rizav_service","processSessionId":"7D444840-9DC0-41C8-A0C3-F0A6B8C4F2B1","outcome":"failed","errorText":"password=)" +
                       kSecret + R"(","snapshotNetwork":"wlan0"})" "\n"
                   R"({"component":"rizav_service","outcome":"succeeded","credentials":")" + kSecret + "\"}\n");

  CollectionSteps steps;
  steps.service_data_directory = [&] { return service_data; };
  // Each source needs two matching parts: a registration that says where the file is, and a policy
  // that says how to filter it and where it goes in the archive. They are tied together by the
  // source id and the file name.
  steps.plan_installer_log_sources = [](SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                        const fs::path& common, const std::optional<fs::path>& owner) -> BundleStatus {
    EXPECT_TRUE(owner.has_value());
    if (auto status = registry.insert_file_source("vpn.service.common", FileRegistration{common.string(), {{2097152, "service.log"}}});
        !status.ok()) {
      return status;
    }
    // The archive path is used again as a key in the map of policies below. If only one of them
    // changes, the records of this file are no longer checked against their policy.
    policies.push_back(SourcePolicy{std::nullopt, "service.log", "unassigned/service/vpn.service.common/service.log.jsonl",
                                    SourcePolicyKind::kRecords, service_log_policy(), "vpn.service.common"});
    return {};
  };
  // Same pairing for the startup failure file, with a policy of just the three harmless keys in
  // the fixture.
  steps.register_startup_failure_source = [](SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                             const fs::path& logs_root) -> BundleStatus {
    if (auto status = registry.insert_file_source("app.startup-failure",
                                                  FileRegistration{logs_root.string(), {{2048, "native-startup-failure.json"}}});
        !status.ok()) {
      return status;
    }
    policies.push_back(SourcePolicy{std::nullopt, "native-startup-failure.json", "unassigned/native-startup-failure.jsonl",
                                    SourcePolicyKind::kRecords,
                                    make_policy({{"schemaVersion", rule::count()},
                                                 {"component", rule::one_of({"bootstrap"})},
                                                 {"phase", rule::one_of({"executable_path"})}}),
                                    "app.startup-failure"});
    return {};
  };
  const std::string socket = stand_in->socket_path().string();
  // Returns statuses only for what could not be collected. A failure to connect or to exchange is
  // still a successful result with a status in it; on success the list is empty and the snapshot
  // is added instead.
  steps.probe_desktop_service_for_diagnostics =
      [socket](std::vector<SnapshotSource>& snapshots) -> BundleResult<std::vector<SourceStatus>> {
    auto client = runtime::ServiceClient::create(socket);
    if (!client.ok()) return std::vector<SourceStatus>{{"vpn.service.snapshot", SourceState::kReadError, 0, "not_collected"}};
    auto reply = client->diagnostics_pipe_exchange();
    if (!reply.ok()) return std::vector<SourceStatus>{{"vpn.service.snapshot", SourceState::kNotFound, 0, "not_collected"}};
    Json document = Json::object();
    // Sent as text because the policy has a decimal string rule for this field, unlike the counts
    // next to it.
    document["serviceGeneration"] = std::to_string(reply->service_generation);
    document["processId"] = reply->process_id;
    document["stateBusy"] = reply->state_busy;
    document["operationInProgress"] = reply->operation_in_progress;
    document["countsTruncated"] = reply->counts_truncated;
    // Left out when the service gave no count, rather than written as null.
    if (reply->runtime_count) document["runtimeCount"] = *reply->runtime_count;
    snapshots.push_back(SnapshotSource{{}, "service/snapshot.json", service_snapshot_policy(), json::compact_json(document),
                                       "vpn.service.snapshot"});
    return std::vector<SourceStatus>{};
  };
  steps.snapshot_provider = [](char* buffer, std::size_t capacity) -> std::int64_t {
    // One section for each part of the system snapshot, with the secret in the environment
    // section. The "exits" section reports not_found and carries no data.
    const std::string text = json::compact_json(Json{
        {"schemaVersion", 1},
        {"observedAt", "2024-05-01T10:20:30Z"},
        {"service", {{"status", "ok"}, {"currentState", 4}}},
        {"environment", {{"status", "ok"}, {"timezone", "Asia/Shanghai"}, {"password", kSecret}}},
        {"resources", {{"status", "ok"}, {"samples", Json::array({Json{{"pid", 1}, {"trigger", "export"}}})}}},
        {"network", {{"status", "ok"}, {"interfaceSamples", Json::array({Json{{"interfaceId", "eth0"}, {"up", true}}})}}},
        {"exits", {{"status", "not_found"}}}});
    // Never writes past the buffer, yet returns the full length, so a result larger than
    // `capacity` shows that the text was cut. The text is not null-terminated.
    std::copy_n(text.data(), std::min(text.size(), capacity), buffer);
    return static_cast<std::int64_t>(text.size());
  };
  const fs::path events = dir.path() / "eventlog";
  platform::EventRecord detection;
  detection.provider = std::string(kDefenderProvider);
  detection.event_id = 1116;
  // Taken relative to the current time, so the event is one hour old whenever the test runs.
  detection.time_created = platform::file_time_of(std::chrono::system_clock::now() - std::chrono::hours(1));
  // The secret stands in for a user's folder name inside a path, not under a telling key.
  detection.data = {{"Threat Name", "Trojan:Test"}, {"Path", std::string("C:\\Users\\") + kSecret + "\\evil.exe"}};
  ASSERT_TRUE(platform::EventLog(events).write(kDefenderChannel, detection).ok());
  // Reads events from the folder written above and takes the other records from fixture_provider,
  // so the inventory does not depend on the machine.
  steps.register_inventory_sources = [events](const bundle::JobClock& job, const std::shared_ptr<SpoolArea>& area,
                                              const ArchiveLimits& limits) {
    InventoryEnvironment environment;
    environment.event_log_dir = events;
    return collect_windows_inventory(job, area, limits.max_total_bytes, &fixture_provider, environment);
  };

  // The ids must suit what the steps report: seven are added for the sources provided above, and
  // the owner's is taken out because the installer step registers only the common source.
  std::vector<std::string> sources = kOwnSources;
  for (const char* id : {"vpn.service.common", "vpn.service.snapshot", "app.startup-failure", "system.applications",
                         "system.services", "system.processes", "system.security"}) {
    sources.push_back(id);
  }
  std::erase(sources, "vpn.service.owner");
  Service service(sources, steps, context);
  const auto snapshot = service.run_job();
  ASSERT_TRUE(snapshot.job.has_value());
  ASSERT_EQ(snapshot.job->phase, bundle::JobPhase::kCompleted)
      << (snapshot.job->error ? snapshot.job->error->code : std::string());
  ASSERT_TRUE(snapshot.job->result.has_value());

  // The read-back check accepts the published archive and rebuilds its result.
  auto clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
  auto read_back = validate_bundle_manifest(service.root(), bundle::test::test_password(), bundle::kBundleArchiveLimits,
                                            *clock);
  // Two layers are checked: that the read-back itself succeeded, and that it produced a manifest.
  ASSERT_TRUE(read_back.ok()) << read_back.error().code;
  ASSERT_TRUE(read_back->has_value());
  // The result rebuilt from the archive alone must equal the one the running job reported.
  EXPECT_EQ((*read_back)->result, *snapshot.job->result);
  std::map<std::string, SourceStatus> by_id;
  for (const auto& status : (*read_back)->sources) by_id[status.source_id] = status;
  EXPECT_EQ(by_id["vpn.service.snapshot"].status, SourceState::kOk);
  EXPECT_EQ(by_id["system.security"].status, SourceState::kOk);
  // The file log contained secrets, and its status has to say that something was filtered.
  EXPECT_EQ(by_id["app.file-log"].reason, "privacy_filtered");

  // 7z agrees, and every entry is free of the secret.
  const fs::path archive = service.root() / "exports" / "diagnostics-latest.7z";
  // 7z takes the password and the output folder joined to their switches, with no space between.
  const std::string pw = "-p" + std::string(bundle::test::test_password()->text());
  auto tested = bundle::test::run_tool(bundle::test::seven_zip(), {"t", pw, archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  const fs::path out = dir.path() / "extracted";
  // The "x" command keeps the folders stored in the archive, which the lookups by relative path
  // below depend on.
  auto extracted = bundle::test::run_tool(bundle::test::seven_zip(), {"x", pw, "-o" + out.string(), archive.string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.standard_output;

  // Files with one fixed policy, keyed by their path in the archive. Inventory files are not
  // listed, as their policy is chosen record by record from "recordType".
  std::map<std::string, std::shared_ptr<const FieldPolicy>> policies = {
      {"sessions/app/" + kApp + "/app.log.jsonl", log_record_policy()},
      {"unassigned/service/vpn.service.common/service.log.jsonl", service_log_policy()},
      {"system/resource-samples.jsonl", snapshot_item_policy("samples")},
      {"system/network-interface-samples.jsonl", snapshot_item_policy("interfaceSamples")},
  };
  std::size_t lines_checked = 0;
  for (const auto& file : fs::recursive_directory_iterator(out)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = fs::relative(file.path(), out).string();
    // Comes before the check of the extension, so files that are not JSON lines are searched as
    // well.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << name;
    if (!name.ends_with(".jsonl")) continue;
    // jq reads every line; the filtered record (without "raw") fits 8191 bytes.
    const std::string checked = testing::oracle_output("jq -c 'del(.raw, .rawTruncated)'", text, "lines");
    for (const auto& line : test::lines_of(checked)) {
      ++lines_checked;
      EXPECT_LE(line.size(), kFilterBytes) << name;
      const Json record = Json::parse(line);
      // A file with neither a listed policy nor a record type is still held to the secret, jq and
      // length checks.
      if (auto it = policies.find(name); it != policies.end()) {
        expect_keys_within(record, *it->second, name);
      } else if (name.starts_with("system/") && record.contains("recordType")) {
        expect_keys_within(record, *inventory_policy(record["recordType"].get<std::string>()), name);
      }
    }
  }
  // Guards against an empty pass: with no files extracted, the loop would have checked nothing and
  // reported no failure.
  EXPECT_GT(lines_checked, 10u);
  std::ifstream log(out / "sessions" / "app" / kApp / "app.log.jsonl");
  const std::string spooled((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The absence of the secret alone would also hold if the lines had been dropped. These look for
  // the markers that show the values were replaced while their keys were kept.
  EXPECT_NE(spooled.find("password=[redacted]"), std::string::npos);
  EXPECT_NE(spooled.find("Authorization=[redacted]"), std::string::npos);
  EXPECT_NE(spooled.find("\"rawTruncated\":true"), std::string::npos);
}

}  // namespace
}  // namespace vx::diagnostics::sources
