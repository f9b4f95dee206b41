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

#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "common/result.h"

namespace vx::modules {

// Members keep their order on the way to and from the bundle.
using Json = nlohmann::ordered_json;

// The nesting a value may have on its way between the bundle and a module:
// far past the 128 levels the deepest reader of a module takes, so each
// module answers a value too deep for it with its own text; a value nested
// past this is refused by the channel. Readers with no depth of their own
// read this deep (the one number is the JSON reader's).
inline constexpr std::size_t kValueNestingLevels = json::kValueNestingLevels;

// An ArrayBuffer for the bundle (a binary JSON value): a promise resolved
// with it, or a synchronous answer of it, reaches the bundle as a new
// ArrayBuffer holding a copy of the bytes. ArrayBuffer arguments arrive as
// binary values too (Arguments::take_array_buffer); typed arrays do not.
Json array_buffer(std::vector<std::uint8_t> bytes);
// The value undefined, for promises and synchronous methods that answer it.
Json undefined();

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
// The message of a promise rejected with an empty one.
inline constexpr std::string_view kUnspecifiedMessage = "Error not specified.";

// The text a promise of a module class rejects with when it is released
// unsettled (see reject_promises_when_released).
inline constexpr std::string_view kPromiseDestroyed = "Promise destroyed.";

// The pending promise of one promise-method call. Settles once: whichever of
// resolve/reject comes first wins and later ones are ignored. Copies share
// the promise.
class Promise {
 public:
  // Hands the outcome over, or throws having handed over nothing (the
  // host's makes the frame first and, when the answer's frame cannot be
  // built, hands over that error instead). A settle that throws leaves the
  // promise unsettled and the exception goes to the caller of resolve or
  // reject, whose own failure path then settles it.
  using Settle = std::function<void(Result<Json>)>;
  explicit Promise(Settle settle);

  // False when the promise had already been settled.
  bool resolve(Json value) const;
  // An empty code rejects with the host's default code, kUnspecified, and an
  // empty message with kUnspecifiedMessage. The bundle gets an Error with
  // "code", "message" and an empty "userInfo" object.
  bool reject(std::string code, std::string message) const;
  bool reject(const Error& error) const { return reject(error.code, error.message); }
  // A plain error for the bundle: it carries a message (kept even when empty)
  // and no code or userInfo at all.
  bool reject_without_code(std::string message) const;
  bool settled() const { return state_->settled.load(); }
  // From now on, the last copy going away unsettled rejects the promise with
  // kUnspecified and kPromiseDestroyed instead of leaving it pending.
  void reject_when_released() const { state_->reject_when_released.store(true); }

 private:
  struct State {
    ~State();
    std::atomic<bool> settled{false};
    std::atomic<bool> reject_when_released{false};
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

// What the channel learned about arguments beside their values: which the
// bundle passed as undefined, and which it could not read (nested too deep,
// for one) with the reason.
struct ArgumentMarks {
  std::vector<std::size_t> undefined;
  std::map<std::size_t, Error> faults;
  // The members the method takes out of an argument (Method::taken_members)
  // that held a value of another kind, written or not.
  std::map<std::size_t, std::vector<std::string>> untakable_members;
  // The arguments among the faults that are objects (arrays included) in the
  // bundle: a method that tests the kind first still finds one.
  std::vector<std::size_t> object_faults;
};

// The arguments of one call: JSON values, with the function arguments
// (top level only) turned into callbacks. Readers give kArgumentType errors
// that name the position. An undefined argument and one the channel could
// not read both read null through at(), so a module that does not ask tells
// them from null no more than JSON would; the typed readers answer an
// unreadable argument's fault as their error.
// A method may take an argument's value out of the call (take,
// take_array_buffer) instead of copying it, so a call's bytes are held once:
// the argument then reads as null or as an empty ArrayBuffer. One thread at
// a time uses a call's arguments, the one running its method.
class Arguments {
 public:
  Arguments() = default;
  Arguments(Json values, std::map<std::size_t, Callback> callbacks, ArgumentMarks marks = {});

  std::size_t size() const { return values_->size(); }
  const Json& values() const { return *values_; }
  const Json& at(std::size_t index) const;  // null past the end
  // True for an argument passed as undefined and for one left out (past the end).
  bool is_undefined(std::size_t index) const;
  // Why the argument could not be read; null when it was.
  const Error* fault(std::size_t index) const;
  // Whether the bundle passed an object there (an array or an ArrayBuffer
  // included, a function not), also one the channel could not carry: a
  // method that tests the kind before it looks at the value asks this, not
  // at(), which reads such an argument as null.
  bool holds_object(std::size_t index) const;
  // Whether the argument held `member` (one the method takes out) with a
  // value of another kind than the method takes; such a value is not in
  // the argument's value.
  bool holds_untakable_member(std::size_t index, std::string_view member) const;

