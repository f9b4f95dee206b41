/*
 * Copies a JSON record into a new one that holds only what a FieldPolicy names and its ValueRules
 * accept, and counts what was dropped, cut or replaced by a pseudonym. The public entry points
 * build a Filter over a salt and a FilterBudget; its value() picks the check for a rule, and
 * object() and list() call value() again for their children one level deeper. The budget is shared
 * by the whole walk, so what an early field spends is gone for later ones. Filtering moves
 * accepted values out of the input, which should not be read afterwards. Policies are built
 * beforehand from the rule:: builders, add_fields and make_policy, and the order of their fields
 * becomes the order of the output.
 */
#include "diagnostics/sources/privacy_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/expr_syntax/numbers.h"
#include "diagnostics/sources/rfc3339.h"

namespace vx::diagnostics::sources {
namespace {

// is_sensitive_key looks for these anywhere inside a name folded to lower-case letters and digits,
// so an entry with a capital, hyphen or underscore could never match.
constexpr std::array<std::string_view, 19> kSensitiveWords = {
    "token",      "password", "passwd",   "secret",     "authorization", "cookie",     "privatekey",
    "userpass",   "cardnumber", "subscription", "yaml", "body",          "payload",    "clipboard",
    "credential", "mnemonic", "seedphrase", "apikey",   "payment"};
// Compared with lower-cased text whose punctuation is kept, so entries stay in lower case and
// include their '=' or ':'.
constexpr std::array<std::string_view, 4> kInlineMarkers = {"password=", "token=", "secret=", "authorization:"};
// The last part a config field path may have. Only the path's text is let through by this list,
// not the value of the field it names.
constexpr std::array<std::string_view, 14> kConfigFields = {
    "uot",  "name",     "type",     "port",     "obfs",       "server",     "cipher",
    "user-id", "password", "protocol", "user-pass", "obfs-param", "preconnect", "protocol-param"};
// Source roots: the three fixed ones, then the toolchain's standard library
// and its registry packages.
constexpr std::array<std::string_view, 5> kSourceRoots = {"packages", "remapped", "dependencies", "stdlib",
                                                          "registry"};

// 2^53 - 1, the largest integer up to which a double holds each whole number exactly; beyond it a
// reader that parses numbers as doubles could see a different value.
constexpr std::uint64_t kMaxSafe = 9007199254740991ull;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tests the room left before adding, so the sum cannot wrap: a counter at its maximum stays there
// instead of starting again from zero.
void saturating_add(std::uint64_t& into, std::uint64_t by) { into = by > kMaxU64 - into ? kMaxU64 : into + by; }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

// The bytes each byte takes inside a JSON string: looked up, as every
// member name and text value of a record is sized byte by byte.
constexpr std::array<std::uint8_t, 256> kJsonByteSizes = [] {
  std::array<std::uint8_t, 256> sizes{};
  for (unsigned c = 0; c < 256; ++c) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': sizes[c] = 2; break;
      default: sizes[c] = c < 0x20 ? 6 : 1;
    }
  }
  return sizes;
}();

std::size_t json_byte_size(unsigned char c) { return kJsonByteSizes[c]; }

// Counts the characters the number takes when written. The unsigned test comes first because
// is_number_integer() is also true for unsigned values, and those above the int64 range would be
// misread as signed.
std::size_t number_text_size(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>()).size();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>()).size();
  std::string text;
  json::append_json_double(text, value.get<double>());
  return text.size();
}

bool is_hyphenated_uuid_text(std::string_view text) { return is_hyphenated_uuid(text); }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The label stands in clear text before the hash, so it is held to 32 letters, digits or hyphens
// and may not contain a sensitive word: "device-id" passes, "token-id" does not.
bool is_pseudonym_label(std::string_view label) {
  return !label.empty() && label.size() <= 32 && all_of(label, [](char c) { return ascii_alnum(c) || c == '-'; }) &&
         !is_sensitive_key(label);
}

