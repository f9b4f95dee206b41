#include "rule_sets/rule_fields.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vx::rules {
namespace {

constexpr std::size_t npos = std::string_view::npos;

using Group = NestedRuleText::Group;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The field cutter over text[begin, end). Outside a pattern it counts
// parentheses and cuts at commas at depth 0. After a "domain-regex" field (at
// the range's start or right after "(") it reads a regular-expression pattern:
// backslash escapes, brackets, and a depth of parentheses and braces of its
// own; the pattern ends at a comma at that depth 0, at a ")" or "}" that would
// take it below 0 (the cutter then reads that byte), or at the range's end.
// With `groups`, a logical condition met where its summary holds is stepped
// over from its "(" to its ")" in one step.
struct Cutter {
  std::string_view text;
  std::size_t begin = 0;
  std::size_t end = 0;
  const std::vector<Group>* groups = nullptr;
  std::size_t next_group = 0;  // no group before it is met again

  std::size_t depth = 0;
  std::size_t token_start = 0;  // after the last "(" or "," outside a pattern
  bool in_pattern = false;
  std::size_t pattern_depth = 0;
  bool in_class = false;
  bool clamped = false;  // a ")" outside a pattern at depth 0
  std::size_t pattern_floor = std::numeric_limits<std::size_t>::max();
  std::size_t stop = 0;  // `end`, or `end` + 1 where an escape took the byte after it

  // The group whose "(" stands at `at`, closed inside the range.
  const Group* group_at(std::size_t at) {
    if (groups == nullptr) return nullptr;
    while (next_group < groups->size() && (*groups)[next_group].open < at) ++next_group;
    if (next_group == groups->size()) return nullptr;
    const Group& g = (*groups)[next_group];
    if (g.open != at || g.close == npos || g.close >= end) return nullptr;
    return &g;
  }

  // `on_field(from, to)` for each field, in order.
  template <typename OnField>
  void run(OnField&& on_field) {
    token_start = begin;
    std::size_t field_start = begin;
    std::size_t i = begin;
    while (i < end) {
      const char c = text[i];
      if (in_pattern) {
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (in_class) {
          if (c == ']') in_class = false;
        } else if (c == '[') {
          in_class = true;
        } else if (c == '(' || c == '{') {
          const Group* g = c == '(' ? group_at(i) : nullptr;
          if (g != nullptr && g->pattern_clean) {
            pattern_depth += 1 + g->pattern_depth;
            in_class = g->in_class;
            i = g->close + (g->pattern_takes_close ? 1 : 0);
            next_group = g->after;
            continue;
          }
          ++pattern_depth;
        } else if (c == ')' || c == '}') {
          if (pattern_depth == 0) {
            in_pattern = false;
            continue;
          }
          pattern_floor = std::min(pattern_floor, --pattern_depth);
        } else if (c == ',' && pattern_depth == 0) {
          in_pattern = false;
          continue;
        }
        ++i;
        continue;
      }
      if (c == '(') {
        if (const Group* g = group_at(i); g != nullptr && g->plain_clean) {
          depth += 1 + g->depth;
          // The token after it holds its ")": no pattern can open there.
          token_start = g->close;
          if (g->plain_ends_in_pattern) {
            in_pattern = true;
            pattern_depth = g->plain_pattern_depth;
            in_class = g->plain_in_class;
          }
          i = g->close + (g->plain_takes_close ? 1 : 0);
          next_group = g->after;
          continue;
        }
        ++depth;
        token_start = i + 1;
      } else if (c == ')') {
        if (depth > 0) {
          --depth;
        } else {
          clamped = true;
        }
      } else if (c == ',') {
        const bool opens_pattern =
            (token_start == begin || text[token_start - 1] == '(') &&
            equals_ignoring_case(trim(text.substr(token_start, i - token_start)), "domain-regex");
        if (depth == 0) {
          on_field(field_start, i);
          field_start = i + 1;
        }
        token_start = i + 1;
        if (opens_pattern) {
          in_pattern = true;
          pattern_depth = 0;
          in_class = false;
        }
      }
      ++i;
    }
    stop = i;
    on_field(field_start, end);
  }
};

template <typename Field>
std::vector<Field> cut_fields(Cutter& cutter) {
  std::vector<Field> fields;
  cutter.run([&](std::size_t from, std::size_t to) { fields.emplace_back(trim(cutter.text.substr(from, to - from))); });
  return fields;
}

// Whether the text at `at` opens a logical condition: "AND", "OR" or "NOT"
// in any letter case, white space around it, then a comma.
bool opens_logical_condition(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  const std::size_t word = at;
  while (at < text.size() && at - word < 3 && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
  const std::string_view name = text.substr(word, at - word);
  if (!equals_ignoring_case(name, "and") && !equals_ignoring_case(name, "or") && !equals_ignoring_case(name, "not")) {
    return false;
  }
  while (at < text.size() && is_space(text[at])) ++at;
  return at < text.size() && text[at] == ',';
}

}  // namespace

std::vector<std::string> split_rule_fields(std::string_view line) {
  Cutter cutter{line, 0, line.size()};
  return cut_fields<std::string>(cutter);
}

std::vector<std::string_view> split_rule_field_views(std::string_view line) {
  Cutter cutter{line, 0, line.size()};
  return cut_fields<std::string_view>(cutter);
}

std::optional<ParenthesizedRule> parse_parenthesized_rule(std::string_view text) {
  if (text.empty() || text.front() != '(') return std::nullopt;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (--depth == 0) return ParenthesizedRule{text.substr(1, i - 1), text.substr(i + 1)};
    }
  }
  return std::nullopt;
}

