// The reply reader. One family of record readers serves both ways a reply's
// data can come: straight from the text when "result" precedes "data", and
// "held" when "data" comes first. The held way is a second pass over the
// data's text once the result is known (the text before it blanked out, so
// positions stay those of the reply), with the few rules that differ there.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <functional>

#include "common/json_reader.h"
#include "runtime/envelope.h"

namespace vx::runtime {
namespace {

using json::JsonKind;
using json::JsonReader;

constexpr std::size_t kDepthBudget = 128;

json::JsonReaderOptions reader_options(std::size_t depth_budget) {
  json::JsonReaderOptions options;
  options.depth_budget = depth_budget;
  options.null_name = "null";
  options.negative_integers_by_form = true;
  return options;
}

struct FieldSpec {
  std::string_view key;
  bool required = true;        // object form: absent fails
  bool array_default = false;  // array form: may end before it
};

std::string elements_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string describe_found(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_float:
      return "floating point `" + json::format_float(value.get<double>()) + "`";
    case nlohmann::ordered_json::value_t::string:
      return "string " + json::quote_string(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::vector<std::string_view> words_of(const WordSet& set) {
  return std::vector<std::string_view>(set.words, set.words + set.count);
}

// A step of the reading path: a key of our own tables, a literal, or an index.
struct Step {
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

class Reading {
 public:
  Reading(JsonReader& reader, std::string_view text, bool held, std::vector<Step>* path,
          std::optional<std::string>* unknown, std::optional<json::JsonError>* held_error)
      : r_(reader), text_(text), held_(held), path_(path), unknown_(unknown), held_error_(held_error) {}

  JsonReader& r() { return r_; }
  bool held() const { return held_; }

  // ---- Path ----
  void push(std::string_view name) {
    if (path_) path_->push_back(Step{name, 0, false});
  }
  void push_index(std::size_t index) {
    if (path_) path_->push_back(Step{{}, index, true});
  }
  void pop() {
    if (path_) path_->pop_back();
  }
  void note_unknown(std::string_view key) {
    if (held_ || unknown_ == nullptr || unknown_->has_value()) return;
    std::string text;
    for (const Step& step : *path_) {
      if (!text.empty()) text.push_back('.');
      text += step.is_index ? std::to_string(step.index) : std::string(step.name);
    }
    if (!text.empty()) text.push_back('.');
    text += key;
    *unknown_ = std::move(text);
  }
  // A key a tolerant record does not know: its value is passed over whole,
  // its numbers never converted. Held, the value was converted with the rest
  // of the held data already.
  bool skip_unknown_field(std::string_view key) {
    note_unknown(key);
    return r_.skip_value(held_ ? JsonReader::SkippedNumbers::kConverted : JsonReader::SkippedNumbers::kScanned);
  }

  // ---- Values ----
  template <typename Int>
  bool integer(Int& out) {
    return r_.read(out);
  }
  bool read_json_usize(std::uint64_t& out) { return r_.read_unsigned(out, UINT64_MAX, "usize"); }
  bool read_json_bool(bool& out) { return r_.read_bool(out); }
  bool read_json_string(std::string& out) { return r_.read_string(out); }
  bool is_null() { return r_.peek() == JsonKind::kNull; }
  template <typename T, typename F>
  bool optional(std::optional<T>& out, F&& read) {
    if (is_null()) {
      out.reset();
      return r_.read_null();
    }
    out.emplace();
    return read(*out);
  }
  // Optional records name their present value "?" in the path.
  template <typename T, typename F>
  bool optional_record(std::optional<T>& out, F&& read) {
    if (is_null()) {
      out.reset();
      return r_.read_null();
    }
    out.emplace();
    push("?");
    bool ok = read(*out);
    pop();
    return ok;
  }
  bool read_string_list(std::vector<std::string>& out) {
    if (!r_.begin_array("a sequence")) return false;
    while (r_.next_element()) {
      std::string item;
      if (!r_.read_string(item)) return false;
      out.push_back(std::move(item));
    }
    return !r_.failed();
  }
  bool read_uuid(Uuid& out) {
    std::string text;
    if (!r_.read_string(text, "a formatted UUID string")) return false;
    auto parsed = parse_uuid(text);
    if (!parsed.ok()) return r_.fail("UUID parsing failed: " + parsed.error().message);
    out = parsed.value();
    return true;
  }

  // An enumeration word: a string, or an object whose only key is the word
  // with null (held: or an empty object) as its value.
  bool word(const WordSet& set, std::size_t& out) {
    JsonKind kind = r_.peek();
    if (kind == JsonKind::kString) {
      std::string text;
      if (!r_.read_string(text)) return false;
      return match_word(set, text, out);
    }
    if (kind != JsonKind::kObject) {
      if (r_.failed()) return false;
      return held_ ? r_.invalid_type("string or map") : r_.fail("expected value");
    }
    if (!r_.begin_object()) return false;
    std::string_view key_view;
    if (!r_.next_key(key_view)) {
      if (r_.failed()) return false;
      return r_.fail(held_ ? "invalid value: map, expected map with a single key" : "expected value");
    }
    std::string key(key_view);
    if (!held_) {
      if (!match_word(set, key, out)) return false;
      if (!r_.read_null("unit")) return false;
      std::string_view more;
      if (r_.next_key(more)) return r_.fail("expected value");
      return !r_.failed();
    }
    nlohmann::ordered_json value;
    if (!r_.read_value(value)) return false;
    std::string_view more;
    if (r_.next_key(more)) {
      if (!r_.skip_value()) return false;
      while (r_.next_key(more)) {
        if (!r_.skip_value()) return false;
      }
      if (r_.failed()) return false;
      return r_.fail("invalid value: map, expected map with a single key");
    }
    if (r_.failed()) return false;
    if (!match_word(set, key, out)) return false;
    if (!(value.is_null() || (value.is_object() && value.empty()))) {
      return r_.fail("invalid type: " + describe_found(value) + ", expected unit");
    }
    return true;
  }
  bool match_word(const WordSet& set, std::string_view text, std::size_t& out) {
    auto index = set.match(text);
    if (!index) return r_.fail(json::unknown_variant_message(text, words_of(set)));
    out = *index;
    return true;
  }
  template <typename Enum>
  bool word_as(const WordSet& set, Enum& out) {
    std::size_t index = 0;
    if (!word(set, index)) return false;
    out = static_cast<Enum>(index);
    return true;
  }

  // ---- Records ----
  // `read_field(i)` reads the value of field i at the current position.
  // `expected` is the record's name, "struct <Record>", which a short array
  // quotes with its element count; `wrong_type` is the text a value of
  // another kind is told it should have been, the name unless given.
  template <std::size_t N, typename F>
  bool record(std::string_view expected, const std::array<FieldSpec, N>& fields, bool tolerant, F&& read_field,
              bool allow_array = true, std::string_view wrong_type = {}) {
    if (wrong_type.empty()) wrong_type = expected;
    JsonKind kind = JsonKind::kNone;
    if (!allow_array) {
      if (r_.peek() != JsonKind::kObject) return r_.failed() ? false : r_.invalid_type(wrong_type);
      kind = JsonKind::kObject;
      if (!r_.begin_object(wrong_type)) return false;
    } else if (!r_.begin_object_or_array(kind, wrong_type)) {
      return false;
    }
    std::bitset<32> seen;
    if (kind == JsonKind::kObject) {
      std::string_view key;
      while (r_.next_key(key)) {
        std::size_t i = 0;
        while (i < N && fields[i].key != key) ++i;
        if (i == N) {
          if (!tolerant) {
            std::vector<std::string_view> names;
            for (const auto& field : fields) names.push_back(field.key);
            return r_.fail_at_key(json::unknown_field_message(key, names));
          }
          if (!skip_unknown_field(key)) return false;
          continue;
        }
        if (seen[i]) return r_.fail_at_key("duplicate field `" + std::string(fields[i].key) + "`");
        seen[i] = true;
        push(fields[i].key);
        bool ok = read_field(i);
        pop();
        if (!ok) return false;
      }
      if (r_.failed()) return false;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) return r_.fail("missing field `" + std::string(fields[i].key) + "`");
      }
      return true;
    }
    // Array form: the values by position.
    std::size_t missing_from = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r_.next_element()) {
        if (r_.failed()) return false;
        for (std::size_t j = i; j < N; ++j) {
          if (!fields[j].array_default) {
            return r_.fail("invalid length " + std::to_string(j) + ", expected " + std::string(expected) +
                           " with " + elements_text(N));
          }
        }
        missing_from = i;
        break;
      }
      push_index(i);
      bool ok = read_field(i);
      pop();
      if (!ok) return false;
    }
    if (missing_from < N) return true;  // the array's ']' is consumed
    return end_record_array(N);
  }