// Hashes salt, label and input with SHA-256 and puts the label in front, as "label:hex". The same
// salt, label and input give the same result, so equal values can still be matched within output
// that shares a salt.
std::string pseudonym_of(const FilterSalt& salt, std::string_view label, std::string_view input) {
  // Writes a length as eight bytes, highest first. With the lengths in the message, label "ab"
  // with input "c" and label "a" with input "bc" hash differently; without them both would join to
  // "abc".
  auto be64 = [](std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  };
  std::string message;
  message.reserve(salt.size() + 16 + label.size() + input.size());
  message.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  be64(message, label.size());
  message.append(label);
  be64(message, input.size());
  message.append(input);
  std::string out(label);
  out.push_back(':');
  out += hex_encode(sha256(message));
  return out;
}

// Longest string each length-checked kind takes; beyond it the value is
// dropped as a truncation.
std::size_t max_length(RuleKind kind) {
  switch (kind) {
    case RuleKind::kUuid: return 36;
    case RuleKind::kTimestamp: return 40;
    case RuleKind::kOneOf:
    case RuleKind::kOneOfOrAccepted:
    case RuleKind::kLabel:
    case RuleKind::kTimeZone:
    case RuleKind::kConfigFieldPath: return 128;
    case RuleKind::kToken:
    case RuleKind::kVersion:
    case RuleKind::kSha256Hex: return 64;
    case RuleKind::kText: return 2048;
    case RuleKind::kShortText:
    case RuleKind::kSourcePath: return 256;
    case RuleKind::kDecimalString: return 20;
    case RuleKind::kMediumText: return 512;
    default: return 0;
  }
}

// Walks one value tree against its rules. An empty optional means the value is left out; the
// caller that holds it, object() or list(), then counts the drop and gives back the bytes set
// aside for it.
class Filter {
 public:
  Filter(const FilterSalt& salt, FilterBudget& budget) : salt_(salt), b_(budget) {}

  // Charges one value before looking at the type, so a value that is then refused has still used
  // up part of the budget. Depth counts from 0 for the record itself: a member is at 1, an item of
  // a list in that member at 2.
  std::optional<Json> value(Json& v, const ValueRule& rule, std::size_t depth) {
    if (depth >= kFilterDepth || b_.values == 0) return truncated();
    --b_.values;
    switch (rule.kind) {
      // Object and list rules are dereferenced unchecked, so such a rule must carry its policy or
      // element; rule::object and rule::list are the builders that set them.
      case RuleKind::kObject: return object(v, *rule.policy, depth);
      case RuleKind::kList: return list(v, *rule.element, depth);
      case RuleKind::kBoolean:
      {
        if (!v.is_boolean()) return std::nullopt;
        // The lengths of "true" and "false".
        const std::size_t cost = v.get<bool>() ? 4 : 5;
        return emit(std::move(v), cost);
      }
      case RuleKind::kNumber: return number(v, false);
      case RuleKind::kCount: return number(v, true);
      case RuleKind::kPseudonym: return pseudonym(v, rule.label);
      case RuleKind::kFreeText: return cut_text(v, 4096, false);
      case RuleKind::kMessage: return cut_text(v, 2048, true);
      default: return checked_string(v, rule);
    }
  }

