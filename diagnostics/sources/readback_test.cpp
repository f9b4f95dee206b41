/*
 * Runs the read-back check on whole archives, then calls its entry readers and record helpers
 * directly. BundleSpec builds an archive in memory, by default through the collector's own
 * writers, Published puts it under exports in a temporary folder, and check() runs
 * validate_bundle_manifest on that folder. When a tampering hook runs decides which check it
 * reaches: status and summary edits come before their digests are taken, so those entries still
 * match the manifest and only the comparison of contents can refuse them, while edits of the
 * finished entry list come after and leave the manifest describing something else.
 */
#include "diagnostics/sources/readback.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <future>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "diagnostics/bundle/manifest.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/sources/test_support.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using bundle::Manifest;
using bundle::SourceState;

const std::string kBundle = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
const std::string kJob = "a4f1e2d3-c4b5-4a69-8877-665544332211";
const std::string kSession = "11111111-1111-4111-8111-111111111111";
// Stands for two things in the relations below: the operation, and the target session, which the
// default bundle lists as "runtime".
const std::string kOther = "22222222-2222-4222-8222-222222222222";

// A bundle as the collector writes it, with hooks to tamper with it.
struct BundleSpec {
  // One complete source, one truncated and one that does not apply, so the rebuilt result has to
  // be partial with only system.processes missing. The 10 bytes reported for app.file-log differ
  // from the 8 bytes of its entry, and the bundle is still accepted: a source's byte count is not
  // held to its entry's size.
  std::vector<SourceStatus> sources = {{"app.file-log", SourceState::kOk, 10, std::nullopt},
                                       {"system.processes", SourceState::kTruncated, 5, "source_limit"},
                                       {"vpn.flow", SourceState::kNotApplicable, 0, std::nullopt}};
  std::vector<bundle::SessionRef> sessions = {{"app", kSession}, {"runtime", kOther}};
  // Path, source id and text. Both texts are 8 bytes long, newline included, and the tampering
  // rows rely on that length and on these two entries coming first.
  std::vector<std::tuple<std::string, std::string, std::string>> data = {
      {"sessions/app/" + kSession + "/app.log.jsonl", "app.file-log", "{\"a\":1}\n"},
      {"system/processes.jsonl", "system.processes", "{\"p\":2}\n"}};
  // While this is empty no relations.json is written at all.
  std::vector<bundle::Relation> relations;
  std::optional<std::string> last_failure;  // JSON of "lastFailure"; none: null
  // Gets the parsed manifest after the digests are in it, so it can contradict the archive or
  // break a rule of the manifest itself.
  std::function<void(Json&)> edit_manifest;
  // Gets the finished list with manifest.json last. No digest is recomputed afterwards, so a
  // changed, moved or added entry disagrees with the manifest.
  std::function<void(std::vector<std::pair<std::string, std::string>>&)> edit_entries;
  // Runs before the text is hashed, so the edited status passes the digest check and only its
  // contents can be refused.
  std::function<void(std::string&)> edit_status;
  // Runs after last_failure is put in and before hashing, so it sees the final summary and its
  // edits keep a matching digest.
  std::function<void(Json&)> edit_summary;
  // Method switches of the 7z program to write the data blocks with; none:
  // the collector's writer.
  std::vector<std::string> seven_zip_methods;

