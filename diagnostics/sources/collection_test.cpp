/*
 * Tests collect_source_records from end to end: what a request is refused for, which status and
 * reason a source ends with, and what the entries hold. Sources writes files into a JobFixture
 * folder and builds the matching request, and its collect() registers the sources, plans the files
 * and runs the collection in that order. status_of, entry_text and metadata_of then pick one
 * source or entry out of the result. Tests that must act between planning and collecting, by
 * changing a file or cancelling the job, build the registry and plan themselves.
 */
#include "diagnostics/sources/collection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json_writer.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/test_support.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;
using test::write_file;

// The static makes repeated calls share one policy object. Members outside these four names are
// dropped by the filter, which the snapshot test relies on: {"x":2} comes out as {}.
std::shared_ptr<const FieldPolicy> counter_policy() {
  static const auto policy = make_policy({{"n", rule::count()}, {"ts_open_ms", rule::count()},
                                          {"ts_close_ms", rule::count()}, {"runtimeInstanceId", rule::uuid()}});
  return policy;
}

// Files of one folder registered as sources, with a policy each.
struct Sources {
  explicit Sources(JobFixture& fixture) : f(fixture) {
    request.limits = bundle::kBundleArchiveLimits;
    request.identity = bundle::test::test_identity();
  }
  // Writes the file, registers it under its id and adds its policy in one step, so the three agree
  // on the name. A second call with the same id adds another file to the same source, as the flow
  // coverage test does with flow.jsonl and flow.1.jsonl. The default limit is 2 MiB.
  void file(const std::string& id, const std::string& name, const std::string& content,
            SourcePolicyKind kind = SourcePolicyKind::kRecords, std::uint64_t limit = 2097152) {
    write_file(f.files() / name, content);
    files[id].push_back({limit, name});
    SourcePolicy policy;
    policy.relative_path = name;
    policy.archive_path = "unassigned/" + id + "/" + name;
    policy.kind = kind;
    policy.record_policy = counter_policy();
    policy.source_id = id;
    request.policies.push_back(std::move(policy));
  }
  void snapshot(SnapshotSource source, std::uint64_t largest = 65536) {
    snapshots.emplace_back(source.source_id, largest);
    request.snapshots.push_back(std::move(source));
  }
  // Can be called once per object, since the request is moved into the collection. EXPECT is used
  // because the fatal ASSERT macros need a function that returns void.
  BundleResult<CollectionResult> collect() {
    SourceRegistry registry;
    for (auto& [id, list] : files) {
      EXPECT_TRUE(registry.insert_file_source(id, FileRegistration{f.files().string(), list}).ok());
    }
    for (auto& [id, largest] : snapshots) EXPECT_TRUE(registry.insert_snapshot(id, largest).ok());
    auto plan = plan_source_files(registry, *f.job);
    EXPECT_TRUE(plan.ok());
    return collect_source_records(*f.job, f.area, std::move(plan).value(), std::move(request));
  }
  JobFixture& f;
  std::map<std::string, std::vector<RegisteredFile>> files;
  std::vector<std::pair<std::string, std::uint64_t>> snapshots;
  CollectionRequest request;
};

// Returns a reference into the result, so the result must outlive it. An id that is not found
// records a test failure and yields a static placeholder, so the caller's next checks still have
// an object to read.
const SourceStatus& status_of(const CollectionResult& result, const std::string& id) {
  for (const auto& status : result.coverage) {
    if (status.source_id == id) return status;
  }
  static const SourceStatus none{"?", SourceState::kPending, 0, std::nullopt};
  ADD_FAILURE() << "no status for " << id;
  return none;
}

std::string entry_text(CollectionResult& result, const std::string& path) {
  for (auto& entry : result.entries) {
    if (entry.path == path) return test::read_all(*entry.stream);
  }
  ADD_FAILURE() << "no entry " << path;
  return {};
}

const DataEntryMetadata& metadata_of(const CollectionResult& result, const std::string& path) {
  for (const auto& entry : result.entries) {
    if (entry.path == path) return *entry.metadata;
  }
  static const DataEntryMetadata none;
  ADD_FAILURE() << "no entry " << path;
  return none;
}

