/*
 * Exposes the store as C functions that take JSON and answer with JSON text through the caller's
 * callback. A command is parsed, checked and queued with a completion that writes the answer on a
 * store thread, while a refusal is answered at once on the calling thread. A watch also enters a
 * registry, under an id that sql_storage_unwatch uses to find and cancel the subscription. The
 * caller's context is held by a reference-counted CallerCallbacks shared by the entry call, the
 * job and the subscription, so it is released once, when the last of them lets go. Exceptions are
 * caught before they can cross the C boundary.
 */
#include "storage/sql_entry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "storage/sql_context.h"
#include "storage/sql_engine.h"

namespace vx::storage {

namespace {

StoreError invalid_argument(std::string message) { return store_error("INVALID_ARGUMENT", std::move(message)); }

// The caller's callbacks; release runs when the last holder lets go.
class CallerCallbacks {
 public:
  CallerCallbacks(void* context, StoreResultCallback on_result, StoreReleaseCallback release)
      : context_(context), on_result_(on_result), release_(release) {}
  ~CallerCallbacks() { release_(context_); }
  // A copy would call release a second time on the same context.
  CallerCallbacks(const CallerCallbacks&) = delete;
  CallerCallbacks& operator=(const CallerCallbacks&) = delete;

  // The text is lent for the duration of the call and has no promised terminator, hence the
  // length.
  void deliver(std::string_view text) const { on_result_(context_, text.data(), text.size()); }

 private:
  void* context_;
  StoreResultCallback on_result_;
  StoreReleaseCallback release_;
};

void answer(const std::shared_ptr<CallerCallbacks>& callbacks, const StoreError& error) {
  callbacks->deliver(failure_envelope(error));
}

std::string command_success(CommandKind kind, const std::vector<StatementResult>& results) {
  std::string out;
  std::size_t payload = 0;
  std::size_t cells = 0;
  std::size_t written = 0;
  for (const auto& result : results) {
    payload = std::max(payload, result.payload_bytes);
    for (const auto& row : result.rows) cells += row.cells.size();
    if (result.rows_json) written += result.rows_json->size() + 96;
  }
  // Each cell's JSON carries a fixed frame ({"type":"...","value":...}) besides its payload.
  out.reserve(64 + (written != 0 ? written : payload + cells * 40));
  out += "{\"ok\":true,\"value\":";
  switch (kind) {
    case CommandKind::kQuery:
      if (results.empty()) out += "[]";
      else if (results.front().rows_json) out += *results.front().rows_json;
      else append_rows(out, results.front().rows);
      break;
    case CommandKind::kExecute:
      if (results.empty()) out += "null";
      else append_statement_result(out, results.front());
      break;
    case CommandKind::kBatch:
      out.push_back('[');
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_statement_result(out, results[i]);
      }
      out.push_back(']');
      break;
  }
  out.push_back('}');
  return out;
}

std::string watch_event_text(const SqlWatchEvent& event) {
  // The revision is quoted because it has 64 bits, and a reader that keeps numbers as doubles is
  // exact only up to 2^53.
  std::string out = "{\"revision\":\"" + std::to_string(event.revision) + "\",";
  if (event.result.ok()) {
    out += "\"data\":";
    append_rows(out, event.result.value());
  } else {
    out += "\"error\":";
    append_store_error(out, event.result.error());
  }
  out.push_back('}');
  return out;
}

// A watch's event as its caller receives it: the event's text, through the
// caller's callback.
void deliver_watch_event(const CallerCallbacks& callbacks, const SqlWatchEvent& event) {
  callbacks.deliver(watch_event_text(event));
}

struct SqlSubscriptionHandle {
  std::uint64_t subscription_id = 0;
  std::shared_ptr<SqlSubscription> subscription;
  // Keeps the store's queue and threads alive as long as the watch is registered.
  StoreHandle store;
};

struct WatchRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, SqlSubscriptionHandle> watches;
};

