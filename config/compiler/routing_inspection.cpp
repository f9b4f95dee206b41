/*
 * Appends a routing inspection to a string as one JSON object, written piece by piece in a fixed
 * member order without building a JSON tree. Strings go through the shared JSON text writer, while
 * punctuation, numbers and booleans are added directly. Absent optional values become null, so
 * every key is present whatever the inspection holds.
 */
#include <string>

#include "common/json_writer.h"
#include "config/compiler/compiler.h"
#include "config/compiler/share_links.h"
#include "config/compiler/sources.h"

namespace vx::compiler {
namespace {

// Keeps absent and empty apart: a missing value gives a bare null, an empty string is still
// written as a string.
void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    vx::json::append_json_text(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// `out` is only added to, never cleared, so the caller can place the object inside a larger text.
void write_routing_inspection(const RoutingInspection& inspection, std::string& out) {
  out += "{\"digest\":";
  vx::json::append_json_text(out, inspection.digest);
  out += ",\"defaultTarget\":";
  append_optional_string(out, inspection.default_target);
  out += ",\"proxies\":[";
  for (std::size_t i = 0; i < inspection.proxies.size(); ++i) {
    const auto& proxy = inspection.proxies[i];
    // The comma goes before every entry but the first, so an empty list gives [] and no comma
    // trails.
    if (i > 0) out += ',';
    out += "{\"name\":";
    vx::json::append_json_text(out, proxy.name);
    out += ",\"server\":";
    append_optional_string(out, proxy.server);
    out += ",\"port\":";
    // An unquoted number: a port of 443 gives "port":443, a missing one "port":null.
    out += proxy.port ? std::to_string(*proxy.port) : "null";
    out += '}';
  }
  out += "],\"groups\":[";
  for (std::size_t i = 0; i < inspection.groups.size(); ++i) {
    const auto& group = inspection.groups[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    vx::json::append_json_text(out, group.name);
    out += ",\"type\":";
    vx::json::append_json_text(out, group.type);
    out += ",\"members\":[";
    for (std::size_t m = 0; m < group.members.size(); ++m) {
      if (m > 0) out += ',';
      vx::json::append_json_text(out, group.members[m]);
    }
    out += "],\"visible\":";
    out += group.visible ? "true" : "false";
    out += '}';
  }
  out += "],\"resources\":[";
  for (std::size_t i = 0; i < inspection.resources.size(); ++i) {
    const auto& resource = inspection.resources[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    vx::json::append_json_text(out, resource.name);
    out += ",\"url\":";
    vx::json::append_json_text(out, resource.url);
    out += ",\"behavior\":";
    vx::json::append_json_text(out, resource.behavior);
    out += ",\"format\":";
    vx::json::append_json_text(out, resource.format);
    out += ",\"proxy\":";
    vx::json::append_json_text(out, resource.proxy);
    out += ",\"interval\":";
    out += std::to_string(resource.interval);
    out += ",\"expiresAt\":";
    append_optional_string(out, resource.expires_at);
    out += ",\"etag\":";
    append_optional_string(out, resource.etag);
    out += '}';
  }
  out += "],\"selections\":{";
  // Selections are walked as key and value pairs without an index, so this flag decides on the
  // comma; with no selections the result is {}.
  bool first = true;
  for (const auto& [key, value] : inspection.selections) {
    if (!first) out += ',';
    first = false;
    vx::json::append_json_text(out, key);
    out += ':';
    vx::json::append_json_text(out, value);
  }
  out += "},\"diagnostics\":[";
  for (std::size_t i = 0; i < inspection.diagnostics.size(); ++i) {
    if (i > 0) out += ',';
    vx::json::append_json_text(out, inspection.diagnostics[i]);
  }
  out += "]}";
}

}  // namespace vx::compiler
