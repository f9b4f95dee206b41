/*
 * Pins down the accepted and refused inputs of the record readers, the exact text of the writers,
 * and the behaviour of the neighbouring error, URL, content and path helpers. Most tests are
 * tables: a row holds an input and its expected result, and one loop runs them and names the
 * failing row. The record tests start from one valid resource text and change a single member, so
 * a refusal can be traced to that member.
 */
#include "rules/resources/records.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "net/egress/io_error.h"
#include "rules/resources/errors.h"
#include "rules/resources/files.h"
#include "rules/resources/url.h"

namespace vx::rules {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// Compact and in writing order on purpose: WritesMembersInOrder compares the dumped text with this
// string, so a space or a swapped member here would fail that test.
constexpr const char* kResource =
    R"({"url":"https://r.test/a.txt","format":"text","behavior":"domain","ruleCount":0,"sha256":"x","path":"/p","updatedAt":0})";

// Sets one member in a fresh copy. An existing key is overwritten and a new one is added, which is
// how the extra member row gets its id.
Json with(std::string_view base, std::string_view key, Json value) {
  Json object = parse(base);
  object[std::string(key)] = std::move(value);
  return object;
}

Json without(std::string_view base, std::string_view key) {
  Json object = parse(base);
  object.erase(std::string(key));
  return object;
}

// Each refused row differs from the valid text in one member. The rows for the count mark its
// range: 0 and UINT64_MAX are read, while a negative number, a fraction and a quoted number are
// not converted.
TEST(ResourceRecord, ReadingRules) {
  struct Case {
    const char* name;
    Json value;
    bool readable;
  };
  const Case cases[] = {
      {"all seven, zero counts", parse(kResource), true},
      {"extra member", with(kResource, "id", "x"), false},
      {"missing member", without(kResource, "updatedAt"), false},
      {"null member", with(kResource, "path", nullptr), false},
      {"format in capitals", with(kResource, "format", "TEXT"), false},
      {"format as extension", with(kResource, "format", "txt"), false},
      {"srs format", with(kResource, "format", "srs"), false},
      {"behavior unknown", with(kResource, "behavior", "ip"), false},
      {"negative count", with(kResource, "ruleCount", -1), false},
      {"fraction count", with(kResource, "ruleCount", 1.5), false},
      {"count as text", with(kResource, "ruleCount", "1"), false},
      {"largest count", with(kResource, "ruleCount", UINT64_MAX), true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_resource(c.value).ok(), c.readable) << c.name;
}

// The round trip also shows that Json keeps insertion order: url comes first in the output, which
// sorted keys would not give.
TEST(ResourceRecord, WritesMembersInOrder) {
  auto resource = read_resource(parse(kResource));
  ASSERT_TRUE(resource.ok());
  auto written = write_resource(*resource);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->dump(), kResource);
}

TEST(OperationRecord, DecodingRules) {
  const std::string resource = kResource;
  struct Case {
    std::string text;
    bool decodes;
  };
  // An absent expected and a null one both decode, but an expected with an extra member fails the
  // operation. Members of the other kind are refused too: a resource in an inspect, or a url in a
  // validate.
  const Case cases[] = {
      {R"({"op":"inspect","url":"u"})", true},
      {R"({"op":"inspect","url":"u","expected":null})", true},
      {R"({"op":"inspect","url":"u","expected":{"format":"yaml","behavior":"classical"}})", true},
      {R"({"op":"inspect","url":"u","expected":{"format":"yaml","behavior":"classical","x":1}})", false},
      {R"({"op":"inspect"})", false},
      {R"({"op":"inspect","url":"u","resource":)" + resource + "}", false},
      {R"({"op":"validate","resource":)" + resource + "}", true},
      {R"({"op":"validate","resource":)" + resource + R"(,"url":"u"})", false},
      {R"({"op":"Validate","resource":)" + resource + "}", false},
      {R"({"url":"u"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_operation(parse(c.text)).ok(), c.decodes) << c.text;
}

TEST(OperationRecord, CanonicalKeyEqualExactlyForEqualFields) {
  // value() assumes that the text decodes, so this helper is only for valid operations.
  auto key = [](std::string_view text) { return canonical_operation_key(read_operation(parse(text)).value()); };
  // The same fields in another order, with the null spelled out, must give the same key.
  EXPECT_EQ(key(R"({"op":"inspect","url":"u"})"), key(R"({"url":"u","op":"inspect","expected":null})"));
  EXPECT_NE(key(R"({"op":"inspect","url":"u"})"), key(R"({"op":"inspect","url":"v"})"));
  // Same url, but only one side has an expectation, so the keys must differ.
  EXPECT_NE(key(R"({"op":"inspect","url":"u"})"),
            key(R"({"op":"inspect","url":"u","expected":{"format":"mrs","behavior":"domain"}})"));
  // Fixes the exact text, including the explicit null for an absent expectation.
  EXPECT_EQ(key(R"({"op":"inspect","url":"u"})"), R"({"op":"inspect","url":"u","expected":null})");
}

TEST(CommandPayloads, BatchValidationAndPruneRules) {
  // Two rules at once: a null timeoutMs counts as absent, and the unknown op is skipped.
  EXPECT_TRUE(read_batch_request(parse(R"({"dataDir":"/d","operations":[],"timeoutMs":null,"op":"x"})")).ok());
  // A member with a default may be left out but not set to null, unlike the optional timeoutMs
  // above.
  EXPECT_FALSE(read_batch_request(parse(R"({"dataDir":"/d","operations":[],"inspectProbe":null})")).ok());
  EXPECT_FALSE(read_batch_request(parse(R"({"dataDir":"/d"})")).ok());
  auto validation = read_validation_request(parse(std::string(R"({"dataDir":"/a","resource":)") + kResource + "}"));
  ASSERT_TRUE(validation.ok());
  EXPECT_FALSE(validation->inspect_probe);
  EXPECT_TRUE(read_prune_request(parse(R"({"dataDir":"/d","referencedPaths":[],"other":1})")).ok());
  EXPECT_FALSE(read_prune_request(parse(R"({"dataDir":"/d","referencedPaths":[1]})")).ok());
  EXPECT_FALSE(read_inspect_request(parse(R"({"op":"inspectRuleSet","url":"u","dataDir":"/d","x":1})")).ok());
  // requestId is the exception among the optional members: null is refused here, while the null
  // expected two checks below is accepted.
  EXPECT_FALSE(read_inspect_request(parse(R"({"op":"inspectRuleSet","requestId":null,"url":"u","dataDir":"/d"})")).ok());
  EXPECT_FALSE(read_inspect_request(parse(R"({"op":"inspectRuleSet","requestId":7,"url":"u","dataDir":"/d"})")).ok());
  EXPECT_TRUE(read_inspect_request(parse(R"({"op":"inspectRuleSet","url":"u","dataDir":"/d","expected":null})")).ok());
  EXPECT_FALSE(read_inspect_request(parse(R"({"op":"inspectRuleSet","url":"u","dataDir":"/d","timeoutMs":1.5})")).ok());
  EXPECT_FALSE(read_inspect_request(parse(R"({"op":"inspectRuleSet","url":"u","dataDir":"/d","timeoutMs":-1})")).ok());
}

TEST(ErrorDetails, MembersInOrderWithOnlyThePresentOptionals) {
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    RuleResourceError error;
    std::vector<std::string> keys;
  };
  // The message is present but empty, and the table still expects details for it. Presence decides
  // whether the member appears, not the length of the text.
  RuleResourceError with_message = RuleResourceError::invalid_content("syntax");
  with_message.message = "";
  const std::vector<std::string> base{"error", "code", "requestId", "phase", "reason", "errorKind", "elapsedMs"};
  // Appends to a copy of the base keys, so the expected optional members always follow the seven
  // fixed ones.
  auto plus = [&](std::vector<std::string> more) {
    auto keys = base;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  // An error made from errno carries the system's code and domain as well as ioKind, while one
  // made by the program has only ioKind.
  const Case cases[] = {
      {"not found from the system", io_error_from_errno(ENOENT), plus({"ioKind", "errorCode", "errorDomain"})},
      {"own I/O error", io_error_kind_code(egress::io_error(egress::IoErrorKind::other, "x")), plus({"ioKind"})},
      {"status", RuleResourceError::network_failed(404), plus({"statusCode"})},
      {"empty message", with_message, plus({"details"})},
      {"plain", RuleResourceError::cancelled(), base},
  };
  for (const auto& c : cases) {
    Json details = build_error_details("", "download", start, c.error);
    std::vector<std::string> keys;
    // Collecting the keys in iteration order makes the comparison check their order as well as
    // their presence.
    for (const auto& item : details.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(details["reason"], details["errorKind"]);
    EXPECT_EQ(details["requestId"], "");
  }
  Json missing = build_error_details("r1", "cache", start, io_error_from_errno(ENOENT));
  EXPECT_EQ(missing["code"], "IO_FAILED");
  EXPECT_EQ(missing["ioKind"], "not_found");
  EXPECT_EQ(missing["errorCode"], ENOENT);
  EXPECT_EQ(io_error_from_errno(EPIPE).io_kind, "other");
  // The start lies an hour in the future, so the raw difference is negative; elapsedMs has to be
  // 0.
  EXPECT_EQ(build_error_details("", "begin", start + std::chrono::hours(1), RuleResourceError::timeout())["elapsedMs"], 0);
}

TEST(RuleSetUrl, FetchableAddresses) {
  struct Case {
    const char* text;
    const char* request;  // null: refused
  };
  // The rows cover rewriting as well as refusal. Scheme and host become lower case, the default
  // port 80 is dropped, and backslashes turn into slashes in the path but stay in the query. An
  // empty user part before the @ is removed, while a user name or a password refuses the address.
  // Port 99999 is beyond the 65535 limit.
  const Case cases[] = {
      {"https://r.test/a.txt", "https://r.test/a.txt"},
      {"HTTPS://R.Test:8443/a?b#c", "https://r.test:8443/a?b#c"},
      {"https:r.test/a", "https://r.test/a"},
      {"http:\\\\r.test\\a\\b?x\\y", "http://r.test/a/b?x\\y"},
      {"  http://r.test  ", "http://r.test/"},
      {"http://[::1]:80/x", "http://[::1]/x"},
      {"https://@r.test/", "https://r.test/"},
      {"ftp://r.test/a", nullptr},
      {"file:///etc/passwd", nullptr},
      {"https://user@r.test/", nullptr},
      {"https://:secret@r.test/", nullptr},
      {"https://u:p@r.test/", nullptr},
      {"https:///", nullptr},
      {"http://r.test:99999/", nullptr},
      {"http://r te.st/", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = fetchable_rule_set_url(c.text);
    if (c.request == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.text;
    } else {
      // ASSERT leaves the test here, because the next line dereferences the optional.
      ASSERT_TRUE(url.has_value()) << c.text;
      EXPECT_EQ(*url, c.request) << c.text;
    }
  }
}

TEST(SniffRuleContent, LabelsByTheFirstBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string label;
  };
  // Contents with a zero byte are built with an explicit length, as the string would otherwise end
  // there. The vertical tab literal is in two pieces because \x0bb would be read as one escape.
  const Case cases[] = {
      {"nrmf", "NRMFxxxx", "NRMF"},
      {"nrm only", "NRM", "text"},
      {"zstd magic", std::string("\x28\xB5\x2F\xFD\x00\x01", 6), "MRS"},
      {"mrs 1", std::string("MRS\x01", 4), "MRS"},
      {"mrs 2 falls through", std::string("MRS\x02", 4), ""},
      {"html after spaces", "  \n<html><body>", "html"},
      {"doctype with spacing", "<!DOCTYPE html>", "html"},
      {"upper-case tag", "<HTML>", "text"},
      {"payload", "payload:\n  - a", "payload"},
      {"payload with a space", "payload :\n", "payload"},
      {"sha256 name", "sha256: x", "sha256"},
      {"vertical tab", "a\x0b" "b", ""},
      {"nul", std::string("a\0b", 3), ""},
      {"empty", "", "text"},
  };
  for (const auto& c : cases) {
    const Json record = sniff_rule_content(c.content);
    // The rows state the label as plain text and the record holds it in hex, so it is converted
    // here: M is 0x4d, high half 4 and low half 13, which gives "4d". The unsigned char keeps the
    // index from going negative.
    std::string hex;
    for (const unsigned char ch : c.label) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    EXPECT_EQ(record["previewHex"], hex) << c.name;
    EXPECT_EQ(record["length"], c.content.size()) << c.name;
    EXPECT_EQ(record.begin().key(), "kind");
  }
  // Seven bytes are expected for eight of input: the colon is not part of the preview.
  EXPECT_EQ(sniff_rule_content("payload:")["previewHex"], "7061796c6f6164");
  EXPECT_EQ(sniff_rule_content("")["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Repeated slashes, a single dot and a trailing slash do not count, but letter case does. The
// prefix test works on whole components, so /dx/y does not lie under /d although the text begins
// alike.
TEST(PathComponents, ComparedComponentByComponent) {
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_FALSE(same_path("/a\\b", "/a/b")) << "a backslash is part of a name here";
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_TRUE(path_starts_with(path_components("/d/x/y"), path_components("/d/")));
  EXPECT_FALSE(path_starts_with(path_components("/dx/y"), path_components("/d")));
  EXPECT_TRUE(is_absolute_path("/data"));
  EXPECT_FALSE(is_absolute_path("data"));
  EXPECT_FALSE(is_absolute_path("C:\\data"));
}

}  // namespace
}  // namespace vx::rules
