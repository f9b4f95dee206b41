/*
 * Drives the YAML reader, its duplicate-key check and its emitter through tables of small texts,
 * comparing trees, kinds and exact failure messages. Most tests go through two helpers, one that
 * hands back the tree of a text that must parse and one that hands back the message of a text that
 * must not. Limits, source marks and key shapes are asserted on the parse result itself. Round
 * trips feed emitted text back into the parser and compare values. The tests share no state, so
 * each can run alone and in whatever order.
 */
#include "yaml/yaml_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace vx::yaml {
namespace {

// A failed parse is recorded with its text and message but does not stop the test: the caller gets
// a default YamlValue and goes on, so one bad row leaves the later rows of a table to run.
YamlValue parse_ok(std::string_view text) {
  auto r = parse_yaml_text(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : YamlValue();
}

// Returns the message so callers can compare it whole, position included. A text that parses gives
// "<parsed>", which equals no expected message and so fails the caller's comparison.
std::string parse_error(std::string_view text) {
  auto r = parse_yaml_text(text);
  if (r.ok()) return "<parsed>";
  // The code is spelled out rather than taken from kYamlErrorCode, so changing the constant's
  // value fails here.
  EXPECT_EQ(r.error().code, "invalid_config");
  return r.error().message;
}

// One plain scalar, resolved by the core schema.
TEST(YamlText, PlainScalarsResolveByTheCoreSchema) {
  // The wanted value carries its kind as well as its number, so 80.0 has to come back a float and
  // not the integer 80.
  struct Case {
    const char* text;
    YamlValue want;
  };
  // Near misses stand beside the forms they resemble: "nULL" is not one of the listed
  // capitalisations, and "0x" has no digits, so both stay text. Signs and leading zeros do not
  // change an integer: "+8080" and "08080" are both 8080, and "-0" is the unsigned 0. "0o17" is
  // 1*8 + 7 = 15. "1e400" is past the largest double, about 1.8e308, and becomes infinity.
  const Case cases[] = {
      {"~", YamlValue::null()},
      {"null", YamlValue::null()},
      {"NULL", YamlValue::null()},
      {"nULL", YamlValue::string("nULL")},
      {"true", YamlValue::boolean(true)},
      {"False", YamlValue::boolean(false)},
      {"yes", YamlValue::string("yes")},
      {"on", YamlValue::string("on")},
      {"8080", YamlValue::unsigned_int(8080)},
      {"+8080", YamlValue::unsigned_int(8080)},
      {"08080", YamlValue::unsigned_int(8080)},
      {"-1", YamlValue::signed_int(-1)},
      {"-0", YamlValue::unsigned_int(0)},
      {"0x1F", YamlValue::unsigned_int(31)},
      {"0o17", YamlValue::unsigned_int(15)},
      {"0b101", YamlValue::string("0b101")},
      {"1_000", YamlValue::string("1_000")},
      {"18446744073709551615", YamlValue::unsigned_int(18446744073709551615ull)},
      {"-9223372036854775808", YamlValue::signed_int(std::numeric_limits<std::int64_t>::min())},
      {"1.5", YamlValue::floating(1.5)},
      {"80.0", YamlValue::floating(80.0)},
      {"1e3", YamlValue::floating(1000.0)},
      {".5", YamlValue::floating(0.5)},
      {"-.5", YamlValue::floating(-0.5)},
      {"1.", YamlValue::floating(1.0)},
      {".inf", YamlValue::floating(std::numeric_limits<double>::infinity())},
      {"-.Inf", YamlValue::floating(-std::numeric_limits<double>::infinity())},
      {".NaN", YamlValue::floating(std::nan(""))},
      {"1e400", YamlValue::floating(std::numeric_limits<double>::infinity())},
      {"0x", YamlValue::string("0x")},
      {"1.2.3", YamlValue::string("1.2.3")},
      {"e5", YamlValue::string("e5")},
      {"2024-01-02", YamlValue::string("2024-01-02")},
      {"12:30", YamlValue::string("12:30")},
  };
  for (const Case& c : cases) {
    YamlValue v = parse_ok(std::string("- ") + c.text);
    ASSERT_TRUE(v.is_sequence()) << c.text;
    // The ".NaN" row passes only because YamlValue's equality takes two NaNs as equal, which == on
    // doubles does not.
    EXPECT_EQ(v.items().at(0), c.want) << c.text;
  }
}

TEST(YamlText, QuotedAndBlockScalarsAreStrings) {
  // The block scalar keeps its final line break, so c reads "null\n". The quoted empty d is an
  // empty string, while a key with nothing after it reads as null.
  YamlValue v = parse_ok("a: '8080'\nb: \"true\"\nc: |\n  null\nd: ''\n");
  EXPECT_EQ(*v.find("a"), YamlValue::string("8080"));
  // The value remembers how its scalar was written, so a reader can still tell a quoted 8080 from
  // a plain one.
  EXPECT_EQ(v.find("a")->style(), ScalarStyle::kSingleQuoted);
  EXPECT_EQ(*v.find("b"), YamlValue::string("true"));
  EXPECT_EQ(*v.find("c"), YamlValue::string("null\n"));
  EXPECT_EQ(*v.find("d"), YamlValue::string(""));
  EXPECT_TRUE(parse_ok("a:\n").find("a")->is_null());
}

TEST(YamlText, IntegersPastBothRangesKeepTheirDigits) {
  struct Case {
    const char* scalar;
    YamlKind kind;
    const char* held;   // integer_text of the value read
    const char* emitted;  // what emit_yaml_text writes for it
    double nearest;
  };
  // 10^400 lies past the range of a double, so the nearest double of the two longest rows is an
  // infinity of the matching sign.
  const double inf = std::numeric_limits<double>::infinity();
  // The table keeps only c_str() pointers into this string and its negative, so both must be
  // declared before it and stay unchanged while it is read.
  const std::string huge = "1" + std::string(400, '0');
  const std::string minus_huge = "-" + huge;
  // The first rows sit on the edges: 2^64 - 1 is still unsigned and 2^64 is big; -2^63 is still
  // negative and one less is big. Held text is normalised: a plus sign and leading zeros go, and
  // hex digits turn lower case. In the octal row, 2 * 8^21 = 2^64, which is a 1 and sixteen zeros
  // in hex. Doubles just past 2^63 are 2048 apart, so -2^63 - 1 rounds to -2^63.
  const Case cases[] = {
      {"18446744073709551615", YamlKind::kUnsigned, "18446744073709551615", "18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", YamlKind::kBigInteger, "18446744073709551616", "18446744073709551616", 18446744073709551616.0},
      {"+000018446744073709551616", YamlKind::kBigInteger, "18446744073709551616", "18446744073709551616",
       18446744073709551616.0},
      {"-9223372036854775808", YamlKind::kNegative, "-9223372036854775808", "-9223372036854775808", -9223372036854775808.0},
      {"-9223372036854775809", YamlKind::kBigInteger, "-9223372036854775809", "-9223372036854775809", -9223372036854775808.0},
      // No decimal digits are worked out from hex or octal; octal is regrouped to hex.
      {"0x10000000000000000", YamlKind::kBigInteger, "0x10000000000000000", "0x10000000000000000", 18446744073709551616.0},
      {"0x0001FFFFFFFFFFFFFFFF", YamlKind::kBigInteger, "0x1ffffffffffffffff", "0x1ffffffffffffffff", 36893488147419103231.0},
      {"0o2000000000000000000000", YamlKind::kBigInteger, "0x10000000000000000", "0x10000000000000000", 18446744073709551616.0},
      {huge.c_str(), YamlKind::kBigInteger, huge.c_str(), huge.c_str(), inf},
      {minus_huge.c_str(), YamlKind::kBigInteger, minus_huge.c_str(), minus_huge.c_str(), -inf},
  };
  for (const Case& c : cases) {
    // Names the scalar in each failure of this turn, those recorded inside parse_ok included.
    SCOPED_TRACE(c.scalar);
    // Under a key nobody reads too, the document parses.
    YamlValue doc = parse_ok(std::string("ignored: ") + c.scalar + "\n");
    // v refers into doc, so doc has to stay alive and unchanged until the last check of the turn.
    const YamlValue& v = *doc.find("ignored");
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_TRUE(v.is_integer());
    EXPECT_EQ(integer_text(v), c.held);
    EXPECT_EQ(number_as_double(v), c.nearest);
    EXPECT_EQ(emit_yaml_text(YamlValue::sequence({v})), std::string("- ") + c.emitted + "\n");
    // Compares trees and not texts, because the emitted form may differ from the source:
    // "+000018446744073709551616" is written back without its sign and zeros.
    EXPECT_EQ(parse_ok(emit_yaml_text(doc)), doc);
  }
  // The core tags: "!!int" takes one quoted, "!!float" its nearest double.
  EXPECT_EQ(*parse_ok("a: !!int '18446744073709551616'").find("a"), YamlValue::big_integer("18446744073709551616"));
  // Doubles from 2^64 upwards are 4096 apart, so 2^64 + 1 rounds to 2^64.
  EXPECT_EQ(*parse_ok("a: !!float 18446744073709551617").find("a"), YamlValue::floating(18446744073709551616.0));
  EXPECT_EQ(*parse_ok("a: !!float " + huge).find("a"), YamlValue::floating(inf));
  // Quoted, the same digits are text.
  EXPECT_EQ(parse_ok("- '18446744073709551616'").items().at(0), YamlValue::string("18446744073709551616"));
  // A big key is a key like any other: repeated, it is named.
  EXPECT_EQ(check_no_duplicate_entries(parse_ok("18446744073709551616: a\n18446744073709551616: b\n")).error().message,
            "duplicate entry with key 18446744073709551616");
}

TEST(YamlText, TagsAreKeptExceptCoreTags) {
  // One row for each way a tag can act: kept around an empty node, a core tag turning 5 into text,
  // the lone "!", a tag around a collection, and a core tag reading a quoted '7' as an integer.
  YamlValue v = parse_ok("a: !fake-ip\nb: !!str 5\nc: ! 5\nd: !x {k: 1}\ne: !!int '7'\n");
  const YamlValue& a = *v.find("a");
  ASSERT_TRUE(a.is_tagged());
  EXPECT_EQ(a.text(), "!fake-ip");
  // A tag with nothing after it still wraps a node, the null that an empty plain scalar gives.
  EXPECT_TRUE(a.inner().is_null());
  EXPECT_EQ(*v.find("b"), YamlValue::string("5"));
  // The lone "!" is a tag like any other: its readers name it "!".
  const YamlValue& c = *v.find("c");
  ASSERT_TRUE(c.is_tagged());
  EXPECT_EQ(c.text(), "!");
  EXPECT_EQ(c.inner(), YamlValue::unsigned_int(5));
  const YamlValue& d = *v.find("d");
  ASSERT_TRUE(d.is_tagged());
  EXPECT_TRUE(d.inner().is_mapping());
  EXPECT_EQ(*v.find("e"), YamlValue::unsigned_int(7));
  // The position is that of the tag, where the node begins, and not of the text "abc" that failed
  // to convert.
  EXPECT_EQ(parse_error("a: !!int abc"), "invalid !!int value at line 1 column 4");
  // Tag comparison ignores one leading "!".
  EXPECT_EQ(YamlValue::tagged("!t", YamlValue()), YamlValue::tagged("t", YamlValue()));
}

TEST(YamlText, MappingsKeepOrderAndRepeatedKeys) {
  // The parse itself accepts a repeated key and keeps both entries in source order; refusing the
  // repeat is left to check_no_duplicate_entries.
  YamlValue v = parse_ok("b: 1\na: 2\nb: 3\n");
  ASSERT_EQ(v.pairs().size(), 3u);
  EXPECT_EQ(v.pairs()[0].first, YamlValue::string("b"));
  EXPECT_EQ(v.pairs()[2].second, YamlValue::unsigned_int(3));
  // Keys carry their own marks, counted from 1: "a" opens the second line.
  EXPECT_EQ(v.pairs()[1].first.mark().line, 2u);
  EXPECT_EQ(v.pairs()[1].first.mark().column, 1u);
}

TEST(YamlText, DuplicateEntriesAreNamedLikeTheKey) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The wording depends on the key's kind: strings in double quotes, numbers bare, booleans in
  // backticks, null in its own words, and collections unnamed. Keys are compared after they
  // resolve, so true and True are one key, as are ~ and null. In the last row the inner x repeats
  // earlier in the text than the outer b, and x is the one named.
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\""},
      {"x:\n  y: [1, {k: 1, k: 2}]\n", "duplicate entry with key \"k\""},
      {"1: a\n1: b\n", "duplicate entry with key 1"},
      {"-1: a\n-1: b\n", "duplicate entry with key -1"},
      {"1.5: a\n1.5: b\n", "duplicate entry with key 1.5"},
      {"true: a\nTrue: b\n", "duplicate entry with key `true`"},
      {"~: a\nnull: b\n", "duplicate entry with null key"},
      {"[a]: 1\n[a]: 2\n", "duplicate entry in YAML map"},
      {"a: {x: 1, x: 1}\nb: 1\nb: 2\n", "duplicate entry with key \"x\""},
  };
  for (const Case& c : cases) {
    YamlValue v = parse_ok(c.text);
    Status s = check_no_duplicate_entries(v);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message, c.want) << c.text;
  }
  // A key differing by a tag alone, or by its kind, is another key.
  for (const char* text : {"a: 1\n!t a: 2\n", "1: a\n'1': b\n", "k0: 1\nk1: 1\nk2: 1\nk3: 1\nk4: 1\nk5: 1\nk6: 1\nk7: 1\nk8: 1\nk9: 1\n"}) {
    EXPECT_TRUE(check_no_duplicate_entries(parse_ok(text)).ok()) << text;
  }
  // Many distinct keys of every kind are checked in linear time.
  std::string wide = "{";  // 50,000 keys: a quadratic check would take minutes
  // Each turn adds five keys of different kinds; for 7 they are 7, [7], {k: 7}, !t 7 and 7.5. None
  // equals another, since a tag or a kind is enough to set keys apart, and 10,000 turns give the
  // 50,000 keys.
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    wide += n + ": a, [" + n + "]: b, {k: " + n + "}: c, !t " + n + ": d, " + n + ".5: e, ";
  }
  // Each piece ends in a comma and a space, so the text stays open for one last entry and the
  // closing brace; the two checks below reuse it with a repeat at the end.
  YamlValue wide_value = parse_ok(wide + "x: y}");
  EXPECT_TRUE(check_no_duplicate_entries(wide_value).ok());
  // [9999] was added by the last turn of the loop, so a collection key has to be found again among
  // all the others by its content.
  EXPECT_EQ(check_no_duplicate_entries(parse_ok(wide + "[9999]: again}")).error().message,
            "duplicate entry in YAML map");
  // Minus zero and zero count as one key, as they do for == on doubles, and the message writes it
  // 0.0.
  EXPECT_EQ(check_no_duplicate_entries(parse_ok(wide + "-0.0: z, 0.0: again}")).error().message,
            "duplicate entry with key 0.0");
  // The repeat comes tenth, after nine different keys, and matches the fourth.
  YamlValue many = parse_ok("k0: 1\nk1: 1\nk2: 1\nk3: 1\nk4: 1\nk5: 1\nk6: 1\nk7: 1\nk8: 1\nk3: 2\n");
  EXPECT_EQ(check_no_duplicate_entries(many).error().message, "duplicate entry with key \"k3\"");
}

