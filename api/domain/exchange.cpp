// The way in and out of the directory: the process-wide directory, the
// command exchange with its native persistence, the host's domain command
// and the host's event callback.

#include <algorithm>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/domain/domain.h"
#include "api/request/request.h"
#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "storage/kv_store.h"

namespace vx::domain {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- Event callback ---------------------------------------------------------------

namespace {

struct Registration {
  DomainEventCallback function = nullptr;
  void* user_data = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

std::mutex& callback_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<Registration>& callback_slot() {
  static std::shared_ptr<Registration> slot;
  return slot;
}
// Registrations whose function this thread is inside right now.
thread_local std::vector<const Registration*> running_here;

std::shared_ptr<Registration> current_registration() {
  std::lock_guard lock(callback_slot_mutex());
  return callback_slot();
}

// Hands the text to the registration in the slot now, on this thread; with
// none the text is dropped. The slot's mutex is held only to read the slot.
void deliver_domain_text(const std::string& text) {
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(callback_slot_mutex());
    registration = callback_slot();
    if (!registration) return;
    std::lock_guard count(registration->mutex);
    ++registration->running;
  }
  // Counted down however the call ends, so a replacement never waits for a
  // call that is over.
  struct Running {
    Registration& registration;
    bool listed = false;
    ~Running() {
      if (listed) running_here.pop_back();
      {
        std::lock_guard count(registration.mutex);
        --registration.running;
      }
      registration.idle.notify_all();
    }
  } running{*registration};
  running_here.push_back(registration.get());
  running.listed = true;
  try {
    registration->function(text.c_str(), registration->user_data);
  } catch (...) {
    // A host function that throws must not take the directory down.
  }
}

}  // namespace

bool has_domain_event_callback() { return current_registration() != nullptr; }

void emit_domain_json(const nlohmann::ordered_json& value) {
  // An emitter never fails towards its caller.
  try {
    deliver_domain_text(json::compact_json(value));
  } catch (const std::exception& fault) {
    log::error("domain", std::string("a domain message was not delivered: ") + fault.what());
  }
}

void emit_domain_event_batch(DomainEventBatch batch) {
  try {
    // Stored here, before the batch goes out: a host that hears of a change
    // finds it already stored.
    std::optional<std::string> failure;
    if (batch.persist && domain_cache_storage()) {
      auto stored = store_persist_plan(*batch.persist);
      if (!stored.ok()) failure = stored.error().message;
      batch.persist.reset();
    }
    deliver_domain_text(json::compact_json(domain_event_batch_json(batch, failure)));
  } catch (const std::exception& fault) {
    log::error("domain", std::string("a domain event batch was not delivered: ") + fault.what());
  }
}

void domain_outcome_to_json(DomainOutcome outcome) {
  outcome.persist.reset();
  emit_domain_json(domain_outcome_json(outcome));
}

// ---- Domain cache storage ----------------------------------------------------------

namespace {
std::mutex& storage_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<DomainCacheStorage>& storage_slot() {
  static std::shared_ptr<DomainCacheStorage> slot;
  return slot;
}
}  // namespace

std::shared_ptr<DomainCacheStorage> domain_cache_storage() {
  std::lock_guard lock(storage_slot_mutex());
  return storage_slot();
}

void install_domain_cache_storage(std::shared_ptr<DomainCacheStorage> storage) {
  std::shared_ptr<DomainCacheStorage> previous;
  {
    std::lock_guard lock(storage_slot_mutex());
    previous = std::exchange(storage_slot(), std::move(storage));
  }
  if (previous) previous->closing.cancel();
}

void close_domain_cache_storage() {
  if (auto storage = domain_cache_storage()) storage->closing.cancel();
}

namespace {

// The write itself; the caller holds the storage's lock.
DomainResult<void> store_plan_locked(DomainCacheStorage& storage, const DomainPersistPlan& plan) {
  if (plan.revision < storage.last_stored_revision) return {};
  const DomainCacheState previous = storage.record;
  storage.record.sources = clone_source_domains(plan.sources);
  storage.record.stored_current = plan.current_domain;
  storage.record.flat.reset();
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back(storage.document_key, write_domain_cache_json(storage.record));
  entries.emplace_back(storage.current_key, plan.current_domain.value_or("null"));
  auto written = storage::kv_store_set_many(entries);
  if (!written.ok()) {
    storage.record = previous;
    return Failure{written.error().message};
  }
  storage.last_stored_revision = plan.revision;
  return {};
}

// The stores of reverted states that are queued and not yet done.
struct QueuedStores {
  std::mutex mutex;
  std::size_t count = 0;
  async::WatchPublisher<std::size_t> changes;  // the count, at each change
};
QueuedStores& queued_stores() {
  static QueuedStores* queued = new QueuedStores();  // lives as long as the process
  return *queued;
}

// One queued store, counted from its queueing to its end however it ends
// (a task never run ends it too).
class QueuedStore {
 public:
  QueuedStore() { change(+1); }
  QueuedStore(QueuedStore&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  QueuedStore& operator=(QueuedStore&&) = delete;
  ~QueuedStore() {
    if (counted_) change(-1);
  }

 private:
  static void change(int by) {
    auto& queued = queued_stores();
    std::lock_guard lock(queued.mutex);
    queued.count = by > 0 ? queued.count + 1 : queued.count - 1;
    queued.changes.publish(queued.count);
  }
  bool counted_ = true;
};

}  // namespace

DomainResult<void> store_persist_plan(const DomainPersistPlan& plan) {
  auto storage = domain_cache_storage();
  if (!storage) return {};
  std::lock_guard lock(storage->lock);
  if (storage->closing.is_cancelled()) return {};
  return store_plan_locked(*storage, plan);
}

asio::awaitable<void> queued_stores_done() {
  auto& queued = queued_stores();
  auto changes = [&] {
    std::lock_guard lock(queued.mutex);
    return queued.changes.subscribe();
  }();
  for (;;) {
    {
      std::lock_guard lock(queued.mutex);
      if (queued.count == 0) co_return;
    }
    if (!co_await changes.changed()) co_return;
  }
}

void wait_for_queued_stores() {
  auto runtime = api::request_runtime();
  // On one of the runtime's own threads the wait would hold up what it waits for.
  if (!runtime.ok() || runtime.value()->on_runtime_thread()) return;
  try {
    api::block_on(*runtime.value(), queued_stores_done());
  } catch (const std::exception& fault) {
    log::error("domain", std::string("the wait for queued domain stores failed: ") + fault.what());
  }
}

// ---- Command exchange ----------------------------------------------------------------

namespace {

// Waits for a reply: nothing when the slot closed, or when `limit` passed.
asio::awaitable<std::optional<DomainOutcome>> receive_within(async::OneShotReceiver<DomainOutcome>& receiver,
                                                             std::optional<std::chrono::nanoseconds> limit,
                                                             const DomainClock& clock) {
  if (!limit) co_return co_await receiver.receive();
  auto reply = receiver.receive();
  auto timer = clock.sleep_for(*limit);
  auto first = co_await (std::move(reply) || std::move(timer));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// One request and its reply, however long the directory takes; nothing
// when it is gone or dropped the request.
asio::awaitable<std::optional<DomainOutcome>> exchange_once(const DomainDirectoryHandle& handle,
                                                            DomainCommand command,
                                                            std::optional<async::CancellationToken> abandoned) {
  auto [sender, receiver] = async::make_one_shot<DomainOutcome>();
  if (!handle.send(DirectoryRequest{std::move(command), std::move(sender), std::move(abandoned)})) {
    co_return std::nullopt;
  }
  co_return co_await receiver.receive();
}

// After an accepted revert the stored state is the one the directory went
// back to: the change it undid may have been stored already (the plan of a
// managed step is stored before the host is asked), and a start would
// otherwise select the refused domain again. The snapshot is asked for at
// once, so it follows the revert in the directory's queue, and stored on a
// task of its own, so the revert's answer waits for neither. The store goes
// into the storage installed when it was queued, closed since or not: a
// reset or a start that closes it meanwhile must not lose it, and a start
// waits for it (queued_stores_done) before it loads what is stored.
void store_reverted_state_later(const DomainDirectoryHandle& handle, const asio::any_io_executor& executor) {
  auto storage = domain_cache_storage();
  if (!storage || storage->closing.is_cancelled()) return;
  QueuedStore queued;
  DomainCommand snapshot;
  snapshot.op = DomainOp::kPersistSnapshot;
  auto [sender, receiver] = async::make_one_shot<DomainOutcome>();
  if (!handle.send(DirectoryRequest{std::move(snapshot), std::move(sender), std::nullopt})) return;
  asio::co_spawn(
      executor,
      [](async::OneShotReceiver<DomainOutcome> receiver, std::shared_ptr<DomainCacheStorage> storage,
         QueuedStore) -> asio::awaitable<void> {
        auto state = co_await receiver.receive();
        if (!state || !state->persist) co_return;
        DomainResult<void> stored;
        {
          std::lock_guard lock(storage->lock);
          stored = store_plan_locked(*storage, *state->persist);
        }
        if (!stored.ok()) {
          log::warn("domain", "the state a revert went back to was not stored", {{"reason", stored.error().message}});
        }
      }(std::move(receiver), std::move(storage), std::move(queued)),
      asio::detached);
}

}  // namespace

asio::awaitable<DomainOutcome> persist_domain_state(const DomainDirectoryHandle& handle, DomainCommand command,
                                                    std::optional<async::CancellationToken> abandoned) {
  const bool is_revert = command.op == DomainOp::kRevert;
  auto asking = exchange_once(handle, std::move(command), std::move(abandoned));
  auto reply = co_await std::move(asking);
  if (!reply) co_return stopped_outcome();
  DomainOutcome outcome = std::move(*reply);
  if (is_revert && outcome.accepted == std::optional<bool>(true) && domain_cache_storage()) {
    store_reverted_state_later(handle, co_await asio::this_coro::executor);
  }
  if (!outcome.persist) co_return outcome;
  const auto stored = store_persist_plan(*outcome.persist);
  if (stored.ok()) co_return outcome;

  const auto& plan = *outcome.persist;
  if (plan.current_domain) {
    auto change = std::find_if(outcome.events.begin(), outcome.events.end(), [&](const DomainEvent& event) {
      return event.kind == DomainEventKind::kDomainChanged && event.new_domain == *plan.current_domain;
    });
    if (change != outcome.events.end()) {
      DomainCommand revert;
      revert.op = DomainOp::kRevert;
      revert.generation = outcome.generation;
      // Awaited to its end: the directory's answer is what the caller must
      // report, and a caller that bounds its wait stops waiting for the
      // whole exchange instead.
      auto reverting = exchange_once(handle, std::move(revert), std::nullopt);
      auto reverted = co_await std::move(reverting);
      if (reverted && reverted->accepted == std::optional<bool>(true)) {
        outcome.domain = std::move(reverted->domain);
        outcome.snapshot = std::move(reverted->snapshot);
        outcome.generation = reverted->generation;
      }
    }
  }
  outcome.ok = false;
  outcome.error = "native_domain_persist_failed: " + stored.error().message;
  outcome.persist.reset();
  outcome.events.clear();
  if (outcome.accepted) outcome.accepted = false;
  co_return outcome;
}

// ---- The process-wide directory ---------------------------------------------------------

namespace {
std::mutex& directory_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<DomainDirectoryHandle>& directory_slot() {
  static std::optional<DomainDirectoryHandle> slot;
  return slot;
}
}  // namespace

DomainResult<DomainDirectoryHandle> domain_directory_dispatch() {
  std::lock_guard lock(directory_slot_mutex());
  auto& slot = directory_slot();
  if (slot) return *slot;
  auto runtime = api::request_runtime();
  if (!runtime.ok()) return Failure{runtime.error().message};
  DirectoryOptions options;
  options.probe = production_domain_probe();
  options.eventSink = emit_domain_event_batch;
  options.clock = system_domain_clock();
  options.route_wait = true;
  options.executor = runtime.value()->new_strand();
  slot = start_domain_directory(std::move(options));
  // From now on the client's reset has a directory (and perhaps a discovery)
  // to return to their initial state.
  api::install_domain_reset_hook(&domain_reset_hook);
  return *slot;
}

std::optional<DomainDirectoryHandle> running_domain_directory() {
  std::lock_guard lock(directory_slot_mutex());
  return directory_slot();
}

std::string run_domain_action_on(const DomainDirectoryHandle& handle, std::string_view text,
                                 std::optional<std::chrono::nanoseconds> timeout) {
  auto command = parse_domain_command(text);
  if (!command.ok()) return domain_error_answer(command.error().message);
  auto runtime = api::request_runtime();
  if (!runtime.ok()) return domain_error_answer(runtime.error().message);
  std::optional<DomainOutcome> outcome;
  try {
    auto strand = runtime.value()->new_strand();
    outcome = api::block_on(
        *runtime.value(),
        [](DomainDirectoryHandle handle, DomainCommand command, std::optional<std::chrono::nanoseconds> timeout,
           asio::any_io_executor strand) -> asio::awaitable<std::optional<DomainOutcome>> {
          auto [sender, receiver] = async::make_one_shot<DomainOutcome>();
          async::CancellationToken abandoned;
          // The exchange runs on its own: a command the directory has taken
          // before the time-out still gets its plan stored.
          asio::co_spawn(
              strand,
              [](DomainDirectoryHandle handle, DomainCommand command, async::CancellationToken abandoned,
                 async::OneShotSender<DomainOutcome> sender) -> asio::awaitable<void> {
                auto exchange = persist_domain_state(handle, std::move(command), abandoned);
                auto outcome = co_await std::move(exchange);
                sender.send(std::move(outcome));
              }(handle, std::move(command), abandoned, std::move(sender)),
              asio::detached);
          auto answer = co_await receive_within(receiver, timeout, *system_domain_clock());
          if (!answer) abandoned.cancel();
          co_return answer;
        }(handle, std::move(command).value(), timeout, strand));
  } catch (const std::exception& fault) {
    log::error("domain", std::string("domain command failed: ") + fault.what());
    return domain_error_answer("API client native operation failed");
  }
  if (!outcome) return domain_error_answer("domain_command_timeout");
  try {
    return json::compact_json(domain_outcome_json(*outcome));
  } catch (const std::exception&) {
    return domain_error_answer("failed to encode domain result");
  }
}

std::string run_domain_action(std::string_view text, std::optional<std::chrono::nanoseconds> timeout) {
  auto command = parse_domain_command(text);
  if (!command.ok()) return domain_error_answer(command.error().message);
  auto handle = domain_directory_dispatch();
  if (!handle.ok()) return domain_error_answer(handle.error().message);
  return run_domain_action_on(handle.value(), text, timeout);
}

}  // namespace vx::domain

extern "C" void set_domain_event_callback(vx::domain::DomainEventCallback callback, void* user_data) {
  using vx::domain::Registration;
  vx::ffi_guard(
      [&] {
        // The backend client asks through it whether anyone listens.
        vx::api::publish_domain_listener_query(&vx::domain::has_domain_event_callback);
        std::shared_ptr<Registration> fresh;
        if (callback) {
          fresh = std::make_shared<Registration>();
          fresh->function = callback;
          fresh->user_data = user_data;
        }
        std::shared_ptr<Registration> previous;
        {
          std::lock_guard lock(vx::domain::callback_slot_mutex());
          previous = std::exchange(vx::domain::callback_slot(), std::move(fresh));
        }
        if (!previous || !previous->user_data) return;
        // Calls on this thread (a callback replacing itself) are not waited for.
        const auto own = static_cast<std::size_t>(std::count(vx::domain::running_here.begin(),
                                                              vx::domain::running_here.end(), previous.get()));
        std::unique_lock lock(previous->mutex);
        previous->idle.wait(lock, [&] { return previous->running <= own; });
      },
      [] {});
}
