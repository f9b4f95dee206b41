// The diagnostics service's source steps on real files, and a whole archive
// job through the bundle context factory with every step filled.

#include "diagnostics/service/source_steps.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/install_registration.h"
#include "diagnostics/service/install_wiring.h"
#include "rules/geodata/geodata.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"

namespace vx::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bundle::SourceState;
using bundle::SourceStatus;

// Each call makes a new clock with its own cancel flag that nobody else here holds, so a step run
// under it cannot be cancelled from a test. Callers that pass *job_clock() rely on the temporary
// pointer living until the end of that full call expression.
std::shared_ptr<const bundle::JobClock> job_clock() {
  return bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
}

// ASSERT_TRUE needs a function returning void, and it leaves only this helper. After a failed
// write the calling test carries on with the failure recorded.
void write_file(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(testing::write_text_file(path, text).ok()) << path;
}

TEST(ServiceLogFirstLine, OnlyAVersionOneServiceRecordWithAVersionFourIdNamesASession) {
  // Upper case on purpose: the expected ids below are lower case, so a match also proves the
  // conversion.
  const std::string v4 = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  struct Case {
    std::string line;
    std::optional<std::string> id;
  };
  // The refused service records differ from the accepted first row in one point each, so a failure
  // names the check that broke. The version digit is the first of the third group: 41d2 gives 4
  // and is taken, 11d2 gives 1 and is refused. Blanks between the closing brace and the line feed
  // do no harm, while 1.0 is refused because the schema version must be an integer and not merely
  // equal to one.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"component":"rizav_service","processSessionId":")" + v4 + "\"}\n",
       "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
      {R"({"schemaVersion":1,"component":"rizav_service","processSessionId":")" + v4 + "\"}  \n", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
      {R"({"schemaVersion":1.0,"component":"rizav_service","processSessionId":")" + v4 + "\"}\n", std::nullopt},
      {R"({"schemaVersion":-1,"component":"rizav_service","processSessionId":")" + v4 + "\"}\n", std::nullopt},
      {R"({"schemaVersion":2,"component":"rizav_service","processSessionId":")" + v4 + "\"}\n", std::nullopt},
      {R"({"schemaVersion":1,"processSessionId":")" + v4 + "\"}\n", std::nullopt},
      {R"({"schemaVersion":1,"component":"rizav_service_installer","processSessionId":")" + v4 + "\"}\n", std::nullopt},
      {R"({"schemaVersion":1,"component":"rizav_service","processSessionId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})" "\n",
       std::nullopt},
      // The version is the id's version digit alone, whatever its variant bits.
      {R"({"schemaVersion":1,"component":"rizav_service","processSessionId":"1b4e28ba-2fa1-41d2-083f-0016d3cca427"})" "\n",
       "1b4e28ba-2fa1-41d2-083f-0016d3cca427"},
      {R"({"schemaVersion":1,"component":"rizav_service","processSessionId":7})" "\n", std::nullopt},
      {"not json\n", std::nullopt},
      {"[1]\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service_log_session_id(c.line), c.id) << c.line;
}

