#pragma once
// Value forms shared by proxy providers and proxy groups: expected-status
// ranges, string-or-number counts, the provider-override value readers, the
// integer text parser, payload mappings and the name filters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/field_table.h"
#include "config/model/ordered_map.h"
#include "config/model/provider_model.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_tree.h"

namespace vx::config::provider {

using SetAside = std::vector<const YamlPair*>;

// ---- expected status ----
// Empty: any status.
using ExpectedStatus = std::vector<ExpectedStatusRange>;

inline constexpr std::size_t kMaxExpectedStatusRanges = 28;

// A text, an integer (read as its decimal text) or null (any status). A code
// above 65535 is refused with the range message rather than cut to 16 bits.
Result<ExpectedStatus> read_expected_status(const YamlValue& value);
Result<ExpectedStatus> parse_expected_status(std::string_view text);
// Written as its text (write_expected_status).
YamlValue expected_status_value(const ExpectedStatus& ranges);
using ExpectedStatusForm = Form<read_expected_status, expected_status_value>;

// ---- string or number ----
// A YAML integer 0..2^64-1, or a text of decimal digits with an optional "+".
Result<std::uint64_t> read_string_or_num_u64(const YamlValue& value);
using StringOrNumberForm = Form<read_string_or_num_u64, unsigned_value<std::uint64_t>>;

// ---- integer texts ----
// Sign, 0x/0o/0b prefixes, leading-0 octal, single underscores. Fails with
// the bare text "invalid integer" or "integer out of range".
Result<std::int64_t> parse_integer_text(std::string_view text);

// ---- provider-override values ----
// A boolean, or an integer (true unless 0); null is none. Its failure reads
// "expected a boolean or integer for provider override"; the field readers
// put their key's prefix in front.
Result<std::optional<bool>> read_override_bool_or_integer(const YamlValue& value);
Result<std::optional<bool>> read_override_tfo(const YamlValue& value);
Result<std::optional<bool>> read_override_mptcp(const YamlValue& value);
Result<std::optional<std::string>> read_override_up(const YamlValue& value);
Result<std::optional<std::string>> read_override_down(const YamlValue& value);
// The same without a message prefix.
Result<std::optional<std::string>> read_override_string_or_number(const YamlValue& value);
// The routing mark; its failures read "override.routing-mark: ...". A YAML
// integer above the signed 64-bit range keeps its 64-bit pattern.
Result<std::optional<std::int64_t>> read_override_integer(const YamlValue& value);

// Every expression is tokenized and parsed so a malformed one is reported
// with the configuration; the record keeps the texts as written.
Result<std::vector<OverrideExprText>> read_override_expr_list(const YamlValue& value);
// How a reading takes the keys of a record: the document reading also takes
// an integer key for the field at that position and the list form of the
// record; the configuration checks take text keys only.
enum class RecordKeys { kTextOrPosition, kText };

Result<std::vector<ProxyNameOverride>> read_proxy_name_overrides(const YamlValue& value,
                                                                 RecordKeys keys = RecordKeys::kTextOrPosition);
// One renaming rule as the configuration checks read it: a mapping (null
// reads as an empty one) of text keys, "pattern" and "target" required.
Result<ProxyNameOverride> read_proxy_name_override(const YamlValue& value);

// The renaming rules as written back: a sequence of "pattern" and "target" mappings.
YamlValue write_proxy_name_overrides(const std::vector<ProxyNameOverride>& rules);

// ---- payload entries ----
Result<PayloadMap> read_text_value_mapping(const YamlValue& value);

// ---- name filters ----
// Position 0..2 of a filter key, 3 for none.
std::size_t match_filter_key_bytes(std::string_view key);
// Takes the three filter keys out of a reader's set-aside entries.
Result<ProxyFilterConfig> read_proxy_filters(SetAside& set_aside);
// The three filter keys, in that order.
void write_proxy_filter_config(YamlValue& mapping, const ProxyFilterConfig& filters);
// The filters as the configuration checks read them from a provider's whole
// mapping (null: none): text keys only, other keys skipped, each value a text.
Result<ProxyFilterConfig> read_provider_filters_for_checks(const YamlValue& provider);

}  // namespace vx::config::provider
