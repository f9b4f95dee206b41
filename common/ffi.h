#pragma once
// The native side's half of the C interface rules: reading text arguments,
// making native strings, guarding entries so no exception crosses the boundary.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "common/result.h"
#include "common/status_codes.h"

namespace vx {

// Fixed texts of the entry rules: one constant per role.
inline constexpr std::string_view kMissingResultPointer = "result pointer is missing";
inline constexpr std::string_view kNullArgumentPhrase = "pointer is null but its length is not zero";
inline constexpr std::string_view kInvalidUtf8Phrase = "is not valid UTF-8";
inline constexpr std::string_view kEntryFaultMessage = "native entry failed unexpectedly";

// The error value of the bridge's native operations: a plain message, or a
// wrapped error of a lower layer. Its display is a fixed label chosen by the
// kind followed at once by the message or the wrapped error's own text.
class NativeError {
 public:
  static NativeError message(std::string text) { return NativeError(Kind::kMessage, std::move(text)); }
  static NativeError wrapped(std::string inner_display) {
    return NativeError(Kind::kWrapped, std::move(inner_display));
  }

  bool is_message() const { return kind_ == Kind::kMessage; }
  const std::string& text() const { return text_; }

 private:
  enum class Kind { kMessage, kWrapped };
  NativeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The two labels tell the kinds apart in the one text that crosses: the
// compiler's Message errors travel as plain messages, its structured errors
// (a kind number and maybe a field path: a proxy field, an unsupported or
// unreadable document) as wrapped errors.
inline constexpr std::string_view kNativeErrorMessageLabel = "Error: ";
inline constexpr std::string_view kNativeErrorWrappedLabel = "Invalid configuration: ";
std::string native_error_display(const NativeError& error);

// Copies a native string result: ownership passes to the caller, who releases it
// with native_string_free. Every NUL byte of the text becomes the two characters
// backslash and zero, so the block holds no NUL before its terminator. A block
// that cannot be had throws std::bad_alloc, for the entry's guard to answer.
char* ffi_into_c_string(std::string_view text);

// Reads a (pointer, length) text argument as owned UTF-8 text, or the failure
// message that names the argument by its label.
Result<std::string> ffi_read_utf8_arg(const char* data, std::size_t len, std::string_view label);

struct FfiOutcome {
  RizavErrorCode status;
  std::string message;
};
inline FfiOutcome ffi_error_outcome(std::string message) {
  return FfiOutcome{RizavErrorCode::kInvalidArgument, std::move(message)};
}

// Writes a status through an optional out-parameter.
inline void ffi_set_status(std::uint32_t* status, RizavErrorCode code) {
  if (status != nullptr) *status = static_cast<std::uint32_t>(code);
}

using TextOperation = std::function<std::variant<std::string, NativeError>(const std::string&)>;

// How a failed operation's native error becomes the entry's message: its
// display (label and text), or its text alone for the entries whose callers
// take the message unchanged.
enum class FailureText { kDisplay, kTextOnly };

// Runs an entry that takes one text and returns one text or a native error;
// returns the entry's error message (a native string) or null on success.
char* ffi_run_text_entry(std::uint32_t* status, char** result, const char* data, std::size_t len,
                         std::string_view label, const TextOperation& operation,
                         FailureText failure_text = FailureText::kDisplay);

// The success envelope {"ok":true,"value":...} as a native string; NUL
// characters inside string values become blanks.
char* json_envelope_ok(const nlohmann::ordered_json& value);
// The success envelope of a text the caller has found to be UTF-8: what
// json_envelope_ok writes for it, without checking the text again.
char* json_envelope_ok_utf8_text(std::string_view text);
// The failure envelope {"ok":false,"error":message} as a native string.
char* json_envelope_error(std::string_view message);

// The value as compact JSON in a native string. Should the text hold a zero
// byte, the failure envelope with `fallback` instead, or null without one.
char* json_value_to_native_string(const nlohmann::ordered_json& value,
                                  std::optional<std::string_view> fallback = std::nullopt);

// The failure envelope's text itself, for callers inside the native side.
std::string envelope_error_text(std::string_view message);

// Reads a NUL-terminated UTF-8 argument as an owned copy; the failure's
// message is "null pointer" or "invalid utf8".
inline constexpr std::string_view kCStringNullPointer = "null pointer";
inline constexpr std::string_view kCStringInvalidUtf8 = "invalid utf8";
Result<std::string> read_c_string_arg(const char* text);

// An optional NUL-terminated argument: absent when null, not UTF-8, or empty
// after trimming Unicode white space.
std::optional<std::string> ffi_trimmed_c_str(const char* text);

// Runs `body` and turns any exception into the entry's own failure form, so a
// fault never unwinds into the module layer. `on_fault` builds that form.
template <typename Body, typename OnFault>
auto ffi_guard(Body&& body, OnFault&& on_fault) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    try {
      return on_fault();
    } catch (...) {
      // The failure form itself could not be built (out of memory): the
      // process cannot report anything sensible any more.
      std::terminate();
    }
  }
}

