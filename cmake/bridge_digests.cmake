# Places the shipped programs beside the bridge's programs under the names the
# bridge looks for, and writes their SHA-256 digests into a header the bridge
# compiles in. Inputs: HELPER, SERVICE (may be empty), BIN_DIR, OUTPUT.
set(service_digest "0000000000000000000000000000000000000000000000000000000000000000")
if(SERVICE)
  file(COPY_FILE "${SERVICE}" "${BIN_DIR}/Vantorix-service.exe" ONLY_IF_DIFFERENT)
  file(SHA256 "${BIN_DIR}/Vantorix-service.exe" service_digest)
endif()
# One build of the helper serves either processor name here.
file(COPY_FILE "${HELPER}" "${BIN_DIR}/Vantorix-installer-helper-x64.exe" ONLY_IF_DIFFERENT)
file(COPY_FILE "${HELPER}" "${BIN_DIR}/Vantorix-installer-helper-arm64.exe" ONLY_IF_DIFFERENT)
file(SHA256 "${BIN_DIR}/Vantorix-installer-helper-x64.exe" helper_x64_digest)
file(SHA256 "${BIN_DIR}/Vantorix-installer-helper-arm64.exe" helper_arm64_digest)
set(content "#pragma once
// Generated at build time from the shipped programs; do not edit.
#include <string_view>
namespace vx::bridge {
inline constexpr std::string_view kPinnedServiceDigest = \"${service_digest}\";
inline constexpr std::string_view kPinnedHelperX64Digest = \"${helper_x64_digest}\";
inline constexpr std::string_view kPinnedHelperArm64Digest = \"${helper_arm64_digest}\";
}  // namespace vx::bridge
")
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}")
