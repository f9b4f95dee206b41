#pragma once
// The flat C interface of the key-value store. Every argument is one
// zero-terminated UTF-8 JSON text (the directory of kv_storage_init is plain
// text); every answer is a Result envelope released with native_string_free,
// except kv_storage_detect_legacy's static text.

#include <string>
#include <string_view>

#include "storage/kv_store.h"

extern "C" {
char* kv_storage_get_item(const char* key);
char* kv_storage_set_item(const char* key, const char* value);
char* kv_storage_add_to_string_set(const char* key, const char* value);
char* kv_storage_remove_item(const char* key);
char* kv_storage_clear();
char* kv_storage_get_all_keys();
char* kv_storage_multi_get(const char* keys);
char* kv_storage_multi_set(const char* pairs);
char* kv_storage_multi_remove(const char* keys);
char* kv_storage_mutate(const char* entries, const char* remove_keys);
char* kv_storage_migrate_from_async_storage();
char* kv_storage_init(const char* directory);
// The previous client's storage folder, relative to the roaming application
// data folder; lives for the whole process, never released.
const char* kv_storage_detect_legacy();
}

namespace vx::storage {

inline constexpr std::string_view kKvPairTooShort = "multiSet entry needs a key and a value";
inline constexpr std::string_view kKvRepeatedKey = "mutate names the same key more than once";
inline constexpr std::string_view kKvEntryFault = "key-value storage entry failed unexpectedly";
inline constexpr std::string_view kKvLegacyFolder = "Vantorix";

inline constexpr std::string_view kKvStoredSetContext = "stored string set cannot be read";

// The list that addToStringSet keeps under a key, from the key's current
// text: numbers that are not finite doubles become null, anything that is not
// a JSON array gives an empty list; repeats are removed. A stored array
// nested deeper than the reader goes is no reason to drop it: the add fails
// (kKvStoredSetContext and the reader's description) and the value stands.
KvResult<std::string> kv_string_set_add(std::string_view current, bool present, std::string_view value);

}  // namespace vx::storage
