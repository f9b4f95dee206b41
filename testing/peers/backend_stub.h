#pragma once
// The JSON-RPC backend stub (backend_stub.py) on 127.0.0.1: plain HTTP and
// TLS with a certificate of its own test authority, both transports, answers
// from per-method fixture files, a JSON-lines log of every raw request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::testing {

class BackendStub {
 public:
  struct Options {
    // The payload secrets in hexadecimal (the client's build settings).
    std::string secret_1_hex;
    std::string secret_2_hex;
    // Folders searched after the stub's own (a test's) and before the shared
    // testing/peers/backend_fixtures.
    std::vector<std::filesystem::path> fixture_folders;
  };
  static Result<std::unique_ptr<BackendStub>> start(Options options);
  ~BackendStub();

  // "http://127.0.0.1:<port><path>" and the TLS one ("https://127.0.0.1:...").
  std::string url(std::string_view path = "/json-rpc") const;
  std::string https_url(std::string_view path = "/json-rpc") const;
  const std::string& authority_pem() const { return authority_pem_; }

  // Writes (replacing) the fixture of `method` in the stub's own folder,
  // which wins over every other folder; read at each call.
  Status set_fixture(std::string_view method, const nlohmann::json& fixture);
  // Every request so far, oldest first (see backend_stub.py for the members).
  std::vector<nlohmann::json> requests() const;
  // Waits until at least `count` requests were logged, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  BackendStub() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::string authority_pem_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

}  // namespace vx::testing
