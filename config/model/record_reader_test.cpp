/*
 * Parses short YAML texts, runs them through the record reader or a field table, and compares the
 * value read or the exact error message, so the wording and precedence of errors are fixed here
 * along with the results. Small records declared in the anonymous namespace start from their
 * member defaults and are filled by callbacks, either written as lambdas or taken from a field
 * table. Where a record has key groups, its own keys are read first and the groups then draw from
 * the entries it set aside. The field table tests also emit the value again to check row order and
 * left-out keys.
 */
#include "config/model/record_reader.h"

#include <gtest/gtest.h>

#include "config/model/field_table.h"
#include "config/model/test_util.h"
#include "config/model/value_readers.h"
#include "yaml/yaml_text.h"

namespace vx::config {
namespace {

using test_util::yaml;

// A record shaped like the ones the listener and provider readers declare:
// a second spelling, a required field, fields that may be left off the end of
// the sequence form.
struct User {
  std::string name;
  std::optional<std::uint32_t> id;
  // Survives when the key is absent or the sequence stops early, so {user-name: a} and [a, 7] both
  // give "default".
  std::string pass = "default";
  bool operator==(const User&) const = default;
};
// Row order is part of the accepted input: it sets the sequence position and the integer key of
// each field, so key 2 selects pass. The id row is neither required nor trailing, which means a
// mapping may omit it but a sequence may not stop before it.
constexpr auto kUserFields = field_table<User>({
    field<&User::name, TextForm>({"user-name", "user_name", {}, true}),
    field<&User::id, OptU32Form>({"user-id", "user_id"}),
    field<&User::pass, TextForm>(kTrailing("pass")),
});
// The two flags turn integer keys on and setting aside off. Null still reads as an empty mapping,
// which is why "~" is reported as a missing user-name and not as a wrong type.
constexpr RecordSpec kUserSpec{"struct User", kUserFields.keys, true, false, "struct User with 3 elements"};

Result<User> read_user(const YamlValue& v) {
  User u;
  VX_TRY(read_record(v, kUserSpec, kUserFields.into(u)));
  return u;
}

TEST(RecordReader, MappingAndSequenceForms) {
  // Each row sets either want or error. A null error marks a row that must succeed.
  struct Case {
    const char* text;
    std::optional<User> want;
    const char* error;
  };
  // Several rows fix precedence. In {user_name: a, 2: p, 9: ignored, other: [x]} key 2 fills pass,
  // while 9 lies past the last field and is skipped like an unknown name. [5, 1, p, x] is both
  // mistyped and too long, and the element error wins because elements are read before the excess
  // is counted. [a] fails with length 1, since position 1 has no sequence default.
  const Case cases[] = {
      {"{user-name: a, user_id: 5}", User{"a", 5, "default"}, nullptr},
      {"{user_name: a, 2: p, 9: ignored, other: [x]}", User{"a", std::nullopt, "p"}, nullptr},
      {"{!t user-name: a}", User{"a", std::nullopt, "default"}, nullptr},
      {"[a, 7]", User{"a", 7, "default"}, nullptr},
      {"[a, ~, p]", User{"a", std::nullopt, "p"}, nullptr},
      {"~", std::nullopt, "missing field `user-name`"},
      {"{user-id: 1}", std::nullopt, "missing field `user-name`"},
      {"{user-name: a, user_name: b}", std::nullopt, "duplicate field `user-name`"},
      {"{0: a, user-name: b}", std::nullopt, "duplicate field `user-name`"},
      {"{-1: a}", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
      {"{true: a}", std::nullopt, "invalid type: boolean `true`, expected field identifier"},
      {"{[k]: a}", std::nullopt, "invalid type: sequence, expected field identifier"},
      {"{user-name: 5}", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"[a]", std::nullopt, "invalid length 1, expected struct User with 3 elements"},
      {"[]", std::nullopt, "invalid length 0, expected struct User with 3 elements"},
      {"[a, 1, p, x]", std::nullopt, "invalid length 4, expected 3 elements in sequence"},
      {"[a, 1]", User{"a", 1, "default"}, nullptr},
      {"[5, 1, p, x]", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"text", std::nullopt, "invalid type: string \"text\", expected struct User"},
  };
  for (const Case& c : cases) {
    auto r = read_user(yaml(c.text));
    // The branch is needed because error is null in the rows that succeed and must not be compared
    // there.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r.value(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// The length message names the first missing field that has no default.
TEST(RecordReader, ShortSequenceNamesTheFirstFieldWithoutDefault) {
  // The fourth value in a row is required and the fifth is positional_default. Positions 0, 1 and
  // 4 may therefore be missing from a sequence, while 2, 3 and 5 may not. The array is static
  // because the constexpr spec keeps a span over it.
  static constexpr FieldKey kFields[] = {{"tfo", {}, {}, false, true}, {"mptcp", {}, {}, false, true},
                                         {"name", {}, {}, true},       {"interface-name"},
                                         {"routing-mark", {}, {}, false, true}, {"ip-version"}};
  static constexpr RecordSpec kSpec{"outbound configuration", kFields, true, false, "outbound configuration"};
  // The callback accepts every value, leaving the length as the only thing that can fail.
  auto read = [](std::string_view text) {
    return read_record(yaml(text), kSpec, [](std::size_t, const YamlValue&) { return ok_status(); });
  };
  // The number reported is a field position, not the element count: with no elements, positions 0
  // and 1 take their defaults and position 2 is the first that cannot.
  EXPECT_EQ(read("[]").error().message, "invalid length 2, expected outbound configuration");
  EXPECT_EQ(read("[a, b]").error().message, "invalid length 2, expected outbound configuration");
  EXPECT_EQ(read("[a, b, c]").error().message, "invalid length 3, expected outbound configuration");
  // Four elements still give 5, because routing-mark at position 4 has a default and ip-version at
  // 5 does not.
  EXPECT_EQ(read("[a, b, c, d]").error().message, "invalid length 5, expected outbound configuration");
  EXPECT_EQ(read("[a, b, c, d, e]").error().message, "invalid length 5, expected outbound configuration");
  EXPECT_TRUE(read("[a, b, c, d, e, f]").ok());
}

TEST(RecordReader, RecordsThatRefuseUnknownKeys) {
  static constexpr FieldKey kFields[] = {{"epoch", {}, {}, true}, {"revision", {}, {}, true}};
  // The empty text leaves the sequence form off, false makes null a wrong type, and the last true
  // refuses unknown keys.
  static constexpr RecordSpec kSpec{"struct ProtocolVersion", kFields, true, false, {}, false, true};
  auto read = [](std::string_view text) {
    // The number is checked and then dropped, as these cases look only at success or the message.
    return read_record(yaml(text), kSpec, [](std::size_t, const YamlValue& v) -> Status {
      VX_TRY(read_u16(v));
      return ok_status();
    });
  };
  EXPECT_TRUE(read("{epoch: 1, 1: 2}").ok());
  EXPECT_EQ(read("{epoch: 1, extra: 2}").error().message, "unknown field `extra`, expected `epoch` or `revision`");
  // With two fields, 2 is the first index out of range. It fails here because unknown keys are
  // denied; the User record skips such a key.
  EXPECT_EQ(read("{2: 1}").error().message, "invalid value: integer `2`, expected field index 0 <= i < 2");
  EXPECT_EQ(read("~").error().message, "invalid type: unit value, expected struct ProtocolVersion");
}

TEST(RecordReader, KeyGroupsTakeTheirKeysFromTheSetAsideEntries) {
  static constexpr FieldKey kOwn[] = {{"name", {}, {}, true}};
  // Integer keys do not select fields here, so an entry such as 3: x is set aside with the unknown
  // names.
  static constexpr RecordSpec kSpec{"struct Listener", kOwn, false, true};
  static constexpr FieldKey kCommon[] = {{"listen"}, {"port", {}, {}, true}};
  static constexpr FieldKey kUsers[] = {{"users"}};
  struct Seen {
    std::string name, listen, users;
    std::uint16_t port = 0;
  };
  auto read = [](std::string_view text) -> Result<Seen> {
    // The tree needs a name of its own: aside holds pointers to its pairs, and they must stay
    // valid until the last group has been read.
    YamlValue v = yaml(text);
    Seen s;
    std::vector<const YamlPair*> aside;
    VX_TRY(read_record(v, kSpec, [&](std::size_t, const YamlValue& f) { return assign(s.name, read_string(f)); },
                       &aside));
    // Field numbers count within the group's own table, so 0 is listen and 1 is port, whatever the
    // record itself declares.
    VX_TRY(read_key_group(aside, kCommon, [&](std::size_t field, const YamlValue& f) -> Status {
      if (field == 0) return assign(s.listen, read_string(f));
      return assign(s.port, read_u16(f));
    }));
    VX_TRY(read_key_group(aside, kUsers, [&](std::size_t, const YamlValue& f) { return assign(s.users, read_string(f)); }));
    // Groups remove what they read. The successful text sets aside five entries, the common group
    // takes listen and port, the next takes users, and 3 and other remain. A new successful text
    // must also leave exactly two.
    if (aside.size() != 2) return read_error("expected two entries left");
    return s;
  };
  auto ok = read("{listen: l, name: n, 3: x, port: 80, users: u, other: o}");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.value().port, 80);
  EXPECT_EQ(ok.value().users, "u");
  // Own keys first, then own missing keys, then each group in turn.
  EXPECT_EQ(read("{port: x, name: 1}").error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read("{port: x}").error().message, "missing field `name`");
  // Both port and users hold bad values; the error is about port because its group is read first,
  // not because of its place in the text.
  EXPECT_EQ(read("{name: n, port: x, users: 1}").error().message, "invalid type: string \"x\", expected u16");
  EXPECT_EQ(read("{name: n, users: 1}").error().message, "missing field `port`");
  // The record sets both port entries aside without complaint. The repeat is found when the group
  // reads them, and the tag on the second key does not make it a different key.
  EXPECT_EQ(read("{name: n, port: 1, !t port: 2}").error().message, "duplicate field `port`");
}

TEST(RecordReader, EnumChoices) {
  static constexpr std::string_view kNames[] = {"merge", "replace", "keep"};
  // With no variant_of table, the position of a spelling is its variant, so keep is 2.
  static constexpr EnumSpec kSpec{kNames, {}, 3};
  struct Case {
    const char* text;
    std::size_t variant;
    bool settings;
    const char* error;
  };
  // An index counts only as the key of a mapping: {0: {}} chooses merge, while a bare 1 is a wrong
  // type. Names match by exact case, so Merge is unknown.
  const Case cases[] = {
      {"replace", 1, false, nullptr},
      {"{keep: ~}", 2, true, nullptr},
      {"{0: {}}", 0, true, nullptr},
      {"Merge", 0, false, "unknown variant `Merge`, expected one of `merge`, `replace`, `keep`"},
      {"{}", 0, false, "invalid value: map, expected map with a single key"},
      {"{merge: ~, keep: ~}", 0, false, "invalid value: map, expected map with a single key"},
      {"{3: ~}", 0, false, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"1", 0, false, "invalid type: integer `1`, expected string or map"},
      {"[merge]", 0, false, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    auto r = read_enum_choice(yaml(c.text), kSpec);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value().variant, c.variant);
      // Only presence is compared. {keep: ~} has settings that happen to be null, which differs
      // from the bare name keep.
      EXPECT_EQ(r.value().settings != nullptr, c.settings);
    }
  }
  // EnumChoice points at the settings and does not own them, so the parsed value is kept in a
  // local while they are examined.
  YamlValue with_settings = yaml("{keep: {a: 1}}");
  EnumChoice chosen = read_enum_choice(with_settings, kSpec).value();
  EXPECT_EQ(expect_unit_settings(chosen).error().message, "invalid type: map, expected unit");
  EXPECT_EQ(expect_settings(read_enum_choice(yaml("keep"), kSpec).value()).error().message,
            "invalid type: unit variant, expected newtype variant");
}

TEST(RecordReader, UntaggedShapesAndBuffering) {
  auto shapes = [](const YamlValue& v) {
    // Order decides the result. The text shape refuses the boolean true, so the second shape gets
    // its turn and returns "yes". For 1 both refuse, and their own messages give way to the common
    // one.
    return read_untagged<std::string>(
        "Shape", [&]() { return read_string(v); },
        [&]() -> Result<std::string> {
          VX_ASSIGN_OR_RETURN(bool b, read_bool(v));
          return std::string(b ? "yes" : "no");
        });
  };
  EXPECT_EQ(shapes(yaml("text")).value(), "text");
  EXPECT_EQ(shapes(yaml("true")).value(), "yes");
  EXPECT_EQ(shapes(yaml("1")).error().message, "data did not match any variant of untagged enum Shape");
  // The tag sits on a value inside a mapping inside a sequence, so the check has to descend
  // through both kinds of container.
  EXPECT_EQ(buffer_value(yaml("{a: [1, {b: !t x}]}")).error().message,
            "untagged and internally tagged enums do not support enum input");
  EXPECT_EQ(buffer_value(yaml("{a: [1, {b: x}]}")).value(), yaml("{a: [1, {b: x}]}"));
}

// Checks that the two overloads agree, without fixing what either returns for a given entry. The
// entries cover a tag on the kind, tags inside the body, an unknown kind, empty containers and a
// scalar.
TEST(RecordReader, TaggedEntriesCopiedOrMovedAgree) {
  static constexpr std::string_view kKinds[] = {"a", "b"};
  const char* entries[] = {"{type: a, x: 1, y: [2]}", "{x: 1, type: !t b}", "[b, 1, 2]", "{x: !t 1, type: a}",
                           "{type: c}", "{}", "[]", "5", "{type: a, type2: {k: !t v}}"};
  for (const char* text : entries) {
    YamlValue entry = yaml(text);
    auto matcher = [](const YamlValue& k) { return match_kind_name(k, kKinds); };
    auto copied = read_tagged_entry(entry, "Kinds", matcher);
    // The moving overload may empty its argument, so it gets a copy of its own.
    YamlValue owned = entry;
    auto moved = read_tagged_entry(std::move(owned), "Kinds", matcher);
    // Agreement on success has to hold first, since the branches below read value() or error()
    // from both results on the strength of one check.
    ASSERT_EQ(copied.ok(), moved.ok()) << text;
    if (copied.ok()) {
      EXPECT_EQ(copied.value().variant, moved.value().variant) << text;
      EXPECT_EQ(copied.value().body, moved.value().body) << text;
    } else {
      EXPECT_EQ(copied.error().message, moved.error().message) << text;
    }
  }
}

// A table's rows drive both directions: keys matched in any order and by
// either spelling, the sequence form by position, and the writer putting the
// rows in row order, a key whose form gives no value left out.
struct Node {
  std::string name;
  std::optional<std::string> via;
  std::optional<std::uint32_t> mark;
  std::optional<std::string> note;
  // A non-empty default lets the tests tell a null that leaves the member alone from one that
  // clears it.
  std::optional<StringList> hosts = StringList{"kept"};
  bool operator==(const Node&) const = default;
};
// A plain null leaves the member as it was.
Status read_hosts_into(std::optional<StringList>& hosts, const YamlValue& v) {
  // Returning before assign is what keeps the old list: hosts: ~ read into a new Node still gives
  // "kept".
  if (is_plain_null(v)) return ok_status();
  return assign(hosts, read_yaml_string_list(v));
}
// The first spelling is the one written and named in messages, so input using dialer-proxy comes
// back as connect-via. Only the last three rows are trailing, hence [n, p, 3] is accepted and [n]
// is not.
constexpr auto kNodeFields = field_table<Node>({
    field<&Node::name, TextForm>(kRequired("name")),
    field<&Node::via, OptTextForm>({"connect-via", "dialer-proxy"}),
    field<&Node::mark, OptU32Form>(kTrailing("mark")),
    field<&Node::note, PresentTextForm>(kTrailing("note")),
    field<&Node::hosts, Form<read_hosts_into, optional_text_list_value>>(kTrailing("hosts")),
});
constexpr RecordSpec kNodeSpec{"struct Node", kNodeFields.keys, true, false, "struct Node with 5 elements"};

Result<Node> read_node(const YamlValue& v) {
  Node out;
  VX_TRY(read_record(v, kNodeSpec, kNodeFields.into(out)));
  return out;
}

// {mark: -1} also lacks name, yet the bad value is reported because missing fields are checked
// after the entries. In {via: p} the key is the member's name, not a spelling in the table, so it
// is skipped.
TEST(FieldTable, RowsReadAndWriteInOrder) {
  test_util::expect_cases(read_node, {
                                         {"{hosts: [a], dialer-proxy: p, name: n, mark: 3}", ""},
                                         {"[n, p, 3]", ""},
                                         {"[n]", "invalid length 1, expected struct Node with 5 elements"},
                                         {"{connect-via: p, dialer-proxy: q, name: n}", "duplicate field `connect-via`"},
                                         {"{mark: -1}", "invalid value: integer `-1`, expected u32"},
                                         {"{via: p}", "missing field `name`"},
                                     });
  // The keys are deliberately out of row order, so the emitted text below shows that the table,
  // not the input, sets the order.
  auto read = read_node(test_util::yaml("{hosts: ~, dialer-proxy: p, name: node, mark: 3}"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (Node{"node", "p", 3, std::nullopt, StringList{"kept"}}));
  EXPECT_EQ(yaml::emit_yaml_text(kNodeFields.mapping(read.value())),
            "name: node\nconnect-via: p\nmark: 3\nhosts:\n  - kept\n");
  read.value().note = "x";
  // An unset hosts is written as null, whereas an unset note was left out above; the form of each
  // row decides which happens.
  read.value().hosts.reset();
  EXPECT_EQ(yaml::emit_yaml_text(kNodeFields.mapping(read.value())),
            "name: node\nconnect-via: p\nmark: 3\nnote: x\nhosts: null\n");
}

// A record with a key group read from what its own keys leave over and
// written between its two runs of rows, as the groups' include and filter
// keys are.
struct Note {
  std::string note;
  bool operator==(const Note&) const = default;
};
struct Tagged {
  std::string kind;
  std::string name;
  Note extra;
  bool operator==(const Tagged&) const = default;
};
constexpr auto kNoteFields = field_table<Note>({field<&Note::note, TextForm>("note")});
// The cut between the two arrays marks where the group's keys are written. Reading uses the joined
// table, whole, as one record.
constexpr auto kTaggedFields = split_field_table(std::array{field<&Tagged::kind, TextForm>("kind")},
                                                 std::array{field<&Tagged::name, TextForm>(kRequired("name"))});

Result<Tagged> read_tagged(const YamlValue& v) {
  static constexpr RecordSpec kSpec{"struct Tagged", kTaggedFields.whole.keys, false, true};
  Tagged out;
  std::vector<const YamlPair*> aside;
  // This has to run before the group is read, because it fills aside.
  VX_TRY(read_record(v, kSpec, kTaggedFields.whole.into(out), &aside));
  // Entries still in aside afterwards are ignored, which is how other: 1 passes without an error.
  VX_TRY(read_key_group(aside, kNoteFields.keys, kNoteFields.into(out.extra)));
  return out;
}

TEST(FieldTable, SplitTableWritesKeyGroupsBetweenRuns) {
  test_util::expect_cases(read_tagged, {
                                           {"{note: x, name: a, kind: k, other: 1}", ""},
                                           // The record's own failures come before the group's.
                                           {"{note: 5}", "missing field `name`"},
                                           {"{note: 5, name: a}", "invalid type: integer `5`, expected a string"},
                                           {"{name: a, name: b}", "duplicate field `name`"},
                                       });
  auto read = read_tagged(test_util::yaml("{note: x, name: a, kind: k}"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (Tagged{"k", "a", {"x"}}));
  YamlValue m = YamlValue::mapping();
  // The callback runs after the kind row and before the name row, so note lands between them
  // although the input had it first.
  kTaggedFields.write(m, read.value(), [&](YamlValue& mapping) { kNoteFields.write(mapping, read.value().extra); });
  EXPECT_EQ(yaml::emit_yaml_text(m), "kind: k\nnote: x\nname: a\n");
}

}  // namespace
}  // namespace vx::config
