#include "modules/native_module.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vx::modules {

Promise::Promise(Settle settle) : state_(std::make_shared<State>()) { state_->settle = std::move(settle); }

Promise::State::~State() {
  if (!reject_when_released.load() || settled.exchange(true) || !settle) return;
  try {
    settle(Result<Json>(make_error(std::string(kUnspecified), std::string(kPromiseDestroyed))));
  } catch (...) {
    // The last copy may go on any thread, inside any destructor: a settle
    // that cannot be delivered is dropped.
  }
}

bool Promise::settle(Result<Json> outcome) const {
  if (state_->settled.exchange(true)) {
    // A late answer may be as large as any: dropped without asking for memory.
    if (outcome.ok()) json::dispose(outcome.value());
    return false;
  }
  if (!state_->settle) return true;
  try {
    state_->settle(std::move(outcome));
  } catch (...) {
    // Nothing was handed over: the promise stays open for the settle that
    // answers this failure, so it still settles once.
    state_->settled.store(false);
    throw;
  }
  return true;
}

bool Promise::resolve(Json value) const { return settle(Result<Json>(std::move(value))); }

bool Promise::reject(std::string code, std::string message) const {
  if (code.empty()) code = std::string(kUnspecified);
  if (message.empty()) message = std::string(kUnspecifiedMessage);
  return settle(Result<Json>(make_error(std::move(code), std::move(message))));
}

bool Promise::reject_without_code(std::string message) const {
  return settle(Result<Json>(make_error("", std::move(message))));
}

Callback::Callback(std::shared_ptr<Channel> channel, std::uint64_t id) : state_(std::make_shared<State>()) {
  state_->channel = channel;
  state_->id = id;
}

Callback::State::~State() {
  if (released.exchange(true)) return;
  if (auto live = channel.lock()) live->release_callback(id);
}

bool Callback::invoke(Json arguments) const {
  // Arguments nobody will receive go without asking for memory.
  json::Holder<Json> dropped;
  if (state_->released.load()) {
    dropped = std::move(arguments);
    return false;
  }
  auto live = state_->channel.lock();
  if (!live) {
    dropped = std::move(arguments);
    return false;
  }
  if (!arguments.is_array()) arguments = Json::array({std::move(arguments)});
  live->invoke_callback(state_->id, std::move(arguments));
  return true;
}

void Callback::release() const {
  if (state_->released.exchange(true)) return;
  if (auto live = state_->channel.lock()) live->release_callback(state_->id);
}

Arguments::Arguments(Json values, std::map<std::size_t, Callback> callbacks, ArgumentMarks marks)
    : values_(std::move(values)), callbacks_(std::move(callbacks)), marks_(std::move(marks)) {
  if (!values_->is_array()) values_ = Json::array();
  std::sort(marks_.undefined.begin(), marks_.undefined.end());
  std::sort(marks_.object_faults.begin(), marks_.object_faults.end());
}

const Json& Arguments::at(std::size_t index) const {
  static const Json null_value;
  return index < values_->size() ? (*values_)[index] : null_value;
}

bool Arguments::is_undefined(std::size_t index) const {
  return index >= values_->size() || std::binary_search(marks_.undefined.begin(), marks_.undefined.end(), index);
}

const Error* Arguments::fault(std::size_t index) const {
  auto found = marks_.faults.find(index);
  return found == marks_.faults.end() ? nullptr : &found->second;
}

bool Arguments::holds_object(std::size_t index) const {
  if (fault(index) != nullptr) {
    return std::binary_search(marks_.object_faults.begin(), marks_.object_faults.end(), index);
  }
  return at(index).is_structured() || at(index).is_binary();
}

bool Arguments::holds_untakable_member(std::size_t index, std::string_view member) const {
  auto found = marks_.untakable_members.find(index);
  return found != marks_.untakable_members.end() &&
         std::find(found->second.begin(), found->second.end(), member) != found->second.end();
}

namespace {

Error type_error(std::size_t index, std::string_view expected) {
  return make_error(std::string(kArgumentType),
                    "argument " + std::to_string(index) + " must be " + std::string(expected));
}

}  // namespace

