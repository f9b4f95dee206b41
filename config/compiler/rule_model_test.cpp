/*
 * Feeds rule lines to the rule model and compares what it builds or refuses with literal text.
 * Single rules are flattened to one string and checked against a table; logical rules and SUB-RULE
 * predicates are then followed further, through the reading of their conditions and the collecting
 * of rule-provider names. A logical rule holds its payload raw, so some faults in its conditions
 * surface only in that second step. The nesting tests generate their payloads and probe both sides
 * of the 1024-level bound, once on a deliberately small stack and once around a payload of several
 * megabytes.
 */
#include "config/compiler/rule_model.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace vx::compiler {
namespace {

// Flattens a parse into one string, so that a table row can state an accepted rule and a refusal
// in the same column. The rule is read only after ok() has been checked.
std::string rule_result(std::string_view type, std::string_view payload, std::string_view target,
                        std::vector<std::string> options = {}) {
  auto r = parse_rule(type, payload, target, options);
  if (!r.ok()) return "refused: " + r.error();
  // The kind is printed as its position in RuleKind, counted from 0: Protocol is 0, Match 19,
  // Logical 24. Adding or moving an enumerator shifts the numbers expected in the table.
  return "kind " + std::to_string(static_cast<int>(r->kind)) + " " + r->payload;
}

TEST(RuleModel, BuildsRules) {
  struct Case {
    // Payloads holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL: "::1\0x/64" is 8 bytes. A literal is split after \xA0 where digits follow, because
    // a hex escape would otherwise take them in.
    std::string type, payload, target;
    std::vector<std::string> options;
    // The expected start of the result, not all of it. A bare "refused: " accepts whatever reason
    // follows, which suits the unclosed regex, and "invalid port: 9999" stands for the
    // twenty-digit port.
    std::string out;
  } cases[] = {
      {"match", "", "DIRECT", {}, "kind 19 "},
      {"DOMAIN", "", "DIRECT", {}, "refused: rule payload is required for DOMAIN"},
      {"IP-CIDR6", "10.0.0.0/8", "DIRECT", {}, "kind 8 10.0.0.0/8"},
      {"IP-CIDR", "2001:db8::/32", "DIRECT", {"no-resolve"}, "kind 8 2001:db8::/32"},
      {"IP-CIDR", "10.0.0.0/33", "DIRECT", {}, "refused: invalid IP address syntax"},
      // The address is the whole text before the "/": a NUL in it is no end.
      {"IP-CIDR", std::string("::1\0x/64", 8), "DIRECT", {}, "refused: invalid IP address syntax"},
      {"SRC-IP-CIDR", std::string("10.0.0.0\0/8", 11), "DIRECT", {}, "refused: invalid IP address syntax"},
      {"DST-PORT", "443", "DIRECT", {}, "kind 11 443"},
      {"DST-PORT", "80 - 90", "DIRECT", {}, "kind 12 80 - 90"},
      {"DST-PORT", "90-80", "DIRECT", {}, "refused: port range start is above its end: 90-80"},
      {"DST-PORT", "+443", "DIRECT", {}, "kind 11 +443"},
      {"DST-PORT", "-1", "DIRECT", {}, "refused: invalid port: "},
      {"SRC-PORT", "65536", "DIRECT", {}, "refused: invalid port: 65536"},
      // A port is read by its value, leading zeros and all.
      {"DST-PORT", "000080", "DIRECT", {}, "kind 11 000080"},
      {"DST-UDP-PORT", "+065535", "DIRECT", {}, "kind 13 +065535"},
      {"DST-PORT", "0000080-00090", "DIRECT", {}, "kind 12 0000080-00090"},
      {"SRC-PORT", "0065536", "DIRECT", {}, "refused: invalid port: 0065536"},
      {"DST-TCP-PORT", "99999999999999999999", "DIRECT", {}, "refused: invalid port: 9999"},
      {"DST-PORT", "+", "DIRECT", {}, "refused: invalid port: +"},
      // Only the two sides of a range are trimmed; a refusal names the side.
      {"DST-PORT", "80\xC2\xA0", "DIRECT", {}, "refused: invalid port: 80\xC2\xA0"},
      {"DST-PORT", " 80", "DIRECT", {}, "refused: invalid port:  80"},
      {"DST-PORT", "80\xC2\xA0-\xC2\xA0" "90", "DIRECT", {}, "kind 12 80\xC2\xA0-\xC2\xA0" "90"},
      {"DST-PORT", "80 - x", "DIRECT", {}, "refused: invalid port: x"},
      {"IN-PORT", "80/9x-90", "DIRECT", {}, "refused: invalid port: 9x"},
      {"NETWORK", "udp", "DIRECT", {}, "kind 20 udp"},
      {"NETWORK", "Udp", "DIRECT", {}, "refused: unsupported network: Udp"},
      {"PROTOCOL", "ssh", "DIRECT", {}, "refused: PROTOCOL requires the REJECT target and cannot be used as a predicate"},
      {"PROTOCOL", "ssh", "REJECT", {}, "kind 0 ssh"},
      {"PROTOCOL", "ssh", "reject", {}, "refused: PROTOCOL requires the REJECT target"},
      {"PROTOCOL", "ftp", "REJECT", {}, "refused: unsupported payload protocol: ftp"},
      {"DOMAIN-REGEX", "(^|\\.)example\\.test$", "DIRECT", {}, "kind 4 example.test"},
      {"DOMAIN-REGEX", "(^|\\.)ex.ample$", "DIRECT", {}, "kind 3 (^|\\.)ex.ample$"},
      {"DOMAIN-REGEX", "(", "DIRECT", {}, "refused: "},
      {"DOMAIN", "a.test", "DIRECT", {"no-resolve"}, "refused: rule option no-resolve is not supported by DOMAIN"},
      {"GEOIP", "cn", "DIRECT", {"no-resolve"}, "kind 6 CN"},
      {"SRC-IP-CIDR", "1.2.3.4/32", "DIRECT", {"no-resolve"}, "kind 9 1.2.3.4/32"},
      {"RULE-SET", "ads", "REJECT", {"no-resolve"}, "kind 17 ads"},
      {"GEOIP", "cn", "DIRECT", {"No-Resolve"}, "refused: unsupported rule option: No-Resolve"},
      {"DOMAIN", "a", "DIRECT", {"interface="}, "refused: rule option interface= needs an interface name"},
      {"DOMAIN", "a", "PASS-RULE", {"interface=eth0"}, "refused: rule option interface= cannot be used with DOMAIN"},
      {"DOMAIN", "a", "DIRECT", {"interface=eth0"}, "kind 1 a"},
      {"IN-TYPE", "socks/SOCKS5/http", "DIRECT", {}, "kind 23 socks/SOCKS5/http"},
      {"IN-TYPE", "socks/ftp", "DIRECT", {}, "refused: unsupported inbound type: FTP"},
      {"IN-PORT", "80-90/443", "DIRECT", {}, "kind 22 80-90/443"},
      {"IN-NAME", "a//b", "DIRECT", {}, "refused: IN-NAME holds an empty inbound name"},
      {"SUB-RULE", "(MATCH)", "t", {}, "refused: rule condition requires a type and payload"},
      {"SUB-RULE", "(AND,((MATCH,x)))", "t", {}, "refused: MATCH cannot be used as a SUB-RULE predicate"},
      {"SUB-RULE", "(NETWORK,udp)", "", {}, "refused: SUB-RULE requires a predicate and a target table"},
      {"SUB-RULE", "(NETWORK,udp) x", "t", {}, "refused: expected one parenthesized rule condition"},
      {"NOT", "((DOMAIN,a),(DOMAIN,b))", "DIRECT", {}, "kind 24 ((DOMAIN,a),(DOMAIN,b))"},
      {"FOO", "x", "DIRECT", {}, "refused: unsupported rule type: FOO"},
  };
  for (const auto& c : cases) {
    std::string out = rule_result(c.type, c.payload, c.target, c.options);
    // Cutting the result to the expected length makes this a prefix match; a result shorter than
    // expected stays whole and fails the comparison.
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.type << "," << c.payload;
  }
  auto in_type = parse_rule("IN-TYPE", "socks/SOCKS5/http", "DIRECT", {});
  // Three parts give two names: socks and SOCKS5 both become SOCKS, which is held once, and http
  // is upper-cased. The payload keeps its written form, as the table row for this input shows.
  EXPECT_EQ(in_type->names, (std::vector<std::string>{"SOCKS", "HTTP"}));
}

TEST(RuleModel, ConditionsAndRuleSetNames) {
  EXPECT_EQ(parse_rule_condition("DOMAIN,a.test,interface=x").error(),
            "rule option `interface=` cannot be used on a predicate");
  auto and_rule = parse_rule("AND", "((RULE-SET,a),(OR,((RULE-SET,b),(NETWORK,udp))))", "DIRECT", {});
  ASSERT_TRUE(and_rule.ok());
  // The names come in written order, with the one from the nested OR after the one beside it;
  // NETWORK adds none.
  EXPECT_EQ(collect_rule_set_names(and_rule.value()).value(), (std::vector<std::string>{"a", "b"}));
  auto spaced = parse_rule("AND", "((DOMAIN,a) (NETWORK,udp))", "DIRECT", {});
  // A space between two conditions separates them just as a comma does.
  EXPECT_EQ(logical_conditions(spaced.value())->size(), 2u);
  auto not_rule = parse_rule("NOT", "((DOMAIN,a),(DOMAIN,b))", "DIRECT", {});
  // parse_rule accepts a NOT with two conditions, as the table shows; the count is checked when
  // the conditions are read.
  EXPECT_EQ(collect_rule_set_names(not_rule.value()).error(), "NOT needs exactly one condition");
  auto bad_item = parse_rule("AND", "((DOMAIN,a),x)", "DIRECT", {});
  EXPECT_EQ(collect_rule_set_names(bad_item.value()).error(),
            "expected a parenthesized condition at 11 in: ((DOMAIN,a),x)");
  auto wide_item = parse_rule("AND", "((DOMAIN,\xC3\xA9.test),x)", "DIRECT", {});
  // The position counts characters, not bytes. Replacing "a" with "é.test" adds five characters
  // but six bytes, and the reported position moves from 11 to 16.
  EXPECT_EQ(collect_rule_set_names(wide_item.value()).error(),
            "expected a parenthesized condition at 16 in: ((DOMAIN,\xC3\xA9.test),x)");
  auto sub = parse_rule("SUB-RULE", "(RULE-SET,inner)", "t", {});
  // A SUB-RULE contributes the names in its predicate; its target table "t" is not among them.
  EXPECT_EQ(collect_rule_set_names(sub.value()).value(), (std::vector<std::string>{"inner"}));
  // A GEOSITE payload may itself hold commas, so the fields after it are told apart by content:
  // the trailing no-resolve is taken as an option and refused, while the "x" below stays in the
  // payload.
  auto geosite = parse_rule_condition("GEOSITE,cn@ads,x,no-resolve");
  ASSERT_FALSE(geosite.ok());
  EXPECT_EQ(geosite.error(), "rule option no-resolve is not supported by GEOSITE");
  auto geosite_ok = parse_rule_condition("GEOSITE,cn@ads,x");
  EXPECT_EQ(geosite_ok->payload, "cn@ads,x");
}

// `ands` logical rules, each the one condition of the one around it, about
// `innermost`: "(AND,((AND,(" ... "))))".
std::string and_chain(std::size_t ands, std::string_view innermost) {
  // With two levels around "(X)" the result is "(AND,((AND,((X)))))"; with none it is the
  // innermost text unchanged. Each level adds two opening parentheses, one for the rule and one
  // for its condition list, hence the two closing ones.
  std::string text;
  for (std::size_t i = 0; i < ands; ++i) text += "(AND,(";
  text += innermost;
  for (std::size_t i = 0; i < ands; ++i) text += "))";
  return text;
}

// Runs `work` on a thread of a 256 KiB stack, far below any worker's.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only, so the calling test goes on without `work`
  // having run to completion.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes.
  // The const cast away to pass `work` as void* is put back here before the call.
  auto run = [](void* w) -> void* {
    (*static_cast<const std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  // Joining before the return keeps `work`, and whatever it captured by reference, alive for as
  // long as the thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Conditions nest 1024 levels, the top-level rule being level 0 and a
// SUB-RULE's predicate level 1; the next level is refused with the depth
// named. The walks keep no stack per level: a thread of a small stack reads
// the deepest rule, under the sanitizers too.
TEST(RuleModel, ConditionsNest1024Levels) {
  const std::string refused = "refused: rule conditions are nested deeper than 1024 levels";
  struct Case {
    std::string name;
    // A logical payload is a list, so the chain gets an extra pair of parentheses and its
    // outermost AND is at level 1. A SUB-RULE payload is the predicate itself, so the chain is
    // passed bare and also starts at level 1. In both, a chain of 1023 puts its innermost
    // condition at level 1024, the last one allowed.
    std::string type, payload, target;
    std::string out;  // the rule-provider names, or the refusal
  } cases[] = {
      {"AND 31 deep", "AND", "(" + and_chain(30, "(RULE-SET,x)") + ")", "DIRECT", "x;"},
      {"AND 1024 deep", "AND", "(" + and_chain(1023, "(RULE-SET,x)") + ")", "DIRECT", "x;"},
      {"AND 1025 deep", "AND", "(" + and_chain(1024, "(RULE-SET,x)") + ")", "DIRECT", refused},
      {"AND 5000 deep", "AND", "(" + and_chain(4999, "(RULE-SET,x)") + ")", "DIRECT", refused},
      {"names in order at depth", "OR", "(" + and_chain(1023, "(RULE-SET,x)") + ",(RULE-SET,y))", "DIRECT", "x;y;"},
      {"predicate of 31 levels", "SUB-RULE", and_chain(30, "(RULE-SET,x)"), "t", "x;"},
      {"predicate of 1024 levels", "SUB-RULE", and_chain(1023, "(RULE-SET,x)"), "t", "x;"},
      {"predicate of 1025 levels", "SUB-RULE", and_chain(1024, "(RULE-SET,x)"), "t", refused},
      {"MATCH 1024 levels down", "SUB-RULE", and_chain(1023, "(MATCH,x)"), "t",
       "refused: MATCH cannot be used as a SUB-RULE predicate"},
  };
  on_small_stack([&] {
    for (const auto& c : cases) {
      std::string out;
      auto rule = parse_rule(c.type, c.payload, c.target, {});
      // A refusal counts the same whether it comes from parsing or from collecting the names, so a
      // row does not fix which step reports it.
      if (rule.ok()) {
        auto names = collect_rule_set_names(rule.value());
        if (names.ok()) {
          for (const auto& name : names.value()) out += name + ";";
        } else {
          out = "refused: " + names.error();
        }
      } else {
        out = "refused: " + rule.error();
      }
      // The whole string is compared here, unlike the prefix match of the table above, so a
      // missing, extra or misplaced name fails.
      EXPECT_EQ(out, c.out) << c.name;
    }
    // The predicate parser is also called directly, to show that it keeps the bound itself,
    // without parse_rule around it.
    EXPECT_EQ(parse_sub_rule_predicate(and_chain(1023, "(DOMAIN,a)")).ok(), true);
    EXPECT_EQ("refused: " + parse_sub_rule_predicate(and_chain(1024, "(DOMAIN,a)")).error(), refused);
  });
}

// A rule of 1024 levels around a payload of 4 MiB is read, each level cut
// into its fields without reading again the levels below it. In the second
// rule a pattern beside each level leaves the field cutter inside it past its
// ")" (a "{" that nothing closes), so the levels below are met in the
// cutter's pattern state too.
TEST(RuleModel, DeepRuleAroundALargePayloadIsRead) {
  // 4u << 20 is 4,194,304 bytes. Reading them again at each of 1024 levels would come to about 4
  // GiB.
  const std::string large = "(DOMAIN," + std::string(4u << 20, 'a') + ")";
  std::string braced;
  // The pattern condition is complete and followed by a space, the separator before the next
  // level. Only the rule and its list stay open, which the "))" added below closes once per level.
  for (std::size_t i = 0; i < 1023; ++i) braced += "(AND,((DOMAIN-REGEX,{) ";
  braced += "(RULE-SET,x)," + large;
  for (std::size_t i = 0; i < 1023; ++i) braced += "))";
  for (const std::string& chain : {and_chain(1023, "(RULE-SET,x)," + large), braced}) {
    // The same chain is tried both ways, wrapped as the condition list of an AND and bare as a
    // SUB-RULE predicate, with its innermost conditions at level 1024 in either case.
    for (auto rule : {parse_rule("AND", "(" + chain + ")", "DIRECT", {}), parse_rule("SUB-RULE", chain, "t", {})}) {
      // An error can quote the payload it refuses, so the message is cut to 200 bytes to keep
      // megabytes out of the test log.
      ASSERT_TRUE(rule.ok()) << rule.error().substr(0, 200);
      auto names = collect_rule_set_names(rule.value());
      ASSERT_TRUE(names.ok()) << names.error().substr(0, 200);
      EXPECT_EQ(names.value(), (std::vector<std::string>{"x"}));
    }
  }
}

}  // namespace
}  // namespace vx::compiler
