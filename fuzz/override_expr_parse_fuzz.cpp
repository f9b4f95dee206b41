// Lexer and parser of override-expr texts: every input gives statements or
// exactly one message, in bounded time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/expr_syntax/syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = vx::expr::tokenize_override_expr(text);
  if (!tokens.ok()) {
    if (tokens.error().message.empty()) std::abort();
    return 0;
  }
  auto program = vx::expr::parse_override_expr(*tokens);
  if (!program.ok() && program.error().message.empty()) std::abort();
  if (program.ok() && program->empty()) std::abort();
  return 0;
}
