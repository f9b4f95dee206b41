/*
 * Turns a directory supplied by the host into the database path, decodes the key from the build
 * setting and starts one store for the process. Registering a provider also installs the hook
 * through which resolve_database_path reaches read_app_directory; until then path resolution
 * answers NOT_READY. The store receives both functions as pointers in its config, so creating it
 * neither resolves the path nor decodes the key here. Provider, hook and cached directory each
 * have their own mutex, and no two of these are held together.
 */
#include "storage/sql_context.h"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "common/crypto.h"
#include "common/utf8.h"

#ifndef VANTORIX_SQL_STORE_KEY
#error "VANTORIX_SQL_STORE_KEY (64 hexadecimal digits) must come from the build settings"
#endif

namespace vx::storage {

namespace fs = std::filesystem;

namespace {

using ContextHook = StoreResult<std::string> (*)();

std::mutex g_provider_mutex;
AppDirectoryProvider g_provider = nullptr;
std::mutex g_hook_mutex;
ContextHook g_hook = nullptr;
std::mutex g_cache_mutex;
std::optional<fs::path> g_directory_cache;

// Held across the whole first start, so two first callers cannot each start a queue and threads.
std::mutex g_creation_mutex;
// The process's one store: made by the first caller, kept until the end.
std::atomic<StoreHandle*> default_store{nullptr};

// Paths compared component by component, so trailing separators do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    // "/data/app/" iterates as "/", "data", "app" and an empty last part; dropping that part makes
    // it equal to "/data/app".
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

}  // namespace

StoreResult<std::string> read_app_directory() {
  AppDirectoryProvider provider = nullptr;
  {
    std::lock_guard lock(g_provider_mutex);
    provider = g_provider;
  }
  if (provider == nullptr) return store_error("NOT_READY", "native application context is not ready");
  // Without a buffer the provider only reports the length; the filling call must report the same
  // one, so 20 followed by 24 is refused.
  const std::size_t length = provider(nullptr, 0);
  if (length == 0 || length > kAppDirectoryMaxBytes) {
    return store_error("NOT_READY", "application directory unavailable");
  }
  std::string buffer(length, '\0');
  if (provider(reinterpret_cast<std::uint8_t*>(buffer.data()), length) != length) {
    return store_error("NOT_READY", "application directory changed");
  }
  if (!is_valid_utf8(buffer)) return store_error("INVALID_PATH", "application directory is not UTF-8");
  return buffer;
}

StoreResult<fs::path> resolve_database_path() {
  std::optional<fs::path> directory;
  {
    std::lock_guard lock(g_cache_mutex);
    directory = g_directory_cache;
  }
  if (!directory) {
    ContextHook hook = nullptr;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_hook;
    }
    if (hook == nullptr) return store_error("NOT_READY", "native application context is not ready");
    auto text = hook();
    if (!text.ok()) return std::move(text).error();
    fs::path candidate(text.value());
    if (!candidate.is_absolute()) return store_error("INVALID_PATH", "application directory must be absolute");
    std::lock_guard lock(g_cache_mutex);
    // Another thread may have filled the cache while the hook ran unlocked. The same directory in
    // another spelling is accepted, and the first spelling stays.
    if (!g_directory_cache) {
      g_directory_cache = candidate;
    } else if (components(*g_directory_cache) != components(candidate)) {
      return store_error("ALREADY_INITIALIZED", "application directory cannot change");
    }
    directory = g_directory_cache;
  }
  return *directory / "sqlite-storage" / "release" / "app.db";
}

StoreResult<std::string> database_key_from_material(std::string& material) {
  StoreResult<std::string> result = store_error("CRYPTO_UNAVAILABLE", "embedded key is invalid");
  if (material.size() == 32) result = std::string(material);
  // Must follow the copy above, since it zeroes the source; unlike a plain memset, it is not
  // optimized away.
  OPENSSL_cleanse(material.data(), material.capacity());
  return result;
}

StoreResult<std::string> load_database_key() {
  auto material = hex_decode(VANTORIX_SQL_STORE_KEY);
  if (!material.ok()) return store_error("CRYPTO_UNAVAILABLE", "embedded key is invalid");
  return database_key_from_material(material.value());
}

StoreResult<StoreHandle> get_or_create_default_store() {
  if (StoreHandle* existing = default_store.load(std::memory_order_acquire)) return *existing;
  std::lock_guard lock(g_creation_mutex);
  // Looked up again because another caller may have published the store while this one waited for
  // the lock.
  if (StoreHandle* existing = default_store.load(std::memory_order_acquire)) return *existing;
  StoreConfig config{&resolve_database_path, &load_database_key, kOperationTimeout};
  auto handle = start_store(std::move(config));
  // A failed start publishes nothing, so the next call tries again.
  if (!handle.ok()) return std::move(handle).error();
  // Kept until the process ends: the store is never shut down.
  auto* published = new StoreHandle(std::move(handle).value());
  default_store.store(published, std::memory_order_release);
  return *published;
}

void reset_sql_context_for_testing() {
  {
    std::lock_guard lock(g_provider_mutex);
    g_provider = nullptr;
  }
  {
    std::lock_guard lock(g_hook_mutex);
    g_hook = nullptr;
  }
  std::lock_guard lock(g_cache_mutex);
  // A store already started stays published; only provider, hook and directory are forgotten.
  g_directory_cache.reset();
}

}  // namespace vx::storage

extern "C" void sql_storage_set_context_provider(AppDirectoryProvider provider) {
  if (provider == nullptr) return;
  {
    std::lock_guard lock(vx::storage::g_provider_mutex);
    vx::storage::g_provider = provider;
  }
  std::lock_guard lock(vx::storage::g_hook_mutex);
  vx::storage::g_hook = &vx::storage::read_app_directory;
}
