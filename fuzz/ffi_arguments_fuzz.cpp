// Arguments of any bytes either read back unchanged or fail with a message;
// results never hold a NUL before their terminator. A text's envelope is the
// JSON library's text of it (NULs as blanks, bad UTF-8 replaced), also when
// its caller has checked it, and reads back as the text; its UTF-16 is the
// lenient conversion's when it is UTF-8, and none when it is not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/envelope_reader.h"
#include "common/ffi.h"
#include "common/utf8.h"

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

  const std::string text(bytes, size);
  std::string blanked = text;
  for (char& c : blanked) c = c == '\0' ? ' ' : c;
  const nlohmann::ordered_json expected = {{"ok", true}, {"value", blanked}};
  vx::OwnedNativeString written(vx::json_envelope_ok(text));
  if (written.view() != expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) std::abort();
  std::u16string units(size, u'\0');
  const auto converted = vx::utf8_to_utf16_valid(text, units.data());
  if (vx::is_valid_utf8(text)) {
    vx::OwnedNativeString checked(vx::json_envelope_ok_utf8_text(text));
    if (checked.view() != written.view()) std::abort();
    auto read = vx::parseFfiResultJson(written.view(), "fallback");
    if (!read.ok || read.value != blanked) std::abort();
    if (!converted || units.substr(0, *converted) != vx::utf8_to_utf16_lenient(text)) std::abort();
  } else if (converted) {
    std::abort();
  }
  return 0;
}
