/*
 * Exercises the rule-set reader from the outside, from cutting a single rule line up to judging a
 * whole downloaded payload. Small builders produce raw MRS bytes, zstd frames and deeply nested
 * logical rules, and table-driven tests feed these and literal texts to the reader, comparing
 * counts, failure kinds and words. Refusal cases are mostly made by damaging one byte or one line
 * of input that would otherwise read well, so that a single cause explains the expected kind. The
 * zstd cases run the `zstd` command-line tool, which must be on the PATH.
 */
#include "rule_sets/rule_set.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "rule_sets/rule_fields.h"
#include "testing/peers/peers.h"

namespace vx::rules {
namespace {

using Fields = std::vector<std::string>;

// A comma separates fields only outside parentheses and, within a regex pattern, outside its
// groups, braces and bracket classes. In `[\],]x` the escaped bracket does not end the class, so
// the comma after it stays in the pattern. Spaces around a field are dropped, and empty fields are
// kept: an empty line gives one empty field, and `a,,b` gives three.
TEST(SplitRuleFields, CutsOutsideParenthesesAndRegexGroups) {
  struct Case {
    std::string line;
    Fields fields;
  };
  const Case cases[] = {
      {"", {""}},
      {"MATCH", {"MATCH"}},
      {" DOMAIN , example.test , DIRECT ", {"DOMAIN", "example.test", "DIRECT"}},
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),Proxy", {"AND", "((DOMAIN,a.test),(NETWORK,udp))", "Proxy"}},
      {"DOMAIN-REGEX,^a{1,3}[,]b(c|,d)$,DIRECT", {"DOMAIN-REGEX", "^a{1,3}[,]b(c|,d)$", "DIRECT"}},
      {"domain-regex,[\\],]x,Proxy", {"domain-regex", "[\\],]x", "Proxy"}},
      {"AND,((DOMAIN-REGEX,^(a|b)[)]$),(NETWORK,tcp)),Proxy",
       {"AND", "((DOMAIN-REGEX,^(a|b)[)]$),(NETWORK,tcp))", "Proxy"}},
      // Only a field that opens the line or a parenthesis starts a pattern.
      {"DOMAIN,domain-regex,x{1,2}", {"DOMAIN", "domain-regex", "x{1", "2}"}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_rule_fields(c.line), c.fields) << c.line;
}

// The text must open with a parenthesis; `inner` excludes the matching pair and `rest` is what
// follows, its leading space kept. A missing opener, a missing closer and empty text all give no
// value.
TEST(ParseParenthesizedRule, FindsTheMatchingParenthesis) {
  auto inner = parse_parenthesized_rule("((a),(b)) rest");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->inner, "(a),(b)");
  EXPECT_EQ(inner->rest, " rest");
  EXPECT_FALSE(parse_parenthesized_rule("(a").has_value());
  EXPECT_FALSE(parse_parenthesized_rule("a)").has_value());
  EXPECT_FALSE(parse_parenthesized_rule("").has_value());
}

// The nested text answers as the cutter and the matcher do on every view of
// it: each text holds logical conditions the cutter steps over, in both of
// its states, and ones it must read byte by byte (a ")" at depth 0 inside, a
// pattern left open at the ")", an escape taking the ")", brackets open at
// the "(", no ")" at all).
TEST(NestedRuleText, AnswersAsTheCutterAndTheMatcher) {
  const std::string texts[] = {
      "AND,((AND,((DOMAIN,a),(NETWORK,udp))),(DOMAIN,b)),x",
      "x,(AND,((DOMAIN-REGEX,{) (AND,((DOMAIN,a))))),y",
      "(and , ((DOMAIN-REGEX,a\\)),(OR,((DOMAIN-REGEX,[]({\\)]) (NOT,((RULE-SET,x))))))),z",
      "(OR,(x))) ,(AND,(y)",
      "domain-regex,(AND,(a,b)),(NOT,([)])),(Or ,(c))",
      "(AND,((DOMAIN-REGEX,x\\)),b),(AND,(DOMAIN-REGEX,a\\",
      "((DOMAIN-REGEX,[(AND,(a))]),(AND,((DOMAIN-REGEX,(a)),(NOT,(b)))))",
  };
  for (const std::string& text : texts) {
    NestedRuleText nested(text, 64);
    const std::string_view all = text;
    // Every half-open range is tried, empty ones included. A text of n bytes has (n+1)(n+2)/2 of
    // them, so the first text, 51 bytes long, gives 1378 views. Keep new texts short, since the
    // count grows with the square of the length.
    for (std::size_t from = 0; from <= text.size(); ++from) {
      for (std::size_t to = from; to <= text.size(); ++to) {
        const std::string_view view = all.substr(from, to - from);
        EXPECT_EQ(nested.fields(view), split_rule_field_views(view)) << text << " [" << from << ", " << to << ")";
        auto mine = nested.parenthesized(view);
        auto plain = parse_parenthesized_rule(view);
        // Stops the test at the first disagreement, because the block below dereferences `plain`
        // on the strength of `mine` alone.
        ASSERT_EQ(mine.has_value(), plain.has_value()) << text << " [" << from << ", " << to << ")";
        if (mine) {
          // Compares addresses, not characters: the same text can occur at several places, and
          // equal content from the wrong place must not pass.
          EXPECT_EQ(mine->inner.data(), plain->inner.data());
          EXPECT_EQ(mine->inner.size(), plain->inner.size());
          EXPECT_EQ(mine->rest.size(), plain->rest.size());
        }
      }
    }
  }
}

// Returns the bytes as one zstd frame, passing them through files in a temporary folder that lives
// until the result has been read. The checks are EXPECT because ASSERT returns without a value and
// so cannot be used in a function that returns a string; a failed run is therefore recorded and
// the caller still continues.
std::string zstd_compress(const std::string& bytes) {
  vx::testing::TempDir dir("vx-rules-zstd");
  const auto in = dir.path() / "in";
  EXPECT_TRUE(vx::testing::write_text_file(in, bytes).ok());
  const std::string command = "zstd -q -f -o '" + (dir.path() / "out").string() + "' '" + in.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(dir.path() / "out", std::ios::binary);
  std::stringstream out;
  out << file.rdbuf();
  return out.str();
}

std::string mrs_domains(std::vector<std::string> patterns) { return encode_mrs(MrsDomainSet{std::move(patterns)}); }

// A classical rule inside `levels` logical rules, one operand each.
std::string nested_and_rule(int levels) {
  std::string rule = "DOMAIN,a.test";
  // Each turn wraps the whole rule so far: one level gives `AND,((DOMAIN,a.test))`, two give
  // `AND,((AND,((DOMAIN,a.test))))`. The newline is added only after the loop, so the result
  // counts as one entry at any depth.
  for (int i = 0; i < levels; ++i) rule = "AND,((" + rule + "))";
  return rule + "\n";
}

std::string mrs_ranges() {
  return encode_mrs(MrsIpRangeSet{{IpRange{4, std::string("\x0a\0\0\0", 4), std::string("\x0a\xff\xff\xff", 4)}}});
}

TEST(ParseDownloadedRuleSet, DetectsFormatBehaviourAndCount) {
  struct Case {
    const char* name;
    std::string content;
    RuleFormat format;
    RuleBehavior behavior;
    std::uint64_t count;
  };
  // Comments, blank lines and a carriage return before the newline add nothing to the count, and
  // an address without a prefix length counts as an address range. Depth 1024 is the deepest
  // nesting accepted; the refusal table below holds its counterpart at 1025.
  const Case cases[] = {
      {"domain text", "# comment\n+.example.test\r\n\n// other\nexample.org\n", RuleFormat::kText,
       RuleBehavior::kDomain, 2},
      {"cidr text", "10.0.0.0/8\n2001:db8::/32\n192.0.2.1\n", RuleFormat::kText, RuleBehavior::kIpcidr, 3},
      {"classical text", "DOMAIN-SUFFIX,example.test\nIP-CIDR,10.0.0.0/8,no-resolve\nAND,((NETWORK,udp),(DST-PORT,53))\n",
       RuleFormat::kText, RuleBehavior::kClassical, 3},
      {"logical rules nested 1024 deep", nested_and_rule(1024), RuleFormat::kText, RuleBehavior::kClassical, 1},
      {"yaml domains", "payload:\n  - '+.example.test'\n  - example.org\n", RuleFormat::kYaml, RuleBehavior::kDomain, 2},
      {"yaml after a document start", "---\npayload:\n  - DOMAIN,a.test\n", RuleFormat::kYaml,
       RuleBehavior::kClassical, 1},
      {"raw mrs domains", mrs_domains({"+.a.test", "b.test"}), RuleFormat::kMrs, RuleBehavior::kDomain, 2},
      {"zstd mrs domains", zstd_compress(mrs_domains({"a.test", "b.test", "c.test"})), RuleFormat::kMrs,
       RuleBehavior::kDomain, 3},
      {"zstd mrs ranges", zstd_compress(mrs_ranges()), RuleFormat::kMrs, RuleBehavior::kIpcidr, 1},
  };
  for (const auto& c : cases) {
    auto summary = parse_downloaded_rule_set(c.content);
    ASSERT_TRUE(summary.ok()) << c.name << ": " << (summary.ok() ? "" : summary.error().message);
    EXPECT_EQ(*summary, (RuleSetSummary{c.format, c.behavior, c.count})) << c.name;
  }
}

TEST(ParseDownloadedRuleSet, RefusesWithTheReadersKind) {
  std::string truncated = mrs_domains({"a.test", "b.test"});
  // The last pattern's length prefix now promises one byte more than the data holds.
  truncated.pop_back();
  std::string wrong_count = mrs_domains({"a.test"});
  // The count's eight bytes follow the four magic bytes and the behaviour byte, so they fill
  // offsets 5 to 12. The set now claims 127 rules while carrying one.
  wrong_count[12] = '\x7f';  // the count's low byte
  std::string classical_mrs = mrs_domains({"a.test"});
  // Offset 4 is the behaviour byte. A value other than 0 or 1 is expected to be reported as
  // unsupported, not as a syntax error, although the rest is well formed.
  classical_mrs[4] = '\x02';
  struct Case {
    const char* name;
    std::string content;
    RuleSetFailureKind kind;
  };
  // The kind tells apart content that is not a rule set (an HTML page, a zstd frame around plain
  // text) from content recognised but broken (a corrupt frame, an MRS header with another fourth
  // byte). Content that reads well but holds no rules is empty, not a syntax error. The last case
  // is exactly one byte over the limit.
  const Case cases[] = {
      {"empty", "", RuleSetFailureKind::kEmpty},
      {"blank", " \n\n", RuleSetFailureKind::kEmpty},
      {"only comments", "# a\n// b\n", RuleSetFailureKind::kEmpty},
      {"not UTF-8", "example.test\n\xff\xfe\n", RuleSetFailureKind::kEncoding},
      {"html page", "<!DOCTYPE html><html></html>", RuleSetFailureKind::kUnsupported},
      {"mixed behaviours", "example.test\n10.0.0.0/8\n", RuleSetFailureKind::kSyntax},
      {"bad cidr", "10.0.0.0/8\n10.0.0.0/33\n", RuleSetFailureKind::kSyntax},
      {"unknown rule type", "DOMAIN,a.test\nFOO,bar\n", RuleSetFailureKind::kSyntax},
      {"bad port", "DST-PORT,99999\n", RuleSetFailureKind::kSyntax},
      {"logical rules nested past 1024", nested_and_rule(1025), RuleSetFailureKind::kSyntax},
      {"NOT with two operands", "NOT,((DOMAIN,a),(DOMAIN,b))\n", RuleSetFailureKind::kSyntax},
      {"yaml entry not text", "payload:\n  - a.test\n  - {x: 1}\n", RuleSetFailureKind::kSyntax},
      {"yaml without payload", "payload: ~\n", RuleSetFailureKind::kEmpty},
      {"yaml payload not a list", "payload: 3\n", RuleSetFailureKind::kSyntax},
      {"truncated mrs", truncated, RuleSetFailureKind::kSyntax},
      {"mrs count beyond the data", wrong_count, RuleSetFailureKind::kSyntax},
      {"mrs of another behaviour", classical_mrs, RuleSetFailureKind::kUnsupported},
      {"mrs version 2", std::string("MRS\x02", 4) + "xxxx", RuleSetFailureKind::kSyntax},
      {"zstd frame of other content", zstd_compress("just text"), RuleSetFailureKind::kUnsupported},
      {"corrupt zstd frame", std::string("\x28\xB5\x2F\xFD", 4) + "garbage", RuleSetFailureKind::kSyntax},
      {"empty mrs", mrs_domains({}), RuleSetFailureKind::kEmpty},
      {"over 64 MiB", std::string(kMaxRuleSetBytes + 1, 'a'), RuleSetFailureKind::kSizeLimit},
  };
  for (const auto& c : cases) {
    auto summary = parse_downloaded_rule_set(c.content);
    ASSERT_FALSE(summary.ok()) << c.name;
    // `kind` is optional, so a failure that carries none also fails this comparison.
    EXPECT_EQ(summary.error().kind, c.kind) << c.name;
  }
}

TEST(ParseDownloadedRuleSet, ZstdBombStopsAtTheLimit) {
  // 80 MiB of zeros compresses to a few kilobytes.
  const std::string bomb = zstd_compress(std::string("MRS\x01", 4) + std::string(80u << 20, '\0'));
  // Keeps the test meaningful: the compressed input is far below the 64 MiB limit, so the size
  // failure expected below can only come from the decompressed size.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto summary = parse_downloaded_rule_set(bomb);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().kind, RuleSetFailureKind::kSizeLimit);
}

TEST(ParseRuleSetText, NamesTheFirstOffendingEntryByAFixedWord) {
  struct Case {
    std::string content;
    std::string word;
  };
  // A known type keyword comes back in upper case whatever its case in the content, while an
  // unknown one such as `SECRET-WORD` is replaced by `INVALID` so that it is not echoed. YAML
  // entries that are not text are named by their node type. Content with no offending entry gives
  // `INVALID` too, and a rule nested too deeply is named by its outermost keyword.
  const Case cases[] = {
      {"", "INVALID"},
      {"\xff", "INVALID"},
      {"DOMAIN,a.test\nip-cidr,300.0.0.0/8\nDOMAIN,b\n", "IP-CIDR"},
      {"DOMAIN,a.test\nSECRET-WORD,b\n", "INVALID"},
      {"a.test\n10.0.0.0/8\n", "INVALID"},
      {"payload:\n  - a.test\n  - [1]\n", "sequence"},
      {"payload:\n  - a.test\n  - 12\n", "integer"},
      {"payload:\n  - DOMAIN,a\n  - DST-PORT,x\n", "DST-PORT"},
      {"payload:\n  - \"+.a\"\n  - b.test\n  - 1$1\n", "INVALID"},
      {"a.test\nb.test\n", "INVALID"},
      {"DOMAIN,a.test\n" + nested_and_rule(1025), "AND"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rule_set_text(c.content), c.word) << c.content;
}

TEST(CheckRuleSetResource, DigestThenContentThenExpectation) {
  const std::string content = "DOMAIN,a.test\nDOMAIN,b.test\n";
  const std::string digest = sha256_hex(content);
  auto count = check_rule_set_resource(content, RuleFormat::kText, RuleBehavior::kClassical, digest);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);

  auto malformed = check_rule_set_resource(content, RuleFormat::kText, RuleBehavior::kClassical, "ABC");
  ASSERT_FALSE(malformed.ok());
  // A malformed digest is a fault of the argument, not of the content, so the failure has no kind.
  EXPECT_EQ(malformed.error(), (RuleSetFailure{std::nullopt, "Invalid resource SHA-256"}));
  // The right length but upper-case hex: the digest must be written in lower case, and a failure
  // to do so is not reported as a mismatch.
  auto upper = check_rule_set_resource(content, RuleFormat::kText, RuleBehavior::kClassical,
                                       std::string(64, 'A'));
  EXPECT_EQ(upper.error().message, "Invalid resource SHA-256");
  auto other_digest = check_rule_set_resource(content, RuleFormat::kText, RuleBehavior::kClassical,
                                              sha256_hex("other"));
  EXPECT_EQ(other_digest.error().kind, RuleSetFailureKind::kIntegrity);
  // The digest matches here, so the integrity failure comes from the expected format alone; the
  // next check does the same for the behaviour.
  auto other_format = check_rule_set_resource(content, RuleFormat::kYaml, RuleBehavior::kClassical, digest);
  EXPECT_EQ(other_format.error().kind, RuleSetFailureKind::kIntegrity);
  auto other_behavior = check_rule_set_resource(content, RuleFormat::kText, RuleBehavior::kDomain, digest);
  EXPECT_EQ(other_behavior.error().kind, RuleSetFailureKind::kIntegrity);
  // Hashed with its own digest, so the content passes the integrity check and its syntax failure
  // reaches the caller unchanged.
  const std::string bad = "DOMAIN,a\nBAD,b\n";
  auto unreadable = check_rule_set_resource(bad, RuleFormat::kText, RuleBehavior::kClassical, sha256_hex(bad));
  EXPECT_EQ(unreadable.error().kind, RuleSetFailureKind::kSyntax);
}

// The domain set goes in compressed and the range set raw, so both ways into the decoder are
// covered.
TEST(DecodeMrs, RoundTripsBothSetKinds) {
  auto domains = decode_mrs(zstd_compress(mrs_domains({"+.a.test", "*.b.test"})));
  ASSERT_TRUE(domains.ok());
  EXPECT_EQ(std::get<MrsDomainSet>(*domains).patterns, (std::vector<std::string>{"+.a.test", "*.b.test"}));
  auto ranges = decode_mrs(mrs_ranges());
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(std::get<MrsIpRangeSet>(*ranges).ranges.size(), 1u);
  std::string reversed = mrs_ranges();
  std::swap(reversed[reversed.size() - 7], reversed[reversed.size() - 3]);  // first > last
  EXPECT_FALSE(decode_mrs(reversed).ok());
}

}  // namespace
}  // namespace vx::rules
