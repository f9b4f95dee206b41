// Probe batches: which address of a domain is tried, paced and checked
// against route changes; the production probe; the clock.

#include <algorithm>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/domain/internal/directory.h"
#include "api/request/request.h"
#include "common/ip_text.h"
#include "common/log.h"
#include "common/saturating_time.h"
#include "common/url.h"
#include "net/dns/dns.h"
#include "net/egress/route_state.h"
#include "selection/ping/tcp_ping.h"

namespace vx::domain {
namespace asio = boost::asio;

// ---- Clock ---------------------------------------------------------------------

asio::awaitable<void> DomainClock::sleep_for(std::chrono::nanoseconds delay) const {
  // A negative delay is raised to zero first, so the wake time asked for does not lie before the
  // clock's present time.
  co_await sleep_until(saturating_time_add(steady_now(), std::max(delay, std::chrono::nanoseconds(0))));
}

namespace {

class SystemDomainClock final : public DomainClock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives a negative count, which the cast to unsigned would turn
    // into a huge time; it is reported as 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  asio::awaitable<void> sleep_until(SteadyTime when) const override {
    // The timer runs on the executor of the coroutine that awaits it. A time already past
    // completes the wait at once, and a cancelled wait leaves as an operation_aborted exception,
    // not as a normal return.
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const DomainClock> system_domain_clock() {
  // The local static is built once, even when several threads call first, and the class holds no
  // state, so all callers can share the one clock.
  static const auto clock = std::make_shared<const SystemDomainClock>();
  return clock;
}

// ---- Production probe -------------------------------------------------------------

std::uint64_t ping_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto ns = timeout.count();
  // This test has to come before the cast below: a negative count cast to unsigned would end up
  // clamped to the longest timeout instead of the shortest.
  if (ns <= 0) return 1;
  // The division drops the fraction: 1,999,999 ns gives 1 ms. 999,999 ns gives 0, which the clamp
  // raises to 1, and 90 s is cut to 60,000 ms.
  const std::uint64_t ms = static_cast<std::uint64_t>(ns) / 1'000'000;
  return std::clamp<std::uint64_t>(ms, 1, 60'000);
}

namespace {

// An IPv6 host as a URL writes it, in brackets, without them.
std::string_view strip_brackets(std::string_view host) {
  // The size test also keeps front() and back() from being called on an empty view. "[]" becomes
  // an empty view and a one-sided "[::1" comes back as it is. The result points into the caller's
  // text and must not outlive it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

class ProductionDomainProbe final : public DomainProbe {
 public:
  asio::awaitable<ResolveAnswer> resolve(std::string host, std::uint64_t /*hint*/) const override {
    try {
      // The job carries its own copy of the host, so it does not lean on this coroutine's
      // parameters while it runs.
      std::function<dns::CachedResolveOutcome()> job = [host]() {
        return dns::resolve_with_backoff_and_cache(host, 180'000);
      };
      auto resolving = api::run_blocking<dns::CachedResolveOutcome>(std::move(job));
      auto outcome = co_await std::move(resolving);
      // The addresses alone: a fallback answer holds the name itself, which
      // the round drops as no address, and the engine's error stays inside.
      co_return std::move(outcome.ips);
    } catch (const boost::system::system_error& error) {
      // A cancellation has to travel on: turned into a ResolveFailure it would look like the
      // resolver's verdict. This handler stands before the one for std::exception because
      // system_error derives from it and would be caught there.
      if (error.code() == asio::error::operation_aborted) throw;
      co_return ResolveFailure{};
    } catch (const std::exception&) {
      co_return ResolveFailure{};
    }
  }

  asio::awaitable<std::optional<double>> ping(std::string host, std::uint16_t port,
                                              std::chrono::nanoseconds timeout) const override {
    // A round hands an IPv6 host as its URL writes it, in brackets; the
    // connector takes the bare address.
    host = std::string(strip_brackets(host));
    // Awaitables are made first: GCC 12 destroys by-value arguments built inside a co_await twice.
    auto pinging = ping::tcp_ping_host(ping::PingRequest{std::move(host), port, 1, ping_timeout_ms(timeout)});
    auto stats = co_await std::move(pinging);
    // With no successful connect there is no average worth reading, so the result is empty rather
    // than a latency of 0.
    if (!stats.ok() || stats->success_count == 0) co_return std::nullopt;
    const double average = stats->average_ms;
    if (!std::isfinite(average) || average < 0) co_return std::nullopt;
    // Negative zero passes the test for negatives above, since -0.0 < 0 is false, but it equals 0
    // and so leaves here as plain 0.0.
    co_return average == 0 ? 0.0 : average;
  }
};

}  // namespace

std::shared_ptr<const DomainProbe> production_domain_probe() {
  static const auto probe = std::make_shared<const ProductionDomainProbe>();
  return probe;
}

}  // namespace vx::domain

namespace vx::domain::internal {
namespace {

using namespace asio::experimental::awaitable_operators;

// The route as it stood before a domain's probe. The default, kUnwatched, turns the comparison
// off; the generation counts only for kActive.
struct RouteRecord {
  enum class Kind { kUnwatched, kInactive, kActive } kind = Kind::kUnwatched;
  std::uint64_t generation = 0;
};

// Compares the record with the route state of this moment. Recorded active at generation 7, the
// route has changed if it is now inactive, at generation 8, or still at 7 but without an interface
// index or resolver port. Recorded inactive, it has changed only once a route is active.
bool route_changed(const RouteRecord& record) {
  if (record.kind == RouteRecord::Kind::kUnwatched) return false;
  const auto now = egress::read_egress_route_state();
  if (now.active == 1) {
    return now.interface_index == 0 || now.resolver_port == 0 || record.kind != RouteRecord::Kind::kActive ||
           now.generation != record.generation;
  }
  return record.kind == RouteRecord::Kind::kActive;
}

enum class Availability { kUnavailable, kAvailable, kRouteChanged };
// A latency is present only together with kAvailable; the other two outcomes leave it empty.
struct CandidateProbeOutcome {
  std::uint64_t checked_at = 0;
  std::optional<double> latency;
  Availability availability = Availability::kUnavailable;
  std::string domain;  // the domain text given
};

// The lock is held through the sleep, so waiting workers pass one at a time and each reads the
// start time its predecessor left. With starts allowed from 0 ms, a worker at 0 goes at once and
// sets 250; one arriving at 100 sleeps until 250 and sets 500. The next slot is counted from the
// actual start, so a late start does not let the following ones bunch up. The lock is gone before
// the ping begins.
asio::awaitable<void> pace(const DomainClock& clock, ProbePacingGate& gate) {
  auto guard = co_await gate.mutex.lock();
  if (clock.steady_now() < gate.next_start) co_await clock.sleep_until(gate.next_start);
  gate.next_start = clock.steady_now() + std::chrono::milliseconds(250);
}

// A prober may be any implementation: one that throws, or runs out of memory,
// has failed that attempt. Let through, the throw would end the round's task
// without its finished message, and the directory's run would wait for it for
// good. A cancellation of the round still ends it.
bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// Out of memory the warning may not be written; the attempt has failed all the same.
void note_prober_failure(std::string_view what, std::string_view reason) noexcept {
  // The function is noexcept, so an exception that left it would end the process. The field
  // strings are built inside the try because building them can itself run out of memory.
  try {
    log::warn("domain", "a domain prober call failed", {{"call", std::string(what)}, {"reason", log::bounded(reason)}});
  } catch (const std::exception&) {
  }
}

// The prober's call, or `failed` when it throws anything but a cancellation.
template <typename T, typename Call>
asio::awaitable<T> guarded_prober_call(std::string_view what, Call call, T failed) {
  try {
    // The call is made inside the try as well as awaited there, which covers a prober that throws
    // before it hands back an awaitable and one that throws while running.
    auto work = call();
    co_return co_await std::move(work);
  } catch (const boost::system::system_error& error) {
    if (is_cancellation(error)) throw;
    note_prober_failure(what, error.what());
  } catch (const std::exception& error) {
    note_prober_failure(what, error.what());
  }
  co_return failed;
}

// Tries the candidates in order and stops at the first with a valid latency. The budget is shared
// by all of them: of 5 s, a first attempt that fails after 3 s leaves 2 s for the next. Waiting
// for a pacing slot is not charged. The probe, gate and clock are held by reference and must
// outlive the coroutine.
asio::awaitable<CandidateProbeOutcome> probe_domain_candidates(std::vector<std::string> candidates,
                                                               std::uint16_t port, std::chrono::nanoseconds budget,
                                                               RouteRecord route, const DomainProbe& probe,
                                                               ProbePacingGate& gate, std::string domain,
                                                               const DomainClock& clock) {
  // Stamps the time at the moment of the call and moves the domain text out, so it can be used
  // once; each use is the operand of a co_return.
  const auto outcome = [&](std::optional<double> latency, Availability availability) {
    return CandidateProbeOutcome{clock.unix_ms(), latency, availability, std::move(domain)};
  };
  for (auto& candidate : candidates) {
    if (budget <= std::chrono::nanoseconds::zero()) break;
    co_await pace(clock, gate);
    // The route may have changed during the wait for the slot. It is compared again after the
    // ping, before the latency is looked at, so neither a success nor a failure measured across a
    // change counts.
    if (route_changed(route)) co_return outcome(std::nullopt, Availability::kRouteChanged);
    const auto started = clock.steady_now();
    // The lambda refers to this frame's candidate, port and budget, which stay in place until the
    // await below has finished.
    auto pinging = guarded_prober_call<std::optional<double>>(
        "probe", [&] { return probe.ping(candidate, port, budget); }, std::nullopt);
    auto latency = co_await std::move(pinging);
    if (route_changed(route)) co_return outcome(std::nullopt, Availability::kRouteChanged);
    // Checked here too because the prober may be any implementation: NaN, infinity or a negative
    // number is a failed attempt and the next candidate is tried.
    if (latency && std::isfinite(*latency) && *latency >= 0) co_return outcome(*latency, Availability::kAvailable);
    const auto spent = clock.steady_now() - started;
    budget = spent >= budget ? std::chrono::nanoseconds::zero() : budget - spent;
  }
  co_return outcome(std::nullopt, Availability::kUnavailable);
}

// One domain to its one message.
asio::awaitable<DirectoryMessage> probe_one_domain(const std::string& domain, const ProbeBatchPlan& plan,
                                              const DomainProbe& probe, const DomainClock& clock,
                                              ProbePacingGate& gate, bool route_wait) {
  // This time goes into results that fail before any ping; a pinged domain carries the time its
  // probing ended.
  const std::uint64_t started_at = clock.unix_ms();
  const auto unavailable = [&](std::uint64_t at) {
    return DirectoryMessage(ProbeResultMessage{plan.check_id, DomainCheckResult{domain, false, std::nullopt, at}});
  };
  // A skip carries no verdict on the domain, unlike `unavailable`, which reports a failed check.
  const auto skipped = [&]() { return DirectoryMessage(DomainNotProbedMessage{plan.check_id, domain}); };
  const auto url = parse_url(domain);
  if (!url || !url->host || url->host->empty()) co_return unavailable(started_at);
  std::uint16_t port = 0;
  // A port in the URL wins whatever the scheme is; without one, only https and http have a default
  // and any other scheme makes the domain unavailable.
  if (url->port) {
    port = *url->port;
  } else if (url->scheme == "https") {
    port = 443;
  } else if (url->scheme == "http") {
    port = 80;
  } else {
    co_return unavailable(started_at);
  }
  const std::string host = *url->host;

  RouteRecord route;
  if (route_wait) {
    // The round has already waited once, but a domain taken later may find the route gone again,
    // so each domain waits for itself.
    if (!co_await wait_for_direct_egress_route(clock, plan.timeout)) co_return skipped();
    const auto state = egress::read_egress_route_state();
    // The state is read anew after the wait and may differ from the one that ended it, so an
    // active route is tested again before it is recorded.
    if (state.active == 1 && (state.interface_index == 0 || state.resolver_port == 0)) co_return skipped();
    route.kind = state.active == 1 ? RouteRecord::Kind::kActive : RouteRecord::Kind::kInactive;
    route.generation = state.generation;
  }

  std::vector<std::string> candidates;
  if (vx::parse_ip_literal(strip_brackets(host))) {
    candidates.push_back(host);
  } else {
    // Kept out of the co_await expression: GCC 12 destroys such temporaries twice.
    // Wrapped: the race would flatten a bare variant into its own.
    struct Resolved {
      ResolveAnswer answer;
    };
    // The lambda captures nothing because its closure is gone at the end of this statement while
    // the coroutine runs later; what it needs is passed as parameters, which live in the
    // coroutine's own frame.
    auto resolving = [](const DomainProbe& probe, std::string host, std::uint64_t hint) -> asio::awaitable<Resolved> {
      auto resolving = guarded_prober_call<ResolveAnswer>(
          "resolve", [&] { return probe.resolve(std::move(host), hint); }, ResolveFailure{});
      Resolved out;
      out.answer = co_await std::move(resolving);
      co_return out;
    }(probe, host, plan.resolve_hint);
    auto limit = clock.sleep_for(std::chrono::seconds(2));
    // Whichever ends first cancels the other. Index 0 means the resolver answered; if the two
    // seconds ran out first, `usable` stays false. The time spent here is not taken from the ping
    // budget.
    auto answer = co_await (std::move(resolving) || std::move(limit));
    bool usable = false;
    if (answer.index() == 0) {
      auto& resolved = std::get<0>(answer).answer;
      if (auto* list = std::get_if<std::vector<std::string>>(&resolved)) {
        for (const auto& item : *list) {
          if (!vx::parse_ip_literal(strip_brackets(item))) continue;
          // Duplicates are found by text, so two spellings of one address count as two candidates.
          if (std::find(candidates.begin(), candidates.end(), item) != candidates.end()) continue;
          candidates.push_back(item);
          if (candidates.size() == 3) break;
        }
        usable = !candidates.empty();
      } else if (std::holds_alternative<NoAnswer>(resolved)) {
        candidates.push_back(host);
        usable = true;
      }
    }
    if (!usable) {
      // A resolve that failed while the route was changing says nothing about the domain, so it is
      // skipped instead of marked unavailable.
      if (route.kind != RouteRecord::Kind::kUnwatched && route_changed(route)) co_return skipped();
      co_return unavailable(started_at);
    }
  }
  auto probing = probe_domain_candidates(std::move(candidates), port, plan.timeout, route, probe, gate, domain, clock);
  auto outcome = co_await std::move(probing);
  if (outcome.availability == Availability::kRouteChanged) co_return skipped();
  co_return DirectoryMessage(ProbeResultMessage{
      plan.check_id, DomainCheckResult{std::move(outcome.domain), outcome.availability == Availability::kAvailable,
                                       outcome.latency, outcome.checked_at}});
}

}  // namespace

// Polls the route state every 50 ms. The state is read before the deadline is tested, so a limit
// of 0 still gets one look. The last sleep is cut to the deadline: with a limit of 120 ms the
// looks fall at 0, 50, 100 and 120.
asio::awaitable<bool> wait_for_direct_egress_route(const DomainClock& clock, std::chrono::nanoseconds limit) {
  const auto start = clock.steady_now();
  // Comparing against the room left keeps start + limit from overflowing for a very long limit.
  const auto deadline = limit >= SteadyTime::max() - start ? SteadyTime::max() : start + limit;
  for (;;) {
    if (egress::read_egress_route_state().usable()) co_return true;
    const auto now = clock.steady_now();
    if (now >= deadline) co_return false;
    co_await clock.sleep_until(std::min(now + std::chrono::milliseconds(50), deadline));
  }
}

// Run to its end, a round pushes one message for each domain and then one BatchDoneMessage. The
// plan and the shared pointers are taken by value because the workers only hold references to them
// through this frame.
asio::awaitable<void> run_health_check_round(ProbeBatchPlan plan, std::shared_ptr<const DomainProbe> probe,
                                             std::shared_ptr<const DomainClock> clock, std::shared_ptr<ProbePacingGate> gate,
                                             async::UnboundedQueue<DirectoryMessage> loop, bool route_wait) {
  if (route_wait && !co_await wait_for_direct_egress_route(*clock, plan.timeout)) {
    for (const auto& domain : plan.domains) loop.push(DomainNotProbedMessage{plan.check_id, domain});
    loop.push(BatchDoneMessage{plan.check_id});
    co_return;
  }
  // `concurrency` workers take the domains in list order; each reports its
  // domain as soon as it is done.
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < plan.domains.size()) {
      // The index is read and advanced with no suspension in between, so workers that take turns
      // at their co_awaits do not pick the same domain.
      const std::string& domain = plan.domains[next++];
      auto message = co_await probe_one_domain(domain, plan, *probe, *clock, *gate, route_wait);
      loop.push(std::move(message));
    }
  };
  // A concurrency of 0 becomes 1 and one of 9 becomes 4, the most the branches below can start.
  const auto workers = std::clamp<std::uint64_t>(plan.concurrency, 1, 4);
  // Calling worker() only makes the awaitable; it starts when awaited. The && operator joins a
  // number of awaitables fixed at compile time, hence one branch for each worker count.
  auto w1 = worker();
  if (workers == 1) {
    co_await std::move(w1);
  } else {
    auto w2 = worker();
    if (workers == 2) {
      co_await (std::move(w1) && std::move(w2));
    } else {
      auto w3 = worker();
      if (workers == 3) {
        co_await (std::move(w1) && std::move(w2) && std::move(w3));
      } else {
        auto w4 = worker();
        co_await (std::move(w1) && std::move(w2) && std::move(w3) && std::move(w4));
      }
    }
  }
  // Pushed after the last worker has returned, so it stands behind every domain's message.
  loop.push(BatchDoneMessage{plan.check_id});
}

}  // namespace vx::domain::internal
