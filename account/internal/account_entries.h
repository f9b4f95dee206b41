#pragma once
// What the account entries share: their fixed texts, the procedure of the
// synchronous entries, the account method's name.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::account {

struct EntryTexts {
  std::string_view null_output;  // the output location is missing
  std::string_view fault;        // a fault was caught inside the entry
};

// The user-info entries, synchronous and fetch alike.
inline constexpr EntryTexts kUserInfoEntryTexts{"user-info output pointer is null", "user-info native entry failed"};
inline constexpr EntryTexts kReminderEntryTexts{"recharge reminder output pointer is null",
                                                "recharge reminder decision failed"};

// The JSON-RPC method of the account fetch, also written as "method" in the
// contract failure; the test stub answers the same name.
inline constexpr std::string_view kAccountMethod = "user.getUserInfo";

using JsonWork = std::function<Result<std::string>(std::string_view payload)>;

// (payload, length, output) -> error or null: the output cleared first, the
// payload read as UTF-8 text "payload", the work's answer handed out or its
// error returned, a fault caught into `texts.fault`.
char* run_json_entry(const char* payload, std::size_t length, char** output, const EntryTexts& texts,
                     const JsonWork& work);

}  // namespace vx::account
