// The collector's state records: their exact JSON text, the reading rules
// and the failure summary. python3's json module reads what we write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_writer.h"
#include "diagnostics/bundle/records.h"
#include "diagnostics/bundle/test_support.h"

namespace vx::diagnostics::bundle {
namespace {

// These ids stay hyphenated and lower case because the tests compare the written JSON literally.
// The failure summary parses kJob and kContext into UUIDs and writes them back in this form, so an
// upper-case constant would no longer match the expected text.
constexpr std::string_view kJob = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
constexpr std::string_view kContext = "a4f1e2d3-c4b5-4a69-8877-665544332211";
constexpr std::string_view kBundle = "11112222-3333-4444-8555-666677778888";

// Builds one archive result that full_snapshot stores twice, as the job's result and as the last
// valid archive. The session list and the missing list each hold one element, so the nested record
// texts appear in the output too.
ArchiveResult archive_result() {
  ArchiveResult r;
  r.job_id = std::string(kJob);
  r.bundle_id = std::string(kBundle);
  r.completeness = Completeness::kPartial;
  r.bytes = 4096;
  r.sessions = {SessionRef{"app", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}};
  r.missing = {MissingSource{"vpn.flow", "not_found"}};
  r.archive_handle = "latest:" + std::string(kBundle);
  // A millisecond time that needs more than 32 bits, so a narrower integer on the way out or back
  // would show up as a different number.
  r.collected_at = 1718100000123;
  return r;
}

// Fills the optional parts of a snapshot except the job's error, which stays unset and is
// therefore expected as "error":null. Tests take a fresh copy and reset single members to see how
// absence is written.
Snapshot full_snapshot() {
  Snapshot s;
  s.context_id = std::string(kContext);
  s.revision = 7;
  Job job;
  job.job_id = std::string(kJob);
  job.phase = JobPhase::kCompleted;
  job.progress = 1.0;
  // The first source has no reason and the second has one. The writer leaves the "reason" key out
  // for the first instead of writing null, which the expected text below depends on.
  job.sources = {SourceStatus{"app.file-log", SourceState::kOk, 120, std::nullopt},
                 SourceStatus{"vpn.flow", SourceState::kNotFound, 0, "not_collected"}};
  job.result = archive_result();
  s.job = job;
  s.completion = Completion{std::string(kJob), std::string(kBundle)};
  s.last_valid_archive = archive_result();
  FailureSummary f;
  // The failure summary holds parsed UUIDs, while the job and the completion hold their ids as
  // text. Calling value() relies on both constants being well-formed.
  f.job_id = parse_uuid(kJob).value();
  f.context_id = parse_uuid(kContext).value();
  f.revision = 3;
  f.phase = JobPhase::kPackaging;
  f.last_progress = 0.45;
  f.code = FailureCode::kDiskFull;
  f.observed_at_unix_ms = 1718100000000;
  f.error_domain = ErrorDomain::kPosix;
  // A negative number checks that the sign survives both writing and reading.
  f.os_error = -5;
  s.last_failure = f;
  return s;
}

// Shows the two ways an absent member is written: job, completion and lastValidArchive stay as
// null, while the lastFailure key is left out entirely.
TEST(BundleRecords, EmptySnapshotWritesNullMembersAndNoLastFailure) {
  Snapshot s;
  s.context_id = std::string(kContext);
  EXPECT_EQ(write_snapshot_json(s), R"({"contextId":"a4f1e2d3-c4b5-4a69-8877-665544332211","revision":0,)"
                                    R"("job":null,"completion":null,"lastValidArchive":null})");
}

TEST(BundleRecords, FullSnapshotTextAndRoundTrip) {
  const Snapshot s = full_snapshot();
  const std::string text = write_snapshot_json(s);
  // The same archive result is expected at two places, so its text is built once and spliced in
  // after "result" and after "lastValidArchive".
  const std::string result =
      R"({"jobId":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e","bundleId":"11112222-3333-4444-8555-666677778888",)"
      R"("completeness":"partial","bytes":4096,"sessions":[{"kind":"app","sessionId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}],)"
      R"("missing":[{"sourceId":"vpn.flow","reason":"not_found"}],)"
      R"("archiveHandle":"latest:11112222-3333-4444-8555-666677778888","collectedAt":1718100000123})";
  // The comparison is exact, so member order and number format count as well: a progress of 1.0
  // keeps its decimal point and is not shortened to 1, and 0.45 is written without extra digits.
  EXPECT_EQ(text,
            R"({"contextId":"a4f1e2d3-c4b5-4a69-8877-665544332211","revision":7,"job":{"jobId":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e",)"
            R"("phase":"completed","progress":1.0,"sources":[{"sourceId":"app.file-log","status":"ok","bytes":120},)"
            R"({"sourceId":"vpn.flow","status":"not_found","bytes":0,"reason":"not_collected"}],"result":)" +
                result +
                R"(,"error":null},"completion":{"jobId":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e","bundleId":"11112222-3333-4444-8555-666677778888"},)"
                R"("lastValidArchive":)" +
                result +
                R"(,"lastFailure":{"jobId":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e","contextId":"a4f1e2d3-c4b5-4a69-8877-665544332211",)"
                R"("revision":3,"phase":"packaging","lastProgress":0.45,"code":"disk_full","observedAtUnixMs":1718100000000,)"
                R"("errorDomain":"posix","osError":-5}})");
  // Reading back must give an equal snapshot, including the doubles, so the written digits have to
  // be enough to restore 0.45 exactly.
  auto back = read_snapshot_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), s);
}

