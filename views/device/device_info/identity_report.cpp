#include "views/device/device_info/identity_report.h"

#include "common/uuid.h"

namespace vx::device {

IdentityRecorder diagnostics_identity_recorder() {
  return [](const DeviceIdentityReport& report) {
    if (&diagnostics_record_device_identity != nullptr) (void)diagnostics_record_device_identity(&report);
  };
}

IdentityReporter::IdentityReporter(IdentityRecorder recorder)
    : recorder_(std::move(recorder)), start_(std::chrono::steady_clock::now()) {
  auto uuid = random_uuid_v4();
  if (!uuid.ok()) return;
  auto text = format_uuid(*uuid);
  if (text.size() == 36) id_ = std::move(text);
}

void IdentityReporter::report(const Step& step) const {
  if (!id_ || !recorder_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  DeviceIdentityReport record{};
  record.version = 1;
  record.operationId = id_->c_str();
  record.identityPlatform = "windows";
  // The service's third and fourth texts: who reports, then where the value came from.
  record.identityProvider = "device_info";
  record.identitySource = step.source;
  record.identityStage = step.stage;
  record.outcome = step.outcome;
  record.identityReason = step.reason;
  record.identityPersistence = step.persistence;
  record.elapsedMs = static_cast<std::uint64_t>(elapsed.count() / 1000000);
  record.hasError = step.win32_error ? 1 : 0;
  record.errorDomain = step.win32_error ? "win32" : nullptr;
  record.errorCode = step.win32_error.value_or(0);
  record.deviceId = step.device_id;
  recorder_(record);
}

}  // namespace vx::device