  // Closes the array form of a record of `n` values once they are read: a
  // further value is the text's unfinished array, or (held) its length.
  bool end_record_array(std::size_t n) {
    if (!held_) return r_.end_array();
    if (!r_.next_element()) return !r_.failed();
    std::size_t count = n;
    do {
      if (!r_.skip_value()) return false;
      ++count;
    } while (r_.next_element());
    if (r_.failed()) return false;
    return r_.fail("invalid length " + std::to_string(count) + ", expected " + elements_text(n) + " in sequence");
  }

  // Reads a value whose text spans [start, end) of the reply with the held
  // rules; `depth` containers were open around it.
  template <typename F>
  bool reread_held(std::size_t start, std::size_t end, std::size_t depth, F&& read) {
    std::string masked(text_.substr(0, end));
    for (std::size_t i = 0; i < start; ++i) {
      if (masked[i] != '\n') masked[i] = ' ';
    }
    JsonReader sub(masked, reader_options(kDepthBudget - depth));
    Reading held(sub, masked, true, nullptr, nullptr, held_error_);
    if (read(held)) return true;
    // The second pass's fault, with its position in the reply, is the reply's.
    if (!held_error_->has_value()) *held_error_ = sub.error();
    return r_.fail(sub.error().description);
  }

 private:
  JsonReader& r_;
  std::string_view text_;
  bool held_;
  std::vector<Step>* path_;
  std::optional<std::string>* unknown_;
  std::optional<json::JsonError>* held_error_;
};

// The data of a result that carries none: null only. The results' own
// names go into the message ("unit variant Response::Stopped").
bool read_unit_result_data(JsonReader& r, std::string_view enum_name, std::string_view member) {
  return r.read_null("unit variant " + std::string(enum_name) + "::" + std::string(member));
}

// ---------------------------------------------------------------------------
// Lease and owner.

// The members of an owner object set aside while "platform" was looked for,
// keys and values in their order.
// A member set aside: its key, its value and the value's text (a number
// keeps the form it was written in).
struct HeldMember {
  std::string key;
  nlohmann::ordered_json value;
  std::string_view written;
};
using HeldValues = std::vector<HeldMember>;

// "platform": the word, or (held) the word's position.
bool read_owner_platform(Reading& c, std::size_t& platform) {
  JsonReader& r = c.r();
  JsonKind value_kind = r.peek();
  if (value_kind == JsonKind::kString) {
    std::string word;
    if (!r.read_string(word)) return false;
    if (word == "unix") platform = 0;
    else if (word == "windows") platform = 1;
    else return r.fail("unknown variant `" + word + "`, expected `unix` or `windows`");
    return true;
  }
  if (c.held() && value_kind == JsonKind::kNumber) {
    json::JsonNumber number;
    if (!r.read_number(number, "variant identifier")) return false;
    if (number.kind == json::JsonNumber::Kind::kUnsigned && number.u < 2) {
      platform = static_cast<std::size_t>(number.u);
      return true;
    }
    if (number.kind == json::JsonNumber::Kind::kUnsigned) {
      return r.fail("invalid value: integer `" + std::to_string(number.u) + "`, expected variant index 0 <= i < 2");
    }
    return r.fail("invalid type: " +
                  (number.kind == json::JsonNumber::Kind::kSigned
                       ? "integer `" + std::to_string(number.i) + "`"
                       : "floating point `" + json::format_float(number.f) + "`") +
                  ", expected variant identifier");
  }
  if (r.failed()) return false;
  return r.invalid_type("variant identifier");
}

// The text of a value just read from where its member's key ended: the
// ':' and the white space before the value left out.
std::string_view written_value(std::string_view read) {
  const auto start = read.find_first_not_of(": \t\n\r");
  return start == std::string_view::npos ? std::string_view() : read.substr(start);
}

// An id of the user-and-group form, from a set-aside value: its text read
// again by the reply's own reader, so it is named as any unsigned field is.
bool owner_id_value(Reading& c, const HeldMember& member, std::uint32_t& out) {
  JsonReader value(member.written, c.r().options());
  std::uint64_t id = 0;
  if (!value.read_unsigned(id, UINT32_MAX, "u32")) return c.r().fail(value.error().description);
  out = static_cast<std::uint32_t>(id);
  return true;
}

// Reads the set-aside members as the object form of the chosen form, by the
// record rules: in their order, an unknown or repeated key failing at once and
// each value read as it comes (`read_value(position, value)`); then the first
// missing key.
template <typename ReadValue>
bool read_set_aside_members(Reading& c, const std::vector<std::string_view>& names, const HeldValues& rest,
                            ReadValue&& read_value) {
  JsonReader& r = c.r();
  std::array<bool, 2> seen{false, false};
  for (const HeldMember& member : rest) {
    auto found = std::find(names.begin(), names.end(), member.key);
    if (found == names.end()) return r.fail(json::unknown_field_message(member.key, names));
    const auto i = static_cast<std::size_t>(found - names.begin());
    if (seen[i]) return r.fail("duplicate field `" + member.key + "`");
    seen[i] = true;
    if (!read_value(i, member)) return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return r.fail("missing field `" + std::string(names[i]) + "`");
  }
  return true;
}

bool read_owner_identity_windows(Reading& c, const HeldValues& rest, OwnerIdentity& out) {
  std::string sid;
  if (!read_set_aside_members(c, {"sid"}, rest, [&](std::size_t, const HeldMember& member) {
        const nlohmann::ordered_json& value = member.value;
        if (!value.is_string()) return c.r().fail("invalid type: " + describe_found(value) + ", expected a string");
        sid = value.get<std::string>();
        return true;
      })) {
    return false;
  }
  out = OwnerWindows{std::move(sid)};
  return true;
}

bool read_owner_identity_unix(Reading& c, const HeldValues& rest, OwnerIdentity& out) {
  std::uint32_t ids[2] = {0, 0};
  if (!read_set_aside_members(c, {"uid", "gid"}, rest, [&](std::size_t i, const HeldMember& member) {
        return owner_id_value(c, member, ids[i]);
      })) {
    return false;
  }
  out = OwnerUnix{ids[0], ids[1]};
  return true;
}

bool read_owner_form(Reading& c, std::size_t platform, const HeldValues& rest, OwnerIdentity& out) {
  return platform == 0 ? read_owner_identity_unix(c, rest, out) : read_owner_identity_windows(c, rest, out);
}

bool read_owner_identity(Reading& c, OwnerIdentity& out) {
  JsonReader& r = c.r();
  JsonKind kind = JsonKind::kNone;
  if (!r.begin_object_or_array(kind, "internally tagged enum OwnerIdentity")) return false;
  HeldValues rest;
  std::optional<std::size_t> platform;
  if (kind == JsonKind::kObject) {
    std::string_view key;
    while (r.next_key(key)) {
      if (key == "platform") {
        if (platform) return r.fail_at_key("duplicate field `platform`");
        std::size_t value = 0;
        if (!read_owner_platform(c, value)) return false;
        platform = value;
        continue;
      }
      rest.push_back(HeldMember{std::string(key), nlohmann::ordered_json(), {}});
      const std::size_t from = r.offset();
      if (!r.read_value(rest.back().value)) return false;
      rest.back().written = written_value(r.text().substr(from, r.offset() - from));
    }
    if (r.failed()) return false;
    if (!platform) return r.fail("missing field `platform`");
    return read_owner_form(c, *platform, rest, out);
  }
  if (!r.next_element()) return r.failed() ? false : r.fail("missing field `platform`");
  std::size_t value = 0;
  if (!read_owner_platform(c, value)) return false;
  // The form's values by position, each read as it comes, like any record's.
  const std::size_t count = value == 0 ? 2 : 1;
  std::uint32_t ids[2] = {0, 0};
  std::string sid;
  for (std::size_t i = 0; i < count; ++i) {
    if (!r.next_element()) {
      if (r.failed()) return false;
      return r.fail("invalid length " + std::to_string(i) + ", expected struct variant OwnerIdentity::" +
                    (value == 0 ? "Unix with 2 elements" : "Windows with 1 element"));
    }
    if (!(value == 0 ? c.integer(ids[i]) : c.read_json_string(sid))) return false;
  }
  if (!c.end_record_array(count)) return false;
  if (value == 0) out = OwnerUnix{ids[0], ids[1]};
  else out = OwnerWindows{std::move(sid)};
  return true;
}

constexpr std::array<FieldSpec, 4> kLeaseFields = {
    {{"service_generation"}, {"runtime_id"}, {"owner"}, {"client_session"}}};

// A lease of another kind is told the array form it could have taken, as a
// short array is: "struct RuntimeLease with 4 elements" in both messages.
bool read_runtime_lease(Reading& c, RuntimeLease& out) {
  return c.record("struct RuntimeLease", kLeaseFields, false, [&](std::size_t i) {
    switch (i) {
      case 0:
        return c.integer(out.service_generation);
      case 1:
        if (!c.integer(out.runtime_id)) return false;
        if (out.runtime_id == 0) return c.r().fail("IPC runtime ID must be non-zero");
        return true;
      case 2:
        return read_owner_identity(c, out.owner);
      default:
        if (!c.read_json_string(out.client_session)) return false;
        if (!is_lower_hex_token(out.client_session)) {
          return c.r().fail("IPC session token must be 64 lowercase hexadecimal characters");
        }
        return true;
    }
  }, true, "struct RuntimeLease with 4 elements");
}

// ---------------------------------------------------------------------------
// Hello, snapshot, lease replies.

bool read_hello(Reading& c, HelloResponse& out) {
  static constexpr std::array<FieldSpec, 4> fields = {
      {{"service_version"}, {"service_generation"}, {"service_digest"}, {"capabilities"}}};
  return c.record("struct HelloResponse", fields, false, [&](std::size_t i) {
    switch (i) {
      case 0:
        return c.read_json_string(out.service_version);
      case 1:
        return c.integer(out.service_generation);
      case 2: {
        std::string text;
        if (!c.read_json_string(text)) return false;
        auto digest = parse_service_digest(text);
        if (!digest) return c.r().fail("invalid service digest");
        out.service_digest = *digest;
        return true;
      }
      default: {
        JsonReader& r = c.r();
        if (!r.begin_array("a sequence")) return false;
        while (r.next_element()) {
          Capability capability{};
          if (!c.word_as(capability_words(), capability)) return false;
          out.capabilities.push_back(capability);
        }
        return !r.failed();
      }
    }
  });
}

bool read_snapshot(Reading& c, DiagnosticsSnapshotResponse& out) {
  static constexpr std::array<FieldSpec, 8> fields = {{{"service_generation"},
                                                      {"process_id"},
                                                      {"state_busy"},
                                                      {"operation_in_progress"},
                                                      {"counts_truncated"},
                                                      {"runtime_count", false},
                                                      {"primary_count", false},
                                                      {"independent_count", false}}};
  return c.record("struct DiagnosticsSnapshotResponse", fields, false, [&](std::size_t i) {
    auto u32 = [&](std::uint32_t& v) { return c.integer(v); };
    switch (i) {
      case 0:
        return c.integer(out.service_generation);
      case 1:
        return c.integer(out.process_id);
      case 2:
        return c.read_json_bool(out.state_busy);
      case 3:
        return c.read_json_bool(out.operation_in_progress);
      case 4:
        return c.read_json_bool(out.counts_truncated);
      case 5:
        return c.optional(out.runtime_count, u32);
      case 6:
        return c.optional(out.primary_count, u32);
      default:
        return c.optional(out.independent_count, u32);
    }
  });
}

bool read_optional_runtime_lease(Reading& c, std::optional<RuntimeLease>& out) {
  return c.optional(out, [&](RuntimeLease& lease) { return read_runtime_lease(c, lease); });
}

bool read_primary(Reading& c, PrimaryResponse& out) {
  static constexpr std::array<FieldSpec, 1> fields = {{{"lease", false}}};
  return c.record("struct PrimaryResponse", fields, false,
                  [&](std::size_t) { return read_optional_runtime_lease(c, out.lease); });
}

bool read_started(Reading& c, StartedResponse& out) {
  static constexpr std::array<FieldSpec, 1> fields = {{{"lease"}}};
  return c.record("struct StartedResponse", fields, false, [&](std::size_t) { return read_runtime_lease(c, out.lease); });
}

bool read_start_claim(Reading& c, StartClaimResponse& out) {
  static constexpr std::array<FieldSpec, 2> fields = {{{"state"}, {"lease", false, true}}};
  return c.record("struct StartClaimResponse", fields, false, [&](std::size_t i) {
    if (i == 0) return c.word_as(start_claim_state_words(), out.state);
    return read_optional_runtime_lease(c, out.lease);
  });
}

bool read_cancel(Reading& c, CancelStartResponse& out) {
  static constexpr std::array<FieldSpec, 1> fields = {{{"outcome"}}};
  return c.record("struct CancelStartResponse", fields, false,
                  [&](std::size_t) { return c.word_as(cancel_start_outcome_words(), out.outcome); });
}

// ---------------------------------------------------------------------------
// Status.

bool read_proxy_port_pair(Reading& c, ProxyPortPair& out) {
  static constexpr std::array<FieldSpec, 3> fields = {{{"http"}, {"socks5"}, {"directHttp", false, true}}};
  return c.record("struct ProxyPortPair", fields, false, [&](std::size_t i) {
    if (i == 0) return c.integer(out.http);
    if (i == 1) return c.integer(out.socks5);
    return c.optional(out.direct_http, [&](std::uint16_t& v) { return c.integer(v); });
  });
}

bool read_direct_egress_status(Reading& c, DirectEgressStatus& out) {
  static constexpr std::array<FieldSpec, 3> fields = {{{"generation"}, {"interface_index"}, {"resolver_port"}}};
  return c.record("struct DirectEgressStatus", fields, false, [&](std::size_t i) {
    if (i == 0) return c.integer(out.generation);
    if (i == 1) return c.integer(out.interface_index);
    return c.integer(out.resolver_port);
  });
}

bool read_optional_direct_egress_status(Reading& c, std::optional<DirectEgressStatus>& out) {
  return c.optional(out, [&](DirectEgressStatus& v) { return read_direct_egress_status(c, v); });
}

bool read_desktop_proxy_status(Reading& c, std::optional<DesktopProxyStatus>& out) {
  return c.optional(out, [&](DesktopProxyStatus& v) {
    static constexpr std::array<FieldSpec, 3> fields = {{{"ports"}, {"fallback_index"}, {"system_proxy_active"}}};
    return c.record("struct DesktopProxyStatus", fields, false, [&](std::size_t i) {
      if (i == 0) return read_proxy_port_pair(c, v.ports);
      if (i == 1) return c.integer(v.fallback_index);
      return c.read_json_bool(v.system_proxy_active);
    });
  });
}

bool read_selection_identity(Reading& c, SelectionIdentity& out) {
  static constexpr std::array<FieldSpec, 2> fields = {{{"instance_id"}, {"configuration_revision"}}};
  return c.record("struct SelectionIdentity", fields, false, [&](std::size_t i) {
    return i == 0 ? c.read_json_string(out.instance_id) : c.read_json_string(out.configuration_revision);
  });
}

bool read_group(Reading& c, GroupSelection& out) {
  static constexpr std::array<FieldSpec, 2> fields = {{{"members"}, {"selected", false}}};
  return c.record("struct GroupSelection", fields, false, [&](std::size_t i) {
    if (i == 0) return c.read_string_list(out.members);
    return c.optional(out.selected, [&](std::string& v) { return c.read_json_string(v); });
  });
}

// A name given twice keeps its later group: a map of names, not a record.
bool read_group_selection_map(Reading& c, std::map<std::string, GroupSelection>& out) {
  JsonReader& r = c.r();
  if (!r.begin_object("a map")) return false;
  std::string_view name;
  while (r.next_key(name)) {
    std::string key(name);
    GroupSelection group;
    if (!read_group(c, group)) return false;
    out.insert_or_assign(std::move(key), std::move(group));
  }
  return !r.failed();
}

bool read_selection_snapshot(Reading& c, std::optional<SelectionSnapshot>& out) {
  return c.optional(out, [&](SelectionSnapshot& v) {
    static constexpr std::array<FieldSpec, 2> fields = {{{"identity"}, {"groups"}}};
    return c.record("struct SelectionSnapshot", fields, false, [&](std::size_t i) {
      if (i == 0) return read_selection_identity(c, v.identity);
      return read_group_selection_map(c, v.groups);
    });
  });
}

bool read_recovery_status(Reading& c, std::optional<RecoveryStatus>& out) {
  return c.optional(out, [&](RecoveryStatus& v) {
    static constexpr std::array<FieldSpec, 5> fields = {
        {{"phase"}, {"generation"}, {"reason"}, {"attempt"}, {"error", false, true}}};
    return c.record("struct RecoveryStatus", fields, false, [&](std::size_t i) {
      switch (i) {
        case 0:
          return c.word_as(recovery_phase_words(), v.phase);
        case 1:
          return c.read_json_string(v.generation);
        case 2:
          return c.read_json_string(v.reason);
        case 3:
          return c.integer(v.attempt);
        default:
          return c.optional(v.error, [&](std::string& text) { return c.read_json_string(text); });
      }
    });
  });
}

bool read_status_response(Reading& c, StatusResponse& out) {
  static constexpr std::array<FieldSpec, 5> fields = {{{"running"},
                                                      {"desktop_proxy", false, true},
                                                      {"selection", false, true},
                                                      {"direct_egress", false, true},
                                                      {"recovery", false, true}}};
  return c.record("struct StatusResponse", fields, false, [&](std::size_t i) {
    switch (i) {
      case 0:
        return c.read_json_bool(out.running);
      case 1:
        return read_desktop_proxy_status(c, out.desktop_proxy);
      case 2:
        return read_selection_snapshot(c, out.selection);
      case 3:
        return read_optional_direct_egress_status(c, out.direct_egress);
      default:
        return read_recovery_status(c, out.recovery);
    }
  });
}

// ---------------------------------------------------------------------------
// Traffic, connectivity, bypass, endpoints, error.

bool read_json_text(Reading& c, std::string_view name, std::string& out, bool allow_array) {
  static constexpr std::array<FieldSpec, 1> fields = {{{"json"}}};
  return c.record(name, fields, false, [&](std::size_t) { return c.read_json_string(out); }, allow_array);
}

bool read_traffic(Reading& c, TrafficResponse& out) {
  static constexpr std::array<FieldSpec, 4> fields = {{{"up"}, {"down"}, {"upload_total"}, {"download_total"}}};
  return c.record("struct TrafficResponse", fields, false, [&](std::size_t i) {
    std::uint64_t* values[] = {&out.up, &out.down, &out.upload_total, &out.download_total};
    return c.integer(*values[i]);
  });
}

bool read_connectivity(Reading& c, ConnectivityResponse& out) {
  static constexpr std::array<FieldSpec, 8> fields = {{{"present"},
                                                      {"state"},
                                                      {"url"},
                                                      {"status_code", false},
                                                      {"latency_ms", false},
                                                      {"last_checked_at", false},
                                                      {"last_error", false},
                                                      {"consecutive_failures"}}};
  return c.record("struct ConnectivityResponse", fields, false, [&](std::size_t i) {
    switch (i) {
      case 0:
        return c.read_json_bool(out.present);
      case 1:
        return c.read_json_string(out.state);
      case 2:
        return c.read_json_string(out.url);
      case 3:
        return c.optional(out.status_code, [&](std::uint16_t& v) { return c.integer(v); });
      case 4:
        return c.optional(out.latency_ms, [&](std::uint32_t& v) { return c.integer(v); });
      case 5:
        return c.optional(out.last_checked_at, [&](std::uint64_t& v) { return c.integer(v); });
      case 6:
        return c.optional(out.last_error, [&](std::string& v) { return c.read_json_string(v); });
      default:
        return c.integer(out.consecutive_failures);
    }
  });
}

bool read_error(Reading& c, ErrorResponse& out) {
  static constexpr std::array<FieldSpec, 2> fields = {{{"code"}, {"message"}}};
  return c.record("struct ErrorResponse", fields, false, [&](std::size_t i) {
    if (i == 0) return c.word_as(ipc_error_code_words(), out.code);
    return c.read_json_string(out.message);
  });
}

// ---------------------------------------------------------------------------
// DPI records: unknown keys are skipped (and, read straight from the text,
// remembered so the reply fails once it has been read).

bool read_optional_string(Reading& c, std::optional<std::string>& out) {
  return c.optional(out, [&](std::string& v) { return c.read_json_string(v); });
}
bool read_optional_u64(Reading& c, std::optional<std::uint64_t>& out) {
  return c.optional(out, [&](std::uint64_t& v) { return c.integer(v); });
}

bool read_http_metadata(Reading& c, std::optional<HttpMetadata>& out) {
  return c.optional_record(out, [&](HttpMetadata& v) {
    static constexpr std::array<FieldSpec, 3> fields = {{{"method", false}, {"url", false}, {"host", false}}};
    return c.record("struct HttpMetadata", fields, true, [&](std::size_t i) {
      std::optional<std::string>* values[] = {&v.method, &v.url, &v.host};
      return read_optional_string(c, *values[i]);
    });
  });
}

bool read_tls_metadata(Reading& c, std::optional<TlsMetadata>& out) {
  return c.optional_record(out, [&](TlsMetadata& v) {
    static constexpr std::array<FieldSpec, 5> fields = {
        {{"sni", false}, {"alpn", false}, {"encrypted_ch", false, true}, {"ja3", false}, {"ja4", false}}};
    return c.record("struct TlsMetadata", fields, true, [&](std::size_t i) {
      if (i == 2) return c.read_json_bool(v.encrypted_ch);
      std::optional<std::string>* values[] = {&v.sni, &v.alpn, nullptr, &v.ja3, &v.ja4};
      return read_optional_string(c, *values[i]);
    });
  });
}

bool read_dht_metadata(Reading& c, std::optional<DhtMetadata>& out) {
  return c.optional_record(out, [&](DhtMetadata& v) {
    static constexpr std::array<FieldSpec, 5> fields = {{{"txn_id", false},
                                                        {"msg_type", false},
                                                        {"query_type", false},
                                                        {"node_id", false},
                                                        {"info_hash", false}}};
    return c.record("struct DhtMetadata", fields, true, [&](std::size_t i) {
      std::optional<std::string>* values[] = {&v.txn_id, &v.msg_type, &v.query_type, &v.node_id, &v.info_hash};
      return read_optional_string(c, *values[i]);
    });
  });
}

bool read_dpi_metadata(Reading& c, DpiMetadata& out) {
  static constexpr std::array<FieldSpec, 9> fields = {{{"http", false, true},
                                                      {"tls", false, true},
                                                      {"bt_dht", false, true},
                                                      {"protocols"},
                                                      {"host", false},
                                                      {"host_protocol", false},
                                                      {"bt_info_hash", false},
                                                      {"rejected_protocol", false},
                                                      {"stop_reason", false}}};
  return c.record("struct DpiMetadata", fields, true, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_http_metadata(c, out.http);
      case 1:
        return read_tls_metadata(c, out.tls);
      case 2:
        return read_dht_metadata(c, out.bt_dht);
      case 3:
        return c.read_string_list(out.protocols);
      default: {
        std::optional<std::string>* values[] = {&out.host, &out.host_protocol, &out.bt_info_hash,
                                                &out.rejected_protocol, &out.stop_reason};
        return read_optional_string(c, *values[i - 4]);
      }
    }
  });
}

