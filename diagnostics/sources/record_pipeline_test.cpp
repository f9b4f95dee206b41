/*
 * Checks the pipeline from whole input lines to the exact JSON written, together with the counters
 * left in the context. Pipeline sets up a fixture, a spool and a context for one source kind; a
 * test writes its lines, reads the counters and, where it needs the output, calls records() last.
 * Masking, the raw line and flow coverage are also called directly, for input that would not reach
 * them through the pipeline or to see their results alone. Expected texts are compared byte for
 * byte, so the order of members matters as much as their values.
 */
#include "diagnostics/sources/record_pipeline.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "diagnostics/sources/flow_coverage.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/test_support.h"

namespace vx::diagnostics::sources {
namespace {

using test::JobFixture;

const std::string kSession = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";

struct Pipeline {
  // `limit` is the room of the spool in bytes. `policy` may stay null for legacy text, where the
  // pipeline takes the log record policy and ignores this one.
  explicit Pipeline(SourcePolicyKind kind, std::shared_ptr<const FieldPolicy> policy = nullptr,
                    std::uint64_t limit = 65536) {
    context.kind = kind;
    context.record_policy = std::move(policy);
    context.spool = reserve_spool_file(f.area, limit, 1000000).value();
    context.runtime_session_slots = 256;
    // Coverage has to be present before the first write, as the pipeline skips it when the
    // optional is empty.
    if (kind == SourcePolicyKind::kFlowRecords) context.flow = FlowCoverage{};
  }
  std::size_t write(const std::string& line) { return record_pipeline_write(context, line).value(); }
  // Moves the spool out of the context, so call it once and after the last write. The counters
  // stay readable afterwards.
  std::vector<Json> records() {
    auto stream = rewind_spool_file(std::move(context.spool)).value();
    std::vector<Json> out;
    for (const auto& line : test::lines_of(test::read_all(*stream))) out.push_back(Json::parse(line));
    return out;
  }
  // Declared before the context and so destroyed after it: the spool is gone before the fixture
  // whose area it was reserved from.
  JobFixture f;
  RecordContext context;
};

TEST(RecordPipeline, LegacyTextLines) {
  struct Row {
    const char* name;
    std::string line;
    std::string written;  // empty: counted invalid
    // The filter's own drops plus the extra one for a pair line or a message. In "legacy first
    // pair wins" that makes 2: one extra, and one for count=-3, which parses as a number but is
    // refused by the filter.
    std::uint64_t dropped_fields;
  };
  // Each refused row differs from a valid line in a single point, such as the case of the "z" or
  // the brackets around the level. The last row would parse as a pair line, so its length of 8193
  // bytes, 26 before the filler, 8166 of filler and the line feed, is all that makes it invalid.
  const std::vector<Row> rows = {
      {"segment header", "FILE_LOG_SEGMENT " + kSession + " 1714558830000\n",
       R"({"sessionId":")" + kSession + R"(","startedAtUnixMs":1714558830000,"event":"session_start","raw":"FILE_LOG_SEGMENT )" +
           kSession + R"( 1714558830000"})",
       0},
      {"segment header with plus and extra pieces", "FILE_LOG_SEGMENT  " + kSession + "\t+7 more\n",
       R"({"sessionId":")" + kSession + R"(","startedAtUnixMs":7,"event":"session_start","raw":"FILE_LOG_SEGMENT  )" +
           kSession + R"(\t+7 more"})",
       0},
      {"segment header minus", "FILE_LOG_SEGMENT " + kSession + " -1\n", "", 0},
      {"segment header no time", "FILE_LOG_SEGMENT " + kSession + "\n", "", 0},
      {"segment header of another id", "FILE_LOG_SEGMENT not-a-uuid 5\n",
       R"({"startedAtUnixMs":5,"event":"session_start","raw":"FILE_LOG_SEGMENT not-a-uuid 5"})", 1},
      {"legacy line", "2024-05-01T10:20:30Z INFO pid=42 didCrash=false component=vpn note=hello\n",
       R"({"ts":"2024-05-01T10:20:30.000Z","level":"INFO","ctx":{"pid":42,"didCrash":false},"event":"legacy_record",)"
       R"("raw":"2024-05-01T10:20:30Z INFO pid=42 didCrash=false component=vpn note=hello"})",
       1},
      {"legacy first pair wins", "2024-05-01t10:20:30+02:00 WARN pid=+1 pid=2 count=-3 x\r\n",
       R"({"ts":"2024-05-01T08:20:30.000Z","level":"WARN","ctx":{"pid":1},"event":"legacy_record",)"
       R"("raw":"2024-05-01t10:20:30+02:00 WARN pid=+1 pid=2 count=-3 x","rawTruncated":true})",
       2},
      {"legacy line ending in wide spaces", "2024-05-01T10:20:30Z INFO pid=1\xE3\x80\x80\xC2\xA0\n",
       R"({"ts":"2024-05-01T10:20:30.000Z","level":"INFO","ctx":{"pid":1},"event":"legacy_record",)"
       "\"raw\":\"2024-05-01T10:20:30Z INFO pid=1\xE3\x80\x80\xC2\xA0\"}",
       1},
      {"legacy time zone in lower case", "2024-05-01T10:20:30z INFO pid=1\n", "", 0},
      {"legacy level in brackets", "2024-05-01T10:20:30Z [INFO] pid=1\n", "", 0},
      {"legacy lower-case level", "2024-05-01T10:20:30Z info\n", "", 0},
      {"blank", "   \n", "", 0},
      {"structured with msg", R"({"ts":"2024-05-01T10:20:30Z","level":"INFO","msg":"hello"})"
                              "\n",
       R"({"ts":"2024-05-01T10:20:30.000Z","level":"INFO","raw":"{\"ts\":\"2024-05-01T10:20:30Z\",\"level\":\"INFO\",\"msg\":\"hello\"}"})",
       2},
      {"structured trailing text", "{\"level\":\"INFO\"} x\n", "", 0},
      {"request summaries keep no raw",
       R"({"level":"INFO","ctx":{"sourceLayer":"native","component":"api","event":"request_summary","count":3}})"
       "\n",
       R"({"level":"INFO","ctx":{"component":"api","event":"request_summary","sourceLayer":"native","count":3}})", 0},
      {"connect records keep no raw",
       R"({"ctx":{"component":"vpn","event":"connect","sourceLayer":"js","phase":"native_prepare"}})"
       "\n",
       R"({"ctx":{"component":"vpn","event":"connect","phase":"native_prepare","sourceLayer":"js"}})", 0},
      {"invalid UTF-8", "2024-05-01T10:20:30Z INFO \xff\n", "", 0},
      {"no line feed", "2024-05-01T10:20:30Z INFO", "", 0},
      {"8193 bytes", "2024-05-01T10:20:30Z INFO " + std::string(8193 - 27, 'x') + "\n", "", 0},
  };
  for (const auto& row : rows) {
    // A new pipeline for each row keeps the counters from adding up across rows.
    Pipeline p(SourcePolicyKind::kLegacyText);
    // A refused line is still taken whole, so the length is checked before the rows part ways.
    EXPECT_EQ(p.write(row.line), row.line.size()) << row.name;
    auto records = p.records();
    if (row.written.empty()) {
      EXPECT_TRUE(records.empty()) << row.name;
      EXPECT_EQ(p.context.invalid_records, 1u) << row.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << row.name;
    EXPECT_EQ(json::compact_json(records[0]), row.written) << row.name;
    EXPECT_EQ(p.context.stats.dropped_fields, row.dropped_fields) << row.name;
    // The expected flag is read off the line: in this table the valid rows with an extra count are
    // those containing "=" or "msg". A pair line with no pairs at all has the extra too, so a row
    // of that kind would need its own expectation.
    EXPECT_EQ(p.context.privacy_altered, row.line.find("=") != std::string::npos || row.line.find("msg") != std::string::npos)
        << row.name;
  }
}