  Result<std::string> string(std::size_t index) const;
  // For modules whose bundle side passes whatever it holds: a missing
  // argument, or one of another kind, reads as "".
  std::string text_or_empty(std::size_t index) const;
  Result<bool> boolean(std::size_t index) const;
  Result<double> number(std::size_t index) const;
  Result<std::int64_t> integer(std::size_t index) const;
  Result<Json> object(std::size_t index) const;
  Result<Json> array(std::size_t index) const;
  Result<Callback> callback(std::size_t index) const;
  // The bytes of an ArrayBuffer argument, moved out of the call ("must be an
  // ArrayBuffer" for any other value, typed arrays and DataViews included).
  Result<std::vector<std::uint8_t>> take_array_buffer(std::size_t index) const;
  // The argument's value moved out of the call; null past the end.
  Json take(std::size_t index) const;
  bool is_null(std::size_t index) const {
    return at(index).is_null() && !callbacks_.contains(index) && !marks_.faults.contains(index);
  }

 private:
  // What take leaves behind; a large call may be dropped while memory is short.
  mutable json::Holder<Json> values_ = Json::array();
  std::map<std::size_t, Callback> callbacks_;
  ArgumentMarks marks_;
};

// Device events for the bundle's DeviceEventEmitter / NativeEventEmitter.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

// The kinds of argument a module's declared signature names (see Method).
enum class ArgumentKind { kString, kArray, kFunction };
// "string", "array", "function": how the bundle's side names them.
std::string_view argument_kind_name(ArgumentKind kind);

using PromiseHandler = std::function<void(const Arguments&, Promise)>;
// A promise method whose arguments are checked at the call, as a TurboModule
// method checks them on the JS thread: an error makes the bundle's call throw
// an Error with its message (and its code, when it has one) and the promise
// is dropped unsettled; otherwise the call returns the promise, which the
// handler settles now or later.
using CheckedPromiseHandler = std::function<Status(const Arguments&, Promise)>;
using SyncHandler = std::function<Result<Json>(const Arguments&)>;
using VoidHandler = std::function<void(const Arguments&)>;

// A member the method takes out of an object argument, found as the bundle's
// property access finds it (own or inherited, through a getter): after the
// call the caller's object reads it as undefined (when it held undefined,
// null or an ArrayBuffer, the values such a member may hold; any other value
// is left for the method to refuse, ArgumentMarks::untakable_members).
struct TakenMember {
  std::size_t position = 0;
  std::string member;
};

// A member a method reads out of an object argument it reads for nothing
// else: the argument reaches the method as an object of such members alone,
// each found as the bundle's property access finds it (own or inherited,
// through a getter), a value JSON cannot write left out. A listed member
// holding an object reaches it as that object's enumerable names, own and
// inherited, in the order the bundle's runtime lists them, with their values.
struct ReadMember {
  std::size_t position = 0;
  std::string member;
  bool listed = false;
};

struct Method {
  std::string name;
  // Count of arguments the bundle must pass; none: any count.
  std::optional<std::size_t> arity;
  std::variant<PromiseHandler, SyncHandler, VoidHandler, CheckedPromiseHandler> handler;
  // The declared kinds of the arguments, for modules whose calls check their
  // arguments the way a generated interface does: the bundle's side checks
  // count and kinds before the call leaves the script, throws at the call
  // site, and drops arguments past the last. None: every call reaches the
  // module, which answers bad arguments itself (usually by rejecting).
  std::optional<std::vector<ArgumentKind>> signature;
  // The declared argument count: only the `length` of the method's function
  // in the bundle; calls still pass what they pass. None: the arity when the
  // method has one, else 0.
  std::optional<std::size_t> declared_count;
  std::vector<TakenMember> taken_members;
  std::vector<ReadMember> read_members;

  static Method promise(std::string name, std::optional<std::size_t> arity, PromiseHandler handler);
  static Method sync(std::string name, std::optional<std::size_t> arity, SyncHandler handler);
  static Method fire(std::string name, std::optional<std::size_t> arity, VoidHandler handler);
  static Method checked_promise(std::string name, CheckedPromiseHandler handler);
  // This method with `kinds` as its signature and their count as its arity.
  Method typed(std::vector<ArgumentKind> kinds) &&;
  // This method with `count` as its declared argument count.
  Method declared(std::size_t count) &&;
  // This method taking `member` out of its object argument at `position`.
  Method takes_member(std::size_t position, std::string member) &&;
  // This method reading `member` (listed: as a list of names) out of its
  // object argument at `position`.
  Method reads_member(std::size_t position, std::string member, bool listed = false) &&;
  // The `length` the bundle sees.
  std::size_t length() const { return declared_count.value_or(arity.value_or(0)); }
  bool is_promise() const { return std::holds_alternative<PromiseHandler>(handler); }
  bool is_sync() const { return std::holds_alternative<SyncHandler>(handler); }
  bool is_checked_promise() const { return std::holds_alternative<CheckedPromiseHandler>(handler); }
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

// For a module class whose promises are the host's promise type: every
// promise its promise methods are given rejects with "Promise destroyed."
// when it is released unsettled (a task that ends without settling it, a
// result dropped because the module went). A TurboModule's promise, the
// default, stays pending instead. Checked promises are TurboModule ones and
// are left as they are.
void reject_promises_when_released(ModuleDefinition& module);

}  // namespace vx::modules
