// The compiler's small entries beside the compile entry: the routing
// inspection of a remote document and the reading of ss:// links.
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "config/compiler/compiler.h"
#include "config/compiler/share_links.h"
#include "config/compiler/sources.h"

namespace vx::compiler {

// Runs the ordinary compile entry on a request that holds nothing but the remote text and smart
// mode, so the inspection comes from the same code path as a real compile. A compile error is
// handed on as it is, and a response without a routing part counts as an error too.
CompileResult<std::string> inspect_remote_yaml(std::string_view document_text) {
  Json remote = Json::object();
  remote["content"] = std::string(document_text);
  remote["inspectOnly"] = true;
  Json request = Json::object();
  request["remoteYaml"] = std::move(remote);
  request["proxyMode"] = "smart";
  auto response = compile_configuration(request);
  if (!response.ok()) return std::move(response).error();
  if (!response->routing) return compile_error_from_text("Native compiler returned no routing inspection");
  std::string out;
  out.reserve(128);
  write_routing_inspection(*response->routing, out);
  return out;
}

// Takes a JSON array of link texts and returns a JSON array of the same length and order: a link
// that parse_ss_uri refuses becomes null in its place, so callers can match results to links by
// index. Only malformed request JSON fails the whole call.
CompileResult<std::string> decode_shadowsocks_uris(std::string_view request_text) {
  vx::json::JsonReader reader(request_text, compiler_json_reader_options());
  std::vector<std::string> links;
  if (reader.begin_array()) {
    while (reader.next_element()) {
      std::string link;
      if (!reader.read_string(link)) break;
      links.push_back(std::move(link));
    }
  }
  // The loop also ends when reading fails, so finish() runs only on a reader that has not failed
  // yet, and the check below catches a failure from either stage.
  if (!reader.failed()) (void)reader.finish();
  if (reader.failed()) return compile_error_from_text(reader.error().text());

  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += ',';
    auto record = parse_ss_uri(links[i]);
    if (!record) {
      out += "null";
      continue;
    }
    out += "{\"server\":";
    vx::json::append_json_text(out, record->server);
    out += ",\"port\":";
    // The port is written as a bare number, or as null when the link has none.
    out += record->port ? std::to_string(*record->port) : "null";
    out += ",\"cipher\":";
    vx::json::append_json_text(out, record->cipher);
    out += ",\"password\":";
    vx::json::append_json_text(out, record->password);
    out += ",\"fragment\":";
    vx::json::append_json_text(out, record->fragment);
    out += ",\"plugin\":";
    if (record->plugin) {
      vx::json::append_json_text(out, *record->plugin);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace vx::compiler
