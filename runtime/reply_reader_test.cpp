// Reply reading: each row is a reply and what reading it gives, read with
// "result" first and, where the row says so, again with "data" first.

#include <gtest/gtest.h>

#include <regex>

#include "runtime/envelope.h"

namespace vx::runtime {
namespace {

const std::string kSession(64, 'a');
const std::string kLease = R"({"service_generation":7,"runtime_id":3,"owner":{"platform":"unix","uid":1000,"gid":1000},"client_session":")" +
                           kSession + R"("})";
const std::string kDigest(64, 'e');

std::string envelope(const std::string& response, std::uint64_t id = 7) {
  return R"({"protocol":{"epoch":1,"revision":20},"request_id":)" + std::to_string(id) + R"(,"response":)" +
         response + "}";
}
std::string result_first(const std::string& word, const std::string& data) {
  return R"({"result":")" + word + R"(","data":)" + data + "}";
}
std::string data_first(const std::string& word, const std::string& data) {
  return R"({"data":)" + data + R"(,"result":")" + word + R"("})";
}

// "ok" or the error text without its position.
std::string outcome(const std::string& payload) {
  auto read = read_response_envelope(payload);
  if (read.ok()) return "ok";
  static const std::regex position(" at line \\d+ column \\d+$");
  return std::regex_replace(read.error().message(), position, "");
}

struct Row {
  const char* word;
  std::string data;
  std::string direct;  // "ok" or the reason after "IPC payload is invalid: "
  std::string held;    // the same for data before result; "" = same as direct
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto full = [](const std::string& reason) {
      if (reason == "ok" || reason.rfind("IPC payload contains", 0) == 0) return reason;
      return "IPC payload is invalid: " + reason;
    };
    std::string direct = full(row.direct);
    std::string held = full(row.held.empty() ? row.direct : row.held);
    EXPECT_EQ(outcome(envelope(result_first(row.word, row.data))), direct) << row.word << " " << row.data;
    EXPECT_EQ(outcome(envelope(data_first(row.word, row.data))), held) << "held " << row.word << " " << row.data;
  }
}

TEST(ReplyEnvelope, ReadsAndRefusesEnvelopes) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      {envelope(R"({"result":"stopped"})"), "ok"},
      {"  " + envelope(R"({"result":"stopped"})") + "\n\t ", "ok"},
      {R"([{"epoch":1,"revision":20},7,{"result":"stopped"}])", "ok"},
      {R"({"request_id":7,"response":{"result":"stopped"},"protocol":[1,20]})", "ok"},
      {"", "IPC payload is invalid: EOF while parsing a value"},
      {"   ", "IPC payload is invalid: EOF while parsing a value"},
      {envelope(R"({"result":"stopped"})") + "x", "IPC payload is invalid: trailing characters"},
      {R"({"protocol":{"epoch":1,"revision":20},"request_id":7,"response":{"result":"stopped"},"trace":1})",
       "IPC payload is invalid: unknown field `trace`, expected one of `protocol`, `request_id`, `response`"},
      {R"({"protocol":{"epoch":1,"revision":20},"request_id":7,"request_id":7,"response":{"result":"stopped"}})",
       "IPC payload is invalid: duplicate field `request_id`"},
      {R"({"request_id":7,"response":{"result":"stopped"}})", "IPC payload is invalid: missing field `protocol`"},
      {R"({"protocol":{"epoch":1,"revision":20},"request_id":-1,"response":{"result":"stopped"}})",
       "IPC payload is invalid: invalid value: integer `-1`, expected u64"},
      {R"({"protocol":{"epoch":1,"revision":20},"request_id":1.5,"response":{"result":"stopped"}})",
       "IPC payload is invalid: invalid type: floating point `1.5`, expected u64"},
      {R"({"protocol":{"epoch":70000,"revision":20},"request_id":7,"response":{"result":"stopped"}})",
       "IPC payload is invalid: invalid value: integer `70000`, expected u16"},
      {R"([{"epoch":1,"revision":20},7])",
       "IPC payload is invalid: invalid length 2, expected struct ResponseEnvelope with 3 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.payload;
}

