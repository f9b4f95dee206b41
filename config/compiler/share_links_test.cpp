#include "config/compiler/share_links.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/crypto.h"
#include "testing/peers/peers.h"

namespace vx::compiler {
namespace {

std::string python_base64(std::string_view text, bool url_safe) {
  std::string command = std::string("python3 -c 'import base64,sys; sys.stdout.write(base64.") +
                        (url_safe ? "urlsafe_b64encode" : "b64encode") + "(sys.argv[1].encode()).decode())' '" +
                        std::string(text) + "'";
  return vx::testing::shell_output(command);
}

TEST(Base64Text, LenientDecoding) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"YWJj", "abc"},        {"YWI", "ab"},          {"YWI=", "ab"},        {"YWI=YWJj", "ab"},
      {"YWJjZ", "abc"},       {"YW Jj\n", "abc"},     {"YWJj!", std::nullopt}, {"6Q==", "\xC3\xA9"},
      {"", ""},               {"\xE3\x80\x80YWJj", "abc"}, {"\xC2\x85YWJj", std::nullopt},
      {"-_8", "\xC3\xBB\xC3\xBF"}, {"\xFF", std::nullopt},
      // Text that is not UTF-8 is refused wherever the bad bytes stand.
      {"YWI=\xFF", std::nullopt}, {"YWI=YW\xE3\x80", std::nullopt}, {"YW\xE3\x80Jj", std::nullopt},
      {"YWI=\xE3\x80\x80", "ab"}, {"w6k", "\xC3\xA9"}, {"6", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_text(c.input), c.expected) << c.input;
}

TEST(PercentDecode, StrictEscapes) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {{"a%2Fb", "a/b"}, {"100%", std::nullopt}, {"%zz", std::nullopt}, {"a+b", "a+b"},
               {"%C3", std::nullopt}, {"%C3%A9", "\xC3\xA9"}, {"%4", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode_strict(c.input), c.expected) << c.input;
}

TEST(ShareText, TrimsTheShareLinkWhiteSpace) {
  EXPECT_EQ(trim_share_text("\xEF\xBB\xBF \t a b\xE3\x80\x80\r\n"), "a b");
  EXPECT_EQ(trim_share_text("\xC2\x85" "a"), "\xC2\x85" "a");  // U+0085 stays
  EXPECT_EQ(trim_share_text("   "), "");
}

TEST(SsUri, ThreeFormsGiveOneRecord) {
  std::string userinfo = python_base64("aes-256-gcm:pa:ss", false);
  while (!userinfo.empty() && userinfo.back() == '=') userinfo.pop_back();
  std::string padded = python_base64("aes-256-gcm:pa:ss", false);
  std::string url_safe = python_base64("aes-256-gcm:pa:ss", true);
  std::string older = python_base64("aes-256-gcm:pa:ss@example.com:8388", false);
  for (const std::string& link : std::vector<std::string>
       {"ss://" + userinfo + "@example.com:8388#My%20Server", "ss://" + padded + "@example.com:8388#My%20Server",
        "ss://" + url_safe + "@example.com:8388#My%20Server", "ss://" + older + "#My%20Server",
        std::string("SS://aes-256-gcm:pa%3Ass@example.com:8388#My%20Server")}) {
    auto record = parse_ss_uri(link);
    ASSERT_TRUE(record.has_value()) << link;
    EXPECT_EQ(record->cipher, "aes-256-gcm") << link;
    EXPECT_EQ(record->password, "pa:ss") << link;
    EXPECT_EQ(record->server, "example.com");
    EXPECT_EQ(record->port, 8388);
    EXPECT_EQ(record->fragment, "My%20Server");
    EXPECT_FALSE(record->plugin.has_value());
  }
}

