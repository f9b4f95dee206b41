#pragma once
// Test helpers shared by the model's reader tests: a value from YAML text and
// a table of entries with the exact message each is refused with.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "config/model/config.h"
#include "yaml/yaml_text.h"

namespace vx::config::test_util {

// A text that does not parse fails the test naming it and reads as null.
inline YamlValue yaml(std::string_view text) {
  auto r = yaml::parse_yaml_text(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : YamlValue();
}

// One row: an entry as YAML text and its exact error, or "" when it reads.
struct Case {
  std::string_view text;
  std::string_view error;
};

// Every row is checked and a failing one names its text; a non-empty `code`
// is the code each refusal must carry.
template <typename Read>
void expect_cases(Read read, const std::vector<Case>& cases, std::string_view code = {}) {
  for (const Case& c : cases) {
    auto r = read(yaml(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error().message);
    } else if (r.ok()) {
      ADD_FAILURE() << c.text << " read, expected: " << c.error;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.text;
      if (!code.empty()) {
        EXPECT_EQ(r.error().code, code) << c.text;
      }
    }
  }
}

// The main document read and the listener checks' read differ only in what a
// left-out "sniff" and "dns-hijack" give (checks_reader_test.cpp holds those
// rows); comparing the two reads of one document, both are taken as filled.
inline Config fill_left_out(Config c) {
  if (!c.sniffer.sniff) c.sniffer.sniff.emplace();
  if (c.tun && !c.tun->dns_hijack) c.tun->dns_hijack = DnsHijack(false);
  return c;
}
inline bool same_but_left_out(const Config& a, const Config& b) { return fill_left_out(a) == fill_left_out(b); }

}  // namespace vx::config::test_util
