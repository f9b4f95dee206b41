#pragma once
// The payment module's process-wide worker queue and its error text, for the
// module and its tests.

#include <string>
#include <string_view>

#include "account/payment_ffi.h"
#include "modules/bounded_executor.h"
#include "modules/native_module.h"

namespace vx::account {

inline constexpr std::uint64_t kPaymentWorkers = 1;
inline constexpr std::uint64_t kPaymentQueueCapacity = 16;

// Created on first use; stops taking tasks at program exit after running the queued ones.
modules::BoundedExecutor& payment_task_queue();

// The native entries the module calls; tests put doubles in their place.
struct PaymentNative {
  std::int32_t (*start)(const char*, HtmlServerStartResult*) = payment_start_html_server;
  const char* (*error_text)(std::int32_t) = payment_server_error_text;
  std::int32_t (*outcome)(std::int32_t) = payment_html_server_outcome;
  std::int32_t (*page_path)(std::int32_t, char*, std::size_t) = payment_html_server_page_path;
  char* (*recovery)(const char*, std::size_t, char**, std::int32_t*) = payment_recovery_command;
};
modules::ModuleDefinition make_payment_server_module_with(PaymentNative native);

// {"error":{"code":...,"message":...}}, compact, non-ASCII as UTF-8.
std::string makeErrorJson(std::string_view code, std::string_view message);

}  // namespace vx::account
