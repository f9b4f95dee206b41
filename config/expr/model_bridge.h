#pragma once
// Conversion between the configuration model's YAML tree (positions, scalar
// styles, repeated keys kept for the reader's refusals) and the language's
// value tree (unique keys, replaced in place by assignment).

#include "config/expr_syntax/value.h"
#include "yaml/yaml_value.h"

namespace vx::expr {

// A key repeated in one mapping keeps its first position and its last value.
YamlValue from_model_value(const yaml::YamlValue& value);
yaml::YamlValue to_model_value(const YamlValue& value);

}  // namespace vx::expr
