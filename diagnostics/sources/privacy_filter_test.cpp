/*
 * Runs the privacy filter over small JSON records and compares both the filtered text and the four
 * counters. Single rules go through a table of one-member records; record shapes, budgets and the
 * log record policy have tests of their own. Pseudonyms and timestamps are checked against Python
 * scripts that compute the same results independently, so those two tests need python3. The helper
 * checks and the JSON readers of the filter's counters and export policy are called directly.
 * Tests share no state: each builds its salt from a seed and its policy in place or from a policy
 * function.
 */
#include "diagnostics/sources/privacy_filter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/json_record.h"
#include "common/json_writer.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/rfc3339.h"
#include "testing/oracle.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::sources {
namespace {

// Byte i is seed + 13 * i, cut to eight bits: seed 7 gives 7, 20, 33 and so on, and wraps at i =
// 20, where 267 becomes 11. A fixed salt makes pseudonyms repeatable, and two different seeds
// differ in every byte.
FilterSalt fixed_salt(std::uint8_t seed = 7) {
  FilterSalt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(seed + i * 13);
  return salt;
}

// Malformed text throws and so fails the test. Member order is kept because Json is an ordered
// type.
Json parse(std::string_view text) { return Json::parse(text); }

// Comparing compact text checks member order and number spelling as well as values, which
// comparing parsed values would not pin down as tightly.
std::string dump(const Json& value) { return json::compact_json(value); }

// A policy with one spec, so any other member of the record must show up as a dropped field.
std::shared_ptr<const FieldPolicy> one_field(const std::string& name, ValueRule rule) {
  return make_policy({FieldSpec{name, std::move(rule)}});
}

// Filled by position throughout: {1, 0, 1, 0} is one dropped field and one truncated value.
// Reordering these members would silently change what the tests expect.
struct Counts {
  std::uint64_t fields, items, truncated, anonymized;
};

// Uses EXPECT, not ASSERT, so one run reports every counter that differs, with the case name
// beside it.
void expect_stats(const FilterStats& stats, Counts want, const std::string& name) {
  EXPECT_EQ(stats.dropped_fields, want.fields) << name;
  EXPECT_EQ(stats.dropped_items, want.items) << name;
  EXPECT_EQ(stats.truncated_values, want.truncated) << name;
  EXPECT_EQ(stats.anonymized_values, want.anonymized) << name;
}

// One member "v" under one rule: the output and the counters.
TEST(PrivacyFilter, SingleRules) {
  // An output of "{}" means the member must be dropped, while an empty output string means the
  // text is not compared and only the counters are.
  struct Row {
    const char* name;
    ValueRule rule;
    std::string input;   // JSON of the member's value
    std::string output;  // JSON of the filtered record
    Counts counts;
  };
  // Upper case on purpose: the UUID and SHA-256 rules accept it but must write lower case.
  const std::string uuid_upper = "\"0C1D6A3E-5B1F-4C2A-9D8E-7F6A5B4C3D2E\"";
  const std::string sha_upper = "\"" + std::string(64, 'A') + "\"";
  // The counters tell three outcomes apart. A value of the wrong form is {1, 0, 0, 0}, as with the
  // UUID of 35 characters. One over its rule's length limit counts a drop and a truncation, {1, 0,
  // 1, 0}, as with the UUID of 37. A message or free text that is cut but kept is {0, 0, 1, 0}. A
  // bad list item counts under items and leaves its list in place.
  const std::vector<Row> rows = {
      {"boolean", rule::boolean(), "true", R"({"v":true})", {0, 0, 0, 0}},
      {"boolean refuses a number", rule::boolean(), "1", "{}", {1, 0, 0, 0}},
      {"null is refused", rule::text(), "null", "{}", {1, 0, 0, 0}},
      {"number negative", rule::number(), "-404", R"({"v":-404})", {0, 0, 0, 0}},
      {"number 2^53-1", rule::number(), "9007199254740991", R"({"v":9007199254740991})", {0, 0, 0, 0}},
      {"number 2^53", rule::number(), "9007199254740992", "{}", {1, 0, 0, 0}},
      {"number double", rule::number(), "1.5", R"({"v":1.5})", {0, 0, 0, 0}},
      {"count negative", rule::count(), "-1", "{}", {1, 0, 0, 0}},
      {"count double", rule::count(), "1.0", "{}", {1, 0, 0, 0}},
      {"uuid lowered", rule::uuid(), uuid_upper, R"({"v":"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e"})", {0, 0, 0, 0}},
      {"uuid of 37", rule::uuid(), "\"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e0\"", "{}", {1, 0, 1, 0}},
      {"uuid of 35", rule::uuid(), "\"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2\"", "{}", {1, 0, 0, 0}},
      {"uuid without hyphens", rule::uuid(), "\"0c1d6a3e5b1f4c2a9d8e7f6a5b4c3d2e\"", "{}", {1, 0, 0, 0}},
      {"timestamp offset", rule::timestamp(), "\"2024-05-01T18:20:30.123456+08:00\"",
       R"({"v":"2024-05-01T10:20:30.123Z"})", {0, 0, 0, 0}},
      {"timestamp space", rule::timestamp(), "\"2024-05-01 10:20:30Z\"", R"({"v":"2024-05-01T10:20:30.000Z"})",
       {0, 0, 0, 0}},
      {"timestamp lower t z", rule::timestamp(), "\"2024-02-29t23:59:59.5z\"", R"({"v":"2024-02-29T23:59:59.500Z"})",
       {0, 0, 0, 0}},
      {"timestamp bad day", rule::timestamp(), "\"2023-02-29T00:00:00Z\"", "{}", {1, 0, 0, 0}},
      {"timestamp leap second", rule::timestamp(), "\"2016-12-31T23:59:60Z\"", R"({"v":"2016-12-31T23:59:60.000Z"})",
       {0, 0, 0, 0}},
      {"timestamp leap second at an offset", rule::timestamp(), "\"2017-01-01T07:59:60.25+08:00\"",
       R"({"v":"2016-12-31T23:59:60.250Z"})", {0, 0, 0, 0}},
      {"timestamp second 61", rule::timestamp(), "\"2016-12-31T23:59:61Z\"", "{}", {1, 0, 0, 0}},
      {"timestamp no zone", rule::timestamp(), "\"2024-05-01T10:20:30\"", "{}", {1, 0, 0, 0}},
      {"timestamp of 41", rule::timestamp(), "\"2024-05-01T10:20:30.12345678901234567890Z\"", "{}", {1, 0, 1, 0}},
      {"one of", rule::one_of({"a", "b"}), "\"b\"", R"({"v":"b"})", {0, 0, 0, 0}},
      {"one of wrong type", rule::one_of({"1"}), "1", "{}", {1, 0, 0, 0}},
      {"one of other case", rule::one_of({"ok"}), "\"OK\"", "{}", {1, 0, 0, 0}},
      {"one of over 128", rule::one_of({"a"}), "\"" + std::string(129, 'a') + "\"", "{}", {1, 0, 1, 0}},
      {"token", rule::token(), "\"GET.x_1-2\"", R"({"v":"GET.x_1-2"})", {0, 0, 0, 0}},
      {"token space", rule::token(), "\"a b\"", "{}", {1, 0, 0, 0}},
      {"token empty", rule::token(), "\"\"", "{}", {1, 0, 0, 0}},
      {"version", rule::version(), "\"1.2.3+b-4\"", R"({"v":"1.2.3+b-4"})", {0, 0, 0, 0}},
      {"version leading letter", rule::version(), "\"v1\"", "{}", {1, 0, 0, 0}},
      {"label", rule::label(), "\"Intel(R) x64, v.2_a\"", R"({"v":"Intel(R) x64, v.2_a"})", {0, 0, 0, 0}},
      {"label colon", rule::label(), "\"a:b\"", "{}", {1, 0, 0, 0}},
      {"text empty", rule::text(), "\"\"", R"({"v":""})", {0, 0, 0, 0}},
      {"text control", rule::text(), "\"a\\u0007\"", "{}", {1, 0, 0, 0}},
      {"text C1 control", rule::text(), "\"a\\u0085\"", "{}", {1, 0, 0, 0}},
      {"text DEL", rule::text(), "\"a\\u007f\"", "{}", {1, 0, 0, 0}},
      {"short text empty", rule::short_text(), "\"\"", "{}", {1, 0, 0, 0}},
      {"medium text 513", rule::medium_text(), "\"" + std::string(513, 'x') + "\"", "{}", {1, 0, 1, 0}},
      {"time zone name", rule::time_zone(), "\"Etc/GMT+8\"", R"({"v":"Etc/GMT+8"})", {0, 0, 0, 0}},
      {"time zone offset", rule::time_zone(), "\"GMT+08:00\"", R"({"v":"GMT+08:00"})", {0, 0, 0, 0}},
      {"time zone three parts", rule::time_zone(), "\"GMT-23:59:59\"", R"({"v":"GMT-23:59:59"})", {0, 0, 0, 0}},
      {"time zone hour 24", rule::time_zone(), "\"GMT+24:00\"", "{}", {1, 0, 0, 0}},
      {"time zone empty segment", rule::time_zone(), "\"Asia//Shanghai\"", "{}", {1, 0, 0, 0}},
      {"time zone digit first", rule::time_zone(), "\"8/Asia\"", "{}", {1, 0, 0, 0}},
      {"decimal", rule::decimal_string(), "\"18446744073709551615\"", R"({"v":"18446744073709551615"})",
       {0, 0, 0, 0}},
      {"decimal too big", rule::decimal_string(), "\"18446744073709551616\"", "{}", {1, 0, 0, 0}},
      {"decimal leading zero", rule::decimal_string(), "\"01\"", "{}", {1, 0, 0, 0}},
      {"decimal zero", rule::decimal_string(), "\"0\"", R"({"v":"0"})", {0, 0, 0, 0}},
      {"source path", rule::source_path(), "\"packages/app/src/main.ts\"", R"({"v":"packages/app/src/main.ts"})",
       {0, 0, 0, 0}},
      {"source path registry", rule::source_path(), "\"registry/a-1.0/lib.rs\"", R"({"v":"registry/a-1.0/lib.rs"})",
       {0, 0, 0, 0}},
      {"source path dot dot", rule::source_path(), "\"packages/../etc\"", "{}", {1, 0, 0, 0}},
      {"source path other root", rule::source_path(), "\"home/user/x\"", "{}", {1, 0, 0, 0}},
      {"source path no slash", rule::source_path(), "\"packages\"", "{}", {1, 0, 0, 0}},
      {"sha256 lowered", rule::sha256_hex(), sha_upper, "{\"v\":\"" + std::string(64, 'a') + "\"}", {0, 0, 0, 0}},
      {"sha256 of 65", rule::sha256_hex(), "\"" + std::string(65, 'a') + "\"", "{}", {1, 0, 1, 0}},
      {"sha256 not hex", rule::sha256_hex(), "\"" + std::string(64, 'g') + "\"", "{}", {1, 0, 0, 0}},
      {"field path", rule::config_field_path(), "\"proxies[12].user-pass\"", R"({"v":"proxies[12].user-pass"})",
       {0, 0, 0, 0}},
      {"field path leading zero", rule::config_field_path(), "\"proxies[01].name\"", "{}", {1, 0, 0, 0}},
      {"field path plus", rule::config_field_path(), "\"proxies[+1].name\"", "{}", {1, 0, 0, 0}},
      {"field path over u32", rule::config_field_path(), "\"proxies[4294967296].name\"", "{}", {1, 0, 0, 0}},
      {"field path unknown field", rule::config_field_path(), "\"proxies[0].sni\"", "{}", {1, 0, 0, 0}},
      {"message secret", rule::message(), "\"retry with PassWord=x\"", "{}", {1, 0, 0, 0}},
      {"message authorization", rule::message(), "\"Authorization: Bearer\"", "{}", {1, 0, 0, 0}},
      {"message control", rule::message(), "\"a\\nb\"", "{}", {1, 0, 0, 0}},
      {"message 3000", rule::message(), "\"" + std::string(3000, 'm') + "\"",
       "{\"v\":\"" + std::string(2048, 'm') + "\"}", {0, 0, 1, 0}},
      {"free text keeps controls", rule::free_text(), "\"a\\nb\"", R"({"v":"a\nb"})", {0, 0, 0, 0}},
      {"free text 5000", rule::free_text(), "\"" + std::string(5000, 'f') + "\"",
       "{\"v\":\"" + std::string(4096, 'f') + "\"}", {0, 0, 1, 0}},
      {"free text whole characters", rule::free_text(), "\"" + std::string(4095, 'f') + "\xc3\xa9\"",
       "{\"v\":\"" + std::string(4095, 'f') + "\"}", {0, 0, 1, 0}},
      {"pseudonym empty", rule::pseudonym("domain"), "\"\"", "{}", {1, 0, 0, 0}},
      {"pseudonym 513", rule::pseudonym("domain"), "\"" + std::string(513, 'h') + "\"", "{}", {1, 0, 1, 0}},
      {"pseudonym double", rule::pseudonym("domain"), "1.5", "{}", {1, 0, 0, 0}},
      {"pseudonym sensitive label", rule::pseudonym("token"), "\"x\"", "{}", {1, 0, 0, 0}},
      {"pseudonym long label", rule::pseudonym(std::string(33, 'l')), "\"x\"", "{}", {1, 0, 0, 0}},
      {"list of 40", rule::list(rule::count()), "[" + [] {
         // Builds "0,1,...,39". The expected counters, 8 dropped items and one truncation, mean
         // that 32 items stay and that the cut is counted once for the list, not once per item.
         std::string items;
         for (int i = 0; i < 40; ++i) items += (i ? "," : "") + std::to_string(i);
         return items;
       }() + "]",
       "", {0, 8, 1, 0}},
      {"list drops bad items", rule::list(rule::count()), "[1,\"x\",-2,3]", R"({"v":[1,3]})", {0, 2, 0, 0}},
      {"list empty kept", rule::list(rule::count()), "[\"x\"]", R"({"v":[]})", {0, 1, 0, 0}},
      {"object wrong type", rule::object(one_field("a", rule::count())), "[1]", "{}", {1, 0, 0, 0}},
  };
  // No row expects a pseudonym in its output, so the salt's value has no effect on the expected
  // texts.
  const FilterSalt salt = fixed_salt();
  for (const auto& row : rows) {
    auto policy = one_field("v", row.rule);
    auto out = privacy_filter_record(salt, parse("{\"v\":" + row.input + "}"), *policy);
    // Skips the text comparison for the 40-item list, the one row with an empty output.
    if (!row.output.empty()) {
      EXPECT_EQ(dump(out.value), row.output) << row.name;
    }
    expect_stats(out.stats, row.counts, row.name);
  }
}

TEST(PrivacyFilter, RecordShapes) {
  const FilterSalt salt = fixed_salt();
  // The name "a" appears twice with different rules. The first spec must win: the number 1 meets
  // the count rule but would be refused as text.
  auto policy = make_policy({{"a", rule::count()}, {"b", rule::count()}, {"c", rule::count()}, {"a", rule::text()}});
  // A string, an array, null and a number: whatever the top-level type, the result is {} with one
  // dropped field. The two elements of [1,2] are not counted as items.
  for (const char* text : {R"("s")", "[1,2]", "null", "7"}) {
    auto out = privacy_filter_record(salt, parse(text), *policy);
    EXPECT_EQ(dump(out.value), "{}") << text;
    expect_stats(out.stats, {1, 0, 0, 0}, text);
  }
  // Ten members, three named: policy order, seven more dropped fields.
  auto out = privacy_filter_record(
      salt, parse(R"({"z":1,"c":3,"y":1,"b":2,"x":1,"w":1,"a":1,"v":1,"u":1,"t":1})"), *policy);
  // The input has c, b, a in that order, so this text also proves that the output follows the
  // policy's order. The second spec for "a" adds neither output nor a drop.
  EXPECT_EQ(dump(out.value), R"({"a":1,"b":2,"c":3})");
  expect_stats(out.stats, {7, 0, 0, 0}, "ten members");
  // A member named by the policy but sensitive never passes.
  for (const char* name : {"apiKey", "x-auth-token", "Set-Cookie", "userPassword", "refreshTokenExpiry"}) {
    // The policy names the member and "v" is a valid text, so the name alone can cause the drop.
    // The names vary in case and separators, and some hold the sensitive word in the middle.
    auto sensitive = one_field(name, rule::text());
    auto got = privacy_filter_record(salt, parse(std::string("{\"") + name + "\":\"v\"}"), *sensitive);
    EXPECT_EQ(dump(got.value), "{}") << name;
    expect_stats(got.stats, {1, 0, 0, 0}, name);
  }
}

TEST(PrivacyFilter, Budgets) {
  const FilterSalt salt = fixed_salt();
  // Depth: the record is depth 0; a value at depth 7 is refused.
  ValueRule nested = rule::count();
  // Seven object rules wrapped around a count. With the field added below, the policy reaches
  // deeper than the filter may go, so the depth limit stops the descent and not a missing rule.
  for (int i = 0; i < 7; ++i) nested = rule::object(one_field("n", nested));
  auto deep_policy = one_field("n", nested);
  std::string deep = "1";
  for (int i = 0; i < 7; ++i) deep = "{\"n\":" + deep + "}";
  // The input holds eight nested objects, at depths 0 to 7. The one at depth 7 is refused, so its
  // parent at depth 6 comes out as {} and one truncation is counted.
  auto out = privacy_filter_record(salt, parse("{\"n\":" + deep + "}"), *deep_policy);
  EXPECT_EQ(dump(out.value), R"({"n":{"n":{"n":{"n":{"n":{"n":{}}}}}}})");
  EXPECT_EQ(out.stats.truncated_values, 1u);

  // Matched members: 64 at most; the 65th on counts both a drop and a truncation.
  std::vector<FieldSpec> fields;
  std::string record = "{";
  // Seventy short members stay well within the other budgets: 64 kept members and the record use
  // 65 of 128 values and far fewer than 8191 bytes. Only the member limit can act here.
  for (int i = 0; i < 70; ++i) {
    fields.push_back({"f" + std::to_string(i), rule::count()});
    record += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":1";
  }
  record += "}";
  out = privacy_filter_record(salt, parse(record), *make_policy(fields));
  EXPECT_EQ(out.value.size(), 64u);
  // f64 to f69 are the six past the limit, and each counts once as dropped and once as truncated.
  expect_stats(out.stats, {6, 0, 6, 0}, "matched budget");

  // Values: 128 in all, the record included.
  auto list_policy = one_field("l", rule::list(rule::count()));
  std::string lists = "{";
  std::vector<FieldSpec> list_fields;
  // Five lists of 30 ask for 5 * 31 + 1 = 156 values, more than the 128 allowed. Thirty items stay
  // under the 32 a single list may keep, so the list limit does not interfere.
  for (int f = 0; f < 5; ++f) {
    list_fields.push_back({"l" + std::to_string(f), rule::list(rule::count())});
    lists += (f ? "," : "") + std::string("\"l") + std::to_string(f) + "\":[";
    for (int i = 0; i < 30; ++i) lists += (i ? "," : "") + std::string("1");
    lists += "]";
  }
  lists += "}";
  out = privacy_filter_record(salt, parse(lists), *make_policy(list_fields));
  std::size_t kept = 0;
  // A list costs one value for itself and one for each element. Four full lists take 124; with the
  // record that makes 125, which leaves three for the fifth list: itself and two numbers.
  for (const auto& [key, value] : out.value.items()) kept += 1 + value.size();
  EXPECT_EQ(kept, 127u);  // 128 minus the record itself
  // Checks that the cut is noticed at all, without pinning how many truncations it counts.
  EXPECT_GT(out.stats.truncated_values, 0u);

  // Output bytes: never more than 8191, whatever the input.
  std::vector<FieldSpec> text_fields;
  std::string big = "{";
  // Each member takes 2008 bytes: 4 for the quoted name, 1 for the colon, 2002 for the quoted text
  // and 1 for the separator. Four and the two braces make 8034, so a fifth cannot fit. A text
  // value is then dropped whole, not shortened to the space left.
  for (int i = 0; i < 10; ++i) {
    text_fields.push_back({"t" + std::to_string(i), rule::text()});
    big += (i ? "," : "") + std::string("\"t") + std::to_string(i) + "\":\"" + std::string(2000, 'x') + "\"";
  }
  big += "}";
  out = privacy_filter_record(salt, parse(big), *make_policy(text_fields));
  EXPECT_LE(dump(out.value).size(), kFilterBytes);
  EXPECT_EQ(out.value.size(), 4u);
  expect_stats(out.stats, {6, 0, 6, 0}, "byte budget");

  // A FreeText member takes exactly what is left: the record fills 8190
  // bytes (the budget counts a separator after the last member).
  auto fill = make_policy({{"a", rule::text()}, {"b", rule::text()}, {"c", rule::text()}, {"f", rule::free_text()}});
  // Three such members take 3 * 2007 = 6021 bytes. The braces, the name "f" with its colon, the
  // counted separator and the quotes of the last text take 9 more, which leaves 8191 - 6030 = 2161
  // bytes for the free text.
  const std::string part(2000, 'a');
  out = privacy_filter_record(
      salt,
      parse("{\"a\":\"" + part + "\",\"b\":\"" + part + "\",\"c\":\"" + part + "\",\"f\":\"" + std::string(9000, 'q') + "\"}"),
      *fill);
  EXPECT_EQ(dump(out.value).size(), kFilterBytes - 1);
  // The 9000 characters exceed both the free text limit of 4096 and the space left, yet the value
  // counts as one truncation and no drop.
  expect_stats(out.stats, {0, 0, 1, 0}, "free text fills");
}

TEST(PrivacyFilter, PseudonymsAgreeWithHashlib) {
  const FilterSalt salt = fixed_salt(3);
  // Two fields share the label "route", so equal values must give equal pseudonyms: the label is
  // hashed, not the member name. Numbers are hashed as their decimal text, "443" and "-5", and the
  // host as UTF-8 bytes.
  auto policy = make_policy({{"route", rule::pseudonym("route")},
                             {"previousRoute", rule::pseudonym("route")},
                             {"port", rule::pseudonym("port")},
                             {"neg", rule::pseudonym("n-1")},
                             {"host", rule::pseudonym("domain")}});
  auto out = privacy_filter_record(
      salt, parse(R"({"route":"edge.example","previousRoute":"edge.example","port":443,"neg":-5,"host":"a\u00e9b"})"),
      *policy);
  // Counts pseudonyms written, not distinct values: the repeated route counts twice.
  EXPECT_EQ(out.stats.anonymized_values, 5u);
  EXPECT_EQ(out.value["route"], out.value["previousRoute"]);

  // Another run, another salt: another text.
  auto other = privacy_filter_record(fixed_salt(4), parse(R"({"route":"edge.example"})"), *policy);
  // The same label and value under another salt must differ, which shows that the salt enters the
  // digest.
  EXPECT_NE(other.value["route"], out.value["route"]);

  testing::TempDir dir("vx-pseudonym");
  const auto script = dir.path() / "p.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts. The digest covers the salt, then label and value, each preceded by its
  // length as 8 big-endian bytes. Without the lengths, label "ab" with value "c" would hash like
  // "a" with "bc".
  std::ofstream(script) << R"(import hashlib, json, sys
salt = bytes.fromhex(sys.argv[1])
for line in open(sys.argv[2]):
    label, value = json.loads(line)
    data = value.encode()
    l = label.encode()
    digest = hashlib.sha256(salt + len(l).to_bytes(8, 'big') + l + len(data).to_bytes(8, 'big') + data).hexdigest()
    print(label + ':' + digest)
)";
  // One label and value per line, in the order of the policy above. The route stands twice because
  // two fields carry it; a change to the policy needs the same change here.
  const std::string input = R"(["route","edge.example"]
["route","edge.example"]
["port","443"]
["n-1","-5"]
["domain","aéb"]
)";
  // The command gives the script only the salt, in hex. The script opens its second argument, so
  // oracle_output has to add the path of a file holding the input.
  const std::string expected = testing::oracle_output(
      "python3 " + script.string() + " " + hex_encode({reinterpret_cast<const char*>(salt.data()), salt.size()}), input);
  std::string got;
  // Members come out in policy order, and each gets a newline as Python's print adds one, so the
  // two texts can be compared whole.
  for (const auto& [key, value] : out.value.items()) got += value.get<std::string>() + "\n";
  EXPECT_EQ(got, expected);
}

