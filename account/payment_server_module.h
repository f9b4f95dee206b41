#pragma once
// The "PaymentServerCxx" native module: starts loopback payment pages, tells
// how far each has got, and runs the purchase flow's recovery commands.

#include <string_view>

#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::account {

inline constexpr std::string_view kPaymentModuleName = "PaymentServerCxx";

// One instance; it ends when the host drops the definition, and start tasks
// still queued then do nothing.
modules::ModuleDefinition make_payment_server_module(const modules::ModuleContext& context);

// The package that registers "PaymentServerCxx".
modules::PackageProvider payment_package_provider();

}  // namespace vx::account
