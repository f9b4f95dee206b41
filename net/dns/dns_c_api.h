#pragma once
// The fourteen C entries of the DNS engine. Texts are NUL-terminated UTF-8
// owned by the caller; JSON answers are native strings released with
// native_string_free; booleans are one byte, 0 or 1. Every entry contains
// its own faults (see net/dns/README.md for the answers after a fault).

#include <cstdint>

#include "common/native_string.h"

extern "C" {

char* api_client_dns_resolve_json(const char* domain, std::uint8_t use_cache, std::uint64_t cache_ttl_ms,
                                  std::uint8_t alternate_server_list, const char* server_override);
char* api_client_dns_resolve_with_cache_json(const char* domain, std::uint64_t cache_ttl_ms);
char* api_client_dns_query_ip_json(const char* server, const char* domain);
char* api_client_dns_query_batch_json(const char* servers_json, const char* domain, std::uint32_t retries);
char* api_client_dns_configure_overseas_route_json(const char* rule_set_path, const char* residual_rules_json);
char* api_client_dns_is_overseas_domain_json(const char* domain);
void api_client_dns_clear_all();
void api_client_dns_configure_state_path(const char* path);
char* api_client_network_probe();
void* api_client_network_session_begin();
void api_client_network_session_end(void* session);
char* api_client_network_changed(void* session, const char* type, std::uint8_t is_connected, const char* network_id);
std::uint64_t api_client_network_version();
// api_client_bytes_free is declared in common/native_string.h.

}  // extern "C"
