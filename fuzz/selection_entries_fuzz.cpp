// Every selection entry reads the same input: each answers exactly one text,
// and that text is one JSON document (an answer or the error object). The
// probe parameters' reader answers a value or a message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_reader.h"
#include "common/native_string.h"
#include "selection/line_probe.h"
#include "selection/selection_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* argument = text.c_str();  // text after an embedded NUL is not seen, as in the C interface
  char* (*const entries[])(const char*) = {
      &server_selection_rank_lines,           &server_selection_decide_line,
      &server_selection_decide_home_connection, &server_selection_score_region_speed,
      &server_selection_match_usage_history,  &server_selection_filter_allowed_countries,
      &server_selection_select_probe_load_line, &server_selection_route_lines_cache_policy,
  };
  for (auto entry : entries) {
    char* answer = entry(argument);
    if (answer == nullptr) std::abort();
    if (!vx::json::parse_json_document(answer).ok()) std::abort();
    native_string_free(answer);
  }
  auto params = vx::selection::read_probe_lines_params(argument);
  if (params.ok()) {
    if (params->lines.size() * 2 > text.size()) std::abort();  // every line takes text
  } else if (params.error().empty()) {
    std::abort();
  }
  return 0;
}
