// The computation entries as tables: input document, exact answer or
// message. Each entry's own rules, and the shared reading rules.
#include "selection/selection_entries.h"

#include <gtest/gtest.h>

#include "selection/entry_test_support.h"
#include "platform/process.h"
#include "selection/selection_entry.h"
#include "testing/peers/peers.h"

namespace vx::selection {
namespace {

using test::call;

// One case: the input document and the whole expected answer, compared byte for byte, so member
// order, number spelling and error columns all count.
struct Row {
  std::string input;
  std::string answer;
};

// EXPECT lets the remaining rows run after a mismatch, and the input is printed to tell which row
// failed. A row cannot carry a null pointer, so null input is checked apart from the tables.
void check(char* (*entry)(const char*), const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(call(entry, row.input), row.answer) << row.input;
}

// Opening brackets followed by as many closing ones: nested(2) is [[]], a valid document two
// levels deep.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Covers what happens before an entry's own rule: the null and UTF-8 check, the JSON grammar, then
// the record's shape. Error columns start at 1: the first object of the trailing-characters row is
// 32 characters long and a space is the 33rd, so the stray brace is at 34.
TEST(SelectionEntryTest, SharedReadingRules) {
  const std::string invalid = R"({"error":"input is null or not valid UTF-8"})";
  EXPECT_EQ(call(&server_selection_match_usage_history, nullptr), invalid);
  // A 0xff byte cannot occur in UTF-8; the answer is the same as for null, with no parse position.
  EXPECT_EQ(call(&server_selection_filter_allowed_countries, "{\"flags\":[\"\xff\"]}"), invalid);
  EXPECT_EQ(call(&server_selection_score_region_speed, static_cast<const char*>(nullptr)), invalid);
  // Surrounding whitespace and unlisted members are accepted; a repeated listed member, a missing
  // one and a wrong type are errors. A duplicate is reported at the end of the second key, column
  // 23, and a missing member at the closing brace, column 2 for {}. 1e999 fails in useCount, which
  // is read as a number, yet passes in a member that is skipped. An array in place of a record
  // needs one element for each member, so two for a record of three fail.
  check(&server_selection_match_usage_history,
        {
            {" \n{\"records\":[],\"candidateIds\":[]}\t\r", R"({"index":null})"},
            {R"({"records":[],"candidateIds":[],"extra":{"deep":[1,{"x":null}]}})", R"({"index":null})"},
            {R"({"records":[],"candidateIds":[]} {})",
             R"({"error":"invalid input JSON: trailing characters at line 1 column 34"})"},
            {R"({"records":[],"candidateIds":[]}x)",
             R"({"error":"invalid input JSON: trailing characters at line 1 column 33"})"},
            {R"({"records":[],"records":[],"candidateIds":[]})",
             R"({"error":"invalid input JSON: duplicate field `records` at line 1 column 23"})"},
            {R"({})", R"({"error":"invalid input JSON: missing field `records` at line 1 column 2"})"},
            {R"({"records":[["a",1]],"candidateIds":[]})",
             R"({"error":"invalid input JSON: invalid length 2, expected struct UsageHistoryRecord with 3 elements at line 1 column 19"})"},
            {R"({"records":[{"lineId":"a","useCount":"3","lastUsedAt":1}],"candidateIds":[]})",
             R"({"error":"invalid input JSON: invalid type: string \"3\", expected f64 at line 1 column 40"})"},
            {R"({"records":[{"lineId":"a","useCount":1e999,"lastUsedAt":1}],"candidateIds":[]})",
             R"({"error":"invalid input JSON: number out of range at line 1 column 42"})"},
            // A member the record does not list is skipped whatever its value.
            {R"({"records":[{"lineId":"a","useCount":1,"lastUsedAt":1,"x":-1e999}],"candidateIds":[],"y":[1e400]})",
             R"({"index":null})"},
            {R"("records")",
             R"({"error":"invalid input JSON: invalid type: string \"records\", expected struct UsageHistoryParams at line 1 column 9"})"},
        });
  // 127 levels are read (an ignored member counts), 128 are not.
  EXPECT_EQ(call(&server_selection_match_usage_history, "{\"records\":[],\"candidateIds\":[],\"x\":" + nested(126) + "}"),
            R"({"index":null})");
  // The enclosing object is itself a level, so 127 nested arrays make 128 and fail where 126
  // passed. Only the message's words are looked for, not its position.
  EXPECT_NE(call(&server_selection_match_usage_history, "{\"records\":[],\"candidateIds\":[],\"x\":" + nested(127) + "}")
                .find("recursion limit exceeded"),
            std::string::npos);
}

