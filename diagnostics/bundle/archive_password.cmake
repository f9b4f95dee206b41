# Writes the archive password as two byte arrays, the text XOR a mask and the
# mask, so the text itself never appears in the program file. The mask is a
# SHA-256 chain seeded by the text, so the file only changes with the setting.
function(vantorix_masked_archive_password password output)
  if(password STREQUAL "")
    message(FATAL_ERROR "VANTORIX_DIAGNOSTICS_ARCHIVE_PASSWORD must not be empty")
  endif()
  string(HEX "${password}" text_hex)
  string(LENGTH "${text_hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  set(mask_hex "")
  set(seed "vantorix-archive-password-mask:${password}")
  string(LENGTH "${mask_hex}" mask_length)
  while(mask_length LESS hex_length)
    string(SHA256 seed "${seed}")
    string(APPEND mask_hex "${seed}")
    string(LENGTH "${mask_hex}" mask_length)
  endwhile()
  set(masked "")
  set(mask "")
  math(EXPR last "${byte_count} - 1")
  foreach(i RANGE 0 ${last})
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${text_hex}" ${at} 2 text_byte)
    string(SUBSTRING "${mask_hex}" ${at} 2 mask_byte)
    math(EXPR value "0x${text_byte} ^ 0x${mask_byte}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND masked "${value},")
    string(APPEND mask "0x${mask_byte},")
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Generated from VANTORIX_DIAGNOSTICS_ARCHIVE_PASSWORD; do not edit.
#include <cstddef>
namespace vx::diagnostics::bundle {
namespace {
constexpr std::size_t kArchivePasswordLength = ${byte_count};
volatile const unsigned char kMaskedArchivePassword[] = {${masked}};
volatile const unsigned char kArchivePasswordMask[] = {${mask}};
}  // namespace
}  // namespace vx::diagnostics::bundle
" @ONLY)
endfunction()