  // Gathers the members the policy knows, then filters them in policy order. When the budget runs
  // short, fields listed early in the policy therefore win, whatever order the input had. A
  // non-object is refused; an object whose members all fail still yields an empty object.
  std::optional<Json> object(Json& v, const FieldPolicy& policy, std::size_t depth) {
    if (!v.is_object()) return std::nullopt;
    if (b_.bytes < 2) return truncated();
    // The two braces. Members add their own cost below.
    b_.bytes -= 2;
    struct Match {
      std::size_t index;
      Json* value;
    };
    std::vector<Match> matches;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The pointers refer into v, so v must not gain or lose members until the loop over matches
      // is done.
      if (auto index = policy.find(it.key())) matches.push_back({*index, &it.value()});
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& c) { return a.index < c.index; });
    Json out = Json::object();
    // Works on the vector beneath the object type, which gives access to reserve() and appends
    // without a search for an existing key. No key can appear twice, as each match comes from a
    // different member of v.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    // Members are pairs with a const key, which a growing vector copies
    // rather than moves: room is made once, at the top level also for the
    // raw line and its mark a session log's record takes afterwards.
    members.reserve(matches.size() + (depth == 0 ? 2 : 0));
    for (const Match& match : matches) {
      const FieldSpec& spec = policy.fields()[match.index];
      // Once the field budget is used up, each remaining match is counted as dropped and as
      // truncated, and the loop goes on only to keep those counts complete.
      if (b_.fields == 0) {
        saturating_add(b_.stats.dropped_fields, 1);
        saturating_add(b_.stats.truncated_values, 1);
        continue;
      }
      --b_.fields;
      // The policy knows this name but bars it, so its value is never looked at. It has still used
      // one field of the budget.
      if (policy.refused(match.index)) {
        saturating_add(b_.stats.dropped_fields, 1);
        continue;
      }
      const std::size_t saved = b_.bytes;
      // The quoted name plus a colon and a comma. {"port":443} is charged 2 + (6 + 2) + 3 = 13
      // bytes though it takes 12, as the last member pays for a comma too; the sum errs on the
      // high side.
      const std::size_t cost = json_string_size(spec.name) + 2;
      if (b_.bytes < cost) {
        saturating_add(b_.stats.truncated_values, 1);
        saturating_add(b_.stats.dropped_fields, 1);
        continue;
      }
      b_.bytes -= cost;
      auto filtered = value(*match.value, spec.rule, depth + 1);
      if (filtered) {
        members.emplace_back(spec.name, std::move(*filtered));
      } else {
        // Returns the bytes charged for the name, so a refused value takes no room from later
        // fields. Fields and values already spent are not returned.
        b_.bytes = saved;
        saturating_add(b_.stats.dropped_fields, 1);
      }
    }
    // Members the policy does not know are counted in one step; they use up none of the budget.
    saturating_add(b_.stats.dropped_fields, v.size() - matches.size());
    return out;
  }

 private:
  std::optional<Json> truncated() {
    saturating_add(b_.stats.truncated_values, 1);
    return std::nullopt;
  }

  // The last step for scalar values: charges the written size, or refuses the value as truncated
  // and leaves the byte budget untouched.
  std::optional<Json> emit(Json v, std::size_t cost) {
    if (b_.bytes < cost) return truncated();
    b_.bytes -= cost;
    return v;
  }

  std::optional<Json> emit_string(std::string text) {
    const std::size_t cost = json_string_size(text);
    return emit(Json(std::move(text)), cost);
  }

  // Filters at most the first 32 items, in order. Refused items are left out without a
  // placeholder, so positions in the output may differ from those in the input.
  std::optional<Json> list(Json& v, const ValueRule& element, std::size_t depth) {
    if (!v.is_array()) return std::nullopt;
    if (b_.bytes < 2) return truncated();
    b_.bytes -= 2;
    const std::size_t n = v.size();
    if (n > 32) {
      saturating_add(b_.stats.truncated_values, 1);
      // With 40 items this adds 8 here, and the loop below never looks at those 8.
      saturating_add(b_.stats.dropped_items, n - 32);
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 32); ++i) {
      if (b_.bytes == 0) {
        saturating_add(b_.stats.truncated_values, 1);
        saturating_add(b_.stats.dropped_items, 1);
        continue;
      }
      const std::size_t saved = b_.bytes;
      // One byte for the comma, charged before the item is filtered so that the item cannot use
      // it; it is returned below if the item is refused.
      b_.bytes -= 1;
      auto filtered = value(v[i], element, depth + 1);
      if (filtered) {
        out.push_back(std::move(*filtered));
      } else {
        b_.bytes = saved;
        saturating_add(b_.stats.dropped_items, 1);
      }
    }
    return out;
  }

  // Accepts numbers within plus or minus kMaxSafe. A count must also be a non-negative integer
  // type, so 3.0 is refused as a count although its value is whole.
  std::optional<Json> number(Json& v, bool count) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > kMaxSafe) return std::nullopt;
    } else if (v.is_number_integer()) {
      const std::int64_t n = v.get<std::int64_t>();
      if (count ? n < 0 : (n < -static_cast<std::int64_t>(kMaxSafe))) return std::nullopt;
      if (n > static_cast<std::int64_t>(kMaxSafe)) return std::nullopt;
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // NaN and the infinities have no form in JSON, so they are refused before their size is
      // worked out.
      if (count || !std::isfinite(d) || std::fabs(d) > 9007199254740991.0) return std::nullopt;
    } else {
      return std::nullopt;
    }
    const std::size_t cost = number_text_size(v);
    return emit(std::move(v), cost);
  }

  // Takes a non-empty string of up to 512 bytes or an integer. Integers are hashed as decimal
  // text, so the number 42 and the string "42" get the same pseudonym under one label.
  std::optional<Json> pseudonym(Json& v, const std::string& label) {
    if (!is_pseudonym_label(label)) return std::nullopt;
    std::string input;
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      if (text.empty()) return std::nullopt;
      // A longer input is refused rather than cut, since two values with the same beginning would
      // otherwise share a pseudonym.
      if (text.size() > 512) return truncated();
      input = text;
    } else if (v.is_number_unsigned()) {
      input = std::to_string(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      input = std::to_string(v.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
    auto out = emit_string(pseudonym_of(salt_, label, input));
    // Counted only when the pseudonym fitted the byte budget and is really part of the output.
    if (out) saturating_add(b_.stats.anonymized_values, 1);
    return out;
  }

  // Shortens a long string instead of dropping it, going character by character so that a cut does
  // not fall inside a multi-byte one. The limit applies to the raw bytes, while the budget is
  // measured on the escaped form.
  std::optional<Json> cut_text(Json& v, std::size_t limit, bool message) {
    if (!v.is_string() || b_.bytes < 2) return std::nullopt;
    auto& text = v.get_ref<std::string&>();
    // Tested on the whole text before any cut, so a marker beyond the limit still refuses the
    // message.
    if (message && (has_control_characters(text) || has_inline_secret(text))) return std::nullopt;
    const std::size_t room = b_.bytes - 2;
    std::size_t end = 0;
    std::size_t size = 0;
    while (end < text.size()) {
      std::size_t next = end;
      (void)decode_utf8_at(text, next);
      const std::size_t length = next - end;
      // With a limit of 4096, 4095 ASCII bytes followed by a two-byte character stop at 4095, as
      // 4095 + 2 is too long.
      if (end + length > limit) break;
      std::size_t cost = 0;
      for (std::size_t i = end; i < end + length; ++i) cost += json_byte_size(static_cast<unsigned char>(text[i]));
      if (size + cost > room) break;
      size += cost;
      end += length;
    }
    if (end < text.size()) {
      saturating_add(b_.stats.truncated_values, 1);
      text.resize(end);
    }
    // Size never exceeds the room, which was the budget less two for the quotes, so this charge
    // fits.
    return emit(std::move(v), size + 2);
  }

  // Length comes first: a string that is too long counts as truncated as well as dropped, one with
  // the wrong form only as dropped. UUIDs, timestamps and hashes are rewritten to one spelling;
  // the other kinds pass unchanged or not at all.
  std::optional<Json> checked_string(Json& v, const ValueRule& rule) {
    if (!v.is_string()) return std::nullopt;
    auto& text = v.get_ref<std::string&>();
    if (text.size() > max_length(rule.kind)) return truncated();
    switch (rule.kind) {
      case RuleKind::kUuid:
        if (!is_hyphenated_uuid_text(text)) return std::nullopt;
        // UUIDs that differ only in the case of their hex digits come out equal.
        return emit_string(lowercase(text));
      case RuleKind::kTimestamp: {
        auto written = utc_form_of_rfc3339(text);
        if (!written) return std::nullopt;
        return emit_string(std::move(*written));
      }
      case RuleKind::kOneOf:
      case RuleKind::kOneOfOrAccepted: {
        // Relies on the words being sorted, which rule::one_of and rule::one_of_or_accepted see
        // to; a rule filled in by hand must sort them too.
        const bool listed = std::binary_search(rule.words.begin(), rule.words.end(), text);
        const bool accepted = rule.kind == RuleKind::kOneOfOrAccepted && rule.accepted != nullptr && rule.accepted(text);
        if (!listed && !accepted) return std::nullopt;
        break;
      }
      case RuleKind::kToken:
        if (text.empty() || !all_of(text, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; })) {
          return std::nullopt;
        }
        break;
      case RuleKind::kVersion:
        if (text.empty() || !ascii_digit(text[0]) ||
            !all_of(text, [](char c) { return ascii_alnum(c) || c == '+' || c == '.' || c == '-'; })) {
          return std::nullopt;
        }
        break;
      case RuleKind::kLabel:
        if (text.empty() || !all_of(text, [](char c) {
              return ascii_alnum(c) || c == ' ' || c == '(' || c == ')' || c == ',' || c == '-' || c == '.' ||
                     c == '_';
            })) {
          return std::nullopt;
        }
        break;
      case RuleKind::kText:
        // Empty text is allowed here, unlike in the short and medium kinds below.
        if (has_control_characters(text)) return std::nullopt;
        break;
      case RuleKind::kShortText:
      case RuleKind::kMediumText:
        if (text.empty() || has_control_characters(text)) return std::nullopt;
        break;
      case RuleKind::kTimeZone:
        if (!is_rule_timezone(text)) return std::nullopt;
        break;
      case RuleKind::kDecimalString:
        if (!is_canonical_u64(text)) return std::nullopt;
        break;
      case RuleKind::kSourcePath:
        if (!is_rule_source_path(text)) return std::nullopt;
        break;
      case RuleKind::kSha256Hex:
        if (text.size() != 64 || !all_of(text, ascii_hex)) return std::nullopt;
        return emit_string(lowercase(text));
      case RuleKind::kConfigFieldPath:
        if (!is_rule_config_field_path(text)) return std::nullopt;
        break;
      default: return std::nullopt;
    }
    const std::size_t cost = json_string_size(text);
    return emit(std::move(v), cost);
  }

  // Both are references, so the salt and the budget must outlive the Filter. Changes to the budget
  // are visible to its owner at once.
  const FilterSalt& salt_;
  FilterBudget& b_;
};