// The same "msg" that adds an extra count in a session log is here just a field the policy does
// not declare. The flag for altered privacy stays false although fields were dropped, because the
// pipeline sets it only for an extra count.
TEST(RecordPipeline, RecordsSourcesHaveNoExtraCountAndNoRaw) {
  auto policy = make_policy({{"ts", rule::timestamp()}, {"level", rule::one_of({"INFO"})}});
  Pipeline p(SourcePolicyKind::kRecords, policy);
  p.write(R"({"ts":"2024-05-01T10:20:30Z","level":"INFO","msg":"hello"})"
          "\n");
  // An array is a valid line for a records source. White space around it is accepted, and the
  // filter reduces the value to an empty object.
  p.write(" [1,2] \r\n");
  p.write("{\"a\":1} {\n");
  // A line nests at most 128 levels deep.
  p.write(std::string(128, '[') + std::string(128, ']') + "\n");
  // One level more than the line above, and the reader refuses it; with the trailing "{" before,
  // that makes the two invalid records.
  p.write(std::string(129, '[') + std::string(129, ']') + "\n");
  auto records = p.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json::compact_json(records[0]), R"({"ts":"2024-05-01T10:20:30.000Z","level":"INFO"})");
  EXPECT_EQ(json::compact_json(records[1]), "{}");
  EXPECT_EQ(json::compact_json(records[2]), "{}");
  EXPECT_EQ(p.context.stats.dropped_fields, 3u);
  EXPECT_EQ(p.context.invalid_records, 2u);
  EXPECT_FALSE(p.context.privacy_altered);
}

