/*
 * Turns one YAML value at a time into a typed setting, or into an error whose text says what was
 * expected. Most readers first strip tags, then test the kind, then the range, so a wrong kind and
 * a number that does not fit give different messages. The optional forms test for a plain null and
 * hand the rest to the strict reader of the same type. List and map readers build on the string
 * reader and report where in the document an element failed. The words of the enumerations and the
 * text form of addresses are handled here in both directions.
 */
#include "config/model/value_readers.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/ip_text.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"

namespace vx::config {
namespace {

// Shared by the unsigned readers. A value held as kUnsigned is compared with `max` at full 64-bit
// width before the cast, so 300 read as u8 is refused rather than cut to 44. Integers of another
// kind, such as a negative one, are still "invalid value"; what is no integer at all is "invalid
// type".
template <typename T>
Result<T> read_unsigned(const YamlValue& value, std::string_view expected, std::uint64_t max) {
  const YamlValue& v = drop_tags(value);
  if (v.kind() == YamlKind::kUnsigned) {
    if (v.as_unsigned() > max) return invalid_value(v, expected);
    return static_cast<T>(v.as_unsigned());
  }
  if (v.is_integer()) return invalid_value(v, expected);
  return invalid_type(v, expected);
}

}  // namespace

Result<bool> read_bool(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

Result<std::string> read_string(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.text();
}

// Must stay on the redacted error: the plain one quotes the refused text or number in its message.
Result<std::string> read_secret_string(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_string()) return invalid_type_redacted(v, "a string");
  return v.text();
}

Result<std::uint8_t> read_u8(const YamlValue& value) { return read_unsigned<std::uint8_t>(value, "u8", 0xff); }
Result<std::uint16_t> read_u16(const YamlValue& value) { return read_unsigned<std::uint16_t>(value, "u16", 0xffff); }
Result<std::uint32_t> read_yaml_u32(const YamlValue& value) {
  return read_unsigned<std::uint32_t>(value, "u32", 0xffffffffu);
}
Result<std::uint64_t> read_yaml_u64(const YamlValue& value) {
  return read_unsigned<std::uint64_t>(value, "u64", std::numeric_limits<std::uint64_t>::max());
}
// Bounded at 64 bits whatever the platform's own size type is; it differs from read_yaml_u64 in
// the word the error names.
Result<std::uint64_t> read_yaml_size(const YamlValue& value) {
  return read_unsigned<std::uint64_t>(value, "usize", std::numeric_limits<std::uint64_t>::max());
}

Result<std::int32_t> read_i32(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (v.kind() == YamlKind::kUnsigned) {
    // The limit is widened to unsigned 64 bits so that both sides compare without a sign change:
    // 2147483647 passes and 2147483648 is refused.
    if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value(v, "i32");
    }
    return static_cast<std::int32_t>(v.as_unsigned());
  }
  if (v.kind() == YamlKind::kNegative) {
    // Checked before the narrowing cast; -2147483648 is the lowest value that passes.
    if (v.as_negative() < std::numeric_limits<std::int32_t>::min()) return invalid_value(v, "i32");
    return static_cast<std::int32_t>(v.as_negative());
  }
  // Integers too large for 64 bits have a kind of their own. Without this line they would fall
  // through and be reported as a wrong type instead of a wrong value.
  if (v.is_big_integer()) return invalid_value(v, "i32");
  return invalid_type(v, "i32");
}

Result<std::int64_t> read_yaml_i64(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  // Needs no range check, since the negative form is returned in the type it is held in. The
  // positive side does: 9223372036854775808 fits the unsigned form but not the result.
  if (v.kind() == YamlKind::kNegative) return v.as_negative();
  if (v.kind() == YamlKind::kUnsigned) {
    if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(v, "i64");
    }
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  if (v.is_big_integer()) return invalid_value(v, "i64");
  return invalid_type(v, "i64");
}

Result<double> read_f64(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_number()) return invalid_type(v, "f64");
  return number_as_double(v);
}

Result<std::optional<bool>> read_optional_bool(const YamlValue& value) {
  // The null test looks at the value before tags are dropped. A tagged null therefore goes on to
  // read_bool, which strips the tag and refuses the null as "a boolean". The other optional
  // readers below work the same way.
  if (is_plain_null(value)) return std::optional<bool>();
  VX_ASSIGN_OR_RETURN(bool b, read_bool(value));
  return std::optional<bool>(b);
}

