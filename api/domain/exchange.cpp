// The way in and out of the directory: the process-wide directory, the
// command exchange with its native persistence, the host's domain command
// and the host's event callback.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/store.h"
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

// Calls `registration` with the text when it is still the one registered;
// false (nothing called) when another has taken its place.
bool call_registration(const std::shared_ptr<Registration>& registration, const std::string& text) {
  {
    std::lock_guard lock(callback_slot_mutex());
    if (!registration || callback_slot() != registration) return false;
    std::lock_guard count(registration->mutex);
    ++registration->running;
  }
  running_here.push_back(registration.get());
  try {
    registration->function(text.c_str(), registration->user_data);
  } catch (...) {
    // A host function that throws must not take the directory down.
  }
  running_here.pop_back();
  {
    std::lock_guard count(registration->mutex);
    --registration->running;
  }
  registration->idle.notify_all();
  return true;
}

// One domain message on its way: a text, or a batch whose plan is stored
// before its text is written. It goes to the callback registered when it
// was raised, and to no other.
struct DomainMessage {
  std::shared_ptr<Registration> registration;
  std::variant<std::string, DomainEventBatch> content;
  std::function<void()> undelivered;
};

void deliver_message(DomainMessage message) {
  std::string text;
  if (auto* batch = std::get_if<DomainEventBatch>(&message.content)) {
    std::optional<std::string> failure;
    if (batch->persist && domain_cache_storage()) {
      auto stored = store_persist_plan(*batch->persist);
      if (!stored.ok()) failure = stored.error().message;
      batch->persist.reset();
    }
    if (!message.registration) return;  // stored; nobody to tell
    text = json::compact_json(domain_event_batch_json(*batch, failure));
  } else {
    text = std::move(std::get<std::string>(message.content));
  }
  if (!call_registration(message.registration, text) && message.undelivered) message.undelivered();
}

// The domain messages of the whole process in the order they were raised.
// With nothing waiting, a message that stores nothing is delivered at once on
// the thread that raised it; anything else waits in line, and the line is
// served on the domain store's thread, where a batch's plan is written just
// before the batch goes out. So no message overtakes another, none waits for
// a free thread of the shared pool, and none is lost while the process runs.
class DomainMessageLine {
 public:
  void raise(DomainMessage message) {
    const bool stores = needs_store(message);
    std::unique_lock lock(mutex_);
    if (serving_ || stores) {
      waiting_.push_back(std::move(message));
      if (serving_) return;
      serving_ = true;
      lock.unlock();
      serve_on_store();
      return;
    }
    serving_ = true;
    lock.unlock();
    deliver_message(std::move(message));
    lock.lock();
    if (waiting_.empty()) {
      serving_ = false;
      return;
    }
    // What came in meanwhile goes out behind it, from the store's thread.
    lock.unlock();
    serve_on_store();
  }

 private:
  static bool needs_store(const DomainMessage& message) {
    const auto* batch = std::get_if<DomainEventBatch>(&message.content);
    return batch && batch->persist && domain_cache_storage();
  }

  void serve_on_store() {
    internal::post_to_domain_store([this] { serve(); });
  }

  void serve() {
    for (;;) {
      DomainMessage message;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          serving_ = false;
          return;
        }
        message = std::move(waiting_.front());
        waiting_.pop_front();
      }
      deliver_message(std::move(message));
    }
  }

  std::mutex mutex_;
  std::deque<DomainMessage> waiting_;
  bool serving_ = false;  // a thread delivers; others leave their messages in line
};

DomainMessageLine& message_line() {
  static auto* line = new DomainMessageLine();  // lives to the end of the process
  return *line;
}

}  // namespace

bool has_domain_event_callback() { return current_registration() != nullptr; }

void emit_domain_json(const nlohmann::ordered_json& value, std::function<void()> undelivered) {
  auto registration = current_registration();
  if (!registration) {
    // Nobody listens now, so nobody hears it later.
    if (undelivered) undelivered();
    return;
  }
  message_line().raise(DomainMessage{std::move(registration), json::compact_json(value), std::move(undelivered)});
}

void emit_domain_event_batch(DomainEventBatch batch) {
  // Raised even without a listener: its plan is still to be stored.
  message_line().raise(DomainMessage{current_registration(), std::move(batch), {}});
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

DomainResult<void> store_persist_plan(const DomainPersistPlan& plan) {
  auto storage = domain_cache_storage();
  if (!storage) return {};
  std::lock_guard lock(storage->lock);
  if (storage->closing.is_cancelled()) return {};
  if (plan.revision < storage->last_stored_revision) return {};
  const DomainCacheState previous = storage->record;
  storage->record.sources = clone_source_domains(plan.sources);
  storage->record.stored_current = plan.current_domain;
  storage->record.flat.reset();
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back(storage->document_key, write_domain_cache_json(storage->record));
  entries.emplace_back(storage->current_key, plan.current_domain.value_or("null"));
  auto written = storage::kv_store_set_many(entries);
  if (!written.ok()) {
    storage->record = previous;
    return Failure{written.error().message};
  }
  storage->last_stored_revision = plan.revision;
  return {};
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

asio::awaitable<DomainResult<void>> store_on_domain_store(DomainPersistPlan plan) {
  std::function<DomainResult<void>()> job = [plan = std::move(plan)] { return store_persist_plan(plan); };
  auto storing = internal::on_domain_store<DomainResult<void>>(std::move(job));
  co_return co_await std::move(storing);
}

// After an accepted revert the stored state is the one the directory went
// back to: the change it undid may have been stored already (the plan of a
// managed step is stored before the host is asked), and a start would
// otherwise select the refused domain again.
asio::awaitable<void> store_reverted_state(const DomainDirectoryHandle& handle) {
  DomainCommand snapshot;
  snapshot.op = DomainOp::kPersistSnapshot;
  auto asking = exchange_once(handle, std::move(snapshot), std::nullopt);
  auto state = co_await std::move(asking);
  if (!state || !state->persist) co_return;
  auto storing = store_on_domain_store(std::move(*state->persist));
  auto stored = co_await std::move(storing);
  if (!stored.ok()) {
    log::warn("domain", "the state a revert went back to was not stored", {{"reason", stored.error().message}});
  }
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
    auto storing = store_reverted_state(handle);
    co_await std::move(storing);
  }
  if (!outcome.persist) co_return outcome;
  DomainResult<void> stored;
  if (domain_cache_storage()) {
    auto storing = store_on_domain_store(*outcome.persist);
    stored = co_await std::move(storing);
  }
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