WatchRegistry& watch_registry() {
  // Never destroyed, so a call made while the process is exiting still finds a live mutex.
  static WatchRegistry* registry = new WatchRegistry();  // lives until the process ends
  return *registry;
}

// Starts at 1 because sql_storage_watch returns 0 for a refused watch.
std::atomic<std::uint64_t> g_next_watch_id{1};
std::atomic<std::uint64_t> g_next_subscription_id{1};

// Counted from submission, so time spent in the queue uses up the same allowance as the
// statements.
SteadyTime deadline_of(const StoreHandle& store) { return std::chrono::steady_clock::now() + store.operation_timeout; }

void submit_command(const char* command, std::size_t length, const std::shared_ptr<CallerCallbacks>& callbacks) {
  if (command == nullptr || length == 0 || length > kCommandMaxBytes) {
    return answer(callbacks, invalid_argument("invalid command buffer"));
  }
  auto parsed = parse_command(std::string_view(command, length));
  if (!parsed) return answer(callbacks, invalid_argument("invalid command JSON"));
  const CommandKind kind = parsed->kind;
  const bool read_only = kind == CommandKind::kQuery;
  // validate_statements repeats this check, but here an oversized batch is refused before it can
  // start the store.
  if (parsed->statements.size() > kBatchMaxStatements) {
    return answer(callbacks, invalid_argument("batch exceeds 1024 statements"));
  }
  // Comes before the SQL is validated, so while the store cannot start the caller gets that error
  // even for a statement that is invalid too.
  auto store = get_or_create_default_store();
  if (!store.ok()) return answer(callbacks, store.error());
  if (auto valid = validate_statements(parsed->statements); !valid.ok()) return answer(callbacks, valid.error());
  StoreJob job;
  job.deadline = deadline_of(store.value());
  // The completion captures the kind because the results alone do not tell which JSON shape to
  // write.
  job.kind = RunJob{std::move(parsed->statements), read_only,
                    [holder = callbacks, kind](StoreResult<std::vector<StatementResult>> result) mutable {
                      // The answer repeats the rows (up to the result budget):
                      // one that cannot be written for want of memory is
                      // answered as the entry's fault, since the worker drops
                      // a completion that throws and the caller would wait.
                      std::string text;
                      try {
                        text = result.ok() ? command_success(kind, result.value()) : failure_envelope(result.error());
                      } catch (...) {
                        text = failure_envelope(store_error("INTERNAL", "native panic"));
                      }
                      holder->deliver(std::move(text));
                      // Lets go of the caller's context right after the answer instead of when the
                      // job is destroyed.
                      holder.reset();
                    },
                    RowForm::kJson};
  // A refused job never runs its completion, so this is the command's only answer.
  if (auto queued = enqueue_job(*store.value().queue, std::move(job)); !queued.ok()) {
    return answer(callbacks, queued.error());
  }
}

std::uint64_t submit_watch(const char* json, std::size_t length, const std::shared_ptr<CallerCallbacks>& callbacks) {
  if (json == nullptr || length == 0 || length > kCommandMaxBytes) {
    answer(callbacks, invalid_argument("invalid command buffer"));
    return 0;
  }
  auto statement = parse_statement_document(std::string_view(json, length));
  if (!statement) {
    answer(callbacks, invalid_argument("invalid command JSON"));
    return 0;
  }
  WatchRegistry& registry = watch_registry();
  // Held from the limit check to the insertion, so two threads cannot both take the last free
  // place.
  std::lock_guard lock(registry.mutex);
  if (registry.watches.size() >= kWatchRegistryLimit) {
    answer(callbacks, store_error("SUBSCRIPTION_LIMIT", "native subscription limit reached"));
    return 0;
  }
  auto store = get_or_create_default_store();
  if (!store.ok()) {
    answer(callbacks, store.error());
    return 0;
  }
  if (auto valid = validate_statements({*statement}); !valid.ok()) {
    answer(callbacks, valid.error());
    return 0;
  }
  const std::uint64_t subscription_id = g_next_subscription_id.fetch_add(1);
  auto subscription = std::make_shared<SqlSubscription>();
  // The callback owns a reference to the caller's callbacks, so clearing it is what lets the
  // context go.
  subscription->callback = [callbacks](const SqlWatchEvent& event) { deliver_watch_event(*callbacks, event); };
  StoreJob job;
  job.deadline = deadline_of(store.value());
  job.kind = SubscribeJob{std::move(*statement), subscription_id, subscription};
  if (auto queued = enqueue_job(*store.value().queue, std::move(job)); !queued.ok()) {
    {
      // Drops the subscription's hold on the caller's context; the refusal below goes through the
      // reference this call still has.
      std::lock_guard cancel(subscription->mutex);
      subscription->callback = nullptr;
    }
    answer(callbacks, queued.error());
    return 0;
  }
  // Assigned after queueing, so the worker may deliver the first event before the caller has
  // received this id.
  const std::uint64_t id = g_next_watch_id.fetch_add(1);
  registry.watches.emplace(id, SqlSubscriptionHandle{subscription_id, std::move(subscription), store.value()});
  return id;
}

}  // namespace

