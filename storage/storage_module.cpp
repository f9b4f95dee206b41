/*
 * Turns script storage calls into native calls along two paths. A key-value call copies its
 * arguments into JSON text and queues a task on one process-wide runner; the task initialises the
 * store if needed, calls the native entry, parses the returned envelope and settles the promise.
 * SQL commands and watches skip that runner: the SQL store receives a heap-allocated context and
 * answers through it for as long as the module's lifetime object permits. The factory takes effect
 * only if set before the first key-value call, and the folder override only until initialisation
 * has succeeded.
 */
#include "storage/storage_module.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "common/decimal_text.h"
#include "common/exception_text.h"
#include "common/json_reader.h"
#include "common/ffi.h"
#include "common/native_string.h"
#include "modules/bounded_executor.h"
#include "platform/paths.h"
#include "storage/kv_c_api.h"
#include "storage/kv_store.h"
#include "storage/sql_context.h"
#include "storage/sql_entry.h"
#include "storage/sql_records.h"

namespace vx::storage {

namespace fs = std::filesystem;

namespace {

// ---- Process-wide state, shared by every module instance ----

std::mutex g_factory_mutex;
std::function<std::unique_ptr<TaskRunner>()> g_runner_factory;

// Set only after kv_storage_init succeeds, so a failed start is tried again by the next call. The
// release store pairs with the acquire loads in ensure_key_value_ready.
std::atomic<bool> g_kv_ready{false};
std::mutex g_kv_init_mutex;
std::mutex g_folder_mutex;
std::string g_folder_override;
std::mutex g_app_id_mutex;
std::optional<std::string> g_app_id;

// The module layer's executor: 1 worker, 256 waiting tasks.
class ExecutorRunner : public TaskRunner {
 public:
  bool try_submit(std::function<void()> task) override { return executor_.trySubmit(std::move(task)); }