TEST(RecordPipeline, OutputLimitOnlyCountsLaterLines) {
  auto policy = make_policy({{"n", rule::count()}});
  // Room for 20 bytes: two records take 16, and the third would need 24. That refused record and
  // the two lines after it make the 3 dropped.
  Pipeline p(SourcePolicyKind::kRecords, policy, 20);
  for (int i = 0; i < 5; ++i) p.write("{\"n\":" + std::to_string(i) + "}\n");
  EXPECT_EQ(p.context.records_written, 2u);  // {"n":0}\n is 8 bytes
  EXPECT_TRUE(p.context.output_limit);
  EXPECT_EQ(p.context.dropped_after_limit, 3u);
  // Would count as invalid before the limit; now it is not parsed and only raises the dropped
  // count to 4.
  p.write("not json\n");
  EXPECT_EQ(p.context.invalid_records, 0u);
  EXPECT_EQ(p.context.dropped_after_limit, 4u);
}

TEST(RecordPipeline, RuntimeSessionsAndFlowCoverage) {
  auto policy = make_policy({{"runtimeSessionId", rule::uuid()}, {"sessionId", rule::uuid()}});
  Pipeline p(SourcePolicyKind::kRuntimeRecords, policy);
  // An id known from before must neither enter the new ids nor use up one of the two slots.
  p.context.known_runtime_ids = {"11111111-1111-4111-8111-111111111111"};
  p.context.runtime_session_slots = 2;
  const std::vector<std::string> ids = {"22222222-2222-4222-8222-222222222222", "11111111-1111-4111-8111-111111111111",
                                        "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444"};
  p.write(R"({"sessionId":")" + ids[0] + "\"}\n");
  // The same id under the other name: the set holds it once, so a slot remains for ids[2].
  p.write(R"({"runtimeSessionId":")" + ids[0] + "\"}\n");
  p.write(R"({"runtimeSessionId":")" + ids[1] + "\"}\n");
  p.write(R"({"sessionId":")" + ids[2] + "\"}\n");
  EXPECT_EQ(p.context.new_runtime_ids, (std::set<std::string>{ids[0], ids[2]}));
  EXPECT_FALSE(p.context.session_limit);
  // The third new id finds both slots taken, which raises the flag and leaves the set as it was.
  p.write(R"({"sessionId":")" + ids[3] + "\"}\n");
  EXPECT_TRUE(p.context.session_limit);

  // A UUID declared under another rule does not count.
  auto text_policy = make_policy({{"sessionId", rule::text()}});
  EXPECT_FALSE(runtime_session_id_of(Json::parse(R"({"sessionId":"x"})"), *text_policy).has_value());

  Pipeline flows(SourcePolicyKind::kFlowRecords,
                 make_policy({{"ts_open_ms", rule::count()}, {"ts_close_ms", rule::count()}}));
  flows.write(R"({"ts_open_ms":5,"ts_close_ms":9})"
              "\n");
  // A close time alone moves the end of the window to 20, but the record does not count as
  // windowed, since it has no open time.
  flows.write(R"({"ts_close_ms":20,"secret":1})"
              "\n");
  EXPECT_EQ(flows.context.flow->records, 2u);
  EXPECT_EQ(flows.context.flow->windowed_records, 1u);
  EXPECT_EQ(flows.context.flow->window_start_ms, 5u);
  EXPECT_EQ(flows.context.flow->window_end_ms, 20u);
  // The coverage reads the filtered record: a time its count rule refuses
  // (past 2^53 - 1, one past 64 bits among them) never reaches the window.
  flows.write(R"({"ts_open_ms":18446744073709551616,"ts_close_ms":9007199254740992})"
              "\n");
  // The open time is 1 followed by 399 zeros, more than a double can hold, yet the line must still
  // be read: both refused times leave `records` counting up to 4. The close time is exactly 2^53 -
  // 1, the largest that passes, and becomes the new end.
  flows.write(R"({"ts_open_ms":1)" + std::string(399, '0') + R"(,"ts_close_ms":9007199254740991})"
              "\n");
  EXPECT_EQ(flows.context.flow->records, 4u);
  EXPECT_EQ(flows.context.flow->windowed_records, 1u);
  EXPECT_EQ(flows.context.flow->window_start_ms, 5u);
  EXPECT_EQ(flows.context.flow->window_end_ms, 9007199254740991u);
}