Result<std::optional<std::string>> read_optional_string(const YamlValue& value) {
  if (is_plain_null(value)) return std::optional<std::string>();
  VX_ASSIGN_OR_RETURN(std::string s, read_string(value));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::string>> read_optional_secret_string(const YamlValue& value) {
  if (is_plain_null(value)) return std::optional<std::string>();
  VX_ASSIGN_OR_RETURN(std::string s, read_secret_string(value));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::uint32_t>> read_optional_u32(const YamlValue& value) {
  if (is_plain_null(value)) return std::optional<std::uint32_t>();
  VX_ASSIGN_OR_RETURN(std::uint32_t u, read_yaml_u32(value));
  return std::optional<std::uint32_t>(u);
}

Result<std::optional<std::uint64_t>> read_optional_u64(const YamlValue& value) {
  if (is_plain_null(value)) return std::optional<std::uint64_t>();
  VX_ASSIGN_OR_RETURN(std::uint64_t u, read_yaml_u64(value));
  return std::optional<std::uint64_t>(u);
}

// Unlike its neighbours this reader does not drop tags: a tagged value is refused outright. Text
// and number are read by separate branches with separate messages, so '70000' in quotes and a bare
// 70000 fail with different texts.
Result<std::optional<std::uint16_t>> read_optional_port(const YamlValue& value) {
  using Port = std::optional<std::uint16_t>;
  if (is_plain_null(value)) return Port();
  if (value.is_tagged()) return tagged_enum_input();
  if (value.is_string()) {
    std::string_view text = value.text();
    if (text.empty()) return read_error("cannot parse integer from empty string");
    std::string_view digits = text;
    // One sign is taken off, so "+80" reads as 80. "+" alone leaves nothing and is refused below,
    // and "++80" fails on its second sign in the loop.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return read_error("invalid digit found in string");
    std::uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return read_error("invalid digit found in string");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long text cannot overflow: `port` is at most 65535 before a
      // step and at most 655359 after it. "65536" goes 6553, then 65536, and is refused; "00080"
      // is 80.
      if (port > 0xffff) return read_error("number too large to fit in target type");
    }
    return Port(static_cast<std::uint16_t>(port));
  }
  if (value.kind() == YamlKind::kUnsigned) {
    if (value.as_unsigned() > 0xffff) return read_error("Port number out of range");
    return Port(static_cast<std::uint16_t>(value.as_unsigned()));
  }
  // Past 64 bits it is still an unsigned integer outside the port range.
  if (value.is_non_negative_integer()) return read_error("Port number out of range");
  // Negative integers, fractions, booleans, lists and mappings end here.
  return untagged_no_match("StrOrNum");
}

Result<StringList> read_yaml_string_elements(const YamlValue& sequence) {
  StringList out;
  out.reserve(sequence.items().size());
  for (const YamlValue& item : sequence.items()) {
    const YamlValue& v = drop_tags(item);
    if (!v.is_string()) {
      if (ReadingContext* context = ReadingContext::active()) {
        // Each earlier item added exactly one string, so the size of `out` is the index of the
        // failing item: 2 for [a, b, 3]. The index is popped again so that the context's path is
        // left as it was found. No context may be active, hence the test.
        context->push_index(out.size());
        context->record_error_path();
        context->pop();
      }
      return invalid_type(v, "a string");
    }
    out.push_back(v.text());
  }
  return out;
}

Result<StringList> read_string_sequence(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  return read_yaml_string_elements(v);
}

Result<StringList> read_yaml_string_list(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  // Tested after the tags are dropped, so a tagged null is an empty list too. read_string_sequence
  // lacks this line and refuses null.
  if (v.is_null()) return StringList();
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  return read_yaml_string_elements(v);
}

Result<StringMap> read_yaml_string_map(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (v.is_null()) return StringMap();
  if (!v.is_mapping()) return invalid_type(v, "a map");
  StringMap out;
  for (const YamlPair& pair : v.pairs()) {
    // The key is read before its value, so when both are wrong the key's error is the one
    // returned. The key also names the path of the value's error and may be moved only after that
    // read.
    VX_ASSIGN_OR_RETURN(std::string key, next_text_map_key(pair));
    VX_ASSIGN_OR_RETURN(std::string text, read_at_key(key, [&] { return read_string(pair.second); }));
    out.insert_or_replace(std::move(key), std::move(text));
  }
  return out;
}

Result<StringListMap> read_yaml_string_list_map(const YamlValue& mapping) {
  StringListMap out;
  for (const YamlPair& pair : mapping.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string key, next_text_map_key(pair));
    // A null under a key gives that key an empty list, as read_yaml_string_list accepts null.
    VX_ASSIGN_OR_RETURN(StringList list, read_at_key(key, [&] { return read_yaml_string_list(pair.second); }));
    out.insert_or_replace(std::move(key), std::move(list));
  }
  return out;
}