  // Assembles the entries in a fixed order: data, status, summary, relations if there are any, and
  // the manifest last because it lists the digests of the others. With the default data, status is
  // entry 2 and summary entry 3; rows that edit by index depend on this.
  std::string build() const {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<EntryDigest> digests;
    std::vector<DataEntryMetadata> metadata;
    // Adds the entry and its digest together, so both lists keep the same order. The read-back
    // compares entries with the manifest in order, and a digest pushed elsewhere would fail an
    // untouched bundle.
    auto add = [&](const std::string& path, const std::string& source, const std::string& text) {
      entries.emplace_back(path, text);
      digests.push_back(EntryDigest{path, source, text.size(), sha256_hex(text)});
    };
    for (const auto& [path, source, text] : data) {
      add(path, source, text);
      DataEntryMetadata item;
      item.path = path;
      item.source_ids = {source};
      item.records = 1;
      item.raw_bytes_read = text.size();
      if (source == "app.file-log") item.session_id = kSession;
      metadata.push_back(item);
    }
    std::string status = bundle::write_sources_json(sources);
    if (edit_status) edit_status(status);
    add("collection/status.json", "collector", status);
    // The summary is derived from the same sources and sessions that go into the manifest, so it
    // agrees with what the read-back works out unless a hook changes it.
    const auto prepared = bundle::prepare_archive_result(kJob, kBundle, sessions, sources, 1714558830000);
    Json summary = Json::parse(bundle::build_summary_json(prepared, std::nullopt));
    if (last_failure) summary["lastFailure"] = Json::parse(*last_failure);
    if (edit_summary) edit_summary(summary);
    add("summary.json", "collector", json::compact_json(summary));
    if (!relations.empty()) add("relations.json", "collector", bundle::write_relations_json(relations));

    Manifest manifest;
    manifest.bundle_id = kBundle;
    manifest.job_id = kJob;
    manifest.identity = bundle::test::test_identity();
    manifest.collected_at = 1714558830000;
    // Takes the sources as they stand in the spec, not the edited status text; that is how a
    // status edit comes to disagree with the manifest.
    manifest.sources = sources;
    manifest.sessions = sessions;
    manifest.entries = bundle::manifest_entries(digests);
    manifest.entry_metadata = metadata;
    Json document = Json::parse(bundle::write_manifest_json(manifest));
    if (edit_manifest) edit_manifest(document);
    // Added directly and not through add(), since the manifest cannot hold its own digest.
    entries.emplace_back("manifest.json", json::compact_json(document));
    if (edit_entries) edit_entries(entries);
    if (!seven_zip_methods.empty()) return bundle::test::seven_zip_blocks_archive(entries, seven_zip_methods);
    return bundle::test::write_archive(entries, bundle::kBundleArchiveLimits, password).bytes;
  }
  // A password object of its own: its key is derived once, when the archive is written.
  std::shared_ptr<const bundle::ArchivePassword> password =
      bundle::ArchivePassword::from_text(bundle::test::test_password()->text());
};

// A temporary bundle root holding one archive, with the password and job to check it. Tests may
// change the folder, the password or the job between construction and check().
struct Published {
  // The archive is built as the argument of the other constructor, before the members exist, so
  // the job in `f` is created only once the slow writing is over. The password is then replaced by
  // the object the spec wrote with, whose key is already derived.
  explicit Published(const BundleSpec& spec) : Published(spec.build()) { password = spec.password; }
  explicit Published(const std::string& archive) {
    fs::create_directories(dir.path() / "exports");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a check can open it.
    std::ofstream(dir.path() / "exports" / "diagnostics-latest.7z", std::ios::binary) << archive;
  }
  BundleResult<std::optional<ReadBack>> check() {
    return validate_bundle_manifest(dir.path(), password, bundle::kBundleArchiveLimits, *f.job);
  }
  std::shared_ptr<const bundle::ArchivePassword> password = bundle::test::test_password();
  testing::TempDir dir{"vx-readback"};
  test::JobFixture f;
};

TEST(ArchiveReadBack, AcceptsTheCollectorsBundleAndRebuildsItsResult) {
  BundleSpec spec;
  spec.relations = {{kOther, kSession, kOther}};
  const std::string archive = spec.build();
  Published published(archive);
  // The string constructor leaves the shared test password in place; this hands over the object
  // that wrote the archive.
  published.password = spec.password;
  auto checked = published.check();
  ASSERT_TRUE(checked.ok()) << checked.error().code;
  ASSERT_TRUE(checked->has_value());
  const ArchiveResult& result = (*checked)->result;
  EXPECT_EQ(result.bundle_id, kBundle);
  EXPECT_EQ(result.job_id, kJob);
  // The size of the whole archive file, not the sum of its entries.
  EXPECT_EQ(result.bytes, archive.size());
  EXPECT_EQ(result.completeness, bundle::Completeness::kPartial);
  // The truncated source is reported as missing although it delivered data, while vpn.flow, which
  // does not apply, is left out.
  EXPECT_EQ(result.missing, (std::vector<bundle::MissingSource>{{"system.processes", "truncated"}}));
  EXPECT_EQ(result.sessions, spec.sessions);
  EXPECT_EQ(result.archive_handle, "latest:" + kBundle);
  EXPECT_EQ(result.collected_at, 1714558830000u);
  EXPECT_EQ((*checked)->sources, spec.sources);
  // The check wrote nothing but the lock file.
  EXPECT_TRUE(fs::exists(published.dir.path() / "archive.lock"));
  EXPECT_FALSE(fs::exists(published.dir.path() / "work"));
}

