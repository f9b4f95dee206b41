#include "diagnostics/events/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "diagnostics/early_startup.h"
#include "testing/peers/allocation_faults.h"

namespace vx::diagnostics {
namespace {

using Json = nlohmann::ordered_json;

class RecordingLog : public EarlySessionLog {
 public:
  bool try_submit_line(const std::string& line) override {
    std::lock_guard lock(mutex);
    if (static_cast<int>(offered++) == refuse_at) return false;
    lines.push_back(line);
    return true;
  }
  bool flush(std::chrono::milliseconds) override { return true; }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::size_t offered = 0;
  int refuse_at = -1;
};

// Binds a fresh recording log as the active session log (or none).
std::shared_ptr<RecordingLog> bind_log(bool present = true) {
  auto log = present ? std::make_shared<RecordingLog>() : nullptr;
  set_session_log_binder({[](const std::string&, const std::string&) { return 0; },
                          [log]() -> std::shared_ptr<EarlySessionLog> { return log; }});
  return log;
}

RequestEvent bare_event() {
  RequestEvent event;
  event.method = "account.get";
  event.operation_id = "0b6f6a4e-8d2a-4c35-9b8e-1f2a3b4c5d6e";
  event.sequence = 1;
  event.attempt = 1;
  return event;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DiagnosticEventsTest, BareRequestEventHasExactlyTheTenMembers) {
  const Json object = Json::parse(request_event_json(bare_event()));
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"component", "event", "sourceLayer", "operationId", "method",
                                                        "sequence", "attempt", "phase", "outcome", "elapsedMs"}));
  EXPECT_EQ(object["phase"], "native_request");
  EXPECT_EQ(object["outcome"], "begin");
}

TEST(DiagnosticEventsTest, FieldsAreWrittenInTheirOrderWithTheirForms) {
  RequestEvent event = bare_event();
  event.phase = DiagnosticPhase::tcp_connect;
  event.outcome = DiagnosticOutcome::failed;
  auto& f = event.fields;
  f.error_code = -5;
  f.candidate_address = boost::asio::ip::make_address("::1");
  f.domain_changed = false;
  f.ip_family = IpFamily::unknown;
  f.transport_path = TransportPath::http_client;
  f.error_domain = OsErrorDomain::posix;
  f.dns_response_code = 3;
  f.failure_code = "request_failed";
  f.domain = "https://api.example";
  event.monotonic_ms = 9;
  const std::string text = request_event_json(event);
  const Json object = Json::parse(text);
  EXPECT_EQ(keys_of(object),
            (std::vector<std::string>{"component", "event", "sourceLayer", "operationId", "method", "sequence",
                                      "attempt", "phase", "outcome", "elapsedMs", "domain", "candidateAddress",
                                      "domainChanged", "failureCode", "dnsResponseCode", "ipFamily",
                                      "transportPath", "errorDomain", "errorCode", "monotonicMs"}));
  EXPECT_NE(text.find(R"("candidateAddress":"::1")"), std::string::npos);
  EXPECT_NE(text.find(R"("domainChanged":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("errorCode":-5)"), std::string::npos);
  EXPECT_NE(text.find(R"("ipFamily":"unknown")"), std::string::npos);
  EXPECT_NE(text.find(R"("transportPath":"http_client")"), std::string::npos);
  // Numbers without a word fall back to the first word of their lists.
  event.phase = static_cast<DiagnosticPhase>(14);
  event.outcome = static_cast<DiagnosticOutcome>(6);
  const Json unknown = Json::parse(request_event_json(event));
  EXPECT_EQ(unknown["phase"], "native_request");
  EXPECT_EQ(unknown["outcome"], "begin");
}

TEST(DiagnosticEventsTest, BatchesWithoutASessionLogCountAsDropped) {
  bind_log(false);
  const auto before = dropped_observations();
  EXPECT_TRUE(diagnostics_emit_events({}));
  EXPECT_EQ(dropped_observations(), before);
  std::vector<DiagnosticEvent> batch(5, DiagnosticEvent(bare_event()));
  EXPECT_FALSE(diagnostics_emit_events(std::move(batch)));
  EXPECT_EQ(dropped_observations(), before + 5);
}