// The answer lists positions in flags, not codes. When nothing matches, every position is returned
// with fellBack true. With skip true every position is returned as well, but skipped is true and
// no fallback is reported. An empty flags list without skip counts as a fallback to no indices.
TEST(SelectionEntryTest, AllowedCountries) {
  // A flag is matched without regard to case or surrounding blanks, but an allowed code is not
  // folded: allowed US finds nothing for the flag US and falls back, while us matches it. In the
  // rows of escaped bytes a two-character flag matches us even with text after it or a hyphen
  // inside, and its first character alone does not. Elements of flags that are not texts are
  // passed over but still count as positions, so de after 7 is index 1; a non-text allowed country
  // is an error.
  check(&server_selection_filter_allowed_countries,
        {
            {R"({"flags":["US","jp","de"],"allowedCountries":["us","de"],"skip":false})",
             R"({"indices":[0,2],"skipped":false,"fellBack":false})"},
            {R"({"flags":["US","jp"],"allowedCountries":["US"],"skip":false})",
             R"({"indices":[0,1],"skipped":false,"fellBack":true})"},
            {R"({"flags":["US","jp"],"allowedCountries":[],"skip":true})",
             R"({"indices":[0,1],"skipped":true,"fellBack":false})"},
            {R"({"flags":[],"allowedCountries":["us"],"skip":false})", R"({"indices":[],"skipped":false,"fellBack":true})"},
            {R"({"flags":[],"allowedCountries":["us"],"skip":true})", R"({"indices":[],"skipped":true,"fellBack":false})"},
            {R"({"flags":[" us ","USA","U1",""],"allowedCountries":["us"],"skip":false})",
             R"({"indices":[0],"skipped":false,"fellBack":false})"},
            {"{\"flags\":[\"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\",\"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 New York\","
             "\"\xF0\x9F\x87\xBA-\xF0\x9F\x87\xB8\",\"\xF0\x9F\x87\xBA\"],\"allowedCountries\":[\"us\"],\"skip\":false}",
             R"({"indices":[0,1,2],"skipped":false,"fellBack":false})"},
            {"{\"flags\":[\"\xE3\x80\x80" "de\xC2\xA0\"],\"allowedCountries\":[\"de\"],\"skip\":false}",
             R"({"indices":[0],"skipped":false,"fellBack":false})"},
            {R"({"flags":[7,"de",null,true,[],{}],"allowedCountries":["de"],"skip":false})",
             R"({"indices":[1],"skipped":false,"fellBack":false})"},
            {R"({"flags":["de","DE"],"allowedCountries":["fr","de"],"skip":false})",
             R"({"indices":[0,1],"skipped":false,"fellBack":false})"},
            {R"([["de"],["de"],false])", R"({"indices":[0],"skipped":false,"fellBack":false})"},
            {R"({"flags":["de"],"allowedCountries":["de"]})",
             R"({"error":"invalid input JSON: missing field `skip` at line 1 column 42"})"},
            {R"({"flags":["de"],"allowedCountries":["de"],"skip":null})",
             R"({"error":"invalid input JSON: invalid type: unit value, expected a boolean at line 1 column 53"})"},
            {R"({"flags":[],"flags":[],"allowedCountries":[],"skip":false})",
             R"({"error":"invalid input JSON: duplicate field `flags` at line 1 column 19"})"},
            {R"({"flags":[],"allowedCountries":[5],"skip":false})",
             R"({"error":"invalid input JSON: invalid type: integer `5`, expected a string at line 1 column 33"})"},
            {R"([[],[]])",
             R"({"error":"invalid input JSON: invalid length 2, expected struct AllowedCountryParams with 3 elements at line 1 column 7"})"},
            {R"(7)",
             R"({"error":"invalid input JSON: invalid type: integer `7`, expected struct AllowedCountryParams at line 1 column 1"})"},
        });
}

