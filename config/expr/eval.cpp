/*
 * Evaluates parsed expressions against YAML values and applies statements that replace, assign to
 * or delete from a document. Evaluation is recursive: a node takes one input and gives a list of
 * zero or more results, which pipes, operators and built-in functions combine. Assignments walk a
 * path into the value and change it in place, creating missing containers, and grouped targets are
 * first turned into concrete paths. Statements run in order, each on the value the one before it
 * left, and the root has to be a mapping after each. Limits on result count, bytes and nesting are
 * tested while values grow, because a short expression can multiply its output.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "config/expr/internal.h"
#include "config/expr_syntax/numbers.h"
#include "config/expr/override_expr.h"
#include "config/expr/regexp.h"
#include "config/expr_syntax/unicode.h"
#include "config/expr/yaml_text.h"

namespace vx::expr {

namespace {

using Kind = YamlValue::Kind;

// Rough footprint of a value, walked only until the budget is passed.
std::size_t approx_size(const YamlValue& v, std::size_t budget) {
  std::size_t size = sizeof(YamlValue) + v.as_string().size();
  if (v.is_sequence() || v.is_tagged()) {
    for (const auto& item : v.items()) {
      // Testing before each subtraction keeps budget - size from wrapping below zero. With a
      // budget of 100 and 40 used, the next child may use 60. A return value above the budget only
      // means too large, because the walk stops early and does not count the rest.
      if (size > budget) break;
      size += approx_size(item, budget - size);
    }
  } else if (v.is_mapping()) {
    for (const auto& [k, item] : v.entries()) {
      if (size > budget) break;
      size += approx_size(k, budget - size);
      if (size > budget) break;
      size += approx_size(item, budget - size);
    }
  }
  return size;
}

vx::Status check_bounds(const ResultList& values) {
  if (values.size() > kMaxResults) {
    return expr_error("override-expr produced more than " + std::to_string(kMaxResults) + " values");
  }
  std::size_t total = 0;
  for (const auto& v : values) {
    // Each value gets only the budget that the earlier ones left, so kMaxTotalBytes holds for the
    // list as a whole and not for each value.
    total += approx_size(v, kMaxTotalBytes - std::min(total, kMaxTotalBytes));
    if (total > kMaxTotalBytes) {
      return expr_error("override-expr value exceeds " + std::to_string(kMaxTotalBytes) + " bytes");
    }
  }
  return vx::ok_status();
}

// A value exactly kMaxValueDepth levels deep still passes. This is separate from check_bounds,
// which counts values and bytes but never looks at nesting.
vx::Status check_depth(const YamlValue& v) {
  if (value_depth(v, kMaxValueDepth) > kMaxValueDepth) {
    return expr_error("override-expr value nesting exceeds " + std::to_string(kMaxValueDepth) + " levels");
  }
  return vx::ok_status();
}

vx::Status check_value(const YamlValue& v) {
  // Depth is tested first because approx_size recurses once per level, so the size walk then runs
  // only on values of bounded nesting.
  VX_TRY(check_depth(v));
  if (approx_size(v, kMaxTotalBytes) > kMaxTotalBytes) {
    return expr_error("override-expr value exceeds " + std::to_string(kMaxTotalBytes) + " bytes");
  }
  return vx::ok_status();
}

vx::Status check_string(const std::string& s) {
  // The limit counts bytes, not characters, so multi-byte text reaches it with fewer characters.
  if (s.size() > kMaxStringBytes) {
    return expr_error("override-expr string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
  return vx::ok_status();
}

void append_results(ResultList& out, ResultList&& more) {
  // An empty target takes over the whole list by a move, the common case of a first or only
  // result. In both branches `more` is consumed and must not be read afterwards.
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// String-keyed entries in ascending byte order of their keys (tags of keys
// unwrapped); other keys are left out.
std::vector<const YamlEntry*> string_keyed_entries(const YamlValue& mapping) {
  // The pointers lead into the mapping's own entries, so the result is valid only while the
  // mapping lives and no entry is added, removed or moved.
  std::vector<const YamlEntry*> out;
  for (const auto& e : mapping.entries()) {
    if (unwrap_tags(e.first).is_string()) out.push_back(&e);
  }
  // Two keys can be equal once their tags are unwrapped. The stable sort keeps such entries in
  // mapping order, so the output does not depend on the sort algorithm.
  std::stable_sort(out.begin(), out.end(), [](const YamlEntry* a, const YamlEntry* b) {
    return unwrap_tags(a->first).as_string() < unwrap_tags(b->first).as_string();
  });
  return out;
}

// Non-string keys first in mapping order, then string keys by byte order.
std::vector<const YamlEntry*> entries_in_key_order(const YamlValue& mapping) {
  // Keys b, 2, a, 1 come out as 2, 1, a, b. The pointers have the same lifetime as those of
  // string_keyed_entries.
  std::vector<const YamlEntry*> out;
  for (const auto& e : mapping.entries()) {
    if (!unwrap_tags(e.first).is_string()) out.push_back(&e);
  }
  auto strings = string_keyed_entries(mapping);
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

// Follows the segments from position `from` with a pointer and copies only the value reached at
// the end. Without an Iterate segment this adds exactly one result. An Iterate segment recurses
// per element with the rest of the path and ends this call, so a path `a` followed by Iterate on
// {a: [1, 2]} adds 1 and 2.
vx::Status eval_path_into(const YamlValue& value, const Path& segs, std::size_t from, ResultList& out) {
  const YamlValue* cur = &value;
  for (std::size_t i = from; i < segs.size(); ++i) {
    const PathSegment& s = segs[i];
    switch (s.kind) {
      case PathSegment::Kind::Field: {
        const YamlValue& u = unwrap_tags(*cur);
        // Static so that `cur` can go on pointing at it after this block ends. A missing field is
        // null and not an error, and later Field and Index segments on that null give null again.
        static const YamlValue kNull;
        const YamlValue* found = u.is_mapping() ? u.find(s.field) : nullptr;
        cur = found ? found : &kNull;
        break;
      }
      case PathSegment::Kind::Index: {
        static const YamlValue kNull;
        if (is_string_list(*cur)) {
          cur = &kNull;
          break;
        }
        const YamlValue& u = unwrap_tags(*cur);
        if (!u.is_sequence()) {
          cur = &kNull;
          break;
        }
        std::int64_t len = static_cast<std::int64_t>(u.items().size());
        // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
        // and reads as null, as does an index past the end.
        std::int64_t idx = s.index < 0 ? s.index + len : s.index;
        cur = (idx < 0 || idx >= len) ? &kNull : &u.items()[static_cast<std::size_t>(idx)];
        break;
      }
      case PathSegment::Kind::Iterate: {
        // Unlike Field and Index, this step does not unwrap tags and gives no result for null or
        // scalars, where the others give null. Mapping values come in key order, not document
        // order, and entries with non-string keys are skipped.
        if (cur->is_sequence()) {
          for (const auto& item : cur->items()) {
            VX_TRY(eval_path_into(item, segs, i + 1, out));
            // Only the cheap count is compared per element. check_bounds is called once the count
            // is exceeded, to build the error, so its byte walk is not repeated in the loop.
            if (out.size() > kMaxResults) return check_bounds(out);
          }
        } else if (cur->is_mapping()) {
          for (const YamlEntry* e : string_keyed_entries(*cur)) {
            VX_TRY(eval_path_into(e->second, segs, i + 1, out));
            if (out.size() > kMaxResults) return check_bounds(out);
          }
        }
        return vx::ok_status();
      }
      case PathSegment::Kind::Select:
        return expr_error("internal error: entered unreachable code: selection is only valid in assignment targets");
    }
  }
  out.push_back(*cur);
  return vx::ok_status();
}

// Declared early because the two depend on each other: an assignment can stand inside an
// expression, and applying it evaluates expressions.
vx::Status apply_assignment(const Assignment& a, YamlValue& value);

}  // namespace

vx::Result<ResultList> eval_path(const YamlValue& value, const Path& segments) {
  ResultList out;
  VX_TRY(eval_path_into(value, segments, 0, out));
  return out;
}

// Evaluates one node against one input. An empty list means the node produced nothing, which is
// different from a list holding null, and many branches below treat the two differently. Errors
// end the evaluation at once and no partial list is returned.
vx::Result<ResultList> eval_override_expr(const OverrideExpr& e, const YamlValue& input) {
  using EK = OverrideExpr::Kind;
  switch (e.kind) {
    case EK::Literal:
      return ResultList{e.literal};
    case EK::Template: {
      std::string text;
      for (const auto& part : e.parts) {
        if (part.is_chunk) {
          text += part.chunk;
        } else {
          VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*part.interpolation, input));
          // An interpolation adds only its first result: none leaves a gap without text, and
          // further ones are ignored. The length is tested after each part, so an oversized text
          // stops growing before the remaining parts are evaluated.
          if (r.empty()) continue;
          const YamlValue& first = r.front();
          if (first.is_sequence() || first.is_mapping() || first.is_tagged()) {
            VX_ASSIGN_OR_RETURN(std::string t, value_text(first));
            text += t;
          } else {
            VX_ASSIGN_OR_RETURN(std::string t, scalar_text(first));
            text += t;
          }
        }
        VX_TRY(check_string(text));
      }
      return ResultList{YamlValue::string(std::move(text))};
    }
    case EK::Path:
      return eval_path(input, e.path);
    case EK::Array: {
      ResultList items;
      for (const auto& c : e.children) {
        VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*c, input));
        // All results of all children become items of the one array: a child giving nothing adds
        // no item, and one giving three adds three.
        append_results(items, std::move(r));
        VX_TRY(check_bounds(items));
      }
      YamlValue seq = YamlValue::sequence(std::move(items));
      // Wrapping the items adds a nesting level that none of the earlier checks on the items has
      // seen.
      VX_TRY(check_depth(seq));
      return ResultList{std::move(seq)};
    }
    case EK::Object: {
      YamlValue m = YamlValue::mapping();
      for (const auto& [key, c] : e.object) {
        VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*c, input));
        // A value expression without results leaves its key out and does not store null. With
        // several results the last one is stored, so 1, 2 gives 2, whereas a template takes the
        // first.
        if (r.empty()) continue;
        m.insert(key, std::move(r.back()));
      }
      VX_TRY(check_value(m));
      return ResultList{std::move(m)};
    }
    case EK::Binary: {
      const std::string& op = e.name;
      VX_ASSIGN_OR_RETURN(ResultList left, eval_override_expr(*e.children[0], input));
      ResultList out;
      if (op == "//") {
        // The right side stands in for a missing left side, and for each falsy left value
        // separately. If the left gives a falsy value and then 3, and the right gives 5, the
        // results are 5, 3. Truthy values keep their place in the order.
        if (left.empty()) return eval_override_expr(*e.children[1], input);
        for (auto& l : left) {
          if (is_truthy(l)) {
            out.push_back(std::move(l));
          } else {
            VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*e.children[1], input));
            append_results(out, std::move(r));
          }
          VX_TRY(check_bounds(out));
        }
        return out;
      }
      if (op == "and" || op == "or") {
        bool is_and = op == "and";
        // The right side is evaluated only if some left value leaves the answer open: a truthy one
        // for `and`, a falsy one for `or`. Otherwise it never runs, and an error in it does not
        // appear.
        bool needed = std::any_of(left.begin(), left.end(), [&](const YamlValue& v) { return is_truthy(v) == is_and; });
        ResultList right;
        if (needed) {
          VX_ASSIGN_OR_RETURN(right, eval_override_expr(*e.children[1], input));
        }
        for (const auto& l : left) {
          // A left value that decides the answer gives one boolean and is not paired with the
          // right side. For `and` with left false, true and right true, false, the results are
          // false, true, false.
          if (is_truthy(l) != is_and) {
            out.push_back(YamlValue::boolean(!is_and));
            continue;
          }
          for (const auto& r : right) {
            VX_ASSIGN_OR_RETURN(YamlValue v, apply_binary_operator(op, l, r));
            out.push_back(std::move(v));
          }
          if (out.size() > kMaxResults) return check_bounds(out).error();
        }
        return out;
      }
      VX_ASSIGN_OR_RETURN(ResultList right, eval_override_expr(*e.children[1], input));
      // Each left value is combined with each right value, so the count is known beforehand and
      // tested before any pair is computed. The left side is the outer loop: (1, 2) + (10, 20)
      // gives 11, 21, 12, 22.
      if (left.size() * right.size() > kMaxResults) {
        return expr_error("override-expr produced more than " + std::to_string(kMaxResults) + " values");
      }
      for (const auto& l : left) {
        for (const auto& r : right) {
          VX_ASSIGN_OR_RETURN(YamlValue v, apply_binary_operator(op, l, r));
          out.push_back(std::move(v));
        }
      }
      if (out.size() > 1) VX_TRY(check_bounds(out));
      return out;
    }
    case EK::Pipe: {
      VX_ASSIGN_OR_RETURN(ResultList left, eval_override_expr(*e.children[0], input));
      // The whole list is handed on, not one value at a time, because a comma on the right side
      // orders its output by branch across all inputs.
      return eval_over_inputs(*e.children[1], left);
    }
    case EK::Comma: {
      ResultList out;
      for (const auto& c : e.children) {
        // Each branch reads the same input, and none sees the results of an earlier one.
        VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*c, input));
        append_results(out, std::move(r));
        VX_TRY(check_bounds(out));
      }
      return out;
    }
    case EK::Call:
      return call_override_builtin(e.name, e.children, input);
    case EK::Assign: {
      // Used as an expression, an assignment yields the changed value. The copy keeps the input as
      // it was for the other branches that read it.
      YamlValue copy = input;
      VX_TRY(apply_assignment(*e.assignment, copy));
      VX_TRY(check_value(copy));
      return ResultList{std::move(copy)};
    }
  }
  return ResultList{};
}

// Runs an expression over a list of inputs. A comma is split here, outside the loop over inputs:
// branches x, y on inputs 1, 2 give x(1), x(2), y(1), y(2). Passing the comma node to
// eval_override_expr per input would give x(1), y(1), x(2), y(2).
vx::Result<ResultList> eval_over_inputs(const OverrideExpr& e, const ResultList& inputs) {
  using EK = OverrideExpr::Kind;
  if (e.kind == EK::Pipe) {
    VX_ASSIGN_OR_RETURN(ResultList left, eval_over_inputs(*e.children[0], inputs));
    return eval_over_inputs(*e.children[1], left);
  }
  ResultList out;
  if (e.kind == EK::Comma) {
    for (const auto& c : e.children) {
      VX_ASSIGN_OR_RETURN(ResultList r, eval_over_inputs(*c, inputs));
      append_results(out, std::move(r));
      VX_TRY(check_bounds(out));
    }
    return out;
  }
  for (const auto& in : inputs) {
    VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(e, in));
    append_results(out, std::move(r));
    // Inside the loop only the count is tested. The byte walk of check_bounds follows once after
    // the loop, since repeating it per input would walk all earlier results again. With a single
    // input nothing was added to what one evaluation returned, so it is skipped.
    if (out.size() > kMaxResults) return check_bounds(out).error();
  }
  if (inputs.size() > 1) VX_TRY(check_bounds(out));
  return out;
}

// ---------------------------------------------------------------- operators

namespace {

vx::Error incompatible(std::string_view op) {
  return expr_error("override-expr incompatible operands for " + std::string(op));
}

// Casting an out-of-range double to a 64-bit integer is undefined in C++, so the ends are handled
// first. The upper test uses >= with 2^63 because the largest 64-bit integer has no exact double,
// and the nearest one is 2^63 itself.
std::int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

vx::Result<YamlValue> number_arithmetic(std::string_view op, const YamlValue& l, const YamlValue& r) {
  // Integers pass through double too, so beyond 2^53 they are rounded before the operation:
  // 9007199254740993 enters as 9007199254740992.
  auto dl = number_as_double(l);
  auto dr = number_as_double(r);
  if (!dl || !dr) return incompatible(op);
  // Integers past 64 bits take the integer rules as well: through their
  // nearest double they saturate at the 64-bit bounds.
  if (l.is_integer() && r.is_integer() && op.size() == 1) {
    // Division of two integers gives a float: 7 / 2 is 3.5, and a nonzero integer divided by zero
    // is an infinity and not an error.
    if (op == "/") return YamlValue::floating(*dl / *dr);
    std::int64_t a = saturating_i64(*dl);
    std::int64_t b = saturating_i64(*dr);
    // Sums, differences and products are computed unsigned, where overflow wraps, because signed
    // overflow is undefined. The largest 64-bit integer plus 1 therefore gives the smallest one.
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    switch (op[0]) {
      case '+':
        return YamlValue::integer(static_cast<std::int64_t>(ua + ub));
      case '-':
        return YamlValue::integer(static_cast<std::int64_t>(ua - ub));
      case '*':
        return YamlValue::integer(static_cast<std::int64_t>(ua * ub));
      case '%':
        if (b == 0) return expr_error("override-expr cannot modulo by zero");
        // Any integer modulo -1 is 0, but computing it for the smallest 64-bit integer overflows
        // and is undefined. Other remainders take the sign of the left operand: -7 % 3 is -1.
        if (b == -1) return YamlValue::integer(0);
        return YamlValue::integer(a % b);
      default:
        return expr_error("override-expr unsupported operator " + std::string(op));
    }
  }
  if (op.size() != 1) return expr_error("override-expr unsupported operator " + std::string(op));
  double x = *dl;
  double y = *dr;
  double result;
  switch (op[0]) {
    case '+':
      result = x + y;
      break;
    case '-':
      result = x - y;
      break;
    case '*':
      result = x * y;
      break;
    case '/':
      result = x / y;
      break;
    case '%':
      // For floats a zero divisor gives NaN, where the integer branch reports an error. As in that
      // branch, the result takes the sign of the left operand.
      result = std::fmod(x, y);
      break;
    default:
      return expr_error("override-expr unsupported operator " + std::string(op));
  }
  // NaN has many bit patterns. Replacing it with one fixed value makes the result independent of
  // the operation that produced it.
  if (std::isnan(result)) result = canonical_nan();
  return YamlValue::floating(result);
}

bool is_collection_or_tagged(const YamlValue& v) { return v.is_sequence() || v.is_mapping() || v.is_tagged(); }

vx::Result<bool> operator_equal(const YamlValue& l, const YamlValue& r) {
  // Sequences, mappings and tagged values are never equal under this operator, not even to
  // themselves, so != is true for them. Matching inside collections uses override_values_equal
  // instead.
  if (is_collection_or_tagged(l) || is_collection_or_tagged(r)) return false;
  if (l.is_null() || r.is_null()) return l.is_null() && r.is_null();
  if (l.is_number() && r.is_number()) {
    // Equal numeric value is not enough: the type names must match as well. The remaining scalars
    // are compared by their text below, so a string equals a number or boolean that is written the
    // same way.
    return override_type_name(l) == override_type_name(r) && *number_as_double(l) == *number_as_double(r);
  }
  VX_ASSIGN_OR_RETURN(std::string a, scalar_text(l));
  VX_ASSIGN_OR_RETURN(std::string b, scalar_text(r));
  return a == b;
}

vx::Result<YamlValue> repeat_string(const std::string& s, const YamlValue& multiplier) {
  const YamlValue& m = unwrap_tags(multiplier);
  if (!m.is_integer() || m.is_negative_integer()) {
    return expr_error("override-expr string multiplier requires a non-negative integer");
  }
  // A big integer is past every count.
  if (m.is_big_integer() || m.as_uint() > 10000000) {
    return expr_error("override-expr string multiplier cannot exceed 10 million");
  }
  std::uint64_t count = m.as_uint();
  // Dividing the limit avoids the overflow that multiplying length by count could cause, and the
  // empty-string test guards that division. Once this passes, the product below fits.
  if (!s.empty() && count > kMaxStringBytes / s.size()) {
    return expr_error("override-expr string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
  const std::size_t total = s.size() * static_cast<std::size_t>(count);
  std::string out;
  if (total == 0) return YamlValue::string(std::move(out));
  out.reserve(total);
  // Builds the text by doubling, not one copy at a time. For "ab" times 5 the total is 10: the
  // length goes 2, 4, 8, and the last append adds the first 2 bytes. The prefix fits because the
  // length so far is a whole number of copies.
  out = s;
  while (out.size() * 2 <= total) out.append(out);
  out.append(out, 0, total - out.size());
  return YamlValue::string(std::move(out));
}

YamlValue merge_mappings_deep(const YamlValue& left, const YamlValue& right) {
  // Starts from the left side and descends only where both sides hold a mapping under the same
  // key. Everything else from the right goes in whole, so sequences are not merged item by item.
  YamlValue out = left;
  for (const auto& [k, v] : right.entries()) {
    YamlValue* existing = out.find(k);
    if (existing != nullptr && existing->is_mapping() && v.is_mapping()) {
      YamlValue merged = merge_mappings_deep(*existing, v);
      *existing = std::move(merged);
    } else {
      out.insert(k, v);
    }
  }
  return out;
}

// Every pair is compared, so the product of the lengths is what is bounded.
vx::Result<YamlValue> subtract_sequence(const YamlSequence& left, const YamlSequence& right) {
  // One operand is widened first, so the product is computed in 64 bits even where sizes are
  // 32-bit.
  if (static_cast<std::uint64_t>(left.size()) * right.size() > kMaxComparisons) {
    return expr_error("override-expr array subtraction exceeds " + std::to_string(kMaxComparisons) + " comparisons");
  }
  YamlSequence out;
  for (const auto& item : left) {
    // An item goes if it equals any right item, so all its duplicates go too: [1, 2, 1] minus [1]
    // is [2]. The kept items stay in order.
    bool drop = std::any_of(right.begin(), right.end(),
                            [&](const YamlValue& x) { return override_values_equal(item, x); });
    if (!drop) out.push_back(item);
  }
  return YamlValue::sequence(std::move(out));
}

// The pieces of `s` between the occurrences of `sep`, or its characters for
// an empty `sep`. An empty `s` is one empty piece: "/" answers it with no
// pieces before it gets here, `split` takes the piece.
std::vector<std::string> split_text(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char32_t c : text_to_code_points(s)) {
      std::string piece;
      append_utf8(piece, c);
      out.push_back(std::move(piece));
    }
    return out;
  }
  // Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" split at "," is a, an empty
  // text, b, and "a," ends with an empty piece.
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

YamlValue strings_to_sequence(std::vector<std::string> pieces) {
  YamlSequence seq;
  seq.reserve(pieces.size());
  for (auto& p : pieces) seq.push_back(YamlValue::string(std::move(p)));
  return YamlValue::sequence(std::move(seq));
}

}  // namespace

// Combines exactly two values; the pairing of result lists is done by the callers. The order of
// tests matters: null rules come before type rules, and what no rule claims ends in
// number_arithmetic, which rejects operands that are not numbers. Compound assignments such as +=
// also come through here.
vx::Result<YamlValue> apply_binary_operator(std::string_view op, const YamlValue& l, const YamlValue& r) {
  if (op == "and") return YamlValue::boolean(is_truthy(l) && is_truthy(r));
  if (op == "or") return YamlValue::boolean(is_truthy(l) || is_truthy(r));
  if (op == "==" || op == "!=") {
    VX_ASSIGN_OR_RETURN(bool eq, operator_equal(l, r));
    return YamlValue::boolean(op == "==" ? eq : !eq);
  }
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (is_collection_or_tagged(l) || is_collection_or_tagged(r)) {
      return expr_error("override-expr cannot compare collections");
    }
    // Null has no place in the order. Two nulls satisfy <= and >=, and null against any other
    // scalar is false for all four operators, in both directions.
    if (l.is_null() || r.is_null()) {
      return YamlValue::boolean((op == "<=" || op == ">=") && l.is_null() && r.is_null());
    }
    VX_ASSIGN_OR_RETURN(Ordering o, compare_override_values(l, r));
    bool result = op == "<" ? o == Ordering::Less
                  : op == "<=" ? o != Ordering::Greater
                  : op == ">" ? o == Ordering::Greater
                              : o != Ordering::Less;
    return YamlValue::boolean(result);
  }
  if (op == "+") {
    switch (l.kind()) {
      case Kind::Null:
        return r;
      case Kind::String: {
        if (unwrap_tags(r).is_null()) return l;
        VX_ASSIGN_OR_RETURN(std::string t, scalar_text(r));
        std::string s = l.as_string() + t;
        VX_TRY(check_string(s));
        return YamlValue::string(std::move(s));
      }
      case Kind::Sequence: {
        YamlSequence items = l.items();
        // A sequence on the right is appended item by item, null adds nothing, and any other value
        // becomes one new item: [1] + [2, 3] is [1, 2, 3] and [1] + 5 is [1, 5].
        if (r.is_sequence()) {
          items.insert(items.end(), r.items().begin(), r.items().end());
        } else if (!r.is_null()) {
          items.push_back(r);
        }
        YamlValue seq = YamlValue::sequence(std::move(items));
        // The depth can grow as well as the size, because a nested value may be added as an item.
        VX_TRY(check_value(seq));
        return seq;
      }
      case Kind::Mapping: {
        if (r.is_mapping()) {
          YamlValue out = l;
          // Only the top level is combined: each right value goes in whole, whereas `*` descends
          // into nested mappings.
          for (const auto& [k, v] : r.entries()) out.insert(k, v);
          return out;
        }
        if (r.is_string()) return expr_error("override-expr expected scalar");
        return number_arithmetic(op, l, r);
      }
      default:
        if (r.is_string()) {
          std::string t;
          // A tagged null reaches this branch, since the switch looks at the tagged value itself,
          // and it adds no text. Other scalars add their text in front of the string.
          if (!unwrap_tags(l).is_null()) {
            VX_ASSIGN_OR_RETURN(t, scalar_text(l));
          }
          t += r.as_string();
          VX_TRY(check_string(t));
          return YamlValue::string(std::move(t));
        }
        return number_arithmetic(op, l, r);
    }
  }
  if (op == "-") {
    // A null left side gives the right side unchanged, so null - 3 is 3.
    if (unwrap_tags(l).is_null()) return r;
    if (l.is_sequence()) {
      const YamlSequence* right = sequence_items(r);
      if (right == nullptr) return expr_error("override-expr array subtraction requires an array");
      return subtract_sequence(l.items(), *right);
    }
    return number_arithmetic(op, l, r);
  }
  if (op == "*") {
    // Null on the right is neutral for every left operand. Null on the left is neutral only when
    // the right side is a mapping or an array.
    if (unwrap_tags(r).is_null()) return l;
    if (unwrap_tags(l).is_null() && (unwrap_tags(r).is_mapping() || sequence_items(r) != nullptr)) return r;
    if (l.is_mapping()) {
      const YamlValue& rm = unwrap_tags(r);
      if (!rm.is_mapping()) return expr_error("override-expr mapping multiplication requires a mapping");
      YamlValue merged = merge_mappings_deep(l, rm);
      VX_TRY(check_value(merged));
      return merged;
    }
    // Two arrays are not merged: the right one replaces the left. The string rules after this
    // accept the text on either side, with the count on the other.
    if (sequence_items(l) != nullptr && sequence_items(r) != nullptr) return r;
    if (l.is_string()) return repeat_string(l.as_string(), r);
    if (r.is_string()) return repeat_string(r.as_string(), l);
    return number_arithmetic(op, l, r);
  }
  if (op == "/" && l.is_string()) {
    const YamlValue& sep = unwrap_tags(r);
    if (!sep.is_string()) return expr_error("override-expr string division requires a string");
    if (l.as_string().empty()) return YamlValue::sequence();
    return strings_to_sequence(split_text(l.as_string(), sep.as_string()));
  }
  return number_arithmetic(op, l, r);
}

// ---------------------------------------------------------------- statements

namespace {

const char kOneValue[] = "override-expr requires one value; collect multiple results in an array";

// Walks to the target and changes it there. Null on the way turns into the container the segment
// needs, so assigning 1 to a.b on an empty mapping gives {a: {b: 1}}. Where a non-null value of
// the wrong type stands in the way, nothing changes and no error is raised. `precomputed` is read
// for every operator except |=, which computes its value per target.
vx::Status assign_at_path(YamlValue& target, const Path& path, std::size_t from, const Assignment& a,
                          const YamlValue* precomputed) {
  YamlValue* cur = &target;
  for (std::size_t i = from; i < path.size(); ++i) {
    const PathSegment& s = path[i];
    switch (s.kind) {
      case PathSegment::Kind::Field: {
        if (unwrap_tags(*cur).is_null()) *cur = YamlValue::mapping();
        YamlValue& u = unwrap_tags(*cur);
        if (!u.is_mapping()) return vx::ok_status();
        YamlValue* found = u.find(s.field);
        // A missing key is inserted with null first. The next segment turns that null into a
        // container, or the end of the path assigns over it.
        cur = found ? found : &u.insert(s.field, YamlValue());
        break;
      }
      case PathSegment::Kind::Index: {
        if (unwrap_tags(*cur).is_null()) *cur = YamlValue::sequence();
        if (is_string_list(*cur)) return vx::ok_status();
        YamlValue& u = unwrap_tags(*cur);
        if (!u.is_sequence()) return vx::ok_status();
        std::int64_t len = static_cast<std::int64_t>(u.items().size());
        std::int64_t idx = s.index < 0 ? s.index + len : s.index;
        // A sequence can grow at its end but not before its start: with two items, -3 becomes -1
        // and fails.
        if (idx < 0) return expr_error("override-expr array index is out of range");
        // Tested before the resize, so a huge index is refused without allocating the items up to
        // it.
        if (static_cast<std::uint64_t>(idx) >= kMaxCollectionItems) {
          return expr_error("override-expr array index exceeds " + std::to_string(kMaxCollectionItems) + " elements");
        }
        // The gap is filled with nulls: index 3 on a one-item sequence resizes it to 4 and leaves
        // items 1 and 2 null.
        if (idx >= len) u.items().resize(static_cast<std::size_t>(idx) + 1);
        cur = &u.items()[static_cast<std::size_t>(idx)];
        break;
      }
      case PathSegment::Kind::Iterate: {
        // Every mapping value is assigned, those under non-string keys included, although reading
        // through eval_path_into skips them. Null is not turned into a container here, as there
        // would be no element to assign.
        if (cur->is_sequence()) {
          for (auto& item : cur->items()) VX_TRY(assign_at_path(item, path, i + 1, a, precomputed));
        } else if (cur->is_mapping()) {
          for (auto& e : cur->entries()) VX_TRY(assign_at_path(e.second, path, i + 1, a, precomputed));
        }
        return vx::ok_status();
      }
      case PathSegment::Kind::Select:
        return expr_error("internal error: entered unreachable code: selection is only valid in assignment targets");
    }
  }
  // The value is copied, not moved, since an Iterate segment or a grouped target can assign the
  // same one to many places.
  if (a.op == "=") {
    *cur = *precomputed;
    return vx::ok_status();
  }
  if (a.op == "|=") {
    // The expression reads the present value of this target, so each target gets its own result.
    // No result leaves the target as it was.
    VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*a.value, *cur));
    if (r.size() > 1) return expr_error(kOneValue);
    if (r.size() == 1) *cur = std::move(r.front());
    return vx::ok_status();
  }
  // The first character of the compound operator is the binary one: += applies +. The left operand
  // is each target's own value, the right one is shared by all targets.
  VX_ASSIGN_OR_RETURN(YamlValue v, apply_binary_operator(std::string_view(a.op).substr(0, 1), *cur, *precomputed));
  *cur = std::move(v);
  return vx::ok_status();
}

// The value expression and the select filters read the value as it was when
// the statement started; both run to completion before the first change, so
// the value itself serves as that snapshot without a copy.
vx::Status apply_assignment(const Assignment& a, YamlValue& value) {
  const YamlValue& snapshot = value;
  YamlValue v;
  // For |= the value depends on each target and is computed in assign_at_path, so `v` stays null
  // here.
  if (a.op != "|=") {
    VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*a.value, snapshot));
    if (r.size() > 1) return expr_error(kOneValue);
    // A value expression without results makes the whole statement do nothing, and no missing
    // container is created.
    if (r.empty()) return vx::ok_status();
    v = std::move(r.front());
  }
  // Only expand_group_target understands Select segments; one that reached assign_at_path would
  // end in its internal error. Grouped targets are therefore expanded into concrete paths first.
  if (!a.target.group) return assign_at_path(value, a.target.segments, 0, a, &v);
  VX_ASSIGN_OR_RETURN(std::vector<Path> paths, expand_group_target(snapshot, a.target.segments));
  for (const auto& p : paths) VX_TRY(assign_at_path(value, p, 0, a, &v));
  return vx::ok_status();
}

// Handles all paths together, so every index refers to positions before the removal: deleting 0
// and 1 from [a, b, c] leaves [c], while one at a time would leave [b]. Every path passed in must
// be longer than `depth`, since the segment at that position is read without a test.
void delete_paths_from(YamlValue& value, const std::vector<const Path*>& paths, std::size_t depth) {
  auto matches_element = [&](const PathSegment& s, std::size_t j, std::size_t n) {
    if (s.kind == PathSegment::Kind::Iterate) return true;
    if (s.kind != PathSegment::Kind::Index) return false;
    if (s.index >= 0) return static_cast<std::uint64_t>(s.index) == j;
    // With three items, -1 selects item 2, and -4 gives -1, which selects nothing.
    std::int64_t k = static_cast<std::int64_t>(n) + s.index;
    return k >= 0 && static_cast<std::size_t>(k) == j;
  };
  // Works for both container kinds. `matches` tells whether a segment selects element j, and
  // `child_of` gives the value to descend into: the item itself, or the value of a mapping entry.
  auto handle = [&](auto matches, auto& container, auto child_of) {
    std::vector<bool> remove(container.size(), false);
    for (std::size_t j = 0; j < container.size(); ++j) {
      std::vector<const Path*> deeper;
      bool drop = false;
      for (const Path* p : paths) {
        if (!matches((*p)[depth], j)) continue;
        if (p->size() == depth + 1) {
          drop = true;
        } else {
          deeper.push_back(p);
        }
      }
      // If one path removes an element, longer paths into it are dropped, since their targets go
      // with it.
      if (drop) {
        remove[j] = true;
      } else if (!deeper.empty()) {
        delete_paths_from(child_of(container[j]), deeper, depth + 1);
      }
    }
    // Moves the kept elements down in order and cuts the tail once, so many removals cost a single
    // pass. With element 1 of four removed, 2 moves to 1, 3 to 2, and the last slot is erased. The
    // k != j test avoids moving an element onto itself.
    std::size_t k = 0;
    for (std::size_t j = 0; j < container.size(); ++j) {
      if (!remove[j]) {
        if (k != j) container[k] = std::move(container[j]);
        ++k;
      }
    }
    container.erase(container.begin() + static_cast<std::ptrdiff_t>(k), container.end());
  };
  if (value.is_sequence()) {
    std::size_t n = value.items().size();
    handle([&](const PathSegment& s, std::size_t j) { return matches_element(s, j, n); }, value.items(),
           [](YamlValue& v) -> YamlValue& { return v; });
  } else if (value.is_mapping()) {
    auto& entries = value.entries();
    handle(
        [&](const PathSegment& s, std::size_t j) {
          if (s.kind == PathSegment::Kind::Iterate) return true;
          if (s.kind != PathSegment::Kind::Field) return false;
          // Compares the key without its tags, so a tagged key is deleted by its plain name.
          // Non-string keys can be removed only by an Iterate segment.
          const YamlValue& k = unwrap_tags(entries[j].first);
          return k.is_string() && k.as_string() == s.field;
        },
        entries, [](YamlEntry& e) -> YamlValue& { return e.second; });
  }
}

}  // namespace

// Turns a path with Iterate and Select into the list of concrete paths it stands for, made of
// Field and Index segments only. On [{n: 1}, {n: 2}], Iterate, a Select that accepts n equal to 2,
// and the field n give the single path 1, n. The pointers lead into `snapshot`, which must not
// change until this returns.
vx::Result<std::vector<Path>> expand_group_target(const YamlValue& snapshot, const Path& segments) {
  struct Pair {
    const YamlValue* value;
    Path path;
  };
  static const YamlValue kNull;
  std::vector<Pair> work{{&snapshot, {}}};
  for (const PathSegment& s : segments) {
    std::vector<Pair> next;
    for (auto& pair : work) {
      const YamlValue& v = *pair.value;
      switch (s.kind) {
        case PathSegment::Kind::Field: {
          // Missing fields and fields of null still give a path, so that the assignment can create
          // them. Any other kind of value drops out of the list.
          if (v.is_null() || v.is_mapping()) {
            const YamlValue* found = v.is_mapping() ? v.find(s.field) : nullptr;
            Path p = pair.path;
            p.push_back(PathSegment::make_field(s.field));
            next.push_back({found ? found : &kNull, std::move(p)});
          }
          break;
        }
        case PathSegment::Kind::Index: {
          if (v.is_sequence()) {
            std::int64_t len = static_cast<std::int64_t>(v.items().size());
            std::int64_t i = s.index < 0 ? s.index + len : s.index;
            // A negative index before the start drops the path here without an error. An index
            // past the end keeps it, with null as its value, so that the assignment can lengthen
            // the sequence.
            if (i < 0) break;
            Path p = pair.path;
            p.push_back(PathSegment::make_index(i));
            next.push_back({i < len ? &v.items()[static_cast<std::size_t>(i)] : &kNull, std::move(p)});
          } else if (v.is_null()) {
            Path p = pair.path;
            // Null has no length to resolve a negative index against, so it is passed on as it is.
            // Assigning through it later reports an index out of range.
            p.push_back(PathSegment::make_index(s.index));
            next.push_back({&kNull, std::move(p)});
          }
          break;
        }
        case PathSegment::Kind::Iterate: {
          if (v.is_sequence()) {
            for (std::size_t j = 0; j < v.items().size(); ++j) {
              Path p = pair.path;
              p.push_back(PathSegment::make_index(static_cast<std::int64_t>(j)));
              next.push_back({&v.items()[j], std::move(p)});
            }
          } else if (v.is_mapping()) {
            for (const YamlEntry* e : string_keyed_entries(v)) {
              Path p = pair.path;
              p.push_back(PathSegment::make_field(unwrap_tags(e->first).as_string()));
              next.push_back({&e->second, std::move(p)});
            }
          }
          break;
        }
        case PathSegment::Kind::Select: {
          VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*s.select, v));
          // One truthy result is enough to keep the pair. The path gains no segment, because a
          // filter does not move to another value.
          if (std::any_of(r.begin(), r.end(), [](const YamlValue& x) { return is_truthy(x); })) {
            next.push_back(std::move(pair));
          }
          break;
        }
      }
      if (next.size() > kMaxResults) {
        return expr_error("override-expr produced more than " + std::to_string(kMaxResults) + " values");
      }
    }
    work = std::move(next);
  }
  std::vector<Path> out;
  out.reserve(work.size());
  for (auto& pair : work) out.push_back(std::move(pair.path));
  return out;
}

void delete_paths(YamlValue& value, const std::vector<Path>& paths) {
  std::vector<const Path*> ptrs;
  for (const auto& p : paths) {
    // An empty path would name the root, which cannot be deleted. Leaving it out also meets the
    // condition of delete_paths_from, which reads the first segment of every path.
    if (!p.empty()) ptrs.push_back(&p);
  }
  delete_paths_from(value, ptrs, 0);
}

vx::Status apply_override_expr(const OverrideStatement& st, YamlValue& value) {
  switch (st.kind) {
    case OverrideStatement::Kind::Expr: {
      VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*st.expr, value));
      if (r.size() > 1) return expr_error(kOneValue);
      // A replacing expression must give a value, unlike an assignment, where no result means no
      // change. `value` is overwritten only after both count checks have passed.
      if (r.empty()) return expr_error("override-expr filter produced no mapping");
      value = std::move(r.front());
      return vx::ok_status();
    }
    case OverrideStatement::Kind::Delete:
      // Deleting only shrinks the value, so no limit needs testing again.
      delete_paths(value, st.deletes);
      return vx::ok_status();
    case OverrideStatement::Kind::Assign:
      VX_TRY(apply_assignment(st.assignment, value));
      // The assignment has already changed the value in place when this check runs, so an error
      // here does not restore the earlier state.
      return check_value(value);
  }
  return vx::ok_status();
}

vx::Status apply_override_program(const std::vector<OverrideStatement>& program, YamlValue& value) {
  for (const auto& st : program) {
    VX_TRY(apply_override_expr(st, value));
    // Tested after every statement, so a program cannot pass through a non-mapping root and repair
    // it later. An empty program succeeds without looking at the value.
    if (!unwrap_tags(value).is_mapping()) return expr_error("override-expr root must produce a mapping");
  }
  return vx::ok_status();
}

// ---------------------------------------------------------------- built-ins

namespace {

using Slots = std::vector<std::optional<YamlValue>>;

// Reads both an argument that was not given and one that produced no result as null. The reference
// is valid only as long as `slots` is.
const YamlValue& slot_value(const Slots& slots, std::size_t i) {
  static const YamlValue kNull;
  return (i < slots.size() && slots[i]) ? *slots[i] : kNull;
}

vx::Result<std::string> string_argument(std::string_view name, const Slots& slots, std::size_t i) {
  const YamlValue& v = unwrap_tags(slot_value(slots, i));
  if (!v.is_string()) return expr_error("override-expr " + std::string(name) + " requires a string argument");
  return v.as_string();
}

vx::Result<std::string> input_text(std::string_view name, const YamlValue& input) {
  const YamlValue& v = unwrap_tags(input);
  if (!v.is_string()) return expr_error("override-expr " + std::string(name) + " requires a string");
  return v.as_string();
}

vx::Result<const YamlSequence*> require_array(std::string_view name, const YamlValue& input) {
  const YamlSequence* items = sequence_items(input);
  if (items == nullptr) return expr_error("override-expr " + std::string(name) + " requires an array");
  return items;
}

vx::Result<YamlValue> to_entries(const YamlValue& input) {
  YamlSequence out;
  auto entry = [](YamlValue key, YamlValue value) {
    YamlValue m = YamlValue::mapping();
    m.entries().emplace_back(YamlValue::string("key"), std::move(key));
    m.entries().emplace_back(YamlValue::string("value"), std::move(value));
    return m;
  };
  if (input.is_sequence()) {
    // Items of a sequence get their position as key. Mapping entries follow in key order, not
    // document order: {b: 1, a: 2} gives the entry for a first.
    for (std::size_t i = 0; i < input.items().size(); ++i) out.push_back(entry(YamlValue::uinteger(i), input.items()[i]));
  } else if (input.is_mapping()) {
    for (const YamlEntry* e : entries_in_key_order(input)) out.push_back(entry(e->first, e->second));
  } else {
    return expr_error("override-expr to_entries requires a collection");
  }
  return YamlValue::sequence(std::move(out));
}

vx::Result<YamlValue> from_entries(const YamlValue& input) {
  if (is_string_list(input) || !unwrap_tags(input).is_sequence()) {
    return expr_error("override-expr from_entries requires an array");
  }
  YamlValue out = YamlValue::mapping();
  for (const auto& element : unwrap_tags(input).items()) {
    const YamlValue& m = unwrap_tags(element);
    if (!m.is_mapping()) return expr_error("override-expr entry must be a mapping");
    const YamlValue* key = m.find("key");
    // Only string keys are accepted, so the integer keys that to_entries makes for a sequence
    // cannot be turned back unless an expression changes them first.
    if (key == nullptr || !unwrap_tags(*key).is_string()) return expr_error("override-expr entry key must be a string");
    const YamlValue* value = m.find("value");
    if (value == nullptr) return expr_error("override-expr entry value is missing");
    // The key loses its tag, while the value is stored with its own.
    out.insert(unwrap_tags(*key).as_string(), *value);
  }
  return out;
}

// `work` counts element comparisons so that hostile inputs stay bounded.
bool deep_contains(const YamlValue& c, const YamlValue& x, std::uint64_t& work, std::size_t depth = 0);

bool element_matches(const YamlValue& p, const YamlValue& s, std::uint64_t& work, std::size_t depth) {
  // Equality comes first, and it is the only way numbers, booleans and nulls can match, because
  // deep_contains knows only sequences, strings and mappings.
  return override_values_equal(p, s) || deep_contains(p, s, work, depth + 1);
}

bool deep_contains(const YamlValue& c, const YamlValue& x, std::uint64_t& work, std::size_t depth) {
  // Past the comparison limit every call returns false, so the answer means nothing then. The
  // caller has to test `work` against kMaxComparisons before using it. Too much nesting gives a
  // plain false.
  if (depth > kMaxValueDepth || ++work > kMaxComparisons) return false;
  if (c.is_sequence() && x.is_sequence()) {
    // Each wanted item needs some match, but several may share one: [1] contains [1, 1], and every
    // sequence contains the empty one. Strings match as substrings, so ["foobar"] contains
    // ["foo"].
    for (const auto& s : x.items()) {
      bool found = std::any_of(c.items().begin(), c.items().end(),
                               [&](const YamlValue& p) { return element_matches(p, s, work, depth); });
      if (!found) return false;
    }
    return true;
  }
  if (c.is_string() && x.is_string()) return c.as_string().find(x.as_string()) != std::string::npos;
  if (c.is_mapping() && x.is_mapping()) {
    for (const auto& [k, v] : x.entries()) {
      const YamlValue* p = c.find(k);
      if (p == nullptr || !element_matches(*p, v, work, depth)) return false;
    }
    return true;
  }
  return false;
}

// `depth` below zero means unlimited.
vx::Status flatten_values(const YamlSequence& items, std::int64_t depth, YamlSequence& out, std::size_t level = 0) {
  for (const auto& item : items) {
    // With depth 1, [1, [2, [3]]] becomes 1, 2, [3]: at depth 0 a sequence is kept as an item. A
    // negative depth is passed on unchanged and never reaches 0, so `level` is what bounds the
    // recursion in that case.
    if (item.is_sequence() && depth != 0 && level < kMaxValueDepth) {
      VX_TRY(flatten_values(item.items(), depth < 0 ? depth : depth - 1, out, level + 1));
    } else {
      out.push_back(item);
    }
    if (out.size() > kMaxCollectionItems) {
      return expr_error("override-expr produced more than " + std::to_string(kMaxCollectionItems) + " values");
    }
  }
  return vx::ok_status();
}

std::string map_case(const std::string& text, bool upper) {
  std::string out;
  out.reserve(text.size());
  // Each code point maps to exactly one other, so the number of characters stays the same. The
  // byte length may still change, which makes the reserved size only an estimate.
  for (char32_t c : text_to_code_points(text)) append_utf8(out, upper ? simple_uppercase(c) : simple_lowercase(c));
  return out;
}

std::string join_item_texts(const YamlValue& v) {
  if (auto list = string_list_items(v)) {
    std::string out = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) out += " ";
      out += (*list)[i];
    }
    return out + "]";
  }
  // These add no text, but the caller still writes the separators around them: joining a, null, b
  // with "," gives "a,,b".
  if (v.is_null() || v.is_sequence() || v.is_mapping() || v.is_tagged()) return "";
  return scalar_text(v).value_or(std::string());
}

vx::Result<YamlValue> to_number(const YamlValue& input) {
  if (unwrap_tags(input).is_number()) return input;
  VX_ASSIGN_OR_RETURN(std::string text, input_text("tonumber", input));
  vx::Result<std::int64_t> integer = expr_error("");
  std::string_view t = text;
  // The prefix picks the base: "0x1F" is 31 and "0o17" is 15. It must stand at the very start, so
  // text with a sign goes to the decimal parser.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    integer = parse_i64_radix(t.substr(2), 16);
  } else if (t.size() >= 2 && t[0] == '0' && t[1] == 'o') {
    integer = parse_i64_radix(t.substr(2), 8);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    return expr_error("override-expr binary number conversion is unsupported");
  } else {
    integer = parse_i64_radix(t, 10);
  }
  // Text that failed as an integer, in any of the bases, is tried whole as a float, and only a
  // failure there is reported to the caller.
  if (integer.ok()) return YamlValue::integer(*integer);
  VX_ASSIGN_OR_RETURN(double d, parse_override_float(text));
  return YamlValue::floating(std::isnan(d) ? canonical_nan() : d);
}

vx::Result<YamlSequence> collection_elements(const YamlValue& input) {
  if (input.is_sequence()) return input.items();
  if (input.is_mapping()) {
    YamlSequence out;
    for (const YamlEntry* e : entries_in_key_order(input)) out.push_back(e->second);
    return out;
  }
  return expr_error("override-expr expected an array or mapping");
}

vx::Result<ResultList> element_results(const std::vector<ExprPtr>& args, const YamlValue& e) {
  ResultList out;
  for (const auto& a : args) {
    VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*a, e));
    append_results(out, std::move(r));
  }
  return out;
}

// The arguments here are expressions to run on every element, not values computed once from the
// input. That is why call_override_builtin sends these names here before it evaluates any
// argument.
vx::Result<ResultList> elementwise_builtin(std::string_view name, const std::vector<ExprPtr>& args,
                                           const YamlValue& input) {
  if (name == "map") {
    VX_ASSIGN_OR_RETURN(YamlSequence elements, collection_elements(input));
    ResultList out;
    for (const auto& a : args) {
      // The results form one flat sequence, so an element may add none or several. With more than
      // one argument, the first runs over all elements before the second starts.
      VX_ASSIGN_OR_RETURN(ResultList r, eval_over_inputs(*a, elements));
      append_results(out, std::move(r));
      VX_TRY(check_bounds(out));
    }
    return ResultList{YamlValue::sequence(std::move(out))};
  }
  if (name == "filter") {
    // Only the kept elements are copied.
    std::vector<const YamlValue*> elements;
    if (input.is_sequence()) {
      for (const auto& item : input.items()) elements.push_back(&item);
    } else if (input.is_mapping()) {
      for (const YamlEntry* e : entries_in_key_order(input)) elements.push_back(&e->second);
    } else {
      return expr_error("override-expr expected an array or mapping");
    }
    YamlSequence kept;
    for (const YamlValue* e : elements) {
      VX_ASSIGN_OR_RETURN(ResultList r, element_results(args, *e));
      // One truthy result keeps the element. The output is a sequence even for a mapping, whose
      // keys are lost.
      if (std::any_of(r.begin(), r.end(), [](const YamlValue& v) { return is_truthy(v); })) kept.push_back(*e);
    }
    return ResultList{YamlValue::sequence(std::move(kept))};
  }
  if (name == "map_values") {
    YamlValue copy = input;
    if (copy.is_sequence()) {
      for (auto& item : copy.items()) {
        VX_ASSIGN_OR_RETURN(ResultList r, element_results(args, item));
        // The first result replaces the element, and an element without a result keeps its old
        // value and is not removed. Keys and order stay as they were.
        if (!r.empty()) item = std::move(r.front());
      }
    } else if (copy.is_mapping()) {
      for (auto& e : copy.entries()) {
        VX_ASSIGN_OR_RETURN(ResultList r, element_results(args, e.second));
        if (!r.empty()) e.second = std::move(r.front());
      }
    } else {
      return expr_error("override-expr map_values requires a collection");
    }
    VX_TRY(check_value(copy));
    return ResultList{std::move(copy)};
  }
  if (name == "with_entries") {
    if (!unwrap_tags(input).is_mapping()) return expr_error("override-expr with_entries requires a mapping");
    VX_ASSIGN_OR_RETURN(YamlValue entries, to_entries(input));
    ResultList all;
    // Each entry passes through the expression as a key and value pair. No result drops the entry
    // and several add more, but each result must be a mapping with a string key and a value for
    // from_entries to accept it.
    for (const auto& e : entries.items()) {
      VX_ASSIGN_OR_RETURN(ResultList r, element_results(args, e));
      append_results(all, std::move(r));
      VX_TRY(check_bounds(all));
    }
    VX_ASSIGN_OR_RETURN(YamlValue m, from_entries(YamlValue::sequence(std::move(all))));
    return ResultList{std::move(m)};
  }
  // any_c, all_c
  bool is_any = name == "any_c";
  if (is_string_list(input) || !unwrap_tags(input).is_sequence()) {
    return expr_error("override-expr " + std::string(name) + " requires an array");
  }
  for (const auto& e : unwrap_tags(input).items()) {
    VX_ASSIGN_OR_RETURN(ResultList r, element_results(args, e));
    // Only the first result per element counts, and elements without one are passed over. The loop
    // stops at the first element that decides: a truthy one for any_c, a falsy one for all_c. With
    // no deciding element, any_c is false and all_c is true, also for an empty array.
    if (r.empty()) continue;
    if (is_truthy(r.front()) == is_any) return ResultList{YamlValue::boolean(is_any)};
  }
  return ResultList{YamlValue::boolean(!is_any)};
}

struct BuiltinArity {
  std::string_view name;
  std::uint8_t counts;  // bit k set: k arguments allowed
};

// Read the numbers as bits: 1 allows no argument, 2 exactly one, 4 exactly two, 6 one or two, and
// 3 none or one.
constexpr BuiltinArity kArities[] = {
    {"not", 1},      {"has", 2},        {"any", 1},       {"all", 1},         {"sub", 4},
    {"test", 6},     {"type", 1},       {"keys", 1},      {"sort", 1},        {"join", 2},
    {"trim", 1},     {"split", 2},      {"select", 2},    {"length", 1},      {"unique", 1},
    {"upcase", 1},   {"reverse", 1},    {"flatten", 3},   {"contains", 2},    {"downcase", 1},
    {"tostring", 1}, {"tonumber", 1},   {"to_entries", 1}, {"from_entries", 1}};

std::string counts_text(std::uint8_t counts) {
  std::string out = "[";
  bool first = true;
  // Lists the set bits for the error text: 6 has bits 1 and 2 set and becomes "[1, 2]".
  for (int k = 0; k < 8; ++k) {
    if (counts & (1u << k)) {
      if (!first) out += ", ";
      out += std::to_string(k);
      first = false;
    }
  }
  return out + "]";
}

YamlValue one(YamlValue v) { return v; }

vx::Error work_error() {
  return expr_error("override-expr contains exceeds " + std::to_string(kMaxComparisons) + " comparisons");
}

}  // namespace

vx::Result<ResultList> call_override_builtin(std::string_view name, const std::vector<ExprPtr>& args,
                                             const YamlValue& input) {
  if (name == "map" || name == "filter" || name == "any_c" || name == "all_c" || name == "map_values" ||
      name == "with_entries") {
    if (args.empty()) return expr_error("override-expr " + std::string(name) + " requires an expression");
    return elementwise_builtin(name, args, input);
  }
  Slots slots;
  for (const auto& a : args) {
    VX_ASSIGN_OR_RETURN(ResultList r, eval_override_expr(*a, input));
    if (r.size() > 1) return expr_error(kOneValue);
    // An argument without a result still takes its slot, so later arguments keep their position
    // and the count test below sees the number written in the call.
    slots.push_back(r.empty() ? std::nullopt : std::optional<YamlValue>(std::move(r.front())));
  }
  const BuiltinArity* arity = nullptr;
  for (const auto& a : kArities) {
    if (a.name == name) arity = &a;
  }
  // Names missing from the table stop here. A name added to the table without a branch below would
  // fall through to from_entries, which is last and has no name test of its own.
  if (arity == nullptr) return expr_error("override-expr unknown function " + std::string(name));
  // The bound of 8 matches the width of `counts` and keeps the shift within range.
  if (slots.size() >= 8 || !(arity->counts & (1u << slots.size()))) {
    return expr_error("override-expr " + std::string(name) + " expects " + counts_text(arity->counts) + " arguments");
  }
  auto single = [](YamlValue v) -> vx::Result<ResultList> { return ResultList{std::move(v)}; };

  if (name == "not") {
    // Only false and null give true. Every other value gives false, numbers such as 0 and empty
    // collections included.
    if (input.is_bool()) return single(YamlValue::boolean(!input.as_bool()));
    return single(YamlValue::boolean(input.is_null()));
  }
  if (name == "has") {
    if (input.is_mapping()) {
      VX_ASSIGN_OR_RETURN(std::string key, string_argument(name, slots, 0));
      return single(YamlValue::boolean(input.find(key) != nullptr));
    }
    if (input.is_sequence()) {
      const YamlValue& s = unwrap_tags(slot_value(slots, 0));
      std::int64_t len = static_cast<std::int64_t>(input.items().size());
      if (s.kind() == Kind::UInt) return single(YamlValue::boolean(s.as_uint() < static_cast<std::uint64_t>(len)));
      if (s.kind() == Kind::Int) {
        // A negative index counts from the end: on three items -1 becomes 2 and exists, while -4
        // becomes -1 and does not. An argument that is not an integer gives false, not an error.
        std::int64_t i = s.as_int() + len;
        return single(YamlValue::boolean(i >= 0 && i < len));
      }
      // A big integer lies past either end of every sequence: false below.
    }
    return single(YamlValue::boolean(false));
  }
  if (name == "any" || name == "all") {
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    bool want = name == "any";
    // `any` looks for a truthy item, `all` for a falsy one and then negates the answer. An empty
    // array therefore gives false for `any` and true for `all`.
    bool hit = std::any_of(items->begin(), items->end(), [&](const YamlValue& v) { return is_truthy(v) == want; });
    return single(YamlValue::boolean(want ? hit : !hit));
  }
  if (name == "sub") {
    VX_ASSIGN_OR_RETURN(std::string pattern, string_argument(name, slots, 0));
    // The pattern is compiled before the input is looked at, so a bad pattern is reported even
    // when the input is not a string. Holding the shared pointer keeps the expression alive while
    // it is used.
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const OverrideRegex> re, cached_override_regex(pattern));
    VX_ASSIGN_OR_RETURN(std::string text, input_text(name, input));
    VX_ASSIGN_OR_RETURN(std::string replacement, string_argument(name, slots, 1));
    std::string out = regex_replace_all(*re, text, replacement);
    VX_TRY(check_string(out));
    return single(YamlValue::string(std::move(out)));
  }
  if (name == "test") {
    if (slots.size() == 2) {
      VX_ASSIGN_OR_RETURN(std::string flags, string_argument(name, slots, 1));
      // Only g is accepted, and it has no effect, since a single match already settles the answer.
      if (flags.find_first_not_of('g') != std::string::npos) return expr_error("override-expr unsupported test flags");
    }
    VX_ASSIGN_OR_RETURN(std::string pattern, string_argument(name, slots, 0));
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const OverrideRegex> re, cached_override_regex(pattern));
    VX_ASSIGN_OR_RETURN(std::string text, input_text(name, input));
    return single(YamlValue::boolean(regex_is_match(*re, text)));
  }
  if (name == "type") return single(YamlValue::string(std::string(override_type_name(input))));
  if (name == "keys") {
    YamlSequence out;
    if (input.is_sequence()) {
      for (std::size_t i = 0; i < input.items().size(); ++i) out.push_back(YamlValue::uinteger(i));
    } else if (input.is_mapping()) {
      // Non-string keys are left out, so the list can be shorter than `length` of the same
      // mapping.
      for (const YamlEntry* e : string_keyed_entries(input)) out.push_back(YamlValue::string(unwrap_tags(e->first).as_string()));
    } else {
      return expr_error("override-expr keys requires a collection");
    }
    return single(YamlValue::sequence(std::move(out)));
  }
  if (name == "sort") {
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    // Sorting happens in a copy because `items` belongs to the constant input.
    YamlSequence copy = *items;
    VX_TRY(sort_override_values(copy));
    return single(YamlValue::sequence(std::move(copy)));
  }
  if (name == "join") {
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    VX_ASSIGN_OR_RETURN(std::string sep, string_argument(name, slots, 0));
    std::string out;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i) out += sep;
      out += join_item_texts((*items)[i]);
      // Tested after every item, so the text cannot grow far beyond the limit before the error.
      VX_TRY(check_string(out));
    }
    return single(YamlValue::string(std::move(out)));
  }
  if (name == "trim") {
    VX_ASSIGN_OR_RETURN(std::string text, input_text(name, input));
    // Works on code points, so white space that takes several bytes in UTF-8 is removed whole and
    // no character is cut apart.
    std::u32string cps = text_to_code_points(text);
    std::size_t b = 0;
    std::size_t e = cps.size();
    while (b < e && is_white_space(cps[b])) ++b;
    while (e > b && is_white_space(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
    return single(YamlValue::string(std::move(out)));
  }
  if (name == "split") {
    // Null gives no result at all, which is different from an empty sequence. An empty text with a
    // non-empty separator gives one empty piece.
    if (unwrap_tags(input).is_null()) return ResultList{};
    VX_ASSIGN_OR_RETURN(std::string text, input_text(name, input));
    VX_ASSIGN_OR_RETURN(std::string sep, string_argument(name, slots, 0));
    return single(strings_to_sequence(split_text(text, sep)));
  }
  if (name == "select") {
    // Passes the whole input on or gives nothing. A condition without a result is read as null.
    if (!is_truthy(slot_value(slots, 0))) return ResultList{};
    return single(input);
  }
  if (name == "length") {
    if (input.is_null()) return single(YamlValue::uinteger(0));
    if (input.is_sequence()) return single(YamlValue::uinteger(input.items().size()));
    if (input.is_mapping()) return single(YamlValue::uinteger(input.entries().size()));
    VX_ASSIGN_OR_RETURN(std::string t, scalar_text(input));
    // For strings this is the number of bytes: "é" in UTF-8 has length 2. Numbers and booleans
    // count the bytes of their text.
    return single(YamlValue::uinteger(t.size()));
  }
  if (name == "unique") {
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    YamlSequence out;
    // Items count as the same when their text is the same, so the number 1 and the string "1" are
    // duplicates. The first one is kept, and the order does not change.
    std::unordered_set<std::string> seen;
    for (const auto& item : *items) {
      std::string key;
      if (item.is_sequence() || item.is_mapping() || item.is_tagged()) {
        VX_ASSIGN_OR_RETURN(key, value_text(item));
      } else {
        VX_ASSIGN_OR_RETURN(key, scalar_text(item));
      }
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back(item);
    }
    return single(YamlValue::sequence(std::move(out)));
  }
  if (name == "upcase" || name == "downcase") {
    VX_ASSIGN_OR_RETURN(std::string text, input_text(name, input));
    return single(YamlValue::string(map_case(text, name == "upcase")));
  }
  if (name == "reverse") {
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    return single(YamlValue::sequence(YamlSequence(items->rbegin(), items->rend())));
  }
  if (name == "flatten") {
    std::int64_t depth = -1;
    if (!slots.empty()) {
      const YamlValue& d = unwrap_tags(slot_value(slots, 0));
      // An argument that gave no result is read as null and fails here. Only a call without
      // arguments means unlimited depth.
      if (!d.is_integer()) return expr_error("override-expr flatten requires integer depth");
      if (d.is_negative_integer()) return expr_error("out of range integral type conversion attempted");
      // Values nest at most kMaxValueDepth deep, so larger depths, a big
      // integer's among them, are unlimited.
      depth = d.is_big_integer() || d.as_uint() > kMaxValueDepth ? -1 : static_cast<std::int64_t>(d.as_uint());
    }
    VX_ASSIGN_OR_RETURN(const YamlSequence* items, require_array(name, input));
    YamlSequence out;
    VX_TRY(flatten_values(*items, depth, out));
    return single(YamlValue::sequence(std::move(out)));
  }
  if (name == "contains") {
    const YamlValue& needle = slot_value(slots, 0);
    if (input.is_string()) {
      VX_ASSIGN_OR_RETURN(std::string n, string_argument(name, slots, 0));
      return single(YamlValue::boolean(input.as_string().find(n) != std::string::npos));
    }
    if (input.is_sequence()) {
      if (sequence_items(needle) == nullptr) return expr_error("override-expr contains requires an array argument");
      std::uint64_t work = 0;
      bool found = deep_contains(input, needle, work);
      // Past the limit `found` is false whatever the data holds, so the count has to be tested
      // before the answer is used.
      if (work > kMaxComparisons) return work_error();
      return single(YamlValue::boolean(found));
    }
    if (input.is_mapping()) {
      if (!unwrap_tags(needle).is_mapping()) return expr_error("override-expr contains requires a mapping argument");
      std::uint64_t work = 0;
      bool found = deep_contains(input, needle, work);
      if (work > kMaxComparisons) return work_error();
      return single(YamlValue::boolean(found));
    }
    if (is_collection_or_tagged(needle)) return expr_error("override-expr cannot compare scalar and collection");
    // Scalars of different types are not contained in each other. This gives false, while a
    // collection as the argument is an error.
    if (override_type_name(input) != override_type_name(needle)) return single(YamlValue::boolean(false));
    return single(YamlValue::boolean(override_values_equal(input, needle)));
  }
  if (name == "tostring") {
    // A string is returned as it is, without going through value_text.
    if (input.is_string()) return single(input);
    VX_ASSIGN_OR_RETURN(std::string t, value_text(input));
    VX_TRY(check_string(t));
    return single(YamlValue::string(std::move(t)));
  }
  if (name == "tonumber") {
    VX_ASSIGN_OR_RETURN(YamlValue v, to_number(input));
    return single(std::move(v));
  }
  if (name == "to_entries") {
    if (input.is_null()) return ResultList{};
    VX_ASSIGN_OR_RETURN(YamlValue v, to_entries(input));
    return single(std::move(v));
  }
  // from_entries
  VX_ASSIGN_OR_RETURN(YamlValue v, from_entries(input));
  return single(one(std::move(v)));
}

}  // namespace vx::expr
