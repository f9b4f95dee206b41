#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/json_record.h"
#include "net/dns/dns.h"
#include "net/dns/dns_c_api.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/network.h"
#include "net/dns/internal/overseas.h"
#include "net/dns/internal/persisted_state.h"
#include "net/dns/internal/query.h"

namespace vx::dns {
namespace {

using Json = nlohmann::ordered_json;

// "{}" when the document cannot be written or its text would hold a NUL.
char* document(const Json& doc) {
  std::string text;
  try {
    text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    text = "{}";
  }
  if (text.find('\0') != std::string::npos) text = "{}";
  return ffi_into_c_string(text);
}

// The entries without an answer: a fault is swallowed.
template <typename Body>
void contained_void(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

Json address_array(const std::vector<std::string>& ips) {
  Json out = Json::array();
  for (const auto& ip : ips) out.push_back(ip);
  return out;
}

Json resolve_document(const DnsResolveOutcome& outcome) {
  Json doc;
  doc["ok"] = outcome.ok;
  if (outcome.ok) {
    Json result;
    result["ips"] = address_array(outcome.ips);
    result["fromCache"] = outcome.from_cache;
    if (outcome.server) result["server"] = *outcome.server;
    if (outcome.is_overseas) result["isOverseas"] = *outcome.is_overseas;
    doc["result"] = std::move(result);
  } else {
    doc["error"] = outcome.error;
    doc["errorType"] = outcome.error_type;
  }
  return doc;
}

Json cached_document(const CachedResolveOutcome& outcome) {
  Json doc;
  doc["ok"] = outcome.ok;
  doc["ips"] = address_array(outcome.ips);
  doc["fallback"] = outcome.fallback;
  if (outcome.error) doc["error"] = *outcome.error;
  if (outcome.is_overseas) doc["isOverseas"] = *outcome.is_overseas;
  return doc;
}

// The single-server query's answer.
struct DnsQueryResponse {
  bool ok = false;
  std::vector<std::string> ips;  // empty on failure
  std::optional<std::string> error;

  static DnsQueryResponse failure(std::string_view message) { return {false, {}, std::string(message)}; }
  Json document() const {
    Json doc;
    doc["ok"] = ok;
    doc["ips"] = address_array(ips);
    if (error) doc["error"] = *error;
    return doc;
  }
};

// One server's result in a batch's answer.
struct DnsBatchItem {
  const ServerQueryResult& result;
  Json document() const {
    Json item;
    item["server"] = result.server;
    item["ips"] = address_array(result.addresses);
    item["classification"] = result.classification;
    if (result.error) item["error"] = *result.error;
    if (result.latency_ms) item["latencyMs"] = *result.latency_ms;
    return item;
  }
};

// The batch's answer.
struct DnsBatchResponse {
  bool ok = false;
  std::vector<ServerQueryResult> results;  // in the order the servers finished; empty on failure
  std::optional<std::string> error;

  static DnsBatchResponse failure(std::string_view message) { return {false, {}, std::string(message)}; }
  Json document() const {
    Json doc;
    doc["ok"] = ok;
    Json items = Json::array();
    for (const auto& result : results) items.push_back(DnsBatchItem{result}.document());
    doc["results"] = std::move(items);
    if (error) doc["error"] = *error;
    return doc;
  }
};

// The classification's answer; no "ok" member.
struct OverseasDomainResponse {
  bool ready = false;
  std::optional<bool> is_overseas;  // while a rule set is loaded
  std::optional<std::string> error;
  Json document() const {
    Json doc;
    doc["ready"] = ready;
    if (is_overseas) doc["isOverseas"] = *is_overseas;
    if (error) doc["error"] = *error;
    return doc;
  }
};

Json overseas_route_document(const OverseasRouteResponse& response) {
  Json doc;
  doc["ok"] = response.ok;
  doc["ready"] = response.ready;
  if (response.reloaded) doc["reloaded"] = *response.reloaded;
  if (response.error) doc["error"] = *response.error;
  return doc;
}

std::string text_or_empty(const char* text) {
  auto read = read_c_string_arg(text);
  return read.ok() ? std::move(read).value() : std::string();
}

}  // namespace
}  // namespace vx::dns

using namespace vx::dns;
using vx::ffi_guard_or;
using vx::read_c_string_arg;

extern "C" char* api_client_dns_resolve_json(const char* domain, std::uint8_t use_cache, std::uint64_t cache_ttl_ms,
                                             std::uint8_t alternate_server_list, const char* server_override) {
  return ffi_guard_or(
      [&] {
        auto text = read_c_string_arg(domain);
        if (!text.ok()) {
          Json doc;
          doc["ok"] = false;
          doc["error"] = text.error().message;
          doc["errorType"] = "resolution_failed";
          return document(doc);
        }
        std::optional<std::string> override_server;
        if (auto server = read_c_string_arg(server_override); server.ok() && !server->empty()) {
          override_server = std::move(server).value();
        }
        return document(resolve_document(
            resolve_with_rounds(*text, use_cache != 0, cache_ttl_ms, alternate_server_list != 0, override_server)));
      },
      [] {
        Json doc;
        doc["ok"] = false;
        doc["result"] = nullptr;
        doc["errorType"] = "resolution_failed";
        doc["error"] = kEngineFaultMessage;
        return document(doc);
      },
      static_cast<char*>(nullptr));
}

extern "C" char* api_client_dns_resolve_with_cache_json(const char* domain, std::uint64_t cache_ttl_ms) {
  auto failed = [](std::string_view message) {
    Json doc;
    doc["ok"] = false;
    doc["ips"] = Json::array();
    doc["fallback"] = true;
    doc["error"] = message;
    return document(doc);
  };
  return ffi_guard_or(
      [&] {
        auto text = read_c_string_arg(domain);
        if (!text.ok()) return failed(text.error().message);
        return document(cached_document(resolve_with_backoff_and_cache(*text, cache_ttl_ms)));
      },
      [&] { return failed(kEngineFaultMessage); }, static_cast<char*>(nullptr));
}

extern "C" char* api_client_dns_query_ip_json(const char* server, const char* domain) {
  return ffi_guard_or(
      [&] {
        auto server_text = read_c_string_arg(server);
        if (!server_text.ok()) return document(DnsQueryResponse::failure(server_text.error().message).document());
        auto domain_text = read_c_string_arg(domain);
        if (!domain_text.ok()) return document(DnsQueryResponse::failure(domain_text.error().message).document());
        auto ips = query_ip(*server_text, *domain_text);
        if (!ips.ok()) return document(DnsQueryResponse::failure(ips.error().message).document());
        return document(DnsQueryResponse{true, std::move(ips).value(), std::nullopt}.document());
      },
      [] { return document(DnsQueryResponse::failure(kEngineFaultMessage).document()); }, static_cast<char*>(nullptr));
}

extern "C" char* api_client_dns_query_batch_json(const char* servers_json, const char* domain, std::uint32_t retries) {
  return ffi_guard_or(
      [&] {
        auto failed = [](std::string_view message) { return document(DnsBatchResponse::failure(message).document()); };
        auto servers_text = read_c_string_arg(servers_json);
        if (!servers_text.ok()) return failed(servers_text.error().message);
        auto domain_text = read_c_string_arg(domain);
        if (!domain_text.ok()) return failed(domain_text.error().message);
        auto servers = vx::json::read_json<std::vector<std::string>>(*servers_text);
        if (!servers.ok()) return failed("Invalid dnsServers json: " + servers.error().message);
        auto results = query_batch(*servers, *domain_text, retries);
        if (!results.ok()) return failed(results.error().message);
        return document(DnsBatchResponse{true, std::move(results).value(), std::nullopt}.document());
      },
      [] { return document(DnsBatchResponse::failure(kEngineFaultMessage).document()); }, static_cast<char*>(nullptr));
}

extern "C" char* api_client_dns_configure_overseas_route_json(const char* rule_set_path,
                                                              const char* residual_rules_json) {
  return ffi_guard_or(
      [&] {
        return document(overseas_route_document(
            configure_overseas_route(text_or_empty(rule_set_path), text_or_empty(residual_rules_json))));
      },
      [] {
        Json doc;
        doc["ok"] = false;
        doc["ready"] = overseas_route_ready();
        doc["error"] = kEngineFaultMessage;
        return document(doc);
      },
      static_cast<char*>(nullptr));
}

extern "C" char* api_client_dns_is_overseas_domain_json(const char* domain) {
  return ffi_guard_or(
      [&] {
        const std::string text = text_or_empty(domain);
        return document(OverseasDomainResponse{overseas_route_ready(), is_overseas_domain(text), std::nullopt}.document());
      },
      [] { return document(OverseasDomainResponse{false, std::nullopt, std::string(kEngineFaultMessage)}.document()); },
      static_cast<char*>(nullptr));
}

extern "C" void api_client_dns_clear_all() {
  contained_void([] { api_client_dns_reset_state(); });
}

extern "C" void api_client_dns_configure_state_path(const char* path) {
  contained_void([&] {
    auto text = read_c_string_arg(path);
    if (text.ok()) configure_state_path(*text);
  });
}

extern "C" char* api_client_network_probe() {
  return ffi_guard_or(
      [] {
        const auto probe = probe_network();
        Json doc;
        doc["type"] = probe.type;
        doc["isConnected"] = probe.is_connected;
        return document(doc);
      },
      []() -> char* { return nullptr; }, static_cast<char*>(nullptr));
}

extern "C" void* api_client_network_session_begin() {
  return ffi_guard_or([]() -> void* { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin_network_session())); },
                   []() -> void* { return nullptr; }, static_cast<void*>(nullptr));
}

