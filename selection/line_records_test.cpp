// Line records, identity, scene weights and scoring.
#include "selection/line_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "selection/scoring.h"

namespace vx::selection {
namespace {

Json parse(const std::string& text) { return json::parse_json_document(text, selection_reader_options()).value(); }

RouteLineItem read_line(const std::string& text) {
  auto line = read_document<RouteLineItem>(text, &read_route_line_item);
  if (!line.ok()) throw std::runtime_error(line.error().text);
  return std::move(line).value();
}

std::string line_error(const std::string& text) {
  auto line = read_document<RouteLineItem>(text, &read_route_line_item);
  return line.ok() ? "read" : line.error().text;
}

TEST(LineIdentityTest, KeyedTablesUseJsonValueEquality) {
  const std::string digits400 = "1" + std::string(399, '0');
  const std::string digits400_plus1 = "1" + std::string(398, '0') + "1";
  const char* kDigits400 = digits400.c_str();
  const char* kDigits400Plus1 = digits400_plus1.c_str();
  struct Row {
    const char* a;
    const char* b;
    bool equal;
    bool text_match;
  };
  const Row rows[] = {
      {"1", "1.0", false, false},       {"12", "\"12\"", false, true},   {"7", "\"7\"", false, true},
      {"1.5", "15e-1", true, true},     {"-3", "-3", true, true},        {"null", "null", true, true},
      {"\"a\"", "\"a\"", true, true},   {"[1,2]", "[1, 2]", true, true}, {"[1,2]", "[2,1]", false, false},
      {R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})", true, false},       {R"({"a":1})", R"({"a":1,"b":2})", false, false},
      {"true", "\"true\"", false, true}, {"0", "-0", false, false},
      // Integers past 64 bits are told by their digits, whatever their count.
      {"18446744073709551616", "18446744073709551617", false, false},
      {"18446744073709551616", " 18446744073709551616", true, true},
      {"-18446744073709551616", "-18446744073709551617", false, false},
      {"18446744073709551616", "18446744073709551616.0", false, false},
      {"18446744073709551616", "1.8446744073709552e19", false, false},
      {"18446744073709551616", "\"18446744073709551616\"", false, true},
      {"18446744073709551615", "18446744073709551616", false, false},
      {"[18446744073709551616]", "[18446744073709551617]", false, false},
      {kDigits400, kDigits400Plus1, false, false},
      {kDigits400, kDigits400, true, true},
      // Past the double range with an exponent: the same infinity, each written as given.
      {"1e400", "1E+400", true, false},
      {"1e400", "-1e400", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    const Json a = parse(row.a);
    const Json b = parse(row.b);
    EXPECT_EQ(json_value_equal(a, b), row.equal);
    if (row.equal) {
      EXPECT_EQ(json_value_hash(a), json_value_hash(b));
    }
    EXPECT_EQ(line_ids_match(a, b), row.text_match);
  }
  LineTable<int> table;
  table.insert_or_assign(parse(R"({"x":1,"y":2})"), 1);
  table.insert_or_assign(parse(R"({"y":2,"x":1})"), 2);
  table.insert_or_assign(parse("1"), 3);
  table.insert_or_assign(parse("1.0"), 4);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at(parse(R"({"x":1,"y":2})")), 2);
  table.insert_or_assign(parse("18446744073709551616"), 5);
  table.insert_or_assign(parse("18446744073709551617"), 6);
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table.at(parse("18446744073709551616")), 5);
  EXPECT_EQ(line_id_text(parse("18446744073709551617")), "18446744073709551617");
  EXPECT_EQ(line_id_text(parse("12.0")), "12.0");
  EXPECT_EQ(line_id_text(parse("\"x\"")), "x");
  EXPECT_EQ(line_id_text(parse(R"([1,{"a":null}])")), R"([1,{"a":null}])");
}