TEST(RecordPipeline, RawLineMasking) {
  struct Row {
    std::string in;
    std::string out;
  };
  // In "user.password=p" the word "userpass" is tried first and fails, as "user.pass" runs on into
  // "word"; the match comes at "password", after the dot. In "x-api-key=1 private_key: 2" the
  // first value is unquoted and swallows the second key. With PASSWD the quote that closes the
  // value survives, which is why a lone quote stands before the "y".
  const std::vector<Row> rows = {
      {"password: hunter2, next=1", "password=[redacted]"},
      {"login password=a,b c d", "login password=[redacted]"},
      {R"({"token":"abc","n":1})", R"({"token=[redacted]","n":1})"},
      {R"({"Token" : "a\"b,c d","n":1})", R"({"Token=[redacted]","n":1})"},
      {R"({"secret":"never closed)", R"({"secret=[redacted])"},
      {"Authorization: Bearer abc.def ghi", "Authorization=[redacted]"},
      {"cookie=a; session=b", "cookie=[redacted]"},
      // A key word that is a part of a compound key masks too.
      {"access_token=abc", "access_token=[redacted]"},
      {"refresh_token: abc, n=1", "refresh_token=[redacted]"},
      {R"({"accessToken":"abc","n":1})", R"({"accessToken=[redacted]","n":1})"},
      {"loginToken=xyz", "loginToken=[redacted]"},
      {"x-auth.token = q", "x-auth.token=[redacted]"},
      {"user.password=p", "user.password=[redacted]"},
      {"db_password_hash=p", "db_password_hash=[redacted]"},
      {"privateKey=1", "privateKey=[redacted]"},
      {"x-api-key=1 private_key: 2", "x-api-key=[redacted]"},
      {"tokenizer=5 passwords=2 MYTOKEN=3", "tokenizer=5 passwords=2 MYTOKEN=3"},
      // The end of an unquoted value: the rest of the line, since a value
      // that ended at white space or a comma would leave the credential of
      // an Authorization header and a cookie header's other pairs in view.
      {"Authorization: Bearer abc.def ghi", "Authorization=[redacted]"},
      {"Cookie: a=1; sid=secret", "Cookie=[redacted]"},
      {"password", "password"},
      {"password=", "password="},
      {"password:   ", "password:   "},
      {"PASSWD = \"x\" y", "PASSWD=[redacted]\" y"},
      {"no secrets here", "no secrets here"},
      {"apikey=1 privatekey=2", "apikey=[redacted]"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask_raw_secrets(row.in), row.out) << row.in;

  Json record = Json::object();
  // Called directly because the byte FF would make read_legacy_text_line refuse the line, so the
  // pipeline never brings such bytes this far. Both line-end bytes must be gone from "raw".
  redact_raw_line(record, "a\xff password=x y\r\n");
  EXPECT_EQ(record["raw"], "a\xef\xbf\xbd password=[redacted]");
  EXPECT_EQ(record["rawTruncated"], true);
}

// Works on coverage alone, with records that no filter has seen, so wrong types and negative times
// reach it here.
TEST(FlowCoverage, Accumulates) {
  FlowCoverage empty;
  EXPECT_EQ(json::compact_json(build_flow_coverage_record(empty)),
            R"({"schemaVersion":1,"captureWindow":"unknown","coverage":"existing_records",)"
            R"("activeConnections":"not_collected","records":0,"windowedRecords":0,"runtimeInstanceIds":[],)"
            R"("captureSessionIds":[],"runtimeIdsTruncated":false,"captureIdsTruncated":false,)"
            R"("limitations":["capture_deadline_not_recorded","active_connections_not_collected"]})");

  FlowCoverage close_only;
  record_flow_coverage(close_only, Json::parse(R"({"ts_close_ms":40,"ts_open_ms":-1})"));
  // An earlier close time must not pull the end back from 40, and the open times -1 and "5" are
  // both ignored, so the built record has no window start at all.
  record_flow_coverage(close_only, Json::parse(R"({"ts_close_ms":30,"ts_open_ms":"5"})"));
  auto built = build_flow_coverage_record(close_only);
  EXPECT_FALSE(built.contains("recordWindowStartMs"));
  EXPECT_EQ(built["recordWindowEndMs"], 40);
  EXPECT_EQ(built["lastObservedAtMs"], 40);
  EXPECT_EQ(built["windowedRecords"], 0);

  FlowCoverage ids;
  // Ten ids go in and eight are kept. The second r9 below counts as the eleventh record but adds
  // no id.
  for (int i = 9; i >= 0; --i) {
    record_flow_coverage(ids, Json::parse(R"({"runtimeInstanceId":"r)" + std::to_string(i) + "\"}"));
  }
  record_flow_coverage(ids, Json::parse(R"({"runtimeInstanceId":"r9"})"));
  EXPECT_EQ(ids.records, 11u);
  EXPECT_EQ(ids.runtime_instance_ids, (std::set<std::string>{"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
  EXPECT_TRUE(ids.runtime_ids_truncated);

  FlowCoverage merged;
  record_flow_coverage(merged, Json::parse(R"({"ts_open_ms":10,"ts_close_ms":12,"captureSessionId":"c"})"));
  // Merging adds the counts, 1 + 11 + 2 = 14, and widens the window to the latest end, 40. The
  // parts without a start leave the 10 in place, and a truncation in one part marks the whole.
  merge_flow_coverage(merged, ids);
  merge_flow_coverage(merged, close_only);
  EXPECT_EQ(merged.records, 14u);
  EXPECT_EQ(merged.window_start_ms, 10u);
  EXPECT_EQ(merged.window_end_ms, 40u);
  EXPECT_EQ(merged.windowed_records, 1u);
  EXPECT_TRUE(merged.runtime_ids_truncated);
  EXPECT_EQ(merged.capture_session_ids.size(), 1u);
}

}  // namespace
}  // namespace vx::diagnostics::sources