// Finds which candidate was used most and answers its position in candidateIds. The higher
// useCount wins, then the later lastUsedAt, then the earlier record. Records whose line is not a
// candidate are passed over, as x with 9 uses is, and null means that none matched.
TEST(SelectionEntryTest, UsageHistory) {
  // The first row prefers 5 uses at time 50 over 3 at time 100; the third is a full tie that goes
  // to a, the first record, at candidate position 1. An identifier listed twice answers its last
  // position, 2 for b, a, b. Identifiers match by exact text: the number 7 is not "7" and B is not
  // b. Negative zero ranks below zero, so in the -0.0 row b wins on count although a was used
  // later; a plain numeric comparison would call that a tie and pick a.
  check(&server_selection_match_usage_history,
        {
            {R"({"records":[["a",3,100],["b",5,50]],"candidateIds":["a","b"]})", R"({"index":1})"},
            {R"({"records":[["a",5,100],["b",5,200]],"candidateIds":["a","b"]})", R"({"index":1})"},
            {R"({"records":[["a",5,100],["b",5,100]],"candidateIds":["b","a"]})", R"({"index":1})"},
            {R"({"records":[["x",9,9],["b",1,1]],"candidateIds":["a","b"]})", R"({"index":1})"},
            {R"({"records":[["b",1,1]],"candidateIds":["b","a","b"]})", R"({"index":2})"},
            {R"({"records":[[7,9,9],["B",9,9]],"candidateIds":["7","b"]})", R"({"index":null})"},
            {R"({"records":[],"candidateIds":["a"]})", R"({"index":null})"},
            {R"({"records":[["a",2,1],["b",2.0,2],["c",2.5,0]],"candidateIds":["a","b","c"]})", R"({"index":2})"},
            {R"({"records":[["a",-0.0,5],["b",0,1]],"candidateIds":["a","b"]})", R"({"index":1})"},
            {R"([[["a", 1, 10]], ["a"]])", R"({"index":0})"},
            {R"({"records":[{"lineId":"a","useCount":1}],"candidateIds":["a"]})",
             R"({"error":"invalid input JSON: missing field `lastUsedAt` at line 1 column 39"})"},
            {R"({"records":[{"lineId":"a","useCount":null,"lastUsedAt":1}],"candidateIds":["a"]})",
             R"({"error":"invalid input JSON: invalid type: unit value, expected f64 at line 1 column 41"})"},
        });
}

