/*
 * Translates regexes of the override language into RE2 patterns and runs searches and replacements
 * with them. translate_override_regex chains four passes: Lexer rewrites the text and records
 * group names, TreeParser builds a Node tree from that text, rewrite_regex_tree turns classes and
 * case folding into explicit code point sets, and print_tree writes the pattern RE2 compiles. Each
 * pass relies on the one before, so a construct the lexer emits has to be understood by the
 * parser. cached_override_regex puts a small per-thread cache in front, and regex_is_match and
 * regex_replace_all work on the finished object.
 */
#include "config/expr/regexp.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "config/expr/internal.h"
#include "config/expr_syntax/unicode.h"

namespace vx::expr {

// Defined in this file, where re2.h makes RE2 a complete type.
OverrideRegex::OverrideRegex() = default;
OverrideRegex::OverrideRegex(OverrideRegex&&) noexcept = default;
OverrideRegex& OverrideRegex::operator=(OverrideRegex&&) noexcept = default;
OverrideRegex::~OverrideRegex() = default;

namespace {

bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower-case hex without a prefix, ready to be put inside \x{...}.
std::string hex(char32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

// ---------------------------------------------------------------- lexical pass

class Lexer {
 public:
  // The pattern is decoded first, so positions count code points and not bytes. names may be null,
  // and group names are then checked but not recorded.
  explicit Lexer(std::string_view pattern, std::vector<GroupNameEntry>* names)
      : cps_(text_to_code_points(pattern)), names_(names) {}

  // Every handler must move pos_ forward or fail, or this loop would not end. A class left open is
  // not noticed here; TreeParser::bracket_body reports it.
  vx::Result<std::string> run() {
    while (pos_ < cps_.size()) {
      char32_t c = cps_[pos_];
      if (in_class_) {
        VX_TRY(class_char(c));
      } else {
        VX_TRY(outside_char(c));
      }
    }
    // Moves the result out, so a Lexer is good for one run.
    return std::move(out_);
  }

 private:
  // Returns 0 past the end, which a NUL in the pattern would also give; has() tells the two apart.
  char32_t at(std::size_t i) const { return i < cps_.size() ? cps_[i] : 0; }
  bool has(std::size_t i) const { return i < cps_.size(); }
  void put(char32_t c) { append_utf8(out_, c); }

  vx::Status outside_char(char32_t c) {
    if (c == '(') {
      // A plain parenthesis captures. It is counted so that a later named group gets its true
      // number: "(a)(?<n>b)" records n as group 2.
      if (at(pos_ + 1) != '?' || !has(pos_ + 1)) {
        put('(');
        ++captures_;
        ++pos_;
        return vx::ok_status();
      }
      std::size_t p = pos_ + 2;
      if (at(p) == '<' && has(p)) return named_group(p + 1);
      if (at(p) == 'P' && at(p + 1) == '<' && has(p + 1)) return named_group(p + 2);
      out_ += "(?";
      while (true) {
        if (!has(p)) return expr_error("override-expr incomplete regex group");
        char32_t f = cps_[p];
        put(f);
        ++p;
        if (f == ')' || f == ':') break;
        // Only i, m, s, U and '-' may follow "(?", so look-around such as "(?=" ends here as an
        // unsupported flag.
        if (!(f == 'i' || f == 'm' || f == 's' || f == 'U' || f == '-')) {
          return expr_error("override-expr unsupported regex flag");
        }
      }
      pos_ = p;
      return vx::ok_status();
    }
    if (c == '{') return counted_repetition();
    if (c == '[') {
      put('[');
      in_class_ = true;
      // Until another member has been read, a ']' is a literal member and does not close the
      // class.
      class_start_ = true;
      ++pos_;
      return vx::ok_status();
    }
    if (c == '\\') return escape(false);
    put(c);
    ++pos_;
    return vx::ok_status();
  }

  // Accepts both the (?<name> and the (?P<name> form, with name_start just past the '<'. The name
  // goes to names_ and the output gets one made from the group number, so two groups of the same
  // name do not collide in the rewritten text.
  vx::Status named_group(std::size_t name_start) {
    std::size_t p = name_start;
    while (has(p) && cps_[p] != '>') ++p;
    if (!has(p)) return expr_error("override-expr incomplete regex capture");
    if (p == name_start) return expr_error("override-expr invalid regex capture name");
    std::string name;
    for (std::size_t k = name_start; k < p; ++k) {
      char32_t ch = cps_[k];
      if (!(is_ascii_alnum(ch) || ch == '_')) return expr_error("override-expr invalid regex capture name");
      name.push_back(static_cast<char>(ch));
    }
    ++captures_;
    if (names_ != nullptr) names_->push_back({name, captures_});
    out_ += "(?P<go_" + std::to_string(captures_) + ">";
    pos_ = p + 1;
    return vx::ok_status();
  }

  // Decides whether '{' starts a count or is a plain character. {n}, {n,} and {n,m} are counts;
  // anything else, such as "{,3}", "{x}" or "{1,2,3}", has just its brace escaped and the rest is
  // read on as ordinary text. Whether m is below n is checked later, in TreeParser::repetition.
  vx::Status counted_repetition() {
    std::size_t p = pos_ + 1;
    std::size_t close = p;
    while (has(close) && cps_[close] != '}') ++close;
    auto literal = [&] {
      out_ += "\\{";
      ++pos_;
      return vx::ok_status();
    };
    if (!has(close)) return literal();
    std::vector<std::u32string> numbers(1);
    for (std::size_t k = p; k < close; ++k) {
      char32_t ch = cps_[k];
      if (ch == ',') {
        if (numbers.size() == 2) return literal();
        numbers.emplace_back();
      } else if (ch >= '0' && ch <= '9') {
        numbers.back().push_back(ch);
      } else {
        return literal();
      }
    }
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      const auto& num = numbers[k];
      if (num.empty()) {
        if (k == 0) return literal();
        continue;  // "n," form
      }
      // A leading zero makes the brace literal: "{0}" is a count, "{01}" is not.
      if (num.size() > 1 && num[0] == '0') return literal();
    }
    for (const auto& num : numbers) {
      if (num.empty()) continue;
      std::uint64_t value = 0;
      for (char32_t ch : num) {
        // Tested before the multiplication, so a very long number is rejected and cannot wrap
        // round to a small one.
        if (value > (UINT64_MAX - (ch - '0')) / 10) {
          return expr_error("override-expr regex repeat count exceeds 1000");
        }
        value = value * 10 + (ch - '0');
      }
      if (value > 1000) return expr_error("override-expr regex repeat count exceeds 1000");
    }
    for (std::size_t k = pos_; k <= close; ++k) put(cps_[k]);
    pos_ = close + 1;
    return vx::ok_status();
  }

  vx::Status class_char(char32_t c) {
    if (c == '[') {
      // A POSIX class is copied whole, so that its inner brackets do not end or reopen the
      // surrounding class.
      if (at(pos_ + 1) == ':' && has(pos_ + 1)) {
        std::size_t p = pos_ + 2;
        while (has(p + 1) && !(cps_[p] == ':' && cps_[p + 1] == ']')) ++p;
        if (!has(p + 1)) return expr_error("override-expr incomplete regex class");
        for (std::size_t k = pos_; k <= p + 1; ++k) put(cps_[k]);
        pos_ = p + 2;
        class_start_ = false;
        return vx::ok_status();
      }
      // Escaped because the tree parser would read a bare '[' as the start of a nested class.
      out_ += "\\[";
      class_start_ = false;
      ++pos_;
      return vx::ok_status();
    }
    if (c == ']') {
      // In "[]a]" the first ']' is a member; the escape keeps that meaning for the next pass.
      if (class_start_) {
        out_ += "\\]";
        class_start_ = false;
      } else {
        put(']');
        in_class_ = false;
      }
      ++pos_;
      return vx::ok_status();
    }
    // Escaping these keeps "&&" and "~~" from being read as set operators by bracket_body. "--" is
    // not escaped and ends in an error in bracket_class_set.
    if (c == '&' || c == '~') {
      put('\\');
      put(c);
      class_start_ = false;
      ++pos_;
      return vx::ok_status();
    }
    // Leaves class_start_ as it is, so that in "[^]a]" the first ']' still counts as a member.
    if (c == '^') {
      put(c);
      ++pos_;
      return vx::ok_status();
    }
    if (c == '\\') {
      class_start_ = false;
      return escape(true);
    }
    put(c);
    class_start_ = false;
    ++pos_;
    return vx::ok_status();
  }

  // Handles the escape at pos_ and steps past the backslash and its letter first, so below this
  // point pos_ is at the character after them. The caller has made sure that pos_ is at a
  // backslash.
  vx::Status escape(bool in_class) {
    if (!has(pos_ + 1)) return expr_error("override-expr incomplete regex escape");
    char32_t e = cps_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'd':
        // The shorthands are ASCII only. Inside a class they become nested classes: "[\d_]" turns
        // into "[[0-9]_]", which the tree parser merges back into one set.
        out_ += "[0-9]";
        return vx::ok_status();
      case 'D':
        out_ += "[^0-9]";
        return vx::ok_status();
      case 'w':
        out_ += "[0-9A-Za-z_]";
        return vx::ok_status();
      case 'W':
        out_ += "[^0-9A-Za-z_]";
        return vx::ok_status();
      case 's':
        // Tab, newline, form feed, carriage return and space; the vertical tab is left out,
        // although [:space:] includes it.
        out_ += "[\t\n\f\r ]";
        return vx::ok_status();
      case 'S':
        out_ += "[^\t\n\f\r ]";
        return vx::ok_status();
      default:
        break;
    }
    // TreeParser::group recognises exactly this wrapped text and turns it back into a plain
    // assertion, so the two places must change together. Inside a class \b falls through to the
    // error at the end.
    if (!in_class && (e == 'b' || e == 'B')) {
      out_ += e == 'b' ? "(?-u:\\b)" : "(?-u:\\B)";
      return vx::ok_status();
    }
    // Quotes everything up to \E, or to the end of the pattern if there is none. Operators get a
    // backslash so that the next pass reads them as literals.
    if (!in_class && e == 'Q') {
      static const std::u32string_view kQuoted = U"#$&()*+-.?[\\]^{}~|";
      while (has(pos_)) {
        if (cps_[pos_] == '\\' && at(pos_ + 1) == 'E' && has(pos_ + 1)) {
          pos_ += 2;
          return vx::ok_status();
        }
        if (kQuoted.find(cps_[pos_]) != std::u32string_view::npos) put('\\');
        put(cps_[pos_]);
        ++pos_;
      }
      return vx::ok_status();
    }
    // Copied through the closing brace at once; otherwise the '{' would be lexed as a counted
    // repetition.
    if ((e == 'p' || e == 'P' || e == 'x') && at(pos_) == '{' && has(pos_)) {
      std::size_t p = pos_;
      while (has(p) && cps_[p] != '}') ++p;
      if (!has(p)) return expr_error("override-expr incomplete regex escape");
      put('\\');
      put(e);
      for (std::size_t k = pos_; k <= p; ++k) put(cps_[k]);
      pos_ = p + 1;
      return vx::ok_status();
    }
    if (is_octal(e)) {
      // \0 may stand alone, while \1 to \7 need a second octal digit to be a character code;
      // without one they would be backreferences. "\12" gives 1*8+2 = 10, written as \x{a}.
      if (e != '0' && !is_octal(at(pos_))) return expr_error("override-expr regex backreferences are unsupported");
      char32_t value = e - '0';
      // Takes at most two more digits, three in all, so the value cannot exceed 511.
      for (int k = 0; k < 2 && has(pos_) && is_octal(cps_[pos_]); ++k) value = value * 8 + (cps_[pos_++] - '0');
      out_ += "\\x{" + hex(value) + "}";
      return vx::ok_status();
    }
    // These letters, and all escapes that are not ASCII letters or digits, go on to the tree
    // parser unchanged. Inside a class \A and \z pass here too, but simple_escape then refuses
    // them.
    static const std::u32string_view kPassed = U"APafnprtvxz";
    if (kPassed.find(e) != std::u32string_view::npos || !is_ascii_alnum(e)) {
      put('\\');
      put(e);
      return vx::ok_status();
    }
    std::string ch;
    append_utf8(ch, e);
    return expr_error("override-expr unsupported regex escape \\" + ch);
  }

