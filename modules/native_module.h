#pragma once
// What a native module is to the bundle: a name, constants, and methods of
// three kinds (promise, synchronous, fire-and-forget), plus the handles the
// host gives a method: the promise it settles, callbacks the bundle passed as
// function arguments, and the emitter of device events. Everything here may
// be used from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vx::modules {

// Members keep their order on the way to and from the bundle.
using Json = nlohmann::ordered_json;

// Codes of the module host itself; modules reject with codes of their own.
inline constexpr std::string_view kModuleNotFound = "E_MODULE_NOT_FOUND";
inline constexpr std::string_view kMethodNotFound = "E_METHOD_NOT_FOUND";
inline constexpr std::string_view kArgumentCount = "E_ARGUMENT_COUNT";
inline constexpr std::string_view kArgumentType = "E_ARGUMENT_TYPE";
inline constexpr std::string_view kBadMessage = "E_BAD_MESSAGE";
inline constexpr std::string_view kMethodFailed = "E_METHOD_FAILED";
inline constexpr std::string_view kModuleUnavailable = "E_MODULE_UNAVAILABLE";
// A promise rejected without a code of its own.
inline constexpr std::string_view kUnspecified = "EUNSPECIFIED";

// The pending promise of one promise-method call. Settles once: whichever of
// resolve/reject comes first wins and later ones are ignored. Copies share
// the promise.
class Promise {
 public:
  using Settle = std::function<void(Result<Json>)>;
  explicit Promise(Settle settle);

  // False when the promise had already been settled.
  bool resolve(Json value) const;
  bool reject(std::string code, std::string message) const;
  bool reject(const Error& error) const { return reject(error.code, error.message); }
  bool settled() const { return state_->settled.load(); }

 private:
  struct State {
    std::atomic<bool> settled{false};
    Settle settle;
  };
  bool settle(Result<Json> outcome) const;
  std::shared_ptr<State> state_;
};

// A function the bundle passed as an argument. Native code may call it any
// number of times until it is released; the last copy going away releases it.
class Callback {
 public:
  struct Channel {
    virtual ~Channel() = default;
    virtual void invoke_callback(std::uint64_t id, Json arguments) = 0;
    virtual void release_callback(std::uint64_t id) = 0;
  };

  Callback(std::shared_ptr<Channel> channel, std::uint64_t id);

  // Calls the bundle's function with `arguments` (a JSON array); false once released.
  bool invoke(Json arguments = Json::array()) const;
  void release() const;
  bool released() const { return state_->released.load(); }
  std::uint64_t id() const { return state_->id; }

 private:
  struct State {
    ~State();
    std::weak_ptr<Channel> channel;
    std::uint64_t id = 0;
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_;
};

// The arguments of one call: JSON values, with the function arguments
// (top level only) turned into callbacks. Readers give kArgumentType errors
// that name the position.
class Arguments {
 public:
  Arguments() = default;
  Arguments(Json values, std::map<std::size_t, Callback> callbacks);

  std::size_t size() const { return values_.size(); }
  const Json& values() const { return values_; }
  const Json& at(std::size_t index) const;  // null past the end

  Result<std::string> string(std::size_t index) const;
  Result<bool> boolean(std::size_t index) const;
  Result<double> number(std::size_t index) const;
  Result<std::int64_t> integer(std::size_t index) const;
  Result<Json> object(std::size_t index) const;
  Result<Json> array(std::size_t index) const;
  Result<Callback> callback(std::size_t index) const;
  bool is_null(std::size_t index) const { return at(index).is_null() && !callbacks_.contains(index); }

 private:
  Json values_ = Json::array();
  std::map<std::size_t, Callback> callbacks_;
};

// Device events for the bundle's DeviceEventEmitter / NativeEventEmitter.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

using PromiseHandler = std::function<void(const Arguments&, Promise)>;
using SyncHandler = std::function<Result<Json>(const Arguments&)>;
using VoidHandler = std::function<void(const Arguments&)>;

struct Method {
  std::string name;
  // Count of arguments the bundle must pass; none: any count.
  std::optional<std::size_t> arity;
  std::variant<PromiseHandler, SyncHandler, VoidHandler> handler;

  static Method promise(std::string name, std::optional<std::size_t> arity, PromiseHandler handler);
  static Method sync(std::string name, std::optional<std::size_t> arity, SyncHandler handler);
  static Method fire(std::string name, std::optional<std::size_t> arity, VoidHandler handler);
  bool is_promise() const { return std::holds_alternative<PromiseHandler>(handler); }
  bool is_sync() const { return std::holds_alternative<SyncHandler>(handler); }
};

// One live module. Its closures hold the module's state; the host drops the
// definition when the instance ends, which is when that state goes.
struct ModuleDefinition {
  std::string name;
  std::function<Json()> constants;  // read once, when the bundle first asks; may be empty
  std::vector<Method> methods;

  const Method* find(std::string_view method) const;
};

// What a module is given when the host creates it.
struct ModuleContext {
  std::shared_ptr<EventEmitter> events;
};

using ModuleFactory = std::function<ModuleDefinition(const ModuleContext&)>;

}  // namespace vx::modules