 private:
  modules::BoundedExecutor executor_{1, 256};
};

TaskRunner& key_value_runner() {
  // The static's initialiser runs once even when several threads arrive together; if it throws,
  // the next call tries again. The factory is copied under its lock but run outside it, so it may
  // itself call the setter. It must return a runner, as the result is dereferenced.
  static TaskRunner* runner = [] {
    std::function<std::unique_ptr<TaskRunner>()> factory;
    {
      std::lock_guard lock(g_factory_mutex);
      factory = g_runner_factory;
    }
    // Kept until the process ends: tasks queued by a destroyed module still run.
    return (factory ? factory() : std::make_unique<ExecutorRunner>()).release();
  }();
  return *runner;
}

// Returns an empty text once the store has its folder, else the message.
std::string ensure_key_value_ready() {
  if (g_kv_ready.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(g_kv_init_mutex);
  // Checked again because another thread may have finished the initialisation while this one
  // waited for the mutex.
  if (g_kv_ready.load(std::memory_order_acquire)) return {};
  std::string folder;
  {
    std::lock_guard folder_lock(g_folder_mutex);
    folder = g_folder_override;
  }
  // An empty override means the default directory. If that lookup fails too, the folder stays
  // empty and the caller gets kFolderText.
  if (folder.empty()) {
    auto fallback = kv_store_default_directory();
    if (fallback.ok()) folder = fallback.value().folder.string();
  }
  if (folder.empty()) return std::string(kFolderText);
  NativeResult result = read_native_result(kv_storage_init(folder.c_str()));
  if (!result.ok) return result.error;
  g_kv_ready.store(true, std::memory_order_release);
  return {};
}

enum class Answer { kValue, kNull };

// Queues one key-value call: `entry` calls the native entry and returns its text.
void queue_key_value_call(PromisePtr promise, Answer answer, std::function<char*()> entry) {
  // This outer try covers building the task and the runner on the calling thread; the inner one
  // covers the work on the worker. The task captures a copy of the promise, so the outer handler
  // still has one to reject.
  try {
    auto task = [promise, answer, entry = std::move(entry)] {
      try {
        // Initialisation happens here, on the worker, so the calling thread does not wait for it.
        if (std::string failure = ensure_key_value_ready(); !failure.empty()) return promise->reject(failure);
        NativeResult result = read_native_result(entry());
        if (!result.ok) return promise->reject(result.error);
        promise->resolve(answer == Answer::kValue ? std::move(result.value) : nlohmann::json(nullptr));
      } catch (...) {
        promise->reject(exception_text(std::current_exception(), kFaultText));
      }
    };
    // A refused task is dropped unrun, so nobody else would settle the promise.
    if (!key_value_runner().try_submit(std::move(task))) promise->reject(std::string(kBusyText));
  } catch (...) {
    promise->reject(exception_text(std::current_exception(), kFaultText));
  }
}

std::optional<std::uint64_t> parse_watch_id(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

// The SQL store asks for its folder before any script runs.
[[maybe_unused]] const bool g_provider_registered = [] {
  // The call is the initialiser of a namespace-scope constant, so it runs during static
  // initialisation; the constant's value is not read.
  sql_storage_set_context_provider(&storage_app_directory_provider);
  return true;
}();

}  // namespace

void set_key_value_runner_factory(std::function<std::unique_ptr<TaskRunner>()> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_runner_factory = std::move(factory);
}

void set_key_value_folder_override(std::string folder) {
  std::lock_guard lock(g_folder_mutex);
  g_folder_override = std::move(folder);
}

void set_explicit_app_id(std::optional<std::string> id) {
  std::lock_guard lock(g_app_id_mutex);
  g_app_id = std::move(id);
}

// Clears the flag alone: the next key-value call runs kv_storage_init again with the override then
// in force, while the runner stays the same.
void reset_key_value_ready_for_testing() { g_kv_ready.store(false); }

// Takes ownership of the text. The result starts with ok false, so each early return below is a
// failure that carries its own message.
NativeResult read_native_result(char* text) {
  NativeResult result;
  if (text == nullptr) {
    result.error = std::string(kNoResultText);
    return result;
  }
  const OwnedNativeString owned(text);  // released once, a copy that fails included
  auto document = json::parse_json_document(owned.view());
  if (!document.ok()) {
    result.error = document.error().message;
    return result;
  }
  const auto& object = document.value();
  if (!object.is_object()) {
    result.error = std::string(kShapeText);
    return result;
  }
  // Only a JSON boolean counts: {"ok":1} leaves ok false and ends with kFailureText.
  if (auto it = object.find("ok"); it != object.end() && it->is_boolean()) result.ok = it->get<bool>();
  // The conversion to nlohmann::json sorts members: {"b":1,"a":2} becomes {"a":2,"b":1}. Without a
  // "value" member the result stays null.
  if (auto it = object.find("value"); it != object.end()) result.value = nlohmann::json(*it);
  if (auto it = object.find("error"); it != object.end() && it->is_string()) result.error = it->get<std::string>();
  // A failure must have a text, because ensure_key_value_ready hands this error on and its caller
  // takes an empty text for success.
  if (!result.ok && result.error.empty()) result.error = std::string(kFailureText);
  return result;
}

std::string key_value_string_argument(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// ---- The module ----

StorageModule::StorageModule() : lifetime_(std::make_shared<CallbackLifetime>(&sql_storage_unwatch)) {}

StorageModule::~StorageModule() {
  // Releases the watches still registered and bars further deliveries, waiting for one that is
  // running. Queued key-value tasks do not use the lifetime and still settle their promises.
  lifetime_->invalidate();
  lifetime_.reset();
}

void StorageModule::getItem(std::string_view key, PromisePtr promise) {
  // The key is copied into the task before this method returns, so the caller's view need not
  // outlive the call. The other key-value methods do the same with their arguments.
  queue_key_value_call(std::move(promise), Answer::kValue,
                       [k = key_value_string_argument(key)] { return kv_storage_get_item(k.c_str()); });
}

void StorageModule::setItem(std::string_view key, std::string_view value, PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kNull,
                       [k = key_value_string_argument(key), v = key_value_string_argument(value)] {
                         return kv_storage_set_item(k.c_str(), v.c_str());
                       });
}

void StorageModule::addToStringSet(std::string_view key, std::string_view value, PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kNull,
                       [k = key_value_string_argument(key), v = key_value_string_argument(value)] {
                         return kv_storage_add_to_string_set(k.c_str(), v.c_str());
                       });
}

void StorageModule::removeItem(std::string_view key, PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kNull,
                       [k = key_value_string_argument(key)] { return kv_storage_remove_item(k.c_str()); });
}

void StorageModule::clear(PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kNull, [] { return kv_storage_clear(); });
}

void StorageModule::getAllKeys(PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kValue, [] { return kv_storage_get_all_keys(); });
}

void StorageModule::multiGet(const ArrayArgument& keys, PromisePtr promise) {
  // A failed conversion is rejected at once on the calling thread, without using a place in the
  // queue. A valid argument is already JSON text and passes through unchanged.
  if (!keys.ok()) return promise->reject(keys.error().message.empty() ? std::string(kConversionText) : keys.error().message);
  queue_key_value_call(std::move(promise), Answer::kValue, [k = keys.value()] { return kv_storage_multi_get(k.c_str()); });
}