ValueRule plain(RuleKind kind) {
  ValueRule r;
  r.kind = kind;
  return r;
}

// Puts words in the order binary_search needs and removes repeats, so callers may list them in any
// order.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

// Indexes the names and settles once which ones are barred, so that records need not repeat the
// word search. A name that is empty, longer than 64 bytes or contains a sensitive word is barred
// even though the policy lists it: "bodySize" would never be output.
FieldPolicy::FieldPolicy(std::vector<FieldSpec> fields) : fields_(std::move(fields)) {
  refused_.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::string& name = fields_[i].name;
    // try_emplace keeps the first entry, so when a name is listed twice the later rule is never
    // reached.
    index_.try_emplace(name, i);
    refused_.push_back(name.empty() || name.size() > 64 || is_sensitive_key(name));
  }
}

std::optional<std::size_t> FieldPolicy::find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

namespace rule {
ValueRule boolean() { return plain(RuleKind::kBoolean); }
ValueRule number() { return plain(RuleKind::kNumber); }
ValueRule count() { return plain(RuleKind::kCount); }
ValueRule uuid() { return plain(RuleKind::kUuid); }
ValueRule timestamp() { return plain(RuleKind::kTimestamp); }
ValueRule one_of(std::vector<std::string> words) {
  ValueRule r = plain(RuleKind::kOneOf);
  r.words = sorted(std::move(words));
  return r;
}
// A value passes if it is in the list or if the function says so. A null function leaves only the
// list.
ValueRule one_of_or_accepted(std::vector<std::string> words, bool (*accepted)(std::string_view)) {
  ValueRule r = plain(RuleKind::kOneOfOrAccepted);
  r.words = sorted(std::move(words));
  r.accepted = accepted;
  return r;
}
ValueRule token() { return plain(RuleKind::kToken); }
ValueRule version() { return plain(RuleKind::kVersion); }
ValueRule label() { return plain(RuleKind::kLabel); }
ValueRule text() { return plain(RuleKind::kText); }
ValueRule short_text() { return plain(RuleKind::kShortText); }
ValueRule free_text() { return plain(RuleKind::kFreeText); }
ValueRule message() { return plain(RuleKind::kMessage); }
ValueRule time_zone() { return plain(RuleKind::kTimeZone); }
ValueRule decimal_string() { return plain(RuleKind::kDecimalString); }
ValueRule medium_text() { return plain(RuleKind::kMediumText); }
ValueRule source_path() { return plain(RuleKind::kSourcePath); }
ValueRule sha256_hex() { return plain(RuleKind::kSha256Hex); }
ValueRule config_field_path() { return plain(RuleKind::kConfigFieldPath); }
ValueRule pseudonym(std::string label) {
  ValueRule r = plain(RuleKind::kPseudonym);
  r.label = std::move(label);
  return r;
}
ValueRule object(std::shared_ptr<const FieldPolicy> policy) {
  ValueRule r = plain(RuleKind::kObject);
  r.policy = std::move(policy);
  return r;
}
ValueRule list(ValueRule element) {
  ValueRule r = plain(RuleKind::kList);
  // Held through a shared pointer to const, so copies of a list rule share one element rule.
  r.element = std::make_shared<const ValueRule>(std::move(element));
  return r;
}
}  // namespace rule