TEST(PrivacyFilter, TimestampsAgreeWithPythonDatetime) {
  // The fixed seed lets a failing text come up again on the next run of the same build.
  std::mt19937 random(20240501);
  std::string input;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    char buffer[80];
    // Years run from 1 to 9998, so no offset can push an instant past the year 9999. At the low
    // end it can leave Python's range: 0001-01-01T00:30:00+01:00 lies in year 0 in UTC.
    const int year = 1 + static_cast<int>(random() % 9998);
    const int month = 1 + static_cast<int>(random() % 12);
    // Days up to 31 for any month yield dates such as February 30, so the parser's refusals are
    // compared with Python's too.
    const int day = 1 + static_cast<int>(random() % 31);
    const int hour = static_cast<int>(random() % 24);
    const int minute = static_cast<int>(random() % 60);
    // Stops at 59 because Python's datetime has no second 60; leap seconds are covered by the rows
    // of SingleRules.
    const int second = static_cast<int>(random() % 60);
    const char sep = "Tt "[random() % 3];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, sep, hour, minute, second);
    std::string text = buffer;
    // Zero to seven digits, zero meaning no fraction at all. Past three digits the milliseconds
    // must be cut, not rounded: .1239 gives 123, as the script's integer division does.
    const int digits = static_cast<int>(random() % 8);
    if (digits > 0) {
      text += ".";
      for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + random() % 10);
    }
    // About a third of the texts end in Z or z and the rest carry a numeric offset of up to 23:59
    // either way.
    switch (random() % 3) {
      case 0: text += (random() % 2) ? "Z" : "z"; break;
      default: {
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", (random() % 2) ? '+' : '-', static_cast<int>(random() % 24),
                      static_cast<int>(random() % 60));
        text += buffer;
      }
    }
    texts.push_back(text);
    input += text + "\n";
  }
  testing::TempDir dir("vx-timestamps");
  const auto script = dir.path() / "t.py";
  // Python reads at most six fraction digits and only "T" and "Z"; the
  // instant must be within the years 1 to 9999 in UTC.
  std::ofstream(script) << R"(import datetime, re, sys