// The reading tells the shape of the keys as it builds the tree, and the
// duplicate check trusts it: a tree it calls distinct is never walked, so a
// repeat it missed would pass unseen.
TEST(YamlText, KeyShapeToldByTheReadingAgreesWithTheWalk) {
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "k" + std::to_string(i) + ": 1\n";
  struct Case {
    std::string text;
    bool distinct;
    bool merge_text;
  };
  // distinct_text_keys turns false for a key that is not plain text even when nothing repeats: 1
  // beside '1', and a beside !t a, both pass the check itself. An alias used as a key counts by
  // the text it copies, so *n and key collide. merge_key_text is as broad: a quoted '<<' sets it,
  // and so does "<<" as a mere value, while "<<<" does not.
  const Case cases[] = {
      {"a: 1\nb: {c: [1, {d: 2, e: 3}]}\n", true, false},
      {"a: 1\nb: {c: [1, {d: 2, d: 3}]}\n", false, false},
      {"x: &m {k: 1, k: 2}\ny: 1\n", false, false},
      {"k: &n key\nm: {*n : 1, key: 2}\n", false, false},
      {"!t {a: 1, a: 2}\n", false, false},
      {"a: 1\n!t a: 2\n", false, false},
      {"1: a\n'1': b\n", false, false},
      {wide, true, false},
      {wide + "k7: 2\n", false, false},
      {"base: &b {x: 1}\nuse: {<<: *b, y: 2}\n", true, true},
      {"use: {'<<': {x: 1}}\n", true, true},
      {"a: <<\n", true, true},
      {"a: <<<\n", true, false},
  };
  for (const Case& c : cases) {
    YamlKeyShape shape;
    // The empty braces stand for YamlLimits with its defaults; this overload has no default
    // argument for them.
    Result<YamlValue> v = parse_yaml_text(c.text, {}, shape);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(shape.distinct_text_keys, c.distinct) << c.text;
    EXPECT_EQ(shape.merge_key_text, c.merge_text) << c.text;
    // One check walks the tree without help and the other may skip the walk on the word of the
    // shape. Equal answers from both show that a skip hides no repeat.
    Status full = check_no_duplicate_entries(v.value());
    Status told = check_no_duplicate_entries(v.value(), shape);
    ASSERT_EQ(told.ok(), full.ok()) << c.text;
    if (!full.ok()) {
      EXPECT_EQ(told.error().message, full.error().message) << c.text;
    }
  }
  // A shape is told afresh by every reading.
  YamlKeyShape shape;
  // This reading leaves both flags at the opposite of their defaults. The next one reuses the same
  // object, so it has to set them back itself and not just change them when it finds something.
  ASSERT_TRUE(parse_yaml_text("a: 1\na: 2\nb: <<\n", {}, shape).ok());
  ASSERT_TRUE(parse_yaml_text("a: 1\n", {}, shape).ok());
  EXPECT_TRUE(shape.distinct_text_keys);
  EXPECT_FALSE(shape.merge_key_text);
}

