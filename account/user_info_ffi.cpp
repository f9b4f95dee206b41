// The synchronous entries of the account logic: one shared procedure around
// each entry's work.

#include "account/user_info_ffi.h"

#include "account/internal/account_entries.h"
#include "account/internal/account_state.h"
#include "account/internal/reminder.h"
#include "account/internal/session_decisions.h"
#include "common/ffi.h"

namespace vx::account {

char* run_json_entry(const char* payload, std::size_t length, char** output, const EntryTexts& texts,
                     const JsonWork& work) {
  if (output == nullptr) return ffi_guard_or([&] { return ffi_into_c_string(texts.null_output); },
                                             [] { return static_cast<char*>(nullptr); }, nullptr);
  *output = nullptr;
  return ffi_guard_or(
      [&]() -> char* {
        auto text = ffi_read_utf8_arg(payload, length, "payload");
        if (!text.ok()) return ffi_into_c_string(text.error().message);
        auto answer = work(*text);
        if (!answer.ok()) return ffi_into_c_string(answer.error().message);
        *output = ffi_into_c_string(*answer);
        return nullptr;
      },
      [&] {
        native_string_free(*output);
        *output = nullptr;
        return ffi_into_c_string(texts.fault);
      },
      nullptr);
}

}  // namespace vx::account

using vx::account::run_json_entry;

extern "C" char* user_info_normalize_account_state(const char* payload, std::size_t length, char** output) {
  return run_json_entry(payload, length, output, vx::account::kUserInfoEntryTexts,
                        &vx::account::normalize_account_state_payload);
}

extern "C" char* user_info_classify_auth_error(const char* payload, std::size_t length, char** output) {
  return run_json_entry(payload, length, output, vx::account::kUserInfoEntryTexts,
                        &vx::account::classify_auth_error_payload);
}

extern "C" char* user_info_decide_restore_session(const char* payload, std::size_t length, char** output) {
  return run_json_entry(payload, length, output, vx::account::kUserInfoEntryTexts,
                        &vx::account::decide_restore_session_payload);
}

extern "C" char* recharge_reminder_decide(const char* payload, std::size_t length, char** output) {
  return run_json_entry(payload, length, output, vx::account::kReminderEntryTexts,
                        &vx::account::recharge_reminder_payload);
}