// A published bundle need not be the collector's own: data blocks of any
// chain the 7z format allows are read (here the 7z program's LZMA2 and
// Delta under its AES coder, which has no salt), only the encoded header
// held to the writer's bounds.
TEST(ArchiveReadBack, AcceptsDataBlocksTheSevenZipProgramWrote) {
  for (const auto& methods :
       std::vector<std::vector<std::string>>{{"-m0=LZMA2:d=1m"}, {"-m0=Delta:2", "-m1=LZMA2", "-mf=off"}}) {
    SCOPED_TRACE(methods.front());
    BundleSpec spec;
    spec.seven_zip_methods = methods;
    Published published(spec);
    auto checked = published.check();
    ASSERT_TRUE(checked.ok()) << checked.error().code;
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->result.bundle_id, kBundle);
    EXPECT_EQ((*checked)->sources, spec.sources);
  }
}

// Tampers with one thing per row and expects a given refusal, or acceptance when the code is
// empty. The accepted rows matter as much as the others: they fix which deviations the reader has
// to tolerate.
TEST(ArchiveReadBack, RefusesTamperedBundles) {
  struct Row {
    const char* name;
    std::function<void(BundleSpec&)> tamper;
    // Compared as a prefix, because JSON failures carry the reader's message, which can go on
    // after the part given here.
    const char* code;  // empty: accepted
    ErrorCategory category = ErrorCategory::kInvalidData;
  };
  // Makes a hook that overwrites one top-level manifest member. The value is captured by copy,
  // since the hook runs long after this call has returned; the member name is a literal and
  // outlives it.
  auto set = [](const char* member, Json value) {
    return [member, value](BundleSpec& s) { s.edit_manifest = [member, value](Json& m) { m[member] = value; }; };
  };
  const std::vector<Row> rows = {
      {"a changed byte", [](BundleSpec& s) {
         // Turns {"a":1} into {"b":1}. The length stays at 8 bytes, so only the hash can tell the
         // difference.
         s.edit_entries = [](auto& entries) { entries[0].second[2] = 'b'; };
       }, "archive_io_failed"},
      {"reordered entries", [](BundleSpec& s) {
         s.edit_entries = [](auto& entries) { std::swap(entries[0], entries[1]); };
       }, "archive_io_failed"},
      {"an extra entry", [](BundleSpec& s) {
         s.edit_entries = [](auto& entries) { entries.insert(entries.begin(), {"extra.json", "{}"}); };
       }, "entry_count_mismatch"},
      {"status in another order", [](BundleSpec& s) {
         // Holds the spec by reference. This works because the spec is a local of the row's task
         // and lives until build() has returned.
         s.edit_status = [&s](std::string& text) {
           auto reversed = s.sources;
           std::reverse(reversed.begin(), reversed.end());
           text = bundle::write_sources_json(reversed);
         };
       }, "coverage_mismatch"},
      {"status with another state", [](BundleSpec& s) {
         // "timeout" is a state the reader knows, so the text parses and the refusal comes from
         // comparing it with the manifest's "ok".
         s.edit_status = [](std::string& text) { text.replace(text.find("\"ok\""), 4, "\"timeout\""); };
       }, "coverage_mismatch"},
      {"status repeating a member", [](BundleSpec& s) {
         // The last value wins in the status entry, so bytes reads as 10 and equals the manifest.
         // The manifest itself is stricter: RepeatedManifestMember expects a repeated member to be
         // refused there.
         s.edit_status = [](std::string& text) { text.replace(text.find("\"bytes\":10"), 10, "\"bytes\":9,\"bytes\":10"); };
       }, ""},
      {"summary with an extra member", [](BundleSpec& s) { s.edit_summary = [](Json& j) { j["note"] = 1; }; },
       "summary_mismatch"},
      {"summary members in another order", [](BundleSpec& s) {
         // Same members and values in a new order, which must count as equal.
         s.edit_summary = [](Json& j) {
           Json reordered = Json::object();
           reordered["missing"] = j["missing"];
           reordered["lastFailure"] = nullptr;
           reordered["completeness"] = j["completeness"];
           j = reordered;
         };
       }, ""},
      {"summary that is not an object", [](BundleSpec& s) { s.edit_summary = [](Json& j) { j = Json::array(); }; },
       "summary_mismatch"},
      {"summary calling it complete", [](BundleSpec& s) {
         s.edit_summary = [](Json& j) { j["completeness"] = "complete"; };
       }, "summary_mismatch"},
      {"last failure that reads",
       [](BundleSpec& s) {
         // A phase may be written as an object with a null value as well as a plain string, and
         // osError may be negative.
         s.last_failure = R"({"jobId":")" + kJob + R"(","contextId":")" + kBundle +
                          R"(","revision":3,"phase":{"failed":null},"code":"cancelled","osError":-5})";
       },
       ""},
      {"last failure with an unknown code",
       [](BundleSpec& s) {
         // "timeout" is valid as a source state but is not one of the failure codes, so the
         // summary's lastFailure is refused.
         s.last_failure = R"({"jobId":")" + kJob + R"(","contextId":")" + kBundle +
                          R"(","revision":3,"phase":"failed","code":"timeout"})";
       },
       "unknown variant `timeout`, expected one of `generation_failed`, `deadline_exceeded`, `cancelled`, "
       "`collector_busy`, `archive_busy`, `permission_denied`, `disk_full`, `worker_unavailable`, `interrupted`, "
       "`state_write_failed`"},
      {"relations without sessions", [](BundleSpec& s) {
         // The session id in the first entry's metadata is cleared too; left in place, it would
         // name an unlisted session and fail as invalid_entry_metadata instead of reaching the
         // relations.
         s.relations = {{kOther, kSession, kOther}};
         s.edit_manifest = [](Json& m) {
           m["sessions"] = Json::array();
           m["entryMetadata"][0]["sessionId"] = nullptr;
         };
       }, "invalid_relation"},
      {"relations naming an unknown session", [](BundleSpec& s) {
         // The operation and the source session are good; only the target is absent from the
         // manifest's sessions.
         s.relations = {{kOther, kSession, "33333333-3333-4333-8333-333333333333"}};
       }, "invalid_relation"},
      {"schema version 2", set("schemaVersion", 2), "invalid_manifest"},
      {"job id without hyphens", set("jobId", "a4f1e2d3c4b54a698877665544332211"), "invalid_manifest"},
      {"bundle id in braces", set("bundleId", "{" + kBundle + "}"), "invalid_manifest"},
      {"256 entries", [](BundleSpec& s) {
         // Pads the list with copies of the first entry up to 256. The expected code shows that
         // the manifest's own checks refuse this before the count is compared with the archive,
         // which would give entry_count_mismatch.
         s.edit_manifest = [](Json& m) {
           while (m["entries"].size() < 256) m["entries"].push_back(m["entries"][0]);
         };
       }, "invalid_manifest"},
      {"bad identity", [](BundleSpec& s) { s.edit_manifest = [](Json& m) { m["identity"]["platform"] = "dos"; }; },
       "invalid_identity"},
      {"pending source", [](BundleSpec& s) { s.edit_manifest = [](Json& m) { m["sources"][0]["status"] = "pending"; }; },
       "invalid_coverage"},
      {"no status entry listed", [](BundleSpec& s) {
         // Index 2 is collection/status.json, right after the two data entries. The file stays in
         // the archive; only its listing is gone.
         s.edit_manifest = [](Json& m) { m["entries"].erase(2); };
       }, "required_metadata_missing"},
      {"entry of an unlisted source", [](BundleSpec& s) {
         s.edit_manifest = [](Json& m) { m["entries"][0]["sourceId"] = "ghost"; };
       }, "invalid_entry_source"},
      {"metadata of another source", [](BundleSpec& s) {
         // system.processes is a listed source, but it does not own the app log entry that this
         // metadata describes.
         s.edit_manifest = [](Json& m) { m["entryMetadata"][0]["sourceIds"] = Json::array({"system.processes"}); };
       }, "invalid_entry_metadata"},
      {"metadata with an unknown session", [](BundleSpec& s) {
         s.edit_manifest = [](Json& m) { m["entryMetadata"][0]["sessionId"] = kOther + "x"; };
       }, "invalid_entry_metadata"},
      {"no entry metadata", [](BundleSpec& s) { s.edit_manifest = [](Json& m) { m.erase("entryMetadata"); }; }, ""},
      {"incident time absent", [](BundleSpec& s) { s.edit_manifest = [](Json& m) { m.erase("incidentAt"); }; }, ""},
      {"unknown member", [](BundleSpec& s) { s.edit_manifest = [](Json& m) { m["later"] = {{"x", {1, 2}}}; }; }, ""},
      {"unknown member nested past any reading depth", [](BundleSpec& s) {
         // Unknown members are skipped at any of these depths, here 1000 arrays inside identity.
         // Parsed JSON entries differ: they stop at 128 levels, as EntryReads shows.
         s.edit_manifest = [](Json& m) {
           Json deep = Json::array();
           for (int i = 0; i < 1000; ++i) deep = Json::array({std::move(deep)});
           m["identity"]["later"] = std::move(deep);
         };
       }, ""},
      {"entry metadata null", set("entryMetadata", nullptr), "invalid type: unit value, expected a sequence"},
      {"sources as an object", set("sources", Json::object()), "invalid type: map, expected a sequence"},
      {"a byte past the last entry's digest", [](BundleSpec& s) {
         // The manifest claims 9 bytes for an entry that holds 8, so the size no longer fits
         // although the hash is untouched.
         s.edit_manifest = [](Json& m) { m["entries"][1]["bytes"] = 9; };
       }, "archive_io_failed"},
  };
  // Each archive costs one key derivation to write: the rows run side by side.
  std::vector<std::future<BundleResult<std::optional<ReadBack>>>> outcomes;
  for (const auto& row : rows) {
    // The explicit launch policy matters: by default a row could be deferred until its result is
    // asked for, and the rows would run one after another. The task keeps a reference to its row,
    // which is sound because `outcomes` is declared after `rows` and destroyed first, and the
    // destructor of such a future waits for its task, even when an ASSERT leaves the test early.
    outcomes.push_back(std::async(std::launch::async, [&row] {
      BundleSpec spec;
      row.tamper(spec);
      Published published(spec);
      return published.check();
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto checked = vx::testing::get_within_limit(outcomes[i], "each read back");
    // An empty code marks a row that must be accepted; there is no error to inspect.
    if (*row.code == 0) {
      EXPECT_TRUE(checked.ok()) << row.name << ": " << (checked.ok() ? "" : checked.error().code);
      continue;
    }
    ASSERT_FALSE(checked.ok()) << row.name;
    EXPECT_TRUE(checked.error().code.starts_with(row.code)) << row.name << ": " << checked.error().code;
    EXPECT_EQ(checked.error().category, row.category) << row.name;
  }
}

TEST(ArchiveReadBack, RepeatedManifestMember) {
  BundleSpec spec;
  spec.edit_entries = [](auto& entries) {
    auto& text = entries.back().second;
    // The member goes in right after the opening brace, as text, because a parsed JSON object
    // cannot hold the same name twice. It repeats the true bundle id, so the repetition alone is
    // what gets refused.
    text.insert(1, "\"bundleId\":\"" + kBundle + "\",");
  };
  Published published(spec);
  auto checked = published.check();
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(checked.error().code.starts_with("duplicate field `bundleId`")) << checked.error().code;
}

TEST(ArchiveReadBack, FolderStates) {
  // Nothing published: no result, no error.
  testing::TempDir empty("vx-readback-empty");
  test::JobFixture f;
  // Neither a missing root nor an empty one is a failure: the result is ok and holds no value.
  auto none = validate_bundle_manifest(empty.path() / "missing", bundle::test::test_password(),
                                       bundle::kBundleArchiveLimits, *f.job);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  none = validate_bundle_manifest(empty.path(), bundle::test::test_password(), bundle::kBundleArchiveLimits, *f.job);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Published published(BundleSpec{});
  {
    // Another holder of the archive lock.
    UniqueFd lock(::open((published.dir.path() / "archive.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // flock locks belong to the open file description, so this second descriptor conflicts with
    // the check even within one process. The inner block releases the lock before the following
    // checks need it.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto busy = validate_bundle_manifest(published.dir.path(), published.password,
                                         bundle::kBundleArchiveLimits, *published.f.job);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, "archive_busy");
  }
  fs::rename(published.dir.path() / "exports", published.dir.path() / "real");
  // The archive can still be reached through the link and is intact, so the refusal is due to the
  // link alone.
  fs::create_directory_symlink(published.dir.path() / "real", published.dir.path() / "exports");
  auto linked = published.check();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, "linked_archive_path");

  Published wrong_password(BundleSpec{}.build());
  // A wrong password gives the same code as damaged contents, so callers cannot tell the two apart
  // by the code.
  auto refused = validate_bundle_manifest(wrong_password.dir.path(), bundle::ArchivePassword::from_text("nope"),
                                          bundle::kBundleArchiveLimits, *wrong_password.f.job);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "archive_io_failed");

  Published cancelled(BundleSpec{});
  // Cancelled before the check starts; the intact bundle must still yield an error of the
  // interrupted category, not a result.
  cancelled.f.job->cancel();
  auto stopped = cancelled.check();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_EQ(stopped.error().category, ErrorCategory::kInterrupted);
}

TEST(ArchiveReadBack, EntryReads) {
  const std::string exact(65536, 'x');
  // 128 levels of nesting are read, the 129th is refused.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  const std::string deeper = std::string(129, '[') + std::string(129, ']');
  // big.json is 65534 characters plus two quotes, 65536 bytes in all, which is exactly
  // kJsonEntryLimit: it is read in full, while a limit of 65535 refuses it.
  const std::string archive = bundle::test::write_archive(
      {{"summary.json", "{\"a\":1}\n"}, {"big.json", "\"" + exact.substr(2) + "\""}, {"two.json", "1 2"},
       {"Case.json", "{}"}, {"deepest.json", deepest}, {"deeper.json", deeper}}).bytes;
  bundle::test::ArchiveFile file(archive);
  test::JobFixture f;
  auto opened = bundle::test::open_bytes(file);
  ASSERT_TRUE(opened.ok());
  // All the reads share one open archive, so a refused read must not spoil the ones after it, and
  // an entry can be read twice.
  auto& a = opened.value();
  EXPECT_EQ(read_bundle_json_entry(a, "summary.json", *f.job).value(), Json::parse("{\"a\":1}"));
  EXPECT_TRUE(read_bundle_json_entry(a, "big.json", *f.job).ok());
  auto small = read_bundle_entry(a, "big.json", 65535, *f.job);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code, "metadata_limit");
  auto two = read_bundle_json_entry(a, "two.json", *f.job);
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(two.error().code.starts_with("trailing characters")) << two.error().code;
  EXPECT_EQ(read_bundle_json_entry(a, "deepest.json", *f.job).value(), Json::parse(deepest));
  auto too_deep = read_bundle_json_entry(a, "deeper.json", *f.job);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().code, "recursion limit exceeded at line 1 column 129");
  // Only Case.json exists; names match by exact case.
  auto missing = read_bundle_entry(a, "case.json", 10, *f.job);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "entry_missing");
}

