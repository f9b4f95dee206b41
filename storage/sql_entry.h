#pragma once
// The C entries of the encrypted SQL store: one command (query, execute or
// batch) answered later through a callback, and watched queries whose rows
// are delivered again after every write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/sql_records.h"

extern "C" {
// The result text is valid only during the call.
typedef void (*StoreResultCallback)(void* context, const char* json, std::size_t length);
// Called exactly once, when the store no longer needs the context.
typedef void (*StoreReleaseCallback)(void* context);

void sql_storage_command(const char* command, std::size_t length, void* context, StoreResultCallback on_result,
                         StoreReleaseCallback release);
std::uint64_t sql_storage_watch(const char* json, std::size_t length, void* context, StoreResultCallback deliver,
                                StoreReleaseCallback release);
void sql_storage_unwatch(std::uint64_t id);
}

namespace vx::storage {

inline constexpr std::size_t kCommandMaxBytes = 16u << 20;
inline constexpr std::size_t kBatchMaxStatements = 1024;
inline constexpr std::size_t kRequestMaxBytes = 16u << 20;
inline constexpr std::size_t kWatchRegistryLimit = 256;

enum class CommandKind { kQuery, kExecute, kBatch };

struct Command {
  CommandKind kind = CommandKind::kQuery;
  std::vector<Statement> statements;
};

// The whole command text: one Command and JSON white space only after it.
std::optional<Command> parse_command(std::string_view text);
// The checks shared by commands and watches; the first failure decides.
Result<void, StoreError> validate_statements(const std::vector<Statement>& statements);

}  // namespace vx::storage
