// The collector's own entries: exact texts of the status list, the summary,
// the relations and the manifest.
#include <gtest/gtest.h>

#include "diagnostics/bundle/manifest.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/bundle/test_support.h"

namespace vx::diagnostics::bundle {
namespace {

// Serves as job, context and session id below. It has to parse as a UUID, because the failure
// summary takes its ids from parse_uuid(kSession).value(), and it is lower case and hyphenated so
// that formatting it again gives the same text.
const std::string kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

TEST(BundleManifest, UuidText) {
  Uuid bytes{};
  // Byte i holds i * 0x11: byte 1 is 0x11, byte 10 is 0xaa, byte 15 is 0xff. No two bytes are
  // equal, so a swapped byte or a misplaced hyphen shows in the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(uuid_to_hyphenated_string(bytes), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(BundleManifest, SummaryAndRelations) {
  // The second source is not applicable and has 0 bytes, yet the summary must still be complete:
  // that state does not count as missing.
  const std::vector<SourceStatus> all_ok = {{"a", SourceState::kOk, 1, std::nullopt},
                                            {"b", SourceState::kNotApplicable, 0, std::nullopt}};
  auto complete = prepare_archive_result(kSession, kSession, {}, all_ok, 1);
  EXPECT_EQ(build_summary_json(complete, std::nullopt), R"({"completeness":"complete","missing":[],"lastFailure":null})");
  // The source carries its own reason, "flush_timeout", but the missing list is expected to show
  // "timeout", the word of its state.
  auto partial = prepare_archive_result(kSession, kSession, {}, {{"a", SourceState::kTimeout, 0, "flush_timeout"}}, 1);
  FailureSummary failure;
  failure.job_id = parse_uuid(kSession).value();
  failure.context_id = failure.job_id;
  failure.revision = 4;
  failure.phase = JobPhase::kCollecting;
  failure.code = FailureCode::kCancelled;
  // Both ways of writing an unset member appear here: lastProgress and observedAtUnixMs are null,
  // while errorDomain and osError have no key.
  EXPECT_EQ(build_summary_json(partial, failure),
            R"({"completeness":"partial","missing":[{"sourceId":"a","reason":"timeout"}],"lastFailure":{"jobId":")" +
                kSession + R"(","contextId":")" + kSession +
                R"(","revision":4,"phase":"collecting","lastProgress":null,"code":"cancelled","observedAtUnixMs":null}})");
  EXPECT_EQ(write_sources_json(all_ok),
            R"([{"sourceId":"a","status":"ok","bytes":1},{"sourceId":"b","status":"not_applicable","bytes":0}])");
  EXPECT_EQ(write_relations_json({{kSession, kSession, kSession}}),
            R"([{"operationId":")" + kSession + R"(","fromSession":")" + kSession + R"(","toSession":")" + kSession +
                R"("}])");
}

TEST(BundleManifest, ManifestText) {
  // schemaVersion, collectorVersion, privacyVersion, filterVersion and authorization are left at
  // their defaults, so changing a default in the header also changes the text expected here.
  Manifest m;
  m.bundle_id = "11112222-3333-4444-8555-666677778888";
  m.job_id = kSession;
  m.identity = test::test_identity();
  m.collected_at = 1718100000000;
  m.sources = {{"app.file-log", SourceState::kOk, 9, std::nullopt}};
  m.sessions = {{"app", kSession}};
  m.entries = {{"collection/status.json", "collector", 40, std::string(64, 'a')},
               {"logs/a.jsonl", "app.file-log", 9, std::string(64, 'b')}};
  // The numbers 12, 3, 1 and the filter counts 1 to 4 land in separately named members, so two
  // exchanged counters fail the comparison. The unset session id must come out as null.
  m.entry_metadata = {DataEntryMetadata{"logs/a.jsonl", {"app.file-log"}, OriginalFormat::kLegacyText, std::nullopt, 12, 3, 1,
                                        FilterStats{1, 2, 3, 4}, ExportPolicy::kVpnConfigurationVerbatimV1}};
  EXPECT_EQ(write_manifest_json(m),
            R"({"schemaVersion":1,"collectorVersion":"0.10.8","bundleId":"11112222-3333-4444-8555-666677778888",)"
            R"("jobId":")" + kSession +
                R"(","identity":{"appId":"vantorix.desktop","brandId":"vantorix","version":"3.6.6","build":"20240611.1",)"
                R"("channel":"stable","platform":"linux","architecture":"x86_64"},"collectedAt":1718100000000,)"
                R"("incidentAt":null,"clockTrusted":false,"privacyVersion":2,"filterVersion":1,)"
                R"("authorization":"user_initiated_local_export","sources":[{"sourceId":"app.file-log","status":"ok","bytes":9}],)"
                R"("sessions":[{"kind":"app","sessionId":")" + kSession +
                R"("}],"entries":[{"path":"collection/status.json","sourceId":"collector","bytes":40,"sha256":")" +
                std::string(64, 'a') + R"("},{"path":"logs/a.jsonl","sourceId":"app.file-log","bytes":9,"sha256":")" +
                std::string(64, 'b') +
                R"("}],"entryMetadata":[{"path":"logs/a.jsonl","sourceIds":["app.file-log"],"originalFormat":"legacy_text",)"
                R"("sessionId":null,"rawBytesRead":12,"records":3,"droppedRecords":1,"filterStats":{"droppedFields":1,)"
                R"("droppedItems":2,"truncatedValues":3,"anonymizedValues":4},"exportPolicy":"vpn_configuration_verbatim_v1"}]})");
}

}  // namespace
}  // namespace vx::diagnostics::bundle
