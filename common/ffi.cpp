#include "common/ffi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/json_writer.h"
#include "common/utf8.h"

extern "C" void native_string_free(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

extern "C" void api_client_bytes_free(std::uint8_t* data, std::size_t /*len*/, std::size_t capacity) {
  // A buffer without capacity owns no block: its pointer may be a placeholder.
  if (data != nullptr && capacity != 0) std::free(data);
}

namespace vx {

std::string native_error_display(const NativeError& error) {
  std::string out(error.is_message() ? kNativeErrorMessageLabel : kNativeErrorWrappedLabel);
  out += error.text();
  return out;
}

namespace {

// The next NUL at or after `from`, or `end`.
const char* next_nul(const char* from, const char* end) {
  if (from == end) return end;
  const void* found = std::memchr(from, '\0', static_cast<std::size_t>(end - from));
  return found == nullptr ? end : static_cast<const char*>(found);
}

}  // namespace

char* ffi_into_c_string(std::string_view text) {
  // Results are often megabytes. They are copied a piece at a time, each
  // piece searched for NULs just before its copy, so the text is read from
  // memory once and the copy reads it from the cache; text without NULs is
  // one pass into one block. The first NUL found makes room for its escape
  // and every later one.
  //
  // The pieces stay below the size from which glibc copies with the string
  // move instruction: on some processors that instruction runs twenty times
  // slower when the destination lies less than 64 bytes past the source's
  // offset in its page, which two heap blocks of whole pages in a row give.
  // Its vector loop has no such case. The block starts on a cache line, so
  // a source that does too is never at such a distance.
  constexpr std::size_t kPiece = 2 * 1024;
  constexpr std::size_t kLine = 64;
  const char* from = text.data();
  const char* const end = from + text.size();
  std::size_t size = text.size() + 1;
  void* allocated = nullptr;
  // The C interface cannot report running out of memory.
  if (::posix_memalign(&allocated, kLine, size) != 0) std::abort();
  auto* block = static_cast<char*>(allocated);
  char* out = block;
  bool room_for_escapes = false;
  while (from != end) {
    const auto piece = std::min(kPiece, static_cast<std::size_t>(end - from));
    const auto* nul = static_cast<const char*>(std::memchr(from, '\0', piece));
    if (nul == nullptr) {
      std::memcpy(out, from, piece);
      out += piece;
      from += piece;
      continue;
    }
    if (!room_for_escapes) {
      std::size_t nuls = 0;
      for (const char* p = nul; p != end; p = next_nul(p + 1, end)) ++nuls;
      const auto used = static_cast<std::size_t>(out - block);
      size += nuls;
      block = static_cast<char*>(std::realloc(block, size));
      if (block == nullptr) std::abort();
      out = block + used;
      room_for_escapes = true;
    }
    std::memcpy(out, from, static_cast<std::size_t>(nul - from));
    out += nul - from;
    *out++ = '\\';
    *out++ = '0';
    from = nul + 1;
  }
  *out = '\0';
  return block;
}

Result<std::string> ffi_read_utf8_arg(const char* data, std::size_t len, std::string_view label) {
  if (data == nullptr) {
    if (len == 0) return std::string();
    return make_error("invalid_argument", std::string(label) + " " + std::string(kNullArgumentPhrase));
  }
  if (len == 0) return std::string();
  std::string_view bytes(data, len);
  if (auto fault = find_utf8_fault(bytes)) {
    return make_error("invalid_argument",
                      std::string(label) + " " + std::string(kInvalidUtf8Phrase) + ": " + fault->describe());
  }
  return std::string(bytes);
}

char* ffi_run_text_entry(std::uint32_t* status, char** result, const char* data, std::size_t len,
                         std::string_view label, const TextOperation& operation, FailureText failure_text) {
  if (result != nullptr) *result = nullptr;
  if (result == nullptr) {
    ffi_set_status(status, RizavErrorCode::kInvalidArgument);
    return ffi_into_c_string(kMissingResultPointer);
  }
  auto fail = [&](RizavErrorCode code, std::string_view message) {
    native_string_free(*result);
    *result = nullptr;
    ffi_set_status(status, code);
    return ffi_into_c_string(message);
  };
  return ffi_guard(
      [&]() -> char* {
        auto text = ffi_read_utf8_arg(data, len, label);
        if (!text.ok()) return fail(RizavErrorCode::kInvalidArgument, text.error().message);
        auto outcome = operation(text.value());
        if (auto* error = std::get_if<NativeError>(&outcome)) {
          return fail(RizavErrorCode::kInvalidConfig,
                      failure_text == FailureText::kDisplay ? native_error_display(*error) : error->text());
        }
        *result = ffi_into_c_string(std::get<std::string>(outcome));
        ffi_set_status(status, RizavErrorCode::kNone);
        return nullptr;
      },
      [&]() -> char* { return fail(RizavErrorCode::kInternal, kEntryFaultMessage); });
}

namespace {

void blank_nul_characters(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
  } else if (value.is_structured()) {
    for (auto& item : value) blank_nul_characters(item);
  }
}

}  // namespace

std::string envelope_ok_text(const nlohmann::ordered_json& value) {
  // A text, the value of most entries and often megabytes (a whole file),
  // goes through the project's string writer, which copies runs of plain
  // bytes at once where the library's writer appends a byte at a time. For
  // UTF-8 both write the same escapes, so the text is the same.
  if (value.is_string() && !find_utf8_fault(value.get_ref<const std::string&>())) {
    const auto& text = value.get_ref<const std::string&>();
    std::string out = R"({"ok":true,"value":)";
    out.reserve(out.size() + text.size() + 3);
    if (text.find('\0') == std::string::npos) {
      json::append_json_string(out, text);
    } else {
      std::string blanked = text;
      std::replace(blanked.begin(), blanked.end(), '\0', ' ');
      json::append_json_string(out, blanked);
    }
    out.push_back('}');
    return out;
  }
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = true;
  envelope["value"] = value;
  blank_nul_characters(envelope["value"]);
  // Replacement keeps invalid UTF-8 from throwing out of the writer.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string envelope_error_text(std::string_view message) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = false;
  envelope["error"] = std::string(message);
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

char* json_envelope_ok(const nlohmann::ordered_json& value) { return ffi_into_c_string(envelope_ok_text(value)); }

char* json_envelope_error(std::string_view message) { return ffi_into_c_string(envelope_error_text(message)); }

char* json_value_to_native_string(const nlohmann::ordered_json& value, std::optional<std::string_view> fallback) {
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.find('\0') != std::string::npos) {
    return fallback ? ffi_into_c_string(envelope_error_text(*fallback)) : nullptr;
  }
  return ffi_into_c_string(text);
}

Result<std::string> read_c_string_arg(const char* text) {
  if (text == nullptr) return make_error("invalid_argument", std::string(kCStringNullPointer));
  std::string_view bytes(text);
  if (!is_valid_utf8(bytes)) return make_error("invalid_argument", std::string(kCStringInvalidUtf8));
  return std::string(bytes);
}

std::optional<std::string> ffi_trimmed_c_str(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view bytes(text);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto trimmed = trim_unicode_white_space(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

NativeByteBuffer make_native_byte_buffer(std::string_view bytes) {
  NativeByteBuffer buffer{};
  if (bytes.empty()) return buffer;
  buffer.data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (buffer.data == nullptr) std::abort();
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  buffer.len = bytes.size();
  buffer.capacity = bytes.size();
  return buffer;
}

}  // namespace vx
