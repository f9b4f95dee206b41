#include "config/compiler/acl.h"

#include <gtest/gtest.h>

#include "config/compiler/acl_checks.h"
#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

std::string compiled(std::string_view line) {
  auto r = compile_acl_line(line, 7);
  if (!r.ok()) return "refused: " + r.error().message;
  const char* kinds[] = {"exact", "suffix", "pattern", "ip", "geoip", "geosite", "process"};
  std::string out = std::string(kinds[static_cast<int>(r->kind)]) + " ";
  if (r->kind == AclEntryKind::IpRange) out += std::to_string(r->family) + " ";
  return out + r->text;
}

TEST(AclLine, Compiles) {
  struct Case {
    std::string line;
    std::string out;
  } cases[] = {
      {"GeoSite:Google", "geosite google"},
      {"geoip: CN ", "geoip cn"},
      {"geoip:!cn", "refused: ACL line 7: negated geoip entries are not supported"},
      {"geosite:", "refused: ACL line 7: a geosite name is required"},
      {"process-name:", "refused: ACL line 7: a process name is required"},
      {"Process-Name:Foo.EXE", "process Foo.EXE"},
      {"process-name:a,REJECT", "refused: ACL line 7: a process name cannot hold a comma"},
      {"||Example.TEST.", "suffix example.test"},
      {"|Exact.test", "exact exact.test"},
      {"|a..b", "refused: ACL line 7: invalid domain after |"},
      {"||", "refused: ACL line 7: invalid domain after ||"},
      {"1.2.3.4", "ip 4 1.2.3.4/32"},
      {"10.0.0.0/+8", "ip 4 10.0.0.0/8"},
      // A prefix is an 8-bit decimal: leading zeros count for nothing.
      {"10.0.0.0/08", "ip 4 10.0.0.0/8"},
      {"10.0.0.0/0008", "ip 4 10.0.0.0/8"},
      {"10.0.0.0/+0000000032", "ip 4 10.0.0.0/32"},
      {"10.0.0.0/000", "ip 4 10.0.0.0/0"},
      {"2001:db8::/000128", "ip 6 2001:db8::/128"},
      {"10.0.0.0/0033", "refused: ACL line 7: invalid address or network"},
      {"2001:db8::/0129", "refused: ACL line 7: invalid address or network"},
      {"10.0.0.0/0256", "refused: ACL line 7: invalid address or network"},
      {"10.0.0.0/", "refused: ACL line 7: invalid address or network"},
      {"10.0.0.0/+", "refused: ACL line 7: invalid address or network"},
      {"10.0.0.0/++8", "refused: ACL line 7: invalid address or network"},
      {"10.0.0.0/-8", "refused: ACL line 7: invalid address or network"},
      {"01.2.3.4", "refused: ACL line 7: invalid address or network"},
      {"256.1.1.1", "refused: ACL line 7: invalid address or network"},
      {"1.2.3.4/33", "refused: ACL line 7: invalid address or network"},
      {"2001:DB8::/32", "ip 6 2001:DB8::/32"},
      {"::1", "ip 6 ::1/128"},
      {"::ffff:1.2.3.4", "refused: ACL line 7: invalid address or network"},
      {"example.test", "pattern example.test"},
      {"(^|\\.)Example\\.test$", "suffix example.test"},
      {"foo\\-bar", "pattern foo-bar"},
      {"[a\\-z]", "pattern [a\\-z]"},
      // A "]" first in a bracket expression is a member: the expression and
      // its escape go on; the escape after it is outside.
      {"[]\\-x]\\-y", "pattern []\\-x]-y"},
      {"[^]\\-x]\\-y", "pattern [^]\\-x]-y"},
      {"[a[b]\\-]\\-", "pattern [a[b]\\-]-"},
      {"a,b", "refused: ACL line 7: a comma outside parentheses is not allowed"},
      {"(a,b)", "pattern (a,b)"},
      {"caf\xc3\xa9", "refused: ACL line 7: only ASCII text is accepted"},
      {"(", "refused: ACL line 7: invalid regular expression"},
  };
  for (const auto& c : cases) {
    std::string out = compiled(c.line);
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.line;
  }
}

