#pragma once
// The "ApiClientCxx" native module: the bundle's way to the backend client,
// domain routing and its events, direct HTTP requests, the DNS engine, the
// network listener and the environment configuration. It only converts:
// each method checks its arguments, calls a native entry (the slow ones on
// the process-wide executors of executors.h) and turns the answer into the
// bundle's value.
//
// Values for the bundle: a native JSON answer is read and handed over with
// its object members in ascending byte order of their keys, every number a
// double on arrival; a member named "__proto__" arrives as an own property.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::api::module {

inline constexpr std::string_view kApiClientModuleName = "ApiClientCxx";
inline constexpr std::string_view kDomainEventName = "ApiClientDomain";
inline constexpr std::string_view kNetworkChangedEventName = "DnsClientNetworkChanged";

modules::ModuleDefinition make_api_client_module(const modules::ModuleContext& context);
// Adds the module under its name (PackageBuilder::add_module, the host's
// AddTurboModuleProvider).
modules::PackageProvider api_client_package_provider();

// The bundle's value of a JSON value: object members in ascending key order.
modules::Json jsonToJsValue(const nlohmann::json& value);
// The same from text; the parser's error for text that is not one JSON value,
// kOutOfMemoryCode when the value cannot be held.
inline constexpr std::string_view kOutOfMemoryCode = "out_of_memory";
Result<modules::Json> parse_js_value(std::string_view text);
// The string "requestId" of a JSON object text, else empty.
std::string readRequestId(std::string_view text);
// True when the options text is an object whose "requestClass" is the string
// "interactive" (the interactive executor), false for anything else.
bool selects_interactive_executor(std::string_view options_text);

}  // namespace vx::api::module