// RFC 5952 text: lower-case groups without leading zeros, the first longest
// run of two or more zero groups as "::", IPv4-mapped addresses mixed.
std::string IpAddress::to_string() const {
  // Formats four bytes from any start, so it serves a plain IPv4 address and the last four bytes
  // of a mapped one.
  auto dotted = [](const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  };
  if (!v6) return dotted(bytes.data());
  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[static_cast<std::size_t>(i)] == 0;
  if (mapped) return "::ffff:" + dotted(bytes.data() + 12);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((bytes[static_cast<std::size_t>(2 * i)] << 8) |
                                           bytes[static_cast<std::size_t>(2 * i + 1)]);
  }
  // -1 matches no group index, so without a run nothing is shortened. The strict comparison below
  // keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at 2 and 5 and
  // becomes 2001:db8::1:0:0:1.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own increment takes the last step.
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

Error bind_address_error(std::string_view text) { return read_error("invalid bind address: " + std::string(text)); }

Result<IpAddress> parse_bind_address(std::string_view text) {
  IpAddress out;
  // A fresh IpAddress is IPv4 with zero bytes, which is 0.0.0.0.
  if (text == "*") return out;
  if (text == "::" || text == "[::]") {
    out.v6 = true;
    return out;
  }
  if (text == "localhost") {
    out.bytes[0] = 127;
    out.bytes[3] = 1;
    return out;
  }
  // Leading zeros, short forms, brackets and zones are refused.
  const auto address = vx::parse_ip_literal(text);
  if (!address) return bind_address_error(text);
  if (address->is_v4()) {
    const auto bytes = address->to_v4().to_bytes();
    // The other twelve bytes stay zero. The defaulted comparison looks at all sixteen, so
    // leftovers there would make equal IPv4 addresses differ.
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    out.bytes = address->to_v6().to_bytes();
  }
  return out;
}

namespace {
// These two lists serve the error text alone. The parsers below compare with their own literals,
// so a new spelling has to be added in both places.
constexpr std::string_view kRunModeNames[] = {"Global", "global", "Rule", "rule", "Direct", "direct"};
constexpr std::string_view kLogLevelNames[] = {"trace", "debug", "info", "warn", "warning", "error", "off", "silent"};
}  // namespace

Result<RunMode> parse_run_mode(std::string_view text) {
  if (text == "Global" || text == "global") return RunMode::kGlobal;
  if (text == "Rule" || text == "rule") return RunMode::kRule;
  if (text == "Direct" || text == "direct") return RunMode::kDirect;
  return unknown_variant(text, kRunModeNames);
}

Result<LogLevel> parse_log_level(std::string_view text) {
  if (text == "trace") return LogLevel::kTrace;
  if (text == "debug") return LogLevel::kDebug;
  if (text == "info") return LogLevel::kInfo;
  // Two spellings share a level and log_level_word returns one of them, so "warning" is written
  // back as "warn". The same holds for "silent" and "off".
  if (text == "warn" || text == "warning") return LogLevel::kWarn;
  if (text == "error") return LogLevel::kError;
  if (text == "off" || text == "silent") return LogLevel::kOff;
  return unknown_variant(text, kLogLevelNames);
}

std::string_view run_mode_word(RunMode mode) {
  switch (mode) {
    case RunMode::kGlobal: return "global";
    case RunMode::kRule: return "rule";
    case RunMode::kDirect: return "direct";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "rule";
}

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kOff: return "off";
  }
  return "info";
}

Status check_unit_variant_value(const YamlValue* inner) {
  // A null pointer stands for a plain name with nothing under it and passes like a YAML null.
  if (!inner || inner->is_null()) return ok_status();
  return invalid_type(*inner, "unit");
}

Result<std::size_t> read_unit_variant_by_name_or_tag(const YamlValue& value, std::span<const std::string_view> names,
                                                     TagContentCheck order) {
  // Compares exactly, case included, and returns the first match. Callers map the index back to a
  // value, so the order of `names` matters to them.
  auto find = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return unknown_variant(name, names);
  };
  return read_name_or_tag<std::size_t>(value, find, order);
}

}  // namespace vx::config