TEST(LineRecordsTest, RouteLineItemsReadAndWriteBack) {
  const RouteLineItem line = read_line(R"({"load":5,"id":"x1","name":"HK 1","ip":" 10.0.0.1 ","port":443,"flag":"hk","load":6,"more":[1.0]})");
  EXPECT_EQ(line.ip, " 10.0.0.1 ");
  std::string out;
  write_route_line_item(out, line);
  EXPECT_EQ(out, R"({"id":"x1","name":"HK 1","ip":" 10.0.0.1 ","port":443,"online":null,"flag":"hk","load":6,"more":[1.0]})");
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"(["x"])", "invalid type: sequence, expected struct RouteLineItem at line 1 column 0"},
      {R"({"id":1,"name":"n"})", "missing field `ip` at line 1 column 19"},
      {R"({"id":1,"name":"n","ip":"h","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 40"},
      {R"({"id":1,"name":"n","ip":"h","port":1,"port":2})", "duplicate field `port` at line 1 column 43"},
      {R"({"name":"n","ip":"h","port":1})", "missing field `id` at line 1 column 30"},
      {R"({"id":null,"name":"n","ip":"h","port":1,"flag":3})", "invalid type: integer `3`, expected a string at line 1 column 48"},
  };
  for (const auto& row : rows) EXPECT_EQ(line_error(row.text), row.error) << row.text;

  // Values carried through keep every numeral as written.
  const RouteLineItem far = read_line(
      R"({"id":18446744073709551617,"name":"n","ip":"h","port":1,"online":-18446744073709551616,"x":[1e400,-1E999]})");
  out.clear();
  write_route_line_item(out, far);
  EXPECT_EQ(out,
            R"({"id":18446744073709551617,"name":"n","ip":"h","port":1,"online":-18446744073709551616,"flag":null,"x":[1e400,-1E999]})");
}