TEST(BundleRecords, NonFiniteProgressIsWrittenNullAndReadsAbsent) {
  Snapshot s = full_snapshot();
  // JSON has no literal for NaN, so the writer puts null and the reader turns that into an absent
  // value. The trip is therefore not lossless, and the test looks at the one member instead of
  // comparing whole snapshots.
  s.job->progress = std::numeric_limits<double>::quiet_NaN();
  s.last_failure.reset();
  const std::string text = write_snapshot_json(s);
  // The opening quote is part of the search text, so a "lastProgress":null could not satisfy it by
  // accident.
  EXPECT_NE(text.find(R"("progress":null)"), std::string::npos);
  EXPECT_EQ(text.find("lastFailure"), std::string::npos);
  auto back = read_snapshot_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->job->progress.has_value());
}

// Clears four optional members that are written in two ways: lastProgress and observedAtUnixMs
// remain as null, while errorDomain and osError lose their keys.
TEST(BundleRecords, FailureSummaryWithoutOsErrorHasNeitherDomainNorCode) {
  FailureSummary f = full_snapshot().last_failure.value();
  f.os_error.reset();
  f.error_domain.reset();
  f.observed_at_unix_ms.reset();
  f.last_progress.reset();
  // Writes the failure record on its own, without a snapshot around it, so the text has no
  // enclosing members.
  EXPECT_EQ(json::compact_json(record_json(f)),
            R"({"jobId":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e","contextId":"a4f1e2d3-c4b5-4a69-8877-665544332211",)"
            R"("revision":3,"phase":"packaging","lastProgress":null,"code":"disk_full","observedAtUnixMs":null})");
}