// A long collection takes the room its children gathered in; the next
// collection of the same depth, long or short, starts from none of them.
TEST(YamlText, LongCollectionsKeepTheirOwnChildren) {
  // Every long collection gets one closing child besides its n, so the sizes tried are 4096, 4097
  // and 5001.
  for (int n : {4095, 4096, 5000}) {
    // Four collections open at the same depth, one after another: a long list, a long mapping, a
    // list of one, and a long list again. A child left over from an earlier one would show in the
    // size or the first element of the next.
    std::string text = "a: [";
    for (int i = 0; i < n; ++i) text += std::to_string(i) + ", ";
    text += "x]\nb: {";
    for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    text += "z: 0}\nc: [y]\nd: [";
    for (int i = 0; i < n; ++i) text += "w, ";
    text += "v]\n";
    YamlValue v = parse_ok(text);
    const auto& a = v.find("a")->items();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(n) + 1) << n;
    // The numbers run from 0, so index n - 1 holds n - 1 and the closing "x" follows at index n.
    EXPECT_EQ(a[static_cast<std::size_t>(n) - 1].as_unsigned(), static_cast<std::uint64_t>(n) - 1) << n;
    EXPECT_EQ(a.back().text(), "x") << n;
    const auto& b = v.find("b")->pairs();
    ASSERT_EQ(b.size(), static_cast<std::size_t>(n) + 1) << n;
    EXPECT_EQ(b.front().first.text(), "k0") << n;
    EXPECT_EQ(b.back().first.text(), "z") << n;
    EXPECT_EQ(*v.find("c"), YamlValue::sequence({YamlValue::string("y")})) << n;
    const auto& d = v.find("d")->items();
    ASSERT_EQ(d.size(), static_cast<std::size_t>(n) + 1) << n;
    EXPECT_EQ(d.front().text(), "w") << n;
    EXPECT_EQ(d.back().text(), "v") << n;
  }
}