// Appends in the order given, and that position is also the field's place in the output and its
// priority when the budget runs short.
void add_fields(std::vector<FieldSpec>& fields, std::initializer_list<std::string_view> names, const ValueRule& rule) {
  for (auto name : names) fields.push_back(FieldSpec{std::string(name), rule});
}

std::shared_ptr<const FieldPolicy> make_policy(std::vector<FieldSpec> fields) {
  return std::make_shared<const FieldPolicy>(std::move(fields));
}

// Fills the salt from two random version 4 UUIDs of 16 bytes. Six bits of each are fixed by the
// format, which leaves 244 random ones. If either draw fails, an error is returned and no
// half-filled salt gets out.
bundle::BundleResult<FilterSalt> new_filter_salt() {
  FilterSalt salt{};
  for (std::size_t half = 0; half < 2; ++half) {
    auto uuid = random_uuid_v4();
    if (!uuid.ok()) return bundle::bundle_error(bundle::ErrorCategory::kOther, "random_unavailable");
    std::copy(uuid.value().begin(), uuid.value().end(), salt.begin() + static_cast<std::ptrdiff_t>(half * 16));
  }
  return salt;
}

// Filters a whole record under a fresh budget. It calls object() directly and so charges the
// record's own value here, as value() would have done.
FilteredRecord privacy_filter_record(const FilterSalt& salt, Json record, const FieldPolicy& policy) {
  FilterBudget budget;
  Filter filter(salt, budget);
  std::optional<Json> out;
  if (budget.values > 0) {
    --budget.values;
    out = filter.object(record, policy, 0);
  }
  // A record that is not an object still gives a result: an empty object with one dropped field
  // counted.
  if (!out) {
    saturating_add(budget.stats.dropped_fields, 1);
    out = Json::object();
  }
  return FilteredRecord{budget.stats, std::move(*out)};
}

