#include "testing/peers/backend_stub.h"

#include <fstream>
#include <thread>

namespace vx::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<BackendStub>> BackendStub::start(Options options) {
  const fs::path python = find_program("python3");
  if (python.empty()) return make_error("peer_setup_failed", "python3 is not installed");
  std::unique_ptr<BackendStub> stub(new BackendStub());
  stub->dir_.emplace("vx-backend");
  const fs::path dir = stub->dir_->path();
  fs::create_directories(dir / "fixtures");
  VX_ASSIGN_OR_RETURN(TestPki pki, TestPki::create(dir));
  VX_ASSIGN_OR_RETURN(CertificateFiles server, pki.issue("backend", {"localhost", "127.0.0.1"}));
  stub->authority_pem_ = pki.authority().certificate_pem;

  std::vector<std::string> arguments = {std::string(VANTORIX_PEERS_SOURCE_DIR) + "/backend_stub.py",
                                        "--log", (dir / "requests.jsonl").string(),
                                        "--ports", (dir / "ports.json").string(),
                                        "--cert", server.certificate.string(),
                                        "--key", server.key.string(),
                                        "--secret1", options.secret_1_hex,
                                        "--secret2", options.secret_2_hex,
                                        "--fixtures", (dir / "fixtures").string()};
  for (const auto& folder : options.fixture_folders) {
    arguments.push_back("--fixtures");
    arguments.push_back(folder.string());
  }
  arguments.push_back("--fixtures");
  arguments.push_back(std::string(VANTORIX_PEERS_SOURCE_DIR) + "/backend_fixtures");
  VX_ASSIGN_OR_RETURN(auto child, start_peer_process(python, arguments, dir));
  stub->process_.emplace(std::move(child));

  // The stub writes its ports once both servers listen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir / "ports.json");
    if (in) {
      const auto ports = nlohmann::json::parse(in, nullptr, false);
      if (ports.is_object() && ports.contains("http") && ports.contains("https")) {
        stub->http_port_ = ports["http"].get<std::uint16_t>();
        stub->https_port_ = ports["https"].get<std::uint16_t>();
        return stub;
      }
    }
    auto outcome = stub->process_->wait_for(std::chrono::milliseconds(20));
    if (outcome.ok()) return make_error("peer_setup_failed", "backend stub ended: " + outcome.value().standard_error);
  }
  return make_error("peer_setup_failed", "backend stub did not start");
}

BackendStub::~BackendStub() {
  if (process_) process_->kill();
}

std::string BackendStub::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string BackendStub::https_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

Status BackendStub::set_fixture(std::string_view method, const nlohmann::json& fixture) {
  return write_text_file(dir_->path() / "fixtures" / (std::string(method) + ".json"), fixture.dump());
}

std::vector<nlohmann::json> BackendStub::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_->path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

bool BackendStub::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vx::testing
