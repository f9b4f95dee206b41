// The probe request registry through its C entries, and line probes on
// loopback: candidates and fallback, concurrency, cancellation, log lines,
// and the answers checked from outside by python3. The same probe over the
// delay link runs inside a namespace at the end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/native_string.h"
#include "platform/process.h"
#include "selection/ping/ping_test_support.h"
#include "selection/ping/shared_runtime.h"
#include "selection/selection_entries.h"
#include "testing/peers/netns.h"
#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::selection {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string probe(std::uint64_t owner, std::uint64_t id, const char* params) {
  char* answer = server_selection_probe_lines(owner, id, params);
  std::string copy = answer == nullptr ? "<null>" : answer;
  native_string_free(answer);
  return copy;
}

std::string probe(std::uint64_t owner, std::uint64_t id, const std::string& params) {
  return probe(owner, id, params.c_str());
}

// Runs one probe on a fresh request of a fresh owner: its answer's text.
std::string probe_once_text(const std::string& params) {
  const std::uint64_t owner = server_selection_open_probe_owner();
  const std::uint64_t id = server_selection_create_probe_request(owner);
  std::string answer = probe(owner, id, params);
  EXPECT_EQ(server_selection_take_probe_request(owner, id), 1);
  server_selection_close_probe_owner(owner);
  return answer;
}

std::string probe_once_text(const Json& params) { return probe_once_text(params.dump()); }

Json probe_once(const Json& params) { return Json::parse(probe_once_text(params)); }

Json line(const Json& id, const std::string& ip, std::uint16_t port, const std::string& flag = "") {
  Json out = {{"id", id}, {"name", "line " + id.dump()}, {"ip", ip}, {"port", port}};
  if (!flag.empty()) out["flag"] = flag;
  return out;
}

// Runs answers_check.py over compact answers; empty when it passes.
std::string check_answers_outside(const std::vector<std::string>& answers) {
  vx::testing::TempDir folder("vx-answers-check");
  std::string text;
  for (const auto& answer : answers) text += answer + "\n";
  if (!vx::testing::write_text_file(folder.path() / "answers.jsonl", text).ok()) return "cannot write";
  platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("python3");
  spec.arguments = {std::string(VANTORIX_SOURCE_DIR) + "/selection/answers_check.py",
                    (folder.path() / "answers.jsonl").string()};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  if (!outcome.ok()) return outcome.error().message;
  return outcome->exit_code == 0 ? "" : outcome->standard_output + outcome->standard_error;
}

class LogCapture {
 public:
  LogCapture() {
    vx::log::add_sink([this](const vx::log::Record& record) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(record.message);
    });
  }
  ~LogCapture() { vx::log::reset_sinks(); }
  bool saw(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ProbeRegistryTest, IdsOwnersAndTheOutstandingLimit) {
  const std::uint64_t first = server_selection_open_probe_owner();
  const std::uint64_t second = server_selection_open_probe_owner();
  ASSERT_NE(first, 0u);
  EXPECT_GT(second, first);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 18; ++i) ids.push_back(server_selection_create_probe_request(first));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  EXPECT_EQ(server_selection_create_probe_request(first), 0u) << "the 19th is refused";
  const std::uint64_t other = server_selection_create_probe_request(second);
  EXPECT_GT(other, ids.back()) << "both owners draw from one counter";
  EXPECT_EQ(server_selection_take_probe_request(first, ids[0]), 1);
  EXPECT_NE(server_selection_create_probe_request(first), 0u) << "a take makes room";
  EXPECT_EQ(server_selection_take_probe_request(first, ids[0]), 0) << "already taken";
  EXPECT_EQ(server_selection_take_probe_request(first, other), 0) << "another owner's request";
  EXPECT_FALSE(server_selection_cancel_probe(first, other));
  EXPECT_EQ(probe(first, other, "{}"), R"({"error":"probe_request_invalid"})");

  // Closing with requests keeps the owner until the last is taken.
  server_selection_close_probe_owner(first);
  EXPECT_EQ(server_selection_create_probe_request(first), 0u);
  EXPECT_TRUE(server_selection_cancel_probe(first, ids[1]));
  EXPECT_EQ(server_selection_take_probe_request(first, ids[1]), 2) << "closing cancelled it";
  EXPECT_EQ(probe(first, ids[2], R"({"lines":[]})"), R"({"error":"probe_cancelled"})");
  server_selection_close_probe_owner(second);
  EXPECT_EQ(server_selection_create_probe_request(second), 0u);
}