TEST(AclDocument, ReadsSectionsAndModes) {
  auto doc = read_acl_document("# c\n[bypass_all]\n\n[PROXY_LIST]\n||a.test\r\n[reject_list]\ngeoip:cn\n[bypass_list]\n1.1.1.1");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  ASSERT_EQ(doc->sections.size(), 3u);
  EXPECT_EQ(doc->mode, RuleAction::Direct);
  CompiledAcl acl = compile_acl_document(doc.value());
  EXPECT_EQ(acl.final_action, RuleAction::Direct);
  ASSERT_EQ(acl.rules.size(), 3u);
  EXPECT_EQ(acl.rules[0].action, RuleAction::Proxy);
  EXPECT_EQ(acl.rules[1].kind, AclRuleKind::GeoIp);
  EXPECT_EQ(acl.rules[2].value, "1.1.1.1/32");

  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {" \n\t", "ACL file is empty or invalid"},
      {"[reject_all]\nexample.test", "ACL line 2: a rule comes before any list section"},
      {"[proxy_list]\na\n[inbound_block_list]", "ACL line 3: this section is not supported"},
      {"[nope]", "ACL line 1: unknown section header"},
      {"[proxy_list]\n\n#x\nbad/path", "ACL line 4: invalid address or network"},
  };
  for (const auto& c : cases) {
    auto r = read_acl_document(c.text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message, c.message) << c.text;
  }
  auto comments = read_acl_document("# only\n# comments");
  ASSERT_TRUE(comments.ok());
  EXPECT_TRUE(comments->sections.empty());
}

// The compiled ACL reaches the rules section; the companion rules and the
// final target follow the document.
TEST(AclDocument, FeedsTheRulesSection) {
  auto acl = compile_acl_text(sanitize_acl_text("[proxy_all]\n[bypass_list]\nexample.cn\n192.168.0.0/16\n"));
  ASSERT_TRUE(acl.ok());
  auto rules = write_rules_section(acl.value(), "rule", false, {}, {}, {}, {}, {});
  ASSERT_TRUE(rules.ok());
  std::vector<std::string> tail(rules->end() - 4, rules->end());
  EXPECT_EQ(tail, (std::vector<std::string>{"DOMAIN-SUFFIX,example.cn,DIRECT", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                                            "IP-CIDR6,0:0:0:0:0:ffff:c0a8:0/112,DIRECT,no-resolve", "MATCH,PROXY"}));
}

