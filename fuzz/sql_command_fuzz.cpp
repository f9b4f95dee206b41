// The SQL store's command reader: any input gives one command or none, never
// a crash; a command's statement count matches its kind; every real value
// read is written back in a form that reads to the same double.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/sql_entry.h"
#include "storage/sql_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = vx::storage::parse_command(text);
  if (command) {
    if (command->kind != vx::storage::CommandKind::kBatch && command->statements.size() != 1) std::abort();
    (void)vx::storage::validate_statements(command->statements);
    for (const auto& statement : command->statements) {
      for (const auto& value : statement.params) {
        std::string out;
        vx::storage::append_sql_value(out, value);
        if (value.type != vx::storage::SqlValue::Type::kReal) continue;
        std::string number;
        vx::storage::append_real(number, value.real);
        if (std::strtod(number.c_str(), nullptr) != value.real) std::abort();
      }
    }
  }
  (void)vx::storage::parse_statement_document(text);
  return 0;
}
