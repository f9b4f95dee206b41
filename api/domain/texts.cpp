// Domain texts: one rule for every place a backend domain comes from.

#include <algorithm>
#include <unordered_set>

#include "api/domain/domain.h"
#include "common/url.h"
#include "common/utf8.h"

namespace vx::domain {

std::optional<std::string> normalize_domain(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed == "null" || trimmed == "undefined") return std::nullopt;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char c = trimmed[pos];
    if (c == '\\' || c == '{' || c == '}' || c == '"') return std::nullopt;
    if (is_unicode_white_space(decode_utf8_at(trimmed, pos))) return std::nullopt;
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string candidate = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                        : "https://" + std::string(trimmed);
  const auto url = parse_url(candidate);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
  if (!url->host || url->host->empty()) return std::nullopt;
  return candidate;
}

std::vector<std::string> normalize_domain_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  for (const auto& text : texts) {
    auto domain = normalize_domain(text);
    if (domain && kept.insert(*domain).second) out.push_back(std::move(*domain));
  }
  return out;
}

std::vector<std::string> split_domain_text(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '|' && text[i] != ',' && text[i] != '+') continue;
    const std::string_view piece = trim_unicode_white_space(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::vector<std::string> clean_domain_texts(std::vector<std::string> texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  for (auto& text : texts) {
    std::string trimmed(trim_unicode_white_space(text));
    if (trimmed.empty() || !kept.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> json_string_list(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

void order_current_first(std::vector<std::string>& domains, const std::optional<std::string>& current) {
  if (!current) return;
  std::stable_partition(domains.begin(), domains.end(), [&](const std::string& d) { return d == *current; });
}

}  // namespace vx::domain
