// A status query through the NetworkRuntime module (method table, query
// worker, C entry, session maintenance, status and last-error exchanges,
// status document) beside the floor: the pipe client's bare status exchange
// for the same lease against the same stand-in service.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <future>

#include "common/crypto.h"
#include "modules/module_registry.h"
#include "runtime/bridge_session.h"
#include "runtime/network_runtime_module.h"
#include "runtime/service_client.h"
#include "testing/stand_in_service/harness.h"

namespace {

using vx::modules::Json;

struct BridgeFixture {
  vx::testing::StandInService service;
  vx::modules::ModuleDefinition module;
  vx::runtime::ServiceClient client;
  vx::runtime::RuntimeLease lease;
};

vx::Result<Json> call(vx::modules::ModuleDefinition& module, std::string_view method, Json arguments) {
  auto done = std::make_shared<std::promise<vx::Result<Json>>>();
  auto future = done->get_future();
  vx::modules::Promise promise([done](vx::Result<Json> outcome) { done->set_value(std::move(outcome)); });
  std::get<vx::modules::PromiseHandler>(module.find(method)->handler)(vx::modules::Arguments(std::move(arguments), {}),
                                                                       promise);
  return future.get();
}

BridgeFixture& fixture() {
  static BridgeFixture instance = [] {
    auto service = vx::testing::StandInService::start();
    if (!service.ok()) std::abort();
    ::setenv("VEZER_UV_SERVICE_ENDPOINT", service->socket_path().c_str(), 1);
    vx::bridge::BridgeEnvironment environment = vx::bridge::default_bridge_environment();
    environment.service_digest = vx::sha256_file_hex(vx::testing::StandInService::program()).value();
    vx::bridge::set_bridge_environment(environment);
    auto module = vx::bridge::make_network_runtime_module(vx::modules::ModuleContext{});
    if (!call(module, "startVpn", Json::array({"mixed-port: 7890\n", "smart", "none", false, ""})).ok()) std::abort();
    // The floor's own client and a runtime of its own, so both query one service.
    auto client = vx::runtime::ServiceClient::create(service->socket_path().string());
    if (!client.ok()) std::abort();
    vx::runtime::request::Start start{"mixed-port: 7891\n", vx::runtime::StartMode::kIndependent, false, {}, std::nullopt};
    auto started = vx::runtime::accept_result<vx::runtime::kResultStarted>(client->exchange(start));
    if (!started.ok()) std::abort();
    return BridgeFixture{std::move(service).value(), std::move(module), std::move(client).value(), started->lease};
  }();
  return instance;
}

void BM_BridgeStatusThroughModule(benchmark::State& state) {
  BridgeFixture& f = fixture();
  for (auto _ : state) {
    auto status = call(f.module, "getStatus", Json::array());
    if (!status.ok()) std::abort();
    benchmark::DoNotOptimize(status.value());
  }
}
BENCHMARK(BM_BridgeStatusThroughModule)->Unit(benchmark::kMicrosecond);

void BM_BridgeStatusFloorBareExchange(benchmark::State& state) {
  BridgeFixture& f = fixture();
  for (auto _ : state) {
    auto status = f.client.status(f.lease);
    if (!status.ok()) std::abort();
    benchmark::DoNotOptimize(status.value());
  }
}
BENCHMARK(BM_BridgeStatusFloorBareExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
