#include "yaml/yaml_text.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "common/json_reader.h"

namespace vx::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Copied text counts toward the alias budget as one node per this many bytes.
constexpr std::size_t kAliasBytesPerNode = 64;

std::string at_mark(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

Error read_error(std::string message) { return Error{std::string(kYamlErrorCode), std::move(message)}; }

Error syntax_error(std::string message, const yaml_mark_t& mark) {
  return read_error(message + at_mark(mark));
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Core-schema float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

double parse_core_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range || ptr != s.data() + s.size()) {
    // Overflow reads as infinity and underflow as zero, as strtod rounds them.
    std::string copy(s);
    value = std::strtod(copy.c_str(), nullptr);
  }
  return negative ? -value : value;
}

}  // namespace

namespace {

// Resolves into `out`; an integer outside both 64-bit ranges is kept as a
// big integer.
void resolve_plain_into(std::string_view s, YamlValue& out) {
  if (s.empty()) {
    out = YamlValue::null();
    return;
  }
  char first = s.front();
  // Most plain scalars are texts: the words below are looked for only under
  // their first letters.
  switch (first) {
    case '~':
    case 'n':
    case 'N':
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") {
        out = YamlValue::null();
        return;
      }
      break;
    case 't':
    case 'T':
    case 'f':
    case 'F':
      if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        out = YamlValue::boolean(first == 't' || first == 'T');
        return;
      }
      break;
    default:
      break;
  }
  if (first == '0' && s.size() > 2 && (s[1] == 'x' || s[1] == 'o')) {
    int base = s[1] == 'x' ? 16 : 8;
    std::string_view digits = s.substr(2);
    if (all_digits(digits, base)) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      out = ec == std::errc() ? YamlValue::unsigned_int(u)
                              : YamlValue::big_integer(big_integer_text(false, digits, base));
      return;
    }
  } else if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
    std::string_view body = s;
    bool negative = false;
    if (first == '-' || first == '+') {
      negative = first == '-';
      body.remove_prefix(1);
    }
    if (all_digits(body, 10)) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (ec != std::errc() || (negative && u > kMinMagnitude)) {
        out = YamlValue::big_integer(big_integer_text(negative, body, 10));
      } else if (!negative || u == 0) {
        out = YamlValue::unsigned_int(u);
      } else {
        out = YamlValue::signed_int(u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(u));
      }
      return;
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
      out = YamlValue::floating(negative ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity());
      return;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      out = YamlValue::floating(std::numeric_limits<double>::quiet_NaN());
      return;
    }
    if (is_core_float(s)) {
      out = YamlValue::floating(parse_core_float(s));
      return;
    }
  }
  out.assign_string(s);
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view s) {
  YamlValue out;
  resolve_plain_into(s, out);
  return out;
}

namespace {

struct Frame {
  YamlValue* target = nullptr;  // the collection being filled, in its parent's slot
  std::string tag;              // kept tag, empty when none
  std::string anchor;
  std::uint64_t anchor_id = 0;  // the anchor's declaration, while it is open
  std::size_t nodes = 1;
  std::size_t child_levels = 0;  // the most collection levels one child holds
  bool has_key = false;
};

// What an anchor names: the node of its most recent declaration, or, while
// that node is still being read, nothing yet (an alias to it would hold itself).
struct Anchored {
  YamlValue node;
  std::size_t nodes = 0;
  std::size_t levels = 0;     // collection levels the node holds, itself included (0 for a scalar)
  std::uint64_t open_id = 0;  // not 0 while the declared collection is open
};

// Whether one mapping's keys may repeat: false only when they are texts, all
// different. The texts are compared as they stand, so the common mapping is
// passed over at once; scratch is room kept for the sort of a large one.
bool mapping_may_repeat_keys(const std::vector<YamlPair>& pairs, std::vector<std::string_view>& scratch) {
  for (const YamlPair& pair : pairs) {
    if (!pair.first.is_string()) return true;
  }
  constexpr std::size_t kPairwise = 16;
  if (pairs.size() <= kPairwise) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (pairs[i].first.text() == pairs[j].first.text()) return true;
      }
    }
    return false;
  }
  scratch.clear();
  for (const YamlPair& pair : pairs) scratch.emplace_back(pair.first.text());
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

