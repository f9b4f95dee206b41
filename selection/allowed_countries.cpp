// Which lines belong to an allowed country, by the flag (emoji or code) of
// each line.
#include "common/utf8.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

struct AllowedLines {
  std::vector<std::size_t> indices;
  bool skipped = false;
  bool fell_back = false;
};

struct AllowedCountryParams {
  std::vector<Json> flags;
  std::vector<std::string> allowed_countries;
  bool skip = false;
};

const json::RecordSpec<AllowedCountryParams>& params_spec() {
  static const json::RecordSpec<AllowedCountryParams> spec{
      "AllowedCountryParams",
      {
          json::required("flags", &AllowedCountryParams::flags),
          json::required("allowedCountries", &AllowedCountryParams::allowed_countries),
          json::required("skip", &AllowedCountryParams::skip),
      }};
  return spec;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Two lowercase ASCII letters from a flag: a two-letter code, or the first two
// regional indicator symbols (U+1F1E6 to U+1F1FF) anywhere in the text.
std::optional<std::string> flag_country_code(const Json& flag) {
  if (!flag.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_white_space(flag.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (text.size() == 2 && ascii_letter(text[0]) && ascii_letter(text[1])) {
    return std::string{lower(text[0]), lower(text[1])};
  }
  std::string code;
  for (std::size_t pos = 0; pos < text.size() && code.size() < 2;) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) code.push_back(static_cast<char>('a' + (cp - 0x1F1E6)));
  }
  if (code.size() < 2) return std::nullopt;
  return code;
}

// The positions of the lines whose flag is of an allowed country; every
// position when asked to skip, or when none is (a fallback, not an empty list).
AllowedLines select_allowed_lines(const std::vector<Json>& flags, const std::vector<std::string>& allowed, bool skip) {
  AllowedLines selected;
  selected.skipped = skip;
  if (!skip) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
      auto code = flag_country_code(flags[i]);
      if (!code) continue;
      for (const auto& country : allowed) {
        if (country == *code) {
          selected.indices.push_back(i);
          break;
        }
      }
    }
    selected.fell_back = selected.indices.empty();
  }
  if (skip || selected.fell_back) {
    selected.indices.clear();
    for (std::size_t i = 0; i < flags.size(); ++i) selected.indices.push_back(i);
  }
  return selected;
}

}  // namespace

}  // namespace vx::selection

extern "C" char* server_selection_filter_allowed_countries(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kSharedEntryTexts, [](std::string_view text) -> EntryAnswer {
    auto params = read_record_document(text, params_spec());
    if (!params.ok()) return params.error();
    const AllowedLines selected = select_allowed_lines(params->flags, params->allowed_countries, params->skip);
    std::string out = "{\"indices\":[";
    for (std::size_t i = 0; i < selected.indices.size(); ++i) {
      if (i != 0) out.push_back(',');
      out += std::to_string(selected.indices[i]);
    }
    out += "],\"skipped\":";
    out += selected.skipped ? "true" : "false";
    out += ",\"fellBack\":";
    out += selected.fell_back ? "true" : "false";
    out.push_back('}');
    return out;
  });
}
