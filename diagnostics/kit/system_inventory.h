#pragma once
// The system inventory: installed applications (stream 1: the registry's
// Uninstall keys and the package manager) and services (stream 2: the service
// manager's services and, for up to 128, their configuration) as JSON lines
// handed to the caller's sink. Every call enumerates afresh within a time
// budget of at most 5 s and per-stream line and byte limits; each stream ends
// with a summary saying how complete it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

extern "C" {
typedef int (*InventoryRecordSink)(void* context, int stream, const std::uint8_t* line, std::size_t length);
// 0 both streams complete; 1 partial, timed out, refused by the sink or a
// fault; -1 a null sink (nothing written). Runs on the caller's thread.
std::int32_t system_inventory_provider(InventoryRecordSink sink, void* context, std::uint32_t budget_ms);
}

namespace vx::diagnostics::kit {

// Where the inventory looks; empty members mean the machine's own.
struct InventorySources {
  std::filesystem::path dpkg_status;        // /var/lib/dpkg/status
  std::filesystem::path service_state_dir;  // the service manager's state folder
  // The service configuration step's own budget from its start.
  std::chrono::milliseconds config_budget{500};
};
void set_inventory_sources(InventorySources sources);

// At most 512 bytes of well-formed UTF-8 without control characters
// (U+0020..U+007E, U+00A0..U+D7FF, U+E000..U+10FFFF); empty passes.
bool check_inventory_text(std::string_view text);

}  // namespace vx::diagnostics::kit