// Filters one value under the caller's budget, so several calls can share one set of limits. The
// depth is where the value will sit in the larger record; starting at 0 for a nested value would
// allow it to go deeper than the rest.
std::optional<Json> privacy_filter_value(const FilterSalt& salt, Json& value, const ValueRule& rule, std::size_t depth,
                                         FilterBudget& budget) {
  Filter filter(salt, budget);
  return filter.value(value, rule, depth);
}

// Drops punctuation and case before searching, so "Private-Key", "private_key" and "privateKey"
// all become "privatekey". The match may lie anywhere in the name, so "tokenCount" is sensitive
// too.
bool is_sensitive_key(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    if (ascii_alnum(c)) folded.push_back(lower(c));
  }
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

bool has_inline_secret(std::string_view text) {
  const std::string folded = ascii_lower(text);
  return std::any_of(kInlineMarkers.begin(), kInlineMarkers.end(),
                     [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

// Finds the ASCII controls, DELETE and the range U+0080 to U+009F, which UTF-8 writes as 0xC2 and
// a second byte of 0x80 to 0x9F. U+0085 (C2 85) is found, while the no-break space U+00A0 (C2 A0)
// is not.
bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::size_t json_string_size(std::string_view bytes) {
  // Starts at 2 for the quotes: a, newline, b comes to 2 + 1 + 2 + 1 = 6.
  std::size_t size = 2;
  for (char c : bytes) size += json_byte_size(static_cast<unsigned char>(c));
  return size;
}

void add_stats(FilterStats& into, const FilterStats& from) {
  saturating_add(into.dropped_fields, from.dropped_fields);
  saturating_add(into.dropped_items, from.dropped_items);
  saturating_add(into.truncated_values, from.truncated_values);
  saturating_add(into.anonymized_values, from.anonymized_values);
}

// Takes two forms, told apart by a colon: names such as "Europe/Berlin" or "UTC", and offsets such
// as "GMT+05:30" with optional seconds. Only the form is checked, not whether the zone exists.
bool is_rule_timezone(std::string_view text) {
  if (text.size() > 128) return false;
  auto two_digits = [](std::string_view part, int max) {
    return part.size() == 2 && ascii_digit(part[0]) && ascii_digit(part[1]) && (part[0] - '0') * 10 + (part[1] - '0') <= max;
  };
  if (text.find(':') == std::string_view::npos) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = text.find('/', start);
      const std::string_view segment = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
      // An empty segment covers a leading, doubled or trailing slash: in "Europe/" the last
      // segment starts at the end of the text and is empty.
      if (segment.empty() || !((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z')) ||
          !all_of(segment, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '_'; })) {
        return false;
      }
      if (slash == std::string_view::npos) return true;
      start = slash + 1;
    }
  }
  if (!text.starts_with("GMT+") && !text.starts_with("GMT-")) return false;
  std::string_view rest = text.substr(4);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first part is hours, up to 23, the others go up to 59, and each needs two digits:
    // "GMT+23:59" passes, "GMT+24:00" and "GMT+5:30" do not.
    if (!two_digits(parts[i], i == 0 ? 23 : 59)) return false;
  }
  return true;
}

// Takes a relative path beneath one of the known roots, such as "packages/app/main.cc". An
// absolute path fails because the part before its first slash is empty, and "." or ".." segments
// are refused so that the path stays below its root.
bool is_rule_source_path(std::string_view text) {
  if (text.size() > 256) return false;
  const std::size_t first = text.find('/');
  if (first == std::string_view::npos) return false;
  const std::string_view root = text.substr(0, first);
  if (std::find(kSourceRoots.begin(), kSourceRoots.end(), root) == kSourceRoots.end()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        !all_of(segment, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; })) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Takes the form "proxies[3].port": a list index, then one of kConfigFields. The field must match
// to the end of the text, so "proxies[3].port.x" is refused.
bool is_rule_config_field_path(std::string_view text) {
  constexpr std::string_view kLead = "proxies[";
  if (text.size() > 128 || !text.starts_with(kLead)) return false;
  const std::string_view rest = text.substr(kLead.size());
  const std::size_t close = rest.find("].");
  if (close == std::string_view::npos) return false;
  const std::string_view index = rest.substr(0, close);
  const std::string_view field = rest.substr(close + 2);
  auto parsed = expr::parse_decimal_u32(index);
  // Writing the number back and comparing leaves one spelling per index, so "03" cannot stand for
  // "3".
  if (!parsed.ok() || std::to_string(parsed.value()) != index) return false;
  return std::find(kConfigFields.begin(), kConfigFields.end(), field) != kConfigFields.end();
}

// Takes the plain decimal form of a 64-bit unsigned number: "0" passes, "007" and the empty string
// do not.
bool is_canonical_u64(std::string_view text) {
  if (text.empty() || text.size() > 20 || !all_of(text, ascii_digit)) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  // Fewer than 20 digits always fit. At exactly 20, comparing as text gives the numeric order,
  // because both sides have the same length.
  return text.size() < 20 || text <= "18446744073709551615";
}

}  // namespace vx::diagnostics::sources