TEST(SourceCollection, RequestChecks) {
  struct Row {
    const char* name;
    std::function<void(CollectionRequest&)> change;
    const char* code;
  };
  auto policy = [](const std::string& id, const std::string& path) {
    SourcePolicy p;
    p.source_id = id;
    p.relative_path = path;
    p.archive_path = "x/" + path;
    return p;
  };
  // The 129 policies share one source id and differ in path, so neither the limit on source ids
  // nor the check for repeated policies explains their refusal. The 21 source ids in turn come
  // with 21 policies, far below 129.
  const std::vector<Row> rows = {
      {"129 policies", [&](CollectionRequest& r) { for (int i = 0; i < 129; ++i) r.policies.push_back(policy("a", std::to_string(i))); },
       "source_limit"},
      {"21 snapshots", [](CollectionRequest& r) { r.snapshots.resize(21); }, "source_limit"},
      {"21 presets", [](CollectionRequest& r) { r.preset_statuses.resize(21, SourceStatus{"p", SourceState::kOk, 0, {}}); },
       "source_limit"},
      {"257 sessions", [](CollectionRequest& r) { r.sessions.resize(257); }, "source_limit"},
      {"257 relations", [](CollectionRequest& r) { r.relations.resize(257); }, "source_limit"},
      {"21 source ids", [&](CollectionRequest& r) { for (int i = 0; i < 21; ++i) r.policies.push_back(policy("s" + std::to_string(i), "f")); },
       "source_limit"},
      {"repeated policy", [&](CollectionRequest& r) { r.policies = {policy("a", "f"), policy("a", "f")}; },
       "source_policy_conflict"},
      {"pending preset", [](CollectionRequest& r) { r.preset_statuses = {SourceStatus{"p", SourceState::kPending, 0, {}}}; },
       "source_policy_conflict"},
      {"preset of a policy's source", [&](CollectionRequest& r) {
         r.policies = {policy("a", "f")};
         r.preset_statuses = {SourceStatus{"a", SourceState::kNotEnabled, 0, {}}};
       }, "source_policy_conflict"},
      {"snapshot of a policy's source", [&](CollectionRequest& r) {
         r.policies = {policy("a", "f")};
         r.snapshots.push_back(SnapshotSource{{}, "s.json", nullptr, "{}", "a"});
       }, "snapshot_limit"},
      {"snapshot data of 65537", [](CollectionRequest& r) {
         r.snapshots.push_back(SnapshotSource{{}, "s.json", nullptr, std::string(65537, ' '), "s"});
       }, "snapshot_limit"},
      {"section item limit 33", [](CollectionRequest& r) {
         r.snapshots.push_back(SnapshotSource{{SnapshotSection{nullptr, "a.jsonl", "a", 33}}, "s.json", nullptr, "{}", "s"});
       }, "snapshot_limit"},
      {"repeated section key", [](CollectionRequest& r) {
         r.snapshots.push_back(SnapshotSource{{SnapshotSection{nullptr, "a.jsonl", "a", 1}, SnapshotSection{nullptr, "b.jsonl", "a", 1}},
                                              "s.json", nullptr, "{}", "s"});
       }, "snapshot_limit"},
      {"budget of 524288", [](CollectionRequest& r) { r.limits.max_total_bytes = 524288; }, "source_limit"},
      {"two flow sources", [&](CollectionRequest& r) {
         // The two flow files have different source ids. Two flow files under one id are accepted,
         // as the flow coverage test shows.
         r.policies = {policy("a", "f"), policy("b", "g")};
         r.policies[0].kind = r.policies[1].kind = SourcePolicyKind::kFlowRecords;
       }, "source_policy_conflict"},
      {"unregistered snapshot", [](CollectionRequest& r) {
         // This snapshot is well formed, but the plan below is empty, so no source "s" is
         // registered for it. The snapshot rows above get snapshot_limit with that same empty
         // plan, so those checks come before the registration check.
         r.snapshots.push_back(SnapshotSource{{}, "s.json", nullptr, "{}", "s"});
       }, "snapshot_registration"},
  };
  for (const auto& row : rows) {
    JobFixture f;
    CollectionRequest request;
    request.limits = bundle::kBundleArchiveLimits;
    row.change(request);
    auto result = collect_source_records(*f.job, f.area, SourcePlan{}, std::move(request));
    ASSERT_FALSE(result.ok()) << row.name;
    EXPECT_EQ(result.error().code, row.code) << row.name;
  }
}

