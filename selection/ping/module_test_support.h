#pragma once
// Driving a module definition the way the host does: calls with JSON
// arguments, promises whose settlements are recorded, and an event emitter
// that keeps what it was given.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/native_module.h"

namespace vx::ping::test {

using modules::Json;

class RecordingEmitter : public modules::EventEmitter {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// One promise's settlement.
class Settlement {
 public:
  modules::Promise promise() {
    auto state = state_;
    return modules::Promise([state](Result<Json> outcome) {
      std::lock_guard lock(state->mutex);
      state->outcome.emplace(std::move(outcome));
      state->changed.notify_all();
    });
  }
  // The outcome, or none when it did not settle within `limit`.
  std::optional<Result<Json>> wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->outcome.has_value(); });
    return state_->outcome;
  }
  bool settled() {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<Json>> outcome;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Calls a promise method of `definition` with `arguments`.
inline void call(const modules::ModuleDefinition& definition, std::string_view method, Json arguments,
                 modules::Promise promise) {
  const modules::Method* found = definition.find(method);
  if (found == nullptr) throw std::runtime_error("no method " + std::string(method));
  modules::Arguments args(std::move(arguments), {});
  if (const auto* handler = std::get_if<modules::PromiseHandler>(&found->handler)) {
    (*handler)(args, std::move(promise));
  } else if (const auto* sync = std::get_if<modules::SyncHandler>(&found->handler)) {
    auto outcome = (*sync)(args);
    if (outcome.ok()) {
      promise.resolve(std::move(outcome).value());
    } else {
      promise.reject(outcome.error());
    }
  } else {
    std::get<modules::VoidHandler>(found->handler)(args);
    promise.resolve(nullptr);
  }
}

}  // namespace vx::ping::test