// The core tags that choose a scalar kind, and the two that choose a collection.
bool is_scalar_core_tag(std::string_view tag) {
  for (std::string_view name : {"str", "int", "float", "bool", "null"}) {
    if (tag.size() == kCoreTagPrefix.size() + name.size() && tag.starts_with(kCoreTagPrefix) &&
        tag.substr(kCoreTagPrefix.size()) == name) {
      return true;
    }
  }
  return false;
}

bool is_core_tag(std::string_view tag, std::string_view name) {
  return tag.size() == kCoreTagPrefix.size() + name.size() && tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix &&
         tag.substr(kCoreTagPrefix.size()) == name;
}

// Builds the tree in place: each node is written straight into its slot
// among its open parent's children (the children never grow while one of
// them is open, so the slot stays put). The children of an open collection
// gather in room kept for its depth and move into the collection when it
// closes, in a list of their own count: a document of many small mappings
// holds no room it does not use (a list of thousands keeps the room it grew).
class EventTreeBuilder {
 public:
  EventTreeBuilder(std::string_view text, const YamlLimits& limits, YamlKeyShape& shape)
      : text_(text), limits_(limits), shape_(shape) {
    shape_ = YamlKeyShape{};
  }

  Result<YamlValue> run() {
    if (text_.size() > limits_.max_input_bytes) {
      return read_error("YAML text is larger than " + std::to_string(limits_.max_input_bytes) + " bytes");
    }
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parser(new yaml_parser_t, [](yaml_parser_t* p) {
      yaml_parser_delete(p);
      delete p;
    });
    if (!yaml_parser_initialize(parser.get())) return read_error("YAML parser could not start");
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    parser_ = parser.get();
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(parser_, &event)) return parser_error();
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      Status step = ok_status();
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          if (documents == 0) return YamlValue::null();
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return syntax_error("more than one YAML document in the text", event.start_mark);
          break;
        case YAML_SCALAR_EVENT: step = on_scalar(event); break;
        case YAML_ALIAS_EVENT: step = on_alias(event); break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: step = on_start(event); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: step = on_end(event); break;
        default: break;
      }
      if (!step.ok()) return std::move(step).error();
      if (node_count_ + alias_nodes_ > limits_.max_nodes) {
        return syntax_error("YAML document has more than " + std::to_string(limits_.max_nodes) + " nodes",
                            event.start_mark);
      }
    }
  }

 private:
  Error parser_error() const {
    std::string message = parser_->problem ? parser_->problem : "unknown YAML syntax error";
    // Encoding faults are told by the byte offset; every other fault by its mark.
    yaml_mark_t pm = parser_->problem_mark;
    if (parser_->error == YAML_READER_ERROR) {
      pm = mark_at_offset(parser_->problem_offset);
    } else if (parser_->error == YAML_MEMORY_ERROR) {
      pm = parser_->mark;
    }
    message += at_mark(pm);
    if (parser_->context) {
      message += ", ";
      message += parser_->context;
      const yaml_mark_t& cm = parser_->context_mark;
      if (cm.line != pm.line || cm.column != pm.column) message += at_mark(cm);
    }
    return read_error(std::move(message));
  }

  // The line and column of a byte offset, counted as the parser counts
  // marks: characters, with CR, LF, CR LF, NEL, LS and PS each ending a line.
  yaml_mark_t mark_at_offset(std::size_t offset) const {
    yaml_mark_t mark{};
    offset = std::min(offset, text_.size());
    // A byte order mark is no character of the text.
    const std::size_t first = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const std::string_view text(text_.data(), offset);
    for (std::size_t i = first; i < offset; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool line_end = c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n')) ||
                            text.substr(i, 2) == "\xC2\x85" || text.substr(i, 3) == "\xE2\x80\xA8" ||
                            text.substr(i, 3) == "\xE2\x80\xA9";
      if (line_end) {
        ++mark.line;
        mark.column = 0;
        // The rest of the break's bytes are passed with it.
        while (i + 1 < offset && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
      } else if (c != '\r' && (c & 0xC0) != 0x80) {
        ++mark.column;
      }
    }
    mark.index = offset;
    return mark;
  }

  static SourceMark mark_of(const yaml_mark_t& m) {
    return SourceMark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
  }

  static std::string anchor_of(const unsigned char* anchor) {
    return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  YamlValue& next_slot() {
    ++node_count_;
    if (stack_.empty()) return root_;
    const std::size_t depth = stack_.size() - 1;
    Frame& top = stack_.back();
    if (top.target->is_sequence()) return items_[depth].emplace_back();
    std::vector<YamlPair>& pairs = pairs_[depth];
    if (!top.has_key) {
      top.has_key = true;
      // Made in place piecewise: clang refuses to default-make a pair of a
      // type that holds vectors of itself, and two nulls would be moved in.
      return pairs.emplace_back(std::piecewise_construct, std::tuple<>(), std::tuple<>()).first;
    }
    top.has_key = false;
    return pairs.back().second;
  }

  // Counts a finished node toward its parent and remembers it under its
  // anchor: a scalar's anchor is declared with it; a collection's was
  // declared when it opened, and it takes the node only when no later
  // declaration of the name came in between.
  Status finish(YamlValue& node, std::size_t nodes, std::size_t levels, const std::string& anchor,
                std::uint64_t anchor_id, const yaml_mark_t& mark) {
    if (!anchor.empty() && anchor_id == 0) {
      anchors_.insert_or_assign(anchor, Anchored{node, nodes, levels, 0});
    } else if (!anchor.empty()) {
      auto it = anchors_.find(anchor);
      if (it != anchors_.end() && it->second.open_id == anchor_id) it->second = Anchored{node, nodes, levels, 0};
    }
    if (stack_.empty()) return ok_status();
    Frame& top = stack_.back();
    if (top.nodes > std::numeric_limits<std::size_t>::max() - nodes) {
      return syntax_error("repetition limit exceeded", mark);
    }
    top.nodes += nodes;
    top.child_levels = std::max(top.child_levels, levels);
    return ok_status();
  }

  // Core tags choose a kind and leave no tag; other tags are kept.
  Status on_scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = s.tag ? std::string_view(reinterpret_cast<const char*>(s.tag)) : std::string_view();
    ScalarStyle style = ScalarStyle::kPlain;
    switch (s.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = ScalarStyle::kSingleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = ScalarStyle::kDoubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: style = ScalarStyle::kLiteral; break;
      case YAML_FOLDED_SCALAR_STYLE: style = ScalarStyle::kFolded; break;
      default: break;
    }
    if (is_core_tag(tag, "seq") || is_core_tag(tag, "map")) {
      return syntax_error("invalid !!" + std::string(tag.substr(kCoreTagPrefix.size())) + " value", event.start_mark);
    }
    YamlValue& value = next_slot();
    bool keep_tag = false;
    if (!is_core_tag(tag, "str")) {
      if (style == ScalarStyle::kPlain) {
        resolve_plain_into(text, value);
      } else {
        value.assign_string(text, style);
      }
      if (!tag.empty()) {
        bool want_int = is_core_tag(tag, "int"), want_float = is_core_tag(tag, "float");
        bool want_bool = is_core_tag(tag, "bool"), want_null = is_core_tag(tag, "null");
        if (want_int || want_float || want_bool || want_null) {
          if (style != ScalarStyle::kPlain) resolve_plain_into(text, value);
          bool fits = (want_int && value.is_integer()) || (want_float && value.is_number()) ||
                      (want_bool && value.is_bool()) || (want_null && value.is_null());
          if (!fits) {
            std::string_view want = tag.substr(kCoreTagPrefix.size());
            return syntax_error("invalid !!" + std::string(want) + " value", event.start_mark);
          }
          if (want_float && value.is_integer()) value = YamlValue::floating(number_as_double(value));
        } else {
          keep_tag = true;
        }
      }
    } else {
      value.assign_string(text, style);
    }
    if (text.size() == 2 && text == "<<" && value.is_string()) shape_.merge_key_text = true;
    value.set_style(style);
    value.set_mark(mark_of(event.start_mark));
    if (keep_tag) {
      SourceMark m = value.mark();
      value = YamlValue::tagged(std::string(tag), std::move(value));
      value.set_mark(m);
    }
    // Long texts weigh more, so aliases of one big scalar stay within the budget.
    std::size_t weight = 1 + text.size() / kAliasBytesPerNode;
    return finish(value, weight, 0, anchor_of(s.anchor), 0, event.start_mark);
  }

  Status on_alias(const yaml_event_t& event) {
    std::string name = anchor_of(event.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return syntax_error("unknown anchor", event.start_mark);
    if (it->second.open_id != 0) return syntax_error("recursive alias", event.start_mark);
    // A copy nests as deep as the collections it is placed in and its own
    // together: copies of copies would otherwise build a tree thousands of
    // levels deep from a few kilobytes of text, past what the recursive
    // readers of the tree can walk.
    const std::size_t levels = it->second.levels;
    if (levels > limits_.max_nesting_depth - stack_.size()) {
      return syntax_error("recursion limit exceeded", event.start_mark);
    }
    std::size_t nodes = it->second.nodes;
    if (nodes > limits_.max_alias_nodes - alias_nodes_) return syntax_error("repetition limit exceeded", event.start_mark);
    alias_nodes_ += nodes;
    YamlValue& slot = next_slot();
    slot = it->second.node;
    return finish(slot, nodes, levels, std::string(), 0, event.start_mark);
  }

  Status on_start(const yaml_event_t& event) {
    if (stack_.size() >= limits_.max_nesting_depth) return syntax_error("recursion limit exceeded", event.start_mark);
    bool seq = event.type == YAML_SEQUENCE_START_EVENT;
    const unsigned char* tag_ptr = seq ? event.data.sequence_start.tag : event.data.mapping_start.tag;
    const unsigned char* anchor = seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
    std::string tag = tag_ptr ? std::string(reinterpret_cast<const char*>(tag_ptr)) : std::string();
    if (is_core_tag(tag, "seq") || is_core_tag(tag, "map")) {
      if (is_core_tag(tag, "seq") != seq) {
        return syntax_error(seq ? "invalid !!map value" : "invalid !!seq value", event.start_mark);
      }
      tag.clear();
    } else if (is_scalar_core_tag(tag)) {
      return syntax_error("invalid !!" + tag.substr(kCoreTagPrefix.size()) + " value", event.start_mark);
    }
    YamlValue& slot = next_slot();
    slot = seq ? YamlValue::sequence() : YamlValue::mapping();
    slot.set_mark(mark_of(event.start_mark));
    // The room of the new depth's children, kept from its last collection.
    if (items_.size() <= stack_.size()) {
      items_.emplace_back();
      pairs_.emplace_back();
    }
    Frame frame;
    frame.target = &slot;
    frame.tag = std::move(tag);
    frame.anchor = anchor_of(anchor);
    if (!frame.anchor.empty()) {
      frame.anchor_id = ++anchor_declarations_;
      anchors_.insert_or_assign(frame.anchor, Anchored{YamlValue(), 0, 0, frame.anchor_id});
    }
    stack_.push_back(std::move(frame));
    return ok_status();
  }

  Status on_end(const yaml_event_t& event) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    YamlValue& node = *frame.target;
    const std::size_t depth = stack_.size();
    if (node.is_sequence()) {
      gather(items_[depth], node.mutable_items());
    } else {
      // The keys are looked at while they are at hand, so the duplicate
      // check need not walk a tree whose mappings all passed.
      if (shape_.distinct_text_keys && mapping_may_repeat_keys(pairs_[depth], key_scratch_)) {
        shape_.distinct_text_keys = false;
      }
      gather(pairs_[depth], node.mutable_pairs());
    }
    if (!frame.tag.empty()) {
      SourceMark m = node.mark();
      YamlValue wrapped = YamlValue::tagged(std::move(frame.tag), std::move(node));
      node = std::move(wrapped);
      node.set_mark(m);
    }
    return finish(node, frame.nodes, frame.child_levels + 1, frame.anchor, frame.anchor_id, event.start_mark);
  }

  // The children gathered in `room` moved into `list`, made to their count;
  // the room is kept for the next collection of the depth. A long list takes
  // the room itself instead: a copy would move every child once more into as
  // much fresh memory again, and the room it holds is at most twice its count.
  template <typename Child>
  static void gather(std::vector<Child>& room, std::vector<Child>& list) {
    constexpr std::size_t kLongList = 4096;
    if (room.size() >= kLongList) {
      list.swap(room);
      room = std::vector<Child>();
      return;
    }
    list.reserve(room.size());
    std::move(room.begin(), room.end(), std::back_inserter(list));
    room.clear();
  }

  std::string_view text_;
  YamlLimits limits_;
  YamlKeyShape& shape_;
  std::vector<std::string_view> key_scratch_;
  yaml_parser_t* parser_ = nullptr;
  std::vector<Frame> stack_;
  // The children of the open collection at each depth.
  std::vector<std::vector<YamlValue>> items_;
  std::vector<std::vector<YamlPair>> pairs_;
  YamlValue root_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::uint64_t anchor_declarations_ = 0;
  std::size_t alias_nodes_ = 0;
  std::size_t node_count_ = 0;
};

