/*
 * Checks the URL reader, the form-text reader and the byte scan, partly against node and partly
 * against values written in the tests. The tests that ask node go through compare_with_node, which
 * sends a whole list of links in one run, gets JSON back and pairs answers with inputs by index.
 * The others hold a reused Url against a fresh parse, the scan against the standard find, and
 * decoded pairs or failure texts against a table. No test leaves state for another.
 */
#include "common/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "common/byte_scan.h"
#include "testing/oracle.h"

namespace vx {
namespace {

// VANTORIX_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile
// time. dump() throws on text that is not valid UTF-8, so broken bytes can be put to node only as
// escapes such as %FF, not raw.
std::string run_node_oracle(const std::vector<std::string>& inputs) {
  return vx::testing::oracle_output("node " VANTORIX_SOURCE_DIR "/common/testdata/url_oracle.js",
                                    nlohmann::json(inputs).dump(), "url_inputs.json");
}

// Expects null from node for a link it refuses, else an object with the parts read below. An
// ASSERT leaves this helper at once, so a link we wrongly refuse ends the comparison of the rest
// of its list, while a failed EXPECT lets the loop go on.
void compare_with_node(const std::vector<std::string>& inputs) {
  auto expected = nlohmann::json::parse(run_node_oracle(inputs));
  // Answers carry no link of their own here, so a missing one would shift every later pair.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_url(inputs[i]);
    const auto& want = expected[i];
    if (want.is_null()) {
      // The message is built only when the check fails, which is when `ours` holds a value, so
      // href() is not reached on an empty optional.
      EXPECT_FALSE(ours.has_value()) << inputs[i] << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << inputs[i] << " should parse as " << want["href"];
    EXPECT_EQ(ours->href(), want["href"].get<std::string>()) << inputs[i];
    // An absent host and an empty one both become "" here; telling them apart is left to the href
    // check above.
    std::string host = ours->host.value_or("");
    EXPECT_EQ(host, want["hostname"].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", want["port"].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->username, want["username"].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->password, want["password"].get<std::string>()) << inputs[i];
    auto plugin = query_value(*ours, "plugin");
    if (want["plugin"].is_null()) {
      EXPECT_FALSE(plugin.has_value()) << inputs[i];
    } else {
      EXPECT_EQ(plugin.value_or("<none>"), want["plugin"].get<std::string>()) << inputs[i];
    }
  }
}

TEST(UrlParser, AgreesWithNodeOnATable) {
  // Several rows sit just past a limit or differ by scheme: 65536 is one more than a 16-bit port
  // holds, and ":443" goes away for https but stays for ss, which has no default port.
  compare_with_node({
      "https://example.com", "HTTP://Example.COM:80/a/./b/../c?x=1#f", "https://a.b:443/", "http://a:0/",
      "https://user:pa:ss@host:8443/p?q#h", "https://@host/", "https://:@host/", "http://[::1]:8080/",
      "http://[2001:db8:0:0:1:0:0:1]/", "http://[::ffff:1.2.3.4]/", "http://[1:2:3:4:5:6:7:8:9]/",
      "http://0x7f.1/", "http://127.1/", "http://1.2.3.4.5/", "http://999999999999/", "http://0300.0250.1.1/",
      "http://münchen.de/", "http://xn--mnchen-3ya.de/", "http://ex%41mple.com/", "http://a b/", "http://a<b/",
      "http://%zz/", "http:example.com/x", "http:\\\\host\\a\\b", "https://host:65536/", "https://host:6553a/",
      "https:///x", "ftp://h/", "ws://h:80/", "wss://h:443/p", "https://h/%2e%2E/x", "https://h/a/%2e/b",
      "https://h/a b?c d#e f", "https://h/?a'b", "https://h/`{}^|",
      "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dtls#My%20Server",
      "ss://aes:p%40ss@[2001:db8::1]:443#x", "ss://a:b@host", "ss://a:b@host:70000", "ss://a:b@host:12:34",
      "ss://a:b@", "ss://host", "ss:opaque?x#y", "ss:/path/only", "ss://HOST.Example:1/", "ss://h%41st/",
      "ss://h st/", "ss://h<t/", "ss://a@b@c:1/", "ss://[::]/", "ss://h/p?plugin=a+b&plugin=c",
      "vless://uuid@host:443?security=reality&pbk=k&sid=s#name", "trojan://pa%zzss@h:1", "hy2://p@h?x=%FF",
      "tuic://id:pw@h:443?congestion_control=bbr&sni=s", "vmess://abc", " ss://a:b@h:1 \n", "ss://a:b@h:1\t2",
      "1ss://x", "://x", "s s://x", "ss+x-y.z://h", "SS://A:B@H:1", "ss://ünï@h/", "ss://h/ä?ö#ü",
      // The last at sign far from the authority's end, and among others.
      "ss://u@hostnamehostnamehostname.example:1/", "ss://a@bbbbbbbbbbbbbbbb@cccccccccccccccc@host.example:1/",
      "trojan://password-with-some-length@host:1?x=@#@",
  });
}

// File URLs: the host only after two slashes, "localhost" as none, drive
// letters that no ".." takes off and that stand for a host, and the path's
// dot segments.
TEST(UrlParser, AgreesWithNodeOnFileUrls) {
  // A hex escape runs on for as long as hex digits follow. In "m\xc3\xbcnchen" the "n" ends it; a
  // name with a letter from a to f there would need the literal split.
  compare_with_node({
      "file:///etc/passwd", "file://localhost/etc/x", "file://LOCALHOST/x", "file://Host.Example/share/a",
      "file:foo", "file:/foo", "file:", "file:?q#f", "file:////foo", "file:\\\\host\\a\\b", "FILE:///A/B",
      "file:///C:/Windows/x", "file:///C|/x", "file://C:/x", "file://C|", "file:C:/x", "file:/C|/x",
      "file:///C:/..", "file:///C:/../..", "file:///C:/a/../../b", "file:///a/../C|/x", "file:///a/C|/x",
      "file://host/C:/x", "file:///a/./b/%2e%2E/c", "file:///a b/%zz?x y#z w", "file://h:80/", "file://u@h/",
      "file://[::1]/x", "file://1.2.3.4/x", "file://0x7f.1/x", "file://ex%41mple/x", "file://m\xc3\xbcnchen/x",
      "file://a b/", "file://h%zz/", "file:///x?q'r", "file://localhost", "file:..", "file:/..", "file:///..",
      " file:///x \n", "file:\t///x", "file:///\xc3\xa4/x",
  });
}

// The seed is fixed and the raw generator output is reduced with %, not by a library distribution,
// so each run and platform draws the same 400 links and a failure can be repeated. Adding a scheme
// or a character, or drawing in another order, changes the whole list. Each link has 0 to 23
// random characters after "://", ASCII only.
TEST(UrlParser, AgreesWithNodeOnRandomLinks) {
  std::mt19937 random(20261217);
  const std::vector<std::string> schemes = {"ss", "vless", "trojan", "hy2", "https", "http", "tuic", "file"};
  const std::string alphabet = "abcXYZ019:@/?#[]%.-_+=& !~\\'\"<>|^`{}";
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    std::string link = schemes[random() % schemes.size()] + "://";
    int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) link += alphabet[random() % alphabet.size()];
    inputs.push_back(link);
  }
  compare_with_node(inputs);
}

// One URL read over and over, as the share-link readers do, keeps nothing of
// the URL before: every part is what a fresh reading gives.
TEST(UrlParser, ReadingIntoARoomGivesAFreshReading) {
  // The order of the inputs matters: a URL with user, password, port, query and fragment comes
  // before "ss:opaque", which has none of them, so anything left over from the first would show in
  // the second.
  Url room;
  for (std::string_view input :
       {"https://user:pw@Example.COM:8443/a/b?q=1#f", "ss:opaque", "file:///C:/x?y", "ss://h", "vless://u@[::1]:1/p",
        "http://a/", "not a url", "trojan://p@h:443?sni=s#n", "file://host/share", "ss:/path"}) {
    auto fresh = parse_url(input);
    ASSERT_EQ(parse_url_into(input, room), fresh.has_value()) << input;
    // After a refused text the room's content means nothing and is not compared, but the next
    // input must still read cleanly into it.
    if (!fresh) continue;
    EXPECT_EQ(room.href(), fresh->href()) << input;
    EXPECT_EQ(room.scheme, fresh->scheme) << input;
    EXPECT_EQ(room.username, fresh->username) << input;
    EXPECT_EQ(room.password, fresh->password) << input;
    EXPECT_EQ(room.host, fresh->host) << input;
    EXPECT_EQ(room.port, fresh->port) << input;
    EXPECT_EQ(room.path, fresh->path) << input;
    EXPECT_EQ(room.query, fresh->query) << input;
    EXPECT_EQ(room.fragment, fresh->fragment) << input;
    EXPECT_EQ(room.special, fresh->special) << input;
  }
}

// The form reader's scan for the bytes that do more than copy themselves
// agrees with the standard find wherever the byte falls: inside a block,
// across a block's end, in the last bytes short of one, or nowhere; the
// zeros that pad the last bytes are never found, even when asked for.
TEST(FindFirstByteOf, AgreesWithTheStandardFindWhereverTheByteFalls) {
  for (std::size_t size = 0; size <= 40; ++size) {
    // When `at` equals `size` no byte is planted, which covers the case of nothing to find.
    for (std::size_t at = 0; at <= size; ++at) {
      for (const char byte : {'&', '%', '\0'}) {
        std::string text(size, 'a');
        if (at < size) text[at] = byte;
        // The starts are capped at the size, so a short text is searched from its end at the
        // latest.
        for (const std::size_t from : {std::size_t{0}, std::min<std::size_t>(size, 3), std::min<std::size_t>(size, 17)}) {
          const std::string_view view(text);
          // The length 3 is needed because a plain literal would end at its zero byte. The scan
          // reports "not found" as the size, so npos is brought down to that: with size 20, the
          // byte at 1 and a start of 3, the expected answer is 20.
          const std::size_t expected = std::min(view.find_first_of(std::string_view("&=\0", 3), from), view.size());
          EXPECT_EQ(find_first_byte_of(view, from, '&', '=', '\0'), expected) << size << " " << at << " " << from;
        }
      }
    }
  }
}

TEST(FormUrlencoded, PairsAsTheStandardReadsThem) {
  // Splitting comes before decoding, and at the first "=": "f%3Dg=h=i" is the name "f=g" with the
  // value "h=i". An empty stretch between two "&" gives no pair, but "=v" gives one with an empty
  // name. Escapes without two hex digits stay as written, and the cut sequence %E9%A6 becomes one
  // U+FFFD, not two.
  auto pairs = parse_form_urlencoded("a=1&&b&c=x+y%20z&d=%zz&e=%FF&=v&a=2&f%3Dg=h=i&%4&j=%2&%E9%A6=%C3%A9%C3&k=\xC3");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"},       {"b", ""},       {"c", "x y z"},  {"d", "%zz"}, {"e", "\xEF\xBF\xBD"},
      {"", "v"},        {"a", "2"},      {"f=g", "h=i"},  {"%4", ""},   {"j", "%2"},
      {"\xEF\xBF\xBD", "\xC3\xA9\xEF\xBF\xBD"}, {"k", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
  // One object read again keeps its room and gives the new text's pairs only.
  FormPairs form("plugin=a%3Bb&x=%FF%FE");
  EXPECT_EQ(form.find("plugin"), "a;b");
  form.assign("y=1");
  EXPECT_EQ(form.size(), 1u);
  EXPECT_EQ(form.find("y"), "1");
  EXPECT_EQ(form.find("plugin"), std::nullopt);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST(UrlFailureReason, NamesWhatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/relative", "relative URL without a base"},
      {"no scheme", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://user@/", "empty host"},
      {"https://example.test:99999/", "invalid port number"},
      {"https://example.test:8x/", "invalid port number"},
      {"https://[2001:db8::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://exa mple/", "invalid domain character"},
      {"file://a b/", "invalid domain character"},
      {"file://h:80/", "invalid domain character"},
  };
  for (const auto& [input, reason] : cases) {
    std::string failure;
    EXPECT_FALSE(parse_url(input, &failure).has_value()) << input;
    EXPECT_EQ(failure, reason) << input;
  }
  // Success leaves the caller's text alone, so the returned value, not an empty `failure`, tells
  // whether the parse worked.
  std::string untouched = "kept";
  EXPECT_TRUE(parse_url("https://example.test/", &untouched).has_value());
  EXPECT_EQ(untouched, "kept");
}

}  // namespace
}  // namespace vx