NestedRuleText::NestedRuleText(std::string_view text, std::size_t levels) : text_(text) {
  // Each group's summaries are made as its ")" is met, when those of the
  // groups inside it are known: the cutter reads its inside once in each
  // state, stepping over those groups.
  auto close = [&](std::size_t index, std::size_t at) {
    groups_[index].close = at;
    groups_[index].after = groups_.size();
    const std::size_t open = groups_[index].open;
    Cutter plain{text, open + 1, at, &groups_, index + 1};
    plain.run([](std::size_t, std::size_t) {});
    Group& g = groups_[index];
    g.plain_clean = !plain.clamped;
    g.depth = plain.depth;
    g.plain_ends_in_pattern = plain.in_pattern;
    g.plain_pattern_depth = plain.pattern_depth;
    g.plain_in_class = plain.in_class;
    g.plain_takes_close = plain.stop > at;
    // A pattern deeper than any text can take it: it cannot end inside, and
    // its lowest depth tells whether it would have for some depth.
    constexpr std::size_t kDeep = std::numeric_limits<std::size_t>::max() / 2;
    Cutter pattern{text, open + 1, at, &groups_, index + 1};
    pattern.in_pattern = true;
    pattern.pattern_depth = kDeep;
    pattern.run([](std::size_t, std::size_t) {});
    Group& h = groups_[index];
    h.pattern_clean = pattern.in_pattern && pattern.pattern_floor >= kDeep;
    h.pattern_depth = pattern.pattern_depth - kDeep;
    h.in_class = pattern.in_class;
    h.pattern_takes_close = pattern.stop > at;
  };
  struct Open {
    std::size_t index;
    std::size_t depth;
  };
  std::vector<Open> open;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
      if (depth <= levels && opens_logical_condition(text, i + 1)) {
        open.push_back({groups_.size(), depth});
        Group g;
        g.open = i;
        g.close = npos;
        groups_.push_back(g);
      }
    } else if (text[i] == ')' && depth > 0) {
      if (!open.empty() && open.back().depth == depth) {
        close(open.back().index, i);
        open.pop_back();
      }
      --depth;
    }
  }
  for (const Open& o : open) groups_[o.index].after = groups_.size();
}

std::vector<std::string_view> NestedRuleText::fields(std::string_view view) const {
  const auto begin = static_cast<std::size_t>(view.data() - text_.data());
  auto first = std::lower_bound(groups_.begin(), groups_.end(), begin,
                                [](const Group& g, std::size_t at) { return g.open < at; });
  Cutter cutter{text_, begin, begin + view.size(), &groups_, static_cast<std::size_t>(first - groups_.begin())};
  return cut_fields<std::string_view>(cutter);
}

std::optional<ParenthesizedRule> NestedRuleText::parenthesized(std::string_view view) const {
  if (view.empty() || view.front() != '(') return std::nullopt;
  const auto begin = static_cast<std::size_t>(view.data() - text_.data());
  const std::size_t end = begin + view.size();
  auto found = [&](std::size_t close) {
    return ParenthesizedRule{text_.substr(begin + 1, close - begin - 1), text_.substr(close + 1, end - close - 1)};
  };
  auto next = static_cast<std::size_t>(std::lower_bound(groups_.begin(), groups_.end(), begin,
                                                        [](const Group& g, std::size_t at) { return g.open < at; }) -
                                       groups_.begin());
  if (next < groups_.size() && groups_[next].open == begin) {
    const std::size_t close = groups_[next].close;
    if (close == npos || close >= end) return std::nullopt;
    return found(close);
  }
  // Parentheses counted as parse_parenthesized_rule counts them; a group
  // inside is balanced, so it is passed in one step.
  std::size_t depth = 0;
  for (std::size_t i = begin; i < end;) {
    const char c = text_[i];
    if (c == '(') {
      while (next < groups_.size() && groups_[next].open < i) ++next;
      if (i != begin && next < groups_.size() && groups_[next].open == i) {
        const std::size_t close = groups_[next].close;
        if (close == npos || close >= end) return std::nullopt;
        i = close + 1;
        next = groups_[next].after;
        continue;
      }
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return found(i);
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace vx::rules
