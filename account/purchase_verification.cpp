#include "account/internal/purchase_verification.h"

#include "common/utf8.h"

namespace vx::account {

namespace {

// The platforms whose purchases go through the store that issues these
// receipts; on any other the purchase cannot be verified from here.
bool is_store_platform(std::string_view platform) {
  const std::string lower = ascii_lower(trim_unicode_white_space(platform));
  return lower == "ios" || lower == "macos";
}

}  // namespace

VerificationAction decide_verification(const VerificationDecisionInput& input) {
  if (input.removed.value_or(false)) return VerificationAction::kDone;
  if (input.finished.value_or(false)) return VerificationAction::kRemove;
  if (!is_store_platform(input.platform)) return VerificationAction::kBlocked;
  // A purchase the client cannot tie to the account safely waits for a person.
  if (input.reason == Reason::kIdentityMismatch || input.reason == Reason::kMissingAppAccountToken) {
    return VerificationAction::kBlocked;
  }
  const VerificationResult result = input.result.value_or(VerificationResult{});
  if (result.failed) return VerificationAction::kKeep;
  if (result.pending) return VerificationAction::kProcessing;
  const bool verified = result.success || input.verified_at.has_value();
  if (!verified) return VerificationAction::kVerify;
  const bool reported = input.reported || input.reported_at.has_value();
  return reported ? VerificationAction::kFinish : VerificationAction::kReport;
}

}  // namespace vx::account