void StorageModule::multiSet(const ArrayArgument& entries, PromisePtr promise) {
  if (!entries.ok()) {
    return promise->reject(entries.error().message.empty() ? std::string(kConversionText) : entries.error().message);
  }
  queue_key_value_call(std::move(promise), Answer::kNull,
                       [e = entries.value()] { return kv_storage_multi_set(e.c_str()); });
}

void StorageModule::multiRemove(const ArrayArgument& keys, PromisePtr promise) {
  if (!keys.ok()) return promise->reject(keys.error().message.empty() ? std::string(kConversionText) : keys.error().message);
  queue_key_value_call(std::move(promise), Answer::kNull,
                       [k = keys.value()] { return kv_storage_multi_remove(k.c_str()); });
}

void StorageModule::mutate(const ArrayArgument& entries, const ArrayArgument& remove_keys, PromisePtr promise) {
  // Entries are checked first, so their message is the one reported when both arguments failed.
  // Returning at the first failure keeps it to one rejection.
  for (const ArrayArgument* argument : {&entries, &remove_keys}) {
    if (!argument->ok()) {
      return promise->reject(argument->error().message.empty() ? std::string(kConversionText)
                                                              : argument->error().message);
    }
  }
  queue_key_value_call(std::move(promise), Answer::kNull, [e = entries.value(), r = remove_keys.value()] {
    return kv_storage_mutate(e.c_str(), r.c_str());
  });
}

void StorageModule::migrateFromAsyncStorage(PromisePtr promise) {
  queue_key_value_call(std::move(promise), Answer::kValue, [] { return kv_storage_migrate_from_async_storage(); });
}

void StorageModule::command(std::string_view command, PromisePtr promise) {
  // Shared by the copies of the callback, so that a second delivery, such as the fault answer
  // after a normal one, does not settle the promise again. Store errors arrive as envelope text
  // through resolve_text, not as rejections.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // An answer the module cannot copy (memory ran out) is the entry's fault
  // answer, so the promise still settles.
  auto* context = new GuardedCallbackContext{lifetime_,
                                             [promise, settled](std::string text) {
                                               if (!settled->exchange(true)) promise->resolve_text(std::move(text));
                                             },
                                             failure_envelope(store_error("INTERNAL", "native panic"))};
  sql_storage_command(command.data(), command.size(), context, &deliverGuardedText, &releaseGuardedContext);
}

std::string StorageModule::watch(std::string_view query, ScriptCallback callback) {
  auto* context = new GuardedCallbackContext{lifetime_, std::move(callback)};
  const std::uint64_t id =
      sql_storage_watch(query.data(), query.size(), context, &deliverGuardedText, &releaseGuardedContext);
  // Zero means the store refused the query, so there is nothing to release later. Other ids are
  // registered so that teardown ends their watches.
  if (id != 0) lifetime_->registerId(id);
  return std::to_string(id);
}

void StorageModule::unwatch(std::string_view id) {
  // Text that does not parse as an unsigned 64-bit decimal is ignored. An id this module did not
  // register is still passed on to the release function.
  if (auto value = parse_watch_id(id)) lifetime_->unregisterId(*value);
}

}  // namespace vx::storage

// Returns the directory's length in bytes, or 0 on failure; exceptions are caught because the
// caller is on the far side of a C interface. The null buffer with capacity 0 asks for the size
// alone.
extern "C" std::size_t storage_app_directory_provider(std::uint8_t* buffer, std::size_t capacity) {
  try {
    auto local = vx::platform::local_app_data_dir();
    if (!local.ok()) return 0;
    std::string name;
    {
      std::lock_guard lock(vx::storage::g_app_id_mutex);
      if (vx::storage::g_app_id) name = *vx::storage::g_app_id;
    }
    if (name.empty()) {
      auto program = vx::platform::program_path();
      if (!program.ok()) return 0;
      name = program.value().stem().string();
    }
    // "C:x" holds no separator, yet on Windows joining a path that names a drive can discard the
    // left side, so it needs its own check. The cast is there because isalpha is undefined for
    // negative char values.
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (name.empty() || drive || name.find_first_of("/\\") != std::string::npos) return 0;
    const std::string directory = (local.value() / name).string();
    // Copies the whole path or nothing, without a terminator. With capacity 3 and a longer path
    // the buffer stays untouched, and the returned length tells the caller how much to provide.
    if (buffer != nullptr && capacity >= directory.size()) std::copy(directory.begin(), directory.end(), buffer);
    return directory.size();
  } catch (...) {
    return 0;
  }
}