TEST(ReplyEnvelope, NestingStopsAt128Levels) {
  // Envelope, response object, then arrays inside a skipped DPI key.
  auto nested = [](int depth) {
    std::string value(static_cast<std::size_t>(depth), '[');
    value += std::string(static_cast<std::size_t>(depth), ']');
    return envelope(result_first("dpi_events", R"({"result":"acked","data":null,"x":)" + value + "}"));
  };
  // Any failure here is the invalid key of the reply object, not the depth.
  EXPECT_EQ(outcome(nested(120)),
            "IPC payload is invalid: invalid value: string \"x\", expected \"result\" or \"data\"");
  // Envelope and response object are two levels; the held data brings the rest.
  auto deep = [](std::size_t arrays) {
    return envelope(data_first("status", std::string(arrays, '[') + std::string(arrays, ']')));
  };
  EXPECT_EQ(outcome(deep(125)), "IPC payload is invalid: invalid type: sequence, expected a boolean");
  EXPECT_EQ(outcome(deep(126)), "IPC payload is invalid: recursion limit exceeded");
  EXPECT_EQ(outcome(deep(5000)), "IPC payload is invalid: recursion limit exceeded");
}

TEST(ReplyCheck, TiesTheReplyToItsRequest) {
  auto read = [](const std::string& payload) { return read_response_envelope(payload).value(); };
  std::string wrong_version =
      R"({"protocol":{"epoch":20,"revision":1},"request_id":7,"response":{"result":"stopped"}})";
  auto mismatch = check_reply(read(wrong_version), 7);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ServiceError::Kind::kProtocolMismatch);
  auto both = check_reply(read(wrong_version), 8);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().kind, ServiceError::Kind::kResponseMismatch);
  auto error = check_reply(read(envelope(result_first("error", R"({"code":"not_running","message":"gone"})"))), 7);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().kind, ServiceError::Kind::kServiceReported);
  EXPECT_EQ(error.error().code, IpcErrorCode::kNotRunning);
  EXPECT_EQ(error.error().message(), "desktop service reported NotRunning: gone");
  auto fine = check_reply(read(envelope(R"(["stopped",null])")), 7);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value().index(), kResultStopped);
}

TEST(ReplyResponse, ObjectAndArrayForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"result":"stopped"})", "ok"},
      {R"({"result":"stopped","data":null})", "ok"},
      {R"({"data":null,"result":"stopped"})", "ok"},
      {R"({"result":{"stopped":null}})", "ok"},
      {R"(["stopped",null])", "ok"},
      {R"({"result":"stopped","data":{}})", "invalid type: map, expected unit variant Response::Stopped"},
      {R"({"data":[],"result":"stopped"})", "invalid type: sequence, expected unit variant Response::Stopped"},
      {R"({"result":"status"})", "missing field `data`"},
      {R"({"data":null})", "missing field `result`"},
      {R"({})", "missing field `result`"},
      {R"({"result":"Hello"})",
       "unknown variant `Hello`, expected one of `dpi_events`, `hello`, `diagnostics_snapshot`, `primary`, "
       "`direct_egress_prepared`, `started`, `start_claim`, `start_cancelled`, `start_cancellation_recorded`, "
       "`stopped`, `status`, `validated`, `session_bypass_applied`, `session_bypass_cleared`, "
       "`session_bypass_snapshot`, `browser_proxy`, `proxy_web_view_proxy`, `reloaded`, `user_traffic`, "
       "`traffic`, `last_error`, `connectivity`, `error`"},
      {R"({"result":"stopped","extra":1})", "invalid value: string \"extra\", expected \"result\" or \"data\""},
      {R"({"result":"stopped","result":"stopped"})", "duplicate field `result`"},
      {R"({"result":"stopped","data":null,"data":null})", "duplicate field `data`"},
      {R"({"data":null,"data":null})", "duplicate field `data`"},
      {R"({"result":5})", "expected value"},
      {R"(["stopped"])", "invalid length 1, expected adjacently tagged enum Response"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Response"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
      {R"(["stopped",null,1])", "trailing characters"},
      {R"("stopped")", "invalid type: string \"stopped\", expected adjacently tagged enum Response"},
  };
  for (const auto& [response, expected] : cases) {
    std::string want = expected == "ok" ? "ok" : "IPC payload is invalid: " + expected;
    EXPECT_EQ(outcome(envelope(response)), want) << response;
  }
}