bool read_optional_dpi_metadata(Reading& c, std::optional<DpiMetadata>& out) {
  return c.optional_record(out, [&](DpiMetadata& v) { return read_dpi_metadata(c, v); });
}

bool read_mitm_metadata(Reading& c, std::optional<MitmMetadata>& out) {
  return c.optional_record(out, [&](MitmMetadata& v) {
    static constexpr std::array<FieldSpec, 8> fields = {{{"profile"},
                                                        {"ca_sha256_fingerprint"},
                                                        {"outcome"},
                                                        {"failure_stage", false, true},
                                                        {"negotiated_alpn", false, true},
                                                        {"decrypted", false, true},
                                                        {"app_forwarded_download_bytes", false, true},
                                                        {"app_rejected_download_bytes", false, true}}};
    return c.record("struct MitmMetadata", fields, true, [&](std::size_t i) {
      switch (i) {
        case 0:
          return c.read_json_string(v.profile);
        case 1:
          return c.read_json_string(v.ca_sha256_fingerprint);
        case 2:
          return c.word_as(mitm_outcome_words(), v.outcome);
        case 3:
          return read_optional_string(c, v.failure_stage);
        case 4:
          return read_optional_string(c, v.negotiated_alpn);
        case 5:
          return read_optional_dpi_metadata(c, v.decrypted);
        case 6:
          return read_optional_u64(c, v.app_forwarded_download_bytes);
        default:
          return read_optional_u64(c, v.app_rejected_download_bytes);
      }
    });
  });
}

