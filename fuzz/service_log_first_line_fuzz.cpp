// The first line of a desktop service log as the archive reads it: every
// input names no session or one version-4 id in lower case, and only a line
// whose record really is a version-1 service record does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_reader.h"
#include "common/uuid.h"
#include "diagnostics/service/source_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto id = vx::diagnostics::service_log_session_id(line);
  if (!id) return 0;
  if (id->size() != 36 || !vx::is_hyphenated_uuid(*id) || (*id)[14] != '4') std::abort();
  for (char c : *id) {
    if (c >= 'A' && c <= 'F') std::abort();
  }
  auto parsed = vx::json::parse_json_document(line);
  if (!parsed.ok() || !parsed->is_object()) std::abort();
  const auto& record = *parsed;
  const auto version = record.find("schemaVersion");
  const auto component = record.find("component");
  const auto session = record.find("processSessionId");
  if (version == record.end() || !version->is_number_integer() || *version != 1 || component == record.end() ||
      *component != "rizav_service" || session == record.end() || !session->is_string()) {
    std::abort();
  }
  auto named = vx::parse_uuid(session->get<std::string>());
  if (!named.ok() || vx::format_uuid(*named) != *id) std::abort();
  return 0;
}
