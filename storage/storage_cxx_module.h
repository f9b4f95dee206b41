#pragma once
// The "StorageCxx" native module as the module host sees it: its method table
// over the storage module's command layer.

#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::storage {

// One instance's definition; the instance ends (and its watches with it) when
// the host drops the definition.
modules::ModuleDefinition make_storage_cxx_module(const modules::ModuleContext& context);

// The package that registers "StorageCxx".
modules::PackageProvider storage_package_provider();

}  // namespace vx::storage
