/*
 * Sets up the upload tests' HTTPS peer in dependency order: a certificate from a fresh authority,
 * that authority installed as trust anchor, a port, the script, then a wait for the port.
 */
#include "diagnostics/service/test_support.h"

#include <chrono>
#include <string>
#include <utility>

#include "api/request/internal/pipeline.h"
#include "net/egress/http.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::test {

Result<UploadPeer> start_upload_peer(const std::filesystem::path& dir, const std::filesystem::path& log) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  VX_ASSIGN_OR_RETURN(auto pki, vx::testing::TestPki::create(dir));
  VX_ASSIGN_OR_RETURN(auto server, pki.issue("server", {"127.0.0.1", "localhost"}));
  auto der = api::internal::read_pem_certificates(pki.authority().certificate_pem);
  if (!der.ok()) return make_error("bad_test_authority", der.error());
  VX_ASSIGN_OR_RETURN(auto store, egress::TrustStore::from_der(*der));
  // A later failure returns with the test authority still installed, so the caller's reset is
  // needed after an error too.
  api::internal::set_trust_anchors_for_testing(std::move(store));
  const std::uint16_t port = vx::testing::free_tcp_port();
  VX_ASSIGN_OR_RETURN(
      auto process,
      vx::testing::start_peer_process(
          vx::testing::find_program("python3"),
          {std::string(VANTORIX_SOURCE_DIR) + "/diagnostics/service/testdata/upload_peer.py", "--port",
           std::to_string(port), "--cert", server.certificate.string(), "--key", server.key.string(), "--log",
           log.string()},
          dir));
  if (!vx::testing::wait_for_child_listening(process, {port}, vx::testing::kPeerStartLimit)) {
    // The child is ended here because the error result carries no handle to it.
    process.kill();
    return make_error("peer_not_listening", "the python3 upload peer did not listen on port " + std::to_string(port));
  }
  return UploadPeer{port, std::move(process)};
}

}  // namespace vx::diagnostics::test
