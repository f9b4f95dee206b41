#pragma once
// The verification decision: what to do next for one store purchase, from what
// the bundle knows of its verification progress ("verification_decision").

#include "account/internal/purchase_command.h"

namespace vx::account {

VerificationAction decide_verification(const VerificationDecisionInput& input);

}  // namespace vx::account
