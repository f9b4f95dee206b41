#include "config/model/reading_context.h"

#include <gtest/gtest.h>

#include "config/model/field_table.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"
#include "config/model/test_util.h"

namespace vx::config {
namespace {

using test_util::yaml;

// A section with a nested section, a list, a map and a tagged-entry list:
// enough shape to show where paths and unknown keys come from.
struct Inner {
  StringList names;
  StringMap table;
  bool on = false;
};
struct Outer {
  Inner inner;
  std::int64_t count = 0;
  std::vector<std::size_t> kinds;
};

constexpr auto kInnerFields = field_table<Inner>({
    field<&Inner::names, TextListForm>("names"),
    field<&Inner::table, Form<read_yaml_string_map>>("table"),
    field<&Inner::on, FlagForm>(kRequired("on")),
});
constexpr RecordSpec kInnerSpec{"struct Inner", kInnerFields.keys};
constexpr std::string_view kKinds[] = {"a", "b"};

Result<Inner> read_inner(const YamlValue& v) {
  Inner out;
  VX_TRY(read_record(v, kInnerSpec, kInnerFields.into(out)));
  return out;
}

// Items are tagged entries whose bodies a "kind reader" reads as held
// content: a record that knows only "port".
Result<std::size_t> read_item(const YamlValue& item) {
  VX_ASSIGN_OR_RETURN(TaggedEntry entry, read_tagged_entry(item, "Item", [](const YamlValue& k) {
                        return match_kind_name(k, kKinds);
                      }));
  HeldContentScope held;
  static constexpr FieldKey kBody[] = {{"port"}};
  static constexpr RecordSpec kBodySpec{"struct Body", kBody, true};
  VX_TRY(read_record(entry.body, kBodySpec, [](std::size_t, const YamlValue& f) -> Status {
    return read_u16(f).ok() ? ok_status() : Status(read_u16(f).error());
  }));
  return entry.variant;
}

Result<std::vector<std::size_t>> read_items(const YamlValue& v) { return read_sequence_with<std::size_t>(v, read_item); }

constexpr auto kOuterFields = field_table<Outer>({
    field<&Outer::inner, Form<read_inner>>("inner"),
    field<&Outer::count, I64Form>({"count", "total"}),
    field<&Outer::kinds, Form<read_items>>("items"),
});
constexpr RecordSpec kOuterSpec{"struct Outer", kOuterFields.keys};

Result<Outer> read_outer(const YamlValue& v) {
  Outer out;
  VX_TRY(read_record(v, kOuterSpec, kOuterFields.into(out)));
  return out;
}

struct Checked {
  std::string message;  // empty on success
  std::optional<std::string> path;
  std::vector<std::string> unknown;
};

Checked read_checked(std::string_view text) {
  YamlValue doc = yaml(text);
  Checked out;
  ReadingContext context(out.unknown);
  Result<Outer> r = [&] {
    ReadingScope scope(context);
    return read_outer(doc);
  }();
  if (!r.ok()) {
    context.record_error_path();  // the caller's root path, as the document entry does
    out.message = r.error().message;
  }
  out.path = context.error_path();
  return out;
}

TEST(ReadingContext, PathsOfFailuresAndUnknownKeys) {
  struct Case {
    const char* text;
    const char* message;  // "" for success
    const char* path;     // recorded error path; nullptr when none
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {"{inner: {on: true, names: [a, b]}, count: 1}", "", nullptr, {}},
      // The innermost failing value wins over the enclosing readers.
      {"{inner: {on: true, names: [a, 5]}}", "invalid type: integer `5`, expected a string", "inner.names[1]", {}},
      {"{inner: {on: true, table: {x: [1]}}}", "invalid type: sequence, expected a string", "inner.table.x", {}},
      {"{inner: {on: true, table: {7: a}}}", "invalid type: integer `7`, expected a string", "inner.table.?", {}},
      {"{count: 1.5}", "invalid type: floating point `1.5`, expected i64", "count", {}},
      {"{total: 1.5}", "invalid type: floating point `1.5`, expected i64", "total", {}},
      // Failures of the record itself carry the record's path; the root is ".".
      {"{inner: {names: []}}", "missing field `on`", "inner", {}},
      {"{count: 1, total: 2}", "duplicate field `count`", ".", {}},
      {"{5: x}", "invalid type: integer `5`, expected field identifier", "?", {}},
      {"{inner: {[a]: x}}", "invalid type: sequence, expected field identifier", "inner.?", {}},
      // Unknown keys in document order, a skipped mapping listed once; the
      // list keeps what it had when a later failure ends the read.
      {"{zz: 1, inner: {on: false, extra: {deep: 1}}, Count: 2}", "", nullptr, {"zz", "inner.extra", "Count"}},
      {"{zz: 1, inner: {on: 3}}", "invalid type: integer `3`, expected a boolean", "inner.on", {"zz"}},
      // Tagged items: the "type" value, a held entry and the kind reader.
      {"{items: [{type: a}, {type: c}]}", "unknown variant `c`, expected `a` or `b`", "items[1].type", {}},
      {"{items: [{type: a, port: !t 1}]}", "untagged and internally tagged enums do not support enum input",
       "items[0].port", {}},
      {"{items: [{type: a}, {type: b, port: x, extra: 1}]}", "invalid type: string \"x\", expected u16", "items[1]",
       {}},
      {"{items: [{port: 1}]}", "missing field `type`", "items[0]", {}},
      {"{items: [~]}", "invalid type: unit value, expected internally tagged enum Item", "items[0]", {}},
      // Keys inside held content are never listed as unknown.
      {"{items: [{type: a, extra: 1, 9: 2}]}", "", nullptr, {}},
      // Held content refuses keys that are no text, boolean or integer.
      {"{items: [{type: a, ~: 1}]}", "non-string key", "items[0].?", {}},
      {"{items: [{type: a, port: 1, x: {1.5: y}}]}", "non-string key", "items[0].x", {}},
      // Boolean and integer keys pass into held content; the kind reader judges them.
      {"{items: [{type: a, true: 1}]}", "invalid type: boolean `true`, expected field identifier", "items[0]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Checked got = read_checked(c.text);
    EXPECT_EQ(got.message, c.message);
    if (c.path) {
      EXPECT_EQ(got.path, std::optional<std::string>(c.path));
    } else {
      EXPECT_EQ(got.path, std::nullopt);
    }
    EXPECT_EQ(got.unknown, c.unknown);
  }
}

// Without a context the same readers give the same results and messages;
// only the non-string key refusal is the context's own (the plain read
// leaves such a key to the kind reader).
TEST(ReadingContext, PlainReadGivesTheSameMessages) {
  const char* docs[] = {
      "{inner: {on: true, names: [a, 5]}}", "{count: 1, total: 2}", "{5: x}", "{zz: 1, inner: {on: 3}}",
      "{items: [{type: a}, {type: c}]}",    "{items: [{type: a, port: !t 1}]}", "{items: [{type: b, port: x}]}",
      "{inner: {on: true}, items: [{type: a, extra: 1, 9: 2}]}",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    YamlValue doc = yaml(text);
    Result<Outer> plain = read_outer(doc);
    Checked checked = read_checked(text);
    EXPECT_EQ(plain.ok() ? std::string() : plain.error().message, checked.message);
  }
  Result<Outer> plain = read_outer(yaml("{items: [{type: a, ~: 1}]}"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "invalid type: unit value, expected field identifier");
}

TEST(ReadingContext, KeyPathText) {
  std::vector<std::string> unknown;
  ReadingContext context(unknown);
  EXPECT_EQ(context.error_path_text(), ".");
  EXPECT_EQ(context.format_key_path(), "");
  context.push_index(2);
  EXPECT_EQ(context.error_path_text(), "[2]");
  context.pop();
  const YamlValue flag = YamlValue::boolean(true);
  const YamlValue negative = YamlValue::signed_int(-4);
  const YamlValue tagged = YamlValue::tagged("!t", YamlValue::string("k.x"));
  context.push_key("dns");
  context.push_key("nameserver");
  context.push_index(1);
  context.push_key_value(flag);
  context.push_key_value(negative);
  context.push_key_value(tagged);
  context.push_key_value(YamlValue::floating(1.5));
  EXPECT_EQ(context.error_path_text(), "dns.nameserver[1].true.-4.k.x.?");
  context.record_error_path();
  context.pop();
  context.record_error_path();  // later paths are ignored
  EXPECT_EQ(context.error_path(), std::optional<std::string>("dns.nameserver[1].true.-4.k.x.?"));
  context.record_unknown_key("");
  EXPECT_EQ(unknown, std::vector<std::string>{"dns.nameserver[1].true.-4.k.x."});
}

TEST(ReadingContext, ScopesNestAndRestore) {
  std::vector<std::string> unknown;
  ReadingContext outer(unknown);
  ReadingContext inner(unknown);
  EXPECT_EQ(ReadingContext::active(), nullptr);
  {
    ReadingScope a(outer);
    EXPECT_EQ(ReadingContext::active(), &outer);
    {
      HeldContentScope held;
      EXPECT_EQ(ReadingContext::active(), nullptr);
      ReadingScope b(inner);
      EXPECT_EQ(ReadingContext::active(), &inner);
    }
    EXPECT_EQ(ReadingContext::active(), &outer);
  }
  EXPECT_EQ(ReadingContext::active(), nullptr);
}

TEST(ReadingContext, HeldKeysCheckedAtAnyDepth) {
  struct Case {
    const char* text;
    const char* path;  // nullptr: accepted
  };
  const Case cases[] = {
      {"[{a: 1, 2: [x, {true: y}]}, !t {b: {-1: z}}]", nullptr},
      {"[{a: 1}, {b: [x, {~: y}]}]", "[1].b[1].?"},
      {"[{a: {[k]: v}}]", "[0].a.?"},
      {"[{!t 1.5: v}]", "[0].?"},
      {"[{!t k: {{m: 1}: v}}]", "[0].k.?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlValue v = yaml(c.text);
    EXPECT_TRUE(check_held_keys(v).ok()) << "no context, no check";
    std::vector<std::string> unknown;
    ReadingContext context(unknown);
    ReadingScope scope(context);
    Status s = check_held_keys(v);
    if (!c.path) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "non-string key");
    EXPECT_EQ(context.error_path(), std::optional<std::string>(c.path));
  }
}

TEST(ReadingContext, BufferedValuesRefuseNonStringKeys) {
  YamlValue v = yaml("{a: {1.5: x}}");
  EXPECT_TRUE(buffer_value(v).ok());
  std::vector<std::string> unknown;
  ReadingContext context(unknown);
  ReadingScope scope(context);
  auto r = buffer_value(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "non-string key");
  // A tag is still refused the same way; the key check looks through tags.
  auto tagged = buffer_value(yaml("{a: !t 1}"));
  ASSERT_FALSE(tagged.ok());
  EXPECT_EQ(tagged.error().message, "untagged and internally tagged enums do not support enum input");
  EXPECT_TRUE(buffer_value(yaml("{!t a: 1}")).error().message.starts_with("untagged"));
}

}  // namespace
}  // namespace vx::config