TEST(ReplyRecords, ErrorHelloAndSnapshot) {
  const std::string caps = R"(["multi_runtime","owner_identity","runtime_lease","validate_config","primary_claim"])";
  check_rows({
      {"error", R"({"code":"not_running","message":"gone"})", "ok"},
      {"error", R"({"code":{"not_running":null},"message":"gone"})", "ok"},
      {"error", R"(["not_running","gone"])", "ok"},
      {"error", R"(["not_running"])", "invalid length 1, expected struct ErrorResponse with 2 elements"},
      {"error", R"({"code":{"not_running":{}},"message":"gone"})", "invalid type: map, expected unit", "ok"},
      {"error", R"({"code":4,"message":"gone"})", "expected value",
       "invalid type: integer `4`, expected string or map"},
      {"error", R"({"code":"timeout","message":"x"})",
       "unknown variant `timeout`, expected one of `protocol_mismatch`, `unauthorized_owner`, `invalid_request`, "
       "`already_running`, `not_running`, `stale_lease`, `invalid_config`, `start_failed`, `stop_failed`, "
       "`reload_failed`, `reload_timeout`, `rollback_failed`, `stale_configuration`, `internal`"},
      {"error", R"({"code":"internal","message":"x","x":1})", "unknown field `x`, expected `code` or `message`"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + kDigest +
                    R"(","capabilities":)" + caps + "}",
       "ok"},
      {"hello", R"(["1",7,")" + kDigest + R"(",[{"dpi_events":null}]])", "ok"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + std::string(63, 'e') +
                    R"(","capabilities":[]})",
       "invalid service digest"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + std::string(64, 'E') +
                    R"(","capabilities":[]})",
       "invalid service digest"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + kDigest +
                    R"(","capabilities":["multi_runtime","teleport"]})",
       "unknown variant `teleport`, expected one of `browser_proxy`, `proxy_web_view_proxy`, `dpi_events`, "
       "`multi_runtime`, `owner_identity`, `runtime_lease`, `validate_config`, `primary_claim`, `session_bypass`, "
       "`reload`, `traffic`, `last_error`, `connectivity`, `system_proxy_lifecycle`, `desktop_proxy_ports`, "
       "`direct_egress`, `direct_egress_preparation`, `tun_recovery`, `diagnostics_snapshot`, `mitm`, "
       "`dpi_events_v2`, `conditional_reload`, `start_cancellation`, `independent_start_recovery`"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + kDigest +
                    R"(","capabilities":[{"mitm":1}]})",
       "invalid type: integer `1`, expected unit"},
      {"hello", R"({"service_version":"1","service_generation":7,"service_digest":")" + kDigest +
                    R"(","capabilities":[],"x":1})",
       "unknown field `x`, expected one of `service_version`, `service_generation`, `service_digest`, "
       "`capabilities`"},
      {"diagnostics_snapshot",
       R"({"service_generation":1,"process_id":2,"state_busy":false,"operation_in_progress":true,"counts_truncated":false})",
       "ok"},
      {"diagnostics_snapshot", R"({"service_generation":1,"process_id":2,"state_busy":false,"operation_in_progress":true})",
       "missing field `counts_truncated`"},
      {"diagnostics_snapshot",
       R"({"service_generation":1,"process_id":4294967296,"state_busy":false,"operation_in_progress":true,"counts_truncated":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {"diagnostics_snapshot", R"([1,2,false,true,false,null,null])",
       "invalid length 7, expected struct DiagnosticsSnapshotResponse with 8 elements"},
  });
}