std::optional<Command> parse_command(std::string_view text) {
  json::JsonReaderOptions options;
  // A command nests at most 127 levels, ignored members included, and a
  // number past the double range makes it invalid.
  options.depth_budget = json::depth_budget_for_levels(127);
  options.past_double_range = json::PastDoubleRange::kRefuse;
  options.duplicates = json::DuplicateMembers::kRefuse;
  json::JsonReader reader(text, options);
  if (!reader.begin_object()) return std::nullopt;
  std::optional<std::string> kind;
  std::optional<Statement> statement;
  std::optional<std::vector<Statement>> statements;
  std::string_view key;
  // Members may come in any order, so whether they fit the kind is checked only after the whole
  // object is read.
  while (reader.next_key(key)) {
    if (key == "kind") {
      if (kind) return std::nullopt;
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      kind = std::move(value);
    } else if (key == "statement") {
      if (statement) return std::nullopt;
      Statement value;
      if (!read_statement(reader, value)) return std::nullopt;
      statement = std::move(value);
    } else if (key == "statements") {
      if (statements) return std::nullopt;
      std::vector<Statement> list;
      if (!reader.begin_array()) return std::nullopt;
      while (reader.next_element()) {
        Statement value;
        if (!read_statement(reader, value)) return std::nullopt;
        list.push_back(std::move(value));
      }
      // The loop ends both at the closing bracket and on malformed input; only this check tells
      // the two apart.
      if (reader.failed()) return std::nullopt;
      statements = std::move(list);
    } else {
      return std::nullopt;
    }
  }
  if (reader.failed() || !reader.finish() || !kind) return std::nullopt;
  Command command;
  if (*kind == "query" || *kind == "execute") {
    // A query or execute needs "statement" and must not carry "statements"; a batch needs the
    // reverse. A batch with an empty list is accepted, here and by validate_statements.
    if (!statement || statements) return std::nullopt;
    command.kind = *kind == "query" ? CommandKind::kQuery : CommandKind::kExecute;
    command.statements.push_back(std::move(*statement));
  } else if (*kind == "batch") {
    if (!statements || statement) return std::nullopt;
    command.kind = CommandKind::kBatch;
    command.statements = std::move(*statements);
  } else {
    return std::nullopt;
  }
  return command;
}

Result<void, StoreError> validate_statements(const std::vector<Statement>& statements) {
  if (statements.size() > kBatchMaxStatements) return invalid_argument("batch exceeds 1024 statements");
  std::size_t total = 0;
  for (const auto& statement : statements) {
    // SQLite reads SQL text only up to the first NUL, so whatever followed one would be silently
    // left out.
    if (trim_unicode_white_space(statement.sql).empty() || statement.sql.find('\0') != std::string::npos) {
      return invalid_argument("SQL must be nonempty text without NUL bytes");
    }
    total += statement.sql.size();
    for (const auto& param : statement.params) {
      // Text and blobs count by size, other values as a flat 16 bytes: 40 bytes of SQL with a
      // 100-byte text and two integers make 40 + 100 + 32 = 172.
      const bool sized = param.type == SqlValue::Type::kText || param.type == SqlValue::Type::kBlob;
      total += sized ? param.bytes.size() : 16;
    }
    // The total runs over the whole batch, so many small statements can exceed the limit together;
    // a total exactly at the limit passes.
    if (total > kRequestMaxBytes) return invalid_argument("SQL request exceeds 16 MiB");
  }
  return {};
}

}  // namespace vx::storage