TEST(AclSanitiser, RewritesLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.test", "(^|\\.)example\\.test$"},
      {"a.b-c.example", "(^|\\.)a\\.b-c\\.example$"},
      {"localhost", "localhost"},
      {"-bad.test", "-bad.test"},
      {"example.test/path", "example.test/path"},
      {"1.2.3.4", "1.2.3.4"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"1.2.3.4.5", "(^|\\.)1\\.2\\.3\\.4\\.5$"},
      {"(^|.)example\\.test$", "(^|\\.)example\\.test$"},
      {"|example.test", "|example.test"},
      {"x||example.test", "x||example.test"},
      {"GEOSITE:cn", "GEOSITE:cn"},
      {"  [Proxy_List]  ", "[Proxy_List]"},
      {"::FFFF:0:0:0:0/1\n ::ffff:128:0:0:0/1 \n::ffff:0:0:0:0/2", "::ffff:0:0:0:0/2"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"", ""},
      {"process-name:app.exe", "process-name:app.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_acl_text(c.in), c.out) << c.in;
}

// python's re runs the same two patterns over the same lines.
TEST(AclSanitiser, AgreesWithPythonRe) {
  std::string input =
      "example.test\n a-b.c \nx.y.z\n1.2.3.4\n1.2.3.4/24\n1.2.3.4.5\n999.1.1.1\nab\n-a.b\na-.b\na..b\nA1.B2\n"
      "a_b.test\n#c\n[x]\n(^|.)x\nfoo*.bar\ngeoip:cn\n::FFFF:0:0:0:0/1\n\t\n1234.1.1.1\n1.1.1.1/\n";
  std::string script =
      "import re, sys\n"
      "addr = re.compile(r'^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}(/\\d+)?$')\n"
      "dom = re.compile(r'^[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?)+$')\n"
      "out = []\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    line = line.strip().replace('(^|.)', '(^|\\\\.)')\n"
      "    skip = (not line or line[0] in '#[(|' or line.startswith('geosite:') or line.startswith('geoip:')\n"
      "            or '||' in line or any(ch in line for ch in '\\\\*+?^$') or addr.match(line))\n"
      "    if not skip and dom.match(line):\n"
      "        line = '(^|\\\\.)' + line.replace('.', '\\\\.') + '$'\n"
      "    if line.strip().lower() in ('::ffff:0:0:0:0/1', '::ffff:128:0:0:0/1'):\n"
      "        continue\n"
      "    out.append(line)\n"
      "sys.stdout.write('\\n'.join(out))\n";
  EXPECT_EQ(sanitize_acl_text(input), peer::run_python(script, input));
}

// The compile path reads the sanitised form of each line as it goes, without
// writing the sanitised text out: it must give what the two steps give.
std::string rules_of(const CompileResult<CompiledAcl>& acl) {
  if (!acl.ok()) return "refused: " + acl.error().message;
  std::string out = "final " + std::string(rule_action_text(acl->final_action)) + "\n";
  for (const AclRule& rule : acl->rules) {
    out += std::string(rule_action_text(rule.action)) + " " + std::to_string(static_cast<int>(rule.kind)) + " " +
           std::to_string(rule.ip_version) + " " + rule.value + "\n";
  }
  return out;
}

TEST(AclSanitiser, OnePassCompileIsTheTwoSteps) {
  const std::string long_domain = std::string(250, 'a') + ".test";
  const std::string texts[] = {
      "[bypass_list]\nexample.test\n a-b.c \nx.y.z\n1.2.3.4\n1.2.3.4/24\n1.2.3.4.5\nA1.B2\n#c\n(^|.)x\n"
      "geoip:cn\n::FFFF:0:0:0:0/1\n\t\n[reject_all]\n[proxy_list]\n||Sub.Example.test\n|exact.test\nfe80::/10\n",
      "[proxy_list]\r\nUPPER.Example.COM\r\n" + long_domain + "\r\n",
      "example.test\n[proxy_list]\n",
      "[proxy_list]\n1.2.3.4/33\n",
      "[proxy_list]\na..b\n",
      "  \n\t\n",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(rules_of(sanitize_and_compile_acl_text(text)), rules_of(compile_acl_text(sanitize_acl_text(text)))) << text;
  }
}

// The ACL store runs the compiler's checks once they are installed.
TEST(AclDocument, InstalledForTheAclStore) {
  install_compiler_acl_content_checks();
  auto checks = rules::acl_content_checks();
  EXPECT_EQ(checks.sanitize("example.test"), "(^|\\.)example\\.test$");
  EXPECT_EQ(checks.parse_section_header("[bypass_all]", 1).value(), rules::AclSectionKind::kMode);
  EXPECT_EQ(checks.parse_section_header("[inbound_allow_list]", 3).error().text(), "ACL line 3: this section is not supported");
  EXPECT_FALSE(checks.compile_line("||a.test", 1).has_value());
  EXPECT_EQ(checks.compile_line("1.2.3.4/33", 9)->text(), "ACL line 9: invalid address or network");
  rules::set_acl_content_checks(rules::standin_acl_content_checks());
}

}  // namespace
}  // namespace vx::compiler