TEST(ProbeRegistryTest, RunsOnceAndCancelsBeforeRunning) {
  const std::uint64_t owner = server_selection_open_probe_owner();
  const std::uint64_t cancelled = server_selection_create_probe_request(owner);
  EXPECT_TRUE(server_selection_cancel_probe(owner, cancelled));
  EXPECT_EQ(probe(owner, cancelled, R"({"lines":[]})"), R"({"error":"probe_cancelled"})");
  EXPECT_EQ(server_selection_take_probe_request(owner, cancelled), 2);

  const std::uint64_t id = server_selection_create_probe_request(owner);
  EXPECT_EQ(probe(owner, id, R"({"lines":[]})"), R"({"scores":[],"bestLine":null,"fallbackUsed":false,"effectiveRegionCode":null})");
  EXPECT_EQ(probe(owner, id, R"({"lines":[]})"), R"({"error":"probe_request_already_run"})");
  EXPECT_TRUE(server_selection_cancel_probe(owner, id)) << "a finished request can still be cancelled";
  EXPECT_EQ(server_selection_take_probe_request(owner, id), 2);

  const std::uint64_t bad = server_selection_create_probe_request(owner);
  EXPECT_EQ(probe(owner, bad, static_cast<const char*>(nullptr)), R"({"error":"params_json is null or invalid"})");
  EXPECT_EQ(server_selection_take_probe_request(owner, bad), 1) << "finished, so it can be taken";
  const std::uint64_t wrong = server_selection_create_probe_request(owner);
  EXPECT_EQ(probe(owner, wrong, R"({"lines":[],"scene":"Gaming"})"),
            R"({"error":"invalid params JSON: unknown variant `Gaming`, expected one of `video`, `gaming`, `forum`, `default` at line 1 column 28"})");
  const std::uint64_t short_array = server_selection_create_probe_request(owner);
  EXPECT_EQ(probe(owner, short_array, R"([[], null, null, "default"])"),
            R"({"error":"invalid params JSON: invalid length 4, expected struct ProbeLinesParams with 8 elements at line 1 column 27"})");
  const std::uint64_t null_scene = server_selection_create_probe_request(owner);
  EXPECT_NE(probe(owner, null_scene, R"({"lines":[],"scene":null})").find("invalid params JSON: "), std::string::npos);
  server_selection_close_probe_owner(owner);
}

