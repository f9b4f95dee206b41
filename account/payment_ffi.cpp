#include "account/payment_ffi.h"

#include <cstring>

#include "account/internal/payment_server.h"
#include "account/internal/purchase_command.h"
#include "common/ffi.h"

namespace {

constexpr std::string_view kMissingOutput = "recovery command output pointer is missing";
constexpr std::string_view kInputLabel = "recovery command";
constexpr std::string_view kCommandFault = "recovery command failed unexpectedly";
constexpr std::int32_t kInvalidArgument = 1;
constexpr std::int32_t kInternal = 12;

void set_status(std::int32_t* status, std::int32_t value) {
  if (status != nullptr) *status = value;
}

}  // namespace

extern "C" std::int32_t payment_start_html_server(const char* html, HtmlServerStartResult* result) {
  return vx::ffi_guard(
      [&]() -> std::int32_t {
        if (result == nullptr) return -1;
        vx::account::PageStart start = vx::account::start_page_server(html);
        result->port = start.code == 0 ? start.port : 0;
        std::memcpy(result->message, start.message.data(), start.message.size());
        result->message[start.message.size()] = '\0';
        return start.code;
      },
      []() -> std::int32_t { return -9; });
}

extern "C" const char* payment_server_error_text(std::int32_t code) {
  return vx::ffi_guard([&] { return vx::account::page_start_code_text(code); },
                       []() -> const char* { return "payment server error text unavailable"; });
}

extern "C" std::int32_t payment_html_server_outcome(std::int32_t port) {
  return vx::ffi_guard([&] { return vx::account::page_server_outcome(port); },
                       [] { return vx::account::kNoPageServer; });
}

extern "C" std::int32_t payment_html_server_page_path(std::int32_t port, char* buffer, std::size_t capacity) {
  return vx::ffi_guard(
      [&]() -> std::int32_t {
        auto path = vx::account::page_server_path(port);
        if (!path || buffer == nullptr || capacity <= path->size()) return -1;
        std::memcpy(buffer, path->c_str(), path->size() + 1);
        return 0;
      },
      []() -> std::int32_t { return -1; });
}

extern "C" char* payment_recovery_command(const char* input, std::size_t length, char** output, std::int32_t* status) {
  if (output == nullptr) {
    set_status(status, kInvalidArgument);
    return vx::ffi_into_c_string(kMissingOutput);
  }
  *output = nullptr;
  auto fail = [&](std::int32_t code, std::string_view message) {
    native_string_free(*output);
    *output = nullptr;
    set_status(status, code);
    return vx::ffi_into_c_string(message);
  };
  return vx::ffi_guard(
      [&]() -> char* {
        auto text = vx::ffi_read_utf8_arg(input, length, kInputLabel);
        if (!text.ok()) return fail(kInvalidArgument, text.error().message);
        auto answer = vx::account::run_recovery_command(*text);
        if (!answer.ok()) {
          const auto& fault = answer.error();
          if (fault.message.empty()) {
            set_status(status, 0);
            return nullptr;
          }
          return fail(fault.kind == vx::account::FaultKind::kInternal ? kInternal : kInvalidArgument, fault.message);
        }
        *output = vx::ffi_into_c_string(*answer);
        set_status(status, 0);
        return nullptr;
      },
      [&]() -> char* { return fail(kInternal, kCommandFault); });
}
