/*
 * Turns one line of a text source into one filtered JSON line in the entry's spool. Control enters
 * at record_pipeline_write, which gates the line, parses it as a bare JSON value or through
 * read_legacy_text_line, passes the record through the privacy filter and, for legacy lines that
 * keep one, adds the masked raw copy. Counters, session ids and flow coverage live in the
 * RecordContext handed in with each line; the functions here keep no changing state of their own.
 * Coverage and session ids are taken from the filtered record after the spool has accepted it, so
 * they describe only what was written.
 */
#include "diagnostics/sources/record_pipeline.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/rfc3339.h"

namespace vx::diagnostics::sources {
namespace {

constexpr std::string_view kSegmentMarker = "FILE_LOG_SEGMENT ";
// Caps the pieces looked at after a legacy line's time and level. A piece without "=" uses up a
// place too, and whatever follows the 128th is left out of "ctx".
constexpr std::size_t kMaxLegacyPairs = 128;
constexpr std::array<std::string_view, 5> kLevels = {"DEBUG", "INFO", "WARN", "ERROR", "TRACE"};
// Entries must be in lower case: key_word_at lowers the letters of the text, not those of the
// word, so a capital here would never match. Separators are left out for the same reason, being
// stepped over in the text.
constexpr std::array<std::string_view, 9> kRawKeyWords = {"password", "passwd",     "token",    "secret", "authorization",
                                                         "cookie",   "privatekey", "userpass", "apikey"};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A run of white space yields no empty piece, and once `max_pieces` are found the rest of the text
// is not returned. The pieces point into `text` and live no longer than its bytes.
std::vector<std::string_view> split_ascii_space(std::string_view text, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size() && pieces.size() < max_pieces) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Valid UTF-8 without the Unicode white space at its end; read from the end,
// one code point at a time, so a line costs what its trailing space does.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte:
    // at the end of E3 80 80 `start` moves to E3, and U+3000 is cut as one code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_unicode_white_space(decode_utf8_at(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

// One record of a line, nesting at most 128 levels deep.
std::optional<Json> parse_one_value(std::string_view text) {
  json::JsonReader reader(text, json::JsonReaderOptions{.depth_budget = json::depth_budget_for_levels(128)});
  Json value;
  // finish() refuses text behind the value, so `{"a":1} {` is no record, while white space such as
  // a closing "\r\n" passes.
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

// from_chars takes no plus sign, so a single one is cut first: "+7" gives 7. A minus, a second
// plus, trailing text or a number past 64 bits gives nothing.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only true, false and whole numbers that fit 64 signed bits get a value. Text such as "vpn" gives
// nothing and the caller leaves the pair out, so free text of a legacy line never enters "ctx".
std::optional<Json> legacy_pair_value(std::string_view text) {
  if (text == "true") return Json(true);
  if (text == "false") return Json(false);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // Built by append: GCC 12 at -O3 misreads `"-" + std::string` as an
  // overlapping copy (-Werror=restrict).
  std::string signed_text;
  // The minus goes back on before parsing, so that -9223372036854775808 is read although its
  // digits alone would overflow. A plus is not put back, as from_chars would refuse it.
  signed_text.reserve(digits.size() + 1);
  if (negative) signed_text.push_back('-');
  signed_text.append(digits);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return Json(value);
}

bool has_message_member(const Json& record) {
  return record.is_object() && (record.contains("msg") || record.contains("message"));
}

// The pointer leads into `record`: use it before the record is changed or moved.
const Json* ctx_member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto ctx = record.find("ctx");
  if (ctx == record.end() || !ctx->is_object()) return nullptr;
  auto it = ctx->find(name);
  return it == ctx->end() ? nullptr : &*it;
}

bool ctx_is(const Json& record, const char* name, std::initializer_list<std::string_view> values) {
  const Json* member = ctx_member(record, name);
  if (member == nullptr || !member->is_string()) return false;
  const auto& text = member->get_ref<const std::string&>();
  for (auto value : values) {
    if (text == value) return true;
  }
  return false;
}

// Request and connect records carry no secret worth a raw copy and come in
// bulk; they are exported in their filtered form only.
bool keeps_no_raw(const Json& record) {
  // The message test belongs to this group alone; the connect records below are matched by their
  // "ctx" members whether or not they have a message.
  if (!has_message_member(record) && ctx_is(record, "sourceLayer", {"native"}) && ctx_is(record, "component", {"api"}) &&
      ctx_is(record, "event", {"request", "request_summary", "request_error_summary"})) {
    return true;
  }
  return ctx_is(record, "component", {"vpn"}) && ctx_is(record, "event", {"connect"}) &&
         ctx_is(record, "sourceLayer", {"js"}) && ctx_is(record, "phase", {"vpn_connect", "native_prepare"});
}

// Each maximal invalid sequence becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  while (auto fault = find_utf8_fault(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    out += "\xEF\xBF\xBD";
    // `error_len` is empty when the text breaks off inside a sequence; the bytes that remain then
    // become a single U+FFFD and the loop ends.
    const std::size_t skip = fault->error_len.value_or(bytes.size() - fault->valid_up_to);
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  out.append(bytes);
  return out;
}

// Whether a key word may begin with byte `c` (either case): most bytes of a
// line cannot, and are passed over without comparing words.
constexpr std::array<bool, 256> kKeyWordFirst = [] {
  std::array<bool, 256> first{};
  for (auto word : kRawKeyWords) {
    const char c = word.front();
    first[static_cast<unsigned char>(c)] = true;
    if (c >= 'a' && c <= 'z') first[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  }
  return first;
}();

bool key_char(char c) { return word_char(c) || c == '.'; }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Where a part of a compound key ("refresh_token", "x-auth.token",
// "accessToken") may begin or end: at a separator or a change to upper case.
bool part_starts(char before, char at) {
  // A capital after a capital starts no part: the T of "MYTOKEN" follows a Y and is passed over,
  // while the T of "accessToken" follows an s and counts.
  return !word_char(before) || before == '_' || before == '-' || (lower_or_digit(before) && upper_letter(at));
}
bool part_ends(char last, char next) {
  return !word_char(next) || next == '_' || next == '-' || (lower_or_digit(last) && upper_letter(next));
}

// At `pos` a key word standing alone or as a part of a compound key; its
// length, or 0.
std::size_t key_word_at(std::string_view text, std::size_t pos) {
  if (pos > 0 && !part_starts(text[pos - 1], text[pos])) return 0;
  for (auto word : kRawKeyWords) {
    // The key words that are compounds themselves match in their compound
    // forms too: "api_key", "private-key", "user.pass".
    std::size_t end = pos;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      // One separator may stand before each letter but the first: for "api_key" against "apikey",
      // the "_" is skipped when "k" is due, and the returned length is 7, not 6.
      if (i > 0 && end + 1 < text.size() && (text[end] == '_' || text[end] == '-' || text[end] == '.')) ++end;
      same = end < text.size() && lower(text[end]) == word[i];
      ++end;
    }
    if (!same) continue;
    // "tokenizer" fails here, since a small letter follows "token"; the remaining words are still
    // tried.
    if (end < text.size() && !part_ends(text[end - 1], text[end])) continue;
    return end - pos;
  }
  return 0;
}

}  // namespace

// Traced on `{"token":"abc","n":1}`: the key ends before its own closing quote, which goes
// together with the colon and the value, and copying resumes at the quote that closes the value.
// The result, `{"token=[redacted]","n":1}`, is no longer JSON and serves as plain text only.
std::string mask_raw_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The text up to `kept` is in `out`: what no key word masks is copied in
  // runs, not a piece between two candidate letters at a time.
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t word = kKeyWordFirst[static_cast<unsigned char>(text[i])] ? key_word_at(text, i) : 0;
    if (word == 0) {
      ++i;
      continue;
    }
    // The rest of a compound key belongs to it: "token_value", "tokenType".
    std::size_t key_end = i + word;
    while (key_end < text.size() && key_char(text[key_end])) ++key_end;
    std::size_t p = key_end;
    const bool quoted_key = p < text.size() && text[p] == '"';
    if (quoted_key) ++p;
    while (p < text.size() && ascii_space(text[p])) ++p;
    const bool separator = p < text.size() && (text[p] == ':' || text[p] == '=');
    std::size_t value = p + 1;
    while (separator && value < text.size() && ascii_space(text[value])) ++value;
    // A key word without a separator, or with only white space behind it, stays as written.
    // `value` may lie past the end here, so this test has to come before text[value] is read.
    if (!separator || value >= text.size()) {
      ++i;
      continue;
    }
    std::size_t end = text.size();
    if (text[value] == '"') {
      for (std::size_t q = value + 1; q < text.size(); ++q) {
        if (text[q] == '\\') {
          // Steps over the escaped character, so that the inner quote of "a\"b" does not close the
          // value.
          ++q;
        } else if (text[q] == '"') {
          end = q;
          break;
        }
      }
    }
    out.append(text.substr(kept, key_end - kept));
    out += "=[redacted]";
    // The scan goes on at the value's end, so key words inside a masked value are not looked at.
    i = kept = end;
  }
  out.append(text.substr(kept));
  return out;
}