// Follows service logs through the three calls in their required order: planning fills the
// registry and policies, opening turns the registry into descriptors, and the assignment reads
// first lines from those descriptors to rewrite the policies' archive paths.
TEST(ServiceLogSources, ServiceLogsAreFiledUnderTheRunThatWroteThem) {
  testing::TempDir dir("vx-service-logs");
  const fs::path common = dir.path() / "common", owner = dir.path() / "owner";
  const std::string id = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427", lower = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string first = R"({"schemaVersion":1,"component":"rizav_service","processSessionId":")" + id + "\"}\n";
  // installer.log gets the same session-bearing first line as the service logs. It must still land
  // at its fixed path below, which shows that the kind of file decides whether a session is looked
  // for, not its content alone.
  for (const auto& path : {common / "service.log", common / "service.log.1", owner / "service.log", owner / "service.log.1",
                           common / "installer.log"}) {
    write_file(path, first + "{\"outcome\":\"begin\"}\n");
  }
  // The only line feed sits at offset 9000, beyond the 8192 bytes examined, so this log has no
  // usable first line and stays unassigned.
  write_file(owner / "service.log.2", std::string(9000, 'x') + "\n");
  write_file(common / "timeline.log", R"({"schemaVersion":1,"component":"rizav_service_installer"})" "\n");

  sources::SourceRegistry registry;
  std::vector<sources::SourcePolicy> policies;
  ASSERT_TRUE(plan_installer_log_sources(registry, policies, common, owner).ok());
  // Policies are made per possible file name, not per file found: seven files were written, yet
  // sixteen policies exist, among them one for snapshot-7.json, which is never created here.
  EXPECT_EQ(policies.size(), 5u + 3u + 8u);
  auto clock = job_clock();
  auto plan = sources::plan_source_files(registry, *clock);
  ASSERT_TRUE(plan.ok()) << plan.error().code;
  std::vector<off_t> positions;
  // Offset 3 is a trap with two effects. Reading from the current position would lose the first
  // three characters of the record and find no id, and reading through the shared position would
  // leave the descriptor somewhere other than 3.
  for (auto& file : plan->opened) {
    ::lseek(file.file.get(), 3, SEEK_SET);
    positions.push_back(3);
  }
  // The session list is both input and output: the app session already in it must survive, in
  // first place, when the process session is appended.
  std::vector<bundle::SessionRef> sessions = {{"app", "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e"}};
  ASSERT_TRUE(assign_service_process_sessions(*plan, policies, sessions, *clock).ok());
  for (auto& file : plan->opened) EXPECT_EQ(::lseek(file.file.get(), 0, SEEK_CUR), 3) << "the shared position moved";

  // Four logs carry the same id, yet one process entry is expected, so repeated ids are merged.
  EXPECT_EQ(sessions, (std::vector<bundle::SessionRef>{{"app", "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e"},
                                                        {"process", lower}}));
  // The source id is part of the key because the common and owner folders hold files of the same
  // name. Looking up a key that has no policy yields an empty string, which then fails the
  // comparison with the expected path.
  std::map<std::string, std::string> paths;
  for (const auto& policy : policies) paths[policy.source_id + "/" + policy.relative_path] = policy.archive_path;
  EXPECT_EQ(paths["vpn.service.common/service.log"], "sessions/process/" + lower + "/vpn.service.common/service.log.jsonl");
  EXPECT_EQ(paths["vpn.service.common/service.log.1"],
            "sessions/process/" + lower + "/vpn.service.common/service.log.1.jsonl");
  EXPECT_EQ(paths["vpn.service.owner/service.log"], "sessions/process/" + lower + "/vpn.service.owner/service.log.jsonl");
  EXPECT_EQ(paths["vpn.service.owner/service.log.1"],
            "sessions/process/" + lower + "/vpn.service.owner/service.log.1.jsonl");
  EXPECT_EQ(paths["vpn.service.owner/service.log.2"], "unassigned/service/vpn.service.owner/service.log.2.jsonl")
      << "no line feed in the first 8192 bytes";
  EXPECT_EQ(paths["vpn.service.common/installer.log"], "service/installation.jsonl");
  EXPECT_EQ(paths["vpn.service.common/timeline.log"], "service/installation-timeline.jsonl");
  // A service configuration snapshot is not a log with a session record, so it keeps the
  // unassigned path it was planned with.
  EXPECT_EQ(paths["vpn.config.service/snapshot-7.json"], "unassigned/service/vpn.config.service/snapshot-7.json");

  // A folder that is not absolute ends the planning.
  sources::SourceRegistry other;
  // Fresh containers keep the refused call apart from the plan checked above; the owner folder is
  // still valid, so the relative common folder is the one thing wrong.
  std::vector<sources::SourcePolicy> more;
  auto refused = plan_installer_log_sources(other, more, "relative/common", owner);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "service_source_registration");
}

// A field of short text takes letters, digits, space and "(),-._" only, at
// most 128 bytes: a path, an address with a port or a longer text written by
// the service is dropped, in a field and as a list item.
TEST(ServiceLogSources, ShortTextFieldsTakeLettersDigitsAndALittlePunctuation) {
  testing::TempDir dir("vx-service-short-text");
  sources::SourceRegistry registry;
  std::vector<sources::SourcePolicy> policies;
  // Planning succeeds without an owner folder and without any file on disk; only the policies are
  // needed here.
  ASSERT_TRUE(plan_installer_log_sources(registry, policies, dir.path() / "common", std::nullopt).ok());
  // The rows below use the record policy at index 0, so the test stops here if the planning order
  // ever changes.
  ASSERT_EQ(policies[0].relative_path, "service.log");
  // The checks look only at presence and list size, so they hold for whatever salt is drawn.
  const auto salt = sources::new_filter_salt().value();
  struct Row {
    std::string value;
    bool kept;
  };
  // The 128 and 129 byte rows sit on either side of the length bound. The accented letter is two
  // bytes in UTF-8, neither of them an ASCII letter, and an empty text is dropped even though it
  // breaks no length limit.
  const std::vector<Row> rows = {
      {"Ethernet (2)", true},       {"vEthernet_Default-Switch.1", true}, {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"C:\\Users\\bob", false},       {"10.0.0.1:53", false},
      {"a/b", false},               {"caf\xc3\xa9", false},              {"", false},
  };
  for (const auto& row : rows) {
    // The inner braces around a single value make a one-element JSON array, so each row is tried
    // both as a plain field and as a list item.
    sources::Json record = {{"dnsAdapter", row.value}, {"dnsServers", {row.value}}};
    const auto filtered = sources::privacy_filter_record(salt, record, *policies[0].record_policy);
    EXPECT_EQ(filtered.value.contains("dnsAdapter"), row.kept) << row.value;
    // The two forms are dropped differently: a refused field loses its key, while a refused list
    // item is taken out and the list stays, possibly empty.
    ASSERT_TRUE(filtered.value.contains("dnsServers")) << row.value;
    EXPECT_EQ(filtered.value["dnsServers"].size(), row.kept ? 1u : 0u) << row.value;
  }
}

class GeodataStep : public ::testing::Test {
 protected:
  // The geodata state is shared by the whole process, so the root goes back to never initialised,
  // under the lock, before another test can see it.
  void TearDown() override {
    std::lock_guard lock(rules::geodata_state().mutex);
    rules::geodata_state().root = std::monostate{};
  }
  // The document and the override of one run.
  std::pair<nlohmann::json, std::vector<SourceStatus>> run() {
    sources::SourceRegistry registry;
    std::vector<sources::SnapshotSource> snapshots;
    std::vector<SourceStatus> overrides;
    auto status = register_geodata_diagnostics_source(registry, snapshots, overrides, *job_clock());
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(snapshots.size(), 1u);
    // A function that returns a value cannot use ASSERT macros, so the failure is recorded by
    // EXPECT and this return keeps the code below from indexing an empty vector.
    if (snapshots.empty()) return {};
    EXPECT_EQ(snapshots[0].archive_path, "app/geodata.json");
    return {nlohmann::json::parse(snapshots[0].data), overrides};
  }
  // The lock ends with this method. It must be free again before run(), since the step reports
  // busy when it finds the mutex taken.
  void set_root(rules::GeodataRoot root) {
    std::lock_guard lock(rules::geodata_state().mutex);
    rules::geodata_state().root = std::move(root);
  }
};

TEST_F(GeodataStep, EachStateHasItsStatusWord) {
  testing::TempDir dir("vx-geodata-step");
  const fs::path manifest = dir.path() / std::string(rules::kGeodataActiveFolder) / std::string(rules::kGeodataManifestFile);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string status;
    std::optional<SourceStatus> override_status;
  };
  // The order matters. The missing-manifest row must come before the rows that write the file, and
  // the root it sets stays in force for them. 65536 bytes is the largest size that reaches the
  // parser; at 65537 the answer is too_large although the content is no JSON either, so size is
  // judged first.
  const std::vector<Case> cases = {
      {"never initialised", [&] { set_root(std::monostate{}); }, "not_initialized",
       SourceStatus{"app.geodata", SourceState::kNotEnabled, 0, std::string("not_enabled")}},
      {"ambiguous root", [&] { set_root(rules::AmbiguousGeodataRoot{}); }, "ambiguous_root",
       SourceStatus{"app.geodata", SourceState::kInconsistentSnapshot, 0, std::string("inconsistent_snapshot")}},
      {"no manifest", [&] { set_root(dir.path().string()); }, "not_found",
       SourceStatus{"app.geodata", SourceState::kNotFound, 0, std::string("not_found")}},
      {"65537 bytes", [&] { write_file(manifest, std::string(65537, ' ')); }, "too_large",
       SourceStatus{"app.geodata", SourceState::kTruncated, 0, std::string("source_limit")}},
      {"65536 bytes of no JSON", [&] { write_file(manifest, std::string(65536, '{')); }, "invalid_manifest",
       SourceStatus{"app.geodata", SourceState::kReadError, 0, std::string("invalid_record")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto [document, overrides] = run();
    EXPECT_EQ(document["status"], c.status);
    EXPECT_EQ(document["observationScope"], "active_manifest");
    EXPECT_TRUE(document.contains("elapsedMs"));
    EXPECT_TRUE(document.contains("observedAtMs"));
    ASSERT_EQ(overrides.size(), 1u);
    EXPECT_EQ(overrides[0], *c.override_status);
  }

  // The geodata module holding its lock: busy, never waited for.
  std::lock_guard held(rules::geodata_state().mutex);
  // The lock above is taken only after the loop, because set_root() and the step need the same
  // mutex there. It is released when the test body ends, before TearDown() locks it again.
  std::promise<std::pair<nlohmann::json, std::vector<SourceStatus>>> outcome;
  // The run needs a thread of its own: a std::mutex must not be locked, or even tried, by the
  // thread that already owns it.
  std::thread other([&] { outcome.set_value(run()); });
  // The wait has a limit so that a step which blocks on the mutex shows as a failure instead of
  // hanging the test.
  auto [document, overrides] = vx::testing::get_within_limit(outcome.get_future(), "the other thread's run");
  vx::testing::join_within_limit(other, "the other thread's run");
  EXPECT_EQ(document["status"], "busy");
  EXPECT_EQ(overrides.at(0), (SourceStatus{"app.geodata", SourceState::kReadError, 0, std::string("collector_unavailable")}));
}

// An integer past 64 bits in the manifest keeps its meaning: a time is the
// largest one, a size is past the size bound; fractions and exponent forms of
// the time stay absent.
TEST_F(GeodataStep, ManifestNumbersPastTheirKindKeepTheirMeaning) {
  testing::TempDir dir("vx-geodata-step");
  const fs::path manifest = dir.path() / std::string(rules::kGeodataActiveFolder) / std::string(rules::kGeodataManifestFile);
  set_root(dir.path().string());
  struct Case {
    std::string size;
    std::string updated;
    std::string status;
    std::optional<std::uint64_t> updated_at;
  };
  // Ten to the power 399 exceeds even a double's range, so this row also covers integers that a
  // floating-point fallback could not hold.
  const std::string digits400 = "1" + std::string(399, '0');
  // UINT64_MAX is 18446744073709551615, so the second row is one past it and must come out
  // clamped, not wrapped to 0. 1e400 is as far out of range as the 400 digits but is written with
  // an exponent, so it is left out, as is the negative integer. The same overflow in the size
  // makes the manifest invalid, since a clamped size would still be over its bound.
  const std::vector<Case> cases = {
      {"1024", "18446744073709551615", "ok", UINT64_MAX},
      {"1024", "18446744073709551616", "ok", UINT64_MAX},
      {"1024", digits400, "ok", UINT64_MAX},
      {"1024", "1.5", "ok", std::nullopt},
      {"1024", "1e400", "ok", std::nullopt},
      {"1024", "-18446744073709551616", "ok", std::nullopt},
      {"18446744073709551616", "7", "invalid_manifest", std::nullopt},
      {digits400, "7", "invalid_manifest", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size + " / " + c.updated);
    // The manifest is put together as text because a JSON value could not carry these numbers
    // unchanged into the file.
    write_file(manifest, R"({"schema":2,"source":"bundled","version":"bundled-)" + std::string(64, 'a') +
                             R"(","geositeRuleSet":{"sha256":")" + std::string(64, 'b') + R"(","size":)" + c.size +
                             R"(},"updatedAtMs":)" + c.updated + "}");
    auto [document, overrides] = run();
    EXPECT_EQ(document["status"], c.status);
    if (c.updated_at) {
      EXPECT_EQ(document["updatedAtMs"], *c.updated_at);
    } else {
      EXPECT_FALSE(document.contains("updatedAtMs"));
    }
  }
}

// The flow logs are planned under the flow-log root the early records keep,
// and every connection field the schema names leaves the machine only as its
// pseudonym.
TEST(FlowLogStep, TheThreeFlowFilesUnderTheBrandFolderWithTheirFieldsPseudonymised) {
  // The early records are process-wide, so they are cleared here for a known start and again at
  // the end for the tests that follow.
  reset_early_records_for_testing();
  sources::SourceRegistry registry;
  std::vector<sources::SourcePolicy> policies;
  std::vector<SourceStatus> presets;
  // With no flow root recorded the step still succeeds: it adds a not-found preset and no
  // policies, so the absence is reported without failing the job.
  ASSERT_TRUE(register_flow_log_source(registry, policies, presets, "com.vantorix.vip").ok());
  EXPECT_EQ(presets, (std::vector<SourceStatus>{{"vpn.flow", SourceState::kNotFound, 0, "collector_unavailable"}}));
  EXPECT_TRUE(policies.empty());

  const std::string root = "/flow-root";
  ASSERT_EQ(diagnostics_early_set_flow_root(root.data(), root.size()), 0);
  // A root without a loaded host profile is an error, unlike a missing root. The same registry and
  // policies are used for the next call, and the total of three policies there shows that this
  // refusal left none behind.
  EXPECT_EQ(register_flow_log_source(registry, policies, presets, "com.vantorix.vip").error().code, "host_profile_missing");
  ASSERT_EQ(diagnostics_host_profile_load(), 0);
  ASSERT_TRUE(register_flow_log_source(registry, policies, presets, "com.vantorix.vip").ok());
  // The variant access throws unless the entry is a file registration, and at() throws if the
  // source id was never registered.
  const auto& flow = std::get<sources::FileRegistration>(registry.entries().at("vpn.flow"));
  EXPECT_EQ(flow.root, "/flow-root/Vantorix-app/flow");
  ASSERT_EQ(policies.size(), 3u);
  EXPECT_EQ(policies[1].archive_path, "unassigned/flow/flow.1.jsonl");

  const auto salt = sources::new_filter_salt().value();
  sources::Json record = {{"host", "example.com"}, {"dst", "203.0.113.7:443"}, {"src", "10.0.0.2:50000"},
                          {"src_peer", "10.0.0.2"}, {"inbound", "mixed-in"},     {"rule", "DOMAIN-SUFFIX,example.com"},
                          {"chains", {"proxy-a", "direct"}}};
  const auto filtered = sources::privacy_filter_record(salt, record, *policies[0].record_policy);
  for (const char* field : {"host", "dst", "src", "src_peer", "inbound", "rule"}) {
    ASSERT_TRUE(filtered.value.contains(field)) << field;
    const std::string text = filtered.value[field].get<std::string>();
    // A pseudonym is a prefix, a colon and 64 characters. With the colon at index 4 the size must
    // be 4 + 65 = 69. The raw dst value has a colon too, but only three characters after it, so it
    // would fail.
    EXPECT_EQ(text.size(), text.find(':') + 65) << field << " " << text;
  }
  EXPECT_EQ(filtered.value["chains"].size(), 2u);
  // Six single fields plus the two chain items, each item counted on its own.
  EXPECT_EQ(filtered.stats.anonymized_values, 8u);
  reset_early_records_for_testing();
}

TEST(DesktopIdentityStep, TheInstalledDigestIsComparedWithThePinnedOne) {
  testing::TempDir dir("vx-identity-step");
  // The text is 14 + 200000 = 200014 bytes long; the digest and the byte count in the document
  // must both cover all of it.
  const std::string body = "service image " + std::string(200000, 's');
  write_file(dir.path() / "service.exe", body);
  // The link leads to the very file whose digest is expected, so its refusal can only come from it
  // being a link.
  ASSERT_EQ(::symlink((dir.path() / "service.exe").c_str(), (dir.path() / "link.exe").c_str()), 0);
  const std::string digest = sha256_hex(body);
  struct Case {
    std::string file;
    std::string expected;
    std::string status;
    std::optional<bool> matches;
    std::optional<SourceState> state;
  };
  // The status says whether the file could be read, not whether it is the right one: a differing
  // digest is still ok with matchesExpected false, and adds no override.
  const std::vector<Case> cases = {
      {"service.exe", digest, "ok", true, std::nullopt},
      {"service.exe", std::string(64, '0'), "ok", false, std::nullopt},
      {"link.exe", digest, "unsupported", std::nullopt, SourceState::kUnsupported},
      {"missing.exe", digest, "not_found", std::nullopt, SourceState::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.status);
    SourceStepsEnvironment environment{dir.path() / c.file, c.expected, ""};
    sources::SourceRegistry registry;
    std::vector<sources::SnapshotSource> snapshots;
    std::vector<SourceStatus> overrides;
    // A missing or unsupported executable is not a failed step: the call succeeds and still leaves
    // one document that states the reason.
    ASSERT_TRUE(register_desktop_identity_source(environment, registry, snapshots, overrides, *job_clock()).ok());
    ASSERT_EQ(snapshots.size(), 1u);
    auto document = nlohmann::json::parse(snapshots[0].data);
    EXPECT_EQ(document["status"], c.status);
    EXPECT_EQ(document["expectedSha256"], c.expected);
    if (c.matches) {
      EXPECT_EQ(document["matchesExpected"], *c.matches);
      EXPECT_EQ(document["installedSha256"], digest);
      EXPECT_EQ(document["bytes"], body.size());
    } else {
      EXPECT_FALSE(document.contains("installedSha256"));
    }
    if (c.state) {
      ASSERT_EQ(overrides.size(), 1u);
      EXPECT_EQ(overrides[0], (SourceStatus{"service.installation", *c.state, 0, std::string("not_collected")}));
    } else {
      EXPECT_TRUE(overrides.empty());
    }
  }
}

// The system refusing the second open (here: no descriptor left for it) is
// reported with its own code, not taken for a replaced executable. Run in a
// child, where no other thread takes descriptors.
TEST(DesktopIdentityStep, ARefusedSecondOpenKeepsTheSystemsCode) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own, which the
  // squeezed descriptor table refuses them; they then report a sound object
  // as bad. The dev tree runs this case.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  testing::TempDir dir("vx-identity-step");
  const std::string body = "service image";
  write_file(dir.path() / "service.exe", body);
  (void)sha256_hex(body);  // the digest library is set up before the limit
  // The child sends the step's document back through this pipe, since nothing it records in its
  // own memory reaches the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // dup() returns the lowest free descriptor number, which is then freed again. The unused pipe
    // end has to be closed before this, or closing it later could open another slot below the
    // limit.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed. If the lowest free descriptor is 5, the
    // limit becomes 6: the first open gets 5, and while it is held the second finds nothing and
    // fails with EMFILE.
    limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;  // room for the first open only
    ::setrlimit(RLIMIT_NOFILE, &limit);
    SourceStepsEnvironment environment{dir.path() / "service.exe", sha256_hex(body), ""};
    sources::SourceRegistry registry;
    std::vector<sources::SnapshotSource> snapshots;
    std::vector<SourceStatus> overrides;
    // If the step fails, this text travels to the parent instead of a document, where it is no
    // JSON object and is printed with the failure.
    std::string out = "registration failed";
    if (register_desktop_identity_source(environment, registry, snapshots, overrides, *job_clock()).ok() &&
        snapshots.size() == 1) {
      out = snapshots[0].data;
    }
    // A short write counts as failure. The child leaves through _exit so that it neither runs the
    // test program's exit handlers nor flushes stdio buffers copied from the parent.
    const bool sent = ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // The loop ends when every write end is closed, which is why the parent closes its own copy
  // first. The pipe is drained before the wait below, so the child cannot be stuck on a full pipe
  // while the parent waits for its exit.
  for (ssize_t n; (n = vx::testing::read_within_limit(pipe_fds[0], buffer, sizeof buffer, "the child's source")) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  const int status = vx::testing::wait_child_within_limit(child, "the child short of descriptors");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Parsing without exceptions turns bad text into a discarded value, so the next check can fail
  // with the text shown.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(document.is_object()) << text;
  EXPECT_EQ(document["status"], "read_error");
  EXPECT_EQ(document.value("errorCode", 0), EMFILE) << text;
  EXPECT_FALSE(document.contains("installedSha256"));
}

TEST(ProbeAndInventorySteps, AnAbsentServiceAndNoProviderAreStatuses) {
  testing::TempDir dir("vx-probe-step");
  // Both paths lie in a new, empty folder, so neither an executable nor a socket can exist there.
  SourceStepsEnvironment environment{dir.path() / "none.exe", "", (dir.path() / "no-service.sock").string()};
  std::vector<sources::SnapshotSource> snapshots;
  auto probed = probe_desktop_service_for_diagnostics(environment, snapshots);
  ASSERT_TRUE(probed.ok());
  EXPECT_TRUE(snapshots.empty());
  // An absent service is a normal result: the probe succeeds, adds no snapshot and returns the one
  // status that accounts for its source.
  EXPECT_EQ(*probed, (std::vector<SourceStatus>{
                         {"vpn.service.snapshot", SourceState::kNotFound, 0, std::string("not_collected")}}));

  // No spool area is given, and the call still succeeds with a status for each of its sources and
  // no entries.
  auto inventory = register_inventory_sources(*job_clock(), nullptr, bundle::kBundleArchiveLimits);
  ASSERT_TRUE(inventory.ok());
  EXPECT_TRUE(inventory->entries.empty());
  std::vector<std::string> ids;
  for (const auto& status : inventory->statuses) {
    EXPECT_EQ(status.status, SourceState::kUnsupported);
    EXPECT_EQ(status.reason, "not_collected");
    ids.push_back(status.source_id);
  }
  // Comparing vectors fixes the order of the statuses as well as their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"system.applications", "system.services", "system.processes",
                                           "system.security"}));
}