TEST(ReplyRecords, LeasesOwnersAndStartReplies) {
  auto lease_with = [](const std::string& fields) { return R"({"lease":{)" + fields + "}}"; };
  const std::string owner = R"("owner":{"platform":"unix","uid":1000,"gid":1000})";
  const std::string session = R"("client_session":")" + kSession + R"(")";
  check_rows({
      {"started", R"({"lease":)" + kLease + "}", "ok"},
      {"started", lease_with(R"("client_session":")" + kSession + R"(",)" + owner +
                             R"(,"runtime_id":1,"service_generation":0)"),
       "ok"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":0,)" + owner + "," + session),
       "IPC runtime ID must be non-zero"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,)" + owner + R"(,"client_session":")" +
                             std::string(64, 'A') + R"(")"),
       "IPC session token must be 64 lowercase hexadecimal characters"},
      {"started", lease_with(R"("client_session":"g","runtime_id":0,"service_generation":7,)" + owner),
       "IPC session token must be 64 lowercase hexadecimal characters"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,)" + owner + R"(,"client_session":")" +
                             kSession.substr(1) + R"(")"),
       "IPC session token must be 64 lowercase hexadecimal characters"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,)" + owner + R"(,"client_session":")" +
                             kSession + R"(a")"),
       "IPC session token must be 64 lowercase hexadecimal characters"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,)" + owner + "," + session + R"(,"extra":null)"),
       "unknown field `extra`, expected one of `service_generation`, `runtime_id`, `owner`, `client_session`"},
      {"primary", R"({"lease":{}})", "missing field `service_generation`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,)" + owner + "," + session + R"(,"extra":1)"),
       "unknown field `extra`, expected one of `service_generation`, `runtime_id`, `owner`, `client_session`"},
      {"started", R"({"lease":[7,3,{"platform":"windows","sid":"S-1"},")" + kSession + R"("]})", "ok"},
      {"started", R"({"lease":[7,3]})", "invalid length 2, expected struct RuntimeLease with 4 elements"},
      {"started", R"({"lease":"7"})", "invalid type: string \"7\", expected struct RuntimeLease with 4 elements"},
      {"started", R"({"lease":7})", "invalid type: integer `7`, expected struct RuntimeLease with 4 elements"},
      {"start_claim", R"({"state":"running","lease":true})",
       "invalid type: boolean `true`, expected struct RuntimeLease with 4 elements"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"sid":"S","platform":"windows"},)" +
                             session),
       "ok"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"windows"},)" + session),
       "missing field `sid`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"sid":"S"},)" + session),
       "missing field `platform`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"windows","sid":"S","uid":1},)" +
                             session),
       "unknown field `uid`, expected `sid`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"unix","uid":4294967296,"gid":1},)" +
                             session),
       "invalid value: integer `4294967296`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"unix","uid":1000},)" +
                             session),
       "missing field `gid`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"Windows","sid":"S"},)" +
                             session),
       "unknown variant `Windows`, expected `unix` or `windows`"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":1,"sid":"S"},)" + session),
       "invalid type: integer `1`, expected variant identifier", "ok"},
      // The members set aside until "platform" is known are read in their order, each value as it comes.
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"unix","uid":"1","zz":1},)" +
                             session),
       "invalid type: string \"1\", expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"uid":-1,"platform":"unix"},)" + session),
       "invalid value: integer `-1`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"uid": -0,"platform":"unix"},)" + session),
       "invalid value: integer `-0`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"platform":"unix","uid":-0,"gid":1},)" +
                             session),
       "invalid value: integer `-0`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"gid":-99999999999999999999,"platform":"unix"},)" +
                             session),
       "invalid value: integer `-99999999999999999999`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"uid":-1,"uid":2,"platform":"unix"},)" +
                             session),
       "invalid value: integer `-1`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"sid":1,"x":2,"platform":"windows"},)" +
                             session),
       "invalid type: integer `1`, expected a string"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":{"x":2,"sid":1,"platform":"windows"},)" +
                             session),
       "unknown field `x`, expected `sid`"},
      // The array form of an owner: the form's values after the word, each read as it comes.
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":["unix",1000,1000,7],)" + session),
       "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":["windows","S","T"],)" + session),
       "trailing characters", "invalid length 2, expected 1 element in sequence"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":["unix","1000"],)" + session),
       "invalid type: string \"1000\", expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":["unix",1,2.5,3],)" + session),
       "invalid type: floating point `2.5`, expected u32"},
      {"started", lease_with(R"("service_generation":7,"runtime_id":1,"owner":["windows"],)" + session),
       "invalid length 0, expected struct variant OwnerIdentity::Windows with 1 element"},
      {"primary", R"({"lease":null})", "ok"},
      {"primary", R"({})", "ok"},
      {"primary", R"([null])", "ok"},
      {"primary", R"([])", "invalid length 0, expected struct PrimaryResponse with 1 element"},
      {"start_claim", R"({"state":"running"})", "ok"},
      {"start_claim", R"(["cancelled"])", "ok"},
      {"start_claim", R"({"lease":null})", "missing field `state`"},
      {"start_claim", R"({"state":{"running":null}})", "ok"},
      {"start_claim", R"({"state":{"running":{}}})", "invalid type: map, expected unit", "ok"},
      {"start_claim", R"({"state":{}})", "expected value", "invalid value: map, expected map with a single key"},
      {"start_claim", R"({"state":"Running"})",
       "unknown variant `Running`, expected one of `pending`, `running`, `cleanup_failed`, `cancelled`, `unknown`"},
      {"start_cancellation_recorded", R"({"outcome":"requested"})", "ok"},
      {"start_cancellation_recorded", R"({"outcome":"requested","x":1})", "unknown field `x`, expected `outcome`"},
      {"start_cancellation_recorded", R"({})", "missing field `outcome`"},
      {"start_cancellation_recorded", R"({"outcome":"gone"})",
       "unknown variant `gone`, expected `requested` or `cancelled`"},
  });
}