// Integer members: an integer outside the member's range, whatever its size
// or sign, is a value out of range; only a fraction, an exponent, a text or
// null is a value of the wrong kind.
TEST(ProbeRegistryTest, IntegerMembersTellAnIntegerOutOfRangeFromAWrongKind) {
  struct Row {
    std::string members;
    std::string answer;
  };
  const std::string prefix = R"({"error":"invalid params JSON: )";
  const Row rows[] = {
      {R"("timeoutMs":18446744073709551615,"concurrency":0)", ""},
      {R"("timeoutMs":18446744073709551616)", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 44"},
      {R"("concurrency":123456789012345678901234567890)", "invalid value: integer `123456789012345678901234567890`, expected u64 at line 1 column 56"},
      {R"("concurrency":-18446744073709551616)", "invalid value: integer `-18446744073709551616`, expected u64 at line 1 column 47"},
      {R"("sampleCount":-0)", "invalid value: integer `-0`, expected u32 at line 1 column 28"},
      {R"("sampleCount":4294967296)", "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"("sampleCount":1.0)", "invalid type: floating point `1.0`, expected u32 at line 1 column 29"},
      {R"("timeoutMs":1e3)", "invalid type: floating point `1000.0`, expected u64 at line 1 column 27"},
      {R"("concurrency":"4")", R"(invalid type: string \"4\", expected u64 at line 1 column 29)"},
      {R"("sampleCount":null)", "invalid type: unit value, expected u32 at line 1 column 30"},
  };
  for (const auto& row : rows) {
    const std::string answer = probe_once_text(R"({"lines":[],)" + row.members + "}");
    if (row.answer.empty()) {
      EXPECT_EQ(answer, R"({"scores":[],"bestLine":null,"fallbackUsed":false,"effectiveRegionCode":null})") << row.members;
    } else {
      EXPECT_EQ(answer, prefix + row.answer + "\"}") << row.members;
    }
  }
  EXPECT_EQ(probe_once_text(std::string(R"({"lines":[{"id":1,"name":"n","ip":"h","port":18446744073709551616}]})")),
            prefix + "invalid value: integer `18446744073709551616`, expected u16 at line 1 column 65\"}");
}

// A server-selection runtime that cannot be built (no descriptor for its
// event loop) is the probe's answer, the holder's message in the error
// object; with descriptors again the next probe builds it and runs.
TEST(ProbeRegistryTest, ARuntimeThatCannotBeBuiltIsTheProbesAnswer) {
  auto& runtime = ping::server_selection_runtime();
  ASSERT_TRUE(runtime.begin_close());
  ASSERT_TRUE(runtime.wait_and_drop()) << "a probe of another case still holds the runtime";
  const std::string empty = R"({"scores":[],"bestLine":null,"fallbackUsed":false,"effectiveRegionCode":null})";
  std::string answer;
  auto installed = vx::testing::fail_syscalls_while({__NR_epoll_create1, __NR_epoll_create}, EMFILE,
                                                    [&] { answer = probe_once_text(std::string(R"({"lines":[]})")); });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(answer, std::string(R"({"error":"the runtime could not be built: )") + std::strerror(EMFILE) + "\"}");
  EXPECT_EQ(probe_once_text(std::string(R"({"lines":[]})")), empty);
}

// A cancel that lands while the run reads a faulty document is answered as
// the cancel, not as the fault: the read is held until the cancel is in.
TEST(ProbeRegistryTest, ACancelDuringTheReadWinsOverTheDocumentsFault) {
  const std::uint64_t owner = server_selection_open_probe_owner();
  const std::uint64_t id = server_selection_create_probe_request(owner);
  std::promise<void> reading;
  std::promise<void> cancelled;
  set_probe_params_read_hook_for_testing([&, held = cancelled.get_future().share()] {
    reading.set_value();
    vx::testing::wait_within_limit(held, "the cancel");
  });
  std::string answer;
  std::thread run([&] { answer = probe(owner, id, R"({"lines":[],"sampleCount":-1})"); });
  vx::testing::wait_within_limit(reading.get_future(), "the probe's read");
  EXPECT_TRUE(server_selection_cancel_probe(owner, id));
  cancelled.set_value();
  vx::testing::join_within_limit(run, "the probe's thread");
  set_probe_params_read_hook_for_testing({});
  EXPECT_EQ(answer, R"({"error":"probe_cancelled"})");
  EXPECT_EQ(server_selection_take_probe_request(owner, id), 2);
  server_selection_close_probe_owner(owner);
}

TEST(LineProbeTest, ProbesScoresAndNamesTheBestLine) {
  LogCapture logs;
  ping::test::Listener v4;
  ping::test::Listener v6("::1", v4.port());
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  const Json lines = Json::array({
      line("refused", "127.0.0.1", closed),
      line(7, " 127.0.0.1 ", v4.port()),
      line("bad", "  ", 443),
      line("named", "localhost", v4.port()),
      line("bracketed", "[::1]", v4.port()),
      line("zero-port", "127.0.0.1", 0),
  });
  const std::string text = probe_once_text({{"lines", lines}, {"sampleCount", 2}, {"timeoutMs", 1000}, {"scene", "gaming"}});
  const Json answer = Json::parse(text);
  ASSERT_TRUE(answer.contains("scores")) << answer.dump();
  const auto& scores = answer["scores"];
  ASSERT_EQ(scores.size(), 6u);
  std::map<std::string, Json> by_id;
  for (const auto& scored : scores) by_id[scored["line"]["id"].dump()] = scored;
  EXPECT_EQ(by_id["\"refused\""]["skippedReason"], "all_attempts_failed");
  EXPECT_EQ(by_id["\"refused\""]["lossRate"], 1.0);
  EXPECT_EQ(by_id["\"bad\""]["skippedReason"], "ping_failed");
  EXPECT_EQ(by_id["\"bad\""]["lossRate"], nullptr);
  EXPECT_EQ(by_id["7"]["skippedReason"], nullptr);
  EXPECT_EQ(by_id["7"]["lossRate"], 0.0);
  EXPECT_EQ(by_id["\"named\""]["skippedReason"], nullptr);
  EXPECT_EQ(by_id["\"bracketed\""]["skippedReason"], nullptr) << "a bracketed literal is pinged as a name";
  EXPECT_EQ(answer["fallbackUsed"], false);
  EXPECT_EQ(answer["bestLine"]["id"], scores[0]["line"]["id"]);
  EXPECT_TRUE(logs.saw("[probe] 开始批量探测: 6条线路, 并发数=4, 采样次数=2, 超时=1000ms"));
  char* ranked = server_selection_rank_lines(
      R"({"lines":[{"id":1,"name":"a","ip":"h","port":1,"x":[1.0]}],"probeResults":[[1,12,null,0,true,[12]]],"weights":[1,1,1,1,1,1]})");
  ASSERT_NE(ranked, nullptr);
  const std::string ranked_text = ranked;
  native_string_free(ranked);
  EXPECT_EQ(check_answers_outside({text, ranked_text}), "");
  EXPECT_TRUE(logs.saw("[probe] 批量探测完成: 成功3/6条"));
  EXPECT_TRUE(logs.saw("[probe] 线路 \"bad\" (line \"bad\") 地址无效 (ip=, port=443)，跳过探测"));
}

TEST(LineProbeTest, CandidatesFallbackAndRegionCodes) {
  ping::test::Listener open;
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  const Json lines = Json::array({line("hk1", "127.0.0.1", closed, "HK"), line("jp1", "127.0.0.1", open.port(), "jp")});
  // The HK candidate fails, so the other lines are probed as the fallback.
  Json fallback = probe_once({{"lines", lines}, {"regionCode", " hk "}, {"sampleCount", 1}});
  EXPECT_EQ(fallback["fallbackUsed"], true);
  EXPECT_EQ(fallback["bestLine"]["id"], "jp1");
  EXPECT_EQ(fallback["effectiveRegionCode"], "jp");
  // A JP candidate works: no fallback, the request's region code as given.
  Json direct = probe_once({{"lines", lines}, {"regionCode", "JP"}, {"sampleCount", 1}});
  EXPECT_EQ(direct["fallbackUsed"], false);
  EXPECT_EQ(direct["effectiveRegionCode"], "JP");
  EXPECT_EQ(direct["scores"].size(), 1u);
  // Preferred identifiers: 7 matches 7 only.
  const Json numbered = Json::array({line(7, "127.0.0.1", open.port()), line("7", "127.0.0.1", open.port()),
                                     line(7.0, "127.0.0.1", open.port())});
  Json preferred = probe_once({{"lines", numbered}, {"preferredLineIds", {7}}, {"sampleCount", 1}});
  ASSERT_EQ(preferred["scores"].size(), 1u);
  EXPECT_EQ(preferred["scores"][0]["line"]["id"], 7);
  Json none = probe_once({{"lines", numbered}, {"preferredLineIds", Json::array()}, {"sampleCount", 1}});
  EXPECT_EQ(none["fallbackUsed"], true) << "no candidate: every line is probed";
  EXPECT_EQ(none["scores"].size(), 3u);
  // sampleCount 0: nothing is pinged.
  Json zero = probe_once({{"lines", numbered}, {"sampleCount", 0}});
  EXPECT_EQ(zero["bestLine"], nullptr);
  EXPECT_EQ(zero["scores"][0]["skippedReason"], "ping_failed");
}

TEST(LineProbeTest, ConcurrencyBoundsAndDuplicateIds) {
  LogCapture logs;
  ping::test::Listener open;
  const Json three = Json::array({line("a", "127.0.0.1", open.port()), line("b", "127.0.0.1", open.port()),
                                  line("a", "127.0.0.1", open.port())});
  Json wide = probe_once({{"lines", three}, {"concurrency", 100}, {"sampleCount", 1}});
  EXPECT_TRUE(logs.saw("[probe] 开始批量探测: 3条线路, 并发数=3, 采样次数=1, 超时=1500ms"));
  Json single = probe_once({{"lines", three}, {"concurrency", 0}, {"sampleCount", 2}, {"timeoutMs", 800}});
  EXPECT_TRUE(logs.saw("[probe] 开始批量探测: 3条线路, 并发数=1, 采样次数=2, 超时=800ms"));
  // The second line with id "a" finds no result left and gets an empty one,
  // which is then what the table for scoring holds for "a": both score as unpinged.
  std::size_t skipped = 0;
  for (const auto& scored : wide["scores"]) skipped += scored["skippedReason"] == "ping_failed" ? 1 : 0;
  EXPECT_EQ(skipped, 2u);
  EXPECT_EQ(single["bestLine"]["id"], "b");
}

TEST(LineProbeTest, CancelWakesARunningProbe) {
  ping::test::SilentPort silent;
  const std::uint64_t owner = server_selection_open_probe_owner();
  const std::uint64_t id = server_selection_create_probe_request(owner);
  const Json params = {{"lines", Json::array({line("slow", "127.0.0.1", silent.port())})},
                       {"sampleCount", 5},
                       {"timeoutMs", 60000}};
  // Taking the request to see whether it runs would take it out before a
  // late start, so the cancel only waits long enough for the probe to be
  // inside its first minute-long connect; a cancel that still came first is
  // answered the same way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server_selection_cancel_probe(owner, id));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(owner, id, params.dump()), R"({"error":"probe_cancelled"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "far below the minute of the first connect";
  vx::testing::join_within_limit(canceller, "the canceller thread");
  EXPECT_EQ(server_selection_take_probe_request(owner, id), 2);
  server_selection_close_probe_owner(owner);
}

TEST(LineRankingTest, ScoresHeldResultsAndLogsEachLine) {
  LogCapture logs;
  auto rank = [](const std::string& params) {
    char* answer = server_selection_rank_lines(params.c_str());
    std::string text = answer ? answer : "<null>";
    native_string_free(answer);
    return text;
  };
  // The later of two results for 12 counts; "12" is another line.
  const Json answer = Json::parse(rank(R"({"lines":[{"id":12,"name":"n12","ip":"h","port":1},)"
                                       R"({"id":"12","name":"s12","ip":"h","port":1},{"id":3,"name":"three","ip":"h","port":1}],)"
                                       R"("probeResults":[[12,500,null,0,true,[500]],[12,50,null,0,true,[50]],)"
                                       R"(["12",null,null,1,false,[null]]],"weights":[1,0,0,0,0,0]})"));
  ASSERT_EQ(answer["scores"].size(), 3u) << answer.dump();
  EXPECT_EQ(answer["scores"][0]["line"]["id"], 12);
  EXPECT_EQ(answer["scores"][0]["latencyMs"], 50.0);
  EXPECT_EQ(answer["scores"][1]["skippedReason"], "all_attempts_failed");
  EXPECT_EQ(answer["scores"][2]["skippedReason"], "ping_failed");
  EXPECT_TRUE(logs.saw("[rank_lines] 评分完成: 3条线路"));
  EXPECT_TRUE(logs.saw("[rank_lines]   #1: 12 (n12) score=100.00"));
  EXPECT_TRUE(logs.saw("[rank_lines]   #2: 12 (s12) score=0.00 [跳过: AllAttemptsFailed]"));
  EXPECT_TRUE(logs.saw("[rank_lines]   #3: 3 (three) score=0.00 [跳过: PingFailed]"));
  // A name from the backend enters the line cut to the log's bound.
  const std::string long_name(1000, 'n');
  rank(R"({"lines":[{"id":4,"name":")" + long_name + R"(","ip":"h","port":1}],"probeResults":[],"weights":[1,1,1,1,1,1]})");
  EXPECT_TRUE(logs.saw("[rank_lines]   #1: 4 (" + std::string(vx::log::kBoundedLogText, 'n') +
                       "\u2026) score=0.00 [跳过: PingFailed]"));
  // Every member is required, and only the object form is read.
  EXPECT_EQ(rank(R"({"lines":[],"probeResults":[]})"),
            R"({"error":"invalid rank lines JSON: missing field `weights` at line 1 column 30"})");
  EXPECT_EQ(rank(R"([[],[],[1,1,1,1,1,1]])"),
            R"({"error":"invalid rank lines JSON: invalid type: sequence, expected struct RankLinesParams at line 1 column 0"})");
  EXPECT_EQ(rank("\xff"), R"({"error":"rank lines input is null or not valid UTF-8"})");
}

// ---- Over the delay link ----

TEST(LineProbeOverDelayLink, FromTheNearNamespace) {
  if (vx::testing::inside_test_namespace()) GTEST_SKIP() << "the outer half runs outside the namespaces";
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  auto link = vx::testing::DelayLink::start({20ms, {}});
  ASSERT_TRUE(link.ok()) << link.error().message;
  vx::testing::TempDir folder("vx-probe-ns");
  auto server = (*link)->start_far_listener(8080, folder.path());
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto curl = (*link)->curl_connect_ms(8080);
  ASSERT_TRUE(curl.ok()) << curl.error().message;
  auto inside = vx::testing::run_self_inside((*link)->near(), "LineProbeInsideNearNamespace.*",
                                             {{"VX_CURL_CONNECT_MS", std::to_string(*curl)}});
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  EXPECT_EQ(inside->exit_code, 0) << inside->standard_output << inside->standard_error;
  EXPECT_NE(inside->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << inside->standard_output;
}

TEST(LineProbeInsideNearNamespace, LatencyMatchesCurl) {
  if (!vx::testing::inside_test_namespace()) GTEST_SKIP() << "runs inside the near namespace only";
  const double curl_ms = std::strtod(std::getenv("VX_CURL_CONNECT_MS"), nullptr);
  const std::string far(vx::testing::DelayLink::kFarAddress);
  Json answer = probe_once({{"lines", Json::array({line("far", far, 8080), line("closed", far, 8081)})},
                            {"sampleCount", 3}});
  ASSERT_EQ(answer["bestLine"]["id"], "far") << answer.dump();
  // The mean of the line's attempts lies within their jitter of the fastest.
  const Json& best = answer["scores"][0];
  const double spread = best["jitterMs"].is_number() ? best["jitterMs"].get<double>() : 0.0;
  EXPECT_NEAR(best["latencyMs"].get<double>(), curl_ms, 15.0 + spread) << answer.dump();
}

}  // namespace
}  // namespace vx::selection