// The stand-in desktop service answers the probe over its socket (its peer
// check passes: same user).
TEST(ProbeAndInventorySteps, TheRunningServiceGivesItsSnapshotDocument) {
  auto service = testing::StandInService::start({"--generation", "42"});
  ASSERT_TRUE(service.ok()) << service.error().message;
  SourceStepsEnvironment environment{"", "", service->socket_path().string()};
  std::vector<sources::SnapshotSource> snapshots;
  auto probed = probe_desktop_service_for_diagnostics(environment, snapshots);
  ASSERT_TRUE(probed.ok());
  EXPECT_TRUE(probed->empty());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].archive_path, "service/snapshot.json");
  EXPECT_EQ(snapshots[0].source_id, "vpn.service.snapshot");
  // An ordered document keeps the keys as written; the default JSON type sorts them by name, which
  // would make the check of the first five keys meaningless.
  auto document = nlohmann::ordered_json::parse(snapshots[0].data);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // Guards the iterator arithmetic below, which would run past the end with fewer than five keys.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"serviceGeneration", "processId", "stateBusy", "operationInProgress",
                                      "countsTruncated"}));
  // The generation is a string in the document, although it looks like a number.
  EXPECT_EQ(document["serviceGeneration"], "42");
  EXPECT_EQ(document["stateBusy"], false);
}

