// Any bytes as a device identity report (fields split at zero bytes, the
// numbers from the first bytes): the entry answers one of its four values and
// every event line it would write is one JSON object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/file_log/device_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  std::uint64_t elapsed = 0;
  std::int64_t code = 0;
  std::memcpy(&elapsed, data, 8);
  std::memcpy(&code, data + 8, 8);
  const std::uint8_t flags = data[16];
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 17; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  fields.push_back(current);
  fields.resize(10);
  DeviceIdentityReport r{};
  r.version = (flags & 1) ? 2 : 1;
  r.operationId = fields[0].c_str();
  r.identityPlatform = fields[1].c_str();
  r.identityProvider = fields[2].c_str();
  r.identitySource = fields[3].c_str();
  r.identityStage = fields[4].c_str();
  r.outcome = fields[5].c_str();
  r.identityReason = fields[6].c_str();
  r.identityPersistence = fields[7].c_str();
  r.elapsedMs = (flags & 2) ? elapsed : elapsed % 1000;
  r.errorDomain = (flags & 4) ? fields[8].c_str() : nullptr;
  r.errorCode = code;
  r.hasError = (flags >> 3) & 3;
  r.deviceId = (flags & 32) ? fields[9].c_str() : nullptr;
  const auto answer = diagnostics_record_device_identity(&r);
  if (answer < 0 || answer > 3) std::abort();
  if (auto line = vx::diagnostics::file_log::device_identity_event(r, 1, 2, std::chrono::system_clock::now())) {
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) std::abort();
  }
  return 0;
}
