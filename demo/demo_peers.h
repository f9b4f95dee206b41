#pragma once
// What the demo's road meets on loopback: the backend peer with the demo
// answers (testing/peers/demo_answers, plus the line catalogue with the
// listeners' ports), the stand-in desktop service (unless an installed one is
// named) and one TCP listener per demo line, one of them a closed port.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/peers.h"
#include "testing/stand_in_service/harness.h"

namespace vx::demo {

// One line of the demo catalogue; `listening` false puts it on a closed port.
struct DemoLine {
  std::string id;
  std::string name;
  std::string region;
  bool listening = true;
  std::uint16_t port = 0;  // set when the peers start
};

// The backend method that answers the line catalogue.
inline constexpr std::string_view kLineListMethod = "line.list";

class DemoPeers {
 public:
  // `service_endpoint`: an installed desktop service to use instead of the stand-in.
  static Result<std::unique_ptr<DemoPeers>> start(std::optional<std::string> service_endpoint);
  ~DemoPeers();

  std::string backend_url() const { return backend_->url(""); }
  const std::string& service_endpoint() const { return service_endpoint_; }
  bool stand_in_service() const { return service_.has_value(); }
  const std::vector<DemoLine>& lines() const { return lines_; }
  // Ends every peer now (the destructor does the same).
  void stop();

 private:
  DemoPeers() = default;
  std::unique_ptr<testing::BackendStub> backend_;
  std::optional<testing::StandInService> service_;
  std::string service_endpoint_;
  std::vector<DemoLine> lines_;
  std::vector<std::unique_ptr<testing::ScriptedTcpPeer>> listeners_;
  std::unique_ptr<testing::ClosedTcpPort> closed_;
};

}  // namespace vx::demo
