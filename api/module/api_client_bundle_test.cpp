// "ApiClientCxx" as the application's bundle meets it: registered by its
// package, served by the module host to a bundle in Node.js, calling its
// twenty methods against nginx, unbound, a silent DNS socket and the backend
// stub. Node is the oracle of what the bundle sees.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "api/domain/domain.h"
#include "api/module/api_client_module.h"
#include "common/crypto.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api::module {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

const fs::path kSource(VANTORIX_SOURCE_DIR);

std::string file_sha256(const fs::path& path) { return sha256_file_hex(path).value_or("unreadable"); }

// The member of the bundle's report at a JSON pointer ("/http/putStatus"), or
// null where the report lacks it: a bundle call that went wrong then fails the
// expectation beside its section's content, instead of ending the program.
Json at(const Json& report, const std::string& pointer) {
  const Json::json_pointer path(pointer);
  return report.contains(path) ? report[path] : Json();
}

// A document the bundle got as text, parsed; anything else as it came.
Json document(const Json& text) {
  return text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : text;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// What each method's function says of itself: its declared argument count.
const Json kMethodLengths = {{"jsonrpcRequest", 1},        {"domainCommand", 1},         {"commonParamsCommand", 1},
                             {"performRequest", 1},        {"cancelRequest", 1},         {"queryIP", 2},
                             {"queryBatch", 3},            {"getNetworkState", 0},       {"startNetworkListener", 1},
                             {"getNetworkVersion", 0},     {"stopNetworkListener", 0},   {"dnsResolve", 7},
                             {"dnsResolveWithCache", 3},   {"dnsClearAll", 0},           {"dnsConfigureStatePath", 1},
                             {"dnsNotifyNetworkChange", 1}, {"dnsConfigureOverseasRoute", 2}, {"dnsIsOverseasDomain", 1},
                             {"getConfig", 0},             {"normalizeConfig", 1}};

TEST(ApiClientBundleTest, TwentyMethodsAgainstRealPeers) {
  vx::testing::TempDir dir("vx-api-bundle");
  // The DNS engine keeps its state in the file the bundle names.
  fs::create_directories(dir.path() / "data");
  const fs::path state = dir.path() / "data" / "dns-state.json";
  auto nginx = vx::testing::NginxPeer::start(
      {.locations = "  location /up/ { dav_methods PUT; create_full_put_path on; client_max_body_size 8m; "
                    "client_body_temp_path " +
                    (dir.path() / "body").string() + "; }"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  auto unbound = vx::testing::UnboundPeer::start({.records = {"api.vx.test. A 192.0.2.10"}});
  ASSERT_TRUE(unbound.ok()) << unbound.error().message;
  vx::testing::ScriptedUdpPeer silent([](std::span<const std::uint8_t>) { return std::nullopt; });
  auto backend = vx::testing::BackendStub::start({});
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  ASSERT_TRUE((*backend)->set_fixture("Echo", Json::object()).ok());
  // Entries that are not objects are dropped; string members of the rest are
  // trimmed, other members kept as they are.
  ASSERT_TRUE((*backend)
                  ->set_fixture("GetEnvConfig", Json::parse(R"({"result":{"envs":[{"name":" prod ","port":443,
                      "tags":[" a "]},5,null,"x",{"url":"\thttps://e.vx.test/\n"}],"other":1}})"))
                  .ok());

  auto run = vx::testing::run_bundle({api_client_package_provider()}, kSource / "api/module/testdata/api_client_bundle.js",
                                     {{"VX_HTTP", "http://127.0.0.1:" + std::to_string((*nginx)->http_port())},
                                      {"VX_DNS", "127.0.0.1:" + std::to_string((*unbound)->port())},
                                      {"VX_SILENT_DNS", "127.0.0.1:" + std::to_string(silent.port())},
                                      {"VX_BACKEND", (*backend)->url()},
                                      {"VX_BACKEND_DOMAIN", (*backend)->url("")},
                                      {"VX_STATE", state.string()}},
                                     vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];
  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("failed")) << out["failed"];

  const Json bad = at(out, "/bad");
  const Json expected_options_failure = Json::parse(R"({"error":{"code":"invalid_argument","details":
      {"causeMessage":"options: expected object","errorCode":"invalid_argument"},"kind":"network",
      "message":"网络连接异常，请稍后重试"},"ok":false,"requestId":""})");
  EXPECT_EQ(at(bad, "/jsonrpcNone"), expected_options_failure);
  EXPECT_EQ(at(bad, "/jsonrpcNull"), expected_options_failure);
  // A function is an object whose JSON text is undefined: stringifying it fails.
  Json function_failure = expected_options_failure;
  function_failure["error"]["details"]["causeMessage"] = "Value is undefined, expected a String";
  EXPECT_EQ(at(bad, "/jsonrpcFunction"), function_failure);
  const std::string bad_argument_text =
      R"({"ok":false,"error":{"code":"invalid_argument","message":"commandJson: expected string"}})";
  EXPECT_EQ(bad_argument_text.size(), 89u);
  EXPECT_EQ(at(bad, "/commonParams"), bad_argument_text);
  EXPECT_EQ(at(bad, "/domain"), Json::parse(R"({"errorCode":"invalid_argument",
      "errorMessage":"commandJson: expected string","ok":false})"));
  const Json perform_failure =
      Json::parse(R"({"errorCode":"invalid_argument","errorMessage":"options: expected object","ok":false})");
  EXPECT_EQ(at(bad, "/performNone"), perform_failure);
  EXPECT_EQ(at(bad, "/performText"), perform_failure);
  EXPECT_EQ(at(bad, "/performFunction"), Json::parse(R"({"errorCode":"invalid_argument",
      "errorMessage":"Value is undefined, expected a String","ok":false})"));
  EXPECT_EQ(at(bad, "/performTyped/errorMessage"), "body: expected ArrayBuffer") << at(bad, "/performTyped");
  EXPECT_EQ(at(bad, "/queryIP"), Json::parse(R"({"rejected":"queryIP: expected strings"})"));
  EXPECT_EQ(at(bad, "/queryBatch"), Json::parse(R"({"rejected":"queryBatch: expected array, string and number"})"));
  // The count reaches the engine as its low 32 bits (-1 is 4294967295
  // retries) and any count is asked: an answered server takes one attempt.
  for (const char* ask : {"/batchNegative", "/batchHuge", "/batchNaN"}) {
    EXPECT_EQ(at(bad, std::string(ask) + "/value/0/classification"), "success") << at(bad, ask);
  }
  EXPECT_EQ(at(bad, "/batchServers/value").size(), 65u) << at(bad, "/batchServers");
  EXPECT_EQ(at(bad, "/resolveNull7"), Json::parse(R"({"rejected":"dnsResolve: invalid arguments"})"));
  EXPECT_EQ(at(bad, "/resolveFive"), Json::parse(R"({"rejected":"dnsResolve: invalid arguments"})"));
  EXPECT_EQ(at(bad, "/resolveNullLimit"), Json::parse(R"({"rejected":"dnsResolve: invalid arguments"})"));
  // Options nested past what the channel reads: the methods that never
  // reject still answer with their failure documents.
  const std::string deep_fault =
      "argument 0 is not readable: recursion limit exceeded: nesting deeper than 1024 levels at line 1 column 9217";
  EXPECT_EQ(at(bad, "/jsonrpcDeep/error/details/causeMessage"), deep_fault) << at(bad, "/jsonrpcDeep");
  EXPECT_EQ(at(bad, "/jsonrpcDeep/error/code"), "invalid_argument");
  EXPECT_EQ(at(bad, "/performDeep"),
            Json({{"errorCode", "invalid_argument"}, {"errorMessage", deep_fault}, {"ok", false}}));
  // Options the channel carries reach the request layer's own reading: 128
  // levels are read, the 129th is refused with its text.
  EXPECT_TRUE(at(bad, "/performDeepest/status").is_number()) << at(bad, "/performDeepest");
  EXPECT_EQ(at(bad, "/performDeeper/errorMessage").get<std::string>().rfind(
                "invalid request options: recursion limit exceeded at line 1 column ", 0),
            0u)
      << at(bad, "/performDeeper");
  // Options that cannot be turned into text resolve with the error's description.
  const Json cyclic_text = at(bad, "/cyclicText");
  ASSERT_TRUE(cyclic_text.is_string()) << bad;
  EXPECT_EQ(at(bad, "/jsonrpcCyclic/value/error/code"), "invalid_argument") << at(bad, "/jsonrpcCyclic");
  EXPECT_EQ(at(bad, "/jsonrpcCyclic/value/error/details/causeMessage"), cyclic_text);
  EXPECT_EQ(at(bad, "/performCyclic/value"),
            Json({{"errorCode", "invalid_argument"}, {"errorMessage", cyclic_text}, {"ok", false}}))
      << at(bad, "/performCyclic");
  // The body is checked before the options are written: a body of another
  // kind is the answer even when the options cannot be written; an
  // ArrayBuffer body passes, and then the options' own fault answers.
  EXPECT_EQ(at(bad, "/performCyclicTyped/value"),
            Json({{"errorCode", "invalid_argument"}, {"errorMessage", "body: expected ArrayBuffer"}, {"ok", false}}))
      << at(bad, "/performCyclicTyped");
  EXPECT_EQ(at(bad, "/performCyclicBuffer/value/errorMessage"), cyclic_text) << at(bad, "/performCyclicBuffer");
  // The object test comes before the writing: a BigInt is no object, an
  // object holding one cannot be written, an ArrayBuffer is an object with
  // no members.
  const Json big_int_text = at(bad, "/bigIntText");
  ASSERT_TRUE(big_int_text.is_string()) << bad;
  EXPECT_EQ(at(bad, "/jsonrpcBigInt/value"), expected_options_failure) << at(bad, "/jsonrpcBigInt");
  EXPECT_EQ(at(bad, "/performBigInt/value"), perform_failure) << at(bad, "/performBigInt");
  EXPECT_EQ(at(bad, "/jsonrpcHoldsBigInt/value/error/details/causeMessage"), big_int_text)
      << at(bad, "/jsonrpcHoldsBigInt");
  EXPECT_EQ(at(bad, "/performHoldsBigInt/value"),
            Json({{"errorCode", "invalid_argument"}, {"errorMessage", big_int_text}, {"ok", false}}))
      << at(bad, "/performHoldsBigInt");
  EXPECT_EQ(at(bad, "/jsonrpcBuffer"), at(bad, "/jsonrpcEmpty")) << at(bad, "/jsonrpcBuffer");
  EXPECT_EQ(at(bad, "/jsonrpcEmpty/value/error/code"), "native_error") << at(bad, "/jsonrpcEmpty");
  EXPECT_EQ(at(bad, "/performBuffer"), at(bad, "/performEmpty")) << at(bad, "/performBuffer");
  EXPECT_EQ(at(bad, "/performEmpty/value/ok"), false) << at(bad, "/performEmpty");
  EXPECT_EQ(at(bad, "/withCache"), Json::parse(R"({"rejected":"dnsResolveWithCache: invalid arguments"})"));
  EXPECT_EQ(at(bad, "/overseasRoute"), Json::parse(R"({"rejected":"dnsConfigureOverseasRoute: expected strings"})"));
  EXPECT_EQ(at(bad, "/isOverseas"), Json::parse(R"({"rejected":"dnsIsOverseasDomain: expected string"})"));
  EXPECT_EQ(at(bad, "/normalizeNone"), Json::parse(R"({"thrown":"normalizeConfig: expected payloadJson string"})"));
  EXPECT_EQ(at(bad, "/normalizeNumber"), at(bad, "/normalizeNone"));
  EXPECT_NE(text_of(at(bad, "/normalizeOpen/thrown")).find(" at line 1 column "), std::string::npos)
      << at(bad, "/normalizeOpen");

  const Json http = at(out, "/http");
  EXPECT_EQ(at(http, "/putStatus"), 201) << http;
  EXPECT_EQ(at(http, "/putHasBody"), false) << "a response without bytes has no body member";
  EXPECT_EQ(at(http, "/optionsBodyAfter"), true) << "the caller's options read body as undefined";
  EXPECT_EQ(at(http, "/gotStatus"), 200) << http;
  EXPECT_EQ(at(http, "/gotIsArrayBuffer"), true);
  EXPECT_EQ(at(http, "/gotLength"), 1 << 20);
  EXPECT_EQ(at(http, "/gotSha"), at(http, "/sentSha"));
  EXPECT_EQ(at(http, "/sentSha"), file_sha256((*nginx)->docroot() / "up/blob.bin")) << "the bytes nginx stored";
  const Json got_keys = at(http, "/gotKeys");
  ASSERT_TRUE(got_keys.is_array() && !got_keys.empty()) << http;
  const auto keys = got_keys.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end() - 1)) << got_keys << " (body is set last)";
  EXPECT_FALSE(http.contains("cancelNone")) << "undefined";

  // A body the options hold otherwise than as an own enumerable member is
  // read as a property access reads it: sent, then read as undefined in the
  // caller's object; one of another kind is refused and nothing is sent.
  const Json held = at(out, "/held");
  struct HeldCase {
    const char* name;
    Json answer;         // status, errorCode, errorMessage
    const char* after;   // typeof options.body afterwards
    bool own_after;
    bool stored;         // nginx holds the three bytes
  };
  const Json refused = {{"errorCode", "invalid_argument"}, {"errorMessage", "body: expected ArrayBuffer"}};
  const HeldCase held_cases[] = {
      {"inherited", {{"status", 201}}, "undefined", true, true},
      {"hidden", {{"status", 201}}, "undefined", true, true},
      {"accessor", {{"status", 201}}, "object", true, true},
      {"getterOnly", {{"errorCode", "invalid_argument"}, {"errorMessage", at(held, "/getterOnlyText")}}, "object", true,
       false},
      {"inheritedTyped", refused, "object", false, false},
      {"hiddenFunction", refused, "function", true, false},
  };
  ASSERT_TRUE(at(held, "/getterOnlyText").is_string()) << held;
  for (const auto& c : held_cases) {
    const Json got = at(held, std::string("/") + c.name);
    for (const auto& [key, value] : c.answer.items()) EXPECT_EQ(at(got, "/" + key), value) << c.name << ": " << got;
    EXPECT_EQ(at(got, "/bodyAfter"), c.after) << c.name;
    EXPECT_EQ(at(got, "/ownAfter"), c.own_after) << c.name;
    const fs::path stored = (*nginx)->docroot() / "up" / (std::string(c.name) + ".bin");
    if (c.stored) {
      std::ifstream in(stored, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "vx!") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(stored)) << c.name << ": nothing is sent";
    }
  }
  EXPECT_EQ(at(held, "/accessorSet"), "undefined") << "the setter is given undefined";

  const Json dns = at(out, "/dns");
  EXPECT_EQ(at(dns, "/queryIP"), Json::parse(R"({"value":["192.0.2.10"]})")) << at(dns, "/queryIP");
  ASSERT_TRUE(at(dns, "/queryBatch/value").is_array()) << at(dns, "/queryBatch");
  EXPECT_EQ(at(dns, "/queryBatch/value").size(), 2u) << "the number in the list is skipped";
  EXPECT_EQ(at(dns, "/batchMost/value/0/classification"), "success") << at(dns, "/batchMost");
  EXPECT_EQ(at(dns, "/resolve/value/ok"), true) << at(dns, "/resolve");
  EXPECT_EQ(at(dns, "/resolve/value/result/ips"), Json::parse(R"(["192.0.2.10"])")) << at(dns, "/resolve");
  EXPECT_EQ(at(dns, "/resolveLimited/value/ok"), true) << at(dns, "/resolveLimited");
  EXPECT_EQ(at(dns, "/resolveUndefinedLimit/value/ok"), true) << at(dns, "/resolveUndefinedLimit");
  EXPECT_EQ(at(dns, "/timedOut"), Json::parse(R"({"rejected":"DNS_E_TIMEOUT"})"));
  EXPECT_TRUE(at(dns, "/withCache").contains("value")) << at(dns, "/withCache");
  EXPECT_EQ(at(dns, "/overseasRoute/value/ok"), false) << at(dns, "/overseasRoute");
  EXPECT_EQ(at(dns, "/overseasRoute/value/error"), "geosite rule set path is empty") << at(dns, "/overseasRoute");
  EXPECT_TRUE(at(dns, "/isOverseas/value").contains("ready")) << at(dns, "/isOverseas");
  // The resolves saved the engine's state in the file the bundle named;
  // clearing everything removed it.
  EXPECT_EQ(at(dns, "/stateSaved"), true) << dns;
  EXPECT_EQ(at(dns, "/stateAfterClear"), false) << dns;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(at(dns, "/afterClear"), 1);
  EXPECT_EQ(at(dns, "/afterText"), 1) << "a text is not a network change";
  EXPECT_EQ(at(dns, "/afterNumber"), 2);

  const Json network = at(out, "/network");
  EXPECT_EQ(at(network, "/stateKeys"), Json::parse(R"(["isConnected","type"])"));
  EXPECT_EQ(at(network, "/first/reconnected"), false) << at(network, "/first");
  EXPECT_FALSE(network.contains("secondCalled"));

  const Json backend_out = at(out, "/backend");
  EXPECT_EQ(at(backend_out, "/initialize/ok"), true) << at(backend_out, "/initialize");
  EXPECT_EQ(at(backend_out, "/configure/ok"), true) << at(backend_out, "/configure");
  EXPECT_EQ(at(backend_out, "/rpc/ok"), true) << at(backend_out, "/rpc");
  EXPECT_EQ(at(backend_out, "/rpc/requestId"), "rpc-1");
  EXPECT_EQ(at(backend_out, "/rpcKeys"), Json::parse(R"(["ok","requestId","responseUrl","result","status"])"))
      << at(backend_out, "/rpc");
  EXPECT_EQ(at(backend_out, "/interactive/ok"), true) << at(backend_out, "/interactive");
  EXPECT_EQ(at(backend_out, "/badClass/error/code"), "native_error") << at(backend_out, "/badClass");
  EXPECT_EQ(at(backend_out, "/normalize"), Json::parse(R"({"envs":[{"n":1,"name":"prod"}]})"));
  // Before the directory starts the managed call fails inside the backend
  // client: its failed request result document comes back whole.
  EXPECT_EQ(at(backend_out, "/configUnrouted/ok"), false) << at(backend_out, "/configUnrouted");
  EXPECT_TRUE(at(backend_out, "/configUnrouted/error").contains("code")) << at(backend_out, "/configUnrouted");
  EXPECT_EQ(at(document(at(backend_out, "/domainStart")), "/ok"), true) << at(backend_out, "/domainStart");
  const Json config = at(backend_out, "/config");
  ASSERT_EQ(at(config, "/ok"), true) << config;
  EXPECT_EQ(at(config, "/result"),
            Json::parse(R"({"envs":[{"name":"prod","port":443,"tags":[" a "]},{"url":"https://e.vx.test/"}]})"))
      << config;
  EXPECT_TRUE(at(config, "/requestId").is_string() && !text_of(at(config, "/requestId")).empty()) << config;
  const Json config_keys = at(backend_out, "/configKeys");
  ASSERT_TRUE(config_keys.is_array()) << backend_out;
  const auto config_key_list = config_keys.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(config_key_list.begin(), config_key_list.end())) << config_keys;
  // The raw request the stub saw: one plain JSON-RPC POST to the selected
  // domain's endpoint, the common parameters as its params.
  std::vector<Json> env_calls;
  for (const auto& request : (*backend)->requests()) {
    if (at(request, "/call/method") == "GetEnvConfig") env_calls.push_back(request);
  }
  ASSERT_EQ(env_calls.size(), 1u) << "the unrouted call never left the client";
  const Json& env_call = env_calls[0];
  EXPECT_EQ(at(env_call, "/method"), "POST");
  EXPECT_EQ(at(env_call, "/path"), "/json-rpc");
  EXPECT_EQ(at(env_call, "/transport"), "plain");
  EXPECT_EQ(at(env_call, "/call/jsonrpc"), "2.0") << env_call;
  EXPECT_EQ(at(env_call, "/call/params"), Json::parse(R"({"app":"vx","lang":"zh"})")) << env_call;
  EXPECT_TRUE(at(env_call, "/call/id").is_string() && !text_of(at(env_call, "/call/id")).empty()) << env_call;
  EXPECT_TRUE(text_of(at(env_call, "/body"))
                  .starts_with(R"({"jsonrpc":"2.0","method":"GetEnvConfig","params":{"app":"vx","lang":"zh"},"id":")"))
      << at(env_call, "/body");
  EXPECT_EQ(at(backend_out, "/protoOwn"), true);
  EXPECT_EQ(at(backend_out, "/protoPrototype"), true);
  EXPECT_EQ(at(backend_out, "/echoKeys"), Json::parse(R"(["__proto__","a","b"])"));

  const Json domain = at(out, "/domain");
  EXPECT_EQ(document(at(domain, "/stepResult")), Json::parse(R"({"ok":true,"delivered":false})"))
      << at(domain, "/stepResult");
  EXPECT_TRUE(Json::accept(text_of(at(domain, "/stop")))) << at(domain, "/stop");
  EXPECT_EQ(at(domain, "/notJson"), R"({"ok":false,"error":"domain command is not valid JSON"})");
  EXPECT_EQ(at(domain, "/activate"), R"({"ok":false,"error":"native discovery is not ready"})");

  const Json lengths = at(out, "/lengths");
  ASSERT_TRUE(lengths.is_object()) << out;
  EXPECT_EQ(lengths.size(), kMethodLengths.size()) << lengths;
  for (const auto& [name, length] : kMethodLengths.items()) EXPECT_EQ(at(lengths, "/" + name), length) << name;
}

// Domain events raised while the bundle's runtime is busy (held in a
// synchronous call) are queued, not written: the thread that raises them, a
// request-worker thread in the program, never waits for the bundle.
TEST(ApiClientBundleTest, DomainEventsNeverWaitForABusyRuntime) {
  std::promise<void> held;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto hold = vx::testing::module_package(
      "Hold", {modules::Method::sync("hold", 0, [&held, released](const modules::Arguments&) -> Result<Json> {
        held.set_value();
        released.wait_for(vx::testing::kBundleGiveUp);  // past the raising's bound below
        return Json(nullptr);
      })});
  auto running = std::async(std::launch::async, [&] {
    return vx::testing::run_bundle({api_client_package_provider(), hold},
                                   kSource / "api/module/testdata/api_client_events_bundle.js", {},
                                   vx::testing::kBundleGiveUp);
  });
  ASSERT_EQ(held.get_future().wait_for(vx::testing::kBundleGiveUp), std::future_status::ready) << "the bundle reached its hold";
  // Far more than a channel's kernel buffer holds.
  const std::string padding(512, 'x');
  auto raising = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4'000; ++i) {
      domain::emit_domain_json(nlohmann::ordered_json{{"type", "domain:checked"}, {"n", i}, {"pad", padding}});
    }
  });
  const bool raised_in_time = raising.wait_for(120s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(raised_in_time) << "raising waited for the held runtime";
  vx::testing::wait_within_limit(raising, "the raising thread");
  const auto run = vx::testing::get_within_limit(running, "the bundle run");
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_GT(at(run.reports[0], "/received"), 0) << "the queued events reach the bundle once it is free";
}

}  // namespace
}  // namespace vx::api::module