TEST(ReplyRecords, StatusRecords) {
  check_rows({
      {"status", R"({"running":true})", "ok"},
      {"status", R"([true])", "ok"},
      {"status", R"([])", "invalid length 0, expected struct StatusResponse with 5 elements"},
      {"status", R"({"running":null})", "invalid type: null, expected a boolean"},
      {"status", R"({"running":true,"desktop_proxy":{"ports":{"http":1,"socks5":2},"fallback_index":255,"system_proxy_active":false}})",
       "ok"},
      {"status", R"({"running":true,"desktop_proxy":{"ports":[1,2],"fallback_index":256,"system_proxy_active":false}})",
       "invalid value: integer `256`, expected u8"},
      {"status", R"({"running":true,"desktop_proxy":{"ports":[{"http":1,"socks5":2}],"fallback_index":0,"system_proxy_active":false}})",
       "invalid type: map, expected u16"},
      {"status", R"({"running":true,"desktop_proxy":{"ports":[1],"fallback_index":0,"system_proxy_active":false}})",
       "invalid length 1, expected struct ProxyPortPair with 3 elements"},
      {"status", R"({"running":true,"direct_egress":{"generation":18446744073709551615,"interface_index":4294967295,"resolver_port":65535}})",
       "ok"},
      {"status", R"({"running":true,"direct_egress":{"generation":1.5,"interface_index":1,"resolver_port":1}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"status", R"({"running":true,"direct_egress":{"generation":1,"interface_index":1,"resolver_port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {"status", R"({"running":true,"recovery":{"phase":"failed","generation":"12","reason":"r","attempt":255}})",
       "ok"},
      {"status", R"({"running":true,"recovery":["failed","12","r",1]})", "ok"},
      {"status", R"({"running":true,"recovery":["failed","12","r"]})",
       "invalid length 3, expected struct RecoveryStatus with 5 elements"},
      {"status", R"({"running":true,"recovery":{"phase":"failed","generation":12,"reason":"r","attempt":1}})",
       "invalid type: integer `12`, expected a string"},
      {"status", R"({"running":true,"recovery":{"phase":{"failed":{}},"generation":"1","reason":"r","attempt":1}})",
       "invalid type: map, expected unit", "ok"},
      {"status", R"({"running":true,"recovery":{"phase":"Failed","generation":"1","reason":"r","attempt":1}})",
       "unknown variant `Failed`, expected one of `waiting_network`, `recovering`, `verifying`, `healthy`, "
       "`policy_limited`, `failed`, `stopping`, `stopped`"},
      {"status", R"({"running":true,"selection":{"identity":{"instance_id":"i","configuration_revision":"r"},"groups":{"b":{"members":[]},"a":{"members":["x"],"selected":"y"},"b":{"members":["z"]}}}})",
       "ok"},
      {"status", R"({"running":true,"selection":{"identity":["i","r"],"groups":[]}})",
       "invalid type: sequence, expected a map"},
      {"status", R"({"running":true,"selection":{"identity":["i","r"],"groups":{"g":[["m"]]}}})",
       "invalid length 1, expected struct GroupSelection with 2 elements"},
      {"status", R"({"running":true,"running":true})", "duplicate field `running`"},
      {"status", R"({"running":true,"Running":true})",
       "unknown field `Running`, expected one of `running`, `desktop_proxy`, `selection`, `direct_egress`, `recovery`"},
      {"direct_egress_prepared", R"([1,2,3])", "ok"},
  });
  auto read = read_response_envelope(envelope(result_first(
      "status",
      R"({"running":true,"selection":{"identity":{"instance_id":"i","configuration_revision":"r"},"groups":{"b":{"members":[]},"a":{"members":["x"],"selected":"y"},"b":{"members":["z"]}}}})")));
  ASSERT_TRUE(read.ok());
  const auto& groups = std::get<kResultStatus>(read->response).selection->groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.begin()->first, "a");
  EXPECT_EQ(groups.at("b").members, std::vector<std::string>{"z"});
}

TEST(ReplyRecords, TrafficConnectivityBypassAndEndpoints) {
  check_rows({
      {"traffic", R"({"up":1,"down":2,"upload_total":3,"download_total":4})", "ok"},
      {"traffic", R"([1,2,3,4])", "ok"},
      {"traffic", R"([1,2,3])", "invalid length 3, expected struct TrafficResponse with 4 elements"},
      {"traffic", R"([1,2,3,4,5])", "trailing characters", "invalid length 5, expected 4 elements in sequence"},
      {"traffic", R"({"up":18446744073709551616,"down":2,"upload_total":3,"download_total":4})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"traffic", R"({"up":-1,"down":2,"upload_total":3,"download_total":4})",
       "invalid value: integer `-1`, expected u64"},
      // '-' and digits is a negative integer whatever its size; a fraction makes a floating point.
      {"traffic", R"({"up":-0,"down":2,"upload_total":3,"download_total":4})",
       "invalid value: integer `-0`, expected u64"},
      {"traffic", R"({"up":-9223372036854775809,"down":2,"upload_total":3,"download_total":4})",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {"traffic", R"({"up":-0.0,"down":2,"upload_total":3,"download_total":4})",
       "invalid type: floating point `-0.0`, expected u64"},
      {"traffic", R"({"upload_total":3,"download_total":4})", "missing field `up`"},
      {"traffic", R"({"Up":1})", "unknown field `Up`, expected one of `up`, `down`, `upload_total`, `download_total`"},
      {"connectivity", R"({"present":true,"state":"x","url":"u","consecutive_failures":0})", "ok"},
      {"connectivity", R"({"present":true,"state":"x","url":"u","status_code":65536,"consecutive_failures":0})",
       "invalid value: integer `65536`, expected u16"},
      {"connectivity", R"({"present":true,"state":"x","url":"u","consecutive_failures":null})",
       "invalid type: null, expected u32"},
      {"connectivity", R"([true,"x","u",null,null,null,null,0])", "ok"},
      {"last_error", R"({})", "ok"},
      {"last_error", R"({"text":null})", "ok"},
      {"last_error", R"([])", "invalid length 0, expected struct LastErrorResponse with 1 element"},
      {"session_bypass_snapshot", R"({"version":1,"domains":[],"ips":["not an address"]})", "ok"},
      {"session_bypass_snapshot", R"({"version":1,"domains":[],"ips":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"session_bypass_applied", R"({"applied":true})", "ok"},
      {"session_bypass_cleared", R"([false])", "ok"},
      {"user_traffic", R"({"json":"{}"})", "ok"},
      {"browser_proxy", R"({"json":"{}"})", "ok"},
      {"browser_proxy", R"(["{}"])", "invalid type: sequence, expected struct variant Response::BrowserProxy"},
      {"proxy_web_view_proxy", R"({"json":"{}","x":1})", "unknown field `x`, expected `json`"},
  });
}

std::string event_json(const std::string& extra = "", const std::string& dpi = R"({"protocols":[]})") {
  return R"({"schema_version":1,"runtime_instance_id":"6ba7b8109dad11d180b400c04fd430c8","stream_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","sequence":1,"connection_id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}","started_at_ms":-5,"closed_at_ms":-9,"inbound_type":"t","inbound_name":"n","network":"tcp","source":"s","original_destination":"o","destination":"d","dpi":)" +
         dpi + R"(,"upload_bytes":1,"download_bytes":2,"close_cause":"c")" + extra + "}";
}

std::string batch_json(const std::string& events) {
  return R"({"stream_id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8","events":[)" + events +
         R"(],"next_sequence":1,"oldest_sequence":9,"gap":false,"dropped_total":0,"buffered_records":0,"buffered_bytes":0})";
}

TEST(ReplyRecords, DpiStream) {
  auto dpi = [](const std::string& reply) { return reply; };
  check_rows({
      {"dpi_events", dpi(R"({"result":"acked"})"), "ok"},
      {"dpi_events", dpi(R"({"data":null,"result":"closed"})"), "ok"},
      {"dpi_events", dpi(R"({"result":"acked","data":{}})"),
       "invalid type: map, expected unit variant DpiEventReply::Acked"},
      {"dpi_events", dpi(R"({"result":"batch"})"), "missing field `data`"},
      {"dpi_events", dpi(R"(["acked"])"), "invalid length 1, expected adjacently tagged enum DpiEventReply"},
      {"dpi_events", dpi(R"(["acked",null])"), "ok"},
      {"dpi_events", dpi(R"([2,null])"), "invalid type: integer `2`, expected variant identifier", "ok"},
      {"dpi_events", dpi(R"([-1,null])"), "invalid type: integer `-1`, expected variant identifier"},
      {"dpi_events", dpi(R"([1.5,null])"), "invalid type: floating point `1.5`, expected variant identifier"},
      {"dpi_events", dpi(R"([5,null])"), "invalid type: integer `5`, expected variant identifier",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"dpi_events", dpi(R"({"result":"Batch","data":null})"),
       "unknown variant `Batch`, expected one of `subscribed`, `batch`, `acked`, `closed`, `error`"},
      {"dpi_events", dpi(R"({"result":"error","data":{"capacity":null}})"), "ok"},
      {"dpi_events", dpi(R"({"result":"error","data":{"capacity":1}})"), "invalid type: integer `1`, expected unit"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json()) + "}"), "ok"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json(R"(,"surprise":1)")) + "}"),
       "IPC payload contains an unknown field at response.data.data.events.0.surprise", "ok"},
      {"dpi_events",
       dpi(R"({"result":"batch","data":)" +
           batch_json(event_json(R"(,"mitm":{"profile":"p","ca_sha256_fingerprint":"f","outcome":"failed","x":[1]})") +
                      "," + event_json(R"(,"later":1)")) +
           "}"),
       "IPC payload contains an unknown field at response.data.data.events.0.mitm.?.x", "ok"},
      // A skipped value's numbers are scanned, never converted; a held
      // reply converts them, a number past f64's range to an infinity, and
      // skips the member silently as held DPI records do.
      {"dpi_events",
       dpi(R"({"result":"batch","data":)" + batch_json(event_json(R"(,"surprise":[1e400,-1E+99999,{"n":-0.0e-999}])")) +
           "}"),
       "IPC payload contains an unknown field at response.data.data.events.0.surprise", "ok"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json(R"(,"surprise":01)")) + "}"),
       "invalid number"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json(R"(,"surprise":1.e5)")) + "}"),
       "invalid number"},
      // Data before result inside the DPI reply: its records are held, and skip silently.
      {"dpi_events", dpi(R"({"data":)" + batch_json(event_json(R"(,"surprise":1)")) + R"(,"result":"batch"})"), "ok"},
      {"dpi_events", dpi(R"({"data":{"capacity":{}},"result":"error"})"), "ok"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json(R"(,"destination":"d")")) + "}"),
       "duplicate field `destination`"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json(event_json("", "null")) + "}"),
       "invalid type: null, expected struct DpiMetadata"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" +
                         batch_json(event_json("", R"({"protocols":[],"tls":[null,null]})")) + "}"),
       "invalid length 3, expected struct TlsMetadata with 5 elements"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" +
                         batch_json(event_json(R"(,"event_unit":{"datagram":{}})")) + "}"),
       "invalid type: map, expected unit", "ok"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" +
                         batch_json(R"(["connection",1,"6ba7b8109dad11d180b400c04fd430c8"])") + "}"),
       "invalid length 3, expected struct DpiEvent with 22 elements"},
      {"dpi_events", dpi(R"({"result":"batch","data":)" + batch_json("[]") + "}"),
       "invalid length 1, expected struct DpiEvent with 22 elements"},
      {"dpi_events", dpi(R"({"result":"subscribed","data":{"id":"","stream_id":"x","session_id":"x","next_sequence":0}})"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      // Lengths and positions count characters, and a character past ASCII is named whole.
      {"dpi_events", dpi(R"({"result":"subscribed","data":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430cé","stream_id":"x","session_id":"x","next_sequence":0}})"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `é` at 36"},
      {"dpi_events", dpi(R"({"result":"subscribed","data":{"id":"€ba7b8109dad11d180b400c04fd430c8","stream_id":"x","session_id":"x","next_sequence":0}})"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `€` at 1"},
      {"dpi_events", dpi(R"({"result":"subscribed","data":{"id":"6ba7b8109dad11d180b400c04fd430é","stream_id":"x","session_id":"x","next_sequence":0}})"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"dpi_events", dpi(R"({"result":"subscribed","data":{"id":"6ba7b8109dad11d180b400c04fd430c8","stream_id":"6ba7b8109dad11d180b400c04fd430c8","session_id":"6ba7b8109dad11d180b400c04fd430c8","next_sequence":0,"note":1}})"),
       "IPC payload contains an unknown field at response.data.data.note", "ok"},
  });
  // Trailing garbage wins over the unknown field.
  std::string with_unknown =
      envelope(result_first("dpi_events", R"({"result":"batch","data":)" + batch_json(event_json(R"(,"s":1)")) + "}"));
  EXPECT_EQ(outcome(with_unknown + " \n"), "IPC payload contains an unknown field at response.data.data.events.0.s");
  EXPECT_EQ(outcome(with_unknown + " x"), "IPC payload is invalid: trailing characters");

  auto read = read_response_envelope(
      envelope(result_first("dpi_events", R"({"result":"batch","data":)" + batch_json(event_json()) + "}")));
  ASSERT_TRUE(read.ok());
  const auto& batch = std::get<DpiEventBatch>(std::get<kResultDpiEvents>(read->response));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].started_at_ms, -5);
  EXPECT_EQ(batch.events[0].event_unit, DpiEventUnit::kConnection);
  EXPECT_EQ(format_uuid(batch.events[0].stream_id), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(ReplyRecords, HeldErrorsKeepTheirPositionInTheReply) {
  std::string payload = envelope(data_first("traffic", R"({"up":-1,"down":2,"upload_total":3,"download_total":4})"));
  auto read = read_response_envelope(payload);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("invalid value: integer `-1`, expected u64 at line 1 column "),
            std::string::npos)
      << read.error().message();
}

}  // namespace
}  // namespace vx::runtime