  std::u32string cps_;
  std::vector<GroupNameEntry>* names_;
  std::size_t pos_ = 0;
  std::string out_;
  bool in_class_ = false;
  bool class_start_ = false;
  unsigned captures_ = 0;
};

// ---------------------------------------------------------------- code point sets

using CodeSet = std::vector<std::pair<char32_t, char32_t>>;

// Sorts the ranges and joins those that overlap or touch: 1-3 and 4-6 become 1-6. complement and
// contains depend on this form.
void normalize(CodeSet& s) {
  std::sort(s.begin(), s.end());
  CodeSet out;
  for (const auto& r : s) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  s = std::move(out);
}

// Adds [lo, hi] without the surrogate block.
void add_scalar_range(CodeSet& s, char32_t lo, char32_t hi) {
  // A range across the gap is split: D000-E100 becomes D000-D7FF and E000-E100. One that lies
  // inside the gap adds nothing.
  if (lo < 0xD800) s.emplace_back(lo, std::min<char32_t>(hi, 0xD7FF));
  if (hi > 0xDFFF) s.emplace_back(std::max<char32_t>(lo, 0xE000), hi);
}

// Collects the gaps between the ranges, so s must be normalized. For 30-39 (hex) that is 0-2F and
// 3A-10FFFF without the surrogates. The gap over the surrogates is dropped too, so the complement
// of every scalar value is empty.
CodeSet complement(const CodeSet& s) {
  CodeSet out;
  char32_t next = 0;
  for (const auto& r : s) {
    if (r.first > next) add_scalar_range(out, next, r.first - 1);
    next = r.second + 1;
  }
  if (next <= 0x10FFFF) add_scalar_range(out, next, 0x10FFFF);
  normalize(out);
  return out;
}

bool contains(const CodeSet& s, char32_t c) {
  // Finds the first range that starts after c; only the one before it can hold c. This works on
  // normalized sets only.
  auto it = std::upper_bound(s.begin(), s.end(), c, [](char32_t x, const auto& r) { return x < r.first; });
  return it != s.begin() && c <= (it - 1)->second;
}

// Extends the set so that it holds whole case-fold groups: if one member of a group is present,
// the others are added. Callers do this before negating a class.
void fold_closure(CodeSet& s) {
  // Needed first, so that overlapping ranges are not counted twice below and contains() can search
  // the set.
  normalize(s);
  // Gathered apart from s, so the set being read does not change during the walk.
  CodeSet added;
  std::size_t points = 0;
  for (const auto& r : s) points += r.second - r.first + 1;
  if (points <= 64) {
    // A literal or a small range: look up each code point's own group.
    for (const auto& r : CodeSet(s)) {
      for (char32_t c = r.first; c <= r.second; ++c) {
        for (char32_t m : case_fold_group(c)) added.emplace_back(m, m);
      }
    }
    s.insert(s.end(), added.begin(), added.end());
    normalize(s);
    return;
  }
  // Sets can hold most of the code space; probing the 1424 fold groups is
  // cheaper than walking the ranges.
  for (std::size_t index = 0; index < case_fold_group_count(); ++index) {
    auto g = case_fold_group_at(index);
    bool any = std::any_of(g.begin(), g.end(), [&](char32_t c) { return contains(s, c); });
    if (!any) continue;
    for (char32_t c : g) added.emplace_back(c, c);
  }
  s.insert(s.end(), added.begin(), added.end());
  normalize(s);
}

// Builds a normalized set from table rows, leaving out any surrogates they cover.
CodeSet class_from_range_table(const CodeRange* rows, std::size_t n) {
  CodeSet s;
  for (std::size_t i = 0; i < n; ++i) add_scalar_range(s, rows[i].lo, rows[i].hi);
  normalize(s);
  return s;
}

// ---------------------------------------------------------------- syntax tree

struct UnicodeClassSyntax {
  // OneLetter is \pL, Named is \p{Lu}, and NamedValue is any braced form with '=', ':' or "!=".
  // The last is parsed only so that the error can describe it.
  enum class Form { OneLetter, Named, NamedValue } form = Form::OneLetter;
  bool negated = false;
  std::string name;
  std::string op;
  std::string value;
  // Code point positions in the lexed text, from the backslash to just past the class; they appear
  // only in an error message.
  std::size_t start = 0;
  std::size_t end = 0;
};

// Declared ahead because a class holds items and an item can hold a nested class.
struct ClassItem;
struct BracketClass {
  bool negated = false;
  // Set when the parser meets "--", "&&" or "~~". Parsing goes on, and bracket_class_set rejects
  // the class later.
  bool set_operation = false;
  std::vector<ClassItem> items;
};

struct ClassItem {
  enum class Kind { Literal, Range, Posix, Unicode, Nested } kind = Kind::Literal;
  // Inclusive bounds for Literal and Range; a Literal has both equal.
  char32_t lo = 0;
  char32_t hi = 0;
  std::string posix;
  bool posix_negated = false;
  UnicodeClassSyntax unicode;
  std::shared_ptr<BracketClass> nested;
};

// Bulky data that only class nodes and case-folded literals need, kept out of Node itself.
struct NodePayload {
  CodeSet set;
  UnicodeClassSyntax unicode;
  BracketClass bracket;
};

// Kept small: patterns nest up to the limit, one parser frame per level.
struct Node {
  enum class Kind : std::uint8_t { Empty, Flags, Literal, Dot, Assert, Set, Unicode, Bracket, Repeat, Group, Alternation, Concat };
  enum class GroupKind : std::uint8_t { Capture, NonCapture };
  Kind kind = Kind::Empty;
  GroupKind group = GroupKind::Capture;
  char repeat_op = 0;         // '*', '+', '?', or '{'
  // True for {n}, so that it is printed back without a comma.
  bool exact = false;
  bool greedy = true;
  bool has_max = false;       // {n} and {n,m}; {n,} has none
  char32_t literal = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string flags;          // Flags items, group flags, or the printed assertion
  std::vector<Node> children;
  std::shared_ptr<NodePayload> payload;