// Base64 carries the password unescaped: characters that end a URL's
// authority, and escapes, are the password's own in both base64 forms.
TEST(SsUri, Base64PasswordsAreReadWhole) {
  for (std::string password : {"pa?ss", "pa/ss", "pa#ss", "p@ss", "a:b@c", "100%", "p%40ss", "?/#", "x&plugin=y"}) {
    std::string userinfo = python_base64("chacha20-ietf-poly1305:" + password, false);
    std::string url_safe = python_base64("chacha20-ietf-poly1305:" + password, true);
    std::string older = python_base64("chacha20-ietf-poly1305:" + password + "@[2001:db8::1]:8388", false);
    for (const std::string& link : std::vector<std::string>{
             "ss://" + userinfo + "@[2001:db8::1]:8388/?plugin=obfs-local%3Bobfs%3Dtls#HK%20(2)",
             "ss://" + url_safe + "@[2001:db8::1]:8388?plugin=obfs-local%3Bobfs%3Dtls#HK%20(2)",
             "ss://" + older + "?plugin=obfs-local%3Bobfs%3Dtls#HK%20(2)"}) {
      auto record = parse_ss_uri(link);
      ASSERT_TRUE(record.has_value()) << link;
      EXPECT_EQ(record->cipher, "chacha20-ietf-poly1305") << link;
      EXPECT_EQ(record->password, password) << link;
      EXPECT_EQ(record->server, "[2001:db8::1]") << link;
      EXPECT_EQ(record->port, 8388) << link;
      EXPECT_EQ(record->plugin, "obfs-local;obfs=tls") << link;
      EXPECT_EQ(record->fragment, "HK%20(2)") << link;
    }
  }
  // The host part is read as before: a backslash or a bad port still refuses.
  EXPECT_FALSE(parse_ss_uri("ss://" + python_base64("aes-128-gcm:p/w", false) + "@h\\x:1"));
  EXPECT_FALSE(parse_ss_uri("ss://" + python_base64("aes-128-gcm:p/w", false) + "@h:70000"));
  EXPECT_FALSE(parse_ss_uri("ss://" + python_base64("aes-128-gcm:p?w@h:x", false)));
  // An at sign followed by no host names no server, in all three forms.
  for (const std::string& link :
       {std::string("ss://YWVzLTEyOC1nY206cGFzcw@/?plugin=x#n"), std::string("ss://YWVzLTI1Ni1nY206cGFzcw@#1.2.3.4:8388#HK%20Node"),
        std::string("ss://YWVzLTEyOC1nY206cGFzc0A#n"), std::string("ss://YWVzLTEyOC1nY206cGFzcw@?plugin=x"),
        std::string("ss://aes-128-gcm:pass@/?plugin=x"), std::string("ss://aes-128-gcm:pass@#n")}) {
    EXPECT_FALSE(parse_ss_uri(link)) << link;
  }
  auto no_password = parse_ss_uri("ss://" + python_base64("aes-128-gcm", false) + "@h:1");
  ASSERT_TRUE(no_password);
  EXPECT_EQ(no_password->cipher, "aes-128-gcm");
  EXPECT_EQ(no_password->password, "");
}

TEST(SsUri, EdgeCases) {
  auto at = parse_ss_uri("ss://aes:p%40ss@h:1");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->password, "p@ss");
  EXPECT_FALSE(parse_ss_uri("ss://aes:p%zzss@h:1"));
  auto plugin = parse_ss_uri("ss://a:b@h:1/?plugin=obfs-local%3Bobfs%3Dtls+x&plugin=other");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->plugin, "obfs-local;obfs=tls x");
  auto no_port = parse_ss_uri("ss://a:b@h");
  ASSERT_TRUE(no_port);
  EXPECT_FALSE(no_port->port.has_value());
  EXPECT_FALSE(parse_ss_uri("ss://a:b@h:70000"));
  auto v6 = parse_ss_uri("ss://a:b@[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->server, "[2001:db8::1]");
  EXPECT_FALSE(parse_ss_uri("ss://a:b@h\\x:1"));
  EXPECT_FALSE(parse_ss_uri("vmess://a:b@h:1"));
  EXPECT_FALSE(parse_ss_uri("ss://!!!"));
  auto fragment = parse_ss_uri("ss://a:b@h:1#%E8%8A%82%E7%82%B9");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->fragment, "%E8%8A%82%E7%82%B9");
}