TEST(SourceCollection, RecordFileStatuses) {
  JobFixture f;
  Sources s(f);
  // One record line is 8 bytes, so this file is 16. With a limit of 8 the cut falls between the
  // records and the reason is byte_limit; with 9 one byte of the second record is read and the
  // reason is partial_record.
  s.file("complete", "complete.jsonl", "{\"n\":1}\n{\"n\":2}\n");
  s.file("cut-at-line", "cut.jsonl", "{\"n\":1}\n{\"n\":2}\n", SourcePolicyKind::kRecords, 8);
  s.file("cut-in-line", "cut2.jsonl", "{\"n\":1}\n{\"n\":2}\n", SourcePolicyKind::kRecords, 9);
  s.file("altered", "altered.jsonl", "{\"n\":1}\n");
  s.file("invalid", "invalid.jsonl", "{\"n\":1}\nnot json\n");
  s.file("empty", "empty.jsonl", "");
  // Registered and given a policy by hand, because file() would create the file that has to be
  // absent.
  s.files["missing"].push_back({10, "missing.jsonl"});
  s.request.policies.push_back(SourcePolicy{std::nullopt, "missing.jsonl", "m.jsonl", SourcePolicyKind::kRecords,
                                            counter_policy(), "missing"});
  s.file("legacy", "app.log", "2024-05-01T10:20:30Z INFO pid=1\n", SourcePolicyKind::kLegacyText);
  s.request.preset_statuses.push_back(SourceStatus{"preset", SourceState::kNotEnabled, 0, std::string("not_enabled")});
  auto result = s.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;

  struct Want {
    const char* id;
    SourceState state;
    const char* reason;
  };
  for (const Want& want : std::vector<Want>{
           {"complete", SourceState::kOk, nullptr},
           {"cut-at-line", SourceState::kTruncated, "byte_limit"},
           {"cut-in-line", SourceState::kTruncated, "partial_record"},
           {"altered", SourceState::kOk, nullptr},
           {"invalid", SourceState::kTruncated, "invalid_record"},
           {"empty", SourceState::kOk, nullptr},
           {"missing", SourceState::kNotFound, nullptr},
           {"legacy", SourceState::kTruncated, "privacy_filtered"},
           {"preset", SourceState::kNotEnabled, "not_enabled"},
       }) {
    const auto& status = status_of(result.value(), want.id);
    EXPECT_EQ(status.status, want.state) << want.id;
    // A null reason turns into nullopt, so a reason where none belongs fails too.
    EXPECT_EQ(status.reason, want.reason ? std::optional<std::string>(want.reason) : std::nullopt) << want.id;
  }
  // Statuses in source-id order; entries only for files that wrote bytes.
  for (std::size_t i = 1; i < result->coverage.size(); ++i) {
    EXPECT_LT(result->coverage[i - 1].source_id, result->coverage[i].source_id);
  }
  // Six wrote bytes: complete, the two cut files, altered, invalid and legacy. The empty file, the
  // missing one and the preset have a status but no entry.
  EXPECT_EQ(result->entries.size(), 6u);
  const auto& complete = metadata_of(result.value(), "unassigned/complete/complete.jsonl");
  EXPECT_EQ(complete.records, 2u);
  EXPECT_EQ(complete.raw_bytes_read, 16u);
  EXPECT_EQ(complete.original_format, OriginalFormat::kJsonl);
  EXPECT_EQ(status_of(result.value(), "complete").bytes, 16u);
  const auto& invalid = metadata_of(result.value(), "unassigned/invalid/invalid.jsonl");
  EXPECT_EQ(invalid.dropped_records, 1u);
  EXPECT_EQ(metadata_of(result.value(), "unassigned/legacy/app.log").original_format, OriginalFormat::kLegacyText);
  EXPECT_EQ(metadata_of(result.value(), "unassigned/cut-in-line/cut2.jsonl").dropped_records, 1u);
}

