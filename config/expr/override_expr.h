#pragma once
// The override expression language: a provider's "override-expr" programs
// rewrite each proxy mapping it supplies. Parse once with
// parse_override_program, then apply each statement to each proxy.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/expr_syntax/syntax.h"
#include "config/expr_syntax/value.h"

namespace vx::expr {

using ResultList = std::vector<YamlValue>;

vx::Result<ResultList> eval_override_expr(const OverrideExpr& expr, const YamlValue& input);
vx::Result<ResultList> eval_over_inputs(const OverrideExpr& expr, const ResultList& inputs);
vx::Result<ResultList> eval_path(const YamlValue& value, const Path& segments);

vx::Result<YamlValue> apply_binary_operator(std::string_view op, const YamlValue& left, const YamlValue& right);
vx::Result<ResultList> call_override_builtin(std::string_view name, const std::vector<ExprPtr>& args,
                                             const YamlValue& input);

// Applies one statement in place; a failure keeps the changes made before it.
vx::Status apply_override_expr(const OverrideStatement& statement, YamlValue& value);
// Applies every statement in order; after each the value, tags unwrapped, must
// still be a mapping.
vx::Status apply_override_program(const std::vector<OverrideStatement>& program, YamlValue& value);

vx::Result<std::vector<Path>> expand_group_target(const YamlValue& snapshot, const Path& segments);
void delete_paths(YamlValue& value, const std::vector<Path>& paths);

}  // namespace vx::expr