TEST(ShareLinkName, FragmentDecoding) {
  EXPECT_EQ(share_link_display_name("", "X"), "X");
  EXPECT_EQ(share_link_display_name("#", "X"), "X");
  EXPECT_EQ(share_link_display_name("#My%20Node", "X"), "My Node");
  EXPECT_EQ(share_link_display_name("#100%", "X"), "100%");
  EXPECT_EQ(share_link_display_name("plain", "X"), "plain");
}

// One record for every case, as the import keeps one for every link: a
// case must not show anything an earlier one left in it.
ShareLinkRecord shared_record;
std::string dump(bool read) { return read ? share_link_record_json(shared_record) : "none"; }

TEST(ShareUri, RecordsByScheme) {
  struct Case {
    const char* link;
    const char* scheme;
    const char* expected;
  } cases[] = {
      {"trojan://pw@h", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h"})"},
      {"hy2://pw@h:0#", "hy2",
       R"({"name":"HY2","server":"h","port":443,"udp":true,"type":"hysteria2","password":"pw","sni":"h"})"},
      {"trojan://pw:rest@[::1]:8443#My%20Node", "trojan",
       R"({"name":"My Node","server":"[::1]","port":8443,"udp":true,"type":"trojan","password":"pw","sni":"[::1]"})"},
      {"vless://id@h:1", "vless", R"({"name":"VLESS","server":"h","port":1,"udp":true,"type":"vless","uuid":"id","tls":false})"},
      {"vless://id@h:1?security=reality&pbk=K&flow=f", "vless",
       R"({"name":"VLESS","server":"h","port":1,"udp":true,"type":"vless","uuid":"id","tls":true,"flow":"f",)"
       R"("reality-opts":{"public-key":"K","short-id":""}})"},
      {"vless://id@h:1?security=TLS&sni=s", "vless",
       R"({"name":"VLESS","server":"h","port":1,"udp":true,"type":"vless","uuid":"id","tls":false,"sni":"s"})"},
      {"hysteria2://user:pass@h:2?obfs=salamander&obfs-password=o", "hysteria2",
       R"({"name":"HYSTERIA2","server":"h","port":2,"udp":true,"type":"hysteria2","password":"pass","sni":"h",)"
       R"("obfs":"salamander","obfs-password":"o"})"},
      {"hy2://user@h:2", "hy2",
       R"({"name":"HY2","server":"h","port":2,"udp":true,"type":"hysteria2","password":"user","sni":"h"})"},
      {"tuic://id:pw@h:3?peer=p", "tuic",
       R"({"name":"TUIC","server":"h","port":3,"udp":true,"type":"tuic","uuid":"id","password":"pw","sni":"p",)"
       R"("congestion-controller":"bbr"})"},
      {"trojan://pw@h?allowInsecure=0&insecure=1", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h"})"},
      {"trojan://pw@h?allowInsecure=&insecure=1", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h",)"
       R"("skip-cert-verify":true})"},
      {"trojan://pw@h?type=tcp&network=ws", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h"})"},
      {"trojan://pw@h?type=&network=ws", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h",)"
       R"("network":"ws","ws-opts":{"path":"/"}})"},
      {"trojan://pw@h?type=ws&host=a.b&path=/p", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h",)"
       R"("network":"ws","ws-opts":{"path":"/p","headers":{"Host":"a.b"}}})"},
      {"trojan://pw@h?type=grpc", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h",)"
       R"("network":"grpc","grpc-opts":{"grpc-service-name":""}})"},
      {"trojan://pw@h?type=h2&host=x&path=/q", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"h",)"
       R"("network":"h2","h2-opts":{"path":"/q","host":["x"]}})"},
      // A name given twice counts by its first pair, an empty one included,
      // and an escaped name is its decoded text.
      {"vless://id@h:1?sni=a&sni=b&%73ecurity=reality&security=tls", "vless",
       R"({"name":"VLESS","server":"h","port":1,"udp":true,"type":"vless","uuid":"id","tls":true,)"
       R"("reality-opts":{"public-key":"","short-id":""},"sni":"a"})"},
      {"trojan://pw@h?sni=&sni=b&peer=p&type=&type=ws", "trojan",
       R"({"name":"TROJAN","server":"h","port":443,"udp":true,"type":"trojan","password":"pw","sni":"p"})"},
      {"trojan://p%zz@h", "trojan", "none"},
      {"trojan://pw@h:70000", "trojan", "none"},
      {"trojan://pw@h", "ss", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_share_uri(c.link, c.scheme, shared_record)), c.expected) << c.link;
}

