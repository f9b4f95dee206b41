// The backend client's C entries.
#include "api/client/c_api.h"

#include "api/client/admission.h"
#include "api/client/commands.h"
#include "api/client/execution.h"
#include "api/client/options.h"
#include "api/client/results.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx::api::client {
namespace {

constexpr std::string_view kNativeOperationFailed = "API client native operation failed";
constexpr std::string_view kMissingReservation = "Missing request reservation";

char* result_document(const RequestResult& result) { return ffi_into_c_string(build_response_envelope(result)); }

// Written without a tree of values, whose teardown asks for memory: this
// answer is also the one of a command that ran out of it.
char* command_failure(std::string_view code, std::string_view message) {
  std::string text = R"({"ok":false,"error":{)";
  json::append_json_text_member(text, "code", code, true);
  json::append_json_text_member(text, "message", message, false);
  text += "}}";
  return ffi_into_c_string(text);
}

// The request document's reading and execution (with or without a
// PreparedRequest).
RequestResult execute_managed_request(std::string_view text, PreparedRequest* prepared) {
  auto options = parse_jsonrpc_request_options(text);
  if (!options.ok()) {
    return failure_result(std::string(codes::kInvalidArgument),
                          std::string(kRequestDocumentLabel) + ": " + options.error().message, std::nullopt);
  }
  if (prepared != nullptr) return execute_request(std::move(options).value(), *prepared);
  auto admitted = admit_request(options.value());
  return execute_request(std::move(options).value(), *admitted);
}

}  // namespace
}  // namespace vx::api::client

using namespace vx::api::client;

extern "C" {

ApiClientPreparedRequest* api_client_jsonrpc_prepare(const char* request_json) {
  return vx::ffi_guard_or(
      [&]() -> ApiClientPreparedRequest* {
        auto text = vx::read_c_string_arg(request_json);
        if (!text.ok()) return nullptr;
        auto options = parse_jsonrpc_request_options(text.value());
        if (!options.ok()) return nullptr;
        return admit_request(options.value()).release();
      },
      []() -> ApiClientPreparedRequest* { return nullptr; }, nullptr);
}

char* api_client_jsonrpc_execute(const char* request_json, ApiClientPreparedRequest* prepared) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto text = vx::read_c_string_arg(request_json);
        if (!text.ok()) {
          return result_document(
              failure_result(std::string(vx::api::codes::kInvalidArgument), text.error().message, std::nullopt));
        }
        if (prepared == nullptr) {
          std::optional<std::string> request_id;
          auto value = vx::json::parse_json_document(text.value());
          if (value.ok() && value.value().is_object()) {
            auto found = value.value().find("requestId");
            if (found != value.value().end() && found->is_string()) request_id = found->get<std::string>();
          }
          return result_document(failure_result(std::string(vx::api::codes::kInvalidArgument),
                                                std::string(kMissingReservation), request_id));
        }
        return result_document(execute_managed_request(text.value(), prepared));
      },
      []() -> char* {
        return result_document(
            failure_result(std::string(kInternalFaultCode), std::string(kNativeOperationFailed), std::nullopt));
      },
      nullptr);
}

void api_client_prepared_cancel(ApiClientPreparedRequest* prepared) {
  vx::ffi_guard(
      [&] {
        if (prepared == nullptr) return;
        if (auto token = prepared->cancellation_token()) token->cancel();
      },
      [] {});
}

int api_client_prepared_is_cancelled(const ApiClientPreparedRequest* prepared) {
  return vx::api::client::prepared_request_is_cancelled(prepared) ? 1 : 0;
}

void api_client_prepared_free(ApiClientPreparedRequest* prepared) {
  vx::ffi_guard([&] { delete prepared; }, [] {});
}

void abort_prepared_request(ApiClientPreparedRequest* prepared) {
  vx::ffi_guard(
      [&] {
        if (prepared != nullptr) abort_request(*prepared);
      },
      [] {});
}

void free_prepared_internal_rpc(ApiClientInternalRpc* rpc) {
  vx::ffi_guard([&] { delete rpc; }, [] {});
}

char* api_client_common_params_command(const char* command_json) {
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto text = vx::read_c_string_arg(command_json);
        if (!text.ok()) return command_failure(vx::api::codes::kInvalidArgument, text.error().message);
        auto outcome = run_client_command(text.value());
        if (!outcome.ok()) return command_failure(outcome.error().code, outcome.error().message);
        return vx::ffi_into_c_string("{\"ok\":true}");
      },
      []() -> char* { return command_failure(kInternalFaultCode, kCommandFaultMessage); }, nullptr);
}

}  // extern "C"

namespace vx::api::client {

bool prepared_request_is_cancelled(const PreparedRequest* prepared) {
  return vx::ffi_guard(
      [&]() -> bool {
        if (prepared == nullptr) return true;
        if (prepared->registration && prepared->registration->token.is_cancelled()) return true;
        return prepared->attempt_cancelled();
      },
      []() -> bool { return true; });
}

}  // namespace vx::api::client
