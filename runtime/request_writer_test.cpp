#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/peers/waits.h"

#include "runtime/envelope.h"
#include "testing/peers/allocation_faults.h"

namespace vx::runtime {
namespace {

RuntimeLease sample_lease() {
  return RuntimeLease{7, 3, OwnerUnix{1000, 1001}, std::string(64, 'a')};
}
constexpr const char* kLeaseJson =
    R"({"service_generation":7,"runtime_id":3,"owner":{"platform":"unix","uid":1000,"gid":1001},"client_session":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";

std::string body(const Request& request) {
  std::string out;
  write_service_request(request, out);
  return out;
}

Uuid uuid_of(std::string_view text) { return parse_uuid(text).value(); }

struct BodyCase {
  const char* name;
  Request request;
  std::string expected;
};

TEST(RequestWriter, WritesEveryCommandShape) {
  const std::string lease = kLeaseJson;
  ProxyPortPair plain{7890, 7891, std::nullopt};
  ProxyPortPair with_direct{0, 65535, 8080};
  std::vector<BodyCase> cases = {
      {"hello", request::Hello{}, R"({"operation":"hello"})"},
      {"snapshot", request::DiagnosticsSnapshot{}, R"({"operation":"diagnostics_snapshot"})"},
      {"claim_primary", request::ClaimPrimary{}, R"({"operation":"claim_primary"})"},
      {"prepare", request::PrepareDirectEgress{}, R"({"operation":"prepare_direct_egress"})"},
      {"status", request::Status{sample_lease()}, R"({"operation":"status","arguments":{"lease":)" + lease + "}}"},
      {"stop", request::Stop{sample_lease()}, R"({"operation":"stop","arguments":{"lease":)" + lease + "}}"},
      {"traffic", request::TrafficSnapshot{sample_lease()},
       R"({"operation":"traffic_snapshot","arguments":{"lease":)" + lease + "}}"},
      {"connectivity", request::ConnectivityStatus{sample_lease()},
       R"({"operation":"connectivity_status","arguments":{"lease":)" + lease + "}}"},
      {"start without token", request::Start{"a: 1\n", StartMode::kPrimary, true, {}, std::nullopt},
       R"({"operation":"start","arguments":{"yaml":"a: 1\n","mode":"primary","system_proxy":true,"desktop_proxy_candidates":[]}})"},
      {"start with token",
       request::Start{"x", StartMode::kIndependent, false, {plain, with_direct}, std::string("tok")},
       R"({"operation":"start","arguments":{"yaml":"x","mode":"independent","system_proxy":false,"desktop_proxy_candidates":[{"http":7890,"socks5":7891},{"http":0,"socks5":65535,"directHttp":8080}],"startToken":"tok"}})"},
      {"claim_start", request::ClaimStart{"t"}, R"({"operation":"claim_start","arguments":{"start_token":"t"}})"},
      {"cancel_start", request::CancelStart{"t"}, R"({"operation":"cancel_start","arguments":{"start_token":"t"}})"},
      {"validate", request::ValidateConfig{"y"}, R"({"operation":"validate_config","arguments":{"yaml":"y"}})"},
      {"bypass", request::AddSessionBypassTargets{sample_lease(), {}},
       R"({"operation":"add_session_bypass_targets","arguments":{"lease":)" + lease + R"(,"inputs":[]}})"},
      {"reload without identity", request::Reload{sample_lease(), "y", false, {}, std::nullopt},
       R"({"operation":"reload","arguments":{"lease":)" + lease +
           R"(,"yaml":"y","system_proxy":false,"desktop_proxy_candidates":[]}})"},
      {"reload with identity", request::Reload{sample_lease(), "y", true, {plain}, SelectionIdentity{"i", "r"}},
       R"({"operation":"reload","arguments":{"lease":)" + lease +
           R"(,"yaml":"y","system_proxy":true,"desktop_proxy_candidates":[{"http":7890,"socks5":7891}],"expected_identity":{"instance_id":"i","configuration_revision":"r"}}})"},
      {"web view", request::ProxyWebViewProxy{sample_lease(), "out", SelectionIdentity{"i", "r"}},
       R"({"operation":"proxy_web_view_proxy","arguments":{"lease":)" + lease +
           R"(,"outbound":"out","expected_identity":{"instance_id":"i","configuration_revision":"r"}}})"},
      {"dpi subscribe", request::DpiEvents{sample_lease(), DpiSubscribe{uuid_of("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), std::nullopt}},
       R"({"operation":"dpi_events","arguments":{"lease":)" + lease +
           R"(,"command":{"op":"subscribe","session_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}}})"},
      {"dpi subscribe v0", request::DpiEvents{sample_lease(), DpiSubscribe{Uuid{}, std::uint8_t{0}}},
       R"({"operation":"dpi_events","arguments":{"lease":)" + lease +
           R"(,"command":{"op":"subscribe","session_id":"00000000-0000-0000-0000-000000000000","schema_version":0}}})"},
      {"dpi read", request::DpiEvents{sample_lease(), DpiRead{Uuid{}, 1, 2, 3}},
       R"({"operation":"dpi_events","arguments":{"lease":)" + lease +
           R"(,"command":{"op":"read","id":"00000000-0000-0000-0000-000000000000","cursor":1,"max_records":2,"max_bytes":3}}})"},
      {"dpi ack", request::DpiEvents{sample_lease(), DpiAck{Uuid{}, 9}},
       R"({"operation":"dpi_events","arguments":{"lease":)" + lease +
           R"(,"command":{"op":"ack","id":"00000000-0000-0000-0000-000000000000","through":9}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.request), c.expected) << c.name;
  }
}

TEST(RequestWriter, EscapesTextsAsTheProtocolDoes) {
  std::string out;
  append_json_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f é", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f \xc3\xa9\"");
  // nlohmann reads it back to the same text: the escaping is valid JSON.
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), std::string("q\"b\\s/\b\f\n\r\t\x01\x1f é", 16));
}

