// The directory driven statefully: commands, probe results of the current
// and of older runs, timers and the clock, in any order. After every step no
// source but "reserve" holds a reserve domain, a retained domain exists only
// while no source lists the selection, revisions never go back (a stop
// starts over at 0), and at the end every request has its one answer or a
// closed reply slot.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/domain/internal/directory.h"
#include "api/domain/internal/test_support.h"

namespace {

using namespace vx::domain;
using namespace std::chrono_literals;

// r.example is the reserve domain in each start command and can also turn up in ordinary lists,
// which puts the reserve rule in check() to the test.
const char* const kDomains[] = {"a.example", "https://b.example", "c.example", "r.example",
                                "f.example", "bad value",         "",          "https://d.example:8443/p"};

// Past the end next() gives 0 without moving on, so a step cut short by the end of the input still
// completes: domain() then yields a.example and list_of() an empty list.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::string domain() { return kDomains[next() % std::size(kDomains)]; }
};

// Joins zero to three picks into a JSON array, duplicates allowed. Nothing is escaped, so an entry
// of kDomains must not hold a quote or a backslash.
std::string list_of(Input& in) {
  std::string out = "[";
  const int count = in.next() % 4;
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"" + in.domain() + "\"";
  return out + "]";
}

std::string command_text(Input& in) {
  switch (in.next() % 16) {
    case 0:
      return R"({"op":"start","builtin":)" + list_of(in) + R"(,"reserveDomains":["r.example"],"fallbackDomains":)" +
             list_of(in) + R"(,"sources":[{"source":"s","domains":)" + list_of(in) + R"(}],"storedCurrent":")" +
             in.domain() + R"(","initialMode":")" + (in.next() & 1 ? "await" : "background") + R"("})";
    case 1: return R"({"op":"stop"})";
    case 2: return R"({"op":"push","source":")" + std::string(in.next() & 1 ? "reserve" : "p") + R"(","domains":)" + list_of(in) + "}";
    case 3: return R"({"op":"append","domains":)" + list_of(in) + "}";
    case 4: return R"({"op":"switch","domain":")" + in.domain() + R"("})";
    case 5: return R"({"op":"revert","generation":)" + std::to_string(in.next() % 4) + "}";
    case 6: return R"({"op":"refresh","concurrency":)" + std::to_string(in.next() % 6) + "}";
    case 7: return R"({"op":"current"})";
    case 8: return in.next() & 1 ? R"({"op":"override"})" : R"({"op":"override","domain":")" + in.domain() + R"("})";
    case 9: return R"({"op":"snapshot"})";
    case 10: return R"({"op":"bootstrap"})";
    case 11: return R"({"op":"armCooldown"})";
    case 12: return R"({"op":"networkFailure","domain":")" + in.domain() + R"("})";
    case 13: return R"({"op":"networkVersion","networkVersion":)" + std::to_string(in.next() % 3) + "}";
    case 14: return R"({"op":"networkRecover","networkVersion":)" + std::to_string(in.next() % 3) + "}";
    default: return R"({"op":"persistSnapshot"})";
  }
}