TEST(SourceCollection, BudgetsAndSlots) {
  // 120 spool files taken already and one snapshot of two sections: five
  // files are read, the sixth and later are refused.
  JobFixture f;
  // The returned files are destroyed at once, so the test counts on a slot staying taken after its
  // file is gone. With the snapshot's document and two sections that makes 123, and the five files
  // that are read bring it to 128.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(reserve_spool_file(f.area, 1, 50331648 - 524288).ok());
  Sources s(f);
  for (int i = 0; i < 7; ++i) s.file("f" + std::to_string(i), "f" + std::to_string(i) + ".jsonl", "{\"n\":1}\n");
  s.snapshot(SnapshotSource{{SnapshotSection{counter_policy(), "a.jsonl", "a", 1},
                             SnapshotSection{counter_policy(), "b.jsonl", "b", 1}},
                            "snap.json", counter_policy(), "{}", "snap"});
  auto result = s.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;
  for (int i = 0; i < 7; ++i) {
    const auto& status = status_of(result.value(), "f" + std::to_string(i));
    EXPECT_EQ(status.status, i < 5 ? SourceState::kOk : SourceState::kTruncated) << i;
    EXPECT_EQ(status.reason, i < 5 ? std::nullopt : std::optional<std::string>("source_limit")) << i;
  }

  // A 3 MiB file with a 1 MiB limit costs 1 MiB and one byte of the budget;
  // the small file read before it costs its 8 bytes.
  std::string big;
  while (big.size() < 3 * 1048576) big += "{\"n\":123456789}\n";
  // The need is 8 + 1048576 + 1 = 1048585 bytes. The first total is one byte short, so the big
  // file is refused unread; the second fits exactly, the file is read, and its output then meets a
  // spool budget of 1048585 - 524288 = 524297 bytes.
  for (std::uint64_t total : {1048584ull, 1048585ull}) {
    JobFixture g;
    Sources t(g);
    t.file("a-small", "small.jsonl", "{\"n\":1}\n");
    t.file("big", "big.jsonl", big, SourcePolicyKind::kRecords, 1048576);
    t.request.limits.max_total_bytes = total;
    auto result = t.collect();
    ASSERT_TRUE(result.ok()) << result.error().code;
    EXPECT_EQ(status_of(result.value(), "a-small").status, SourceState::kOk);
    const auto& status = status_of(result.value(), "big");
    EXPECT_EQ(status.status, SourceState::kTruncated);
    // Read, the file meets the spool budget (the total less 512 KiB).
    EXPECT_EQ(status.reason, total == 1048584 ? "source_limit" : "output_limit") << total;
  }
}

TEST(SourceCollection, ChangedFileIsInconsistentEvenWhenAltered) {
  JobFixture f;
  Sources s(f);
  // A legacy text file, whose status without the change would be truncated with privacy_filtered,
  // as the status test shows. Here file_changed has to win over that.
  s.file("changed", "changed.log", "2024-05-01T10:20:30Z INFO pid=1\n", SourcePolicyKind::kLegacyText);
  SourceRegistry registry;
  ASSERT_TRUE(registry.insert_file_source("changed", FileRegistration{f.files().string(), s.files["changed"]}).ok());
  // The plan is made before the append, so it describes the file without the added line.
  // Sources::collect() leaves no room between the two steps.
  auto plan = plan_source_files(registry, *f.job).value();
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is collected.
  std::ofstream(f.files() / "changed.log", std::ios::app) << "more\n";
  auto result = collect_source_records(*f.job, f.area, std::move(plan), std::move(s.request));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(status_of(result.value(), "changed").status, SourceState::kInconsistentSnapshot);
  EXPECT_EQ(status_of(result.value(), "changed").reason, "file_changed");
}