constexpr std::array<FieldSpec, 22> kEventFields = {{{"event_unit", false, true},
                                                     {"schema_version"},
                                                     {"runtime_instance_id"},
                                                     {"stream_id"},
                                                     {"sequence"},
                                                     {"connection_id"},
                                                     {"started_at_ms"},
                                                     {"closed_at_ms"},
                                                     {"inbound_type"},
                                                     {"inbound_name"},
                                                     {"network"},
                                                     {"source"},
                                                     {"original_destination"},
                                                     {"destination"},
                                                     {"resolved_ip", false},
                                                     {"dpi"},
                                                     {"upload_bytes"},
                                                     {"download_bytes"},
                                                     {"forwarded_download_bytes", false},
                                                     {"rejected_download_bytes", false},
                                                     {"close_cause"},
                                                     {"mitm", false, true}}};

bool read_dpi_event(Reading& c, DpiEvent& out) {
  return c.record("struct DpiEvent", kEventFields, true, [&](std::size_t i) {
    switch (i) {
      case 0:
        return c.word_as(dpi_event_unit_words(), out.event_unit);
      case 1:
        return c.integer(out.schema_version);
      case 2:
        return c.read_uuid(out.runtime_instance_id);
      case 3:
        return c.read_uuid(out.stream_id);
      case 4:
        return c.integer(out.sequence);
      case 5:
        return c.read_uuid(out.connection_id);
      case 6:
        return c.integer(out.started_at_ms);
      case 7:
        return c.integer(out.closed_at_ms);
      case 8:
        return c.read_json_string(out.inbound_type);
      case 9:
        return c.read_json_string(out.inbound_name);
      case 10:
        return c.read_json_string(out.network);
      case 11:
        return c.read_json_string(out.source);
      case 12:
        return c.read_json_string(out.original_destination);
      case 13:
        return c.read_json_string(out.destination);
      case 14:
        return read_optional_string(c, out.resolved_ip);
      case 15:
        return read_dpi_metadata(c, out.dpi);
      case 16:
        return c.integer(out.upload_bytes);
      case 17:
        return c.integer(out.download_bytes);
      case 18:
        return read_optional_u64(c, out.forwarded_download_bytes);
      case 19:
        return read_optional_u64(c, out.rejected_download_bytes);
      case 20:
        return c.read_json_string(out.close_cause);
      default:
        return read_mitm_metadata(c, out.mitm);
    }
  });
}