for line in open(sys.argv[1]):
    t = line.strip()
    m = re.match(r'^(.{10}).(\d\d:\d\d:\d\d)(\.\d+)?(.*)$', t)
    frac = (m.group(3) or '')[:7]
    zone = m.group(4).upper()
    try:
        d = datetime.datetime.fromisoformat(m.group(1) + 'T' + m.group(2) + frac + zone)
        u = d.astimezone(datetime.timezone.utc)
        print('%04d-%02d-%02dT%02d:%02d:%02d.%03dZ' % (u.year, u.month, u.day, u.hour, u.minute, u.second, u.microsecond // 1000))
    except (ValueError, OverflowError):
        print('-')
)";
  // The script prints one line per input line, "-" for a refused text, so results and texts pair
  // up by position.
  const std::string expected = testing::oracle_output("python3 " + script.string(), input);
  std::istringstream lines(expected);
  std::string want;
  std::size_t compared = 0;
  for (const auto& text : texts) {
    // Stops at the first missing line; going on would compare the remaining texts with an old
    // value of want.
    ASSERT_TRUE(std::getline(lines, want));
    auto instant = parse_rfc3339_ms(text);
    // Parsing and formatting can each yield nothing, and both cases become "-" in the comparison,
    // the script's mark for a refusal.
    std::optional<std::string> got = instant ? format_utc_ms(*instant) : std::nullopt;
    // Python has no year 0; those instants are ours alone.
    if (got && got->starts_with("0000")) continue;
    EXPECT_EQ(got.value_or("-"), want) << text;
    ++compared;
  }
  // Keeps the year 0 exception from hollowing out the test: fewer than 100 of the 3000 texts may
  // be skipped.
  EXPECT_GT(compared, 2900u);
}