  // Creates the payload on first use. Copies of a node share it, so changing the set through one
  // copy would change the other; the parser moves nodes instead.
  NodePayload& data() {
    if (!payload) payload = std::make_shared<NodePayload>();
    return *payload;
  }
};

// Recursive descent over the lexer's output: alternation calls concat, concat calls atom, and a
// group calls alternation again. An object parses one pattern, because position and depth are not
// reset.
class TreeParser {
 public:
  explicit TreeParser(std::string_view text) : cps_(text_to_code_points(text)) {}

  vx::Result<Node> parse() {
    VX_ASSIGN_OR_RETURN(Node n, alternation());
    // alternation stops only at the end or at a ')'; at the top level no group is open for that
    // one to close.
    if (pos_ < cps_.size()) return engine_error("unexpected )");
    return n;
  }

 private:
  vx::Error engine_error(const std::string& what) { return expr_error("regex parse error: " + what); }
  bool has(std::size_t i) const { return i < cps_.size(); }
  char32_t at(std::size_t i) const { return i < cps_.size() ? cps_[i] : 0; }

  vx::Result<Node> alternation() {
    // depth_ is shared with bracket_body, so groups and nested classes together are held to the
    // limit and recursion stays bounded. The top level counts as one. Error returns skip the
    // decrement, which does no harm as parsing ends there.
    if (++depth_ > kRegexNestingLimit) return engine_error("exceeds the nesting limit of 1000");
    std::vector<Node> branches;
    while (true) {
      VX_ASSIGN_OR_RETURN(Node c, concat());
      branches.push_back(std::move(c));
      if (at(pos_) == '|' && has(pos_)) {
        ++pos_;
        continue;
      }
      break;
    }
    --depth_;
    // A single branch is returned bare, so an Alternation node has at least two children.
    if (branches.size() == 1) return std::move(branches.front());
    Node n;
    n.kind = Node::Kind::Alternation;
    n.children = std::move(branches);
    return n;
  }