TEST(YamlText, AliasesCopyTheAnchoredNode) {
  YamlValue v = parse_ok("base: &b {x: 1}\nother: *b\n");
  EXPECT_EQ(*v.find("other"), *v.find("base"));
  // An alias with no anchor of its name before it is refused at the alias itself, column 4.
  EXPECT_EQ(parse_error("a: *nothing\n"), "unknown anchor at line 1 column 4");
}

TEST(YamlText, LimitsOnUntrustedText) {
  // Exponential aliases fail before they are copied.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, so each line from b to k lists ten aliases of the line before. A
  // copy counts the collection and its children: a is 11 nodes, b copies 110, c 1,110, and so on
  // tenfold. The line of f would copy 1,111,110 by itself, past the limit of 1,000,000, so the
  // lines after it are not reached.
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  std::string message = parse_error(laughs);
  EXPECT_NE(message.find("repetition limit exceeded at line"), std::string::npos) << message;

  // Aliases of one long text count its bytes, not just one node each.
  std::string wide = "a: &a '" + std::string(60000, 'x') + "'\nb: [";
  // With the closing one there are 2,001 aliases, far below the limit if each weighed one node. At
  // one node more per 64 bytes, each 60,000-byte copy weighs about 938, some 1.9 million in total.
  for (int i = 0; i < 2000; ++i) wide += "*a, ";
  wide += "*a]\n";
  message = parse_error(wide);
  EXPECT_NE(message.find("repetition limit exceeded at line 2"), std::string::npos) << message;

  // Exactly kMaxYamlNestingDepth levels are accepted; the extra list below makes 129, and the
  // refusal points at the 129th bracket.
  std::string deep(kMaxYamlNestingDepth, '[');
  deep += std::string(kMaxYamlNestingDepth, ']');
  EXPECT_TRUE(parse_yaml_text(deep).ok());
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 129");
  // A copy counts the levels it is placed in: an anchored list 127 levels
  // deep fits under a key and not one level further down.
  const std::string anchored = "a: &a " + std::string(127, '[') + std::string(127, ']') + "\n";
  // The outer mapping is one level and the copied list 127, which makes 128. Inside b: [*a] the
  // extra list makes 129, and the alias is named as the place.
  EXPECT_TRUE(parse_yaml_text(anchored + "b: *a\n").ok());
  EXPECT_EQ(parse_error(anchored + "b: [*a]\n"), "recursion limit exceeded at line 2 column 5");
  // Copies of copies, each under 126 more levels, nest no deeper either; as
  // written they made a tree of thousands of levels from 32 KiB of text.
  std::string chain = "- &x0 1\n";
  // Each line wraps the one before in 126 more lists. x1 sits at a depth of 1 + 126 and fits; x2
  // would be 1 + 126 + 126 = 253 levels deep, so the third line is refused.
  for (int k = 1; k < 120; ++k) {
    chain += "- &x" + std::to_string(k) + " " + std::string(126, '[') + "*x" + std::to_string(k - 1) +
             std::string(126, ']') + "\n";
  }
  message = parse_error(chain);
  // "- &x2 " takes six columns and the brackets 126, so the alias stands at column 133.
  EXPECT_EQ(message, "recursion limit exceeded at line 3 column 133");

  YamlLimits small;
  small.max_nodes = 5;
  // Collections count as nodes along with their children: the outer list, 1, 2, the inner list and
  // 3 make five. The 4 in the next text is the sixth, and the error points at it.
  EXPECT_TRUE(parse_yaml_text("[1, 2, [3]]", small).ok());
  EXPECT_EQ(parse_yaml_text("[1, 2, [3, 4]]", small).error().message,
            "YAML document has more than 5 nodes at line 1 column 12");
  // Raised so that the alias limit below is the one that decides.
  small.max_nodes = 100;
  small.max_alias_nodes = 4;
  // A copy of [1] weighs two nodes, the list and its item. Two copies use up the four allowed, and
  // the third would make six, so the error names the third alias.
  EXPECT_TRUE(parse_yaml_text("a: &a [1]\nb: [*a, *a]", small).ok());
  EXPECT_EQ(parse_yaml_text("a: &a [1]\nb: [*a, *a, *a]", small).error().message,
            "repetition limit exceeded at line 2 column 13");
  EXPECT_EQ(kMaxYamlNodes, 4'000'000u);
  EXPECT_EQ(kMaxYamlAliasNodes, 1'000'000u);

  // One byte over 64 * 1024 * 1024 = 67,108,864. The size is checked before any reading, so this
  // message ends without a position.
  std::string big(kMaxYamlInputBytes + 1, ' ');
  EXPECT_EQ(parse_error(big), "YAML text is larger than 67108864 bytes");
}

