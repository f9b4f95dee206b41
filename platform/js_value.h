#pragma once
// The one reader of JavaScript values that arrive from the bundle as props,
// command arguments and source objects: the conversions React Native's
// JSValue gives a native view, so every view reads a wrongly typed value the
// same way instead of failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/native_module.h"

namespace vx::platform {

using JsValue = modules::Json;

// Text form: a string as it is, null "null", booleans "true"/"false", numbers
// in decimal, objects and arrays the empty text.
std::string js_string(const JsValue& value);

// Boolean reading: a boolean as it is; a number when non-zero; a string when,
// in lower case, it is "true", "1", "yes", "y" or "on"; an object or array
// when non-empty; null false.
bool js_boolean(const JsValue& value);

// 64-bit integer reading: numbers truncated toward zero; a string holding
// (after trimming white space) wholly a number, parsed and truncated the same
// way; booleans 0 or 1; anything else, and numbers outside the 64-bit range, 0.
std::int64_t js_int64(const JsValue& value);

// The low 32 bits of js_int64, as signed and as unsigned.
std::int32_t js_int32(const JsValue& value);
std::uint32_t js_uint32(const JsValue& value);

// A number, or a string that is wholly a number after trimming; else none.
std::optional<double> js_number(const JsValue& value);

}  // namespace vx::platform