// Reading: one row per document and whether it reads; the failing rows name
// the rule they break.
TEST(BundleRecords, ReadingRules) {
  // Job members without the enclosing braces, so a row can append further members before closing
  // the object. The one-letter ids used in the rows show that the reader takes contextId and a
  // job's jobId as plain text; only the ids inside lastFailure have to parse as UUIDs.
  const std::string base_job = R"("jobId":"j","phase":"collecting","sources":[])";
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  // Several rows come in pairs that mark a boundary. A revision of 1.0 is refused although its
  // value is whole, while progress accepts the integer 1. A null reason reads, but a null
  // collectedAt does not, although that key may be absent. A repeated key is refused even when the
  // key is unknown, but the count is kept per object: "note" in the snapshot and again in its job
  // is fine. UUIDs in lastFailure may be braced, in upper case or prefixed with urn:uuid:.
  const std::vector<Row> rows = {
      {"minimal", R"({"contextId":"c","revision":0})", true},
      {"members in any order", R"({"revision":1,"contextId":"c"})", true},
      {"unknown key skipped", R"({"contextId":"c","revision":0,"extra":{"a":[1,{"b":null}]}})", true},
      {"repeated key", R"({"contextId":"c","revision":0,"contextId":"d"})", false},
      {"missing revision", R"({"contextId":"c"})", false},
      {"negative revision", R"({"contextId":"c","revision":-1})", false},
      {"fractional revision", R"({"contextId":"c","revision":1.0})", false},
      {"array form refused", R"(["c",0])", false},
      {"phase word", R"({"contextId":"c","revision":0,"job":{)" + base_job + "}}", true},
      {"phase complete", R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"complete","sources":[]}})", false},
      {"status upper case",
       R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"failed","sources":[{"sourceId":"a","status":"OK","bytes":0}]}})",
       false},
      {"status as tagged object (an archive's form)",
       R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"failed","sources":[{"sourceId":"a","status":{"ok":null},"bytes":0}]}})",
       false},
      {"status tagged with a value",
       R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"failed","sources":[{"sourceId":"a","status":{"ok":1},"bytes":0}]}})",
       false},
      {"source status as array (an archive's form)",
       R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"failed","sources":[["a","ok",0,null]]}})", false},
      {"session ref as array (an archive's form)",
       R"({"contextId":"c","revision":0,"lastValidArchive":{"jobId":"j","bundleId":"b","completeness":"complete","bytes":1,)"
       R"("sessions":[["app","s"]],"missing":[],"archiveHandle":"h"}})",
       false},
      {"failure summary as array (an archive's form)",
       R"({"contextId":"c","revision":0,"lastFailure":["a4f1e2d3c4b54a698877665544332211",)"
       R"("a4f1e2d3c4b54a698877665544332211",1,"failed",null,"cancelled",null,null,null]})",
       false},
      {"failure code as tagged object (an archive's form)",
       R"({"contextId":"c","revision":0,"lastFailure":{"jobId":"a4f1e2d3c4b54a698877665544332211",)"
       R"("contextId":"a4f1e2d3c4b54a698877665544332211","revision":1,"phase":"failed","code":{"cancelled":null}}})",
       false},
      {"unknown key given twice", R"({"contextId":"c","revision":0,"extra":1,"extra":1})", false},
      {"key given twice inside an unknown member", R"({"contextId":"c","revision":0,"extra":{"a":1,"a":2}})", false},
      {"unknown key given twice in a nested record",
       R"({"contextId":"c","revision":0,"job":{)" + base_job + R"(,"note":"x","note":"x"}})", false},
      {"same unknown key in two records", R"({"contextId":"c","revision":0,"note":1,"job":{)" + base_job + R"(,"note":2}})",
       true},
      {"job phase as tagged object",
       R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":{"failed":null},"sources":[]}})", false},
      {"reason null", R"({"contextId":"c","revision":0,"job":{"jobId":"j","phase":"failed","sources":[{"sourceId":"a","status":"ok","bytes":0,"reason":null}]}})",
       true},
      {"progress integer", R"({"contextId":"c","revision":0,"job":{)" + base_job + R"(,"progress":1}})", true},
      {"collectedAt null",
       R"({"contextId":"c","revision":0,"lastValidArchive":{"jobId":"j","bundleId":"b","completeness":"complete","bytes":1,)"
       R"("sessions":[],"missing":[],"archiveHandle":"h","collectedAt":null}})",
       false},
      {"failure summary braced and urn UUIDs",
       R"({"contextId":"c","revision":0,"lastFailure":{"jobId":"{0C1D6A3E-5B1F-4C2A-9D8E-7F6A5B4C3D2E}",)"
       R"("contextId":"urn:uuid:a4f1e2d3-c4b5-4a69-8877-665544332211","revision":1,"phase":"failed","code":"interrupted"}})",
       true},
      {"failure summary bad UUID",
       R"({"contextId":"c","revision":0,"lastFailure":{"jobId":"x","contextId":"a4f1e2d3c4b54a698877665544332211",)"
       R"("revision":1,"phase":"failed","code":"interrupted"}})",
       false},
      {"error domain win32", R"({"contextId":"c","revision":0,"lastFailure":{"jobId":"a4f1e2d3c4b54a698877665544332211",)"
                             R"("contextId":"a4f1e2d3c4b54a698877665544332211","revision":1,"phase":"failed","code":"cancelled",)"
                             R"("errorDomain":"win32","osError":5}})",
       true},
      {"trailing text", R"({"contextId":"c","revision":0} x)", false},
  };
  // EXPECT lets the remaining rows run after a mismatch. The reader's message is added only when
  // reading failed, since a successful result has no error to show.
  for (const auto& row : rows) {
    auto read = read_snapshot_json(row.text);
    EXPECT_EQ(read.ok(), row.reads) << row.name << (read.ok() ? "" : ": " + read.error().message);
  }
}