TEST(PrivacyFilter, HelperRules) {
  EXPECT_EQ(json_string_size(""), 2u);
  // The letter is one byte, the seven characters with a short JSON escape take two each, and the
  // quotes add two: 17.
  EXPECT_EQ(json_string_size("a\"\\\b\t\n\f\r"), 2u + 1 + 7 * 2);
  EXPECT_EQ(json_string_size(std::string("\x01\x1f", 2)), 2u + 12);
  // The two bytes of the accented letter and DEL are written unescaped, so three bytes and the
  // quotes make 5.
  EXPECT_EQ(json_string_size("\xc3\xa9\x7f"), 5u);
  // Case, hyphens, underscores, dots and spaces do not hide a sensitive word, nor do other words
  // around it.
  for (const char* key : {"X-Api-Key", "api_key", "userPassword", "refreshTokenExpiry", "PRIVATE.KEY", "sub scription"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  for (const char* key : {"domain", "route", "durationMs", "tokn"}) EXPECT_FALSE(is_sensitive_key(key)) << key;
  // The equals sign must follow the word directly; with a space between them the text is not taken
  // for a secret.
  EXPECT_TRUE(has_inline_secret("x TOKEN=1"));
  EXPECT_FALSE(has_inline_secret("token = 1"));
  // U+009F and U+00A0 share the lead byte C2, so the check has to look at the second byte to find
  // the end of the control range.
  EXPECT_TRUE(has_control_characters("\xc2\x9f"));
  EXPECT_FALSE(has_control_characters("\xc2\xa0"));
}

// The manifest readers of the filter's records.
TEST(PrivacyFilter, FilterStatsAndPolicyNamesReadBack) {
  using bundle::DataEntryMetadata;
  using bundle::ExportPolicy;
  struct Row {
    const char* text;
    const char* error;  // empty: reads
  };
  // Counters read from an array of exactly four numbers or from an object. In an object unknown
  // members are ignored, but a missing or repeated one is an error.
  const std::vector<Row> stats_rows = {
      {"[1,2,3,4]", ""},
      {R"({"droppedFields":1,"droppedItems":2,"truncatedValues":3,"anonymizedValues":4,"more":[1]})", ""},
      {"[1,2,3]", "invalid length 3, expected struct FilterStats with 4 elements"},
      {"[1,2,3,4,5]", "trailing characters"},
      {R"({"droppedFields":1,"droppedItems":2,"truncatedValues":3})", "missing field `anonymizedValues`"},
      {R"({"droppedFields":1,"droppedFields":1,"droppedItems":2,"truncatedValues":3,"anonymizedValues":4})",
       "duplicate field `droppedFields`"},
      {"[1,2,3,-4]", "invalid value: integer `-4`, expected u64"},
      {"[1,2,3,4.5]", "invalid type: floating point `4.5`, expected u64"},
  };
  for (const auto& row : stats_rows) {
    auto got = json::read_json<FilterStats>(row.text);
    if (*row.error == 0) {
      EXPECT_TRUE(got.ok()) << row.text << " " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << row.text;
      // Compares only the start of the message, so the reader may add further detail after it.
      EXPECT_TRUE(got.error().message.starts_with(row.error)) << got.error().message;
    }
  }
  // Has no braces, so that a tail can be appended as one more member; each non-empty tail
  // therefore starts with a comma.
  const std::string base = R"("path":"p","sourceIds":["a"],"originalFormat":"jsonl","rawBytesRead":1,"records":1,)"
                           R"("droppedRecords":0,"filterStats":[0,0,0,0])";
  auto read = [&](const std::string& tail) { return json::read_json<DataEntryMetadata>("{" + base + tail + "}"); };
  ASSERT_TRUE(read("").ok());
  // A missing exportPolicy reads as filtered, whereas an explicit null, tested below, is an error.
  EXPECT_EQ(read("")->export_policy, ExportPolicy::kFiltered);
  // Besides a plain string, a policy may be written as an object with the name as its single key
  // and null as the value. A second key or a value other than null is refused further down.
  EXPECT_EQ(read(R"(,"exportPolicy":{"vpn_configuration_verbatim_v1":null})")->export_policy,
            ExportPolicy::kVpnConfigurationVerbatimV1);
  EXPECT_EQ(read(R"(,"exportPolicy":{"filtered":null})")->export_policy, ExportPolicy::kFiltered);
  EXPECT_FALSE(read(R"(,"exportPolicy":null)").ok());
  auto unknown = read(R"(,"exportPolicy":"raw")");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message.starts_with(
      "unknown variant `raw`, expected `filtered` or `vpn_configuration_verbatim_v1`"))
      << unknown.error().message;
  EXPECT_FALSE(read(R"(,"exportPolicy":{"filtered":null,"x":null})").ok());
  EXPECT_FALSE(read(R"(,"exportPolicy":{"filtered":1})").ok());
  EXPECT_FALSE(json::read_json<DataEntryMetadata>(R"({"path":"p"})").ok());
}

// The log record policy on the cases the record pipeline meets.
TEST(PrivacyFilter, LogRecordPolicy) {
  const FilterSalt salt = fixed_salt();
  auto out = privacy_filter_record(
      salt,
      parse(R"({"ts":"2024-05-01 10:20:30+02:00","level":"info","ctx":{"component":"vpn","password":"p"},"extra":1})"),
      *log_record_policy());
  EXPECT_EQ(dump(out.value), R"({"ts":"2024-05-01T08:20:30.000Z","ctx":{"component":"vpn"}})");
  // The three drops are level, extra and the password inside ctx: nested objects add to the
  // counters of the whole record.
  expect_stats(out.stats, {3, 0, 0, 0}, "log record");

  out = privacy_filter_record(
      salt,
      parse(R"({"ctx":{"domain":"api.example","previewHex":"","statusCode":-404,"durationMs":-1,"domainType":"泛播兜底",)"
            R"("transportPath":"http_client","reason":"flush_timeout","errorKind":"nope"}})"),
      *log_record_policy());
  // Refers into out, so it must not be used once out is assigned again below.
  const auto& ctx = out.value["ctx"];
  EXPECT_TRUE(ctx["domain"].get<std::string>().starts_with("domain:"));
  // The label and its colon take 7 characters, followed by the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(ctx["domain"].get<std::string>().size(), 7u + 64);
  EXPECT_EQ(ctx["previewHex"], "");
  EXPECT_EQ(ctx["statusCode"], -404);
  // Uses contains() because operator[] on a const Json requires the key to exist. A negative
  // status code passes, while a negative duration is dropped.
  EXPECT_FALSE(ctx.contains("durationMs"));
  EXPECT_EQ(ctx["domainType"], "泛播兜底");
  EXPECT_EQ(ctx["reason"], "flush_timeout");
  EXPECT_FALSE(ctx.contains("errorKind"));

  out = privacy_filter_record(salt, parse(R"({"ctx":{"domain":true,"previewHex":"00"}})"), *log_record_policy());
  // Both members are refused: true is not accepted for a pseudonym, and "00" fails where the empty
  // string passed above. The emptied ctx stays as {} and is not dropped.
  EXPECT_EQ(dump(out.value), R"({"ctx":{}})");
  // Pins the size of the context policy, so adding or removing a spec there means updating this
  // number. fields() lists specs, so a repeated name would count twice.
  EXPECT_EQ(log_context_policy()->fields().size(), 124u);
}

}  // namespace
}  // namespace vx::diagnostics::sources