TEST(SourceCollection, FlowCoverageEntry) {
  JobFixture f;
  Sources s(f);
  // This record has both times, so it counts as windowed and gives the window 5 to 9. Its
  // upper-case id comes back in lower case.
  s.file("vpn.flow", "flow.jsonl",
         "{\"ts_open_ms\":5,\"ts_close_ms\":9,\"runtimeInstanceId\":\"0C1D6A3E-5B1F-4C2A-9D8E-7F6A5B4C3D2E\"}\n",
         SourcePolicyKind::kFlowRecords);
  // With no close time this record lowers the window start from 5 to 2 and is not windowed,
  // leaving records 2 and windowedRecords 1.
  s.file("vpn.flow", "flow.1.jsonl", "{\"ts_open_ms\":2}\n", SourcePolicyKind::kFlowRecords);
  // Not a flow source: were it counted, the window would be 1 to 100.
  s.file("other", "other.jsonl", "{\"ts_open_ms\":1,\"ts_close_ms\":100}\n", SourcePolicyKind::kRecords);
  auto result = s.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;
  const std::string text = entry_text(result.value(), "collection/flow-coverage.json");
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"captureWindow":"unknown","coverage":"existing_records",)"
            R"("activeConnections":"not_collected","records":2,"windowedRecords":1,"recordWindowStartMs":2,)"
            R"("recordWindowEndMs":9,"lastObservedAtMs":9,"runtimeInstanceIds":["0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e"],)"
            R"("captureSessionIds":[],"runtimeIdsTruncated":false,"captureIdsTruncated":false,)"
            R"("limitations":["capture_deadline_not_recorded","active_connections_not_collected"]})"
            "\n");
  const auto& metadata = metadata_of(result.value(), "collection/flow-coverage.json");
  EXPECT_EQ(metadata.source_ids, std::vector<std::string>{"vpn.flow"});
  EXPECT_EQ(metadata.original_format, OriginalFormat::kJson);
}

TEST(SourceCollection, Snapshots) {
  JobFixture f;
  Sources s(f);
  Json document = Json::object();
  document["n"] = 1;
  document["password"] = "p";
  Json items = Json::array();
  // Eight items more than the 32 the "list" section takes, so 40 - 32 = 8 are reported as dropped.
  for (int i = 0; i < 40; ++i) items.push_back(Json{{"n", i}});
  document["list"] = items;
  // The second item has no member the policy keeps; it is still written, as {}.
  document["few"] = Json::array({Json{{"n", 1}}, Json{{"x", 2}}});
  // An object where a section needs an array, which makes the "odd" source a read error.
  document["odd"] = Json::object();
  s.snapshot(SnapshotSource{{SnapshotSection{counter_policy(), "s/list.jsonl", "list", 32},
                             SnapshotSection{counter_policy(), "s/absent.jsonl", "absent", 8}},
                            "s/doc.json", counter_policy(), json::compact_json(document), "cut"});
  // The long list is no section of this source, so nothing is cut and the state is kOk, although
  // the document entry still loses fields.
  s.snapshot(SnapshotSource{{SnapshotSection{counter_policy(), "t/few.jsonl", "few", 8}}, "t/doc.json",
                            counter_policy(), json::compact_json(document), "whole"});
  s.snapshot(SnapshotSource{{SnapshotSection{counter_policy(), "u/odd.jsonl", "odd", 8}}, "u/doc.json",
                            counter_policy(), json::compact_json(document), "odd"});
  s.snapshot(SnapshotSource{{}, "v/doc.json", counter_policy(), "[1]", "array"});
  auto result = s.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;

  EXPECT_EQ(status_of(result.value(), "cut").status, SourceState::kTruncated);
  EXPECT_EQ(status_of(result.value(), "cut").reason, "source_limit");
  EXPECT_EQ(test::lines_of(entry_text(result.value(), "s/list.jsonl")).size(), 32u);
  EXPECT_EQ(metadata_of(result.value(), "s/list.jsonl").dropped_records, 8u);
  for (const auto& entry : result->entries) EXPECT_NE(entry.path, "s/absent.jsonl");
  // The document entry has no line feed; its policy keeps "n" only.
  EXPECT_EQ(entry_text(result.value(), "s/doc.json"), R"({"n":1})");
  // These are password, list, few and odd; an array counts as one field however many items it has.
  EXPECT_EQ(metadata_of(result.value(), "s/doc.json").filter_stats.dropped_fields, 4u);

  EXPECT_EQ(status_of(result.value(), "whole").status, SourceState::kOk);
  EXPECT_EQ(entry_text(result.value(), "t/few.jsonl"), "{\"n\":1}\n{}\n");

  EXPECT_EQ(status_of(result.value(), "odd").status, SourceState::kReadError);
  EXPECT_EQ(status_of(result.value(), "odd").reason, "invalid_record");
  EXPECT_EQ(status_of(result.value(), "array").status, SourceState::kReadError);
  EXPECT_EQ(status_of(result.value(), "array").reason, "invalid_record");
}

