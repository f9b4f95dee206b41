// Every compile request, inspection text or ss link list gives one answer
// (JSON) or one non-empty message; every compiled document passes the
// reference check (its names resolve and are defined once).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "config/compiler/compiler.h"
#include "config/compiler/reference_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!vx::is_valid_utf8(text)) return 0;
  vx::compiler::CompileResult<std::string> answer = std::string();
  switch (data[0] % 3) {
    case 0:
      answer = vx::compiler::compile_vpn_configuration(text);
      break;
    case 1:
      answer = vx::compiler::decode_shadowsocks_uris(text);
      break;
    default:
      answer = vx::compiler::inspect_remote_yaml(text);
      break;
  }
  if (answer.ok()) {
    if (!nlohmann::json::accept(answer.value())) std::abort();
    if (data[0] % 3 == 0) {
      auto yaml = nlohmann::json::parse(answer.value())["yaml"].get<std::string>();
      if (!vx::compiler::check_document_references(yaml).ok()) std::abort();
    }
  } else if (answer.error().message.empty()) {
    std::abort();
  }
  return 0;
}
