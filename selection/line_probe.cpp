#include "selection/line_probe.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/ip_text.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8.h"
#include "selection/ping/task_set.h"
#include "selection/ping/tcp_ping.h"

namespace vx::selection {

namespace asio = boost::asio;
using ping::Strand;
using ping::TaskSet;

namespace {

constexpr std::string_view kLogTarget = "server_selection::probe";
constexpr std::string_view kCancelled = "probe_cancelled";
constexpr std::string_view kPanic = "native_panic";

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A line's identifier, name and host come from the backend: bounded before a log line.
std::string id_text(const RouteLineItem& line) { return log::bounded(json::compact_json(line.id)); }
std::string name_text(const RouteLineItem& line) { return log::bounded(line.name); }

const json::RecordSpec<ProbeLinesParams>& params_spec() {
  using json::Field;
  using json::Presence;
  static const json::RecordSpec<ProbeLinesParams> spec{
      "ProbeLinesParams",
      {
          json::required("lines", &ProbeLinesParams::lines),
          json::optional("regionCode", &ProbeLinesParams::region_code),
          json::optional("preferredLineIds", &ProbeLinesParams::preferred_line_ids),
          Field<ProbeLinesParams>{"scene", Presence::kOptional,
                                  [](json::JsonReader& r, ProbeLinesParams& out) {
                                    return json::ValueReader<Scene>::read(r, out.scene);
                                  }},
          Field<ProbeLinesParams>{"weightTable", Presence::kOptional,
                                  [](json::JsonReader& r, ProbeLinesParams& out) {
                                    if (r.peek() == json::JsonKind::kNull) {
                                      out.weight_table.reset();
                                      return r.read_null();
                                    }
                                    SceneWeightTable table;
                                    if (!read_scene_weight_table(r, table)) return false;
                                    out.weight_table = std::move(table);
                                    return true;
                                  }},
          json::defaulted("sampleCount", &ProbeLinesParams::sample_count),
          json::defaulted("timeoutMs", &ProbeLinesParams::timeout_ms),
          json::defaulted("concurrency", &ProbeLinesParams::concurrency),
      }};
  return spec;
}

bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_candidate(const RouteLineItem& line, const std::optional<std::vector<Json>>& preferred,
                  const std::optional<std::string>& region_code) {
  if (preferred) {
    return std::any_of(preferred->begin(), preferred->end(), [&](const Json& id) { return json_value_equal(id, line.id); });
  }
  return region_code && line.flag && ascii_fold_equal(*line.flag, *region_code);
}

LineProbeResult empty_result(const RouteLineItem& line, std::size_t attempts) {
  LineProbeResult result;
  result.line_id = line.id;
  result.attempts_ms.assign(attempts, std::nullopt);
  return result;
}

// Waits once: for the cancel signal or the next finished line probe, the
// signal looked at first. An error message ends the batch.
asio::awaitable<std::optional<std::string>> wait_once(TaskSet<LineProbeResult>& tasks,
                                                      const CancelSubscription& cancel,
                                                      LineTable<LineProbeResult>& results) {
  for (;;) {
    if (cancel.stop_requested()) co_return std::string(kCancelled);
    if (tasks.has_finished()) {
      auto outcome = tasks.take();
      if (outcome.value) {
        Json id = outcome.value->line_id;
        results.insert_or_assign(std::move(id), std::move(*outcome.value));
        co_return std::nullopt;
      }
      std::string why = "aborted";
      if (outcome.fault) {
        try {
          std::rethrow_exception(outcome.fault);
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
          why = "unknown failure";
        }
      }
      log::warn(kLogTarget, "[probe] 探测任务 join 失败: " + why);
      co_return std::string(kPanic);
    }
    auto waiting = tasks.wait();
    co_await std::move(waiting);
  }
}

asio::awaitable<Result<std::vector<LineProbeResult>, std::string>> probe_line_batch(
    const std::vector<RouteLineItem>& lines, const ProbeLinesParams& params, TaskSet<LineProbeResult>& tasks,
    const CancelSubscription& cancel) {
  if (cancel.stop_requested()) co_return std::string(kCancelled);
  if (lines.empty()) {
    log::info(kLogTarget, "[probe] 无线路需要探测");
    co_return std::vector<LineProbeResult>{};
  }
  const std::uint64_t limit = std::max<std::uint64_t>(1, std::min<std::uint64_t>(lines.size(), params.concurrency));
  log::info(kLogTarget, "[probe] 开始批量探测: " + std::to_string(lines.size()) + "条线路, 并发数=" +
                            std::to_string(limit) + ", 采样次数=" + std::to_string(params.sample_count) +
                            ", 超时=" + std::to_string(params.timeout_ms) + "ms");
  LineTable<LineProbeResult> results;
  for (const auto& line : lines) {
    while (tasks.running() >= limit) {
      auto waiting = wait_once(tasks, cancel, results);
      if (auto failure = co_await std::move(waiting)) co_return *failure;
    }
    if (cancel.stop_requested()) co_return std::string(kCancelled);
    tasks.spawn(probe_line(line, params.timeout_ms, params.sample_count));
  }
  while (tasks.running() > 0 || tasks.has_finished()) {
    auto waiting = wait_once(tasks, cancel, results);
    if (auto failure = co_await std::move(waiting)) co_return *failure;
  }
  std::vector<LineProbeResult> ordered;
  ordered.reserve(lines.size());
  std::size_t successes = 0;
  for (const auto& line : lines) {
    auto found = results.find(line.id);
    if (found == results.end()) {
      ordered.push_back(empty_result(line, 0));
    } else {
      ordered.push_back(std::move(found->second));
      results.erase(found);
    }
    if (ordered.back().success) ++successes;
  }
  log::info(kLogTarget, "[probe] 批量探测完成: 成功" + std::to_string(successes) + "/" + std::to_string(lines.size()) + "条");
  co_return ordered;
}

asio::awaitable<Result<ProbeLinesResult, std::string>> probe_and_score_lines(
    const std::vector<RouteLineItem>& lines, const ProbeLinesParams& params, const SceneWeightConfig& weights,
    TaskSet<LineProbeResult>& tasks, const CancelSubscription& cancel) {
  auto batch = probe_line_batch(lines, params, tasks, cancel);
  auto probed = co_await std::move(batch);
  if (!probed.ok()) co_return probed.error();
  LineTable<LineProbeResult> table;
  for (auto& result : *probed) {
    Json id = result.line_id;
    table.insert_or_assign(std::move(id), std::move(result));
  }
  ProbeLinesResult answer;
  answer.scores = score_lines(lines, table, weights);
  for (const auto& scored : answer.scores) {
    if (!scored.skipped_reason) {
      answer.best_line = scored.line;
      break;
    }
  }
  answer.effective_region_code = params.region_code;
  co_return answer;
}

// A wake-up of the probe's waits from the thread that raises the signal,
// switched off when the probe ends so it never reaches a gone event loop.
struct CancelWake {
  std::mutex mutex;
  bool active = true;
};

}  // namespace

Result<ProbeLinesParams, std::string> read_probe_lines_params(std::string_view text) {
  auto read = read_record_document(text, params_spec());
  if (!read.ok()) return read.error().text;
  return std::move(read).value();
}

std::string write_probe_lines_result(const ProbeLinesResult& result) {
  std::string out = "{\"scores\":";
  write_scored_lines(out, result.scores);
  out += ",\"bestLine\":";
  if (result.best_line) {
    write_route_line_item(out, *result.best_line);
  } else {
    out += "null";
  }
  out += result.fallback_used ? ",\"fallbackUsed\":true" : ",\"fallbackUsed\":false";
  out += ",\"effectiveRegionCode\":";
  json::append_json_optional_string(out, result.effective_region_code);
  out.push_back('}');
  return out;
}

std::vector<RouteLineItem> region_candidate_lines(const std::vector<RouteLineItem>& lines,
                                                  const std::optional<std::vector<Json>>& preferred,
                                                  const std::optional<std::string>& region_code) {
  std::vector<RouteLineItem> candidates;
  for (const auto& line : lines) {
    if (is_candidate(line, preferred, region_code)) candidates.push_back(line);
  }
  return candidates;
}

asio::awaitable<LineProbeResult> probe_line(RouteLineItem line, std::uint64_t timeout_ms, std::uint32_t sample_count) {
  const std::uint32_t n = std::min(sample_count, ping::kMaxPingAttempts);
  const std::string host(trim_unicode_white_space(line.ip));
  const std::uint16_t port = line.port;
  LineProbeResult result;
  result.line_id = line.id;
  if (host.empty() || port == 0) {
    log::warn(kLogTarget, "[probe] 线路 " + id_text(line) + " (" + name_text(line) + ") 地址无效 (ip=" + log::bounded(host) +
                              ", port=" + std::to_string(port) + ")，跳过探测");
    result.attempts_ms.assign(n, std::nullopt);
    co_return result;
  }
  log::debug(kLogTarget, "[probe] 开始探测线路 " + id_text(line) + " (" + name_text(line) + ") -> " + log::bounded(host) + ":" +
                             std::to_string(port) + ", samples=" + std::to_string(n) +
                             ", timeout=" + std::to_string(timeout_ms) + "ms");
  if (n >= 1 && vx::parse_ip_literal(host)) {
    auto pinging = ping::tcp_ping_host(ping::PingRequest{host, port, n, timeout_ms});
    auto outcome = co_await std::move(pinging);
    if (!outcome.ok()) {
      log::warn(kLogTarget, "[probe] 线路 " + id_text(line) + " (" + name_text(line) + ") 探测异常: " + log::bounded(outcome.error().message));
      result.loss_rate = 1.0;
      result.attempts_ms.assign(n, std::nullopt);
      co_return result;
    }
    const ping::PingStats& stats = *outcome;
    const std::uint32_t s = stats.success_count;
    if (s >= 1) result.latency_ms = stats.average_ms;
    result.jitter_ms = stats.jitter_ms;
    result.loss_rate = 1.0 - static_cast<double>(s) / n;
    result.success = s >= 1;
    result.attempts_ms = stats.attempts;
    if (s >= 1) {
      log::info(kLogTarget, "[probe] 线路 " + id_text(line) + " (" + name_text(line) + ") 探测完成: latency=" +
                                one_decimal(stats.average_ms) + "ms, jitter=" + one_decimal(stats.jitter_ms.value_or(0)) +
                                "ms, loss=" + one_decimal(*result.loss_rate * 100) + "%, success=" + std::to_string(s) +
                                "/" + std::to_string(n));
    }
    co_return result;
  }
  // A name, a bracketed literal or no attempts: one single-attempt ping per sample.
  double sum = 0;
  std::uint32_t successes = 0;
  result.attempts_ms.reserve(std::min<std::uint32_t>(n, 1024));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto pinging = ping::tcp_ping_host(ping::PingRequest{host, port, 1, timeout_ms});
    auto outcome = co_await std::move(pinging);
    if (outcome.ok()) {
      sum += outcome->average_ms;
      ++successes;
      result.attempts_ms.emplace_back(outcome->average_ms);
    } else {
      result.attempts_ms.emplace_back(std::nullopt);
    }
  }
  if (successes >= 1) result.latency_ms = sum / successes;
  result.jitter_ms = ping::measure_ping_jitter(result.attempts_ms);
  if (n >= 1) result.loss_rate = static_cast<double>(n - successes) / n;
  result.success = successes >= 1;
  co_return result;
}