std::string vmess(const std::string& json) { return python_base64(json, false); }

TEST(VmessLink, RecordsFromLooseJson) {
  struct Case {
    std::string json;
    const char* expected;
  } cases[] = {
      {R"({"ps":"n","add":"a","port":443,"id":"u","aid":0,"net":"ws","path":"/p","host":"h","tls":"tls"})",
       R"({"name":"n","type":"vmess","server":"a","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true,)"
       R"("tls":true,"ws-opts":{"path":"/p","headers":{"Host":"h"}},"network":"ws"})"},
      {R"({"port":" 8080 ","aid":"2"})",
       R"({"name":"VMess","type":"vmess","server":"","port":8080,"uuid":"","alterId":2,"cipher":"auto","udp":true})"},
      {R"({"port":"0x1F90","aid":"abc"})",
       R"({"name":"VMess","type":"vmess","server":"","port":8080,"uuid":"","alterId":"NaN","cipher":"auto","udp":true})"},
      // A base-2, 8 or 16 text past 2^53 is the nearest double of its whole
      // value (python3: float(int(text, base))), not a sum rounded digit by digit.
      {R"({"aid":"0xfd53e985a9c6041d"})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":18254190474951002112,)"
       R"("cipher":"auto","udp":true})"},
      {R"({"aid":"0b1)" + std::string(52, '0') + "1" + std::string(20, '0') + R"(1"})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":1.8889465931478585e+22,)"
       R"("cipher":"auto","udp":true})"},
      {R"({"aid":"0o1542124720160354762007532"})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":7.988969726668069e+21,)"
       R"("cipher":"auto","udp":true})"},
      {R"({"aid":"0x)" + std::string(300, 'f') + R"("})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":"Infinity","cipher":"auto","udp":true})"},
      {R"({"port":8080.5,"aid":1.5})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":1.5,"cipher":"auto","udp":true})"},
      {R"({"port":true,"aid":-3})",
       R"({"name":"VMess","type":"vmess","server":"","port":1,"uuid":"","alterId":-3,"cipher":"auto","udp":true})"},
      {R"({"port":1e999,"aid":1e999})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":"Infinity","cipher":"auto","udp":true})"},
      // A text member too large for a double is named by the repair's text.
      {R"({"ps":1e999,"add":-1e999})",
       R"({"name":"Infinity","type":"vmess","server":"-Infinity","port":443,"uuid":"","alterId":0,"cipher":"auto",)"
       R"("udp":true})"},
      {R"({"ps":[1)" + std::string(400, '0') + R"(,"a"],"other":1e999})",
       R"({"name":"Infinity,a","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"auto","udp":true})"},
      {R"({"ps":[],"tls":"TLS","sni":"s","alpn":"h2, h3,","net":"grpc"})",
       R"({"name":"","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"auto","udp":true,)"
       R"("tls":true,"servername":"s","alpn":["h2"," h3",""],"grpc-opts":{"grpc-service-name":""},"network":"grpc"})"},
      {R"({"ps":"","tls":true,"sni":"s","net":"h2","scy":"none"})",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"none","udp":true,)"
       R"("network":"h2"})"},
      // A float is named by its shortest digits, written out in full; an
      // integer past 64 bits by its own digits, not those of its nearest double.
      {R"({"ps":1e23,"add":1.2345678901234566e25,"id":-0.000001})",
       R"({"name":"100000000000000000000000","type":"vmess","server":"12345678901234566000000000","port":443,)"
       R"("uuid":"-0.000001","alterId":0,"cipher":"auto","udp":true})"},
      {R"({"ps":123456789012345678901234567890,"id":-18446744073709551617,"port":18446744073709551616,)"
       R"("aid":123456789012345678901234567890,"tls":"tls","alpn":[18446744073709551617,"h2"]})",
       R"({"name":"123456789012345678901234567890","type":"vmess","server":"","port":443,)"
       R"("uuid":"-18446744073709551617","alterId":1.2345678901234568e+29,"cipher":"auto","udp":true,"tls":true,)"
       R"("alpn":["18446744073709551617","h2"]})"},
      {R"({"ps":[18446744073709551617,1e999]})",
       R"({"name":"18446744073709551617,Infinity","type":"vmess","server":"","port":443,"uuid":"","alterId":0,)"
       R"("cipher":"auto","udp":true})"},
      {R"({"ps":{},"port":8080.0})",
       R"({"name":"[object Object]","type":"vmess","server":"","port":8080,"uuid":"","alterId":0,"cipher":"auto","udp":true})"},
      {R"([1,2])",
       R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"auto","udp":true})"},
      {"null", "none"},
      {"not json", "none"},
      {R"({"port":01e999})", "none"},
      // A large number where JSON takes no number stays an error after the repair.
      {R"({1e999:1})", "none"},
      {R"({"aid":1e999,-1e999:1})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_vmess_link(vmess(c.json), shared_record)), c.expected) << c.json;
  const std::string plain = dump(parse_vmess_link(vmess(R"({"ps":"n"})"), shared_record));
  EXPECT_EQ(dump(parse_vmess_link(vmess(R"({"ps":"n"})") + "#ignored", shared_record)), plain);
  EXPECT_EQ(dump(parse_vmess_link("!!!", shared_record)), "none");
}