Result<std::string> Arguments::string(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (!value.is_string()) return type_error(index, "a string");
  return value.get<std::string>();
}

std::string Arguments::text_or_empty(std::size_t index) const {
  const auto& value = at(index);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Result<bool> Arguments::boolean(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (!value.is_boolean()) return type_error(index, "a boolean");
  return value.get<bool>();
}

Result<double> Arguments::number(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (!value.is_number()) return type_error(index, "a number");
  return value.get<double>();
}

Result<std::int64_t> Arguments::integer(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return type_error(index, "an integer");
    }
    return value.get<std::int64_t>();
  }
  // JavaScript has one number type: 3.0 arrives as a float.
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= 9007199254740991.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  return type_error(index, "an integer");
}

Result<Json> Arguments::object(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (!value.is_object()) return type_error(index, "an object");
  return value;
}

Result<Json> Arguments::array(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  const auto& value = at(index);
  if (!value.is_array()) return type_error(index, "an array");
  return value;
}

Result<Callback> Arguments::callback(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  auto found = callbacks_.find(index);
  if (found == callbacks_.end()) return type_error(index, "a function");
  return found->second;
}

Result<std::vector<std::uint8_t>> Arguments::take_array_buffer(std::size_t index) const {
  if (const Error* unreadable = fault(index)) return *unreadable;
  if (index >= values_->size() || !(*values_)[index].is_binary()) return type_error(index, "an ArrayBuffer");
  std::vector<std::uint8_t>& bytes = (*values_)[index].get_binary();
  return std::vector<std::uint8_t>(std::move(bytes));
}

Json Arguments::take(std::size_t index) const {
  if (index >= values_->size()) return nullptr;
  return std::exchange((*values_)[index], Json(nullptr));
}

Json array_buffer(std::vector<std::uint8_t> bytes) { return Json::binary(std::move(bytes)); }

Json undefined() { return Json(Json::value_t::discarded); }

std::string_view argument_kind_name(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kString: return "string";
    case ArgumentKind::kArray: return "array";
    case ArgumentKind::kFunction: return "function";
  }
  return "string";
}

Method Method::promise(std::string name, std::optional<std::size_t> arity, PromiseHandler handler) {
  return Method{std::move(name), arity, std::move(handler), std::nullopt, std::nullopt, {}};
}

Method Method::sync(std::string name, std::optional<std::size_t> arity, SyncHandler handler) {
  return Method{std::move(name), arity, std::move(handler), std::nullopt, std::nullopt, {}};
}

Method Method::fire(std::string name, std::optional<std::size_t> arity, VoidHandler handler) {
  return Method{std::move(name), arity, std::move(handler), std::nullopt, std::nullopt, {}};
}

Method Method::checked_promise(std::string name, CheckedPromiseHandler handler) {
  return Method{std::move(name), std::nullopt, std::move(handler), std::nullopt, std::nullopt, {}};
}

Method Method::typed(std::vector<ArgumentKind> kinds) && {
  arity = kinds.size();
  signature = std::move(kinds);
  return std::move(*this);
}

Method Method::declared(std::size_t count) && {
  declared_count = count;
  return std::move(*this);
}

Method Method::takes_member(std::size_t position, std::string member) && {
  taken_members.push_back(TakenMember{position, std::move(member)});
  return std::move(*this);
}

Method Method::reads_member(std::size_t position, std::string member, bool listed) && {
  read_members.push_back(ReadMember{position, std::move(member), listed});
  return std::move(*this);
}

const Method* ModuleDefinition::find(std::string_view method) const {
  for (const auto& candidate : methods) {
    if (candidate.name == method) return &candidate;
  }
  return nullptr;
}

void reject_promises_when_released(ModuleDefinition& module) {
  for (auto& method : module.methods) {
    auto* handler = std::get_if<PromiseHandler>(&method.handler);
    if (handler == nullptr) continue;
    *handler = [inner = std::move(*handler)](const Arguments& arguments, Promise promise) {
      promise.reject_when_released();
      inner(arguments, std::move(promise));
    };
  }
}

}  // namespace vx::modules
