// The four payload entries of the account logic (the first byte picks one):
// exactly one of an answer or an error text comes back; an answer is one
// compact JSON object with its entry's members (doubles in the shortest form
// that reads back), an error a non-empty text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "account/user_info_ffi.h"
#include "common/json_writer.h"
#include "common/native_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using Entry = char* (*)(const char*, std::size_t, char**);
  struct Target {
    Entry entry;
    const char* member;  // every answer carries it (the reminder's error answer is the module's)
  };
  static const Target targets[] = {
      {&user_info_normalize_account_state, "isTimeDepleted"},
      {&user_info_classify_auth_error, "kind"},
      {&user_info_decide_restore_session, "action"},
      {&recharge_reminder_decide, nullptr},
  };
  const Target& target = targets[data[0] % 4];
  const char* payload = size > 1 ? reinterpret_cast<const char*>(data + 1) : nullptr;
  char* output = nullptr;
  char* error = target.entry(payload, size - 1, &output);
  if ((error == nullptr) == (output == nullptr)) std::abort();
  if (error != nullptr) {
    if (error[0] == '\0') std::abort();
  } else {
    const std::string text(output);
    const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!answer.is_object() || vx::json::compact_json(answer) != text) std::abort();
    if (target.member != nullptr && !answer.contains(target.member)) std::abort();
    if (target.member == nullptr && !answer.contains("bytes") && !answer.contains("disconnect") &&
        !(answer.contains("scheduleItems") && answer.contains("metrics"))) {
      std::abort();
    }
  }
  native_string_free(error);
  native_string_free(output);
  return 0;
}
