#pragma once
// The module layer's hand-over of a JSON value to the bundle. The script
// builds its objects from the value in the order the value keeps its
// members, and the module layer's values keep them sorted: every object,
// nested ones included, reaches the bundle with its members in ascending
// byte order of their names, whatever order the native side wrote them in.

#include <nlohmann/json.hpp>

#include "modules/native_module.h"

namespace vx::modules {

// Members of every object sorted by name (bytes compared unsigned); arrays
// keep their order; numbers, strings, booleans and null are unchanged (the
// script reads every number as a double). An ArrayBuffer (binary) or
// undefined value becomes undefined. A member named "__proto__" stays an
// ordinary member: the script's JSON reading makes it an own property.
Json json_to_js_value(const Json& value);
Json json_to_js_value(const nlohmann::json& value);

}  // namespace vx::modules