TEST(DiagnosticEventsTest, LinesCarryTheSessionAndSummariesTheDropCount) {
  auto log = bind_log();
  ASSERT_EQ(diagnostics_host_profile_load(), 0);  // opening the log needs the host profile
  ASSERT_EQ(diagnostics_early_open_log("/tmp/vx-events-test-root"), 0);
  const std::string session = app_session_id();
  ASSERT_EQ(session.size(), 36u);
  log->refuse_at = 2;
  Json summary = {{"component", "api"}, {"event", "request_summary"}, {"appSessionId", "stale"}};
  Json other = {{"component", "api"}, {"event", "request_error_summary"}};
  std::vector<DiagnosticEvent> batch;
  batch.emplace_back(bare_event());
  batch.emplace_back(other);
  batch.emplace_back(bare_event());  // refused by the log
  batch.emplace_back(summary);
  const auto before = dropped_observations();
  EXPECT_FALSE(diagnostics_emit_events(std::move(batch)));
  EXPECT_EQ(dropped_observations(), before + 1);
  ASSERT_EQ(log->lines.size(), 3u);
  const Json first = Json::parse(log->lines[0]);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"level", "ctx"}));
  EXPECT_EQ(first["level"], "INFO");
  const auto ctx_keys = keys_of(first["ctx"]);
  ASSERT_GE(ctx_keys.size(), 2u);
  EXPECT_EQ(ctx_keys[ctx_keys.size() - 2], "appSessionId");
  EXPECT_EQ(ctx_keys.back(), "processSessionId");
  EXPECT_EQ(first["ctx"]["processSessionId"], session);
  EXPECT_FALSE(Json::parse(log->lines[1])["ctx"].contains("droppedObservations"));
  const Json last = Json::parse(log->lines[2])["ctx"];
  // A member the object had keeps its place and takes the new value.
  EXPECT_EQ(keys_of(last), (std::vector<std::string>{"component", "event", "appSessionId", "processSessionId",
                                                     "droppedObservations"}));
  EXPECT_EQ(last["appSessionId"], session);
  EXPECT_EQ(last["droppedObservations"], before + 1) << "drops of the same batch are included";

  // A null prepared event is an empty object that takes the session members;
  // another value that is no object is written as it is.
  std::vector<DiagnosticEvent> odd;
  odd.emplace_back(Json());
  odd.emplace_back(Json::array({1, 2}));
  log->refuse_at = -1;
  EXPECT_TRUE(diagnostics_emit_events(std::move(odd)));
  ASSERT_EQ(log->lines.size(), 5u);
  EXPECT_EQ(log->lines[3], R"({"level":"INFO","ctx":{"appSessionId":")" + session + R"(","processSessionId":")" +
                               session + R"("}})");
  EXPECT_EQ(log->lines[4], R"({"level":"INFO","ctx":[1,2]})");

  // A typed request event is looked at the same way: one named
  // "request_summary" carries the count after the session members, any
  // other does not.
  RequestEvent typed_summary = bare_event();
  typed_summary.event = "request_summary";
  typed_summary.dropped_events = 3;
  std::vector<DiagnosticEvent> typed;
  typed.emplace_back(typed_summary);
  typed.emplace_back(bare_event());
  EXPECT_TRUE(diagnostics_emit_events(std::move(typed)));
  ASSERT_EQ(log->lines.size(), 7u);
  const Json typed_ctx = Json::parse(log->lines[5])["ctx"];
  const auto typed_keys = keys_of(typed_ctx);
  ASSERT_GE(typed_keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(typed_keys.end() - 4, typed_keys.end()),
            (std::vector<std::string>{"droppedEvents", "appSessionId", "processSessionId", "droppedObservations"}));
  EXPECT_EQ(typed_ctx["droppedObservations"], dropped_observations());
  EXPECT_FALSE(Json::parse(log->lines[6])["ctx"].contains("droppedObservations"));
  bind_log(false);
}

// A record whose line cannot be made for want of memory is one dropped and
// makes the batch's answer false; the records beside it are written.
TEST(DiagnosticEventsTest, ARecordThatCannotBeWrittenIsCountedDropped) {
  constexpr std::size_t kBytes = 1u << 20;
  auto log = bind_log();
  std::vector<DiagnosticEvent> batch;
  batch.emplace_back(Json{{"event", "first"}});
  batch.emplace_back(Json{{"event", "large"}, {"padding", std::string(kBytes, 'p')}});
  batch.emplace_back(Json{{"event", "last"}});
  const auto before = dropped_observations();
  bool written = true;
  {
    vx::testing::LargeAllocationsFail short_of_memory(kBytes, vx::testing::LargeAllocationsFail::Kind::kNew);
    written = diagnostics_emit_events(std::move(batch));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(dropped_observations(), before + 1);
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(Json::parse(log->lines[0])["ctx"]["event"], "first");
  EXPECT_EQ(Json::parse(log->lines[1])["ctx"]["event"], "last");
  bind_log(false);
}

// The session id and the session log are read without the early records'
// lock: a request thread's batch is written while another thread holds it
// (setting a root, say), where it used to be dropped whole.
TEST(DiagnosticEventsTest, BatchesAreWrittenWhileTheEarlyRecordsAreBusy) {
  auto log = bind_log();
  ASSERT_EQ(diagnostics_host_profile_load(), 0);
  ASSERT_EQ(diagnostics_early_open_log("/tmp/vx-events-test-root"), 0);
  const std::string session = app_session_id();
  const auto before = dropped_observations();
  bool written = false;
  with_early_records_locked_for_testing([&] {
    std::vector<DiagnosticEvent> batch(2, DiagnosticEvent(bare_event()));
    written = diagnostics_emit_events(std::move(batch));
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(dropped_observations(), before);
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(Json::parse(log->lines[1])["ctx"]["appSessionId"], session);
  bind_log(false);
}

}  // namespace
}  // namespace vx::diagnostics
