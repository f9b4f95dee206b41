/*
 * Checks the candidate parser through its public function with two tables: texts that must parse,
 * many of them to an empty list, and marked lines whose JSON must be refused. The second table
 * compares whole messages, so a change to the JSON reader's wording or column counting shows up
 * here too.
 */
#include "runtime/candidates.h"

#include <gtest/gtest.h>

namespace vx::bridge {
namespace {

using runtime::ProxyPortPair;

// A missing or altered marker must succeed with no pairs. Case, a leading space and a missing
// space after the hash sign all count as altered, and a marker below another non-blank line is
// ignored.
TEST(CandidatesTest, ReadsOnlyTheFirstNonBlankLine) {
  struct Case {
    std::string text;
    std::vector<ProxyPortPair> pairs;
  };
  const ProxyPortPair plain{7890, 7891, std::nullopt};
  const std::vector<Case> table = {
      {"", {}},
      {"mixed-port: 7890\n", {}},
      {"# desktop-proxy-candidates: []\nport: 1\n", {}},
      {"#desktop-proxy-candidates: [[1,2]]\n", {}},
      {" # desktop-proxy-candidates: [[1,2]]\n", {}},
      {"# DESKTOP-proxy-candidates: [[1,2]]\n", {}},
      {"port: 1\n# desktop-proxy-candidates: [[1,2]]\n", {}},
      // A cut multi-byte sequence is not white space (and is not read past).
      {std::string("\xF0\xF0\n# desktop-proxy-candidates: [[1,2]]\n"), {}},
      {"\n  \t\r\n\xE3\x80\x80\n# desktop-proxy-candidates: [{\"http\":7890,\"socks5\":7891}]\n", {plain}},
      {"# desktop-proxy-candidates: [[7890,7891,null]]\r\nport: 1", {plain}},
      {"# desktop-proxy-candidates: \t [[7890,7891,9]] \r\t\n", {{7890, 7891, 9}}},
      {"# desktop-proxy-candidates: [{\"http\":1,\"socks5\":2,\"directHttp\":null},[3,4,5],[0,65535]]",
       {{1, 2, std::nullopt}, {3, 4, 5}, {0, 65535, std::nullopt}}},
  };
  for (const auto& c : table) {
    auto r = parse_desktop_proxy_candidates(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.pairs) << c.text;
  }
}

// Columns count from the text after the marker and its space. In "[[70000,1]]" the number ends at
// the seventh character, hence column 7; an error before anything is consumed reports column 0.
TEST(CandidatesTest, MalformedListsAreInvalidConfigWithThePosition) {
  struct Case {
    std::string rest, message;
  };
  const std::vector<Case> table = {
      {"[{\"http\":1,\"socks5\":2,\"other\":3}]",
       "unknown field `other`, expected one of `http`, `socks5`, `directHttp` at line 1 column 29"},
      {"[{\"http\":1,\"http\":2,\"socks5\":3}]", "duplicate field `http` at line 1 column 17"},
      {"[{\"http\":1}]", "missing field `socks5` at line 1 column 11"},
      {"[[70000,1]]", "invalid value: integer `70000`, expected u16 at line 1 column 7"},
      {"[[1]]", "invalid length 1, expected struct ProxyPortPair with 3 elements at line 1 column 4"},
      {"[[1,2,3,4]]", "trailing characters at line 1 column 9"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : table) {
    // The trailing configuration line shows that reading stops at the line end: an empty rest must
    // give EOF, not an error about "port".
    auto r = parse_desktop_proxy_candidates("# desktop-proxy-candidates: " + c.rest + "\nport: 1\n");
    ASSERT_FALSE(r.ok()) << c.rest;
    EXPECT_EQ(r.error().code, RizavErrorCode::kInvalidConfig);
    EXPECT_EQ(r.error().message, c.message) << c.rest;
  }
}

}  // namespace
}  // namespace vx::bridge