void redact_raw_line(Json& record, std::string_view line) {
  // The line feed must come off first, or the carriage return in front of it would not be seen.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  bool cut_carriage_return = false;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
    cut_carriage_return = true;
  }
  // Decoding comes first so that the stored text is valid UTF-8. It changes nothing for lines that
  // read_legacy_text_line accepted, as that function refuses bad bytes.
  record["raw"] = mask_raw_secrets(decode_lossy(line));
  if (cut_carriage_return) record["rawTruncated"] = true;
}

std::optional<std::string> runtime_session_id_of(const Json& record, const FieldPolicy& policy) {
  for (const char* name : {"runtimeSessionId", "sessionId"}) {
    auto index = policy.find(name);
    // A name that is undeclared or has another rule is skipped, and the next one still gets its
    // turn.
    if (!index || policy.fields()[*index].rule.kind != RuleKind::kUuid) continue;
    auto it = record.find(name);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Tries segment header, JSON object and pair line in that order. A line that starts like one of
// the first two and then fails is refused outright and does not fall through to the next form.
std::optional<LegacyRecord> read_legacy_text_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view text = trim_end(line);
  if (text.size() > 16 && text.starts_with(kSegmentMarker)) {
    // Pieces behind the id and the time are ignored. The id is not checked here: it is left to the
    // filter, which drops one such as "not-a-uuid".
    auto pieces = split_ascii_space(text.substr(kSegmentMarker.size()), 2);
    if (pieces.size() < 2) return std::nullopt;
    auto started = parse_u64_plus(pieces[1]);
    if (!started) return std::nullopt;
    Json record = Json::object();
    record["sessionId"] = std::string(pieces[0]);
    record["startedAtUnixMs"] = *started;
    record["event"] = "session_start";
    return LegacyRecord{std::move(record), 0};
  }
  if (text.starts_with("{")) {
    auto value = parse_one_value(text);
    if (!value || !value->is_object()) return std::nullopt;
    const std::uint64_t extra = has_message_member(*value) ? 1 : 0;
    return LegacyRecord{std::move(*value), extra};
  }
  auto pieces = split_ascii_space(text, 2 + kMaxLegacyPairs);
  if (pieces.size() < 2 || !parse_rfc3339_ms(pieces[0], Rfc3339Form::kLegacyLine) ||
      std::find(kLevels.begin(), kLevels.end(), pieces[1]) == kLevels.end()) {
    return std::nullopt;
  }
  const FieldPolicy& context_policy = *log_context_policy();
  Json ctx = Json::object();
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::size_t eq = pieces[i].find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pieces[i].substr(0, eq);
    // The first pair that yields a value wins: "pid=+1 pid=2" gives 1, but "pid=x pid=2" gives 2,
    // because an unreadable value leaves the key free.
    if (!context_policy.find(key) || ctx.contains(key)) continue;
    if (auto value = legacy_pair_value(pieces[i].substr(eq + 1))) ctx[std::string(key)] = std::move(*value);
  }
  Json record = Json::object();
  record["ts"] = std::string(pieces[0]);
  record["level"] = std::string(pieces[1]);
  record["ctx"] = std::move(ctx);
  record["event"] = "legacy_record";
  return LegacyRecord{std::move(record), 1};
}

