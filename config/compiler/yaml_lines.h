#pragma once
// The compiled configuration is written and edited as text lines, never through
// a YAML serialiser: top-level keys at column 0, two spaces per level, list
// items as "  - ". These are the line model and the scalar writer every
// section writer shares. None of the editors parses YAML; lines they do not
// address stay byte for byte.

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/utf8.h"
#include "config/compiler/compiler.h"
#include "yaml/yaml_text.h"
#include "yaml/yaml_value.h"

namespace vx::compiler {

using Lines = std::vector<std::string>;

// Message errors of the section writers (one text, no field path).
inline CompileError compile_message(std::string text) { return CompileError::from_text(std::move(text)); }

// Plain when the text is a safe plain scalar of letters, digits and "-./_"
// that reads back as a string; double-quoted with JSON escapes otherwise.
std::string yaml_scalar(std::string_view text);
// The JSON string literal of a text. The quoted scalar form also escapes
// what YAML readers would not take back raw (yaml::needs_yaml_escape: DEL,
// the C1 controls, U+2028, U+2029, U+FFFE, U+FFFF) and U+FEFF, which every
// writer of the compiled document writes "\uFEFF"; plain JSON (digests)
// does not.
std::string json_string_literal(std::string_view text, bool quoted_scalar = true);
// Whether the quoted forms write the character as an escape (see above), so
// no plain or single-quoted form may hold it.
inline bool escaped_when_quoted(char32_t cp) { return yaml::needs_yaml_escape(cp) || cp == 0xFEFF; }

// A rule line as a list item. Rules are written as they are when the text
// reads back as the same string in a block sequence; a rule that holds ": ",
// " #", a line break or anything else that would change the document's
// structure is written quoted instead, so it stays one string.
std::string yaml_rule_item(std::string_view rule);
// The same, appended to `out`.
void yaml_rule_item(std::string& out, std::string_view rule);

// Unicode White_Space trimming that also accepts text that is not UTF-8
// (bytes that do not decode are never white space).
std::string_view trim_white(std::string_view text);
// An ASCII byte that is no white space, where trim_white stops: a text that
// starts and ends with one is its own trim.
inline bool is_ascii_non_white(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
}
std::string_view trim_white_start(std::string_view text);
bool is_blank(std::string_view text);
std::string ascii_upper(std::string_view text);

// Trailing white space of the whole text removed, cut at line feeds, a carriage
// return before each line feed dropped. Empty or white text: no lines.
Lines split_yaml_lines(std::string_view text);
// Lines joined by line feeds, one line feed after the last (an empty list: "\n").
std::string join_yaml_lines(const Lines& lines);

// What of a text split_yaml_lines cuts into lines: the text without its
// trailing white space; empty when the text is blank.
std::string_view yaml_lines_extent(std::string_view text);
// Calls `each` with every line of an extent as split_yaml_lines cuts it.
template <typename Each>
void for_each_yaml_line(std::string_view extent, Each&& each) {
  if (extent.empty()) return;
  const char* at = extent.data();
  const char* const end = at + extent.size();
  while (true) {
    const auto* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = nl == nullptr ? end : nl;
    auto size = static_cast<std::size_t>(stop - at);
    if (size > 0 && stop[-1] == '\r') --size;
    each(std::string_view(at, size));
    if (nl == nullptr) return;
    at = nl + 1;
  }
}

// The lines of a compiled text under edit, cut as split_yaml_lines cuts them:
// views into the text, and into this object for the lines an editor writes.
// An editor of a large document so copies no line it leaves alone and builds
// its answer in one pass. The text (or the lines it was made from) must
// outlive the object.
class EditedLines {
 public:
  explicit EditedLines(std::string_view text)
      : EditedLines(text, [](std::string_view) { return true; }) {}
  // Only the lines `keep` answers true for, asked in order as the text is
  // cut: an editor that drops lines wherever they stand walks the document
  // once for them.
  template <typename Keep>
  EditedLines(std::string_view text, Keep&& keep) : text_(text) {
    const std::string_view extent = yaml_lines_extent(text);
    // Room for lines of 16 bytes on average: compiled lines are longer, and
    // counting the line feeds first would cost a second pass.
    if (!extent.empty()) lines_.reserve(extent.size() / 16 + 1);
    for_each_yaml_line(extent, [&](std::string_view line) {
      if (keep(line)) lines_.push_back(line);
    });
  }
  explicit EditedLines(const Lines& lines);