TEST(ArchiveReadBack, RecordHelpers) {
  using D = EntryDigest;
  const std::vector<D> reserved = {{"summary.json", "collector", 1, ""}, {"collection/status.json", "collector", 1, ""},
                                   {"relations.json", "collector", 1, ""}};
  const std::vector<SourceStatus> listed = {{"a", SourceState::kOk, 0, std::nullopt}};
  // The reserved entries pass with no sources listed, so "collector" need not be among them.
  EXPECT_TRUE(validate_entry_sources(reserved, {}).ok());
  auto with = reserved;
  with.push_back({"x.jsonl", "a", 1, ""});
  EXPECT_TRUE(validate_entry_sources(with, listed).ok());
  EXPECT_EQ(validate_entry_sources(with, {}).error().code, "invalid_entry_source");
  with.back().source_id = "b";
  EXPECT_EQ(validate_entry_sources(with, listed).error().code, "invalid_entry_source");
  // Belonging to "collector" is not enough: the path must be a reserved one, and the manifest does
  // not list itself.
  with.back() = {"manifest.json", "collector", 1, ""};
  EXPECT_EQ(validate_entry_sources(with, listed).error().code, "invalid_entry_source");
  auto doubled = reserved;
  doubled.push_back({"summary.json", "collector", 1, ""});
  EXPECT_EQ(validate_entry_sources(doubled, listed).error().code, "required_metadata_missing");
  auto foreign = reserved;
  // A summary owned by another source does not count as the required one. The expected code is the
  // one for missing metadata, although "a" is a listed source.
  foreign[0].source_id = "a";
  EXPECT_EQ(validate_entry_sources(foreign, listed).error().code, "required_metadata_missing");

  DataEntryMetadata item;
  item.path = "p";
  item.source_ids = {"a"};
  // Path "p" and source "a" both occur, but in different digests; metadata is covered only when
  // one digest has both.
  EXPECT_TRUE(entry_metadata_uncovered({item}, {{"p", "b", 0, ""}, {"q", "a", 0, ""}}));
  EXPECT_FALSE(entry_metadata_uncovered({item}, {{"p", "a", 0, ""}}));
  EXPECT_FALSE(entry_metadata_uncovered({}, {}));

  Json summary = Json::parse(R"({"completeness":"complete","lastFailure":null,"missing":[]})");
  // A null member still yields a value, JSON null, which differs from the empty optional. The
  // member is gone afterwards, as the next comparison relies on.
  auto failure = take_last_failure(summary);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is_null());
  // The order of object members is ignored here, which ordered_json's own == does not do; array
  // order still counts.
  EXPECT_TRUE(json_values_equal(summary, Json::parse(R"({"missing":[],"completeness":"complete"})")));
  EXPECT_FALSE(json_values_equal(Json::parse("[1,2]"), Json::parse("[2,1]")));

  // Parsed records: array forms, lengths and members repeated in the text.
  auto statuses = source_status_list_from_value(Json::parse(R"([["a","ok",1,null],{"sourceId":"b","status":{"timeout":null},"bytes":2}])"));
  ASSERT_TRUE(statuses.ok());
  EXPECT_EQ(statuses->at(1).status, SourceState::kTimeout);
  auto five = source_status_list_from_value(Json::parse(R"([["a","ok",1,null,5]])"));
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().code, "invalid length 5, expected fewer elements in array");
  EXPECT_TRUE(source_status_list_from_value(Json::parse("{}")).error().code.starts_with("invalid type: map, expected a sequence"));
  auto relations = relation_list_from_value(Json::parse(R"([["o","f","t"]])"));
  ASSERT_TRUE(relations.ok());
  EXPECT_EQ(relations->at(0).to_session, "t");
  EXPECT_TRUE(relation_list_from_value(Json::parse(R"([["o","f"]])")).error().code.starts_with(
      "invalid length 2, expected struct Relation with 3 elements"));
  EXPECT_TRUE(relation_list_from_value(Json::parse(R"([{"operationId":"o","fromSession":"f","toSession":null}])"))
                  .error().code.starts_with("invalid type: unit value, expected a string"));
  // Upper case without hyphens is accepted for this job id, whereas the manifest refuses an id
  // without hyphens.
  const std::string ids = R"("jobId":"A4F1E2D3C4B54A698877665544332211","contextId":")" + kBundle + "\"";
  auto minimal = failure_summary_from_value(Json::parse("{" + ids + R"(,"revision":1,"phase":"failed","code":"cancelled"})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error().code;
  EXPECT_FALSE(minimal->last_progress.has_value());
  EXPECT_TRUE(failure_summary_from_value(Json::parse("{" + ids + R"(,"revision":1,"phase":"Failed","code":"cancelled"})"))
                  .error().code.starts_with("unknown variant `Failed`"));
  // The time must not be negative, unlike osError.
  EXPECT_TRUE(failure_summary_from_value(Json::parse("{" + ids + R"(,"revision":1,"phase":"failed","code":"cancelled","observedAtUnixMs":-5})"))
                  .error().code.starts_with("invalid value: integer `-5`"));
  EXPECT_TRUE(failure_summary_from_value(Json::parse(R"({"jobId":5,"contextId":"x","revision":1,"phase":"failed","code":"cancelled"})"))
                  .error().code.starts_with("invalid type: integer `5`, expected a formatted UUID string"));
  EXPECT_TRUE(failure_summary_from_value(Json::parse("{" + ids + R"(,"revision":1,"phase":"failed","code":"cancelled","errorDomain":{"win32":null},"lastProgress":0.5})"))
                  .ok());
  // Nine values by position: the three nulls are absent optionals and the last value, -5, lands in
  // os_error.
  auto as_array = failure_summary_from_value(Json::parse(
      R"(["A4F1E2D3C4B54A698877665544332211",")" + kBundle + R"(",1,{"failed":null},null,"cancelled",null,null,-5])"));
  ASSERT_TRUE(as_array.ok()) << as_array.error().code;
  EXPECT_EQ(as_array->os_error, -5);
}

}  // namespace
}  // namespace vx::diagnostics::sources