  vx::Result<Node> concat() {
    Node n;
    n.kind = Node::Kind::Concat;
    while (has(pos_) && cps_[pos_] != '|' && cps_[pos_] != ')') {
      char32_t c = cps_[pos_];
      // The lexer has escaped the braces that are not counts, so a bare '{' outside a class is
      // normally a repetition here.
      if (c == '*' || c == '+' || c == '?' || (c == '{' && counted_ahead())) {
        if (n.children.empty()) return engine_error("repetition operator missing expression");
        Node& last = n.children.back();
        // Refuses a repetition of a repetition, as in "a**", and of a flag item, as in "(?i)*".
        // The '?' in "a*?" does not get here, because repetition() takes it as the lazy mark.
        if (last.kind == Node::Kind::Repeat || last.kind == Node::Kind::Flags || last.kind == Node::Kind::Empty) {
          return engine_error("invalid repetition operator");
        }
        // The operator binds to the last atom only: the child is moved out of its slot and the
        // finished Repeat is put back there, so "ab*" becomes a followed by Repeat(b).
        VX_ASSIGN_OR_RETURN(Node rep, repetition(std::move(last)));
        last = std::move(rep);
        continue;
      }
      VX_ASSIGN_OR_RETURN(Node a, atom());
      n.children.push_back(std::move(a));
    }
    if (n.children.size() == 1) return std::move(n.children.front());
    // An empty pattern or an empty branch, as in "a|", gives an Empty node.
    if (n.children.empty()) n.kind = Node::Kind::Empty;
    return n;
  }

  // Looks ahead without moving pos_, so the caller can still read the brace as a literal.
  bool counted_ahead() const {
    std::size_t p = pos_ + 1;
    bool digits = false;
    while (has(p) && cps_[p] >= '0' && cps_[p] <= '9') {
      ++p;
      digits = true;
    }
    if (!digits) return false;
    if (at(p) == ',') {
      ++p;
      while (has(p) && cps_[p] >= '0' && cps_[p] <= '9') ++p;
    }
    return at(p) == '}' && has(p);
  }

  std::uint32_t read_number() {
    std::uint64_t v = 0;
    while (has(pos_) && cps_[pos_] >= '0' && cps_[pos_] <= '9') {
      // Clamped at 2 to the 30th, so a long digit run cannot wrap and still fails the check
      // against 1000.
      v = std::min<std::uint64_t>(v * 10 + (cps_[pos_] - '0'), 1u << 30);
      ++pos_;
    }
    return static_cast<std::uint32_t>(v);
  }

  // Called with pos_ at the operator. "{2}" sets exact with min and max 2, "{2,}" leaves has_max
  // false, and "{2,5}" sets both bounds. A following '?' makes it lazy.
  vx::Result<Node> repetition(Node child) {
    Node n;
    n.kind = Node::Kind::Repeat;
    char32_t c = cps_[pos_++];
    n.repeat_op = static_cast<char>(c);
    if (c == '{') {
      n.min = read_number();
      if (at(pos_) == ',') {
        ++pos_;
        if (at(pos_) != '}') {
          n.max = read_number();
          n.has_max = true;
        }
      } else {
        n.max = n.min;
        n.has_max = true;
        n.exact = true;
      }
      ++pos_;  // '}'
      // The lexer does not compare the bounds, so "{5,2}" is caught here.
      if (n.has_max && n.max < n.min) return engine_error("invalid repetition range");
      if (n.min > 1000 || (n.has_max && n.max > 1000)) return engine_error("repetition count exceeds 1000");
    }
    if (at(pos_) == '?' && has(pos_)) {
      n.greedy = false;
      ++pos_;
    }
    n.children.push_back(std::move(child));
    return n;
  }

  // Reads one unit without its repetition. concat has already stopped at '|' and ')', so neither
  // arrives here; other characters without a case stand for themselves.
  vx::Result<Node> atom() {
    char32_t c = cps_[pos_];
    Node n;
    switch (c) {
      case '(':
        return group();
      case '[': {
        ++pos_;
        n.kind = Node::Kind::Bracket;
        VX_ASSIGN_OR_RETURN(n.data().bracket, bracket_body());
        return n;
      }
      case '.':
        ++pos_;
        n.kind = Node::Kind::Dot;
        return n;
      case '^':
      case '$':
        ++pos_;
        n.kind = Node::Kind::Assert;
        n.flags = std::string(1, static_cast<char>(c));
        return n;
      case '\\':
        return escape_atom();
      default:
        ++pos_;
        n.kind = Node::Kind::Literal;
        n.literal = c;
        return n;
    }
  }

  bool starts_with(std::u32string_view s) const {
    return std::u32string_view(cps_).substr(pos_, s.size()) == s;
  }

  vx::Result<Node> group() {
    Node n;
    // The eight code points the lexer writes for \b and \B, with the letter at index 6. This must
    // be tested before the flag code, which would take "-u" as flags of a non-capturing group.
    if (starts_with(U"(?-u:\\b)") || starts_with(U"(?-u:\\B)")) {
      n.kind = Node::Kind::Assert;
      n.flags = cps_[pos_ + 6] == 'b' ? "\\b" : "\\B";
      pos_ += 8;
      return n;
    }
    ++pos_;
    n.kind = Node::Kind::Group;
    if (at(pos_) == '?' && has(pos_)) {
      ++pos_;
      if (at(pos_) == 'P' && at(pos_ + 1) == '<') {
        while (has(pos_) && cps_[pos_] != '>') ++pos_;
        ++pos_;
        n.group = Node::GroupKind::Capture;
      } else {
        std::string flags;
        while (has(pos_) && cps_[pos_] != ')' && cps_[pos_] != ':') flags.push_back(static_cast<char>(cps_[pos_++]));
        if (!has(pos_)) return engine_error("missing closing )");
        bool plain_group = cps_[pos_] == ':' && flags.empty();
        if (!plain_group && !valid_flags(flags)) return engine_error("invalid flag group (?" + flags + ")");
        // "(?i)" has no body: it becomes a Flags item that acts on what follows it in the same
        // group.
        if (cps_[pos_] == ')') {
          ++pos_;
          Node f;
          f.kind = Node::Kind::Flags;
          f.flags = flags;
          return f;
        }
        ++pos_;
        n.group = Node::GroupKind::NonCapture;
        n.flags = flags;
      }
    }
    VX_ASSIGN_OR_RETURN(Node inner, alternation());
    if (!(at(pos_) == ')' && has(pos_))) return engine_error("missing closing )");
    ++pos_;
    n.children.push_back(std::move(inner));
    return n;
  }

  // Checks only the shape, since the lexer has limited the letters: no second '-', nothing like
  // "i-" that ends in a dash, and not empty.
  static bool valid_flags(const std::string& flags) {
    bool negated = false;
    bool any_after_dash = false;
    bool any = false;
    for (char f : flags) {
      if (f == '-') {
        if (negated) return false;
        negated = true;
        continue;
      }
      any = true;
      if (negated) any_after_dash = true;
    }
    if (negated && !any_after_dash) return false;
    return any || negated;
  }

