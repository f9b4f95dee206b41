/*
 * Checks lookups of wildcard and exact patterns, first in a set built by hand and then in one that
 * has passed through encode_mrs and decode_mrs.
 */
#include "rule_sets/domain_set.h"

#include <gtest/gtest.h>

namespace vx::rules {
namespace {

// Only reverses, without lowering, so the names looked up must already be in lower case.
std::string reversed(std::string_view name) { return std::string(name.rbegin(), name.rend()); }

TEST(SuccinctDomainSet, WildcardsAndExactNames) {
  // The mixed case of the first pattern shows that the set lowers patterns itself.
  const SuccinctDomainSet set(MrsDomainSet{{"+.Plus.Test", ".dot.test", "*.star.test", "exact.test"}});
  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {
      {"plus.test", true},      {"a.plus.test", true},     {"a.b.plus.test", true},  {"xplus.test", false},
      {"dot.test", false},      {"a.dot.test", true},      {"a.b.dot.test", true},   {"star.test", false},
      {"a.star.test", true},    {"a.b.star.test", false},  {"exact.test", true},     {"a.exact.test", false},
      {"test", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.contains(reversed(c.name)), c.held) << c.name;
}

TEST(SuccinctDomainSet, DecodedSetLooksUpItsOwnNames) {
  // encode_mrs takes the variant, so the result has to be unpacked with std::get before a trie is
  // built.
  auto decoded = decode_mrs(encode_mrs(MrsDomainSet{{"a.test", "+.b.test"}}));
  ASSERT_TRUE(decoded.ok());
  const SuccinctDomainSet set(std::get<MrsDomainSet>(*decoded));
  EXPECT_TRUE(set.contains(reversed("a.test")));
  EXPECT_TRUE(set.contains(reversed("x.b.test")));
  EXPECT_FALSE(set.contains(reversed("x.a.test")));
}

}  // namespace
}  // namespace vx::rules
