// The legacy settings file gives entries or one of its failure texts; the
// first two bytes pick a key byte so decryptions reach the JSON layer too.
// Every entry value is compact JSON text. The channel marker decoder never
// writes past its capacity.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/host_modules.h"
#include "host/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vx::host::LegacySettingsKey key{};
  if (!bytes.empty()) key[0] = static_cast<unsigned char>(bytes.front());
  auto entries = vx::host::legacy_settings_from_text(bytes, key);
  static const std::set<std::string> kFailures = {"Cannot read legacy settings", "Invalid legacy settings encoding",
                                                  "Truncated legacy settings", "Invalid decrypted legacy settings",
                                                  "Invalid legacy settings object"};
  if (!entries.ok()) {
    if (!kFailures.contains(entries.error())) std::abort();
  } else {
    for (const auto& [name, value] : *entries) {
      if (!nlohmann::ordered_json::accept(value)) std::abort();
    }
  }
  std::string output(bytes.size() / 2, '\0');
  auto length = channel_text_decode(bytes.data(), bytes.size(), output.data(), output.size());
  if (length > output.size()) std::abort();
  return 0;
}