  std::size_t size() const { return lines_.size(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }
  std::span<const std::string_view> lines() const { return lines_; }
  // The views themselves, for editors that drop or reorder lines.
  std::vector<std::string_view>& mutable_lines() { return lines_; }

  // Keeps a written line here; the view stays valid as long as this object.
  std::string_view keep(std::string line);
  void set(std::size_t i, std::string line) { lines_[i] = keep(std::move(line)); }
  void insert(std::size_t at, std::string line);
  void insert(std::size_t at, const Lines& more);
  void push_back(std::string line) { lines_.push_back(keep(std::move(line))); }
  void erase(std::size_t first, std::size_t last);

  // The lines [first, last) read as `views` when the lines are joined; what
  // the views show must stand until the join.
  struct Splice {
    std::size_t first;
    std::size_t last;
    std::vector<std::string_view> views;
  };

  // As join_yaml_lines joins.
  std::string join() const { return join({}); }
  // The same with each splice in its place: an editor's last edits so move
  // no line after them. Splices stand in document order and do not overlap;
  // two at one place are joined in the order given.
  std::string join(std::span<const Splice> splices) const;
  Lines to_lines() const { return Lines(lines_.begin(), lines_.end()); }

 private:
  std::vector<std::string_view> lines_;
  std::deque<std::string> written_;
  // The text the lines were cut from, if any: lines that still stand in it
  // one after the other are joined as one run.
  std::string_view text_;
};

// Whether a line ends the section above it: it is not blank and starts at
// column 0.
bool ends_section(std::string_view line);
// Index of the first line after `header` that ends its section; the line
// count when there is none.
std::size_t find_section_end(std::span<const std::string_view> lines, std::size_t header);
std::size_t find_section_end(const Lines& lines, std::size_t header);
// A column-0 line of the key (bare, double- or single-quoted), optional white
// space, then ":".
bool is_top_level_key_line(std::string_view line, std::string_view key);
// The first column-0 line of the key whose value is empty as the YAML writer
// writes one: "key: null" ("~", "Null", "NULL"), "key: {}" or "key: []".
// A document read and written back (a remote document) holds an empty
// section so; the editors take it for the bare "key:" they add entries under.
std::optional<std::size_t> find_empty_section_line(std::span<const std::string_view> lines, std::string_view key);
// Whether `line` is such a line of the key.
bool is_empty_section_line(std::string_view line, std::string_view key);
// The value of "key:" on the item's lines (leading white space and one "- "
// removed), trimmed, quotes and comments kept.
std::optional<std::string> item_field_value(const std::vector<std::string_view>& item, std::string_view key);
std::optional<std::string> item_field_value(std::span<const std::string_view> lines, std::size_t begin,
                                            std::size_t end, std::string_view key);
std::optional<std::string> item_field_value(const Lines& lines, std::size_t begin, std::size_t end,
                                            std::string_view key);
std::string unquote_scalar(std::string_view text);
// Sets "key: true" in the section [header, end): rewrites the first member line
// of the key with its indentation, or inserts "  key: true" at `end`.
void set_section_flag_true(EditedLines& lines, std::size_t header, std::size_t end, std::string_view key);
void set_section_flag_true(Lines& lines, std::size_t header, std::size_t end, std::string_view key);
// Replaces the member block "  key:" of the section at `header` (its deeper
// lines and blank lines after it included) or inserts the lines at the end.
void replace_section_block(Lines& lines, std::size_t header, std::string_view key, const Lines& replacement);
Lines two_item_list_block(std::string_view key, std::string_view first, std::string_view second);
void push_two_item_list_block(Lines& lines, std::string_view key, std::string_view first, std::string_view second);

// Request value readers of the document writer.
CompileResult<std::vector<Json>> read_object_list(const Json& array);
std::vector<std::string> read_text_list(const Json* value);
std::vector<std::uint16_t> read_port_list(const Json* value);

// A JSON integer without sign, fraction or exponent (however the DOM holds it).
std::optional<std::uint64_t> json_unsigned(const Json* value);

// A YAML value as the equal JSON value: tags looked through, mapping entries
// whose key is not a text left out.
Json yaml_to_json(const yaml::YamlValue& value);

// A YAML integer past both 64-bit ranges stands in the JSON value as a binary
// holding its digits as the tree keeps them: a decimal one as a kept numeral
// (json::kKeptNumeralSubtype), which the JSON writers write back as written; a
// hex one ("0x" and lower-case digits) under a subtype of its own, as JSON has
// no hex numerals and working out decimal digits from hex takes time
// quadratic in the numeral's length. The subscription import refuses both
// before it converts, so only the node writer meets a hex one.
inline constexpr std::uint8_t kYamlHexIntegerSubtype = 0x78;
// The text of such an integer, as YAML reads it back; none for any other value.
std::optional<std::string> yaml_big_integer_text(const Json& value);

// Member lookup on a JSON object; null when absent or not an object.
const Json* json_member(const Json& object, std::string_view key);

}  // namespace vx::compiler