  // Reads \x{...} with any number of digits, or exactly two digits without braces: "\x41" is
  // 4*16+1 = 65.
  vx::Result<char32_t> hex_escape() {
    // After "\x".
    if (at(pos_) == '{' && has(pos_)) {
      std::size_t p = pos_ + 1;
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (has(p) && cps_[p] != '}') {
        char32_t d = cps_[p];
        int x = (d >= '0' && d <= '9') ? int(d - '0') : (d >= 'a' && d <= 'f') ? int(d - 'a' + 10)
                : (d >= 'A' && d <= 'F') ? int(d - 'A' + 10) : -1;
        if (x < 0) return engine_error("invalid hexadecimal escape");
        // Clamped just above the last code point, so a long run stays out of range instead of
        // wrapping to a valid value.
        v = std::min<std::uint64_t>(v * 16 + x, 0x110000);
        ++digits;
        ++p;
      }
      // Besides values that are too large, an empty pair of braces and the surrogate block are
      // refused.
      if (!has(p) || digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return engine_error("invalid hexadecimal escape");
      }
      pos_ = p + 1;
      return static_cast<char32_t>(v);
    }
    char32_t v = 0;
    for (int k = 0; k < 2; ++k) {
      char32_t d = at(pos_);
      int x = (d >= '0' && d <= '9') ? int(d - '0') : (d >= 'a' && d <= 'f') ? int(d - 'a' + 10)
              : (d >= 'A' && d <= 'F') ? int(d - 'A' + 10) : -1;
      if (x < 0 || !has(pos_)) return engine_error("invalid hexadecimal escape");
      v = v * 16 + x;
      ++pos_;
    }
    return v;
  }

  // pos_ is just past the p or P, while start is the position of the backslash, kept for messages.
  // A leading '^' in the name is left for unicode_property_class to interpret.
  vx::Result<UnicodeClassSyntax> unicode_class(bool negated, std::size_t start) {
    UnicodeClassSyntax u;
    u.negated = negated;
    u.start = start;
    if (!has(pos_)) return engine_error("invalid Unicode class");
    if (cps_[pos_] == '{') {
      std::size_t p = pos_ + 1;
      std::string body;
      while (has(p) && cps_[p] != '}') append_utf8(body, cps_[p++]);
      if (!has(p)) return engine_error("invalid Unicode class");
      pos_ = p + 1;
      std::size_t op = body.find_first_of("=:");
      std::size_t neq = body.find("!=");
      // "!=" also contains '=', so it has to win when it begins earlier: in "a!=b" it is found at
      // 1 and the '=' at 2.
      if (neq != std::string::npos && (op == std::string::npos || neq < op)) {
        u.form = UnicodeClassSyntax::Form::NamedValue;
        u.name = body.substr(0, neq);
        u.op = "!=";
        u.value = body.substr(neq + 2);
      } else if (op != std::string::npos) {
        u.form = UnicodeClassSyntax::Form::NamedValue;
        u.name = body.substr(0, op);
        u.op = body.substr(op, 1);
        u.value = body.substr(op + 1);
      } else {
        u.form = UnicodeClassSyntax::Form::Named;
        u.name = body;
      }
    } else {
      u.form = UnicodeClassSyntax::Form::OneLetter;
      append_utf8(u.name, cps_[pos_++]);
    }
    u.end = pos_;
    return u;
  }

  // Outside a class, \A and \z are assertions and \p and \P are classes; whatever else is allowed
  // stands for a single code point.
  vx::Result<Node> escape_atom() {
    std::size_t start = pos_;
    ++pos_;
    if (!has(pos_)) return engine_error("trailing backslash");
    char32_t e = cps_[pos_++];
    Node n;
    switch (e) {
      case 'A':
        n.kind = Node::Kind::Assert;
        n.flags = "\\A";
        return n;
      case 'z':
        n.kind = Node::Kind::Assert;
        n.flags = "\\z";
        return n;
      case 'p':
      case 'P': {
        n.kind = Node::Kind::Unicode;
        VX_ASSIGN_OR_RETURN(n.data().unicode, unicode_class(e == 'P', start));
        return n;
      }
      default:
        break;
    }
    VX_ASSIGN_OR_RETURN(char32_t c, simple_escape(e));
    n.kind = Node::Kind::Literal;
    n.literal = c;
    return n;
  }

  // Shared by atoms and class members. An escaped character that is not an ASCII letter or digit
  // stands for itself.
  vx::Result<char32_t> simple_escape(char32_t e) {
    switch (e) {
      case 'a':
        return char32_t{7};
      case 'f':
        return char32_t{12};
      case 'n':
        return char32_t{10};
      case 'r':
        return char32_t{13};
      case 't':
        return char32_t{9};
      case 'v':
        return char32_t{11};
      case 'x':
        return hex_escape();
      default:
        if (!is_ascii_alnum(e)) return e;
        return engine_error("invalid escape sequence");
    }
  }

  // Parses a class from just past its '[' through the closing ']'. Negation is only recorded here;
  // the set is built and inverted in the tree pass.
  vx::Result<BracketClass> bracket_body() {
    if (++depth_ > kRegexNestingLimit) return engine_error("exceeds the nesting limit of 1000");
    BracketClass b;
    if (at(pos_) == '^' && has(pos_)) {
      b.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (!has(pos_)) return engine_error("unclosed character class");
      char32_t c = cps_[pos_];
      // A ']' in first place is a member and does not close the class.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && at(pos_ + 1) == ':') {
        std::size_t p = pos_ + 2;
        bool neg = false;
        if (at(p) == '^') {
          neg = true;
          ++p;
        }
        std::string name;
        while (has(p) && cps_[p] != ':') name.push_back(static_cast<char>(cps_[p++]));
        if (!(at(p) == ':' && at(p + 1) == ']')) return engine_error("invalid POSIX class");
        static const char* kPosix[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                       "lower", "print", "punct", "space", "upper", "word", "xdigit"};
        // posix_set treats any name it has no branch for as xdigit, so a name added to this list
        // needs a branch there as well.
        if (std::none_of(std::begin(kPosix), std::end(kPosix), [&](const char* k) { return name == k; })) {
          return engine_error("invalid POSIX class name");
        }
        ClassItem item;
        item.kind = ClassItem::Kind::Posix;
        item.posix = name;
        item.posix_negated = neg;
        b.items.push_back(std::move(item));
        pos_ = p + 2;
        continue;
      }
      // The nested classes come from shorthands such as \d that the lexer expanded; it escapes a
      // '[' written by hand.
      if (c == '[') {
        ++pos_;
        ClassItem item;
        item.kind = ClassItem::Kind::Nested;
        VX_ASSIGN_OR_RETURN(BracketClass nested, bracket_body());
        item.nested = std::make_shared<BracketClass>(std::move(nested));
        b.items.push_back(std::move(item));
        continue;
      }
      if (c == '-' && at(pos_ + 1) == '-' && has(pos_ + 1)) {
        b.set_operation = true;
        pos_ += 2;
        continue;
      }
      if ((c == '&' && at(pos_ + 1) == '&') || (c == '~' && at(pos_ + 1) == '~')) {
        b.set_operation = true;
        pos_ += 2;
        continue;
      }
      ClassItem item;
      if (c == '\\') {
        std::size_t start = pos_;
        ++pos_;
        if (!has(pos_)) return engine_error("trailing backslash");
        char32_t e = cps_[pos_++];
        if (e == 'p' || e == 'P') {
          item.kind = ClassItem::Kind::Unicode;
          VX_ASSIGN_OR_RETURN(item.unicode, unicode_class(e == 'P', start));
          b.items.push_back(std::move(item));
          continue;
        }
        VX_ASSIGN_OR_RETURN(item.lo, simple_escape(e));
      } else {
        item.lo = c;
        ++pos_;
      }
      item.hi = item.lo;
      // The dash makes a range only if a plain end point follows. In "[a-]" it is a literal, and
      // so it is in "[a-\d]", where the lexer has put a '[' behind it.
      if (at(pos_) == '-' && has(pos_ + 1) && cps_[pos_ + 1] != ']' && cps_[pos_ + 1] != '-' && cps_[pos_ + 1] != '[') {
        ++pos_;
        char32_t h = cps_[pos_];
        if (h == '\\') {
          ++pos_;
          if (!has(pos_)) return engine_error("trailing backslash");
          char32_t e = cps_[pos_++];
          // A property class is a set and cannot be the end of a range.
          if (e == 'p' || e == 'P') return engine_error("invalid character class range");
          VX_ASSIGN_OR_RETURN(h, simple_escape(e));
        } else {
          ++pos_;
        }
        if (h < item.lo) return engine_error("invalid character class range");
        item.kind = ClassItem::Kind::Range;
        item.hi = h;
      }
      b.items.push_back(std::move(item));
    }
    --depth_;
    return b;
  }

