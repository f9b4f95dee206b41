#pragma once
// The "StorageCxx" module's command layer: the bundle's key-value methods run
// one at a time on one process-wide worker through the key-value C interface;
// SQL commands and watches go to the SQL store's own queue and come back
// through guarded callbacks, so nothing reaches the script after teardown.
//
// storage_cxx_module.h binds this layer to the module host: arguments arrive
// as JSON values, promises and callbacks settle through the host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "storage/callback_lifetime.h"

namespace vx::storage {

// A promise of the script; the host posts each settlement to the JavaScript
// thread. Settled at most once (the first settlement wins).
class ScriptPromise {
 public:
  virtual ~ScriptPromise() = default;
  virtual void resolve(nlohmann::json value) = 0;  // key-value methods
  virtual void resolve_text(std::string text) = 0;  // "command"
  virtual void reject(std::string message) = 0;
};
using PromisePtr = std::shared_ptr<ScriptPromise>;

// The script's "watch" callback; the host calls it on the JavaScript thread.
using ScriptCallback = std::function<void(std::string)>;

// The bounded worker that runs every key-value call of the process.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // False (the task is dropped unrun) when the queue is full or stopping.
  virtual bool try_submit(std::function<void()> task) = 0;
};
// How the process-wide worker is made on first use; by default the module
// layer's BoundedExecutor with 1 thread and 256 waiting tasks (tests replace it).
void set_key_value_runner_factory(std::function<std::unique_ptr<TaskRunner>()> factory);

// An array argument after JSON.stringify: its text, or the conversion's failure.
using ArrayArgument = Result<std::string>;

// The module's own texts.
inline constexpr std::string_view kBusyText = "key-value storage is busy";
inline constexpr std::string_view kFolderText = "key-value storage folder cannot be determined";
inline constexpr std::string_view kNoResultText = "key-value storage returned no result";
inline constexpr std::string_view kShapeText = "key-value storage result is not an object";
inline constexpr std::string_view kFailureText = "key-value storage operation failed";
inline constexpr std::string_view kFaultText = "key-value storage call failed unexpectedly";
inline constexpr std::string_view kConversionText = "argument cannot be converted to JSON";

class StorageModule {
 public:
  static constexpr std::string_view kName = "StorageCxx";

  StorageModule();
  ~StorageModule();
  StorageModule(const StorageModule&) = delete;
  StorageModule& operator=(const StorageModule&) = delete;

  void getItem(std::string_view key, PromisePtr promise);
  void setItem(std::string_view key, std::string_view value, PromisePtr promise);
  void addToStringSet(std::string_view key, std::string_view value, PromisePtr promise);
  void removeItem(std::string_view key, PromisePtr promise);
  void clear(PromisePtr promise);
  void getAllKeys(PromisePtr promise);
  void multiGet(const ArrayArgument& keys, PromisePtr promise);
  void multiSet(const ArrayArgument& entries, PromisePtr promise);
  void multiRemove(const ArrayArgument& keys, PromisePtr promise);
  void mutate(const ArrayArgument& entries, const ArrayArgument& remove_keys, PromisePtr promise);
  void migrateFromAsyncStorage(PromisePtr promise);

  void command(std::string_view command, PromisePtr promise);
  // The subscription id in decimal; "0" when the store refused it.
  std::string watch(std::string_view query, ScriptCallback callback);
  void unwatch(std::string_view id);

 private:
  std::shared_ptr<CallbackLifetime> lifetime_;
};

// Set by the host once at start-up, before it registers its packages; an
// empty text leaves the default folder in force.
void set_key_value_folder_override(std::string folder);
// The process's explicit application id, which names the SQL store's folder.
void set_explicit_app_id(std::optional<std::string> id);

// What the module reads from a key-value entry's envelope.
struct NativeResult {
  bool ok = false;
  nlohmann::json value;  // members sorted by name
  std::string error;
};
// Copies and releases the entry's text.
NativeResult read_native_result(char* text);

// The key-value arguments as JSON strings.
std::string key_value_string_argument(std::string_view text);

// Tests: forget that the key-value store was initialised.
void reset_key_value_ready_for_testing();

}  // namespace vx::storage

extern "C" {
// The SQL store's application directory: <local data>/<app id or program stem>.
std::size_t storage_app_directory_provider(std::uint8_t* buffer, std::size_t capacity);
}
