/*
 * Checks how JSON text and in-memory JSON values become C++ records and enums, and the exact
 * message and column each fault gives. Endpoint, Source and Action publish their rules through
 * overloads chosen by a tag type, while Lease gets its spec from a factory so that a test can
 * alter a copy. Most record cases go from an input through read_record into a Lease, which is
 * flattened to one line by summary and compared with the expected string; later tests drive the
 * reader through callbacks instead. Columns count from 1 and are part of the expected text, so
 * changing even a space in an input can move them.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::json {
namespace {

using Json = nlohmann::ordered_json;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Lease declares its endpoint member without a spec or reader, so the nested rules come from here.
// The order host, port is also the order of the array form, where ["h",1] reads as h:1.
const RecordSpec<Endpoint>& json_record_spec(JsonTag<Endpoint>) {
  // A function-local static is built once and outlives the call, which the returned reference
  // relies on.
  static const RecordSpec<Endpoint> spec{"Endpoint",
                                         {required("host", &Endpoint::host), required("port", &Endpoint::port)},
                                         UnknownMembers::kRefuse};
  return spec;
}

// The numeric values show up in expected strings: summary and the enum tests print the enumerator
// as an int, so "file" appears as 1. Reordering the enumerators breaks those cases.
enum class Source { kHttp, kFile, kInline };

const EnumSpec<Source>& json_enum_spec(JsonTag<Source>) {
  // Unit variants carry no data, so they read either from the bare name, "http", or from an object
  // whose payload is null, {"http":null}. The order of this list is the order in which the unknown
  // variant message names them.
  static const EnumSpec<Source> spec{"Source",
                                     {unit_variant("http", Source::kHttp), unit_variant("file", Source::kFile),
                                      unit_variant("inline", Source::kInline)}};
  return spec;
}

struct Action {
  std::string verb;
  std::string target;
};

const EnumSpec<Action>& json_enum_spec(JsonTag<Action>) {
  // The two variants cover both payload kinds. "Stop" yields a ready-made value, while
  // {"Open":"door"} first reads the payload as a string and then passes it to the lambda, giving
  // verb open and target door. The bare name "Open" is refused because a newtype variant needs its
  // payload.
  static const EnumSpec<Action> spec{
      "Action",
      {unit_variant("Stop", Action{"stop", ""}),
       newtype_variant<Action, std::string>("Open", [](Action& a, std::string&& t) { a = Action{"open", t}; })}};
  return spec;
}

struct Lease {
  std::string id;
  std::uint32_t ttl = 0;
  std::optional<std::string> note;
  // The non-empty initial value lets a test tell an absent member from an empty one: with no tags
  // member the list stays at "default", while "tags":[] clears it.
  std::vector<std::string> tags{"default"};
  std::optional<Endpoint> endpoint;
  std::optional<Source> source;
  std::map<std::string, std::int64_t> limits;
  // Stays a JSON null when the member is absent, which is why so many expected strings end in
  // /null.
  Json extra;
};

// Returns by value so that a test can change the policy or callbacks of its own copy. The member
// order matters twice: it fixes the positions in the array form and the order of names in the
// unknown field message. Among the members, required ones must be present, optional ones become
// empty when absent or null, and defaulted ones keep their initial value when absent.
RecordSpec<Lease> lease_spec(UnknownMembers unknown = UnknownMembers::kSkip) {
  return RecordSpec<Lease>{"Lease",
                           {
                               required("id", &Lease::id),
                               required("ttl", &Lease::ttl),
                               optional("note", &Lease::note),
                               defaulted("tags", &Lease::tags),
                               optional("endpoint", &Lease::endpoint),
                               optional("source", &Lease::source),
                               defaulted("limits", &Lease::limits),
                               defaulted("extra", &Lease::extra),
                           },
                           unknown};
}

// A compact account of a read lease, or the fault.
std::string summary(const vx::Result<Lease>& r) {
  // Only the message is compared here, not the error code.
  if (!r.ok()) return "error: " + r.error().message;
  const Lease& l = *r;
  // Fields are joined by slashes in declaration order, and an empty optional endpoint or source
  // leaves nothing between its slashes. A lease with id a, ttl 5, no tags and nothing else gives
  // a/5/-/////null. An absent note and a null one both print as a dash.
  std::string out = l.id + "/" + std::to_string(l.ttl) + "/" + l.note.value_or("-") + "/";
  for (const auto& t : l.tags) out += t + ",";
  out += "/";
  if (l.endpoint) out += l.endpoint->host + ":" + std::to_string(l.endpoint->port);
  out += "/";
  if (l.source) out += std::to_string(static_cast<int>(*l.source));
  out += "/";
  // The map iterates in key order, not document order, so {"b":-1,"a":2,"b":3} prints as a=2,b=3,
  // with the later b winning. Repeated keys are thus accepted inside a map member even where the
  // record itself refuses repeated members.
  for (const auto& [k, v] : l.limits) out += k + "=" + std::to_string(v) + ",";
  out += "/" + l.extra.dump();
  return out;
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonRecordTest, ObjectFormReadsMembersInAnyOrder) {
  const auto spec = lease_spec();
  const std::vector<Case> cases = {
      {R"({"id":"a","ttl":5})", "a/5/-/default,///"
                                "/null"},
      {R"({"ttl":5,"id":"a","note":"n","tags":[],"endpoint":{"port":80,"host":"h"},"source":"file",)"
       R"("limits":{"b":-1,"a":2,"b":3},"extra":{"z":[1]}})",
       "a/5/n//h:80/1/a=2,b=3,/{\"z\":[1]}"},
      {R"({"id":"a","ttl":5,"note":null,"endpoint":null,"source":null})", "a/5/-/default,///"
                                                                           "/null"},
      {R"({"id":"a","ttl":5,"unknown":{"deep":[1,2,{"x":null}]}})", "a/5/-/default,///"
                                                                    "/null"},
      {R"({"id":"\u0061","t\u0074l":5})", "a/5/-/default,///"
                                          "/null"},
      {R"({"ttl":5})", "error: missing field `id` at line 1 column 9"},
      {R"({})", "error: missing field `id` at line 1 column 2"},
      {R"({"id":"a", "TTL":5})", "error: missing field `ttl` at line 1 column 19"},
      {R"({"id":"a","ttl":5,"id":"a"})", "error: duplicate field `id` at line 1 column 22"},
      {R"({"id":"a","ttl":5,"note":null,"note" : "b"})", "error: duplicate field `note` at line 1 column 37"},
      {R"({"id":1,"ttl":5})", "error: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"a","ttl":-5})", "error: invalid value: integer `-5`, expected u32 at line 1 column 18"},
      {R"({"id":"a","ttl":1.5})", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"id":"a","ttl":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"id":"a","ttl":5,"tags":"x"})", "error: invalid type: string \"x\", expected a sequence at line 1 column 28"},
      {R"({"id":"a","ttl":5,"tags":[1]})", "error: invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"id":"a","ttl":5,"limits":[]})", "error: invalid type: sequence, expected a map at line 1 column 27"},
      {R"({"id":"a","ttl":5,"endpoint":{"host":"h"}})", "error: missing field `port` at line 1 column 41"},
      {R"({"id":"a","ttl":5,"endpoint":{"host":"h","port":1,"x":2}})",
       "error: unknown field `x`, expected `host` or `port` at line 1 column 53"},
      {R"({"id":"a","ttl":5,"endpoint":{"host":"h","port":65536}})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {R"({"id":"a","ttl":5,"endpoint":7})", "error: invalid type: integer `7`, expected struct Endpoint at line 1 column 30"},
      {R"({"id":"a","ttl":5,"x":[1,]})", "error: trailing comma at line 1 column 26"},
      {R"({"id":"a","ttl":5,})", "error: trailing comma at line 1 column 19"},
      {R"({"id":"a" "ttl":5})", "error: expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a","ttl":5} x)", "error: trailing characters at line 1 column 20"},
      {R"("lease")", "error: invalid type: string \"lease\", expected struct Lease at line 1 column 7"},
      {R"(null)", "error: invalid type: unit value, expected struct Lease at line 1 column 4"},
      {R"()", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a")", "error: EOF while parsing an object at line 1 column 9"},
  };
  // The input is streamed as well, since the loop would otherwise not show which case failed.
  for (const auto& c : cases) EXPECT_EQ(summary(read_record(c.input, spec)), c.expected) << c.input;
}

// A spec that keeps a repeated member's later value reads only its last
// occurrence: the earlier ones are skipped whatever they hold, and a fault
// still stands where it is met, nested records keeping their own rule.
TEST(JsonRecordTest, ARepeatedMemberKeepsItsLaterValueWhereItsRecordKeepsIt) {
  auto spec = lease_spec();
  // The switch is set on this Lease spec alone. Endpoint has its own spec, so a port repeated
  // inside endpoint is still a duplicate field.
  spec.repeated_fields = DuplicateMembers::kKeepLaterInPlace;
  // The second case shows that earlier occurrences are not converted: id 7 and ttl [true] have the
  // wrong type, yet the read succeeds with b and 5. Skipping still parses, so [1,] fails at its
  // bracket in column 20. The last occurrence gets the normal type check, as the id of 1 shows.
  const std::vector<Case> cases = {
      {R"({"id":"a","ttl":5,"id":"b"})", "b/5/-/default,///"
                                         "/null"},
      {R"({"id":7,"ttl":[true],"id":"b","ttl":5,"note":"n","note":null})", "b/5/-/default,///"
                                                                           "/null"},
      {R"({"tags":["x"],"id":"a","ttl":5,"tags":[]})", "a/5/-////"
                                                       "/null"},
      {R"({"id":"a","ttl":5,"id":1})", "error: invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"id":"a","ttl":[1,],"ttl":5})", "error: trailing comma at line 1 column 20"},
      {R"({"id":"a","ttl":5,"endpoint":{"host":"h","port":1,"port":2}})",
       "error: duplicate field `port` at line 1 column 56"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(read_record(c.input, spec)), c.expected) << c.input;
}

TEST(JsonRecordTest, UnknownMembersAreSkippedRefusedOrHandedOver) {
  // The space after "zz" matters: the key ends in column 14, but the refusal below is reported at
  // 15, since the blank before the colon has already been passed.
  const std::string text = R"({"id":"a","zz" : 1,"ttl":5})";
  EXPECT_EQ(summary(read_record(text, lease_spec(UnknownMembers::kSkip))), "a/5/-/default,///"
                                                                           "/null");
  EXPECT_EQ(summary(read_record(text, lease_spec(UnknownMembers::kRefuse))),
            "error: unknown field `zz`, expected one of `id`, `ttl`, `note`, `tags`, `endpoint`, `source`, `limits`, "
            "`extra` at line 1 column 15");
  // The hint after an unknown field depends on how many fields the spec has: none gives this
  // wording, one gives just the name, two are joined by "or", and longer lists start with "one
  // of".
  RecordSpec<Endpoint> none{"Empty", {}, UnknownMembers::kRefuse};
  EXPECT_EQ(read_record(R"({"a":1})", none).error().message, "unknown field `a`, there are no fields at line 1 column 4");

  // The callback sees the key; values it leaves unread are skipped.
  std::vector<std::string> seen;
  auto spec = lease_spec(UnknownMembers::kCallback);
  // The return value decides what happens to the member: true accepts it, whether or not its value
  // was read, and false refuses it with the usual unknown field message. The key is copied into
  // seen because it arrives only as a view.
  spec.on_unknown = [&](JsonReader& r, std::string_view key) {
    seen.emplace_back(key);
    if (key == "keep") {
      Json v;
      if (!r.read_value(v)) return false;
      seen.back() += "=" + v.dump();
    }
    return key != "stop";
  };
  EXPECT_EQ(summary(read_record(R"({"zz":[1,{"a":2}],"id":"a","keep":{"k":true},"ttl":5})", spec)),
            "a/5/-/default,///"
            "/null");
  // The known member id is not handed to the callback, so only zz and keep are listed. This check
  // has to come before the next read, which uses the same callback and would append "stop".
  EXPECT_EQ(seen, (std::vector<std::string>{"zz", "keep={\"k\":true}"}));
  EXPECT_EQ(read_record(R"({"id":"a","stop":1})", spec).error().message,
            "unknown field `stop`, expected one of `id`, `ttl`, `note`, `tags`, `endpoint`, `source`, `limits`, "
            "`extra` at line 1 column 16");
  // Skipped members are still checked.
  EXPECT_EQ(read_record(R"({"zz":[1 2],"id":"a","ttl":5})", lease_spec()).error().message,
            "expected `,` or `]` at line 1 column 10");
  EXPECT_EQ(read_record(R"({"zz":"\ud800","id":"a","ttl":5})", lease_spec()).error().message,
            "unexpected end of hex escape at line 1 column 14");
}

TEST(JsonRecordTest, NestingBudgetCoversIgnoredMembers) {
  // The record's own object is the first level: 1023 more are read, the 1025th fails.
  auto doc = [](std::size_t levels) {
    return R"({"id":"a","ttl":5,"zz":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string refused = "recursion limit exceeded: nesting deeper than 1024 levels at line 1 column ";
  EXPECT_TRUE(read_record(doc(1023), lease_spec()).ok());
  // With the record's object counted, the 1024th bracket opens level 1025, in column 23 + 1024 =
  // 1047.
  EXPECT_EQ(read_record(doc(1024), lease_spec()).error().message, refused + "1047");
  auto cb = lease_spec(UnknownMembers::kCallback);
  // Accepts the member without reading it, so the value is skipped on the callback's behalf. The
  // same limit and column as for plain skipping must result.
  cb.on_unknown = [](JsonReader&, std::string_view) { return true; };
  EXPECT_EQ(read_record(doc(1024), cb).error().message, refused + "1047");
  auto extra = [](std::size_t levels) {
    return R"({"id":"a","ttl":5,"extra":)" + std::string(levels, '{') + std::string(levels, '}') + "}";
  };
  // The second brace stands where a key is due, so this fails on syntax at column 28 long before
  // depth matters. The deep objects below therefore need a key at each level.
  EXPECT_EQ(read_record(extra(2), lease_spec()).error().message, "key must be a string at line 1 column 28");
  std::string deep = R"({"id":"a","ttl":5,"extra":)";
  // The 1023 objects opened here plus the record itself reach exactly 1024 levels, and the 1024
  // closing braces appended below match them.
  for (int i = 0; i < 1023; ++i) deep += R"({"k":)";
  EXPECT_TRUE(read_record(deep + "0" + std::string(1024, '}'), lease_spec()).ok());
  // One more object opens level 1025, and its brace is the first character after deep, hence the
  // column deep.size() + 1.
  EXPECT_EQ(read_record(deep + R"({"k":0})" + std::string(1024, '}'), lease_spec()).error().message,
            refused + std::to_string(deep.size() + 1));
  // A record read under a depth of its own keeps it.
  JsonReaderOptions own;
  // A budget of 127 levels includes the record's object, so 126 nested arrays fit. The 127th
  // bracket fails in column 23 + 127 = 150, and the message then does not state the number of
  // levels.
  own.depth_budget = depth_budget_for_levels(127);
  EXPECT_TRUE(read_record(doc(126), lease_spec(), own).ok());
  EXPECT_EQ(read_record(doc(127), lease_spec(), own).error().message, "recursion limit exceeded at line 1 column 150");
}

TEST(JsonRecordTest, ArrayFormTakesMembersInDeclarationOrder) {
  const auto spec = lease_spec();
  // The reported length is the index of the first member that cannot be left out, not the number
  // of elements given. ["a",5,"n"] has three elements, but tags at index 3 may default, so
  // endpoint at index 4 is the one missed and the message says 4. Once source has been given,
  // limits and extra may both be left off. A ninth element is refused as trailing characters where
  // it begins, in column 34.
  const std::vector<Case> cases = {
      {R"(["a",5,null,["t"],null,"http",{"x":1},[true]])", "a/5/-/t,//0/x=1,/[true]"},
      // Optional members are still needed in this form; defaulted ones are not.
      {R"(["a",5,"n"])", "error: invalid length 4, expected struct Lease with 8 elements at line 1 column 11"},
      {R"(["a",5,null,[]])", "error: invalid length 4, expected struct Lease with 8 elements at line 1 column 15"},
      {R"(["a",5,null,[],["h",1],"inline"])", "a/5/-//h:1/2//null"},
      {R"(["a",5,null,[],null,null])", "a/5/-/////null"},
      {R"(["a"])", "error: invalid length 1, expected struct Lease with 8 elements at line 1 column 5"},
      {R"([])", "error: invalid length 0, expected struct Lease with 8 elements at line 1 column 2"},
      {R"(["a",5,null,[],null,null,{},null,1])", "error: trailing characters at line 1 column 34"},
      {R"(["a",5,null,[],null,null,{},null,])", "error: trailing comma at line 1 column 34"},
      {R"(["a",5,])", "error: trailing comma at line 1 column 8"},
      {R"(["a",5)", "error: EOF while parsing a list at line 1 column 6"},
      {R"(["a",5,null,[],["h"]])", "error: invalid length 1, expected struct Endpoint with 2 elements at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(read_record(c.input, spec)), c.expected) << c.input;
  // A one-field spec covers the singular "1 element" in the message. It is passed explicitly, so
  // it applies here in place of the two-field spec that Endpoint publishes.
  RecordSpec<Endpoint> one{"One", {required("host", &Endpoint::host)}};
  EXPECT_EQ(read_record("[]", one).error().message, "invalid length 0, expected struct One with 1 element at line 1 column 2");
  // With the array form switched off, a sequence is simply the wrong type, reported before its
  // bracket is consumed and therefore at column 0.
  one.array_form = false;
  EXPECT_EQ(read_record("[\"h\"]", one).error().message, "invalid type: sequence, expected struct One at line 1 column 0");
}

TEST(JsonRecordTest, EnumsReadFromTheirTwoForms) {
  auto source = [](const std::string& text) -> std::string {
    auto r = read_json<Source>(text);
    return r.ok() ? std::to_string(static_cast<int>(*r)) : r.error().message;
  };
  // An enum object must hold exactly one member. {"file":null,"http":null} is reported at column
  // 12, the end of the first payload, because a closing brace was due there. Variant names are
  // matched with case, so HTTP and Http are both unknown.
  const std::vector<Case> cases = {
      {R"("http")", "0"},
      {R"( {"inline" : null} )", "2"},
      {R"("HTTP")", "unknown variant `HTTP`, expected one of `http`, `file`, `inline` at line 1 column 6"},
      {R"({"Http":null})", "unknown variant `Http`, expected one of `http`, `file`, `inline` at line 1 column 7"},
      {R"({"file":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"file":null,"http":null})", "expected value at line 1 column 12"},
      // Text is judged as it is read: the name before the second member.
      {R"({"Http":null,"file":null})", "unknown variant `Http`, expected one of `http`, `file`, `inline` at line 1 column 7"},
      {R"({"file":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"file" null})", "expected `:` at line 1 column 9"},
      {R"(1)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(source(c.input), c.expected) << c.input;

  auto action = [](const std::string& text) -> std::string {
    auto r = read_json<Action>(text);
    return r.ok() ? r->verb + ":" + r->target : r.error().message;
  };
  EXPECT_EQ(action(R"("Stop")"), "stop:");
  EXPECT_EQ(action(R"({"Open":"door"})"), "open:door");
  EXPECT_EQ(action(R"({"Open":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
  // The column is 7 although the closing quote is in column 6: the blank after the name has been
  // passed by the time the variant kind is judged.
  EXPECT_EQ(action(R"("Open" )"), "invalid type: unit variant, expected newtype variant at line 1 column 7");
  EXPECT_EQ(action(R"({"Stop":{}})"), "invalid type: map, expected unit at line 1 column 8");
}

TEST(JsonRecordTest, PathObserverNamesTheFirstUnknownMember) {
  struct Runtime {
    std::string name;
  };
  struct Data {
    std::optional<Runtime> runtime;
    std::vector<Runtime> list;
  };
  struct Reply {
    Data data;
  };
  std::string first_unknown;
  JsonPath path;
  // Keeps only the first unknown member, and dotted(key) puts that key after the steps the path
  // holds at that moment. Returning true without reading leaves the value to be skipped.
  auto on_unknown = [&](JsonReader&, std::string_view key) {
    if (first_unknown.empty()) first_unknown = path.dotted(key);
    return true;
  };
  // The three specs are built from the innermost outwards, because the readers of data and reply
  // capture the earlier specs by reference.
  RecordSpec<Runtime> runtime{"Runtime", {required("name", &Runtime::name)}, UnknownMembers::kCallback, on_unknown};
  auto read_runtime = [&](JsonReader& r, Runtime& out) { return read_record(r, runtime, out); };
  RecordSpec<Data> data{"Data",
                        {optional("runtime", &Data::runtime,
                                  [&](JsonReader& r, std::optional<Runtime>& out) {
                                    // Null is handled before the wrapped step is entered, so it
                                    // adds nothing to the path and leaves the optional empty.
                                    if (r.peek() == JsonKind::kNull) return r.read_null();
                                    // The wrapped step is what appears as ? in
                                    // data.runtime.?.extra. A custom reader has to add it itself
                                    // and must call leave on failure too, so the result is held in
                                    // ok until the step has been removed.
                                    r.enter_wrapped();
                                    Runtime value;
                                    const bool ok = read_runtime(r, value);
                                    r.leave();
                                    out = value;
                                    return ok;
                                  }),
                         defaulted("list", &Data::list,
                                   [&](JsonReader& r, std::vector<Runtime>& out) {
                                     if (!r.begin_array()) return false;
                                     // next_element returns false both at the end of the array and
                                     // on a fault, which is why the function ends by asking
                                     // failed().
                                     for (std::size_t i = 0; r.next_element(); ++i) {
                                       r.enter_element(i);
                                       out.emplace_back();
                                       const bool ok = read_runtime(r, out.back());
                                       // Leaves before testing ok, so that an early return does
                                       // not leave the index step on the path.
                                       r.leave();
                                       if (!ok) return false;
                                     }
                                     return !r.failed();
                                   })},
                        UnknownMembers::kCallback,
                        on_unknown};
  RecordSpec<Reply> reply{"Reply",
                          {required("data", &Reply::data,
                                    [&](JsonReader& r, Data& out) { return read_record(r, data, out); })},
                          UnknownMembers::kCallback,
                          on_unknown};
  auto read = [&](std::string_view text) {
    // The string is shared by successive reads, and the callback writes to it only while it is
    // empty, so a name left from the previous read would hide the next one.
    first_unknown.clear();
    JsonReader r(text);
    r.set_path_observer(&path);
    Reply out;
    EXPECT_TRUE(read_record(r, reply, out) && r.finish()) << r.error().text();
    // An empty path after the read shows that entered steps were matched by leaves, including
    // those of the custom readers above.
    EXPECT_TRUE(path.steps().empty());
    return first_unknown;
  };
  EXPECT_EQ(read(R"({"data":{"runtime":{"name":"x","extra":1,"more":2}}})"), "data.runtime.?.extra");
  EXPECT_EQ(read(R"({"data":{"list":[{"name":"a"},{"name":"b","x":[]}]}})"), "data.list.1.x");
  EXPECT_EQ(read(R"({"data":{"runtime":null},"late":1})"), "late");
  // Here data is in array form, so its member is named by position: runtime is element 0, giving
  // data.0.?.q instead of data.runtime.?.q.
  EXPECT_EQ(read(R"({"data":[{"name":"n","q":1}]})"), "data.0.?.q");
  EXPECT_EQ(read(R"({"data":{}})"), "");
}

TEST(JsonRecordTest, InMemoryValuesGiveTheSameMessagesWithoutPosition) {
  const auto spec = lease_spec(UnknownMembers::kRefuse);
  auto read = [&](const Json& value) { return summary(read_record_from_value(value, spec)); };
  EXPECT_EQ(read(Json::parse(R"({"id":"a","ttl":5,"tags":["x"]})")), "a/5/-/x,///"
                                                                    "/null");
  EXPECT_EQ(read(Json::parse(R"({"ttl":5})")), "error: missing field `id`");
  // A floating point number is refused for an integer member even when its fraction is zero, and
  // the message keeps the .0 that shows why.
  EXPECT_EQ(read(Json::parse(R"({"id":"a","ttl":1.0})")), "error: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(read(Json::parse(R"({"id":"a","ttl":5,"q":0})")),
            "error: unknown field `q`, expected one of `id`, `ttl`, `note`, `tags`, `endpoint`, `source`, `limits`, "
            "`extra`");
  // Values have the array form as well: -1 lands on ttl, the second member in declaration order.
  EXPECT_EQ(read(Json::array({"a", -1})), "error: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(Json("x\"y")), "error: invalid type: string \"x\\\"y\", expected struct Lease");
  auto counts = read_value_with<std::vector<std::uint8_t>>(Json::array({1, 2, 300}), [](JsonReader& r, auto& out) {
    return ValueReader<std::vector<std::uint8_t>>::read(r, out);
  });
  ASSERT_FALSE(counts.ok());
  // Compares the whole error, so the code invalid_json is checked here along with the message. 300
  // is beyond the u8 maximum of 255.
  EXPECT_EQ(counts.error(), (vx::Error{"invalid_json", "invalid value: integer `300`, expected u8"}));
}

// A value holding an infinity came from a number past the double range; it
// reads back as that number would from text, never as null.
TEST(JsonRecordTest, InMemoryInfinitiesStayNumbersPastTheDoubleRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // nlohmann turns a braced list of string-keyed pairs into an object and other lists into arrays,
  // so far becomes an array of four. Its null sits beside the infinities on purpose: it must read
  // as nullopt while they stay numbers.
  const Json value = {{"far", {inf, -inf, 1.5, nullptr}}, {"name", "x"}};
  auto read = [&](JsonReaderOptions options) {
    return read_value_with<std::vector<std::optional<double>>>(
        value["far"], [](JsonReader& r, auto& out) { return ValueReader<std::vector<std::optional<double>>>::read(r, out); },
        options);
  };
  auto infinite = read({});
  ASSERT_TRUE(infinite.ok()) << infinite.error().message;
  EXPECT_EQ(*infinite, (std::vector<std::optional<double>>{inf, -inf, 1.5, std::nullopt}));
  auto refused = read({.past_double_range = PastDoubleRange::kRefuse});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "number out of range");
  // An integer member holding one is refused, not taken as absent.
  EXPECT_FALSE(read_record_from_value(Json{{"id", "a"}, {"ttl", 5}, {"note", inf}}, lease_spec()).ok());
}

// A value's enum object is a map of one member first: several members fail
// so before the name or the payload is judged, as text would judge them.
TEST(JsonRecordTest, InMemoryEnumObjectsAreCountedBeforeTheirName) {
  auto source = [](const char* text) -> std::string {
    auto r = read_value_with<Source>(Json::parse(text), [](JsonReader& r, Source& out) {
      return ValueReader<Source>::read(r, out);
    });
    return r.ok() ? std::to_string(static_cast<int>(*r)) : r.error().message;
  };
  const std::string several = "invalid value: map, expected map with a single key";
  // The brace inside the string "}" must not upset the member count. An empty object gives the
  // same message as two members, since neither has exactly one. With a single member, the name is
  // judged first and then the payload.
  const std::vector<Case> cases = {
      {R"({"file":null})", "1"},
      {R"({"Http":null,"file":null})", several},
      {R"({"file":1,"http":null})", several},
      {R"({"file":{"a":[1,{"b":"}"}]},"x":1})", several},
      {R"({"file":null,"http":null})", several},
      {R"({})", several},
      {R"({"Http":null})", "unknown variant `Http`, expected one of `http`, `file`, `inline`"},
      {R"({"file":1})", "invalid type: integer `1`, expected unit"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(source(c.input.c_str()), c.expected) << c.input;
}

// An unknown member kept in the record itself, or refused by the callback.
TEST(JsonRecordTest, UnknownMembersKeptInTheRecord) {
  struct Item {
    std::string name;
    std::vector<std::string> others;
  };
  // The plain on_unknown slot is left empty because the handler set next also receives the record
  // being filled.
  RecordSpec<Item> spec{"Item", {required("name", &Item::name)}, UnknownMembers::kCallback, {}, false};
  // The handler may run before the record is complete: in the first input x arrives ahead of name.
  // It consumes the value itself through skip_value and passes on that call's result, so a fault
  // inside the value still ends the read.
  spec.on_unknown_member = [](JsonReader& r, std::string_view key, Item& out) {
    if (key == "bad") return false;
    out.others.emplace_back(key);
    return r.skip_value();
  };
  auto kept = read_record(R"({"x":1,"name":"n","y":[2]})", spec);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->others, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(read_record(R"({"bad":1})", spec).error().message, "unknown field `bad`, expected `name` at line 1 column 6");
}

// Untagged enums pick their variant by the value's JSON type; a value no
// variant takes is read over (its syntax still checked) and refused.
TEST(JsonRecordTest, UntaggedEnumsPickTheVariantByJsonType) {
  using Id = std::variant<double, std::string>;
  // Selection looks only at the kind of the value, so the string "12" stays text and is not tried
  // as a number.
  const UntaggedSpec<Id> spec{"Id",
                              {{{JsonKind::kNumber},
                                [](JsonReader& r, Id& out) {
                                  double d = 0;
                                  if (!r.read_f64(d)) return false;
                                  out = d;
                                  return true;
                                }},
                               {{JsonKind::kString}, [](JsonReader& r, Id& out) {
                                  std::string s;
                                  if (!r.read_string(s)) return false;
                                  out = s;
                                  return true;
                                }}}};
  auto read = [&](std::string_view text) -> std::string {
    auto id = read_json_with<Id>(text, [&](JsonReader& r, Id& out) { return read_untagged(r, spec, out); });
    if (!id.ok()) return "error: " + id.error().message;
    return std::holds_alternative<double>(*id) ? "number" : "text " + std::get<std::string>(*id);
  };
  EXPECT_EQ(read("-1.5"), "number");
  EXPECT_EQ(read(R"("12")"), "text 12");
  // The refusal comes at column 6, after the whole array has been read over. Cut short as [1, it
  // gives the syntax fault instead, because that is met first.
  EXPECT_EQ(read("[1,{}]"), "error: data did not match any variant of untagged enum Id at line 1 column 6");
  EXPECT_EQ(read("null"), "error: data did not match any variant of untagged enum Id at line 1 column 4");
  EXPECT_EQ(read("[1,"), "error: EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read("x"), "error: expected value at line 1 column 1");
}

// Kept members: document order, values as read, a repeated key's later value
// in its first place.
TEST(JsonRecordTest, KeptMembersMergeRepeatedKeysInTheirFirstPlace) {
  struct Item {
    std::string name;
    OrderedMap<nlohmann::ordered_json> extra;
  };
  RecordSpec<Item> spec{"Item", {required("name", &Item::name)}, UnknownMembers::kCallback, {}, false};
  spec.on_unknown_member = keep_unknown_members(&Item::extra);
  // Holds five unknown members under three distinct keys, with the known name between them. The
  // empty key is an ordinary key here and must survive.
  auto item = read_record(R"({"b":1,"name":"n","a":[2.0],"b":3,"":null,"a":-4})", spec);
  ASSERT_TRUE(item.ok()) << item.error().message;
  // After merging, b stays first with its later value 3, a stays second with -4 in place of the
  // array, and the empty key comes last.
  merge_repeated_keys(item->extra);
  // An ASSERT rather than an EXPECT, because the lines below index three entries and must not run
  // if there are fewer.
  ASSERT_EQ(item->extra.size(), 3u);
  EXPECT_EQ(item->extra[0].first, "b");
  EXPECT_EQ(item->extra[0].second.dump(), "3");
  EXPECT_EQ(item->extra[1].first, "a");
  EXPECT_EQ(item->extra[1].second.dump(), "-4");
  EXPECT_EQ(item->extra[2].first, "");
  EXPECT_TRUE(item->extra[2].second.is_null());
}

}  // namespace
}  // namespace vx::json
