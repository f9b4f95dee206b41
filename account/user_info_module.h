#pragma once
// The "UserInfoCxx" module (the account fetch and the account, auth-error and
// restore decisions) and the "RechargeReminderDecision" module (top-up
// reminders). Neither does account logic: both call account/'s C entries.

#include <string_view>

#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::account {

inline constexpr std::string_view kUserInfoModuleName = "UserInfoCxx";
inline constexpr std::string_view kReminderModuleName = "RechargeReminderDecision";

// One instance; its teardown (when the host drops the definition) aborts the
// fetches still running or queued.
modules::ModuleDefinition make_user_info_module(const modules::ModuleContext& context);
modules::ModuleDefinition make_reminder_module(const modules::ModuleContext& context);

// The package that registers "UserInfoCxx" (provider 13 of the host's list).
// "RechargeReminderDecision" is an attributed module of the program, declared
// in the same unit.
modules::PackageProvider user_info_package_provider();

}  // namespace vx::account