// Reading is more lenient here than validate_archive_result, which refuses a collected_at of 0. A
// record read without the key therefore has to get a time before it can pass that check.
TEST(BundleRecords, CollectedAtAbsentReadsZero) {
  auto read = read_snapshot_json(
      R"({"contextId":"c","revision":0,"lastValidArchive":{"jobId":"j","bundleId":"b","completeness":"complete",)"
      R"("bytes":1,"sessions":[],"missing":[],"archiveHandle":"h"}})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->last_valid_archive->collected_at, 0u);
}

TEST(BundleRecords, BuildFailureSummary) {
  Job job;
  job.job_id = std::string(kJob);
  job.phase = JobPhase::kValidating;
  // A progress above 1 is not clamped: the summary is still built, but its last_progress stays
  // empty. The later value 0.8 is kept as it is.
  job.progress = 1.5;
  // A fixed clock makes the observed time predictable, and the 999 at the end shows that
  // milliseconds are kept and not rounded to seconds.
  const WallClock at = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1718100000999)); };
  // "timeout" has no failure code of its own in the result and ends up as kGenerationFailed,
  // whereas "disk_full" below maps to its own code. Without an OS error the domain stays empty
  // too.
  auto summary = build_failure_summary(kContext, 9, job, "timeout", std::nullopt, at);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->code, FailureCode::kGenerationFailed);
  EXPECT_FALSE(summary->last_progress.has_value());
  EXPECT_EQ(summary->revision, 9u);
  EXPECT_EQ(summary->phase, JobPhase::kValidating);
  EXPECT_EQ(summary->observed_at_unix_ms, 1718100000999u);
  EXPECT_FALSE(summary->error_domain.has_value());

  job.progress = 0.8;
  // The caller passes only the error number, and the summary adds the kPosix domain itself, so the
  // two are set together.
  summary = build_failure_summary(kContext, 9, job, "disk_full", 28, at);
  EXPECT_EQ(summary->code, FailureCode::kDiskFull);
  EXPECT_EQ(summary->last_progress, 0.8);
  EXPECT_EQ(summary->error_domain, ErrorDomain::kPosix);
  EXPECT_EQ(summary->os_error, 28);

  // A time five milliseconds before the epoch leaves observed_at_unix_ms empty, but the rest of
  // the summary is still produced, which the arrow access relies on.
  const WallClock before_epoch = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)); };
  EXPECT_FALSE(build_failure_summary(kContext, 1, job, "cancelled", std::nullopt, before_epoch)->observed_at_unix_ms);

  // Both ids must parse as UUIDs, otherwise there is no summary at all.
  job.job_id = "not-a-uuid";
  EXPECT_FALSE(build_failure_summary(kContext, 1, job, "cancelled", std::nullopt, at).has_value());
  // The valid job id is restored first, so the empty context id is the only reason for the refusal
  // that follows.
  job.job_id = std::string(kJob);
  EXPECT_FALSE(build_failure_summary("", 1, job, "cancelled", std::nullopt, at).has_value());
}

// Words match by exact case, so "Ok" is refused although "ok" is a state. The message is compared
// in full, which means a new, renamed or reordered state word also changes this expectation.
TEST(BundleRecords, SourceStateFromStrNamesTheTwelveWords) {
  EXPECT_EQ(source_state_from_str("inconsistent_snapshot").value(), SourceState::kInconsistentSnapshot);
  auto bad = source_state_from_str("Ok");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "unknown variant `Ok`, expected one of `pending`, `ok`, `not_applicable`, `unsupported`, `not_enabled`, "
            "`not_found`, `permission_denied`, `timeout`, `cancelled`, `truncated`, `read_error`, "
            "`inconsistent_snapshot`");
}

// Texts keep every character but '"', '\' and control characters, which
// python3's json module must read back to the same text.
TEST(BundleRecords, TextsReadBackInPython) {
  Snapshot s;
  // Mixes the characters that need escaping (quote, backslash, control characters) with ones that
  // must pass unchanged: a slash and two multi-byte UTF-8 sequences.
  s.context_id = std::string("q\"b\\s/\x01\x1f\t\n\r\b\f\xc3\xa9\xe2\x82\xac");
  const std::string text = write_snapshot_json(s);
  EXPECT_NE(text.find("\\u0001\\u001f\\t\\n\\r\\b\\f"), std::string::npos) << text;
  EXPECT_NE(text.find("\xc3\xa9\xe2\x82\xac"), std::string::npos);
  // The script works on the raw byte streams, so the locale's encoding cannot alter the text.
  // Python dictionaries keep insertion order, so comparing list(d) also checks the member order
  // and the absence of lastFailure. A failed assert ends the script with a non-zero exit code and
  // its reason on standard error.
  auto out = test::run_tool(test::kPython,
                            {"-c", "import json,sys; d=json.loads(sys.stdin.buffer.read()); "
                                   "sys.stdout.buffer.write(d['contextId'].encode()); "
                                   "assert list(d) == ['contextId','revision','job','completion','lastValidArchive']"},
                            text);
  EXPECT_EQ(out.exit_code, 0) << out.standard_error;
  EXPECT_EQ(out.standard_output, s.context_id);
}

}  // namespace
}  // namespace vx::diagnostics::bundle
