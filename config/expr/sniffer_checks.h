#pragma once
// Checks of the document's sniffer section: protocol names, port ranges,
// domain patterns and IP prefixes, each refused with one message. The parsed
// values only decide; nothing is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"

namespace vx::expr {

enum class SniffProtocol : std::uint8_t { kTls, kHttp, kQuic };

struct SniffPortRange {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const SniffPortRange&) const = default;
};

vx::Result<SniffProtocol> parse_sniff_protocol(std::string_view text);
vx::Result<std::uint64_t> parse_sniff_port(std::string_view text);
vx::Result<std::vector<SniffPortRange>> parse_sniff_port_ranges(const std::vector<std::string>& texts);

// The part of `text` after a prefix matched without ASCII case, up to its
// first ":"; none when the text does not begin with the prefix.
std::optional<std::string_view> split_prefixed_tag(std::string_view text, std::string_view prefix);

vx::Status check_sniffer_section(const config::SnifferConfig& sniffer);

}  // namespace vx::expr
