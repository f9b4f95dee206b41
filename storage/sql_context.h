#pragma once
// Where the process-wide SQL store lives and how it comes into being: the
// host's application-directory provider, the database file under it, the
// database key, and the one-time start of the store's queue and threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/sql_engine.h"
#include "storage/sql_records.h"

extern "C" {
// Returns the directory's length in bytes; copies it (no terminating zero)
// only when the buffer is given and holds that many bytes.
typedef std::size_t (*AppDirectoryProvider)(std::uint8_t* buffer, std::size_t capacity);

void sql_storage_set_context_provider(AppDirectoryProvider provider);
}

namespace vx::storage {

inline constexpr std::size_t kAppDirectoryMaxBytes = 32768;
inline constexpr std::chrono::seconds kOperationTimeout{30};

StoreResult<std::string> read_app_directory();
StoreResult<std::filesystem::path> resolve_database_path();
// The 32 raw key bytes, built at run time from the key setting of the build.
StoreResult<std::string> load_database_key();
// Checks key material and wipes its whole buffer, whatever the outcome.
StoreResult<std::string> database_key_from_material(std::string& material);
StoreResult<StoreHandle> get_or_create_default_store();

// Tests: forget the registered provider and the cached directory.
void reset_sql_context_for_testing();

}  // namespace vx::storage