// A payload nests up to 128 levels, in a member read, a member passed over
// or the value itself, and through the repair of large numbers.
TEST(VmessLink, NestingUpTo128Levels) {
  auto nested = [](std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  const std::string defaults =
      R"({"name":"VMess","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"auto","udp":true})";
  const std::string named =
      R"({"name":"n","type":"vmess","server":"","port":443,"uuid":"","alterId":0,"cipher":"auto","udp":true})";
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {R"({"ps":)" + nested(127, R"("n")") + "}", named},
      {R"({"ps":"n","other":)" + nested(127, "1") + "}", named},
      {R"({"ps":)" + nested(127, R"("n")") + R"(,"port":1e999})", named},
      {nested(128, "1"), defaults},
      {R"({"ps":)" + nested(128, R"("n")") + "}", "none"},
      {R"({"ps":"n","other":)" + nested(128, "1") + "}", "none"},
      {nested(129, "1"), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(parse_vmess_link(vmess(c.json), shared_record)), c.expected) << c.json.substr(0, 12);
  }
}

TEST(LooseNumbers, TextAndJsonConversions) {
  EXPECT_EQ(json_to_text(Json(1e21)), "1000000000000000000000");
  EXPECT_EQ(json_to_text(Json(100.0)), "100");
  EXPECT_EQ(json_to_text(Json(-0.0)), "0");
  EXPECT_EQ(json_to_text(Json(1e23)), "100000000000000000000000");
  EXPECT_EQ(json_to_text(Json(-1.5e-7)), "-0.00000015");
  EXPECT_EQ(json_to_text(Json(5e-324)), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(json_to_text(Json(1.7976931348623157e308)), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(json_to_text(Json::parse(R"([1,null,[2,"a"],{}])")), "1,,2,a,[object Object]");
  EXPECT_EQ(text_to_number(".5"), 0.5);
  EXPECT_EQ(text_to_number("5."), 5.0);
  EXPECT_EQ(text_to_number("0b101"), 5.0);
  EXPECT_EQ(text_to_number("0O17"), 15.0);
  EXPECT_TRUE(std::isnan(text_to_number("-0x10")));
  EXPECT_TRUE(std::isnan(text_to_number("0x")));
  EXPECT_TRUE(std::isnan(text_to_number("1e")));
  EXPECT_TRUE(std::isnan(text_to_number("1-2")));
  EXPECT_EQ(text_to_number(""), 0.0);
  EXPECT_EQ(text_to_number("-Infinity"), -INFINITY);
  EXPECT_TRUE(std::isnan(json_to_number(Json::object())));
}

}  // namespace
}  // namespace vx::compiler
