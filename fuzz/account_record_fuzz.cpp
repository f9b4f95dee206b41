// The account reader: any bytes give a record or one message, never a crash.
// A record written back reads again into the same record, members and
// number classes unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/internal/account_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = vx::account::read_user_info_text(text);
  if (!record.ok()) {
    if (record.error().message.empty() || record.error().code != "invalid_result") std::abort();
    return 0;
  }
  const auto written = vx::account::write_user_info(*record);
  auto again = vx::account::read_user_info(written);
  if (!again.ok()) std::abort();
  if (vx::account::write_user_info(*again).dump() != written.dump()) std::abort();
  if (again->extra.size() != record->extra.size()) std::abort();
  return 0;
}