using vx::storage::CallerCallbacks;

extern "C" void sql_storage_command(const char* command, std::size_t length, void* context,
                                    StoreResultCallback on_result, StoreReleaseCallback release) {
  if (on_result == nullptr || release == nullptr) {
    // Without a result callback nobody can be answered, but the context is still handed back.
    if (release != nullptr) release(context);
    return;
  }
  std::shared_ptr<CallerCallbacks> callbacks;
  try {
    callbacks = std::make_shared<CallerCallbacks>(context, on_result, release);
  } catch (...) {
    // No CallerCallbacks exists yet whose destructor would do this. Past this block release must
    // not be called by hand, or it would run twice.
    release(context);
    return;
  }
  try {
    vx::storage::submit_command(command, length, callbacks);
  } catch (...) {
    // Building the error answer allocates and can throw as well, and that must not reach the C
    // caller either.
    try {
      vx::storage::answer(callbacks, vx::storage::store_error("INTERNAL", "native panic"));
    } catch (...) {
    }
  }
}

extern "C" std::uint64_t sql_storage_watch(const char* json, std::size_t length, void* context,
                                           StoreResultCallback deliver, StoreReleaseCallback release) {
  if (deliver == nullptr || release == nullptr) {
    // The same rule as for a command: a refused call still gives its context back, and 0 says that
    // no watch exists.
    if (release != nullptr) release(context);
    return 0;
  }
  std::shared_ptr<CallerCallbacks> callbacks;
  try {
    callbacks = std::make_shared<CallerCallbacks>(context, deliver, release);
  } catch (...) {
    release(context);
    return 0;
  }
  try {
    return vx::storage::submit_watch(json, length, callbacks);
  } catch (...) {
    try {
      vx::storage::answer(callbacks, vx::storage::store_error("INTERNAL", "native panic"));
    } catch (...) {
    }
    return 0;
  }
}

extern "C" void sql_storage_unwatch(std::uint64_t id) {
  try {
    auto& registry = vx::storage::watch_registry();
    std::optional<vx::storage::SqlSubscriptionHandle> handle;
    {
      std::lock_guard lock(registry.mutex);
      auto it = registry.watches.find(id);
      // An unknown id, or one already cancelled, is quietly ignored.
      if (it == registry.watches.end()) return;
      // Moved out so that the subscription's mutex, which may be held by a running delivery, is
      // waited for without blocking the registry.
      handle = std::move(it->second);
      registry.watches.erase(it);
    }
    std::function<void(const vx::storage::SqlWatchEvent&)> taken;
    {
      std::lock_guard lock(handle->subscription->mutex);
      // Moved to a local so that destroying it, which may run the caller's release, happens after
      // the mutex is free.
      taken = std::move(handle->subscription->callback);
      // A moved-from std::function has an unspecified state, while the worker takes an empty one
      // as the sign of cancellation.
      handle->subscription->callback = nullptr;
    }
    taken = nullptr;  // releases the caller's context unless a delivery still holds it
    // The watch is already cancelled at this point; the job only makes the worker drop its entry
    // and free the place under its limit sooner.
    vx::storage::StoreJob job;
    job.deadline = vx::storage::deadline_of(handle->store);
    job.kind = vx::storage::UnsubscribeJob{handle->subscription_id};
    (void)vx::storage::enqueue_job(*handle->store.queue, std::move(job));
  } catch (...) {
    // Nothing to report to: the worker's purge removes a cancelled subscription anyway.
  }
}