// Exact doubles are part of the expectation: whole figures print with .0 and others with all their
// digits, so even reordering the arithmetic in a formula can change an answer.
TEST(SelectionEntryTest, RegionSpeedAndProbeLoad) {
  // Figures of 1000 stop at the cap and score 0 without counting as skipped, while an absent, null
  // or negative latency is skipped. An object may leave latencyMs out, but the array form needs
  // both elements, so [[150]] fails.
  check(&server_selection_score_region_speed,
        {
            {R"([])", R"([])"},
            {R"([{"latencyMs":0,"online":0}])", R"([{"latencyScore":70.0,"loadScore":30.0,"totalScore":100.0}])"},
            {R"([{"latencyMs":150,"online":150},[150,150]])",
             R"([{"latencyScore":35.0,"loadScore":15.0,"totalScore":50.0},{"latencyScore":35.0,"loadScore":15.0,"totalScore":50.0}])"},
            {R"([{"latencyMs":100,"online":20}])",
             R"([{"latencyScore":46.666666666666664,"loadScore":28.0,"totalScore":74.66666666666666}])"},
            {R"([{"online":5},{"latencyMs":null,"online":5},{"latencyMs":-1,"online":5}])",
             R"([{"latencyScore":0.0,"loadScore":0.0,"totalScore":0.0,"skippedReason":"ping_failed"},)"
             R"({"latencyScore":0.0,"loadScore":0.0,"totalScore":0.0,"skippedReason":"ping_failed"},)"
             R"({"latencyScore":0.0,"loadScore":0.0,"totalScore":0.0,"skippedReason":"ping_failed"}])"},
            {R"([{"latencyMs":1000,"online":1000},{"latencyMs":-0.0,"online":-20}])",
             R"([{"latencyScore":0.0,"loadScore":0.0,"totalScore":0.0},{"latencyScore":70.0,"loadScore":30.0,"totalScore":100.0}])"},
            {R"([[150]])",
             R"({"error":"invalid input JSON: invalid length 1, expected struct RegionSpeedInput with 2 elements at line 1 column 6"})"},
            {R"([{"latencyMs":10}])", R"({"error":"invalid input JSON: missing field `online` at line 1 column 17"})"},
            {R"({"latencyMs":10})",
             R"({"error":"invalid input JSON: invalid type: map, expected a sequence at line 1 column 0"})"},
        });
  // The rows sit on the formula's edges. Online 60 halves 26.67 to 13.33, an exact tie with delay
  // 200 that the earlier entry wins; delays 400 and -5 both score 0 and the first is still chosen.
  // Online 50 is not halved and 51 is, 100 is halved once and 101 twice, 300 is eligible and 300.5
  // is not. An entry without a delay cannot be chosen, so the row of online 300.5 and online 1
  // answers null.
  check(&server_selection_select_probe_load_line,
        {
            {R"({"entries":[]})", R"({"index":null})"},
            {R"({"entries":[{"online":60,"delay":100},{"delay":200}]})", R"({"index":0})"},
            {R"({"entries":[{"delay":400},{"delay":-5}]})", R"({"index":0})"},
            {R"({"entries":[{"online":50,"delay":0},{"online":51,"delay":0}]})", R"({"index":0})"},
            {R"({"entries":[{"online":101,"delay":0},{"online":100,"delay":0}]})", R"({"index":1})"},
            {R"({"entries":[{"online":301,"delay":10},{"delay":290}]})", R"({"index":1})"},
            {R"({"entries":[{"online":300,"delay":299}]})", R"({"index":0})"},
            {R"({"entries":[{"online":300.5,"delay":1},{"online":1}]})", R"({"index":null})"},
            {R"([[[null, 5], [1, null]]])", R"({"index":0})"},
            {R"([])",
             R"({"error":"invalid input JSON: invalid length 0, expected struct ProbeLoadParams with 1 element at line 1 column 2"})"},
            {R"({"entries":[[1]]})",
             R"({"error":"invalid input JSON: invalid length 1, expected struct ProbeLoadJson with 2 elements at line 1 column 15"})"},
            {R"({"entries":[{"delay":"5"}]})",
             R"({"error":"invalid input JSON: invalid type: string \"5\", expected f64 at line 1 column 24"})"},
        });
}

// A connected state answers disconnect even when expired; connecting, disconnecting or a pending
// change answers forbid. From a settled disconnected state, global mode without the foreign
// permission asks for a mode switch, expiry asks for a recharge, and otherwise the connection is
// allowed.
TEST(SelectionEntryTest, HomeConnection) {
  // status and mode are inserted as raw JSON, quotes included, so a row can pass
  // {"connected":null}, the object form of an enum value, or a misspelt name. The member order
  // fixes the columns expected in the error rows.
  auto state = [](const std::string& status, bool pending, bool foreign, const std::string& mode, bool expired) {
    return "{\"connectionStatus\":" + status + ",\"pending\":" + (pending ? "true" : "false") +
           ",\"hasForeignPermission\":" + (foreign ? "true" : "false") + ",\"mode\":" + mode +
           ",\"isExpired\":" + (expired ? "true" : "false") + "}";
  };
  auto decision = [](const char* outcome) { return std::string("{\"decision\":\"") + outcome + "\"}"; };
  // Enum names are case-sensitive, and their errors point at the end of the value: the opening
  // brace, the key, the colon and "Connected" with its quotes add up to 31. The messages start
  // with this entry's own prefix, not the shared "invalid input JSON".
  check(&server_selection_decide_home_connection,
        {
            {state("\"disconnected\"", false, true, "\"smart\"", false), decision("allow_connect")},
            {state("\"disconnected\"", false, true, "\"global\"", false), decision("allow_connect")},
            {state("\"disconnected\"", false, false, "\"global\"", false), decision("force_switch_mode")},
            {state("\"disconnected\"", false, false, "\"smart\"", true), decision("show_recharge_guide")},
            {state("\"disconnected\"", true, true, "\"smart\"", false), decision("forbid")},
            {state("\"connecting\"", false, true, "\"smart\"", false), decision("forbid")},
            {state("\"disconnecting\"", false, true, "\"smart\"", false), decision("forbid")},
            {state("\"connected\"", false, true, "\"smart\"", true), decision("disconnect")},
            {state("{\"connected\":null}", false, true, "\"smart\"", false), decision("disconnect")},
            {state("\"Connected\"", false, true, "\"smart\"", false),
             R"({"error":"invalid home connection state JSON: unknown variant `Connected`, expected one of `disconnected`, `connecting`, `connected`, `disconnecting` at line 1 column 31"})"},
            {state("\"connected\"", false, true, "\"Global\"", false),
             R"({"error":"invalid home connection state JSON: unknown variant `Global`, expected `smart` or `global` at line 1 column 91"})"},
            {R"({"connectionStatus":"connected","pending":1,"hasForeignPermission":true,"mode":"smart","isExpired":false})",
             R"({"error":"invalid home connection state JSON: invalid type: integer `1`, expected a boolean at line 1 column 43"})"},
            {R"({"connectionStatus":"connected"})",
             R"({"error":"invalid home connection state JSON: missing field `pending` at line 1 column 32"})"},
        });
  EXPECT_EQ(call(&server_selection_decide_home_connection, nullptr),
            R"({"error":"home connection state is null or not valid UTF-8"})");
}

