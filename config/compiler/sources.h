#pragma once
// The configuration sources of the compile pipeline (internal to the compiler).

#include <optional>

#include "common/json_reader.h"
#include "config/compiler/compiler.h"
#include "config/compiler/section_seam.h"

namespace vx::compiler {

// Fixed texts shared by the source checks.
inline constexpr std::string_view kSourceConflictMessage = "Only one configuration source may be given";
inline constexpr std::string_view kRequestNoun = "compile request";

// Every JSON text the compiler reads (the compile request, the entries'
// arguments, subscription bodies, vmess payloads, a request value read again
// by a record reader) nests up to 128 levels; the 129th is refused. The
// compile request and its values read again keep their integers past 64 bits
// (compile_request_json_reader_options, below).
// A number past the double range is a fault of the text ("number out of
// range"), never an infinity: a vmess payload holding one is read again with
// the number repaired into a text, a subscription body holding one is no JSON
// document, and a request value is written into the compiled text, where an
// infinity of JSON would stand as null.
inline vx::json::JsonReaderOptions compiler_json_reader_options() {
  vx::json::JsonReaderOptions options;
  options.depth_budget = vx::json::depth_budget_for_levels(128);
  options.past_double_range = vx::json::PastDoubleRange::kRefuse;
  return options;
}

// The same for a text whose values are carried on (a vmess payload's
// members, a subscription document): an integer past 64 bits is kept as
// written, its digits and not those of its nearest double. A number past the
// double range is then kept too: `holds_past_double_range` tells a value
// read so that the reader above would have refused.
inline vx::json::JsonReaderOptions compiler_json_reader_options_keeping_integers() {
  vx::json::JsonReaderOptions options = compiler_json_reader_options();
  options.numerals_in_values = vx::json::NumeralsInValues::kAsWritten;
  return options;
}
bool holds_past_double_range(const Json& value);

// The compile request as read by the entry: an integer numeral past 64
// bits, of any length, is kept with its digits (json::kept_numeral), so a
// reader can tell it from a double and the writers write the integer the
// request named; only a numeral with a fraction or an exponent is refused
// past the double range, where it stands.
inline vx::json::JsonReaderOptions compile_request_json_reader_options() {
  vx::json::JsonReaderOptions options = compiler_json_reader_options();
  options.numerals_in_values = vx::json::NumeralsInValues::kIntegersAsWritten;
  return options;
}

CompileResult<CompileResponse> compile_rizav_document(const Json& request);
CompileResult<CompileResponse> compile_remote_yaml(const Json& request);
CompileResult<CompileResponse> compile_local_rules(const Json& request);

// The document writer of the node sources and the local-rules source.
CompileResult<std::string> write_compiled_document(const Json& request, const Json& node_source,
                                                   const DefaultGroup* default_group,
                                                   std::optional<Selection>& selection, bool local_rules);

}  // namespace vx::compiler