bool read_dpi_event_list(Reading& c, std::vector<DpiEvent>& out) {
  JsonReader& r = c.r();
  if (!r.begin_array("a sequence")) return false;
  std::size_t index = 0;
  while (r.next_element()) {
    c.push_index(index++);
    bool ok = read_dpi_event(c, out.emplace_back());
    c.pop();
    if (!ok) return false;
  }
  return !r.failed();
}

bool read_dpi_event_reply_data(Reading& c, std::size_t kind, DpiEventReply& out) {
  JsonReader& r = c.r();
  switch (kind) {
    case 0: {
      static constexpr std::array<FieldSpec, 4> fields = {{{"id"}, {"stream_id"}, {"session_id"}, {"next_sequence"}}};
      DpiSubscription subscription;
      if (!c.record("struct DpiSubscription", fields, true, [&](std::size_t i) {
            if (i == 0) return c.read_uuid(subscription.id);
            if (i == 1) return c.read_uuid(subscription.stream_id);
            if (i == 2) return c.read_uuid(subscription.session_id);
            return c.integer(subscription.next_sequence);
          })) {
        return false;
      }
      out = std::move(subscription);
      return true;
    }
    case 1: {
      static constexpr std::array<FieldSpec, 9> fields = {{{"stream_id"},
                                                          {"events"},
                                                          {"next_sequence"},
                                                          {"oldest_sequence"},
                                                          {"gap"},
                                                          {"dropped_total"},
                                                          {"buffered_records"},
                                                          {"buffered_bytes"},
                                                          {"end_sequence", false, true}}};
      DpiEventBatch batch;
      if (!c.record("struct DpiEventBatch", fields, true, [&](std::size_t i) {
            switch (i) {
              case 0:
                return c.read_uuid(batch.stream_id);
              case 1:
                return read_dpi_event_list(c, batch.events);
              case 2:
                return c.integer(batch.next_sequence);
              case 3:
                return c.integer(batch.oldest_sequence);
              case 4:
                return c.read_json_bool(batch.gap);
              case 5:
                return c.integer(batch.dropped_total);
              case 6:
                return c.read_json_usize(batch.buffered_records);
              case 7:
                return c.read_json_usize(batch.buffered_bytes);
              default:
                return read_optional_u64(c, batch.end_sequence);
            }
          })) {
        return false;
      }
      out = std::move(batch);
      return true;
    }
    case 2:
      if (!read_unit_result_data(r, "DpiEventReply", "Acked")) return false;
      out = DpiAcked{};
      return true;
    case 3:
      if (!read_unit_result_data(r, "DpiEventReply", "Closed")) return false;
      out = DpiClosed{};
      return true;
    default: {
      DpiErrorCode code{};
      if (!c.word_as(dpi_error_code_words(), code)) return false;
      out = code;
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Adjacently tagged values: the response itself and the DPI reply inside it.

struct TaggedSpec {
  std::string_view enum_name;  // "Response", "DpiEventReply"
  const WordSet* words;
  bool (*is_unit)(std::size_t);
  // Held, the array form may name its variant by number (the DPI reply's does).
  bool numbered_variant_when_held = false;
};

enum class ResponseKey { kResult, kData, kEnd };

// The next key of a tagged object, or its end. Any other key fails at once:
// the object's keys are never skipped.
bool next_response_key(JsonReader& r, ResponseKey& out) {
  std::string_view key;
  if (!r.next_key(key)) {
    if (r.failed()) return false;
    out = ResponseKey::kEnd;
    return true;
  }
  if (key == "result") {
    out = ResponseKey::kResult;
  } else if (key == "data") {
    out = ResponseKey::kData;
  } else {
    return r.fail_at_key("invalid value: string " + json::quote_string(key) + ", expected \"result\" or \"data\"");
  }
  return true;
}

// Reads {"result": word, "data": value} in either order, or [word, value].
// `read_data(reading, index)` reads the data for the result.
template <typename ReadData>
bool read_tagged(Reading& c, const TaggedSpec& spec, std::size_t& index, ReadData&& read_data) {
  JsonReader& r = c.r();
  const std::string expected = "adjacently tagged enum " + std::string(spec.enum_name);
  JsonKind kind = JsonKind::kNone;
  if (!r.begin_object_or_array(kind, expected)) return false;
  if (kind == JsonKind::kArray) {
    if (!r.next_element()) return r.failed() ? false : r.fail("invalid length 0, expected " + expected);
    JsonKind word_kind = r.peek();
    if (word_kind == JsonKind::kString) {
      std::string word;
      if (!r.read_string(word) || !c.match_word(*spec.words, word, index)) return false;
    } else if (c.held() && word_kind == JsonKind::kNumber && spec.numbered_variant_when_held) {
      json::JsonNumber number;
      if (!r.read_number(number, "variant identifier")) return false;
      if (number.kind != json::JsonNumber::Kind::kUnsigned) {
        return r.fail("invalid type: " +
                      (number.kind == json::JsonNumber::Kind::kSigned
                           ? "integer `" + std::to_string(number.i) + "`"
                           : "floating point `" + json::format_float(number.f) + "`") +
                      ", expected variant identifier");
      }
      if (number.u >= spec.words->count) {
        return r.fail("invalid value: integer `" + std::to_string(number.u) + "`, expected variant index 0 <= i < " +
                      std::to_string(spec.words->count));
      }
      index = static_cast<std::size_t>(number.u);
    } else {
      if (r.failed()) return false;
      return r.invalid_type("variant identifier");
    }
    if (!r.next_element()) return r.failed() ? false : r.fail("invalid length 1, expected " + expected);
    c.push_index(1);
    bool ok = read_data(c, index);
    c.pop();
    if (!ok) return false;
    if (!c.held()) return r.end_array();
    if (!r.next_element()) return !r.failed();
    std::size_t count = 2;
    do {
      if (!r.skip_value()) return false;
      ++count;
    } while (r.next_element());
    if (r.failed()) return false;
    return r.fail("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
  }

  ResponseKey key = ResponseKey::kEnd;
  if (!next_response_key(r, key)) return false;
  if (key == ResponseKey::kEnd) return r.fail("missing field `result`");
  auto expect_end = [&]() {
    ResponseKey more = ResponseKey::kEnd;
    if (!next_response_key(r, more)) return false;
    if (more == ResponseKey::kResult) return r.fail_at_key("duplicate field `result`");
    if (more == ResponseKey::kData) return r.fail_at_key("duplicate field `data`");
    return true;
  };
  if (key == ResponseKey::kResult) {
    if (!c.word(*spec.words, index)) return false;
    if (!next_response_key(r, key)) return false;
    if (key == ResponseKey::kEnd) {
      if (spec.is_unit(index)) return read_data(c, index, true);
      return r.fail("missing field `data`");
    }
    if (key == ResponseKey::kResult) return r.fail_at_key("duplicate field `result`");
    c.push("data");
    bool ok = read_data(c, index);
    c.pop();
    return ok && expect_end();
  }
  // Data first: remember where its text lies, read it once the result is known.
  if (r.peek() == JsonKind::kNone && r.failed()) return false;
  std::size_t depth = r.depth();
  std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  std::size_t end = r.offset();
  if (!next_response_key(r, key)) return false;
  if (key == ResponseKey::kEnd) return r.fail("missing field `result`");
  if (key == ResponseKey::kData) return r.fail_at_key("duplicate field `data`");
  if (!c.word(*spec.words, index)) return false;
  bool ok = c.reread_held(start, end, depth, [&](Reading& held) { return read_data(held, index); });
  return ok && expect_end();
}

bool response_is_unit(std::size_t index) {
  return index == kResultStartCancelled || index == kResultStopped || index == kResultValidated ||
         index == kResultReloaded;
}
bool dpi_is_unit(std::size_t index) { return index == 2 || index == 3; }

const TaggedSpec kResponseSpec{"Response", &response_result_words(), &response_is_unit};
const TaggedSpec kDpiReplySpec{"DpiEventReply", &dpi_event_reply_words(), &dpi_is_unit, true};

bool read_dpi_reply(Reading& c, DpiEventReply& out) {
  std::size_t kind = 0;
  return read_tagged(c, kDpiReplySpec, kind, [&](Reading& at, std::size_t index, bool absent = false) {
    if (absent) {
      out = index == 2 ? DpiEventReply(DpiAcked{}) : DpiEventReply(DpiClosed{});
      return true;
    }
    return read_dpi_event_reply_data(at, index, out);
  });
}

template <std::size_t I, typename F>
bool emplace_and_read(Response& out, F&& read) {
  auto& value = out.emplace<I>();
  return read(value);
}

bool read_response_data(Reading& c, std::size_t index, Response& out) {
  JsonReader& r = c.r();
  switch (index) {
    case kResultDpiEvents:
      return emplace_and_read<kResultDpiEvents>(out, [&](DpiEventReply& v) { return read_dpi_reply(c, v); });
    case kResultHello:
      return emplace_and_read<kResultHello>(out, [&](HelloResponse& v) { return read_hello(c, v); });
    case kResultDiagnosticsSnapshot:
      return emplace_and_read<kResultDiagnosticsSnapshot>(out, [&](auto& v) { return read_snapshot(c, v); });
    case kResultPrimary:
      return emplace_and_read<kResultPrimary>(out, [&](auto& v) { return read_primary(c, v); });
    case kResultDirectEgressPrepared:
      return emplace_and_read<kResultDirectEgressPrepared>(out, [&](auto& v) { return read_direct_egress_status(c, v); });
    case kResultStarted:
      return emplace_and_read<kResultStarted>(out, [&](auto& v) { return read_started(c, v); });
    case kResultStartClaim:
      return emplace_and_read<kResultStartClaim>(out, [&](auto& v) { return read_start_claim(c, v); });
    case kResultStartCancelled:
      out.emplace<kResultStartCancelled>();
      return read_unit_result_data(r, "Response", "StartCancelled");
    case kResultStartCancellationRecorded:
      return emplace_and_read<kResultStartCancellationRecorded>(out, [&](auto& v) { return read_cancel(c, v); });
    case kResultStopped:
      out.emplace<kResultStopped>();
      return read_unit_result_data(r, "Response", "Stopped");
    case kResultStatus:
      return emplace_and_read<kResultStatus>(out, [&](auto& v) { return read_status_response(c, v); });
    case kResultValidated:
      out.emplace<kResultValidated>();
      return read_unit_result_data(r, "Response", "Validated");
    case kResultSessionBypassApplied:
      return emplace_and_read<kResultSessionBypassApplied>(out, [&](auto& v) {
        static constexpr std::array<FieldSpec, 1> fields = {{{"applied"}}};
        return c.record("struct SessionBypassAppliedResponse", fields, false,
                        [&](std::size_t) { return c.read_json_bool(v.applied); });
      });
    case kResultSessionBypassCleared:
      return emplace_and_read<kResultSessionBypassCleared>(out, [&](auto& v) {
        static constexpr std::array<FieldSpec, 1> fields = {{{"cleared"}}};
        return c.record("struct SessionBypassClearedResponse", fields, false,
                        [&](std::size_t) { return c.read_json_bool(v.cleared); });
      });
    case kResultSessionBypassSnapshot:
      return emplace_and_read<kResultSessionBypassSnapshot>(out, [&](auto& v) {
        static constexpr std::array<FieldSpec, 3> fields = {{{"version"}, {"domains"}, {"ips"}}};
        return c.record("struct SessionBypassSnapshotResponse", fields, false, [&](std::size_t i) {
          if (i == 0) return c.integer(v.version);
          return c.read_string_list(i == 1 ? v.domains : v.ips);
        });
      });
    case kResultBrowserProxy:
      return emplace_and_read<kResultBrowserProxy>(
          out, [&](auto& v) { return read_json_text(c, "struct variant Response::BrowserProxy", v.json, false); });
    case kResultProxyWebViewProxy:
      return emplace_and_read<kResultProxyWebViewProxy>(
          out, [&](auto& v) { return read_json_text(c, "struct variant Response::ProxyWebViewProxy", v.json, false); });
    case kResultReloaded:
      out.emplace<kResultReloaded>();
      return read_unit_result_data(r, "Response", "Reloaded");
    case kResultUserTraffic:
      return emplace_and_read<kResultUserTraffic>(
          out, [&](auto& v) { return read_json_text(c, "struct UserTrafficResponse", v.json, true); });
    case kResultTraffic:
      return emplace_and_read<kResultTraffic>(out, [&](auto& v) { return read_traffic(c, v); });
    case kResultLastError:
      return emplace_and_read<kResultLastError>(out, [&](auto& v) {
        static constexpr std::array<FieldSpec, 1> fields = {{{"text", false}}};
        return c.record("struct LastErrorResponse", fields, false, [&](std::size_t) { return read_optional_string(c, v.text); });
      });
    case kResultConnectivity:
      return emplace_and_read<kResultConnectivity>(out, [&](auto& v) { return read_connectivity(c, v); });
    default:
      return emplace_and_read<kResultError>(out, [&](auto& v) { return read_error(c, v); });
  }
}

bool read_response(Reading& c, Response& out) {
  std::size_t index = 0;
  return read_tagged(c, kResponseSpec, index, [&](Reading& at, std::size_t result, bool absent = false) {
    if (absent) {
      // Results without data may leave "data" out.
      switch (result) {
        case kResultStartCancelled:
          out.emplace<kResultStartCancelled>();
          break;
        case kResultStopped:
          out.emplace<kResultStopped>();
          break;
        case kResultValidated:
          out.emplace<kResultValidated>();
          break;
        default:
          out.emplace<kResultReloaded>();
      }
      return true;
    }
    return read_response_data(at, result, out);
  });
}

bool read_protocol(Reading& c, ProtocolVersion& out) {
  static constexpr std::array<FieldSpec, 2> fields = {{{"epoch"}, {"revision"}}};
  return c.record("struct ProtocolVersion", fields, false,
                  [&](std::size_t i) { return c.integer(i == 0 ? out.epoch : out.revision); });
}

IpcResult<ResponseEnvelope> read_envelope(std::string_view payload) {
  JsonReader reader(payload, reader_options(kDepthBudget));
  std::vector<Step> path;
  std::optional<std::string> unknown;
  std::optional<json::JsonError> held_error;
  Reading c(reader, payload, false, &path, &unknown, &held_error);
  ResponseEnvelope envelope;
  static constexpr std::array<FieldSpec, 3> fields = {{{"protocol"}, {"request_id"}, {"response"}}};
  bool ok = c.record("struct ResponseEnvelope", fields, false, [&](std::size_t i) {
    if (i == 0) return read_protocol(c, envelope.protocol);
    if (i == 1) return c.integer(envelope.request_id);
    return read_response(c, envelope.response);
  });
  if (!ok || !reader.finish()) return IpcError::json(held_error ? held_error->text() : reader.error().text());
  if (unknown) return IpcError{IpcError::Kind::kUnknownField, {}, std::move(*unknown)};
  return envelope;
}

}  // namespace

IpcResult<ResponseEnvelope> read_response_envelope(std::string_view payload) {
  try {
    return read_envelope(payload);
  } catch (const std::bad_alloc&) {
    return IpcError::json(std::string(kOutOfMemoryText));
  }
}

ServiceResult<Response> check_reply(ResponseEnvelope reply, std::uint64_t sent_request_id) {
  if (reply.request_id != sent_request_id) return ServiceError::of(ServiceError::Kind::kResponseMismatch);
  if (reply.protocol != kProtocolVersion) return ServiceError::of(ServiceError::Kind::kProtocolMismatch);
  if (auto* error = std::get_if<kResultError>(&reply.response)) {
    return ServiceError::reported(error->code, std::move(error->message));
  }
  return std::move(reply.response);
}

}  // namespace vx::runtime
