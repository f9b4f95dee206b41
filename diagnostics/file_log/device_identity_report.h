#pragma once
// The record in which the device information module reports one step of
// obtaining the device identifier. Plain C, so the module can declare the
// session log's entry without linking the file log.

#include <cstdint>

extern "C" {

struct DeviceIdentityReport {
  std::uint32_t version;  // 1
  const char* operationId;
  const char* identityPlatform;
  const char* identityProvider;
  const char* identitySource;
  const char* identityStage;
  const char* outcome;
  const char* identityReason;
  const char* identityPersistence;
  std::uint64_t elapsedMs;
  const char* errorDomain;  // read only when hasError is 1
  std::int64_t errorCode;   // read only when hasError is 1
  std::int32_t hasError;
  const char* deviceId;  // may be null
};

}  // extern "C"