extern "C" void api_client_network_session_end(void* session) {
  contained_void([&] { end_network_session(reinterpret_cast<std::uintptr_t>(session)); });
}

extern "C" char* api_client_network_changed(void* session, const char* type, std::uint8_t is_connected,
                                            const char* network_id) {
  return ffi_guard_or(
      [&]() -> char* {
        auto type_text = read_c_string_arg(type);
        auto id_text = read_c_string_arg(network_id);
        if (!type_text.ok() || !id_text.ok()) return nullptr;
        auto change = apply_network_change(reinterpret_cast<std::uintptr_t>(session),
                                           NetworkSnapshot{*type_text, is_connected != 0, *id_text});
        if (!change) return nullptr;
        Json doc;
        doc["type"] = change->snapshot.type;
        doc["isConnected"] = change->snapshot.is_connected;
        doc["networkId"] = change->snapshot.network_id;
        doc["networkVersion"] = change->network_version;
        doc["reconnected"] = change->reconnected;
        return document(doc);
      },
      []() -> char* { return nullptr; }, static_cast<char*>(nullptr));
}

extern "C" std::uint64_t api_client_network_version() {
  return ffi_guard_or([] { return current_network_version(); }, []() -> std::uint64_t { return 0; }, std::uint64_t{0});
}