// Both indices are positions in scores: where the current line was found, and where the highest
// usable total is. The selected value best goes with shouldSwitch true, current and none with
// false.
TEST(SelectionEntryTest, LineDecision) {
  // id is raw JSON, so a text needs its quotes and a number can exceed 64 bits; rest must start
  // with a comma. Without rest the entry has no total and counts as unusable.
  auto score = [](const std::string& id, const std::string& rest = "") { return "{\"line\":{\"id\":" + id + "}" + rest + "}"; };
  // The positions are passed as text, which lets a row expect null as well as a number.
  auto answer = [](const char* current, const char* best, const char* selected, bool should_switch, const char* reason) {
    return std::string("{\"currentScoreIndex\":") + current + ",\"bestIndex\":" + best + ",\"selected\":\"" + selected +
           "\",\"shouldSwitch\":" + (should_switch ? "true" : "false") + ",\"reason\":\"" + reason + "\"}";
  };
  // The gap between a at 50 and b at 80 is 30, the figure on which the minScoreGap rows turn.
  const std::string two = "[" + score("\"a\"", ",\"totalScore\":50") + "," + score("\"b\"", ",\"totalScore\":80") + "]";
  // A switch needs a gap of at least minScoreGap: 30 switches and 40 keeps. With an infinite or
  // NaN limit, or in unreachable mode, a reachable current line is kept. Number 7 and text "7" are
  // one line. When a line has several entries, the first usable one stands for it: with a at 50
  // and 90, b at 95 and a limit of 10, the gap is 95 - 50 = 45 and b is taken, though measured
  // from 90 it would be 5. A total of infinity beats 1e300.
  check(&server_selection_decide_line,
        {
            {R"({"scores":[]})", answer("null", "null", "none", false, "empty")},
            {"{\"scores\":" + two + "}", answer("null", "1", "best", true, "initial")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"}}", answer("0", "1", "best", true, "score_gap")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"},\"minScoreGap\":40}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"},\"minScoreGap\":30}",
             answer("0", "1", "best", true, "score_gap")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"},\"minScoreGapKind\":\"infinity\"}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"},\"minScoreGapKind\":{\"nan\":null}}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"a\"},\"decisionMode\":\"unreachable\"}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"b\"}}", answer("1", "1", "current", false, "keep_current")},
            // Identifiers past 64 bits are told apart by their digits.
            {"{\"scores\":[" + score("18446744073709551616", ",\"totalScore\":80") + "," +
                 score("18446744073709551617", ",\"totalScore\":50") + "],\"currentLine\":{\"id\":18446744073709551617}}",
             answer("1", "0", "best", true, "score_gap")},
            {"{\"scores\":[" + score("18446744073709551616", ",\"totalScore\":80") + "," +
                 score("18446744073709551617", ",\"totalScore\":50") + "],\"currentLine\":{\"id\":18446744073709551616}}",
             answer("0", "0", "current", false, "keep_current")},
            // One line in several entries: its best entry is no other line to switch to.
            {"{\"scores\":[" + score("\"a\"", ",\"totalScore\":50") + "," + score("\"a\"", ",\"totalScore\":90") + "," +
                 score("\"b\"", ",\"totalScore\":60") + "],\"currentLine\":{\"id\":\"a\"}}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":[" + score("7", ",\"totalScore\":50") + "," + score("\"7\"", ",\"totalScore\":90") +
                 "],\"currentLine\":{\"id\":\"7\"}}",
             answer("0", "1", "current", false, "keep_current")},
            {"{\"scores\":[" + score("\"a\"", ",\"skippedReason\":\"ping_failed\"") + "," +
                 score("\"a\"", ",\"totalScore\":90") + "," + score("\"b\"", ",\"totalScore\":60") +
                 "],\"currentLine\":{\"id\":\"a\"}}",
             answer("1", "1", "current", false, "keep_current")},
            {"{\"scores\":[" + score("\"a\"", ",\"totalScore\":50") + "," + score("\"a\"", ",\"totalScore\":90") + "," +
                 score("\"b\"", ",\"totalScore\":95") + "],\"currentLine\":{\"id\":\"a\"},\"minScoreGap\":10}",
             answer("0", "2", "best", true, "score_gap")},
            {"{\"scores\":" + two + ",\"currentLine\":{\"id\":\"gone\"}}",
             answer("null", "1", "best", true, "current_unreachable")},
            {"{\"scores\":[" + score("7", ",\"skippedReason\":\"ping_failed\"") + "," + score("8", ",\"totalScore\":1") +
                 "],\"currentLine\":{\"id\":\"7\"}}",
             answer("0", "1", "best", true, "current_unreachable")},
            {"{\"scores\":[" + score("7", ",\"skippedReason\":\"ping_failed\"") + "," + score("8") +
                 "],\"currentLine\":{\"id\":7}}",
             answer("0", "null", "current", false, "all_unreachable")},
            {"{\"scores\":[[{\"id\":\"a\"},null,\"infinity\"],[{\"id\":\"b\"},null,\"finite\",1e300]],\"currentLine\":null}",
             answer("null", "0", "best", true, "initial")},
            {"{\"scores\":[[{\"id\":\"a\"}]]}", answer("null", "null", "none", false, "all_unreachable")},
            {R"({"scores":[{"line":{"id":"a","x":1,"x":2},"totalScore":1}]})", answer("null", "0", "best", true, "initial")},
            {R"({"scores":[[]]})",
             R"({"error":"invalid decide line JSON: invalid length 0, expected struct DecisionScoreInput with 4 elements at line 1 column 13"})"},
            {R"({"scores":[{"totalScore":1}]})",
             R"({"error":"invalid decide line JSON: missing field `line` at line 1 column 27"})"},
            {R"({"scores":[{"line":{"name":"a"}}]})",
             R"({"error":"invalid decide line JSON: missing field `id` at line 1 column 31"})"},
            {R"({"scores":[{"line":{"id":1,"id":2}}]})",
             R"({"error":"invalid decide line JSON: duplicate field `id` at line 1 column 31"})"},
            {R"({"scores":[{"line":["a"]}]})",
             R"({"error":"invalid decide line JSON: invalid type: sequence, expected struct DecisionLine at line 1 column 19"})"},
            {R"({"scores":[{"line":{"id":1},"totalKind":"Infinity"}]})",
             R"({"error":"invalid decide line JSON: unknown variant `Infinity`, expected one of `finite`, `nan`, `infinity`, `negativeInfinity` at line 1 column 50"})"},
            {R"({"scores":[],"decisionMode":"score-gap"})",
             R"({"error":"invalid decide line JSON: unknown variant `score-gap`, expected `score_gap` or `unreachable` at line 1 column 39"})"},
            {R"({"scores":[{"line":{"id":1},"totalScore":"80"}]})",
             R"({"error":"invalid decide line JSON: invalid type: string \"80\", expected f64 at line 1 column 45"})"},
        });
}

}  // namespace
}  // namespace vx::selection