BundleResult<std::size_t> record_pipeline_write(RecordContext& context, std::string_view line) {
  const std::size_t taken = line.size();
  // Once set, the limit holds for the rest of the entry, even for a line short enough to fit. Such
  // lines are not parsed, so a malformed one counts as dropped and not as invalid.
  if (context.output_limit) {
    ++context.dropped_after_limit;
    return taken;
  }
  // The size includes the line feed, and the empty test must stand before back().
  if (line.size() > kMaxLineBytes || line.empty() || line.back() != '\n') {
    ++context.invalid_records;
    return taken;
  }

  Json record;
  std::uint64_t extra = 0;
  bool raw = false;
  const FieldPolicy* policy = nullptr;
  if (context.kind == SourcePolicyKind::kLegacyText) {
    auto legacy = read_legacy_text_line(line);
    if (!legacy) {
      ++context.invalid_records;
      return taken;
    }
    record = std::move(legacy->record);
    extra = legacy->extra;
    // Has to be decided on the unfiltered record, which is moved into the filter below.
    raw = !keeps_no_raw(record);
    policy = log_record_policy().get();
  } else {
    auto value = parse_one_value(line);
    if (!value) {
      ++context.invalid_records;
      return taken;
    }
    record = std::move(*value);
    policy = context.record_policy ? context.record_policy.get() : nullptr;
  }

  // Without a policy the record is still filtered, against an empty one, and does not pass through
  // as it came.
  static const FieldPolicy kNothing;
  FilteredRecord filtered = privacy_filter_record(context.salt, std::move(record), policy ? *policy : kNothing);
  // Added before the write, so the filter's counts include a record that the spool then refuses.
  add_stats(context.stats, filtered.stats);
  if (extra > 0) {
    add_stats(context.stats, FilterStats{extra, 0, 0, 0});
    context.privacy_altered = true;
  }
  // Added after the filter, so the policy's rules are not applied to "raw"; the masking is what
  // covers it.
  if (raw) redact_raw_line(filtered.value, line);
  // About twice the line: the filtered record and the line's escaped copy.
  std::string text;
  text.reserve(2 * line.size() + 64);
  json::append_json_value(text, filtered.value);
  text.push_back('\n');

  auto accepted = context.spool.write(text);
  if (!accepted.ok()) {
    // Lack of room is a normal outcome that the counters report; any other failure goes back to
    // the caller.
    if (accepted.error().category == ErrorCategory::kFileTooLarge) {
      context.output_limit = true;
      ++context.dropped_after_limit;
      return taken;
    }
    return std::move(accepted).error();
  }
  ++context.records_written;
  if (context.kind == SourcePolicyKind::kFlowRecords && context.flow) {
    record_flow_coverage(*context.flow, filtered.value);
  }
  if (context.kind == SourcePolicyKind::kRuntimeRecords && policy != nullptr) {
    if (auto id = runtime_session_id_of(filtered.value, *policy)) {
      // An id seen before takes no slot. When the slots are full a new id only sets the flag: its
      // record has already been written and stays.
      if (!context.known_runtime_ids.contains(*id) && !context.new_runtime_ids.contains(*id)) {
        if (context.new_runtime_ids.size() < context.runtime_session_slots) {
          context.new_runtime_ids.insert(*id);
        } else {
          context.session_limit = true;
        }
      }
    }
  }
  return taken;
}

}  // namespace vx::diagnostics::sources