  std::u32string cps_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// ---------------------------------------------------------------- tree pass

struct Alias {
  // The long names are in the form normalize_property_name produces, first letter upper case, the
  // rest lower case and no separators; an entry in another form would not be found.
  const char* long_name;
  const char* short_name;
};

constexpr Alias kAliases[] = {
    {"Casedletter", "LC"},         {"Closepunctuation", "Pe"},    {"Cntrl", "Cc"},
    {"Combiningmark", "M"},        {"Connectorpunctuation", "Pc"}, {"Control", "Cc"},
    {"Currencysymbol", "Sc"},      {"Dashpunctuation", "Pd"},     {"Decimalnumber", "Nd"},
    {"Digit", "Nd"},               {"Enclosingmark", "Me"},       {"Finalpunctuation", "Pf"},
    {"Format", "Cf"},              {"Initialpunctuation", "Pi"},  {"Letter", "L"},
    {"Letternumber", "Nl"},        {"Lineseparator", "Zl"},       {"Lowercaseletter", "Ll"},
    {"Mark", "M"},                 {"Mathsymbol", "Sm"},          {"Modifierletter", "Lm"},
    {"Modifiersymbol", "Sk"},      {"Nonspacingmark", "Mn"},      {"Number", "N"},
    {"Openpunctuation", "Ps"},     {"Other", "C"},                {"Otherletter", "Lo"},
    {"Othernumber", "No"},         {"Otherpunctuation", "Po"},    {"Othersymbol", "So"},
    {"Paragraphseparator", "Zp"},  {"Privateuse", "Co"},          {"Punct", "P"},
    {"Punctuation", "P"},          {"Separator", "Z"},            {"Spaceseparator", "Zs"},
    {"Spacingmark", "Mc"},         {"Surrogate", "Cs"},           {"Symbol", "S"},
    {"Titlecaseletter", "Lt"},     {"Unassigned", "Cn"},          {"Uppercaseletter", "Lu"}};

// Drops spaces, dashes and underscores and fixes the case, so "uppercase_letter" becomes
// "Uppercaseletter". "LC" comes out as "Lc", which the caller changes back.
std::string normalize_property_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string render_named_value(const UnicodeClassSyntax& u) {
  return "\\p{" + u.name + u.op + u.value + "} at " + std::to_string(u.start) + ".." + std::to_string(u.end) +
         " (negated: " + (u.negated ? "true" : "false") + ", operator: " + u.op + ", name: " + u.name +
         ", value: " + u.value + ")";
}

// Resolves a property to its set. Lookup tries the special names, then the aliases, then an exact
// table name, and last a comparison of normalized names. Forms with a value are always refused.
vx::Result<CodeSet> unicode_property_class(const UnicodeClassSyntax& u, bool fold) {
  if (u.form == UnicodeClassSyntax::Form::NamedValue) {
    return expr_error("override-expr unsupported regex property: " + render_named_value(u));
  }
  bool negated = u.negated;
  std::string_view raw = u.name;
  if (!raw.empty() && raw.front() == '^') {
    // The two negations cancel out: \P{^Lu} is the same as \p{Lu}.
    negated = !negated;
    raw.remove_prefix(1);
  }
  std::string name = normalize_property_name(raw);
  // Has no set of its own here; it is the opposite of Cn.
  if (name == "Assigned") {
    name = "Cn";
    negated = !negated;
  }
  if (name == "Lc") name = "LC";
  for (const auto& a : kAliases) {
    if (name == a.long_name) {
      name = a.short_name;
      break;
    }
  }
  CodeSet set;
  if (name == "Ascii") {
    set = {{0, 0x7F}};
  } else if (name == "Any") {
    add_scalar_range(set, 0, 0x10FFFF);
  } else {
    const PropertyEntry* entry = find_property(name);
    if (entry == nullptr) {
      for (const auto& e : property_table()) {
        if (normalize_property_name(e.name) == name && std::string_view(e.name) != "LC") {
          entry = &e;
          break;
        }
      }
    }
    if (entry == nullptr) return expr_error("override-expr unsupported regex property: " + name);
    set = class_from_range_table(entry->rows, entry->count);
    // Takes the table's own spelling, which is the one handed to fold_additions below.
    name = entry->name;
  }
  if (fold) {
    // Case variants are added before the negation, so a negated class excludes them as well.
    for (char32_t c : fold_additions(name)) set.emplace_back(c, c);
    normalize(set);
  }
  if (negated) return complement(set);
  return set;
}

// ASCII sets only; case folding is left to the caller. The space class runs from tab to carriage
// return, codes 9 to 13, and adds the blank.
CodeSet posix_set(const std::string& name) {
  if (name == "alnum") return {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return {{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return {{0, 0x7F}};
  if (name == "blank") return {{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return {{0, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return {{'0', '9'}};
  if (name == "graph") return {{0x21, 0x7E}};
  if (name == "lower") return {{'a', 'z'}};
  if (name == "print") return {{0x20, 0x7E}};
  if (name == "punct") return {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}};
  if (name == "space") return {{'\t', '\r'}, {' ', ' '}};
  if (name == "upper") return {{'A', 'Z'}};
  if (name == "word") return {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}};
  return {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};  // xdigit
}

// Returns the union of the items and leaves the class's own negation to the caller, both for a
// nested class and for the outermost one.
vx::Result<CodeSet> bracket_class_set(const BracketClass& b, bool fold) {
  if (b.set_operation) return expr_error("override-expr regex class set operators are unsupported");
  CodeSet out;
  for (const auto& item : b.items) {
    CodeSet s;
    switch (item.kind) {
      case ClassItem::Kind::Literal:
      case ClassItem::Kind::Range:
        add_scalar_range(s, item.lo, item.hi);
        if (fold) fold_closure(s);
        break;
      case ClassItem::Kind::Posix:
        s = posix_set(item.posix);
        // Folded first and inverted after: with folding on, [:^lower:] excludes upper-case letters
        // too.
        if (fold) fold_closure(s);
        if (item.posix_negated) s = complement(s);
        break;
      case ClassItem::Kind::Unicode: {
        VX_ASSIGN_OR_RETURN(s, unicode_property_class(item.unicode, fold));
        break;
      }
      case ClassItem::Kind::Nested: {
        VX_ASSIGN_OR_RETURN(s, bracket_class_set(*item.nested, fold));
        if (item.nested->negated) s = complement(s);
        break;
      }
    }
    out.insert(out.end(), s.begin(), s.end());
  }
  normalize(out);
  return out;
}

// Applies flag items to the state; returns the items left once 'i' is gone.
std::string apply_flags(const std::string& items, bool& fold) {
  // The 'i' is removed from the items because folding is spelled out in the sets. The other flags
  // stay in the text for RE2.
  bool negative = false;
  bool seen_i = false;
  std::string out;
  for (char f : items) {
    if (f == '-') {
      negative = true;
      out.push_back(f);
      continue;
    }
    if (f == 'i') {
      // Only the first 'i' counts, so "i-i" leaves folding on.
      if (!seen_i) fold = !negative;
      seen_i = true;
      continue;
    }
    out.push_back(f);
  }
  // Removes a dash that has nothing left to negate: "s-i" becomes "s" and "-i" becomes empty.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Rewrites the tree in place and returns its repeat weight, the largest product of counts nested
// inside one another. fold is a reference so that a flag item affects the siblings after it,
// including later branches of the same group; children must therefore be visited in order.
vx::Result<std::uint32_t> rewrite_regex_tree(Node& n, bool& fold) {
  switch (n.kind) {
    case Node::Kind::Flags:
      n.flags = apply_flags(n.flags, fold);
      // An item such as "(?i)" has done its work once fold is set, and then prints as nothing.
      if (n.flags.empty()) n.kind = Node::Kind::Empty;
      return 1u;
    case Node::Kind::Group: {
      // The group works on a copy, so a flag set inside it ends at its closing parenthesis.
      bool inner = fold;
      if (n.group == Node::GroupKind::NonCapture) n.flags = apply_flags(n.flags, inner);
      return rewrite_regex_tree(n.children.front(), inner);
    }
    case Node::Kind::Literal:
      if (fold) {
        // With folding on, a literal is turned into the set of all its case variants.
        n.data().set = {{n.literal, n.literal}};
        fold_closure(n.data().set);
        n.kind = Node::Kind::Set;
      }
      return 1u;
    case Node::Kind::Unicode: {
      VX_ASSIGN_OR_RETURN(n.data().set, unicode_property_class(n.data().unicode, fold));
      n.kind = Node::Kind::Set;
      return 1u;
    }
    case Node::Kind::Bracket: {
      VX_ASSIGN_OR_RETURN(CodeSet s, bracket_class_set(n.data().bracket, fold));
      // The complement comes last, after the items have been folded and merged.
      n.data().set = n.data().bracket.negated ? complement(s) : std::move(s);
      n.kind = Node::Kind::Set;
      return 1u;
    }
    case Node::Kind::Repeat: {
      VX_ASSIGN_OR_RETURN(std::uint32_t w, rewrite_regex_tree(n.children.front(), fold));
      std::uint64_t count = 1;
      // An open "{n,}" counts as n but at least 1, and '*', '+' and '?' count as 1. For
      // (a{100}){20} the product is 100*20 = 2000, which is refused, while (a{10}){20} gives 200
      // and passes. Both factors are at most 1000 here, so the product cannot overflow.
      if (n.repeat_op == '{') count = n.has_max ? n.max : std::max<std::uint32_t>(n.min, 1);
      std::uint64_t product = static_cast<std::uint64_t>(w) * count;
      if (product > 1000) return expr_error("override-expr nested regex repeat count exceeds 1000");
      return static_cast<std::uint32_t>(product);
    }
    case Node::Kind::Alternation:
    case Node::Kind::Concat: {
      std::uint32_t w = 0;
      for (auto& c : n.children) {
        VX_ASSIGN_OR_RETURN(std::uint32_t cw, rewrite_regex_tree(c, fold));
        // Siblings follow one another and do not multiply, so the largest weight is enough.
        w = std::max(w, cw);
      }
      return w;
    }
    default:
      return 1u;
  }
}

void print_set(const CodeSet& s, std::string& out) {
  // An empty class cannot be written as "[]", so a negated class over the whole range stands for
  // the set that matches nothing.
  if (s.empty()) {
    out += "[^\\x{0}-\\x{10ffff}]";
    return;
  }
  out += "[";
  for (const auto& r : s) out += "\\x{" + hex(r.first) + "}-\\x{" + hex(r.second) + "}";
  out += "]";
}

// Writes the rewritten tree as RE2 syntax. No extra parentheses are needed around an alternation,
// because the parser places one only at the top or directly inside a group.
void print_tree(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::Empty:
      return;
    case Node::Kind::Flags:
      out += "(?" + n.flags + ")";
      return;
    case Node::Kind::Literal:
      // Other literals are written as code points, so no character can act as an operator in the
      // output.
      if (is_ascii_alnum(n.literal)) {
        out.push_back(static_cast<char>(n.literal));
      } else {
        out += "\\x{" + hex(n.literal) + "}";
      }
      return;
    case Node::Kind::Dot:
      out += ".";
      return;
    case Node::Kind::Assert:
      out += n.flags;
      return;
    case Node::Kind::Set:
    case Node::Kind::Unicode:
    case Node::Kind::Bracket:
      // Unicode and bracket nodes have become sets by now; a node without a payload prints as the
      // empty set.
      print_set(n.payload ? n.payload->set : CodeSet(), out);
      return;
    case Node::Kind::Repeat: {
      const Node& child = n.children.front();
      bool wrap = child.kind == Node::Kind::Empty;
      if (wrap) out += "(?:";
      print_tree(child, out);
      if (wrap) out += ")";
      if (n.repeat_op == '{') {
        out += "{" + std::to_string(n.min);
        if (!n.exact) {
          out += ",";
          if (n.has_max) out += std::to_string(n.max);
        }
        out += "}";
      } else {
        out.push_back(n.repeat_op);
      }
      if (!n.greedy) out += "?";
      return;
    }
    case Node::Kind::Group:
      if (n.group == Node::GroupKind::Capture) {
        // Groups are printed without names. RE2 numbers them by opening parenthesis, as the lexer
        // did, so the numbers in group_names still fit.
        out += "(";
      } else {
        out += "(?" + n.flags + ":";
      }
      print_tree(n.children.front(), out);
      out += ")";
      return;
    case Node::Kind::Alternation:
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (i) out += "|";
        print_tree(n.children[i], out);
      }
      return;
    case Node::Kind::Concat:
      for (const auto& c : n.children) print_tree(c, out);
      return;
  }
}

}  // namespace

// Runs the lexical pass alone. The result is the intermediate text for TreeParser, not the pattern
// given to RE2.
vx::Result<std::string> lex_override_regex(std::string_view pattern, std::vector<GroupNameEntry>* names) {
  return Lexer(pattern, names).run();
}

vx::Result<OverrideRegex> translate_override_regex(std::string_view pattern) {
  OverrideRegex re;
  VX_ASSIGN_OR_RETURN(std::string lexed, lex_override_regex(pattern, &re.group_names));
  VX_ASSIGN_OR_RETURN(Node tree, TreeParser(lexed).parse());
  // Folding starts off; only flags in the pattern turn it on.
  bool fold = false;
  VX_TRY(rewrite_regex_tree(tree, fold));
  print_tree(tree, re.engine_pattern);
  RE2::Options options;
  // Errors are returned to the caller, so RE2 should not log them as well.
  options.set_log_errors(false);
  // Bounds the memory of the compiled program; exceeding it gets its own message below.
  options.set_max_mem(kRegexProgramLimit);
  re.compiled = std::make_unique<RE2>(re.engine_pattern, options);
  if (!re.compiled->ok()) {
    if (re.compiled->error_code() == RE2::ErrorPatternTooLarge) {
      return expr_error("Compiled regex exceeds size limit of " + std::to_string(kRegexProgramLimit) + " bytes.");
    }
    return expr_error("regex parse error: " + re.compiled->error());
  }
  return re;
}

// Looks the pattern up by its exact text and translates it on a miss. The cache belongs to the
// thread, so no lock is needed. Failures are not stored, so a bad pattern is translated anew on
// each call. A caller's shared_ptr keeps a regex alive after it has been dropped from the cache.
vx::Result<std::shared_ptr<const OverrideRegex>> cached_override_regex(std::string_view pattern) {
  // Only small programs are kept, so the cache stays a few hundred KiB.
  constexpr std::size_t kEntries = 32;
  constexpr int kMaxProgram = 4096;
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const OverrideRegex>>> cache;
  for (const auto& [text, re] : cache) {
    if (text == pattern) return re;
  }
  VX_ASSIGN_OR_RETURN(OverrideRegex compiled, translate_override_regex(pattern));
  auto shared = std::make_shared<const OverrideRegex>(std::move(compiled));
  if (pattern.size() <= 1024 && shared->compiled->ProgramSize() <= kMaxProgram) {
    // Drops the entry added first; a hit does not move an entry back.
    if (cache.size() >= kEntries) cache.erase(cache.begin());
    cache.emplace_back(std::string(pattern), shared);
  }
  return shared;
}

bool regex_is_match(const OverrideRegex& re, std::string_view text) {
  // Asking for no groups spares RE2 the work of locating the match.
  return re.compiled->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

namespace {

// Not limited to ASCII and including digits, so "$1x" asks for a group named "1x"; write "${1}x"
// to get group 1 followed by x.
bool is_name_char(char32_t c) { return c == '_' || is_alphabetic(c) || has_unicode_property(c, "Nd") || is_numeric(c); }

// Character length from the lead byte; an invalid lead counts as one, so the scan still advances.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Finds the text for a template reference. A number wins over a name, and one past the last group
// gives nothing. With a leading zero, as in "01", it is looked up as a name.
std::string_view group_text(const OverrideRegex& re, const std::vector<re2::StringPiece>& groups,
                            const std::string& name) {
  bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 (name.size() == 1 || name[0] != '0') && name.size() <= 20;
  if (numeric) {
    std::uint64_t v = 0;
    bool fits = true;
    for (char c : name) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // A number too large for 64 bits is not used as an index; it falls through to the search by
      // name.
      if (v > (UINT64_MAX - d) / 10) fits = false;
      v = v * 10 + d;
    }
    if (fits) {
      if (v < groups.size() && groups[static_cast<std::size_t>(v)].data() != nullptr) {
        return std::string_view(groups[static_cast<std::size_t>(v)].data(), groups[static_cast<std::size_t>(v)].size());
      }
      return {};
    }
  }
  for (const auto& entry : re.group_names) {
    if (entry.name != name) continue;
    // If several groups share a name, the first one that took part in the match supplies the text;
    // a null data pointer marks one that did not.
    if (entry.group < groups.size() && groups[entry.group].data() != nullptr) {
      return std::string_view(groups[entry.group].data(), groups[entry.group].size());
    }
  }
  return {};
}

// Appends the template to out with its references filled in. An unknown name or number expands to
// nothing, unlike in proxy name templates, where it stays as text.
void expand_template(const OverrideRegex& re, const std::vector<re2::StringPiece>& groups,
                     std::u32string_view tmpl, std::string& out) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char32_t c = tmpl[i];
    if (c != '$') {
      append_utf8(out, c);
      ++i;
      continue;
    }
    if (i + 1 >= tmpl.size()) {
      out.push_back('$');
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    bool braced = tmpl[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
    // Without a name or a closing brace the '$' is literal, and only that character is consumed,
    // so the rest is copied as text.
    if (end == start || (braced && (end >= tmpl.size() || tmpl[end] != '}'))) {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string name;
    for (std::size_t k = start; k < end; ++k) append_utf8(name, tmpl[k]);
    out += group_text(re, groups, name);
    i = braced ? end + 1 : end;
  }
}

}  // namespace

// Replaces matches from left to right; copy is the end of the input already output and pos the
// place where the next search starts. An empty match right at the end of the previous one is
// skipped, so "x*" with "-" turns "axb" into "-a-b-", one dash fewer than a proxy name rule gives.
std::string regex_replace_all(const OverrideRegex& re, std::string_view text, std::string_view replacement) {
  const int ngroups = re.compiled->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
  std::u32string tmpl = text_to_code_points(replacement);
  std::string out;
  std::size_t copy = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  re2::StringPiece subject(text.data(), text.size());
  while (pos <= text.size()) {
    // The whole subject is passed with a start offset instead of a cut string, so \b can still see
    // the character before pos.
    if (!re.compiled->Match(subject, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    std::size_t s = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t e = s + groups[0].size();
    if (s == e && last_end && *last_end == e) {
      if (e >= text.size()) break;
      // Steps over one character without touching copy, so that character is still output later.
      pos = e + utf8_length(static_cast<unsigned char>(text[e]));
      continue;
    }
    out.append(text.substr(copy, s - copy));
    expand_template(re, groups, tmpl, out);
    // Limits the work when a replacement keeps growing the text. The loop ends before copy moves,
    // so the current match and all that follows are appended as they were, and the result is
    // longer than the limit.
    if (out.size() > kMaxStringBytes) break;
    copy = e;
    last_end = e;
    pos = e;
  }
  // Adds what follows the last replacement; with no match at all this is the whole text.
  out.append(text.substr(copy));
  return out;
}

}  // namespace vx::expr
