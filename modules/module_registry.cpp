#include "modules/module_registry.h"

#include <mutex>
#include <utility>

namespace vx::modules {

void ModuleRegistry::add_module(std::string name, ModuleFactory factory) {
  for (auto& existing : modules_) {
    if (existing.name == name) {
      existing.factory = std::move(factory);
      return;
    }
  }
  modules_.push_back(ModuleRegistration{std::move(name), std::move(factory)});
}

void ModuleRegistry::add_view_component(ViewComponent component) {
  for (auto& existing : views_) {
    if (existing.name == component.name) {
      existing = std::move(component);
      return;
    }
  }
  views_.push_back(std::move(component));
}

void ModuleRegistry::add_packages(const std::vector<PackageProvider>& providers) {
  for (const auto& provider : providers) {
    if (provider) provider(*this);
  }
}

const ModuleRegistration* ModuleRegistry::find_module(std::string_view name) const {
  for (const auto& candidate : modules_) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

const ViewComponent* ModuleRegistry::find_view_component(std::string_view name) const {
  for (const auto& candidate : views_) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

namespace {

struct AttributedList {
  std::mutex mutex;
  std::vector<ModuleRegistration> modules;
};

// Function-local so declarations from other units' static initialisers find it built.
AttributedList& attributed_list() {
  static AttributedList list;
  return list;
}

}  // namespace

void declare_attributed_module(std::string name, ModuleFactory factory) {
  auto& list = attributed_list();
  std::lock_guard lock(list.mutex);
  for (auto& existing : list.modules) {
    if (existing.name == name) {
      existing.factory = std::move(factory);
      return;
    }
  }
  list.modules.push_back(ModuleRegistration{std::move(name), std::move(factory)});
}

void add_attributed_modules(PackageBuilder& builder) {
  std::vector<ModuleRegistration> snapshot;
  {
    auto& list = attributed_list();
    std::lock_guard lock(list.mutex);
    snapshot = list.modules;
  }
  for (auto& module : snapshot) builder.add_module(std::move(module.name), std::move(module.factory));
}

PackageProvider attributed_modules_provider() {
  return [](PackageBuilder& builder) { add_attributed_modules(builder); };
}

}  // namespace vx::modules