namespace vx::selection {
namespace {

// Both documents are inserted as raw JSON, and rest, when given, must begin with a comma.
std::string evaluate(const std::string& snapshot, const std::string& scope, const std::string& rest = "") {
  return R"({"operation":"evaluate","snapshot":)" + snapshot + R"(,"scope":)" + scope + rest + "}";
}

// Checks the owner operation against the sha256sum program, an independent implementation, which
// therefore has to be present where the tests run.
TEST(SelectionEntryTest, CachePolicyOwnerDigestMatchesSha256sum) {
  // No input, plain ASCII and multi-byte UTF-8: the digest covers the token's bytes, not its
  // characters or its JSON spelling.
  for (const std::string token : {"", "token-123", "中文"}) {
    platform::ProcessSpec spec;
    spec.program = vx::testing::find_program("sha256sum");
    // Fed through standard input with no newline added, since one more byte would change the
    // digest.
    spec.stdin_text = token;
    spec.capture_output = true;
    auto digest = platform::run_process(spec, std::chrono::seconds(120));
    ASSERT_TRUE(digest.ok());
    // sha256sum prints 64 hexadecimal digits and then the input's name; the entry answers the
    // digits alone as a JSON string, hence the quotes.
    const std::string expected = "\"" + digest->standard_output.substr(0, 64) + "\"";
    // dump quotes and escapes the token. The token comes before operation here, so the member that
    // picks the kind of query need not be first.
    EXPECT_EQ(call(&server_selection_route_lines_cache_policy, R"({"token":)" + Json(token).dump() + R"(,"operation":"owner"})"),
              expected);
  }
}

// A snapshot holds when version and owner match, its permissions satisfy the scope and the current
// time lies between the fetch and the end of validity; staleTimeMs then only separates fresh from
// stale. Otherwise the answer is the invalid state, also for a missing or null nowMs. Errors are
// kept for documents of the wrong shape.
TEST(SelectionEntryTest, CachePolicyEvaluate) {
  const std::string scope = R"({"ownerSha256":"abc","permissions":{"vip":2,"foreignNode":true}})";
  auto snapshot = [](const std::string& members) {
    return R"({"version":1,"ownerSha256":"abc","permissions":{"vip":2,"foreignNode":true})" + members + "}";
  };
  // Validity ends 86400000 ms, one day, after the fetch: 1000 + 86400000 = 86401000.
  const std::string fresh = R"({"state":"fresh","validUntilMs":86401000})";
  const std::string stale = R"({"state":"stale","validUntilMs":86401000})";
  const std::string invalid = R"({"state":"invalid"})";
  // An age below staleTimeMs is fresh: at age 0 a limit of 1 gives fresh and 0 gives stale. Time
  // 86400999 is the last valid millisecond and 86401000 is already invalid, as is a time before
  // the fetch. The earliest of the day limit and either side's entitlement expiry sets
  // validUntilMs, giving 5000 and 4000 below. Empty permissions in the scope accept the
  // snapshot's, but an empty set in the snapshot fails a scope that lists some.
  check(&server_selection_route_lines_cache_policy,
        {
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":1000,"staleTimeMs":1)"), fresh},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":1000,"staleTimeMs":0)"), stale},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":86400999,"staleTimeMs":-5)"), stale},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":86401000,"staleTimeMs":1)"), invalid},
            {evaluate(R"({"version":1.0,"ownerSha256":"abc","permissions":[2,true],"fetchedAtMs":1000})", scope,
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             fresh},
            {evaluate(R"({"version":2,"ownerSha256":"abc","permissions":[2,true],"fetchedAtMs":1000})", scope,
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             invalid},
            {evaluate(R"({"version":1,"ownerSha256":"ABC","permissions":[2,true],"fetchedAtMs":1000})", scope,
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             invalid},
            {evaluate(R"({"version":1,"ownerSha256":"abc","permissions":{},"fetchedAtMs":1000})", scope,
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), R"(["abc",{},null])", R"(,"nowMs":2000,"staleTimeMs":5000)"),
             fresh},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000.5)"), scope, R"(,"nowMs":2000,"staleTimeMs":5000)"), invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":null,"staleTimeMs":5000)"), invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"staleTimeMs":5000)"), invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"), scope, R"(,"nowMs":999,"staleTimeMs":5000)"), invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000,"entitlementExpiresAtMs":5000)"), scope,
                      R"(,"nowMs":2000,"staleTimeMs":500)"),
             R"({"state":"stale","validUntilMs":5000})"},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000)"),
                      R"({"ownerSha256":"abc","permissions":{},"entitlementExpiresAtMs":4000})",
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             R"({"state":"fresh","validUntilMs":4000})"},
            {evaluate(snapshot(R"(,"fetchedAtMs":1000,"entitlementExpiresAtMs":-1)"), scope,
                      R"(,"nowMs":2000,"staleTimeMs":5000)"),
             invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":0,"entitlementExpiresAtMs":0)"), scope, R"(,"nowMs":0,"staleTimeMs":5)"),
             invalid},
            {evaluate(snapshot(R"(,"fetchedAtMs":9007199254740991)"), scope,
                      R"(,"nowMs":9007199254740991,"staleTimeMs":5)"),
             invalid},
            {R"({"operation":"evaluate","scope":{"ownerSha256":"a","permissions":{}}})",
             R"({"error":"invalid cache policy query: missing field `snapshot` at line 1 column 69"})"},
            {R"({"operation":"evaluate","snapshot":[1],"scope":{"ownerSha256":"a","permissions":{}}})",
             R"({"error":"invalid cache policy query: invalid type: sequence, expected struct Metadata at line 1 column 35"})"},
            {R"({"operation":"evaluate","snapshot":{"version":"1","ownerSha256":"a","permissions":{}},"scope":{}})",
             R"({"error":"invalid cache policy query: invalid type: string \"1\", expected f64 at line 1 column 49"})"},
            {R"({"operation":"evaluate","snapshot":{"version":1,"ownerSha256":"a","permissions":[1]},"scope":{}})",
             R"({"error":"invalid cache policy query: invalid length 1, expected struct Permissions with 2 elements at line 1 column 83"})"},
        });
}

