// Reason words, identifier rules, the stable source read and the checks of a
// bundle input and of an archive result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/bundle/stable_read.h"
#include "diagnostics/bundle/test_support.h"

namespace vx::diagnostics::bundle {
namespace {

// Both ids are in the hyphenated form that the session check demands. kSession also has to contain
// letters, because a later row changes it to upper case and expects it to stop matching.
const std::string kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kOther = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// A word such as "byte_limit" explains a collection but is not a source state, so it passes only
// the wider check. "pending" and "ok" are states but not reasons, and fail both.
TEST(BundleRules, ReasonWords) {
  EXPECT_TRUE(is_source_reason("inconsistent_snapshot"));
  EXPECT_FALSE(is_source_reason("pending"));
  EXPECT_FALSE(is_source_reason("ok"));
  EXPECT_FALSE(is_source_reason("byte_limit"));
  EXPECT_TRUE(is_collection_reason("byte_limit"));
  EXPECT_TRUE(is_collection_reason("collector_unavailable"));
  EXPECT_TRUE(is_collection_reason("timeout"));
  EXPECT_FALSE(is_collection_reason("Timeout"));
  EXPECT_FALSE(is_collection_reason("pending"));
}

TEST(BundleRules, Identifiers) {
  // The length limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(is_valid_source_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_source_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_source_id(""));
  EXPECT_FALSE(is_valid_source_id("a b"));
  EXPECT_TRUE(is_valid_source_id("system.processes_2-x"));
  // The colon after "latest" is allowed in a handle, though it is not in the character set of
  // source ids.
  EXPECT_FALSE(find_invalid_handle_char("latest:" + kSession));
  EXPECT_TRUE(find_invalid_handle_char("latest/x"));
  EXPECT_FALSE(has_invalid_session_ref({{"app", kSession}, {"process", kSession}, {"runtime", kSession}}));
  EXPECT_TRUE(has_invalid_session_ref({{"service", kSession}}));
  // The same 32 hex digits without hyphens are refused. A session id is held to one written form,
  // unlike the ids of a failure summary, which may be read in several.
  EXPECT_TRUE(has_invalid_session_ref({{"app", "9a8b7c6d5e4f4a3b8c2d1e0f9a8b7c6d"}}));
  EXPECT_FALSE(has_invalid_missing_source({{"vpn.flow", "not_found"}}));
  // "byte_limit" is a valid collection reason, but a missing source accepts only the narrower
  // source-state reasons.
  EXPECT_TRUE(has_invalid_missing_source({{"vpn.flow", "byte_limit"}}));
  EXPECT_TRUE(has_invalid_missing_source({{"vpn flow", "not_found"}}));
}

TEST(BundleRules, MissingSourcesAndStatesForErrors) {
  // Only "a" (ok) and "b" (not applicable) count as not missing. "c" is listed under its state
  // word, not its finer reason "byte_limit", and the input order is kept.
  const std::vector<SourceStatus> statuses = {{"a", SourceState::kOk, 1, std::nullopt},
                                              {"b", SourceState::kNotApplicable, 0, std::nullopt},
                                              {"c", SourceState::kTruncated, 9, "byte_limit"},
                                              {"d", SourceState::kPending, 0, std::nullopt}};
  const std::vector<MissingSource> expected = {{"c", "truncated"}, {"d", "pending"}};
  EXPECT_EQ(missing_sources_from_statuses(statuses), expected);
  // The list is refused because of "d": its reason "pending" is no source-state reason. A result
  // built while a source is still pending therefore cannot pass the check.
  EXPECT_TRUE(has_invalid_missing_source(expected));

  struct Row {
    ErrorCategory category;
    SourceState state;
  };
  // The last two categories have no case of their own and reach the default branch, which gives
  // kReadError.
  for (const Row& row : std::vector<Row>{{ErrorCategory::kNotFound, SourceState::kNotFound},
                                         {ErrorCategory::kPermissionDenied, SourceState::kPermissionDenied},
                                         {ErrorCategory::kInvalidInput, SourceState::kInconsistentSnapshot},
                                         {ErrorCategory::kInvalidData, SourceState::kInconsistentSnapshot},
                                         {ErrorCategory::kTimedOut, SourceState::kTimeout},
                                         {ErrorCategory::kUnsupported, SourceState::kUnsupported},
                                         {ErrorCategory::kUnexpectedEof, SourceState::kReadError},
                                         {ErrorCategory::kOther, SourceState::kReadError}}) {
    EXPECT_EQ(source_state_for_error(bundle_error(row.category, "x")).state, row.state) << category_word(row.category);
  }
  // The error number is carried next to the state, so the exact cause is still there after the
  // category has been reduced to a state word.
  EXPECT_EQ(source_state_for_error(os_error(EACCES)).os_error, EACCES);
}

TEST(BundleRules, RegisteredSnapshots) {
  const SnapshotRegistry registry = {{"system", 4}};
  // Content of exactly the registered size is accepted, one byte more is not, and names are
  // compared with case, so "System" is unknown.
  auto found = lookup_registered_snapshot(registry, "system", "abcd");
  ASSERT_TRUE(std::holds_alternative<RegisteredSnapshot>(found));
  EXPECT_EQ(std::get<RegisteredSnapshot>(found).content, "abcd");
  EXPECT_EQ(std::get<SnapshotLookupFailure>(lookup_registered_snapshot(registry, "system", "abcde")),
            SnapshotLookupFailure::kLargerThanRegistered);
  EXPECT_EQ(std::get<SnapshotLookupFailure>(lookup_registered_snapshot(registry, "System", "a")),
            SnapshotLookupFailure::kNotRegistered);
}

// ---- Stable reads ----

class StableReadTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned and opened. Writing to an existing name replaces its content.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The returned object owns the descriptor, while a StableReadInput carries just its number.
  // Tests therefore keep the owner in a named variable until the read is done.
  UniqueFd open_file(const std::filesystem::path& path, int flags = O_RDONLY) {
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
  }
  BundleResult<StableRead> read(const StableReadInput& input) { return read_stable_source_file(input, *clock_); }
  testing::TempDir dir_{"vx-stable"};
  // The fixture is built anew for each test, so cancelling this clock ends the later reads of that
  // test without touching the others.
  std::shared_ptr<const JobClock> clock_ = JobClock::make(system_monotonic_clock(), make_cancel_flag()).value();
};

// A successful read holds either the whole text or an outcome that says why there is none. The
// limit is inclusive, and a file one byte longer gives a truncated outcome instead of its first
// mebibyte.
TEST_F(StableReadTest, ReadsUpToOneMebibyteWhole) {
  const std::string bytes(kStableReadLimit, 'x');
  auto fd = open_file(write("a.log", bytes));
  auto result = read(describe_open_file(fd.get()).value());
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(std::holds_alternative<std::string>(result.value()));
  EXPECT_EQ(std::get<std::string>(result.value()), bytes);

  auto big = open_file(write("b.log", bytes + "y"));
  auto over = read(describe_open_file(big.get()).value());
  EXPECT_EQ(std::get<SourceOutcome>(over.value()), (SourceOutcome{SourceState::kTruncated, true, std::nullopt}));
}

TEST_F(StableReadTest, ChangedOrReplacedFilesAreInconsistent) {
  const SourceOutcome inconsistent{SourceState::kInconsistentSnapshot, false, std::nullopt};
  auto path = write("grow.log", "abc");
  auto fd = open_file(path);
  // The file is described before it grows, so the note says 3 bytes while the file has 4 when it
  // is read. Describing it after the append would hide the change.
  auto input = describe_open_file(fd.get()).value();
  std::ofstream(path, std::ios::app) << "d";
  EXPECT_EQ(std::get<SourceOutcome>(read(input).value()), inconsistent);

  // Noted as one file, then another of the same size took its name.
  auto first = open_file(write("same.log", "1234"));
  // Takes the notes from the first file while it still owns the name. They are kept, and only the
  // descriptor is exchanged below.
  auto noted = describe_open_file(first.get()).value();
  auto second_path = write("other.log", "5678");
  // Renaming puts the second file in the place of the first, while the first descriptor still
  // refers to the old file.
  std::filesystem::rename(second_path, dir_.path() / "same.log");
  auto second = open_file(dir_.path() / "same.log");
  // Pairs the old notes with the new file. Both files have four bytes, so a comparison of sizes
  // alone would not notice the exchange.
  noted.fd = second.get();
  EXPECT_EQ(std::get<SourceOutcome>(read(noted).value()), inconsistent);

  auto flagged = open_file(write("flag.log", "x"));
  auto flagged_input = describe_open_file(flagged.get()).value();
  // The file itself still matches its description here; the flag alone is enough to have the
  // source refused.
  flagged_input.changed = true;
  EXPECT_EQ(std::get<SourceOutcome>(read(flagged_input).value()), inconsistent);
}

TEST_F(StableReadTest, LinksAndSpecialFilesAreUnsafe) {
  auto target = write("target.log", "data");
  std::filesystem::create_symlink(target, dir_.path() / "link.log");
  // O_PATH with O_NOFOLLOW yields a descriptor for the link itself. Without O_NOFOLLOW the target
  // would be opened, and without O_PATH opening the link would fail.
  auto link = open_file(dir_.path() / "link.log", O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(link);
  StableReadInput input;
  input.fd = link.get();
  auto outcome = std::get<SourceOutcome>(read(input).value());
  EXPECT_EQ(outcome.state, SourceState::kInconsistentSnapshot);

  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so without
  // O_NONBLOCK the test would hang.
  auto fifo = open_file(dir_.path() / "fifo", O_RDONLY | O_NONBLOCK);
  auto fifo_input = describe_open_file(fifo.get()).value();
  EXPECT_EQ(std::get<SourceOutcome>(read(fifo_input).value()).state, SourceState::kInconsistentSnapshot);
}

TEST_F(StableReadTest, ShortFileIsReadErrorAndCancelIsJobLevel) {
  auto fd = open_file(write("short.log", "abc"));
  auto input = describe_open_file(fd.get()).value();
  // The first descriptor is read-only and cannot shorten the file, so a second one opened for
  // writing does it and closes at the end of the statement. The notes still say 3 bytes while 1 is
  // left.
  ASSERT_EQ(::ftruncate(open_file(dir_.path() / "short.log", O_WRONLY).get(), 1), 0);
  // Shorter than noted: inconsistent before anything is read.
  EXPECT_EQ(std::get<SourceOutcome>(read(input).value()).state, SourceState::kInconsistentSnapshot);

  auto ok_fd = open_file(write("ok.log", "abc"));
  // Cancelling before the read gives a failed result, not an outcome for the source: it concerns
  // the whole job, so the caller gets an error instead of one more source state. The file is
  // otherwise fine, which leaves the clock as the only cause.
  clock_->cancel();
  auto cancelled = read(describe_open_file(ok_fd.get()).value());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().category, ErrorCategory::kInterrupted);
}

// ---- Bundle input checks ----

BundleInput valid_input() {
  // The baseline that the rows below alter. It must pass validation as it stands, since otherwise
  // a row could fail for a reason other than its own change.
  auto input = test::make_input({"app.file-log", "vpn.flow"}, {{"sessions/app/a.jsonl", "app.file-log", "x"}});
  input.sessions = {{"app", kSession}, {"runtime", kOther}};
  // The relation refers to sessions listed just above. Removing or respelling one of them breaks
  // it, as two rows below show.
  input.relations = {{kOther, kSession, kOther}};
  DataEntryMetadata meta;
  // The path, the source and the session must agree with the entry and with the listed sessions.
  // The entry's own source has to be among source_ids, and none may appear twice.
  meta.path = "sessions/app/a.jsonl";
  meta.source_ids = {"app.file-log"};
  meta.session_id = kSession;
  // This is the highest value accepted, one byte more than 2 MiB: a row below raises it to 2097154
  // and is refused.
  meta.raw_bytes_read = 2097153;
  meta.records = 2097152;
  input.entries[0].metadata = meta;
  return input;
}

// The sources the job was started with. They may still be pending here, but the coverage in the
// input must name each of them and may not itself be pending.
const std::vector<SourceStatus> kJobSources = {{"app.file-log", SourceState::kPending, 0, std::nullopt},
                                               {"vpn.flow", SourceState::kPending, 0, std::nullopt}};

// Each failing row starts from the valid input and expects one specific code, so the table also
// fixes which code belongs to which rule. Rows with an empty code mark the accepted side of a
// limit, such as 50331648 coverage bytes next to 50331649.
TEST(BundleInputChecks, EachRuleFailsWithItsCode) {
  struct Row {
    const char* name;
    std::function<void(BundleInput&, ArchiveLimits&)> change;
    const char* code;  // empty: passes
  };
  // A change should break only the rule its row names. That is why the row without sessions also
  // clears the entry's session id, which would otherwise refer to an unknown session and break the
  // metadata rule as well.
  const std::vector<Row> rows = {
      {"valid", [](BundleInput&, ArchiveLimits&) {}, ""},
      {"platform windows", [](BundleInput& in, ArchiveLimits&) { in.identity.platform = "windows"; }, ""},
      {"platform Windows", [](BundleInput& in, ArchiveLimits&) { in.identity.platform = "Windows"; }, "invalid_identity"},
      {"platform win", [](BundleInput& in, ArchiveLimits&) { in.identity.platform = "win"; }, "invalid_identity"},
      {"appId 128", [](BundleInput& in, ArchiveLimits&) { in.identity.app_id = std::string(128, 'a'); }, ""},
      {"appId 129", [](BundleInput& in, ArchiveLimits&) { in.identity.app_id = std::string(129, 'a'); }, "invalid_identity"},
      {"appId space", [](BundleInput& in, ArchiveLimits&) { in.identity.app_id = "a b"; }, "invalid_identity"},
      {"coverage pending",
       [](BundleInput& in, ArchiveLimits&) { in.coverage[1].status = SourceState::kPending; }, "invalid_coverage"},
      {"coverage twice", [](BundleInput& in, ArchiveLimits&) { in.coverage[1].source_id = "app.file-log"; },
       "invalid_coverage"},
      {"coverage bytes 48 MiB", [](BundleInput& in, ArchiveLimits&) { in.coverage[1].bytes = 50331648; }, ""},
      {"coverage bytes over", [](BundleInput& in, ArchiveLimits&) { in.coverage[1].bytes = 50331649; },
       "invalid_coverage"},
      {"coverage reason byte_limit", [](BundleInput& in, ArchiveLimits&) { in.coverage[1].reason = "byte_limit"; }, ""},
      {"coverage reason unknown", [](BundleInput& in, ArchiveLimits&) { in.coverage[1].reason = "gone"; },
       "invalid_coverage"},
      {"21 coverage elements",
       [](BundleInput& in, ArchiveLimits&) {
         // Two elements come from the baseline, so 19 more make 21. The generated ids are
         // distinct, which keeps the rule against repeated ids out of play.
         for (int i = 0; i < 19; ++i) in.coverage.push_back({"s" + std::to_string(i), SourceState::kOk, 0, std::nullopt});
       },
       "invalid_coverage"},
      {"coverage misses a job source", [](BundleInput& in, ArchiveLimits&) { in.coverage.pop_back(); },
       "invalid_bundle_input"},
      {"241 entries",
       [](BundleInput& in, ArchiveLimits&) {
         // One entry is already there, so 240 more make 241. Their names are distinct and their
         // source is known, which leaves the number of entries as the cause.
         for (int i = 0; i < 240; ++i) in.entries.push_back(DataEntry{"e" + std::to_string(i), nullptr, std::nullopt, "vpn.flow"});
       },
       "invalid_bundle_input"},
      {"entry of unknown source", [](BundleInput& in, ArchiveLimits&) { in.entries[0].source_id = "other"; },
       "invalid_entry_source"},
      {"entry named summary.json",
       [](BundleInput& in, ArchiveLimits&) {
         // The name summary.json is not available to entries, even though the source given here is
         // known.
         in.entries.push_back(DataEntry{"summary.json", nullptr, std::nullopt, "vpn.flow"});
       },
       "invalid_entry_source"},
      {"entry named Summary.json",
       [](BundleInput& in, ArchiveLimits&) {
         // The reserved name is compared with case, so this spelling is an ordinary entry name.
         in.entries.push_back(DataEntry{"Summary.json", nullptr, std::nullopt, "vpn.flow"});
       },
       ""},
      {"relation to upper-case session",
       [](BundleInput& in, ArchiveLimits&) {
         std::string upper = kSession;
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. The result is the same UUID in other letters, so the refusal shows that
         // session ids are compared as text.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         in.relations[0].from_session = upper;
       },
       "invalid_relation"},
      {"relation without sessions", [](BundleInput& in, ArchiveLimits&) { in.sessions.clear(); in.entries[0].metadata->session_id.reset(); },
       "invalid_relation"},
      {"metadata path differs", [](BundleInput& in, ArchiveLimits&) { in.entries[0].metadata->path = "x"; },
       "invalid_entry_metadata"},
      {"metadata without own source",
       [](BundleInput& in, ArchiveLimits&) { in.entries[0].metadata->source_ids = {"vpn.flow"}; },
       "invalid_entry_metadata"},
      {"metadata rawBytesRead over",
       [](BundleInput& in, ArchiveLimits&) { in.entries[0].metadata->raw_bytes_read = 2097154; },
       "invalid_entry_metadata"},
      {"metadata sourceIds repeated",
       [](BundleInput& in, ArchiveLimits&) { in.entries[0].metadata->source_ids = {"app.file-log", "app.file-log"}; },
       "invalid_entry_metadata"},
      {"metadata unknown session",
       [](BundleInput& in, ArchiveLimits&) { in.entries[0].metadata->session_id = kOther.substr(0, 35) + "0"; },
       "invalid_entry_metadata"},
      {"archive 40 MiB", [](BundleInput&, ArchiveLimits& l) { l.max_archive_bytes = 41943040; }, ""},
      {"archive over 40 MiB", [](BundleInput&, ArchiveLimits& l) { l.max_archive_bytes = 41943041; }, "archive_limit"},
  };
  for (const auto& row : rows) {
    // Input and limits are made afresh for each row because the change alters them in place;
    // reusing them would pile up the changes of earlier rows.
    BundleInput input = valid_input();
    ArchiveLimits limits = kBundleArchiveLimits;
    row.change(input, limits);
    auto checked = validate_bundle_input(kJobSources, input, limits);
    if (std::string(row.code).empty()) {
      EXPECT_TRUE(checked.ok()) << row.name << ": " << (checked.ok() ? "" : checked.error().code);
    } else {
      // ASSERT ends the test at the first row that passes unexpectedly, since the next lines read
      // an error that would not exist.
      ASSERT_FALSE(checked.ok()) << row.name;
      EXPECT_EQ(checked.error().code, row.code) << row.name;
      EXPECT_EQ(checked.error().category, ErrorCategory::kInvalidData) << row.name;
    }
  }
  // A job without sources and an input without coverage or entries are valid together; emptiness
  // alone breaks no rule.
  BundleInput empty = test::make_input({}, {});
  EXPECT_TRUE(validate_bundle_input({}, empty, kBundleArchiveLimits).ok());
}

TEST(BundleInputChecks, ArchiveResult) {
  const std::string bundle = "11112222-3333-4444-8555-666677778888";
  // The result is derived from the statuses: "b" was not found, so completeness is partial and "b"
  // is listed as missing under its state word, without the finer reason "not_collected". The
  // handle is "latest:" followed by the bundle id.
  ArchiveResult good = prepare_archive_result(kSession, bundle, {{"app", kSession}},
                                              {{"a", SourceState::kOk, 1, std::nullopt},
                                               {"b", SourceState::kNotFound, 0, "not_collected"}},
                                              1718100000000);
  EXPECT_EQ(good.completeness, Completeness::kPartial);
  EXPECT_EQ(good.missing, (std::vector<MissingSource>{{"b", "not_found"}}));
  EXPECT_EQ(good.archive_handle, "latest:" + bundle);
  EXPECT_EQ(good.bytes, 1u);
  // The prepared result has to pass first, since the rows below each change one member of it and
  // expect that change to be the cause of the failure.
  EXPECT_TRUE(validate_archive_result(good).ok());
  struct Row {
    const char* name;
    std::function<void(ArchiveResult&)> change;
  };
  // The upper bound for bytes is 40 MiB, so 41943041 is one too many, and zero is refused as well.
  // The empty handle needs a rule of its own, because the character check finds nothing wrong in
  // an empty text.
  for (const Row& row : std::vector<Row>{{"bytes 0", [](ArchiveResult& r) { r.bytes = 0; }},
                                         {"bytes over", [](ArchiveResult& r) { r.bytes = 41943041; }},
                                         {"collectedAt 0", [](ArchiveResult& r) { r.collected_at = 0; }},
                                         {"handle slash", [](ArchiveResult& r) { r.archive_handle = "latest/x"; }},
                                         {"handle empty", [](ArchiveResult& r) { r.archive_handle.clear(); }},
                                         {"job id plain", [](ArchiveResult& r) { r.job_id = "9a8b7c6d5e4f4a3b8c2d1e0f9a8b7c6d"; }},
                                         {"session kind", [](ArchiveResult& r) { r.sessions[0].kind = "service"; }},
                                         {"missing reason", [](ArchiveResult& r) { r.missing[0].reason = "byte_limit"; }}}) {
    // Each row works on its own copy, so the good result stays unchanged for the next one.
    ArchiveResult r = good;
    row.change(r);
    auto checked = validate_archive_result(r);
    ASSERT_FALSE(checked.ok()) << row.name;
    EXPECT_EQ(checked.error().code, "invalid_archive_result") << row.name;
  }
}

}  // namespace
}  // namespace vx::diagnostics::bundle
