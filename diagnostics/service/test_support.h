#pragma once
// The python3 HTTPS backend and storage peer of the upload tests, on
// loopback, its certificate issued by a fresh test authority.

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "platform/process.h"

namespace vx::diagnostics::test {

struct UploadPeer {
  std::uint16_t port = 0;
  platform::ChildProcess process;
};

// Makes a test authority under `dir`, has the request layer trust it in place
// of the compiled-in roots (the caller resets that with
// set_trust_anchors_for_testing(nullptr)), and starts the peer, which logs
// each request it takes to `log` as a JSON line. Returns once it listens.
Result<UploadPeer> start_upload_peer(const std::filesystem::path& dir, const std::filesystem::path& log);

}  // namespace vx::diagnostics::test