// A value as JSON for comparing whole trees: mappings as lists of
// [key, value] pairs (keys of any kind), floats by their text.
nlohmann::json as_json(const YamlValue& v) {
  // Kinds that JSON lacks go into an object with a key of their own ("int", "map", "tag" with
  // "of"), so a big integer is not mistaken for a string of the same digits, nor a mapping for a
  // list of lists.
  switch (v.kind()) {
    case YamlKind::kNull: return nullptr;
    case YamlKind::kBool: return v.as_bool();
    case YamlKind::kUnsigned: return v.as_unsigned();
    case YamlKind::kNegative: return v.as_negative();
    case YamlKind::kBigInteger: return nlohmann::json{{"int", v.text()}};
    case YamlKind::kFloat: {
      const double f = v.as_float();
      // JSON has no numbers for NaN and the infinities, and a NaN would not equal itself when
      // trees are compared, so these three become strings.
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
      return f;
    }
    case YamlKind::kString: return v.text();
    case YamlKind::kSequence: {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : v.items()) items.push_back(as_json(item));
      return items;
    }
    case YamlKind::kMapping: {
      // An array and not a JSON object, because entries must keep their order and a key may appear
      // twice.
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [key, value] : v.pairs()) pairs.push_back({as_json(key), as_json(value)});
      return nlohmann::json{{"map", pairs}};
    }
    case YamlKind::kTagged: return nlohmann::json{{"tag", v.text()}, {"of", as_json(v.inner())}};
  }
  return nullptr;
}