// As the configuration readers' messages spell numbers: 5, -3, 1.5, 80.0.
std::string number_text(const YamlValue& number) {
  if (number.kind() == YamlKind::kFloat) return json::format_float(number.as_float());
  return integer_text(number);
}

std::string describe_duplicate_key(const YamlValue& key) {
  switch (key.kind()) {
    case YamlKind::kNull:
      return "duplicate entry with null key";
    case YamlKind::kBool:
      return std::string("duplicate entry with key `") + (key.as_bool() ? "true" : "false") + "`";
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger:
    case YamlKind::kFloat:
      return "duplicate entry with key " + number_text(key);
    case YamlKind::kString:
      return "duplicate entry with key " + json::quote_string(key.text());
    default:
      return "duplicate entry in YAML map";
  }
}

}  // namespace

Result<YamlValue> parse_yaml_text(std::string_view text, const YamlLimits& limits) {
  YamlKeyShape shape;
  return EventTreeBuilder(text, limits, shape).run();
}

Result<YamlValue> parse_yaml_text(std::string_view text, const YamlLimits& limits, YamlKeyShape& shape) {
  return EventTreeBuilder(text, limits, shape).run();
}

namespace {

// Document order: a key's own content, then the key against the keys before
// it, then its value. Depth is bounded by the parser's nesting limit.
// A hash that agrees with YamlValue equality (tags by name, NaN equal to
// NaN, 0.0 equal to -0.0), so large mappings are checked in linear time
// whatever their keys are.
std::size_t value_hash(const YamlValue& v) {
  std::size_t h = static_cast<std::size_t>(v.kind()) * 0x9e3779b97f4a7c15ull;
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case YamlKind::kNull: break;
    case YamlKind::kBool: mix(v.as_bool()); break;
    case YamlKind::kUnsigned: mix(std::hash<std::uint64_t>()(v.as_unsigned())); break;
    case YamlKind::kNegative: mix(std::hash<std::int64_t>()(v.as_negative())); break;
    case YamlKind::kBigInteger: mix(std::hash<std::string_view>()(v.text())); break;
    case YamlKind::kFloat: {
      double f = v.as_float();
      if (f == 0) f = 0;
      mix(std::isnan(f) ? 1 : std::hash<double>()(f));
      break;
    }
    case YamlKind::kString: mix(std::hash<std::string_view>()(v.text())); break;
    case YamlKind::kSequence:
      for (const YamlValue& item : v.items()) mix(value_hash(item));
      break;
    case YamlKind::kMapping:
      for (const YamlPair& pair : v.pairs()) {
        mix(value_hash(pair.first));
        mix(value_hash(pair.second));
      }
      break;
    case YamlKind::kTagged:
      mix(std::hash<std::string_view>()(tag_name(v.text())));
      mix(value_hash(v.inner()));
      break;
  }
  return h;
}

