// The updater's decision: what to do about an update, from the bundle's
// document. The members and rules are in files/README.md.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/ecmascript.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/url.h"
#include "common/utf8.h"
#include "files/app_updater_ffi.h"
#include "files/internal/updater.h"

namespace vx::files::internal {
namespace {

using Json = nlohmann::ordered_json;

// Also the answer for input that is not readable JSON or not an object, so the caller gets a
// decision there and not an error.
constexpr std::string_view kUnknownDecision = "unknown decision";
constexpr std::string_view kUpToDate = "up to date";

// Empty text would pass as numeric; split_dot_identifiers refuses empty parts, so decide never
// brings one here.
bool numeric(std::string_view identifier) {
  return identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

bool zero(std::string_view identifier) {
  return numeric(identifier) && identifier.find_first_not_of('0') == std::string_view::npos;
}

// Numeric identifiers compare by value without conversion, so a long one cannot overflow an
// integer: leading zeros go, then the longer one is larger, and equal lengths compare digit by
// digit. So 9 is below 10, and 007 equals 7. A numeric identifier ranks below one with a letter or
// hyphen; two of the latter compare byte by byte, with case.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = numeric(a);
  const bool b_numeric = numeric(b);
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  if (a_numeric) {
    // For all zeros the search gives npos, which min cuts to the size: 000 becomes empty, and so
    // equals 0.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// A member's text, trimmed; none when absent, not a string or blank.
std::optional<std::string> text_member(const Json& input, std::string_view name) {
  auto found = input.find(std::string(name));
  if (found == input.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_js_whitespace(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Text that does not parse, or has another scheme, counts as no address: a file: address is
// refused.
bool web_address(const std::optional<std::string>& text) {
  if (!text) return false;
  auto parsed = parse_url(*text);
  return parsed && (parsed->scheme == "https" || parsed->scheme == "http");
}

// Either letter case passes; decide lowers it before answering.
bool digest(const std::optional<std::string>& text) {
  return text && text->size() == 64 && text->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// None becomes a JSON null, so the member is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json none(std::string_view reason, const std::optional<std::string>& fallback) {
  Json decision = Json::object();
  decision["type"] = "none";
  decision["reason"] = reason;
  decision["fallbackUrl"] = optional_text(fallback);
  return decision;
}

// The first rule that fits wins: store, installer, fallback page, nothing. For example, ios with
// an appStoreId gives open-app-store; ios without one but with a fallback gives open-url, even
// when url and sha256 are there; a platform outside the three with a url but no sha256 also gets
// the fallback.
Json decide(const Json& input) {
  if (!input.is_object()) return none(kUnknownDecision, std::nullopt);
  const auto platform = text_member(input, "platform");
  const auto current = text_member(input, "currentVersion");
  const auto latest = text_member(input, "latestVersion");
  const auto url = text_member(input, "url");
  const auto sha256 = text_member(input, "sha256");
  const auto app_store_id = text_member(input, "appStoreId");
  auto fallback = text_member(input, "fallbackUrl");
  // A fallback that is not a web address counts as absent in each answer below.
  if (!web_address(fallback)) fallback.reset();

  const auto current_parts = current ? split_dot_identifiers(*current) : std::nullopt;
  const auto latest_parts = latest ? split_dot_identifiers(*latest) : std::nullopt;
  if (!current_parts || !latest_parts) return none(kUnknownDecision, fallback);
  // An installed version newer than the latest ends here too, so no downgrade is offered.
  if (compare_versions(*latest_parts, *current_parts) <= 0) return none(kUpToDate, fallback);

  Json decision = Json::object();
  // An absent platform equals none of these and can still get an installer; when this is true,
  // *platform holds a value.
  const bool store_platform = platform == "ios" || platform == "macos" || platform == "android";
  if (store_platform && app_store_id) {
    decision["type"] = "open-app-store";
    decision["appStoreId"] = *app_store_id;
    decision["platform"] = *platform;
    decision["fallbackUrl"] = optional_text(fallback);
    return decision;
  }
  // An installer is only downloaded with the digest it must match.
  if (!store_platform && web_address(url) && digest(sha256)) {
    decision["type"] = "download-installer";
    decision["url"] = *url;
    decision["sha256"] = ascii_lower(*sha256);
    decision["version"] = *latest;
    decision["fallbackUrl"] = optional_text(fallback);
    return decision;
  }
  if (fallback) {
    decision["type"] = "open-url";
    decision["url"] = *fallback;
    decision["fallbackUrl"] = *fallback;
    return decision;
  }
  return none(kUnknownDecision, fallback);
}

}  // namespace

// 1.2.0 gives 1, 2 and 0. Empty text, 1..2 and 1.2+5 give none: an empty part or a character
// outside letters, digits and hyphen spoils the whole text.
std::optional<std::vector<std::string>> split_dot_identifiers(std::string_view text) {
  std::vector<std::string> identifiers;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) return std::nullopt;
    // std::isalnum is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII bytes; hence unsigned char.
    for (unsigned char c : part) {
      if (!std::isalnum(c) && c != '-') return std::nullopt;
    }
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos) return identifiers;
    // After a trailing dot pos equals the size, which substr still accepts; the empty part is then
    // refused above.
    pos = dot + 1;
  }
}

int compare_versions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (int order = compare_identifiers(a[i], b[i]); order != 0) return order;
  }
  // Missing identifiers count as 0: 1.2 and 1.2.0 are one version.
  const auto& longer = a.size() > b.size() ? a : b;
  for (std::size_t i = shared; i < longer.size(); ++i) {
    if (!zero(longer[i])) return a.size() > b.size() ? 1 : -1;
  }
  return 0;
}

std::string decide_update(std::string_view input) {
  Json document;
  // The input nests at most 127 levels.
  json::JsonReader reader(input, json::JsonReaderOptions{.depth_budget = json::depth_budget_for_levels(127)});
  const bool readable = reader.read_value(document) && reader.finish();
  const Json decision = readable ? decide(document) : none(kUnknownDecision, std::nullopt);
  // Invalid UTF-8 in a value is replaced here, where the strict handler would throw.
  return decision.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vx::files::internal

// Null or invalid UTF-8 input answers an error document; valid text that is not a usable request
// answers a decision of type none.
extern "C" char* app_updater_decide(const char* input) {
  using namespace vx::files::internal;
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto text = read_updater_text(input);
        Json answer;
        std::string document;
        if (!text.ok()) {
          answer["error"] = text.error().message;
          document = answer.dump();
        } else {
          document = decide_update(*text);
        }
        // A C string ends at its first NUL, so such a document would reach the caller cut short;
        // it gets null instead.
        if (document.find('\0') != std::string::npos) return nullptr;
        return vx::ffi_into_c_string(document);
      },
      []() -> char* { return nullptr; }, static_cast<char*>(nullptr));
}