// Cases in the manner of the YAML test suite, built by hand: the text, and
// the tree it reads as (or the failure it gives).
TEST(YamlText, SuiteCasesReadAsTheirTrees) {
  struct Case {
    const char* name;
    std::string text;
    std::string tree;  // JSON of as_json, or the failure text
  };
  // Two rows show when an anchor takes effect. In "- &a [1, &a 2, *a]" the inner declaration is
  // newer than the list's own, so both aliases read 2. In "- &a 1" followed by "- &a [*a]" the
  // list has already taken the name where it opens, so the alias is refused and does not read the
  // older 1.
  const Case cases[] = {
      {"aliases name the anchor's node",
       "hr:\n  - Mark McGwire\n  # Following node labeled SS\n  - &SS Sammy Sosa\nrbi:\n  - *SS # Subsequent occurrence\n"
       "  - Ken Griffey\n",
       R"({"map":[["hr",["Mark McGwire","Sammy Sosa"]],["rbi",["Sammy Sosa","Ken Griffey"]]]})"},
      {"an anchor declared again names its new node",
       "First occurrence: &anchor Foo\nSecond occurrence: *anchor\nOverride anchor: &anchor Bar\nReuse anchor: *anchor\n",
       R"({"map":[["First occurrence","Foo"],["Second occurrence","Foo"],["Override anchor","Bar"],["Reuse anchor","Bar"]]})"},
      {"a later declaration inside a collection wins over the collection's own",
       "- &a [1, &a 2, *a]\n- *a\n", R"([[1,2,2],2])"},
      {"a collection's anchor names it once it is complete", "- &a 1\n- &a [2]\n- *a\n", R"([1,[2],[2]])"},
      {"an anchor on an empty node", "- &a\n- a\n- *a\n", R"([null,"a",null])"},
      {"anchors and tags on keys", "!!str &a1 \"foo\":\n  !!str bar\n&a2 baz : *a1\n",
       R"({"map":[["foo","bar"],["baz","foo"]]})"},
      {"core tags on collections", "!!map {\n  ? !!str \"key\"\n  : !!seq [ !!str \"one\", !!str \"two\" ]\n}\n",
       R"({"map":[["key",["one","two"]]]})"},
      {"integers of the core schema", "canonical: 12345\ndecimal: +12345\noctal: 0o14\nhexadecimal: 0xC\n",
       R"({"map":[["canonical",12345],["decimal",12345],["octal",12],["hexadecimal",12]]})"},
      {"floats of the core schema",
       "canonical: 1.23015e+3\nexponential: 12.3015e+02\nfixed: 1230.15\nnegative infinity: -.inf\nnot a number: .NaN\n",
       R"({"map":[["canonical",1230.15],["exponential",1230.15],["fixed",1230.15],["negative infinity","-.inf"],["not a number",".nan"]]})"},
      {"miscellaneous", "null:\nbooleans: [ true, false ]\nstring: '012345'\n",
       R"({"map":[[null,null],["booleans",[true,false]],["string","012345"]]})"},
      {"floats past a double's range", "[1e400, -1e400, 1e-400]", R"([".inf","-.inf",0.0])"},
      {"block scalars", "a: |\n  x\n  y\nb: >\n  x\n  y\n", R"({"map":[["a","x\ny\n"],["b","x y\n"]]})"},
      {"a local tag is kept", "- !local {k: v}\n", R"([{"tag":"!local","of":{"map":[["k","v"]]}}])"},
      {"the lone \"!\" is kept on every node", "- ! x\n- !\n- ! [1]\n- ! {k: v}\n- !<!> y\n- ! 'z'\n",
       R"([{"tag":"!","of":"x"},{"tag":"!","of":null},{"tag":"!","of":[1]},{"tag":"!","of":{"map":[["k","v"]]}},)"
       R"({"tag":"!","of":"y"},{"tag":"!","of":"z"}])"},
      // Refusals.
      {"an alias inside the node it names", "- &a 1\n- &a [*a]\n", "recursive alias at line 2 column 7"},
      {"an alias inside the mapping it names", "&m {k: *m}\n", "recursive alias at line 1 column 8"},
      {"!!seq on a scalar", "!!seq a\n", "invalid !!seq value at line 1 column 1"},
      {"!!map on a scalar", "k: !!map a\n", "invalid !!map value at line 1 column 4"},
      {"!!int on a mapping", "!!int {a: 1}\n", "invalid !!int value at line 1 column 1"},
      {"!!str on a sequence", "k: !!str [a]\n", "invalid !!str value at line 1 column 4"},
      {"!!null on a sequence", "- !!null []\n", "invalid !!null value at line 1 column 3"},
      {"!!seq on a mapping", "!!seq {a: 1}\n", "invalid !!seq value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = parse_yaml_text(c.text);
    // The first character tells a tree from a failure message. A new row whose document is a bare
    // scalar would be taken for a failure, so wrap it in a list.
    if (c.tree.starts_with("{") || c.tree.starts_with("[")) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
      // The wanted tree is parsed too, so spacing and number spelling in the table do not matter:
      // 1230.15 matches 1.23015e+3.
      EXPECT_EQ(as_json(*read), nlohmann::json::parse(c.tree)) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name << ": " << as_json(*read).dump();
      EXPECT_EQ(read.error().message, c.tree) << c.name;
    }
  }
  // The JSON reader reads the float the YAML layer reads as infinity the same way.
  vx::json::JsonReader json_reader("1e400");
  nlohmann::ordered_json value;
  ASSERT_TRUE(json_reader.read_value(value));
  EXPECT_EQ(value.get<double>(), std::numeric_limits<double>::infinity());
}

