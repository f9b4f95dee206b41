// Domain texts, the JSON forms, the command reader and the cache document,
// with node's URL parser and python3's json module as outside checkers.

#include <gtest/gtest.h>

#include "api/domain/domain.h"
#include "common/json_writer.h"
#include "platform/process.h"

namespace vx::domain {
namespace {

using Json = nlohmann::ordered_json;

std::string run_tool(const std::string& program, std::vector<std::string> args, const std::string& input) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(args);
  spec.capture_output = true;
  spec.stdin_text = input;
  auto outcome = platform::run_process(spec, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
  if (!outcome.ok()) return {};
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  return outcome->standard_output;
}

TEST(NormalizeDomain, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"example.com/", "https://example.com"},
      {"example.com///", "https://example.com"},
      {"  https://a.example/api/  ", "https://a.example/api"},
      {"null", std::nullopt},
      {"undefined", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"false", "https://false"},
      {"a b.com", std::nullopt},
      {"a\tb.com", std::nullopt},
      {"a\\b.com", std::nullopt},
      {"a{b.com", std::nullopt},
      {"a\"b.com", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"HTTPS://A.example", "HTTPS://A.example"},
      {"http://a.example:8080/x", "http://a.example:8080/x"},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
      {"\xc2\xa0" "a.example\xe3\x80\x80", "https://a.example"},
      {"a.example\xe3\x80\x80" "b", std::nullopt},
      {"/", std::nullopt},
      {"https://", "https://https:"},  // the slashes go, then "https:" is a host with an empty port
      {"a.example:99999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.input), c.expected) << c.input;
}

// node's URL parser decides acceptance the same way for every input.
TEST(NormalizeDomain, AgreesWithNodeUrl) {
  const std::vector<std::string> inputs = {
      "example.com", "EXAMPLE.com/", "https://a.b/c/", "http://1.2.3.4:80", "https://[::1]/", "a..b",
      "https://a:b@c.d", "http://", "https:///x", "xn--nxasmq6b.example", "a%20b.com", "a^b.com", "a|b.com",
      "https://a.example:0", "https://a.example:65536", "mailto:x@y", "ws://a.example", "//a.example", "a.example?x=1",
      "a.example#f", "https://0x7f.1/", "https://999.1.1.1/", "例え.jp", "https://a.example:/", "<a>.com", "a.example%"};
  std::string script = R"(
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(l => l.length);
for (const line of lines) {
  let t = JSON.parse(line).trim();
  let out = null;
  if (t && t !== 'null' && t !== 'undefined' && !/[\s\\{}"]/u.test(t)) {
    t = t.replace(/\/+$/, '');
    if (t) {
      const c = t.includes('://') ? t : 'https://' + t;
      try { const u = new URL(c); if ((u.protocol === 'https:' || u.protocol === 'http:') && u.hostname) out = c; } catch (e) {}
    }
  }
  console.log(JSON.stringify(out));
})";
  std::string input;
  for (const auto& text : inputs) input += json::compact_json(Json(text)) + "\n";
  const auto output = run_tool("/usr/bin/node", {"-e", script}, input);
  std::istringstream lines(output);
  std::size_t compared = 0;
  for (const auto& text : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const Json verdict = Json::parse(line);
    const std::optional<std::string> expected =
        verdict.is_null() ? std::nullopt : std::optional<std::string>(verdict.get<std::string>());
    EXPECT_EQ(normalize_domain(text), expected) << text;
    ++compared;
  }
  EXPECT_EQ(compared, inputs.size());
}

TEST(DomainLists, NormalizeSplitCleanAndOrder) {
  EXPECT_EQ(normalize_domain_list({"a.example", "https://a.example", "bad value", "b.example/"}),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(normalize_domain_list({"null", " "}).empty());
  EXPECT_EQ(split_domain_text("a.example, b.example"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(split_domain_text("|,+").empty());
  EXPECT_EQ(split_domain_text("a||b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clean_domain_texts({"  a ", "a", "", " ", "B", "b"}), (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_EQ(clean_domain_texts({"\xc2\xa0x\xe3\x80\x80"}), (std::vector<std::string>{"x"}));
  EXPECT_EQ(json_string_list(Json::parse(R"(["a",1,null,"b",["c"]])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_list(Json::parse(R"({"a":"b"})")).empty());
  EXPECT_TRUE(json_string_list(Json("a")).empty());
  std::vector<std::string> list{"a", "b", "c"};
  order_current_first(list, std::string("c"));
  EXPECT_EQ(list, (std::vector<std::string>{"c", "a", "b"}));
  order_current_first(list, std::string("z"));
  EXPECT_EQ(list, (std::vector<std::string>{"c", "a", "b"}));
}

// The snapshot's two orders: stable, the records without a place or a
// number last in the order they came.
TEST(DomainLists, OrdersByCandidatePositionAndByOptionalNumber) {
  std::vector<DomainHealthEntry> health{{"x", false, {}, 1}, {"c", true, {}, 2}, {"a", true, {}, 3},
                                        {"y", false, {}, 4}, {"c", false, {}, 5}};
  order_by_candidate_position(health, {"a", "b", "c", "a"});
  std::vector<std::uint64_t> order;
  for (const auto& entry : health) order.push_back(entry.last_checked);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 5, 1, 4}));

  struct Timed {
    std::string name;
    std::optional<double> ms;
  };
  std::vector<Timed> timed{{"none1", std::nullopt}, {"slow", 90}, {"nan", std::nan("")}, {"fast", 10},
                           {"fast2", 10}, {"none2", std::nullopt}};
  order_by_optional_number(timed, [](const Timed& t) { return t.ms; });
  std::vector<std::string> names;
  for (const auto& t : timed) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fast", "fast2", "slow", "none1", "nan", "none2"}));
}

TEST(DomainForms, EventsSnapshotAndOutcome) {
  DomainEvent changed;
  changed.kind = DomainEventKind::kDomainChanged;
  changed.new_domain = "b";
  changed.reason = "manual";
  EXPECT_EQ(json::compact_json(write_domain_event_json(changed)),
            R"({"name":"domain:changed","oldDomain":null,"newDomain":"b","reason":"manual"})");
  DomainEvent reserve;
  reserve.kind = DomainEventKind::kReserveActivated;
  reserve.count = 2;
  reserve.trigger = "all_failed";
  reserve.timestamp = 7;
  EXPECT_EQ(json::compact_json(write_domain_event_json(reserve)),
            R"({"name":"reserve:activated","count":2,"trigger":"all_failed","timestamp":7})");
  EXPECT_EQ(json::compact_json(write_domain_health_json({"d", true, 12.5, 3})),
            R"({"domain":"d","available":true,"httpLatency":12.5,"lastChecked":3})");
  EXPECT_EQ(json::compact_json(write_domain_health_json({"d", true, 12.0, 3})),
            R"({"domain":"d","available":true,"httpLatency":12.0,"lastChecked":3})");
  EXPECT_EQ(json::compact_json(write_domain_health_json({"d", false, INFINITY, 3})),
            R"({"domain":"d","available":false,"httpLatency":null,"lastChecked":3})");
  EXPECT_EQ(json::compact_json(write_domain_events_json({})), "[]");
  DomainOutcome outcome;
  EXPECT_EQ(json::compact_json(domain_outcome_json(outcome)),
            R"({"ok":true,"domain":null,"events":[],"snapshot":{"currentDomain":null,"availableDomains":[],)"
            R"("candidates":[],"healthStatus":[],"lastHealthCheck":null,"started":false,"generation":0,)"
            R"("reserveActivated":false},"generation":0})");
  DomainEventBatch batch;
  batch.persist = DomainPersistPlan{4, std::nullopt, {{"s", {"a"}}}};
  EXPECT_EQ(json::compact_json(domain_event_batch_json(batch, std::string("disk full"))).substr(0, 12),
            R"({"ok":false,)");
  const auto written = json::compact_json(domain_event_batch_json(batch));
  // python3 reads back the member order and the nulls.
  const auto order = run_tool("/usr/bin/env", {"python3", "-c",
                                               "import json,sys; d=json.loads(sys.stdin.read(), object_pairs_hook=list);"
                                               "print([k for k,_ in d]); print(dict(d)['persist'])"},
                              written);
  EXPECT_EQ(order, "['ok', 'events', 'snapshot', 'persist', 'generation']\n"
                   "[('revision', 4), ('currentDomain', None), ('sources', [[('source', 's'), ('domains', ['a'])]])]\n");
  EXPECT_EQ(domain_error_answer("x"), R"({"ok":false,"error":"x"})");
}

TEST(DomainCommands, ReaderTable) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"not json", "domain command is not valid JSON"},
      {"{}", "domain command is missing op"},
      {"[1,2]", "domain command is missing op"},
      {R"({"op":5})", "domain command is missing op"},
      {R"({"op":"Stop"})", "unknown domain command: Stop"},
      {R"({"op":"push","source":"s"})", "domain command field `domains` must be an array of strings"},
      {R"({"op":"push","domains":["a"]})", "domain command field `source` must be a string"},
      {R"({"op":"switch"})", "domain command field `domain` must be a string"},
      {R"({"op":"append","domains":["a",1]})", "domain command field `domains` must be an array of strings"},
      {R"({"op":"override"})", std::nullopt},
      {R"({"op":"persistSnapshot"})", std::nullopt},
      // The object and 1023 arrays in an ignored member are 1024 levels; one more is refused as too deep.
      {R"({"op":"snapshot","x":)" + std::string(1023, '[') + std::string(1023, ']') + "}", std::nullopt},
      {R"({"op":"snapshot","x":)" + std::string(1024, '[') + std::string(1024, ']') + "}",
       "domain command is nested deeper than 1024 levels"},
      {std::string(5000, '[') + std::string(5000, ']'), "domain command is nested deeper than 1024 levels"},
      {std::string(5000, '[') + std::string(4999, ']'), "domain command is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto command = parse_domain_command(c.text);
    if (c.error) {
      ASSERT_FALSE(command.ok()) << c.text;
      EXPECT_EQ(command.error().message, *c.error) << c.text;
    } else {
      EXPECT_TRUE(command.ok()) << c.text;
    }
  }
  EXPECT_EQ(parse_domain_command(R"({"op":"revert","generation":-1})")->generation, 0u);
  EXPECT_EQ(parse_domain_command(R"({"op":"revert","generation":"7"})")->generation, 0u);
  EXPECT_EQ(parse_domain_command(R"({"op":"revert","generation":7})")->generation, 7u);
  EXPECT_EQ(parse_domain_command(R"({"op":"refresh","timeoutMs":1500})")->timeout, Millis(1500));
  EXPECT_FALSE(parse_domain_command(R"({"op":"refresh","timeoutMs":2.5})")->timeout);
  EXPECT_EQ(parse_domain_command(R"({"op":"refresh","timeoutMs":18446744073709551615})")->timeout,
            Millis(UINT64_MAX));
  EXPECT_FALSE(parse_domain_command(R"({"op":"override"})")->domain);

  // An integer past 64 bits is larger than every value a member holds: it
  // counts, at the largest one, where a fraction or exponent form is absent.
  const std::string digits400 = "1" + std::string(399, '0');
  struct WideCase {
    std::string number;
    std::optional<std::uint64_t> read;
  };
  const WideCase wide[] = {
      {"18446744073709551616", UINT64_MAX},
      {digits400, UINT64_MAX},
      {"-18446744073709551616", std::nullopt},
      {"1.8446744073709552e19", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : wide) {
    const auto millis = c.read ? std::optional<Millis>(Millis(*c.read)) : std::nullopt;
    auto refresh = parse_domain_command(R"({"op":"refresh","timeoutMs":)" + c.number + R"(,"concurrency":)" + c.number + "}");
    ASSERT_TRUE(refresh.ok()) << c.number;
    EXPECT_EQ(refresh->timeout, millis) << c.number;
    EXPECT_EQ(refresh->concurrency, c.read) << c.number;
    EXPECT_EQ(parse_domain_command(R"({"op":"revert","generation":)" + c.number + "}")->generation, c.read.value_or(0))
        << c.number;
    EXPECT_EQ(parse_domain_command(R"({"op":"networkVersion","networkVersion":)" + c.number + "}")->network_version,
              c.read.value_or(0))
        << c.number;
    auto started = parse_domain_command(R"({"op":"start","intervalMs":)" + c.number + R"(,"timeoutMs":)" + c.number +
                                        R"(,"healthCacheTtlMs":)" + c.number + R"(,"followUpCheckDelay":)" + c.number +
                                        R"(,"networkVersion":)" + c.number + "}");
    ASSERT_TRUE(started.ok()) << c.number;
    EXPECT_EQ(started->start.periodic_check_delay, millis) << c.number;
    EXPECT_EQ(started->start.probe_timeout, millis) << c.number;
    EXPECT_EQ(started->start.health_cache_ttl, millis) << c.number;
    EXPECT_EQ(started->start.startup_follow_up_delay, millis) << c.number;
    EXPECT_EQ(started->start.network_version, c.read.value_or(0)) << c.number;
  }
  EXPECT_EQ(parse_domain_command(R"({"op":"start","jitter":18446744073709551616})")->start.jitter, 18446744073709551616.0);
  auto start = parse_domain_command(
      R"({"op":"start","sources":[{"domains":["a"]},{"source":"s","domains":["a",1,"b"]}],"flatDomains":["x"],)"
      R"("builtin":"a","healthCacheTtlMs":5,"followUpCheckDelay":6,"initialMode":"await","jitter":1})");
  ASSERT_TRUE(start.ok());
  ASSERT_TRUE(start->start.persisted_sources);
  EXPECT_EQ(*start->start.persisted_sources, (std::vector<DomainSource>{{"s", {"a", "b"}}}));
  EXPECT_FALSE(start->start.flat_domains);
  EXPECT_TRUE(start->start.builtin_domains.empty());
  EXPECT_EQ(start->start.health_cache_ttl, Millis(5));
  EXPECT_EQ(start->start.startup_follow_up_delay, Millis(6));
  EXPECT_TRUE(start->start.await_initial_check);
  EXPECT_EQ(start->start.jitter, 1.0);
}

TEST(DomainCacheDocument, WriterAndReader) {
  DomainCacheState empty;
  EXPECT_EQ(write_domain_cache_json(empty),
            R"({"version":2,"sources":[],"remoteLastRun":null,"remoteBackoffUntil":null,"apiLastRun":null,)"
            R"("apiBackoffUntil":null})");
  DomainCacheState flat_only;
  flat_only.flat = std::vector<std::string>{"https://a"};
  EXPECT_NE(write_domain_cache_json(flat_only).find(R"("sources":[{"source":"persisted","domains":["https://a"]}])"),
            std::string::npos);
  DomainCacheState both = flat_only;
  both.sources.emplace();
  EXPECT_NE(write_domain_cache_json(both).find(R"("sources":[])"), std::string::npos);

  DomainCacheState full;
  full.sources = std::vector<DomainSource>{{"remote", {"https://r"}}, {"legacy", {}}};
  full.remote = {1, 2};
  full.api = {3, std::nullopt};
  EXPECT_EQ(read_domain_cache_json(write_domain_cache_json(full)), full);
  EXPECT_EQ(read_domain_cache_json(write_domain_cache_json(flat_only)).sources,
            (std::vector<DomainSource>{{"persisted", {"https://a"}}}));
  // Older and odd forms.
  EXPECT_EQ(read_domain_cache_json(R"(["a.example|b.example", 3])").flat,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(read_domain_cache_json("a.example, b.example").flat,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(read_domain_cache_json(std::nullopt), DomainCacheState{});
  EXPECT_EQ(read_domain_cache_json("{\"version\":9}"), DomainCacheState{});
  EXPECT_EQ(read_domain_cache_json("42"), DomainCacheState{});
  // A document deeper than it is read is no bare list, whatever its texts hold.
  const std::string deep = std::string(1025, '[') + std::string(1025, ']');
  EXPECT_EQ(read_domain_cache_json(R"({"sources":[],"x":["|a.example|",)" + deep + "]}"), DomainCacheState{});
  EXPECT_EQ(read_domain_cache_json(R"({"x":["|a.example|",)" + std::string(1025, '[')).flat,
            (std::vector<std::string>{"https://a.example"}))
      << "a broken text is still read as one";
  // Times past 64 bits are the largest time; fractions and exponent forms are none.
  const std::string past = "1" + std::string(399, '0');
  const DomainCacheState far = read_domain_cache_json(
      R"({"remoteLastRun":18446744073709551616,"remoteBackoffUntil":)" + past +
      R"(,"apiLastRun":1e400,"apiBackoffUntil":1.8446744073709552e19})");
  EXPECT_EQ(far.remote.last_run, UINT64_MAX);
  EXPECT_EQ(far.remote.backoff_until, UINT64_MAX);
  EXPECT_EQ(far.api.last_run, std::nullopt);
  EXPECT_EQ(far.api.backoff_until, std::nullopt);

  EXPECT_EQ(read_source_entries(Json::parse(
                R"([{"source":1,"domains":["a"]},{"source":"s","domains":"a"},)"
                R"({"source":"t","domains":["a.example|b.example",3,"  "]}])")),
            (std::vector<DomainSource>{{"t", {"https://a.example", "https://b.example"}}}));
}

TEST(DomainCacheDocument, StoredTextsAndDueChecks) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"  null ", std::nullopt}, {"false", std::nullopt}, {"true", std::nullopt},
      {"\"\"", ""},                 {"\"a\" x", "\"a\" x"},    {"12", std::nullopt},   {"a b c", "a b c"},
      {"\"https://a\"", "https://a"}, {"undefined", std::nullopt}, {"[1]", std::nullopt},
      // Deeper than a value is read, yet a JSON value; the same unclosed is no JSON.
      {std::string(1025, '[') + std::string(1025, ']'), std::nullopt},
      {std::string(1025, '['), std::string(1025, '[')},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stored_text_value(c.stored), c.expected) << c.stored.value_or("<none>");

  const std::uint64_t now = 10'000'000;
  DomainCacheState state;
  EXPECT_TRUE(is_remote_refresh_due(state, now));
  state.remote.last_run = now - 900'000;
  EXPECT_TRUE(is_remote_refresh_due(state, now));
  state.remote.last_run = now - 899'999;
  EXPECT_FALSE(is_remote_refresh_due(state, now));
  state.remote.last_run = now - 60'000;
  state.remote.backoff_until = now - 1;
  EXPECT_TRUE(is_remote_refresh_due(state, now));
  state.remote.backoff_until = now + 1;
  EXPECT_FALSE(is_remote_refresh_due(state, now));
  state.remote = {now + 3'600'000, std::nullopt};
  EXPECT_FALSE(is_remote_refresh_due(state, now));
  EXPECT_EQ(source_next_run_time({UINT64_MAX, std::nullopt}, 900'000, UINT64_MAX), UINT64_MAX);

  set_reserve_domains_for_testing(std::vector<std::string>{"https://r.example", "https://s.example/"});
  DomainCacheState stored;
  stored.sources = std::vector<DomainSource>{{"a", {"https://a", "https://r.example", "https://s.example"}},
                                             {"b", {"https://a"}}};
  stored.flat = std::vector<std::string>{"https://f"};
  EXPECT_EQ(stored_domains_without_reserve(stored), (std::vector<std::string>{"https://a", "https://s.example"}));
  stored.sources->clear();
  EXPECT_TRUE(stored_domains_without_reserve(stored).empty());
  set_reserve_domains_for_testing(std::nullopt);
}

TEST(DomainProbeSettings, PingTimeouts) {
  using namespace std::chrono;
  EXPECT_EQ(ping_timeout_ms(nanoseconds(0)), 1u);
  EXPECT_EQ(ping_timeout_ms(microseconds(1500)), 1u);
  EXPECT_EQ(ping_timeout_ms(seconds(90)), 60'000u);
  EXPECT_EQ(ping_timeout_ms(nanoseconds::max()), 60'000u);
  EXPECT_EQ(ping_timeout_ms(milliseconds(2500)), 2'500u);
}

}  // namespace
}  // namespace vx::domain
