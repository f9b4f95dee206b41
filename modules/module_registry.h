#pragma once
// The package registry the host fills at start-up: package providers add
// module factories and view components in provider order. A name registered
// again replaces the earlier factory but keeps its place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/native_module.h"
#include "modules/view_component.h"

namespace vx::modules {

struct ViewProp {
  std::string name;
  std::string type;  // "string", "number", "boolean", "object", "array", "color"
};

struct ViewComponent {
  std::string name;
  std::vector<ViewProp> props;
  // The views' behaviour; a component without handlers can only be listed.
  ViewComponentHandlers handlers;
};

struct ModuleRegistration {
  std::string name;
  ModuleFactory factory;
};

class PackageBuilder {
 public:
  virtual ~PackageBuilder() = default;
  virtual void add_module(std::string name, ModuleFactory factory) = 0;
  virtual void add_view_component(ViewComponent component) = 0;
};

// A package provider fills its package when the host builds the instance.
using PackageProvider = std::function<void(PackageBuilder&)>;

class ModuleRegistry final : public PackageBuilder {
 public:
  void add_module(std::string name, ModuleFactory factory) override;
  void add_view_component(ViewComponent component) override;

  // Runs each provider in order.
  void add_packages(const std::vector<PackageProvider>& providers);

  const ModuleRegistration* find_module(std::string_view name) const;
  const ViewComponent* find_view_component(std::string_view name) const;
  const std::vector<ModuleRegistration>& modules() const { return modules_; }
  const std::vector<ViewComponent>& view_components() const { return views_; }

 private:
  std::vector<ModuleRegistration> modules_;
  std::vector<ViewComponent> views_;
};

// Modules that declare themselves program-wide. Providers that "register
// every attributed module" add all of these. A unit declares its module with
// a namespace-scope AttributedModule in a source file the program links anyway
// (the one holding its package provider), so the linker keeps it.
void declare_attributed_module(std::string name, ModuleFactory factory);
void add_attributed_modules(PackageBuilder& builder);
// Provider form of add_attributed_modules.
PackageProvider attributed_modules_provider();

struct AttributedModule {
  AttributedModule(std::string name, ModuleFactory factory) {
    declare_attributed_module(std::move(name), std::move(factory));
  }
};

}  // namespace vx::modules
