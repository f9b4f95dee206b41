/*
 * Binds the storage module's entries to the host's method table. A promise handler reads its
 * arguments by position, wraps the host's promise with adapt and calls one StorageModule member,
 * which settles it; watch and unwatch answer directly. The handlers of one definition share a
 * single StorageModule through their captures, so it lives until the last of them is gone. Small
 * builders cover the repeated shapes, and the remaining methods are written out in the table.
 */
#include "storage/storage_cxx_module.h"

#include <memory>

#include "common/json_writer.h"
#include "modules/json_to_js_value.h"
#include "storage/storage_module.h"

namespace vx::storage {

namespace {

using modules::ArgumentKind;
using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

// The command layer's promise over the host's: rejections carry no code of
// the module's own, only the text.
class HostPromise : public ScriptPromise {
 public:
  explicit HostPromise(Promise promise) : promise_(std::move(promise)) {}
  void resolve(nlohmann::json value) override { promise_.resolve(modules::json_to_js_value(value)); }
  // The text stays one string value even when it holds JSON; a caller that wants the object has to
  // parse it.
  void resolve_text(std::string text) override { promise_.resolve(Json(std::move(text))); }
  // The host reports the empty code as EUNSPECIFIED, which the test with a one-element pair
  // expects.
  void reject(std::string message) override { promise_.reject("", std::move(message)); }

 private:
  Promise promise_;
};

PromisePtr adapt(Promise promise) { return std::make_shared<HostPromise>(std::move(promise)); }

// An array argument as JSON text, as the script engine's JSON.stringify wrote
// it: the call carries the value, and its numbers are written again in the
// script's own forms (0.000001, not 1e-06), so a fault the entry reports
// stands where it stands in the script's text.
ArrayArgument array_text(const Arguments& arguments, std::size_t index) {
  // A bad argument is not rejected here: the error travels inside the ArrayArgument, and the entry
  // that receives it deals with it.
  auto array = arguments.array(index);
  if (!array.ok()) return array.error();
  return json::script_json(array.value());
}

using Module = std::shared_ptr<StorageModule>;

// Every method declares its signature: the script's side throws argument
// errors at the call, as the module's generated interface does.

// Promise methods whose arguments are all strings.
Method string_method(const Module& module, std::string name, std::size_t arity,
                     void (StorageModule::*one)(std::string_view, PromisePtr),
                     void (StorageModule::*two)(std::string_view, std::string_view, PromisePtr)) {
  // The arity alone decides which member pointer is called, so 1 needs a non-null `one` and 2 a
  // non-null `two`. It also sizes the signature: 2 gives two kString kinds.
  return Method::promise(std::move(name), arity,
                         [module, arity, one, two](const Arguments& arguments, Promise promise) {
                           auto first = arguments.string(0);
                           // An argument error rejects the host's promise directly, not through
                           // adapt, and so keeps its own code. The cast makes this return void
                           // like the lambda's others.
                           if (!first.ok()) return (void)promise.reject(first.error());
                           if (arity == 1) return ((*module).*one)(first.value(), adapt(std::move(promise)));
                           auto second = arguments.string(1);
                           if (!second.ok()) return (void)promise.reject(second.error());
                           ((*module).*two)(first.value(), second.value(), adapt(std::move(promise)));
                         })
      .typed(std::vector<ArgumentKind>(arity, ArgumentKind::kString));
}

Method no_argument_method(const Module& module, std::string name, void (StorageModule::*call)(PromisePtr)) {
  return Method::promise(std::move(name), 0,
                         [module, call](const Arguments&, Promise promise) { ((*module).*call)(adapt(std::move(promise))); })
      .typed({});
}

Method array_method(const Module& module, std::string name, void (StorageModule::*call)(const ArrayArgument&, PromisePtr)) {
  return Method::promise(std::move(name), 1,
                         [module, call](const Arguments& arguments, Promise promise) {
                           ((*module).*call)(array_text(arguments, 0), adapt(std::move(promise)));
                         })
      .typed({ArgumentKind::kArray});
}

}  // namespace

modules::ModuleDefinition make_storage_cxx_module(const modules::ModuleContext&) {
  auto module = std::make_shared<StorageModule>();
  modules::ModuleDefinition definition;
  definition.name = std::string(StorageModule::kName);
  // The MethodTable test compares the names in this order, so an added, renamed or moved entry has
  // to change there too.
  definition.methods = {
      string_method(module, "getItem", 1, &StorageModule::getItem, nullptr),
      string_method(module, "setItem", 2, nullptr, &StorageModule::setItem),
      string_method(module, "addToStringSet", 2, nullptr, &StorageModule::addToStringSet),
      string_method(module, "removeItem", 1, &StorageModule::removeItem, nullptr),
      no_argument_method(module, "clear", &StorageModule::clear),
      no_argument_method(module, "getAllKeys", &StorageModule::getAllKeys),
      array_method(module, "multiGet", &StorageModule::multiGet),
      array_method(module, "multiSet", &StorageModule::multiSet),
      array_method(module, "multiRemove", &StorageModule::multiRemove),
      Method::promise("mutate", 2,
                      [module](const Arguments& arguments, Promise promise) {
                        module->mutate(array_text(arguments, 0), array_text(arguments, 1), adapt(std::move(promise)));
                      })
          .typed({ArgumentKind::kArray, ArgumentKind::kArray}),
      no_argument_method(module, "migrateFromAsyncStorage", &StorageModule::migrateFromAsyncStorage),
      Method::promise("command", 1,
                      [module](const Arguments& arguments, Promise promise) {
                        auto text = arguments.string(0);
                        if (!text.ok()) return (void)promise.reject(text.error());
                        module->command(text.value(), adapt(std::move(promise)));
                      })
          .typed({ArgumentKind::kString}),
      Method::sync("watch", 2,
                   [module](const Arguments& arguments) -> Result<Json> {
                     // With no promise to reject, an argument error leaves through the returned
                     // Result.
                     VX_ASSIGN_OR_RETURN(std::string query, arguments.string(0));
                     VX_ASSIGN_OR_RETURN(modules::Callback callback, arguments.callback(1));
                     // The lambda holds a copy of the callback but not the module; capturing the
                     // module would let a stored watch keep its own owner alive. A refused query
                     // still returns an id: the bundle test sees "0".
                     return Json(module->watch(query, [callback](std::string text) {
                       callback.invoke(Json::array({std::move(text)}));
                     }));
                   })
          .typed({ArgumentKind::kString, ArgumentKind::kFunction}),
      Method::sync("unwatch", 1,
                   [module](const Arguments& arguments) -> Result<Json> {
                     VX_ASSIGN_OR_RETURN(std::string id, arguments.string(0));
                     module->unwatch(id);
                     return modules::undefined();
                   })
          .typed({ArgumentKind::kString}),
  };
  return definition;
}

modules::PackageProvider storage_package_provider() {
  return [](modules::PackageBuilder& builder) {
    // Hands over the factory, not an instance: each call of it builds a separate StorageModule.
    builder.add_module(std::string(StorageModule::kName), &make_storage_cxx_module);
  };
}

}  // namespace vx::storage