TEST(SourceCollection, ConfigurationDocuments) {
  JobFixture f;
  Sources s(f);
  const std::string document =
      R"({"proxies":[{"name":"a","uuid":"u","password":"p","psk":"k","nested":{"Auth":"x","auth-str":"y","port":1}}],)"
      R"("apiKey":"z","mode":"rule"})";
  // The file helper attaches counter_policy here too, yet "name" and "mode" survive, so that
  // policy is not what filters documents. Instead members are removed by name, at several depths
  // and in differing case and spelling: uuid, password, psk, Auth, auth-str and apiKey.
  s.file("vpn.config.service", "snapshot-0.json", document, SourcePolicyKind::kDocument);
  s.file("bad", "bad.json", "{", SourcePolicyKind::kDocument);
  // One byte over 1 MiB but within the 2 MiB registered by file(), so byte_limit here comes from a
  // bound on documents and not from the file's own limit.
  s.file("huge", "huge.json", std::string(1048577, ' '), SourcePolicyKind::kDocument);
  auto result = s.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;
  const std::string path = "unassigned/vpn.config.service/snapshot-0.json";
  EXPECT_EQ(entry_text(result.value(), path), R"({"proxies":[{"name":"a","nested":{"port":1}}],"mode":"rule"})"
                                              "\n");
  const auto& metadata = metadata_of(result.value(), path);
  EXPECT_EQ(metadata.export_policy, ExportPolicy::kVpnConfigurationVerbatimV1);
  EXPECT_EQ(metadata.filter_stats, FilterStats{});
  EXPECT_EQ(metadata.raw_bytes_read, document.size());
  EXPECT_EQ(status_of(result.value(), "bad").reason, "invalid_record");
  EXPECT_EQ(status_of(result.value(), "bad").status, SourceState::kTruncated);
  EXPECT_EQ(status_of(result.value(), "huge").reason, "byte_limit");
}

TEST(SourceCollection, RuntimeSessionsJoinTheResult) {
  JobFixture f;
  Sources s(f);
  auto policy = make_policy({{"runtimeSessionId", rule::uuid()}});
  const std::string id = "11111111-1111-4111-8111-111111111111";
  s.file("runtime", "r.jsonl", "{\"runtimeSessionId\":\"" + id + "\"}\n", SourcePolicyKind::kRuntimeRecords);
  // counter_policy has no runtimeSessionId and would drop the id before it could be collected.
  s.request.policies.back().record_policy = policy;
  s.request.sessions.push_back(SessionRef{"app", "22222222-2222-4222-8222-222222222222"});
  auto result = s.collect();
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->sessions.size(), 2u);
  EXPECT_EQ(result->sessions[1], (SessionRef{"runtime", id}));
}

TEST(SourceCollection, CancelledJobFailsTheRun) {
  JobFixture f;
  Sources s(f);
  s.file("a", "a.jsonl", "{\"n\":1}\n");
  SourceRegistry registry;
  ASSERT_TRUE(registry.insert_file_source("a", FileRegistration{f.files().string(), s.files["a"]}).ok());
  auto plan = plan_source_files(registry, *f.job).value();
  // Cancelled after planning, which also takes the job and whose value is needed here. The
  // collection then fails as a whole and gives no partial result.
  f.job->cancel();
  auto result = collect_source_records(*f.job, f.area, std::move(plan), std::move(s.request));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "cancelled");
}

}  // namespace
}  // namespace vx::diagnostics::sources