// The bundle context factory's collector runs a whole job with every step of
// this service and reports exactly the registration's twenty sources.
TEST(BundleContext, AJobWithEveryStepCompletesWithTheTwentySources) {
  testing::TempDir dir("vx-bundle-context");
  InstallContext install;
  install.identity = BundleIdentity{"com.vantorix.vip", "Vantorix", "3.6.6", "unknown", "stable"};
  install.plan.logs_root = dir.path() / "app/logs";
  install.plan.app_session_id = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
  install.plan.scan_root = install.plan.logs_root;
  install.diagnostics_root = dir.path() / "app/diagnostics";
  install.metadata = {{"logsRoot", install.plan.logs_root.string()}, {"appSessionId", install.plan.app_session_id}};
  install.brand_id = "Vantorix";
  // The expected source set comes from the registration's own list, so the final comparison
  // follows that list if it changes.
  for (auto id : kInstallSourceIds) install.source_ids.emplace_back(id);
  // Gives the start-up failure step a real record to collect, while the service executable and
  // socket below stay absent. The job must complete with such a mix, each absent source being
  // reported by its status.
  write_file(install.plan.logs_root / "native-startup-failure.json", R"({"schemaVersion":1,"component":"bootstrap"})" "\n");

  SourceStepsEnvironment environment{dir.path() / "service.exe", std::string(64, '0'),
                                     (dir.path() / "no-service.sock").string()};
  auto service = bundle_context_factory(install, diagnostics_collection_steps(environment));
  ASSERT_TRUE(service.ok()) << service.error().code;
  auto started = bundle::start_bundle_job(**service);
  ASSERT_TRUE(started.ok()) << started.error().code;
  // The job goes on after the start call returns, so its result is read only once the service is
  // idle; the wait is bounded.
  ASSERT_TRUE(bundle::wait_until_idle(**service, 120s));
  auto snapshot = bundle::read_bundle_snapshot(**service);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(snapshot->job.has_value());
  ASSERT_EQ(snapshot->job->phase, bundle::JobPhase::kCompleted)
      << (snapshot->job->error ? snapshot->job->error->code : "");
  // A set drops repeats, so the comparison finds missing or unexpected ids but does not count how
  // often a source is reported.
  std::set<std::string> reported;
  for (const auto& status : snapshot->job->sources) reported.insert(status.source_id);
  EXPECT_EQ(reported, std::set<std::string>(install.source_ids.begin(), install.source_ids.end()));
  ASSERT_TRUE(snapshot->last_valid_archive.has_value());
  EXPECT_TRUE(fs::exists(install.diagnostics_root));
}

}  // namespace
}  // namespace vx::diagnostics