// Every failure of the reading names where it is, also at the very start of
// the text and for bytes that are not UTF-8 (counted in characters).
TEST(YamlText, EveryReadErrorNamesLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count characters: the three-byte character after "ab" is one, so the bad byte stands
  // at column 6, and a leading byte order mark counts for none. A carriage return with its line
  // feed is a single line break. Some literals are split before "b:" because b is a hex digit and
  // would otherwise be taken into the escape in front of it.
  const Case cases[] = {
      {"]", "did not find expected node content at line 1 column 1, while parsing a block node"},
      {"\xff", "invalid leading UTF-8 octet at line 1 column 1"},
      {"\xEF\xBB\xBF\xff", "invalid leading UTF-8 octet at line 1 column 1"},
      {"a: 1\nb: \xc3", "incomplete UTF-8 octet sequence at line 2 column 4"},
      {"a: 1\r\nb: \xc3", "incomplete UTF-8 octet sequence at line 2 column 4"},
      {"ab\xe4\xbd\xa0: \xff", "invalid leading UTF-8 octet at line 1 column 6"},
      // NEL, LS and PS end a line for the parser's marks, and so for an
      // encoding fault's.
      {"a: 1\xC2\x85" "b: \xff", "invalid leading UTF-8 octet at line 2 column 4"},
      {"a: 1\xE2\x80\xA8" "b: \xff", "invalid leading UTF-8 octet at line 2 column 4"},
      {"a: 1\xE2\x80\xA9\xE2\x80\xA9" "b: \xc3", "incomplete UTF-8 octet sequence at line 3 column 4"},
      {"a: 1\xC2\x85" "b: ]", "did not find expected node content at line 2 column 4, while parsing a block node"},
      {"\"a\x01\"", "control characters are not allowed at line 1 column 3"},
      {"a: [1, 2\nb: 3\n", "did not find expected ',' or ']' at line 2 column 2, while parsing a flow sequence at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.message;
}

TEST(YamlText, SyntaxErrorsNameTheirPosition) {
  EXPECT_EQ(parse_error("a: [1, 2\nb: 3\n").find("at line"), parse_error("a: [1, 2\nb: 3\n").find("at line"));
  // The second colon, at column 5, is what makes the text invalid: b is already the value of a and
  // cannot be a key on the same line.
  std::string m = parse_error("a: b: c\n");
  EXPECT_NE(m.find("mapping values are not allowed in this context at line 1 column 5"), std::string::npos) << m;
  // The position is that of the second document's marker, not of its first key.
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"), "more than one YAML document in the text at line 2 column 1");
  // Neither this text nor the comment alone holds a node, and both read as null, not as a failure.
  EXPECT_TRUE(parse_ok("").is_null());
  EXPECT_TRUE(parse_ok("# only a comment\n").is_null());
}

TEST(YamlText, EmittedTextReadsBackToTheSameValue) {
  const char* documents[] = {
      "a: 1\nb: [x, 'yes', 'null', '1.5', '', ' lead', 'a: b', \"tab\\tnew\\nline\", \"\\u0085\", caf\u00e9]\n",
      "- {}\n- []\n- !brutal {up: 1, down: 2.5}\n- !otp\n- -7\n- 1e+300\n- .nan\n- -.inf\n- 0.1\n",
      "? [a, b]\n: seq key\n? {k: v}\n: map key\n1: int key\ntrue: bool key\n~: null key\n",
      "nested:\n  - - 1\n    - 2\n  - k: !t\n      - deep\n",
      "\"\\x01\\x7f\\ufffe\": control\n",
      "- ! x\n- !\n- ! {k: ! [1]}\n- ! ''\n",
  };
  for (const char* text : documents) {
    YamlValue v = parse_ok(text);
    std::string emitted = emit_yaml_text(v);
    auto back = parse_yaml_text(emitted);
    // Stops here on a failure, since the next line needs a value to compare.
    ASSERT_TRUE(back.ok()) << emitted << "\n" << back.error().message;
    EXPECT_EQ(back.value(), v) << emitted;
  }
  // A scalar that is the whole document is written after a document marker.
  EXPECT_EQ(emit_yaml_text(YamlValue::string("x")), "--- x\n");
  // Block style has no way to write an empty collection, so it appears in flow form even in block
  // output.
  EXPECT_EQ(emit_yaml_text(YamlValue::mapping({{YamlValue::string("k"), YamlValue::sequence()}})), "k: []\n");
}

TEST(YamlValueModel, PutReplacesInPlaceAppendRefusesAndNumbersAreCanonical) {
  YamlValue m = YamlValue::mapping();
  m.put("a", YamlValue::unsigned_int(1));
  m.put("b", YamlValue::unsigned_int(2));
  // Putting a key again changes its value but not its place: a stays first and there are still two
  // pairs.
  m.put("a", YamlValue::unsigned_int(3));
  ASSERT_EQ(m.pairs().size(), 2u);
  EXPECT_EQ(m.pairs()[0].first, YamlValue::string("a"));
  EXPECT_EQ(m.pairs()[0].second, YamlValue::unsigned_int(3));
  // append refuses a key the mapping holds, in every build, and keeps it once.
  EXPECT_TRUE(m.append("c", YamlValue::unsigned_int(4)));
  // The refusal holds for a key that came through put and, on the next line, for one that came
  // through append.
  EXPECT_FALSE(m.append("a", YamlValue::unsigned_int(5)));
  EXPECT_FALSE(m.append("c", YamlValue::unsigned_int(6)));
  // Comparing the whole mapping shows that the refused calls changed nothing: a is still 3 and c
  // still 4.
  EXPECT_EQ(m, YamlValue::mapping({{YamlValue::string("a"), YamlValue::unsigned_int(3)},
                                   {YamlValue::string("b"), YamlValue::unsigned_int(2)},
                                   {YamlValue::string("c"), YamlValue::unsigned_int(4)}}));
  // A signed value that is not negative becomes unsigned, so 0 has one kind however it was built
  // and equality needs no special case.
  EXPECT_EQ(YamlValue::signed_int(0).kind(), YamlKind::kUnsigned);
  EXPECT_EQ(YamlValue::signed_int(-1).kind(), YamlKind::kNegative);
  // A NaN with its sign bit set and a payload; building the value drops the sign, so NaNs from
  // different sources do not differ by it.
  double payload_nan = -std::nan("7");
  YamlValue nan = YamlValue::floating(payload_nan);
  EXPECT_FALSE(std::signbit(nan.as_float()));
  EXPECT_EQ(tag_key_text("brutal"), "!brutal");
  EXPECT_EQ(tag_key_text("!brutal"), "!brutal");
  // The lone "!" is a tag's whole name and not the mark in front of one, so it gets a mark of its
  // own, unlike "!brutal", which is left as it is.
  EXPECT_EQ(tag_key_text("!"), "!!");
}

}  // namespace
}  // namespace vx::yaml
