#include "selection/selection_entry.h"

#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace vx::selection {

const EntryTexts kSharedEntryTexts{"input is null or not valid UTF-8", "invalid input JSON",
                                   "the selection entry failed unexpectedly"};

std::string selection_error_object(std::string_view message) {
  std::string out = "{\"";
  out += kErrorMember;
  out += "\":";
  json::append_json_string(out, message);
  out.push_back('}');
  return out;
}

json::JsonReaderOptions selection_reader_options() {
  json::JsonReaderOptions options;
  // 127 levels; a number member past the double range is a fault of the
  // document, while a member skipped or carried as a value (an identifier,
  // an extra member) holds any numeral as written, so that two identifiers
  // past 64 bits stay two.
  options.depth_budget = json::depth_budget_for_levels(127);
  // An integer member refuses a negative or too large integer as a value out
  // of its range whatever its size ("-0" and past 64 bits included), and only
  // a fraction or an exponent as a number of the wrong kind.
  options.negative_integers_by_form = true;
  options.integers_past_64_bits_by_form = true;
  options.past_double_range = json::PastDoubleRange::kRefuse;
  options.numerals_in_values = json::NumeralsInValues::kAsWritten;
  return options;
}

char* run_selection_entry(const char* argument, const EntryTexts& texts,
                          const std::function<EntryAnswer(std::string_view)>& compute) {
  try {
    if (argument == nullptr) return ffi_into_c_string(selection_error_object(texts.invalid_argument));
    const std::string_view text(argument);
    if (!is_valid_utf8(text)) return ffi_into_c_string(selection_error_object(texts.invalid_argument));
    EntryAnswer answer = compute(text);
    if (answer.ok()) return ffi_into_c_string(*answer);
    const EntryFailure& failure = answer.error();
    return ffi_into_c_string(selection_error_object(
        failure.read_problem ? std::string(texts.read_failure) + ": " + failure.text : failure.text));
  } catch (...) {
    try {
      return ffi_into_c_string(selection_error_object(texts.internal_fault));
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace vx::selection