TEST(RequestEnvelopeWriter, WritesFrameWithKeysInOrder) {
  RequestEnvelope envelope;
  envelope.request_id = 42;
  envelope.owner = OwnerWindows{"S-1-5-21-1"};
  envelope.client_session = std::string(64, 'b');
  envelope.request = request::Hello{};
  auto frame = write_request_envelope(envelope);
  ASSERT_TRUE(frame.ok());
  std::string payload = frame.value().substr(4);
  EXPECT_EQ(read_frame_length(reinterpret_cast<const unsigned char*>(frame.value().data())), payload.size());
  EXPECT_EQ(payload,
            R"({"protocol":{"epoch":1,"revision":20},"request_id":42,"owner":{"platform":"windows","sid":"S-1-5-21-1"},"client_session":")" +
                std::string(64, 'b') + R"(","request":{"operation":"hello"}})");

  ServiceDigest digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  envelope.expected_service_digest = digest;
  envelope.correlation_id = uuid_of("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
  payload = write_request_envelope(envelope).value().substr(4);
  auto parsed = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "request_id", "owner", "client_session",
                                            "expectedServiceDigest", "correlationId", "request"}));
  EXPECT_EQ(parsed["expectedServiceDigest"], "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(parsed["correlationId"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(RequestEnvelopeWriter, RefusesFramesAboveTheLimit) {
  RequestEnvelope envelope;
  envelope.client_session = std::string(64, 'b');
  envelope.request = request::ValidateConfig{std::string(kMaxFramePayload, 'x')};
  auto frame = write_request_envelope(envelope);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message(), "IPC frame is larger than 16777216 bytes");

  // A configuration past one frame is refused as too large even where no
  // room for its frame could be had.
  const std::string yaml(kMaxFramePayload + 1, 'y');
  const Request requests[] = {request::ValidateConfig{yaml}, request::Start{yaml, StartMode::kPrimary, false, {}, {}},
                              request::Reload{sample_lease(), yaml, false, {}, std::nullopt}};
  for (const Request& request : requests) {
    envelope.request = request;
    vx::testing::LargeAllocationsFail refused(kMaxFramePayload, vx::testing::LargeAllocationsFail::Kind::kNew);
    auto large = write_request_envelope(envelope);
    ASSERT_FALSE(large.ok()) << request_operation_word(request);
    EXPECT_EQ(large.error().message(), "IPC frame is larger than 16777216 bytes") << request_operation_word(request);
  }
}

TEST(RequestIds, StartAtOneAndSkipZeroWhenWrapping) {
  set_next_request_id_for_testing(UINT64_MAX);
  EXPECT_EQ(next_request_id(), UINT64_MAX);
  EXPECT_EQ(next_request_id(), 1u);
  EXPECT_EQ(next_request_id(), 2u);
}

TEST(RequestIds, AreDistinctAcrossThreads) {
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(next_request_id());
    });
  }
  for (auto& thread : threads) vx::testing::join_within_limit(thread, "the threads taking ids");
  std::set<std::uint64_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  const char* forms[] = {"6ba7b8109dad11d180b400c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"};
  for (const char* form : forms) {
    auto uuid = parse_uuid(form);
    ASSERT_TRUE(uuid.ok()) << form;
    EXPECT_EQ(format_uuid(uuid.value()), "6ba7b810-9dad-11d1-80b4-00c04fd430c8") << form;
  }
  for (const char* bad : {"", "6ba7b8109dad11d180b400c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                          "6ba7b810+9dad-11d1-80b4-00c04fd430c8", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)"}) {
    EXPECT_FALSE(parse_uuid(bad).ok()) << bad;
  }
}

TEST(ServiceErrors, DisplayTheirTexts) {
  EXPECT_EQ(IpcError::from_io(IoError::of(IoError::Kind::kTimedOut, "named pipe request deadline exceeded")).message(),
            "IPC transport failed: named pipe request deadline exceeded");
  EXPECT_EQ(IpcError::from_io(IoError::os(2)).message(),
            "IPC transport failed: No such file or directory (os error 2)");
  EXPECT_EQ(IpcError::json("expected value at line 1 column 1").message(),
            "IPC payload is invalid: expected value at line 1 column 1");
  EXPECT_EQ((IpcError{IpcError::Kind::kUnknownField, {}, "response.data.x"}).message(),
            "IPC payload contains an unknown field at response.data.x");
  EXPECT_EQ(ServiceError::reported(IpcErrorCode::kNotRunning, "gone").message(),
            "desktop service reported NotRunning: gone");
}

}  // namespace
}  // namespace vx::runtime
