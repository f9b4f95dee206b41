#include "common/ffi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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

// A block of `size` bytes on a cache line. A heap block starts 16 bytes into
// its page when the block before it is whole pages, and glibc's copy of a few
// hundred KiB runs about ten times slower on some processors when the
// destination lies less than 64 bytes past the source's offset in its page.
// A block that cannot be had throws, like any allocation: the entry's guard
// answers with its fault form and the program goes on.
char* native_block(std::size_t size) {
  constexpr std::size_t kLine = 64;
  void* block = nullptr;
  if (::posix_memalign(&block, kLine, size) != 0) throw std::bad_alloc();
  return static_cast<char*>(block);
}

}  // namespace

char* ffi_into_c_string(std::string_view text) {
  const char* from = text.data();
  const char* const end = from + text.size();
  const auto next_nul = [end](const char* at) {
    const void* found = at == end ? nullptr : std::memchr(at, '\0', static_cast<std::size_t>(end - at));
    return found == nullptr ? end : static_cast<const char*>(found);
  };
  const char* nul = next_nul(from);
  if (nul == end) {
    char* block = native_block(text.size() + 1);
    if (!text.empty()) std::memcpy(block, from, text.size());
    block[text.size()] = '\0';
    return block;
  }
  // Each NUL takes one byte more as its escape.
  std::size_t nuls = 0;
  for (const char* at = nul; at != end; at = next_nul(at + 1)) ++nuls;
  char* const block = native_block(text.size() + nuls + 1);
  char* out = block;
  for (; nul != end; nul = next_nul(from)) {
    std::memcpy(out, from, static_cast<std::size_t>(nul - from));
    out += nul - from;
    *out++ = '\\';
    *out++ = '0';
    from = nul + 1;
  }
  std::memcpy(out, from, static_cast<std::size_t>(end - from));
  out[end - from] = '\0';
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

namespace {

// A native string written where it is handed out: a text of megabytes
// (a whole file) is not built in one block and copied into another.
class NativeTextBlock {
 public:
  explicit NativeTextBlock(std::size_t capacity) { grow(capacity); }
  ~NativeTextBlock() { std::free(block_); }
  NativeTextBlock(const NativeTextBlock&) = delete;
  NativeTextBlock& operator=(const NativeTextBlock&) = delete;

  // Room for `more` bytes past the end (and the terminator); the end.
  char* room(std::size_t more) {
    if (size_ + more >= capacity_) grow(std::max(capacity_ + capacity_ / 2, size_ + more + 1));
    return block_ + size_;
  }
  void set_end(const char* end) { size_ = static_cast<std::size_t>(end - block_); }
  void append(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  char* release() {
    block_[size_] = '\0';
    // Given back what the text did not use (in place for a block this large).
    if (char* fitted = static_cast<char*>(std::realloc(block_, size_ + 1))) block_ = fitted;
    return std::exchange(block_, nullptr);
  }

 private:
  void grow(std::size_t capacity) {
    auto* grown = static_cast<char*>(std::realloc(block_, capacity));
    if (grown == nullptr) throw std::bad_alloc();  // the block held so far goes with the object
    block_ = grown;
    capacity_ = capacity;
  }

  char* block_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The success envelope of a text value, written by the project's string
// writer (runs of plain bytes copied at once, where the library's writer
// appends a byte at a time), with `check_utf8` in the same pass that checks
// the text is UTF-8; null when it is not. For UTF-8 both writers write the
// same escapes.
char* text_envelope(std::string_view text, bool check_utf8) {
  constexpr std::string_view kHead = R"({"ok":true,"value":")";
  constexpr std::string_view kTail = R"("})";
  NativeTextBlock block(kHead.size() + text.size() + text.size() / 32 +
                        json::json_string_bound(json::kJsonPieceBytes + 3) + kTail.size());
  block.append(kHead);
  if (!json::put_json_chars_in_pieces(block, text, true, check_utf8)) return nullptr;
  block.append(kTail);
  return block.release();
}

}  // namespace

char* json_envelope_ok_utf8_text(std::string_view text) { return text_envelope(text, false); }

char* json_envelope_ok(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    if (char* text = text_envelope(value.get_ref<const std::string&>(), true)) return text;
  }
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = true;
  envelope["value"] = value;
  blank_nul_characters(envelope["value"]);
  // Replacement keeps invalid UTF-8 from throwing out of the writer.
  return ffi_into_c_string(envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string envelope_error_text(std::string_view message) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = false;
  envelope["error"] = std::string(message);
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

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
  if (buffer.data == nullptr) throw std::bad_alloc();
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  buffer.len = bytes.size();
  buffer.capacity = bytes.size();
  return buffer;
}

}  // namespace vx