// last_revision carries over between calls. A revision of 0 is skipped and leaves it alone, so the
// sequence 5, 0, 6 passes while 5, 0, 4 aborts at the last value.
void check(const internal::DomainDirectoryState& state, std::uint64_t& last_revision) {
  for (const auto& source : state.sources) {
    if (source.source == "reserve") continue;
    for (const auto& domain : source.domains) {
      if (state.reserve_set.contains(domain)) std::abort();
    }
  }
  if (state.retained && state.selected && internal::all_source_domains(state.sources).contains(*state.selected)) {
    std::abort();
  }
  if (state.revision != 0) {
    if (state.revision < last_revision) std::abort();
    last_revision = state.revision;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto clock = std::make_shared<testing::FakeDomainClock>();
  auto probe = std::make_shared<testing::ScriptedProbe>();
  probe->set_latency("a.example", 30);
  probe->set_latency("r.example", 10);
  probe->set_latency("f.example", 5);
  // The target never pushes here and pops only when op is 4, so a queued message can wait while
  // commands, clock moves and probe results overtake it.
  vx::async::UnboundedQueue<internal::DirectoryMessage> loop;
  DirectoryOptions options;
  options.probe = probe;
  options.clock = clock;
  options.route_wait = false;
  options.executor = io.get_executor();
  auto directory = std::make_unique<internal::DomainDirectory>(options, loop);
  std::vector<vx::async::OneShotReceiver<DomainOutcome>> replies;
  std::uint64_t last_revision = 0;
  Input in{data, size};
  for (int steps = 0; in.more() && steps < 200; ++steps) {
    const std::uint8_t op = in.next() % 8;
    // With no run under way the id falls back to 1. Ops 5 and 6 subtract the low bit of a byte, so
    // their messages carry this id or the one before it.
    const std::uint64_t current_id = directory->check_run() ? directory->check_run()->check_id : 1;
    if (op < 3) {
      // Each text from command_text() has to parse, even with "bad value" as its domain or a
      // concurrency of 0, so such values reach the directory.
      auto command = parse_domain_command(command_text(in));
      if (!command.ok()) std::abort();
      auto [sender, receiver] = vx::async::make_one_shot<DomainOutcome>();
      replies.push_back(std::move(receiver));
      directory->handle_request(DirectoryRequest{std::move(command).value(), std::move(sender), std::nullopt});
    } else if (op == 3) {
      // A byte of 0 gives 250 ms and 255 gives 256 * 250 ms = 64 s, so the clock moves forward in
      // each of these steps.
      clock->advance(std::chrono::milliseconds(250) * (1 + in.next()));
    } else if (op == 4) {
      // A message queued while another is being handled is taken in this same step.
      while (auto message = loop.try_pop()) {
        directory->handle_loop_message(std::move(*message));
        check(directory->state(), last_revision);
      }
    } else if (op == 5) {
      const std::uint64_t id = current_id - (in.next() & 1);
      DomainCheckResult result{normalize_domain(in.domain()).value_or("x"), (in.next() & 1) != 0, 12.0, 1};
      directory->handle_loop_message(internal::ProbeResultMessage{id, result});
    } else if (op == 6) {
      const std::uint8_t kind = in.next() % 3;
      const std::uint64_t id = current_id - (in.next() & 1);
      if (kind == 0) directory->handle_loop_message(internal::BatchDoneMessage{id});
      if (kind == 1) directory->handle_loop_message(internal::RecoveryDeadlineMessage{id});
      if (kind == 2) directory->handle_loop_message(internal::DomainNotProbedMessage{id, "https://a.example"});
    } else {
      directory->handle_loop_message(internal::TimerMessage{static_cast<internal::DirectoryTimerKind>(in.next() % 4)});
    }
    // poll() stops the context once it runs dry; each step starts it again.
    io.restart();
    io.poll();
    check(directory->state(), last_revision);
  }
  // The directory goes before the receivers are awaited, so a sender it still holds goes with it
  // and the receiver finds a closed slot instead of waiting on.
  directory.reset();
  loop.close();
  // Every sleeper on the fake clock wakes and ends; nothing is left suspended.
  clock->advance(std::chrono::hours(24 * 366));
  io.restart();
  io.poll();
  std::size_t answered = 0;
  for (auto& reply : replies) {
    // The receiver and the counter are parameters, not captures: the lambda object is gone once
    // this statement ends, while the coroutine runs later, in poll(). Both referents outlive that
    // poll, and replies must not grow in between.
    boost::asio::co_spawn(
        io,
        [](vx::async::OneShotReceiver<DomainOutcome>& reply, std::size_t& answered) -> boost::asio::awaitable<void> {
          (void)co_await reply.receive();
          ++answered;
        }(reply, answered),
        boost::asio::detached);
  }
  io.restart();
  io.poll();
  // poll() does not block, so a request left without an answer or a closed slot shows up as a
  // missing count here and not as a hang.
  if (answered != replies.size()) std::abort();
  return 0;
}
