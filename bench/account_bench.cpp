// The account's hot paths: a 64 KiB account result (hundreds of members
// beyond the record's own) read with the strict reader, checked against the
// account record and written back, against nlohmann parse plus dump of the
// same text (floor); one "fetchUserInfo" through the module against the
// backend client's bare execute_request on the same stub (peer).
#include <benchmark/benchmark.h>

#include <future>

#include <nlohmann/json.hpp>

#include "account/internal/account_entries.h"
#include "account/internal/account_result.h"
#include "account/internal/account_state.h"
#include "account/user_info_module.h"
#include "api/client/commands.h"
#include "api/client/common_params.h"
#include "api/client/execution.h"
#include "api/client/transport.h"
#include "api/domain/domain.h"
#include "common/crypto.h"
#include "testing/peers/backend_stub.h"

namespace {

using Json = nlohmann::ordered_json;

const std::string& account_text() {
  static const std::string text = [] {
    Json account = Json::parse(R"({"id":42,"username":"ann","status":1,"vip":2,"isTrial":false,"cardActive":true,
      "paidUser":true,"totalTransfer":"100 GB","subUrl":"https://sub.example/s/abc","email":"a@example.com",
      "channel":"web","systemLanguage":"en","expiredDate":1767225600,"timeRemaining":86400,"flowTotal":"100 GB",
      "flowUsed":"1 GB","flowRemaining":"99 GB","inviteCode":"X1","inviteBy":null,"inviteUrl":"https://i.example/X1",
      "todayCheckedIn":false,"canDailyCheckIn":true,"dailyCheckInRewardMinutes":30,"dailyCheckInDate":"2024-01-02",
      "isInviterBound":false,"canBindInviter":true})");
    for (int i = 0; account.dump().size() < 64 * 1024; ++i) {
      const std::string key = "feature" + std::to_string(i);
      switch (i % 4) {
        case 0: account[key] = "value of " + key + " with some words to read"; break;
        case 1: account[key] = Json{{"enabled", i % 3 == 0}, {"limit", i * 1000}, {"ratio", i / 7.0}}; break;
        case 2: account[key] = Json::array({i, -i, i * 0.5, "tag"}); break;
        default: account[key] = static_cast<std::uint64_t>(i) * 1234567891ull; break;
      }
    }
    return account.dump();
  }();
  return text;
}

void BM_AccountResultCheck(benchmark::State& state) {
  const std::string& text = account_text();
  for (auto _ : state) {
    vx::RequestResult outcome;
    outcome.ok = true;
    outcome.request_id = "r-1";
    outcome.result = vx::json::parse_json_document(text).value();
    auto checked = vx::account::check_account_result(std::move(outcome), 1.7e12);
    std::string written = to_json(checked).dump();
    if (!checked.ok) state.SkipWithError("the account was refused");
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AccountResultCheck);

void BM_AccountResultFloorParseDump(benchmark::State& state) {
  const std::string& text = account_text();
  for (auto _ : state) {
    std::string written = Json::parse(text).dump();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AccountResultFloorParseDump);

}  // namespace

// ---- One fetch through "UserInfoCxx" against the client's bare execute_request ----

namespace {

// The backend stub with its account fixture, reached as a managed domain.
bool backend_ready() {
  static const bool ready = [] {
    const auto& secrets = vx::api::client::payload_secrets();
    auto started = vx::testing::BackendStub::start(
        {vx::hex_encode(secrets.secret_1), vx::hex_encode(secrets.secret_2), {}});
    if (!started.ok()) return false;
    static std::unique_ptr<vx::testing::BackendStub> stub = std::move(started).value();
    // The client's reset also returns a running domain directory to its
    // first state, so it comes before the directory starts.
    vx::api::client::reset_client();
    (void)vx::api::client::CommonParamsStore::instance().reset();
    const std::string start = Json{{"op", "start"}, {"builtin", {stub->url("")}}}.dump();
    if (Json::parse(vx::domain::run_domain_action(start, std::chrono::seconds(5)))["ok"] != true) return false;
    const Json policy = {{"timeoutMs", 5000}, {"connectTimeoutMs", 1000}, {"transport", "encrypted"},
                         {"retry", {{"count", 0}, {"strategy", "none"}, {"delayMs", 0}, {"maxDelayMs", 0},
                                    {"adaptiveTimeout", false}, {"managedDomains", true},
                                    {"prepareCallback", false}, {"persistCallback", false}}}};
    return vx::api::client::run_client_command(Json{{"op", "configureClient"}, {"policy", policy}}.dump()).ok() &&
           vx::api::client::run_client_command(R"({"op":"initialize","values":{"app":"bench"}})").ok();
  }();
  return ready;
}

void BM_UserInfoFetchThroughModule(benchmark::State& state) {
  if (!backend_ready()) return state.SkipWithError("backend stub did not start");
  vx::modules::ModuleDefinition module = vx::account::make_user_info_module({});
  const auto& fetch = std::get<vx::modules::PromiseHandler>(module.find("fetchUserInfo")->handler);
  for (auto _ : state) {
    std::promise<Json> settled;
    auto answer = settled.get_future();
    fetch(vx::modules::Arguments(), vx::modules::Promise([&settled](vx::Result<Json> outcome) {
            settled.set_value(outcome.ok() ? *outcome : Json());
          }));
    if (answer.get().value("ok", false) != true) state.SkipWithError("the fetch failed");
  }
}
BENCHMARK(BM_UserInfoFetchThroughModule)->UseRealTime();

void BM_UserInfoFetchPeerExecuteRequest(benchmark::State& state) {
  if (!backend_ready()) return state.SkipWithError("backend stub did not start");
  for (auto _ : state) {
    auto prepared = vx::api::client::prepare_internal_rpc(vx::account::kAccountMethod, Json::object(), {});
    if (!prepared.ok()) return state.SkipWithError("prepare failed");
    auto result = vx::api::client::execute_request((*prepared)->options, *(*prepared)->request);
    if (!result.ok) state.SkipWithError("the request failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_UserInfoFetchPeerExecuteRequest)->UseRealTime();

}  // namespace
