// The account fetch's three entries: one JSON-RPC call through the backend
// client, its answer checked against the account record.

#include <chrono>
#include <string>

#include "account/internal/account_entries.h"
#include "account/internal/account_fetch.h"
#include "account/internal/account_result.h"
#include "api/client/c_api.h"
#include "common/ffi.h"
#include "common/log.h"
#include "common/request_result.h"

namespace vx::account {

namespace {

constexpr std::string_view kLogTarget = "user_info";
constexpr std::string_view kPrepareFailed = "user-info prepare failed";
constexpr std::string_view kRequestNull = "user-info request is null";
constexpr std::string_view kEncodingFailed = "user-info response encoding failed";

double now_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The result document; empty when it cannot be written.
std::string write_outcome(const RequestResult& outcome) {
  try {
    return write_request_result(outcome, RequestResultWriting{.details_always = true});
  } catch (...) {
    return {};
  }
}

// What the log may know of a fetch: never the account or the session.
void log_outcome(const RequestResult& outcome) {
  const std::string code = outcome.error && outcome.error->code ? *outcome.error->code : std::string();
  log::info(kLogTarget, outcome.ok ? "account fetch accepted" : "account fetch failed",
            {{"requestId", outcome.request_id.value_or("")},
             {"status", outcome.status ? std::to_string(*outcome.status) : std::string()},
             {"code", code}});
}

}  // namespace

void abort_user_info_request(UserInfoRequest* request) {
  if (request == nullptr || !request->rpc) return;
  abort_prepared_request(request->rpc->request.get());
}

bool user_info_request_is_cancelled(const UserInfoRequest* request) {
  if (request == nullptr || !request->rpc) return true;
  return api::client::prepared_request_is_cancelled(request->rpc->request.get());
}

}  // namespace vx::account

using vx::account::kUserInfoEntryTexts;

extern "C" char* user_info_prepare(UserInfoRequest** request, char** failure) {
  if (request == nullptr || failure == nullptr) {
    if (request != nullptr) *request = nullptr;
    if (failure != nullptr) *failure = nullptr;
    return vx::ffi_into_c_string(kUserInfoEntryTexts.null_output);
  }
  *request = nullptr;
  *failure = nullptr;
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto prepared = vx::api::client::prepare_internal_rpc(vx::account::kAccountMethod,
                                                              nlohmann::ordered_json::object(), {});
        if (prepared.ok()) {
          *request = new UserInfoRequest{std::move(prepared).value()};
          return nullptr;
        }
        vx::account::log_outcome(prepared.error());
        const std::string text = vx::account::write_outcome(prepared.error());
        *failure = vx::ffi_into_c_string(text.empty() ? vx::account::kEncodingFailed : std::string_view(text));
        return vx::ffi_into_c_string(vx::account::kPrepareFailed);
      },
      [&] {
        delete *request;
        *request = nullptr;
        native_string_free(*failure);
        *failure = nullptr;
        return vx::ffi_into_c_string(kUserInfoEntryTexts.fault);
      },
      nullptr);
}

extern "C" char* user_info_fetch(UserInfoRequest* request, char** result) {
  if (result == nullptr) return vx::ffi_into_c_string(kUserInfoEntryTexts.null_output);
  *result = nullptr;
  return vx::ffi_guard_or(
      [&]() -> char* {
        if (request == nullptr || !request->rpc) return vx::ffi_into_c_string(vx::account::kRequestNull);
        auto outcome = vx::api::client::execute_request(request->rpc->options, *request->rpc->request);
        outcome = vx::account::check_account_result(std::move(outcome), vx::account::now_ms());
        vx::account::log_outcome(outcome);
        const std::string text = vx::account::write_outcome(outcome);
        if (text.empty()) return vx::ffi_into_c_string(vx::account::kEncodingFailed);
        *result = vx::ffi_into_c_string(text);
        return nullptr;
      },
      [&] {
        native_string_free(*result);
        *result = nullptr;
        return vx::ffi_into_c_string(kUserInfoEntryTexts.fault);
      },
      nullptr);
}

extern "C" void user_info_request_free(UserInfoRequest* request) {
  try {
    delete request;
  } catch (...) {
    // Dropping a request must not take its caller down.
  }
}