asio::awaitable<Result<ProbeLinesResult, std::string>> probe_lines(ProbeLinesParams params, CancelSubscription cancel) {
  TaskSet<LineProbeResult> tasks(co_await asio::this_coro::executor);
  auto wake = std::make_shared<CancelWake>();
  std::optional<std::uint64_t> watch;
  if (cancel.signal()) {
    watch = cancel.signal()->watch([wake, notify = tasks.remote_notifier()] {
      std::lock_guard lock(wake->mutex);
      if (wake->active) notify();
    });
  }
  const SceneWeightConfig weights = weights_for_scene(params.weight_table, params.scene);

  Result<ProbeLinesResult, std::string> answer = std::string(kPanic);
  // The region code in force: the request's, trimmed; blank means none.
  std::optional<std::string> region;
  if (params.region_code) {
    const std::string trimmed(trim_unicode_white_space(*params.region_code));
    if (!trimmed.empty()) region = trimmed;
  }
  // Without preferred identifiers or a region every line is a candidate.
  const bool filtered = params.preferred_line_ids.has_value() || region.has_value();
  std::vector<RouteLineItem> candidates;
  std::vector<RouteLineItem> others;
  for (const auto& line : params.lines) {
    const bool chosen = !filtered || is_candidate(line, params.preferred_line_ids, region);
    (chosen ? candidates : others).push_back(line);
  }

  auto fallback_answer = [&](ProbeLinesResult result) {
    result.fallback_used = true;
    result.effective_region_code = result.best_line ? result.best_line->flag : std::nullopt;
    return result;
  };

  if (filtered && candidates.empty() && !others.empty()) {
    auto probing = probe_and_score_lines(others, params, weights, tasks, cancel);
    auto fallback = co_await std::move(probing);
    answer = fallback.ok() ? Result<ProbeLinesResult, std::string>(fallback_answer(std::move(fallback).value()))
                           : Result<ProbeLinesResult, std::string>(fallback.error());
  } else {
    auto probing = probe_and_score_lines(candidates, params, weights, tasks, cancel);
    auto first = co_await std::move(probing);
    if (first.ok() && !first->best_line && !others.empty()) {
      auto again = probe_and_score_lines(others, params, weights, tasks, cancel);
      auto second = co_await std::move(again);
      if (!second.ok()) {
        answer = second.error();
      } else if (second->best_line) {
        answer = fallback_answer(std::move(second).value());
      } else {
        answer = std::move(first);
      }
    } else {
      answer = std::move(first);
    }
  }

  // Line probes still running are aborted and their results discarded.
  auto draining = tasks.drain();
  co_await std::move(draining);
  if (watch) cancel.signal()->unwatch(*watch);
  {
    std::lock_guard lock(wake->mutex);
    wake->active = false;
  }
  co_return answer;
}

}  // namespace vx::selection
