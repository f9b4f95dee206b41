// A status query through the NetworkRuntime module (method table, query
// worker, C entry, session maintenance, status and last-error exchanges,
// status document) beside the floor: the pipe client's bare status exchange
// for the same lease against the same stand-in service.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "bench/bench_support.h"
#include "common/crypto.h"
#include "modules/module_registry.h"
#include "runtime/bridge_session.h"
#include "runtime/network_runtime_module.h"
#include "runtime/pipe_transport.h"
#include "runtime/service_client.h"
#include "testing/stand_in_service/harness.h"

namespace {

using vx::modules::Json;

const std::string kEndpointVariable(vx::runtime::kServiceEndpointVariable);

vx::Result<Json> call(vx::modules::ModuleDefinition& module, std::string_view method, Json arguments) {
  auto done = std::make_shared<std::promise<vx::Result<Json>>>();
  auto future = done->get_future();
  vx::modules::Promise promise([done](vx::Result<Json> outcome) { done->set_value(std::move(outcome)); });
  std::get<vx::modules::PromiseHandler>(module.find(method)->handler)(vx::modules::Arguments(std::move(arguments), {}),
                                                                       promise);
  return future.get();
}

// A service and a running VPN for one run of a benchmark, ended with it: a
// runtime left up keeps its direct-egress route published for the whole
// process, and every later download, DNS query and probe of the program
// would leave through the stand-in's made-up interface.
class BridgeFixture {
 public:
  BridgeFixture() {
    if (const char* endpoint = std::getenv(kEndpointVariable.c_str())) saved_endpoint_ = endpoint;
    auto service = vx::testing::StandInService::start();
    if (!service.ok()) vx::bench::bench_setup_failed("the stand-in service did not start: " + service.error().message);
    service_.emplace(std::move(service).value());
    ::setenv(kEndpointVariable.c_str(), service_->socket_path().c_str(), 1);
    vx::bridge::BridgeEnvironment environment = saved_environment_;
    environment.service_digest = vx::sha256_file_hex(vx::testing::StandInService::program()).value();
    vx::bridge::set_bridge_environment(environment);
    module_.emplace(vx::bridge::make_network_runtime_module(vx::modules::ModuleContext{}));
    if (!call(*module_, "startVpn", Json::array({"mixed-port: 7890\n", "smart", "none", false, ""})).ok()) {
      vx::bench::bench_setup_failed("startVpn failed");
    }
    // The floor's own client and a runtime of its own, so both query one service.
    auto client = vx::runtime::ServiceClient::create(service_->socket_path().string());
    if (!client.ok()) vx::bench::bench_setup_failed("the service client failed: " + client.error().message());
    client_.emplace(std::move(client).value());
    vx::runtime::request::Start start{"mixed-port: 7891\n", vx::runtime::StartMode::kIndependent, false, {}, std::nullopt};
    auto started = vx::runtime::accept_result<vx::runtime::kResultStarted>(client_->exchange(start));
    if (!started.ok()) vx::bench::bench_setup_failed("the floor's runtime did not start: " + started.error().message());
    lease_ = started->lease;
  }
  BridgeFixture(const BridgeFixture&) = delete;
  BridgeFixture& operator=(const BridgeFixture&) = delete;
  ~BridgeFixture() {
    (void)call(*module_, "stop", Json::array());
    (void)client_->stop(*lease_);
    vx::bridge::reset_session_for_testing();  // its client speaks to a service about to end
    vx::bridge::set_bridge_environment(saved_environment_);
    if (saved_endpoint_) {
      ::setenv(kEndpointVariable.c_str(), saved_endpoint_->c_str(), 1);
    } else {
      ::unsetenv(kEndpointVariable.c_str());
    }
  }

  vx::modules::ModuleDefinition& module() { return *module_; }
  const vx::runtime::ServiceClient& client() const { return *client_; }
  const vx::runtime::RuntimeLease& lease() const { return *lease_; }

 private:
  vx::bridge::BridgeEnvironment saved_environment_ = vx::bridge::bridge_environment();
  std::optional<std::string> saved_endpoint_;
  std::optional<vx::testing::StandInService> service_;
  std::optional<vx::modules::ModuleDefinition> module_;
  std::optional<vx::runtime::ServiceClient> client_;
  std::optional<vx::runtime::RuntimeLease> lease_;
};

void BM_BridgeStatusThroughModule(benchmark::State& state) {
  BridgeFixture f;
  for (auto _ : state) {
    auto status = call(f.module(), "getStatus", Json::array());
    if (!status.ok()) return state.SkipWithError(status.error().message.c_str());
    benchmark::DoNotOptimize(status.value());
  }
}
BENCHMARK(BM_BridgeStatusThroughModule)->Unit(benchmark::kMicrosecond);

void BM_BridgeStatusFloorBareExchange(benchmark::State& state) {
  BridgeFixture f;
  for (auto _ : state) {
    auto status = f.client().status(f.lease());
    if (!status.ok()) return state.SkipWithError(status.error().message().c_str());
    benchmark::DoNotOptimize(status.value());
  }
}
BENCHMARK(BM_BridgeStatusFloorBareExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