TEST(LineRecordsTest, ProbeResultsInBothForms) {
  auto read = [](const std::string& text) {
    return read_document<LineProbeResult>(text, [](json::JsonReader& r, LineProbeResult& out) {
      return json::read_record(r, json_record_spec(json::JsonTag<LineProbeResult>{}), out);
    });
  };
  auto object = read(R"({"lineId":12,"latencyMs":null,"success":true,"attemptsMs":[]})");
  ASSERT_TRUE(object.ok());
  EXPECT_FALSE(object->latency_ms.has_value());
  auto array = read(R"([12, 30, 2.5, 0.25, true, [30, null]])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->latency_ms, 30.0);
  EXPECT_EQ(array->attempts_ms.size(), 2u);
  EXPECT_EQ(read(R"({"lineId":1,"attemptsMs":[]})").error().text, "missing field `success` at line 1 column 28");
  EXPECT_EQ(read(R"([1, null, null, null, true])").error().text,
            "invalid length 5, expected struct LineProbeResult with 6 elements at line 1 column 27");
  // A number member past the double range is a fault; an unlisted member is
  // skipped whatever it holds.
  EXPECT_EQ(read(R"({"lineId":1,"latencyMs":1e400,"success":true,"attemptsMs":[]})").error().text,
            "number out of range at line 1 column 29");
  EXPECT_EQ(read(R"({"lineId":1,"success":true,"attemptsMs":[null,1e400]})").error().text,
            "number out of range at line 1 column 51");
  EXPECT_TRUE(read(R"({"lineId":1,"other":1e400,"success":true,"attemptsMs":[]})").ok());
}

TEST(LineRecordsTest, ScoredLinesAreWrittenWithTheirNumbers) {
  ScoredLine scored;
  scored.line = read_line(R"({"id":1,"name":"n","ip":"h","port":1,"online":"7"})");
  scored.latency_ms = 12;
  scored.loss_rate = 0.25;
  scored.online = 7;
  scored.total_score = std::numeric_limits<double>::quiet_NaN();
  scored.latency_score = 70;
  std::string out;
  write_scored_line(out, scored);
  EXPECT_EQ(out, R"({"line":{"id":1,"name":"n","ip":"h","port":1,"online":"7","flag":null},"latencyMs":12.0,)"
                 R"("jitterMs":null,"lossRate":0.25,"online":7,"latencyScore":70.0,"jitterScore":0.0,)"
                 R"("packetLossScore":0.0,"loadScore":0.0,"bandwidthScore":0.0,"historyScore":0.0,)"
                 R"("totalScore":null,"skippedReason":null})");
}

TEST(SceneWeightsTest, DefaultsLookupAndReading) {
  const auto& table = default_scene_weights();
  EXPECT_EQ(table.size(), 4u);
  ASSERT_TRUE(scene_weights_lookup(table, "gaming"));
  EXPECT_EQ(scene_weights_lookup(table, "gaming")->latency, 0.35);
  EXPECT_FALSE(scene_weights_lookup(table, "Gaming"));
  EXPECT_EQ(scene_weights_lookup(table, "default")->bandwidth, 0.08);

  auto read_table = [](const std::string& text) { return read_document<SceneWeightTable>(text, &read_scene_weight_table); };
  auto twice = read_table(R"({"gaming":[1,0,0,0,0,0],"gaming":{"latency":2,"jitter":0,"packetLoss":0,"load":0,"bandwidth":0,"history":-1}})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->at("gaming").latency, 2.0);
  EXPECT_EQ(twice->at("gaming").history, -1.0);
  EXPECT_TRUE(read_table("{}")->empty());
  EXPECT_EQ(read_table(R"({"x":{"latency":1,"packetLoss":1,"bandwidth":1,"history":1}})").error().text,
            "missing field `jitter` at line 1 column 59");
  EXPECT_EQ(read_table(R"({"x":[1,2,3,4,5]})").error().text,
            "invalid length 5, expected struct SceneWeightConfig with 6 elements at line 1 column 16");
  EXPECT_EQ(read_table(R"({"x":[1,2,3,4,5,6,7]})").error().text, "trailing characters at line 1 column 19");
  EXPECT_EQ(read_table(R"({"x":[1,2,3,4,5,null]})").error().text,
            "invalid type: unit value, expected f64 at line 1 column 20");

  // A scene's weights: the caller's row when the caller's table has one, else the built-in row.
  const auto own = read_table(R"({"gaming":[1,2,3,4,5,6]})");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(weights_for_scene(*own, Scene::gaming).history, 6.0);
  EXPECT_EQ(weights_for_scene(*own, Scene::video).packet_loss, 0.30);
  EXPECT_EQ(weights_for_scene(SceneWeightTable{}, Scene::forum).load, 0.20);
  EXPECT_EQ(weights_for_scene(std::nullopt, Scene::default_scene).latency, 0.35);
}

TEST(ScoringTest, OrderIsStableByTotalWithNaNLeftInPlace) {
  auto order = [](std::vector<double> totals) {
    std::vector<ScoredLine> lines;
    for (std::size_t i = 0; i < totals.size(); ++i) {
      ScoredLine line;
      line.line.id = static_cast<std::uint64_t>(i);
      line.total_score = totals[i];
      lines.push_back(line);
    }
    order_by_total_score(lines);
    std::vector<std::uint64_t> ids;
    for (const auto& line : lines) ids.push_back(line.line.id.get<std::uint64_t>());
    return ids;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(order({50, 80, 80, 20}), (std::vector<std::uint64_t>{1, 2, 0, 3}));
  EXPECT_EQ(order({}), std::vector<std::uint64_t>{});
  EXPECT_EQ(order({nan, nan, nan}), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(order({10, nan, 20}), (std::vector<std::uint64_t>{2, 0, 1}));
  // Many equal totals keep their order whatever the merge widths.
  std::vector<double> equal(37, 5.0);
  std::vector<std::uint64_t> identity(37);
  for (std::uint64_t i = 0; i < 37; ++i) identity[i] = i;
  EXPECT_EQ(order(equal), identity);
}

TEST(ScoringTest, RuleTable) {
  const std::vector<RouteLineItem> lines = {
      read_line(R"({"id":"fast","name":"a","ip":"h","port":1,"online":0})"),
      read_line(R"({"id":"slow","name":"b","ip":"h","port":1,"online":600})"),
      read_line(R"({"id":"failed","name":"c","ip":"h","port":1})"),
      read_line(R"({"id":"unpinged","name":"d","ip":"h","port":1})"),
      read_line(R"({"id":"absent","name":"e","ip":"h","port":1,"online":"150"})"),
  };
  LineTable<LineProbeResult> results;
  auto add = [&](const std::string& id, std::optional<double> latency, std::optional<double> jitter,
                 std::optional<double> loss, bool success, std::vector<std::optional<double>> attempts) {
    results.insert_or_assign(Json(id), LineProbeResult{Json(id), latency, jitter, loss, success, std::move(attempts)});
  };
  add("fast", 40, std::nullopt, 0, true, {40});
  add("slow", 525, 100, 0.5, true, {525, std::nullopt});
  add("failed", std::nullopt, std::nullopt, 1, false, {std::nullopt, std::nullopt});
  add("unpinged", std::nullopt, std::nullopt, std::nullopt, false, {std::nullopt});
  const SceneWeightConfig weights{0.35, 0.15, 0.20, 0.15, 0.08, 0.07};
  auto scored = score_lines(lines, results, weights);
  ASSERT_EQ(scored.size(), 5u);
  EXPECT_EQ(scored[0].line.id, "fast");
  EXPECT_EQ(scored[0].latency_score, 100.0);
  EXPECT_EQ(scored[0].jitter_score, 50.0) << "one sample: jitter unknown";
  EXPECT_EQ(scored[0].packet_loss_score, 100.0);
  EXPECT_EQ(scored[0].load_score, 100.0);
  EXPECT_NEAR(scored[0].total_score, 0.35 * 100 + 0.15 * 50 + 0.2 * 100 + 0.15 * 100 + 0.08 * 50 + 0.07 * 50, 1e-9);
  EXPECT_EQ(scored[1].line.id, "slow");
  EXPECT_EQ(scored[1].latency_score, 50.0);
  EXPECT_EQ(scored[1].jitter_score, 50.0);
  EXPECT_EQ(scored[1].packet_loss_score, 50.0);
  EXPECT_EQ(scored[1].load_score, 0.0);
  EXPECT_EQ(scored[1].online, 600u);
  // Skipped lines score 0 and keep their order behind the scored ones.
  EXPECT_EQ(scored[2].line.id, "failed");
  EXPECT_EQ(scored[2].skipped_reason, "all_attempts_failed");
  EXPECT_EQ(scored[3].line.id, "unpinged");
  EXPECT_EQ(scored[3].skipped_reason, "ping_failed");
  EXPECT_EQ(scored[4].line.id, "absent");
  EXPECT_EQ(scored[4].skipped_reason, "ping_failed");
  EXPECT_EQ(scored[4].online, 150u);
  EXPECT_EQ(scored[4].total_score, 0.0);

  // Weights that do not sum to 1 are rescaled: doubling every weight changes nothing.
  const SceneWeightConfig doubled{0.7, 0.3, 0.4, 0.3, 0.16, 0.14};
  EXPECT_NEAR(score_lines(lines, results, doubled)[0].total_score, scored[0].total_score, 1e-9);
}

TEST(ScoringTest, OnlineFigures) {
  EXPECT_EQ(online_figure(parse("12")), 12u);
  EXPECT_EQ(online_figure(parse("12.9")), 12u);
  EXPECT_EQ(online_figure(parse("-4")), 0u);
  EXPECT_EQ(online_figure(parse("1e20")), 4294967295u);
  EXPECT_EQ(online_figure(parse("18446744073709551616")), 4294967295u);
  EXPECT_EQ(online_figure(parse("1" + std::string(400, '0'))), 4294967295u);
  EXPECT_EQ(online_figure(parse("-18446744073709551616")), 0u);
  EXPECT_EQ(online_figure(parse("1e400")), 0u) << "not finite";
  EXPECT_EQ(online_figure(parse("\"42\"")), 42u);
  EXPECT_EQ(online_figure(parse("\"4x\"")), 0u);
  EXPECT_EQ(online_figure(parse("\"1e3\"")), 1000u);
  EXPECT_EQ(online_figure(parse("\"0x10\"")), 0u) << "decimal only";
  EXPECT_EQ(online_figure(parse("\" 5\"")), 0u);
  EXPECT_EQ(online_figure(parse("null")), 0u);
  EXPECT_EQ(online_figure(parse("[3]")), 0u);
}

}  // namespace
}  // namespace vx::selection
