#include "demo/demo_peers.h"

#include <nlohmann/json.hpp>

#include "api/client/transport.h"
#include "common/crypto.h"

namespace vx::demo {

namespace {

// Two regions; the first line of the first region refuses connections, so
// the probe has a line to pass over.
std::vector<DemoLine> demo_catalogue() {
  return {
      {"hk-1", "Hong Kong 1", "HK", false},
      {"hk-2", "Hong Kong 2", "HK", true},
      {"jp-1", "Tokyo 1", "JP", true},
      {"jp-2", "Tokyo 2", "JP", true},
  };
}

nlohmann::json catalogue_answer(const std::vector<DemoLine>& lines) {
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& line : lines) {
    listed.push_back({{"id", line.id},
                      {"name", line.name},
                      {"flag", line.region},
                      {"ip", "127.0.0.1"},
                      {"port", line.port},
                      {"type", "ss"},
                      {"cipher", "chacha20-ietf-poly1305"},
                      {"password", "demo-line-" + line.id}});
  }
  return {{"result", {{"lines", std::move(listed)}}}};
}

}  // namespace

Result<std::unique_ptr<DemoPeers>> DemoPeers::start(std::optional<std::string> service_endpoint) {
  std::unique_ptr<DemoPeers> peers(new DemoPeers);
  peers->lines_ = demo_catalogue();
  for (auto& line : peers->lines_) {
    if (line.listening) {
      // A line only has to take the probe's connections; nothing is proxied.
      peers->listeners_.push_back(std::make_unique<testing::ScriptedTcpPeer>([](int, const std::string&) {}));
      line.port = peers->listeners_.back()->port();
    } else {
      peers->closed_ = std::make_unique<testing::ClosedTcpPort>();
      line.port = peers->closed_->port();
    }
  }

  const auto& secrets = api::client::payload_secrets();
  VX_ASSIGN_OR_RETURN(peers->backend_,
                      testing::BackendStub::start({hex_encode(secrets.secret_1), hex_encode(secrets.secret_2),
                                                   {std::filesystem::path(VANTORIX_DEMO_ANSWERS_DIR)}}));
  VX_TRY(peers->backend_->set_fixture(kLineListMethod, catalogue_answer(peers->lines_)));

  if (service_endpoint) {
    peers->service_endpoint_ = *service_endpoint;
  } else {
    VX_ASSIGN_OR_RETURN(auto service, testing::StandInService::start());
    peers->service_.emplace(std::move(service));
    peers->service_endpoint_ = peers->service_->socket_path().string();
  }
  return peers;
}

void DemoPeers::stop() {
  service_.reset();
  backend_.reset();
  listeners_.clear();
  closed_.reset();
}

DemoPeers::~DemoPeers() { stop(); }

}  // namespace vx::demo
