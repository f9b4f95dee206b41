// Evaluator on parsed programs: each program runs over a small proxy-like
// mapping and gives a value or one message, within bounded time and memory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/expr/override_expr.h"
#include "config/expr/yaml_text.h"

namespace {

vx::expr::YamlValue sample_proxy() {
  using vx::expr::YamlValue;
  YamlValue p = YamlValue::mapping();
  p.insert("name", YamlValue::string("HK 01 香港"));
  p.insert("type", YamlValue::string("ss"));
  p.insert("port", YamlValue::integer(8388));
  p.insert("udp", YamlValue::boolean(true));
  p.insert("ratio", YamlValue::floating(1.5));
  p.insert("alpn", YamlValue::sequence({YamlValue::string("h2"), YamlValue::string("http/1.1")}));
  p.insert("opts", YamlValue::mapping({{YamlValue::string("mode"), YamlValue::string("tls")},
                                       {YamlValue::string("n"), YamlValue::integer(-3)}}));
  p.insert("list", YamlValue::tagged("!provider-string-slice",
                                     YamlValue::sequence({YamlValue::string("a"), YamlValue::string("b")})));
  p.insert("tag", YamlValue::tagged("!x", YamlValue::null()));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto program = vx::expr::parse_override_program(text);
  if (!program.ok()) return 0;
  vx::expr::YamlValue value = sample_proxy();
  auto status = vx::expr::apply_override_program(*program, value);
  if (!status.ok()) {
    if (status.error().message.empty()) std::abort();
    return 0;
  }
  // The result must be writable as text or refuse with a message.
  auto text_out = vx::expr::value_text(value);
  if (!text_out.ok() && text_out.error().message.empty()) std::abort();
  return 0;
}