// The answer is a bare true or false, not an object. Status 503 alone is true and 0 alone is
// false, but 0 beside connect_failed leaves the decision to the error code and gives true. A
// retryable error code does not outweigh status 500.
TEST(SelectionEntryTest, CachePolicyRetryableAndQueryShape) {
  // Status 504.0 is read like 504, error codes are case-sensitive, and null counts as absent. The
  // operation may follow the members it governs but must occur exactly once, and the query has to
  // be an object: the array form that records accept is refused.
  check(&server_selection_route_lines_cache_policy,
        {
            {R"({"operation":"retryable"})", "false"},
            {R"({"operation":"retryable","statusCode":503})", "true"},
            {R"({"operation":"retryable","statusCode":0})", "false"},
            {R"({"operation":"retryable","errorCode":"connect_failed","statusCode":500})", "false"},
            {R"({"operation":"retryable","errorCode":"connect_failed","statusCode":0})", "true"},
            {R"({"operation":"retryable","errorCode":"request_timeout"})", "true"},
            {R"({"errorCode":"dns_resolve_failed","statusCode":504.0,"operation":"retryable"})", "true"},
            {R"({"operation":"retryable","errorCode":"Connect_Failed"})", "false"},
            {R"({"operation":"retryable","errorCode":"http_status","statusCode":502})", "false"},
            {R"({"operation":"retryable","errorCode":null,"statusCode":null})", "false"},
            {R"({"operation":"Owner","token":""})",
             R"({"error":"invalid cache policy query: unknown variant `Owner`, expected one of `owner`, `evaluate`, `retryable` at line 1 column 20"})"},
            {R"({"token":""})", R"({"error":"invalid cache policy query: missing field `operation` at line 1 column 12"})"},
            {R"({"operation":"owner","operation":"owner","token":""})",
             R"({"error":"invalid cache policy query: duplicate field `operation` at line 1 column 32"})"},
            {R"({"operation":"owner"})", R"({"error":"invalid cache policy query: missing field `token` at line 1 column 21"})"},
            {R"({"operation":"owner","token":"a","token":"b"})",
             R"({"error":"invalid cache policy query: duplicate field `token` at line 1 column 40"})"},
            {R"(["owner"])",
             R"({"error":"invalid cache policy query: invalid type: sequence, expected internally tagged enum Query at line 1 column 0"})"},
            {R"({"operation":"retryable"} 1)",
             R"({"error":"invalid cache policy query: trailing characters at line 1 column 27"})"},
        });
  EXPECT_EQ(call(&server_selection_route_lines_cache_policy, nullptr),
            R"({"error":"cache policy query is null or not valid UTF-8"})");
}

}  // namespace
}  // namespace vx::selection
