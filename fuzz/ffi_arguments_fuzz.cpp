// Arguments of any bytes either read back unchanged or fail with a message;
// results never hold a NUL before their terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  auto arg = vx::ffi_read_utf8_arg(bytes, size, "arg");
  if (arg.ok() && (arg->size() != size || std::memcmp(arg->data(), bytes, size) != 0)) std::abort();
  if (!arg.ok() && arg.error().message.empty()) std::abort();
  char* s = vx::ffi_into_c_string(std::string_view(bytes, size));
  std::size_t nuls = 0;
  for (std::size_t i = 0; i < size; ++i) nuls += bytes[i] == '\0';
  if (std::strlen(s) != size + nuls) std::abort();
  native_string_free(s);
  return 0;
}