// ffi_guard for entries that have a null answer: a fault while building the
// failure form gives `null_answer` instead of ending the process.
template <typename Body, typename OnFault, typename Null>
auto ffi_guard_or(Body&& body, OnFault&& on_fault, Null null_answer) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    try {
      return on_fault();
    } catch (...) {
      return null_answer;
    }
  }
}

// Makes a native byte buffer holding a copy of the bytes; throws std::bad_alloc
// when the copy cannot be had.
NativeByteBuffer make_native_byte_buffer(std::string_view bytes);

// The module layer's owner of a native byte buffer, parameterised by the free
// function of the side that allocated it.
template <void (*Free)(std::uint8_t*, std::size_t, std::size_t)>
class OwnedNativeBuffer {
 public:
  OwnedNativeBuffer() = default;
  explicit OwnedNativeBuffer(NativeByteBuffer buffer) : buffer_(buffer) {}
  OwnedNativeBuffer(const OwnedNativeBuffer&) = delete;
  OwnedNativeBuffer& operator=(const OwnedNativeBuffer&) = delete;
  OwnedNativeBuffer(OwnedNativeBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, {})) {}
  OwnedNativeBuffer& operator=(OwnedNativeBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      buffer_ = std::exchange(other.buffer_, {});
    }
    return *this;
  }
  ~OwnedNativeBuffer() { reset(); }

  const std::uint8_t* data() const { return buffer_.data; }
  std::size_t size() const { return buffer_.len; }
  bool empty() const { return buffer_.data == nullptr || buffer_.len == 0; }
  std::string_view view() const {
    return buffer_.data == nullptr ? std::string_view()
                                   : std::string_view(reinterpret_cast<const char*>(buffer_.data), buffer_.len);
  }
  void reset() {
    if (buffer_.data != nullptr) Free(buffer_.data, buffer_.len, buffer_.capacity);
    buffer_ = {};
  }

 private:
  NativeByteBuffer buffer_{};
};

using ApiClientBuffer = OwnedNativeBuffer<api_client_bytes_free>;

// The module layer's owner of a native string result.
class OwnedNativeString {
 public:
  OwnedNativeString() = default;
  explicit OwnedNativeString(char* text) : text_(text) {}
  OwnedNativeString(const OwnedNativeString&) = delete;
  OwnedNativeString& operator=(const OwnedNativeString&) = delete;
  OwnedNativeString(OwnedNativeString&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  OwnedNativeString& operator=(OwnedNativeString&& other) noexcept {
    if (this != &other) {
      native_string_free(text_);
      text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
  }
  ~OwnedNativeString() { native_string_free(text_); }

  bool has_value() const { return text_ != nullptr; }
  std::string_view view() const { return text_ == nullptr ? std::string_view() : std::string_view(text_); }
  std::string str() const { return std::string(view()); }
  char** out() {
    native_string_free(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  char* text_ = nullptr;
};

}  // namespace vx
