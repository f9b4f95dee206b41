// The request document read from text and from a value: one record or one
// message; a text message carries a position inside the text, a value message
// none; reading is deterministic; a document the text reader accepts is
// accepted from its value too, with the same members.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "api/client/options.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const vx::api::client::JsonRpcRequestOptions& a, const vx::api::client::JsonRpcRequestOptions& b) {
  return a.url == b.url && a.method == b.method && a.params == b.params && a.base_params == b.base_params &&
         a.request_id == b.request_id && a.retry == b.retry && a.client_overrides == b.client_overrides &&
         a.transport == b.transport && a.request_class == b.request_class && a.timeout_ms == b.timeout_ms &&
         a.dns.network_version == b.dns.network_version && a.dns.dns_candidates == b.dns.dns_candidates &&
         a.dns.skip_dns_resolve == b.dns.skip_dns_resolve;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = vx::api::client::parse_jsonrpc_request_options(text);
  auto second = vx::api::client::parse_jsonrpc_request_options(text);
  check(first.ok() == second.ok());
  if (!first.ok()) {
    check(first.error().code == "invalid_argument");
    check(first.error().message == second.error().message);
    static const std::regex position(".+ at line ([0-9]+) column ([0-9]+)$", std::regex::extended);
    std::smatch m;
    const std::string& message = first.error().message;
    check(std::regex_match(message, m, position));
    check(std::stoull(m[1]) >= 1);
  } else {
    check(same(first.value(), second.value()));
    check(first.value().params.is_object());
  }

  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto from_value = vx::api::client::read_request_options_value(value);
  if (!from_value.ok()) {
    check(!from_value.error().message.empty());
    check(from_value.error().code == "invalid_argument");
  }
  if (first.ok()) {
    check(from_value.ok());
    check(same(first.value(), from_value.value()));
  }
  return 0;
}