Status check_duplicates_in(const YamlValue& v) {
  if (v.is_tagged()) return check_duplicates_in(v.inner());
  if (v.is_sequence()) {
    for (const auto& item : v.items()) VX_TRY(check_duplicates_in(item));
    return ok_status();
  }
  if (!v.is_mapping()) return ok_status();
  const auto& pairs = v.pairs();
  const bool hashed = pairs.size() > 8;
  std::unordered_multimap<std::size_t, std::size_t> seen;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const YamlValue& k = pairs[i].first;
    VX_TRY(check_duplicates_in(k));
    if (hashed) {
      std::size_t h = value_hash(k);
      auto [first, last] = seen.equal_range(h);
      for (auto it = first; it != last; ++it) {
        if (pairs[it->second].first == k) return read_error(describe_duplicate_key(k));
      }
      seen.emplace(h, i);
    } else {
      for (std::size_t j = 0; j < i; ++j) {
        if (pairs[j].first == k) return read_error(describe_duplicate_key(k));
      }
    }
    VX_TRY(check_duplicates_in(pairs[i].second));
  }
  return ok_status();
}

// Whether the tree may repeat a key: false only when the keys of every
// mapping are texts, all different, the shape of nearly every document. Such
// a tree is passed over once; any other is walked as above for its exact
// message.
bool may_repeat_keys(const YamlValue& v, std::vector<std::string_view>& scratch) {
  switch (v.kind()) {
    case YamlKind::kTagged: return may_repeat_keys(v.inner(), scratch);
    case YamlKind::kSequence:
      for (const YamlValue& item : v.items()) {
        if (may_repeat_keys(item, scratch)) return true;
      }
      return false;
    case YamlKind::kMapping:
      if (mapping_may_repeat_keys(v.pairs(), scratch)) return true;
      for (const YamlPair& pair : v.pairs()) {
        if (may_repeat_keys(pair.second, scratch)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

Status check_no_duplicate_entries(const YamlValue& value) {
  std::vector<std::string_view> scratch;
  if (!may_repeat_keys(value, scratch)) return ok_status();
  return check_duplicates_in(value);
}

Status check_no_duplicate_entries(const YamlValue& value, const YamlKeyShape& shape) {
  if (shape.distinct_text_keys) return ok_status();
  return check_duplicates_in(value);
}

}  // namespace vx::yaml

namespace vx::yaml {
namespace {

// Words that some YAML loader (1.1 or 1.2) reads as a null, boolean or number.
bool looks_special(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// A string that reads back as the same string under both schemas unquoted.
bool plain_safe(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (!std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  }
  return !looks_special(s);
}

// Decodes one UTF-8 sequence; invalid bytes decode as themselves (never produced by the parser).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra <= 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return b;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xc0) != 0x80) {
      ++i;
      return b;
    }
  }
  std::uint32_t cp = b & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    char buf[16];
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool printable = cp == 0x85 || (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xd7ff) ||
                     (cp >= 0xe000 && cp <= 0xfffd && cp != 0xfeff) || (cp >= 0x10000 && cp <= 0x10ffff);
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) printable = false;  // line breaks inside a quoted scalar
    if (printable) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xff) {
      std::snprintf(buf, sizeof buf, "\\x%02X", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", cp);
      out += buf;
    }
  }
  out += '"';
}

std::string scalar_text(const YamlValue& v) {
  switch (v.kind()) {
    case YamlKind::kNull: return "null";
    case YamlKind::kBool: return v.as_bool() ? "true" : "false";
    case YamlKind::kUnsigned: return std::to_string(v.as_unsigned());
    case YamlKind::kNegative: return std::to_string(v.as_negative());
    case YamlKind::kBigInteger: return v.text();
    case YamlKind::kFloat: {
      double f = v.as_float();
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
      (void)ec;
      std::string text(buffer, end);
      // Both schemas read a float only with a "." in the mantissa and a signed exponent.
      std::size_t e = text.find('e');
      std::string mantissa = text.substr(0, e);
      std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
      if (mantissa.find('.') == std::string::npos) mantissa += ".0";
      if (!exponent.empty() && exponent.front() != '-' && exponent.front() != '+') exponent = "+" + exponent;
      return exponent.empty() ? mantissa : mantissa + "e" + exponent;
    }
    case YamlKind::kString: {
      if (plain_safe(v.text())) return v.text();
      std::string out;
      append_double_quoted(out, v.text());
      return out;
    }
    default: return std::string();
  }
}

// Local tags keep the "!name" form (a tag held without its "!", as writers
// build them, gets one), the lone "!" stays "!"; global tags such as
// "tag:..." are written verbatim.
std::string tag_text(std::string_view tag) {
  if (tag == "!") return std::string(tag);
  if (tag.empty() || (tag.front() != '!' && tag.find(':') != std::string_view::npos)) {
    return "!<" + std::string(tag) + ">";
  }
  if (tag.front() == '!') tag.remove_prefix(1);
  std::string out = "!";
  static constexpr std::string_view kSafe = "-_.~*'()[]/?:@&=+$,;#";
  for (unsigned char c : tag) {
    if (std::isalnum(c) || (kSafe.find(static_cast<char>(c)) != std::string_view::npos && c != ',' && c != '[' &&
                            c != ']')) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool is_block(const YamlValue& v) {
  return (v.is_mapping() && !v.pairs().empty()) || (v.is_sequence() && !v.items().empty());
}

// With `inline_first`, the first pair of a mapping goes on the line the
// caller began ("- "), so a list of mappings reads "- name: a" as the
// compiler's line editors expect.
void emit_block(std::string& out, const YamlValue& v, std::size_t indent, bool inline_first = false);

// Writes a node after "key:" or "-": " scalar\n", or "\n" and an indented block.
void emit_node(std::string& out, const YamlValue& v, std::size_t indent) {
  if (v.is_tagged()) {
    out += ' ';
    out += tag_text(v.text());
    emit_node(out, v.inner(), indent);
    return;
  }
  if (is_block(v)) {
    out += '\n';
    emit_block(out, v, indent);
    return;
  }
  out += ' ';
  if (v.is_mapping()) {
    out += "{}";
  } else if (v.is_sequence()) {
    out += "[]";
  } else {
    out += scalar_text(v);
  }
  out += '\n';
}

bool simple_key(const YamlValue& k) {
  if (k.is_tagged() || is_block(k)) return false;
  return k.is_mapping() || k.is_sequence() || scalar_text(k).size() < 1000;
}

void emit_block(std::string& out, const YamlValue& v, std::size_t indent, bool inline_first) {
  std::string pad(indent, ' ');
  if (v.is_sequence()) {
    for (const YamlValue& item : v.items()) {
      out += pad;
      if (item.is_mapping() && is_block(item)) {
        out += "- ";
        emit_block(out, item, indent + 2, true);
        continue;
      }
      out += '-';
      emit_node(out, item, indent + 2);
    }
    return;
  }
  bool first = true;
  for (const YamlPair& pair : v.pairs()) {
    if (!(first && inline_first)) out += pad;
    first = false;
    if (simple_key(pair.first)) {
      const YamlValue& k = pair.first;
      out += k.is_mapping() ? "{}" : k.is_sequence() ? "[]" : scalar_text(k);
      out += ':';
    } else {
      out += '?';
      emit_node(out, pair.first, indent + 2);
      out += pad;
      out += ':';
    }
    emit_node(out, pair.second, indent + 2);
  }
}

}  // namespace

std::string emit_yaml_text(const YamlValue& value) {
  std::string out;
  if (value.is_tagged() || !is_block(value)) {
    out += "---";
    emit_node(out, value, 0);
    return out;
  }
  emit_block(out, value, 0);
  return out;
}

}  // namespace vx::yaml
