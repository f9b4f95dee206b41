#include "platform/module_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_dispose.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "modules/serial_task_queue.h"
#include "platform/bridge_protocol.h"
#include "platform/process.h"
#include "platform/view_host.h"

extern char** environ;

namespace vx::platform {

namespace {

using modules::Arguments;
using modules::Callback;
using modules::Method;
using modules::ModuleDefinition;
using modules::Promise;

constexpr std::string_view kLogTarget = "module_host";
constexpr int kCallChannelFd = 3;
constexpr int kSyncChannelFd = 4;
// What one module may have waiting for the runtime in events: past either
// bound its next events are dropped (counted and logged) until the runtime
// has read some.
constexpr std::size_t kEventQueueLimit = 1024;
constexpr std::size_t kEventQueueBytes = 16 * 1024 * 1024;

using Fd = vx::UniqueFd;

// Text from the runtime (or a name it chose) as it may enter a log line: cut
// short, control characters replaced.
std::string log_text(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 256)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out;
}

// 1 once `fd` has something to read, 0 after `timeout_ms`, -1 on failure.
// A reader waits in poll rather than in a blocking read: a blocked read also
// wakes each time the runtime reads what the host wrote, poll only for data.
int wait_readable(int fd, int timeout_ms) {
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : ready;
  }
}

enum class SendOutcome { kDone, kBlocked, kFailed };

// Writes what is left of `frame` past `sent`; kBlocked only with MSG_DONTWAIT.
SendOutcome send_frame(int fd, const OutgoingFrame& frame, std::size_t& sent, int flags) {
  for (;;) {
    std::array<iovec, 64> pieces{};
    std::size_t count = 0;
    std::size_t skip = sent;
    auto add = [&](std::string_view piece) {
      if (count == pieces.size()) return;
      if (skip >= piece.size()) {
        skip -= piece.size();
        return;
      }
      piece.remove_prefix(skip);
      skip = 0;
      pieces[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    };
    add(frame.head);
    for (auto piece : frame.binary) add(piece);
    if (count == 0) return SendOutcome::kDone;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t written = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendOutcome::kBlocked;
      return SendOutcome::kFailed;
    }
    sent += static_cast<std::size_t>(written);
  }
}

// One module's events waiting in the outbox.
struct EventBudget {
  explicit EventBudget(std::string name) : module(std::move(name)) {}
  const std::string module;
  std::size_t waiting = 0;
  std::size_t waiting_bytes = 0;
  std::uint64_t dropped = 0;  // since the last report
};

// The host's end of the call channel. Whatever thread sends (a module's
// queue, a native thread raising an event, the channel's reader) never waits
// for the runtime: a frame the socket takes at once is written by the sender
// itself, anything else waits here, in order, for the writer thread. The
// runtime stops reading while it waits on the synchronous channel, and the
// answer it waits for may come from a thread that just settled a call, so a
// sender that waited for the socket could wait for ever.
class Outbox {
 public:
  ~Outbox() { detach(); }

  void attach(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    stopping_ = false;
    writer_ = std::thread([this] { write_queued(); });
  }

  // Drops what is still waiting; returns once no thread writes to the socket.
  void detach() {
    std::thread writer;
    {
      std::unique_lock lock(mutex_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);  // a writer blocked on a peer that never reads wakes up
      fd_ = -1;
      stopping_ = true;
      wake_.notify_all();
      // The writer may be sending the first queued frame: drop them once it is done.
      idle_.wait(lock, [&] { return !busy_; });
      drop_queued();
      writer.swap(writer_);
    }
    if (writer.joinable()) writer.join();
  }

  void post(OutgoingFrame frame) { post_entry(Entry{std::move(frame), 0, nullptr}); }

  // An event of the module `budget` counts; dropped when that module has too
  // much waiting already, unless its sender waits for the bundle's answer to
  // it (those are as few as the threads that wait). False when dropped or no
  // runtime takes it.
  bool post_event(const std::shared_ptr<EventBudget>& budget, std::string_view event, Json payload,
                  bool awaited = false) {
    {
      // A payload not sent goes on the raising thread, which may be short of
      // memory, once the lock is let go.
      json::Holder<Json> dropped = std::move(payload);
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return false;
      if (!awaited && budget->waiting >= kEventQueueLimit) {
        drop(*budget, event);
        return false;
      }
      payload = std::move(*dropped);
    }
    return post_entry(Entry{event_frame(event, std::move(payload)), 0, budget, awaited}, event);
  }

 private:
  struct Entry {
    OutgoingFrame frame;
    std::size_t sent = 0;
    std::shared_ptr<EventBudget> budget;  // events only
    bool awaited = false;                 // past the event bound all the same
  };

  // Under the lock. Logs at the first drop of an overflow; the count follows
  // once the module's events flow again.
  static void drop(EventBudget& budget, std::string_view event) {
    if (budget.dropped++ == 0) {
      log::warn(kLogTarget, "a module's event queue is full; its events are dropped",
                {{"module", budget.module}, {"event", log_text(event)}, {"limit", std::to_string(kEventQueueLimit)}});
    }
  }

  static void report_drops(EventBudget& budget) {
    if (budget.dropped == 0) return;
    log::warn(kLogTarget, "a module's events were dropped while its queue was full",
              {{"module", budget.module}, {"dropped", std::to_string(budget.dropped)}});
    budget.dropped = 0;
  }

  bool post_entry(Entry entry, std::string_view event = {}) {
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return false;
    if (auto& budget = entry.budget) {
      if (!entry.awaited && (budget->waiting >= kEventQueueLimit ||
                             (budget->waiting > 0 && budget->waiting_bytes + entry.frame.size() > kEventQueueBytes))) {
        drop(*budget, event);
        return false;
      }
      report_drops(*budget);
    }
    if (!busy_ && queue_.empty()) {
      busy_ = true;
      const int fd = fd_;
      lock.unlock();
      auto outcome = send_frame(fd, entry.frame, entry.sent, MSG_DONTWAIT);
      lock.lock();
      busy_ = false;
      if (outcome == SendOutcome::kBlocked) {
        count_in(entry);
        queue_.push_front(std::move(entry));
      } else if (outcome == SendOutcome::kFailed) {
        fail();
      }
      if (!queue_.empty() || stopping_) wake_.notify_all();
      idle_.notify_all();
      return outcome != SendOutcome::kFailed;
    }
    count_in(entry);
    queue_.push_back(std::move(entry));
    wake_.notify_all();
    return true;
  }

  static void count_in(const Entry& entry) {
    if (!entry.budget) return;
    ++entry.budget->waiting;
    entry.budget->waiting_bytes += entry.frame.size();
  }

  static void count_out(const Entry& entry) {
    if (!entry.budget) return;
    --entry.budget->waiting;
    entry.budget->waiting_bytes -= entry.frame.size();
    if (entry.budget->waiting == 0) report_drops(*entry.budget);
  }

  void drop_queued() {
    for (const auto& entry : queue_) count_out(entry);
    queue_.clear();
  }

  // The runtime's end is gone: nothing more is written.
  void fail() {
    fd_ = -1;
    drop_queued();
  }

  void write_queued() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !busy_); });
      if (stopping_) return;
      busy_ = true;
      Entry& entry = queue_.front();  // only a sender holding busy_ adds at the front
      const int fd = fd_;
      lock.unlock();
      auto outcome = send_frame(fd, entry.frame, entry.sent, 0);
      lock.lock();
      busy_ = false;
      if (outcome == SendOutcome::kDone) {
        count_out(queue_.front());
        queue_.pop_front();
      } else if (!stopping_) {
        fail();
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: work or stop
  std::condition_variable idle_;  // detach: nobody writes
  std::deque<Entry> queue_;
  bool busy_ = false;  // a thread is writing to the socket
  bool stopping_ = false;
  int fd_ = -1;
  std::thread writer_;
};

// The host's end of the call channel as callbacks see it.
class CallChannel final : public Callback::Channel {
 public:
  explicit CallChannel(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  void invoke_callback(std::uint64_t id, Json arguments) override { outbox_->post(callback_frame(id, std::move(arguments))); }
  void release_callback(std::uint64_t id) override { outbox_->post(release_frame(id)); }

 private:
  std::shared_ptr<Outbox> outbox_;
};

// The device events of one module: emitting never waits (see Outbox).
class ModuleEvents final : public modules::EventEmitter {
 public:
  ModuleEvents(std::shared_ptr<Outbox> outbox, std::string module)
      : outbox_(std::move(outbox)), budget_(std::make_shared<EventBudget>(std::move(module))) {}
  void emit(std::string_view event, Json payload) override { outbox_->post_event(budget_, event, std::move(payload)); }
  bool emit_awaited(std::string_view event, Json payload) {
    return outbox_->post_event(budget_, event, std::move(payload), true);
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<EventBudget> budget_;
};

// The host's end of the synchronous channel. Queued tasks answer through a
// share of it, so an answer after the runtime ended goes nowhere. The runtime
// reads the answer as soon as its request is written, so a blocking write
// always ends.
class SyncChannel {
 public:
  void attach(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
  }
  void answer(Result<Json> outcome) {
    auto frame = sync_answer_frame(std::move(outcome));
    std::lock_guard lock(mutex_);
    std::size_t sent = 0;
    if (fd_ >= 0 && send_frame(fd_, frame, sent, 0) != SendOutcome::kDone) fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

struct LiveModule {
  ModuleDefinition definition;
  modules::SerialTaskQueue queue;
};

// Settles call `id` (0: none is wanted). The frame is made before it is
// handed to the outbox, and an answer whose frame cannot be made settles
// with that error instead (settle_frame), so a settlement reaches the
// runtime once.
std::function<void(Result<Json>)> settle_call(std::shared_ptr<Outbox> outbox, std::uint64_t id) {
  return [outbox = std::move(outbox), id](Result<Json> outcome) {
    if (id != 0) outbox->post(settle_frame(id, std::move(outcome)));
  };
}

Error not_found_module(std::string_view name) {
  return make_error(std::string(modules::kModuleNotFound), "native module '" + std::string(name) + "' is not registered");
}

Error not_found_method(std::string_view module, std::string_view method) {
  return make_error(std::string(modules::kMethodNotFound),
                    "native module '" + std::string(module) + "' has no method '" + std::string(method) + "'");
}

std::optional<Error> check_arity(const BridgeRequest& request, const Method& method) {
  if (!method.arity || *method.arity == request.arguments->size()) return std::nullopt;
  return make_error(std::string(modules::kArgumentCount),
                    request.module + "." + request.method + " expects " + std::to_string(*method.arity) +
                        " argument(s), got " + std::to_string(request.arguments->size()));
}

// How the bridge script learns a method: its name, its kind, its length and,
// when the module declared them, its signature (checked by the script before
// the call) and the members it takes out of its arguments or reads.
Json describe_method(const Method& method) {
  const char* kind = method.is_promise()           ? "promise"
                     : method.is_checked_promise() ? "checked"
                     : method.is_sync()            ? "sync"
                                                   : "void";
  Json description{{"name", method.name}, {"kind", kind}, {"length", method.length()}};
  if (method.signature) {
    Json kinds = Json::array();
    for (auto argument : *method.signature) kinds.push_back(modules::argument_kind_name(argument));
    description["args"] = std::move(kinds);
  }
  if (!method.taken_members.empty()) {
    Json taken = Json::array();
    for (const auto& member : method.taken_members) taken.push_back(Json::array({member.position, member.member}));
    description["takes"] = std::move(taken);
  }
  if (!method.read_members.empty()) {
    Json read = Json::array();
    for (const auto& member : method.read_members) {
      read.push_back(Json::array({member.position, member.member, member.listed}));
    }
    description["reads"] = std::move(read);
  }
  return description;
}

}  // namespace

struct ModuleHost::Impl {
  std::vector<modules::ModuleRegistration> registrations;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::shared_ptr<CallChannel> channel = std::make_shared<CallChannel>(outbox);
  std::shared_ptr<ModuleEvents> host_events = std::make_shared<ModuleEvents>(outbox, "module host");

  std::mutex modules_mutex;
  std::map<std::string, std::shared_ptr<LiveModule>, std::less<>> live;

  std::shared_ptr<SyncChannel> sync = std::make_shared<SyncChannel>();
  // Views of the registered view components; none when no component has handlers.
  std::unique_ptr<ViewHost> views;

  // The call channel is read by two threads (read_calls).
  struct CallReading {
    ~CallReading() {
      if (epoll >= 0) ::close(epoll);
    }
    static constexpr int kReaders = 2;
    std::mutex mutex;               // one thread reads and handles frames at a time
    std::condition_variable ended;  // run(): reading is over
    bool over = false;
    int running = 0;  // readers running a call: one at most, so one always reads
    int epoll = -1;
  };
  std::shared_ptr<CallReading> reading = std::make_shared<CallReading>();
  // Each channel's read buffer and reader take their memory here, once: a
  // read then asks for none, so memory running out between frames loses
  // nothing a request waits on.
  static constexpr std::size_t kCallReadBytes = 256 * 1024;
  static constexpr std::size_t kSyncReadBytes = 64 * 1024;
  BridgeFrameReader call_reader{kBridgeFrameLimit, kCallReadBytes};
  std::vector<char> call_buffer = std::vector<char>(kCallReadBytes);
  BridgeFrameReader sync_reader{kBridgeFrameLimit, kSyncReadBytes};
  std::vector<char> sync_buffer = std::vector<char>(kSyncReadBytes);
  // The last call read, posted to its module's queue when another frame
  // follows it, else offered to run at once (read_calls).
  struct ReadyCall {
    std::shared_ptr<LiveModule> target;
    modules::SerialTaskQueue::Task task;
    Promise promise;
    std::uint64_t bytes = 0;  // the call's frame past its header, which names it when it is refused
  };
  std::optional<ReadyCall> ready_call;

  std::mutex exit_mutex;
  pid_t runtime_pid = -1;
  std::optional<int> exit_code;
  std::chrono::steady_clock::time_point exit_deadline;
  std::chrono::milliseconds exit_grace{3000};
  bool ran = false;

  Result<std::shared_ptr<LiveModule>> module(std::string_view name) {
    std::lock_guard lock(modules_mutex);
    if (auto found = live.find(name); found != live.end()) return found->second;
    const modules::ModuleRegistration* registration = nullptr;
    for (const auto& candidate : registrations) {
      if (candidate.name == name) registration = &candidate;
    }
    if (registration == nullptr || !registration->factory) return not_found_module(name);
    auto queue = modules::SerialTaskQueue::make();
    if (!queue.ok()) return make_error(std::string(modules::kModuleUnavailable), queue.error().message);
    try {
      auto definition =
          registration->factory(modules::ModuleContext{std::make_shared<ModuleEvents>(outbox, std::string(name))});
      auto created = std::make_shared<LiveModule>(LiveModule{std::move(definition), std::move(queue).value()});
      live.emplace(std::string(name), created);
      return created;
    } catch (const std::exception& fault) {
      return make_error(std::string(modules::kModuleUnavailable),
                        "native module '" + std::string(name) + "' could not be created: " + fault.what());
    }
  }

  Arguments arguments_of(BridgeRequest& request) {
    std::map<std::size_t, Callback> callbacks;
    for (const auto& [position, callback_id] : request.callbacks) {
      (*request.arguments)[position] = nullptr;
      callbacks.emplace(position, Callback(channel, callback_id));
    }
    return Arguments(std::move(*request.arguments), std::move(callbacks), std::move(request.marks));
  }

  void answer_sync(Result<Json> outcome) { sync->answer(std::move(outcome)); }

  void reject_call(std::uint64_t id, const Error& error) {
    if (id != 0) {
      outbox->post(settle_frame(id, Result<Json>(error)));
    } else {
      outbox->post(error_frame(error));
    }
  }

  // A message that cannot be taken still answers its call, when it has one,
  // and releases the functions it carried: the runtime keeps them (and itself
  // alive) until told.
  void refuse_message(const BridgeRequestError& failure) {
    log::warn(kLogTarget, "refused a message from the runtime", {{"reason", log_text(failure.error.message)}});
    reject_call(failure.id.value_or(0), failure.error);
    for (const auto& [position, callback_id] : failure.callbacks) outbox->post(release_frame(callback_id));
  }

  // A checked call the channel refuses is taken (the bundle gets its
  // promise) and the promise rejected with the refusal, as a promise call's
  // is: only the method's own check throws at the call. Any other request
  // gets the refusal as its answer.
  void refuse_sync(const BridgeRequestError& failure) {
    if (!failure.id) return answer_sync(Result<Json>(failure.error));
    refuse_message(failure);
    answer_sync(Json(nullptr));
  }

  void post_ready_call() {
    if (!ready_call) return;
    ReadyCall call = std::move(*ready_call);
    ready_call.reset();
    post_call(std::move(call));
  }

  // Hands a call to its module's queue. A queue with no memory to hold it
  // refuses it as a call that cannot be held: its task goes unrun, which
  // releases the functions it carried, and its promise is rejected. Nothing
  // leaves here: the readers run on.
  void post_call(ReadyCall call) {
    std::optional<Error> refusal;
    try {
      if (call.target->queue.post(std::move(call.task))) return;
      refusal = make_error(std::string(modules::kModuleUnavailable), "native module queue is stopped");
    } catch (const std::bad_alloc&) {
    }
    try {
      call.promise.reject(refusal ? *refusal : unheld_call(call.bytes));
    } catch (const std::bad_alloc&) {
      // Not even the refusal could be made; the reader must still go on.
    }
  }

  // A call the host runs out of memory taking (reading its arguments,
  // making its task) is refused as one that cannot be held: its promise is
  // rejected, its functions released, and the next frame is read as usual.
  void handle_call_frame(const BridgeFrame& frame) {
    post_ready_call();  // a call read before this one is queued first
    try {
      take_call_frame(frame);
    } catch (const std::bad_alloc&) {
      refuse_message(refuse_unheld_frame(frame));
    }
  }

  void take_call_frame(const BridgeFrame& frame) {
    auto parsed = parse_bridge_request(frame);
    if (!parsed.ok()) return refuse_message(parsed.error());
    auto request = std::move(parsed).value();
    if (request.kind == BridgeRequestKind::kView) {
      auto settle = settle_call(outbox, request.id);
      if (!views) {
        return settle(make_error("E_VIEW_NOT_FOUND", "no view component '" + request.module + "' is registered"));
      }
      return views->handle(std::move(request), std::move(settle));
    }
    if (request.kind != BridgeRequestKind::kCall) {
      reject_call(0, make_error(std::string(modules::kBadMessage), "only calls travel on the call channel"));
      return;
    }
    // A refused call drops the functions it carried, which tells the runtime
    // they are released; otherwise it would wait for them forever.
    auto refuse = [&](const Error& error) {
      reject_call(request.id, error);
      (void)arguments_of(request);
    };
    auto live_module = module(request.module);
    if (!live_module.ok()) return refuse(live_module.error());
    auto target = *live_module;
    const Method* method = target->definition.find(request.method);
    if (method == nullptr) return refuse(not_found_method(request.module, request.method));
    if (auto wrong = check_arity(request, *method)) return refuse(*wrong);

    Promise promise(settle_call(outbox, request.id));
    auto arguments = arguments_of(request);
    modules::SerialTaskQueue::Task task = [target, method, promise, arguments = std::move(arguments)] {
      try {
        if (const auto* handler = std::get_if<modules::PromiseHandler>(&method->handler)) {
          (*handler)(arguments, promise);
        } else if (const auto* sync = std::get_if<modules::SyncHandler>(&method->handler)) {
          auto outcome = (*sync)(arguments);
          if (outcome.ok()) {
            promise.resolve(std::move(outcome).value());
          } else {
            promise.reject(outcome.error());
          }
        } else if (const auto* checked = std::get_if<modules::CheckedPromiseHandler>(&method->handler)) {
          // Only a runtime that skips the synchronous check calls it here.
          auto taken = (*checked)(arguments, promise);
          if (!taken.ok()) promise.reject(taken.error());
        } else {
          std::get<modules::VoidHandler>(method->handler)(arguments);
          promise.resolve(nullptr);
        }
      } catch (const std::exception& fault) {
        promise.reject(std::string(modules::kMethodFailed), fault.what());
      } catch (...) {
        promise.reject(std::string(modules::kMethodFailed), "native method failed");
      }
    };
    ready_call.emplace(ReadyCall{std::move(target), std::move(task), std::move(promise),
                                 frame.message.size() + frame.arguments.size() + frame.binary.size()});
  }

  // The call channel's reader, run by two threads. Both wait for the
  // channel in one epoll set that hands each readiness to one of them (one
  // shot, armed again once that one has read); it reads and handles what
  // came under the reading lock. When the last call read finds its module's
  // queue idle and no other reader running a call, that thread claims the
  // queue, lets go of the lock, arms the channel for the other thread and
  // runs the call itself as the queue's task: the call starts without
  // waiting for a worker to wake, and the channel is read on meanwhile. Any
  // other call is queued.
  // Returns once the runtime has closed the channel; after that nothing of
  // the host is touched.
  void read_calls(int fd, const std::shared_ptr<CallReading>& reading) {
    const BridgeFrameReader::Handlers handlers{
        [&](const BridgeFrame& frame) { handle_call_frame(frame); },
        [&](std::uint64_t id, std::string_view reason, std::string_view message) {
          post_ready_call();
          refuse_message(refuse_frame(id, reason, message));
        },
        [&](std::size_t dropped) { log_garbage("call", dropped); }};
    auto arm = [&] {
      epoll_event watch{};
      watch.events = EPOLLIN | EPOLLONESHOT;
      (void)::epoll_ctl(reading->epoll, EPOLL_CTL_MOD, fd, &watch);
    };
    for (;;) {
      epoll_event event{};
      const int woken = ::epoll_wait(reading->epoll, &event, 1, 100);
      const int wait_error = errno;
      {
        std::unique_lock lock(reading->mutex);
        if (reading->over) return;
        auto end = [&] {
          reading->over = true;
          reading->ended.notify_all();
        };
        kill_if_overdue();
        if (woken < 0 && wait_error != EINTR) return end();
        if (woken <= 0) continue;
        ssize_t got = ::recv(fd, call_buffer.data(), call_buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          return end();  // the runtime closed its end: it has ended
        }
        if (got > 0) feed(call_reader, "call", std::string_view(call_buffer.data(), static_cast<std::size_t>(got)), handlers);
        if (ready_call) {
          ReadyCall call = std::move(*ready_call);
          ready_call.reset();
          // A call may wait for the bundle (an awaited event's answer, a
          // later call): a reader is always left to read what it waits for.
          std::optional<modules::SerialTaskQueue::Claim> claim =
              reading->running + 1 < CallReading::kReaders ? call.target->queue.claim_if_idle() : std::nullopt;
          if (claim) {
            ++reading->running;
            lock.unlock();
            arm();
            claim->run(std::move(call.task));
            claim.reset();
            std::lock_guard done(reading->mutex);
            --reading->running;
            continue;
          }
          post_call(std::move(call));
        }
      }
      arm();
    }
  }

  // As on the call channel, a request the host runs out of memory taking is
  // refused as one that cannot be held; a request is answered once either way.
  void handle_sync_frame(const BridgeFrame& frame) {
    try {
      take_sync_frame(frame);
    } catch (const std::bad_alloc&) {
      refuse_sync(refuse_unheld_frame(frame));
    }
  }

  void take_sync_frame(const BridgeFrame& frame) {
    auto parsed = parse_bridge_request(frame);
    if (!parsed.ok()) return refuse_sync(parsed.error());
    auto request = std::move(parsed).value();
    if (request.kind == BridgeRequestKind::kCall) {
      return answer_sync(make_error(std::string(modules::kBadMessage), "calls do not travel on the synchronous channel"));
    }
    auto live_module = module(request.module);
    if (request.kind == BridgeRequestKind::kDescribe && !live_module.ok() &&
        live_module.error().code == modules::kModuleNotFound) {
      return answer_sync(Json(nullptr));  // NativeModules.Missing is undefined, not an error
    }
    if (!live_module.ok()) return answer_sync(live_module.error());
    auto target = *live_module;

    std::function<void()> task;
    if (request.kind == BridgeRequestKind::kDescribe) {
      task = [sync = sync, target] {
        Json methods = Json::array();
        for (const auto& method : target->definition.methods) methods.push_back(describe_method(method));
        Json constants = Json::object();
        if (target->definition.constants) constants = target->definition.constants();
        sync->answer(Json{{"methods", std::move(methods)}, {"constants", std::move(constants)}});
      };
    } else {
      const Method* method = target->definition.find(request.method);
      if (method == nullptr) return answer_sync(not_found_method(request.module, request.method));
      const bool checked = request.id != 0;
      if (checked ? !method->is_checked_promise() : !method->is_sync()) {
        return answer_sync(make_error(std::string(modules::kMethodNotFound),
                                      request.module + "." + request.method + " is not a " +
                                          (checked ? "checked promise" : "synchronous") + " method"));
      }
      if (auto wrong = check_arity(request, *method)) return answer_sync(*wrong);
      if (checked) {
        // The check runs before the answer; the promise settles on the call
        // channel, where the runtime registered its id before asking.
        Promise promise(settle_call(outbox, request.id));
        task = [sync = sync, target, method, promise, arguments = arguments_of(request)] {
          auto taken = std::get<modules::CheckedPromiseHandler>(method->handler)(arguments, promise);
          sync->answer(taken.ok() ? Result<Json>(Json(nullptr)) : Result<Json>(taken.error()));
        };
      } else {
        task = [sync = sync, target, method, arguments = arguments_of(request)] {
          sync->answer(std::get<modules::SyncHandler>(method->handler)(arguments));
        };
      }
    }
    bool queued = target->queue.post([sync = sync, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& fault) {
        sync->answer(make_error(std::string(modules::kMethodFailed), fault.what()));
      } catch (...) {
        sync->answer(make_error(std::string(modules::kMethodFailed), "native method failed"));
      }
    });
    if (!queued) answer_sync(make_error(std::string(modules::kModuleUnavailable), "native module queue is stopped"));
  }

  void serve_sync(int fd) {
    BridgeFrameReader& reader = sync_reader;
    std::vector<char>& buffer = sync_buffer;
    const BridgeFrameReader::Handlers handlers{
        [&](const BridgeFrame& frame) { handle_sync_frame(frame); },
        [&](std::uint64_t id, std::string_view reason, std::string_view message) {
          refuse_sync(refuse_frame(id, reason, message));
        },
        [&](std::size_t dropped) { log_garbage("synchronous", dropped); }};
    for (;;) {
      if (wait_readable(fd, -1) < 0) return;
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return;
      feed(reader, "synchronous", std::string_view(buffer.data(), static_cast<std::size_t>(got)), handlers);
    }
  }

  // Every frame's own failures are answered where they happen and a read
  // takes no memory of its own; this keeps a reader going past what is left
  // (a refusal that itself found no memory), which would otherwise end the
  // program.
  static void feed(BridgeFrameReader& reader, std::string_view channel, std::string_view bytes,
                   const BridgeFrameReader::Handlers& handlers) {
    try {
      reader.feed(bytes, handlers);
    } catch (const std::exception& fault) {
      log::error(kLogTarget, "bytes from the runtime could not be handled",
                 {{"channel", std::string(channel)}, {"error", fault.what()}});
    }
  }

  static void log_garbage(std::string_view channel, std::size_t dropped) {
    log::warn(kLogTarget, "dropped bytes from the runtime that are not a frame",
              {{"channel", std::string(channel)}, {"bytes", std::to_string(dropped)}});
  }

  void kill_if_overdue() {
    std::lock_guard lock(exit_mutex);
    if (exit_code && runtime_pid > 0 && std::chrono::steady_clock::now() >= exit_deadline) {
      log::warn(kLogTarget, "runtime did not quit in time; killing it");
      ::kill(runtime_pid, SIGKILL);
      exit_deadline = std::chrono::steady_clock::time_point::max();
    }
  }
};

namespace {

void wait_for_queued_calls(const std::map<std::string, std::shared_ptr<LiveModule>, std::less<>>& modules,
                           std::chrono::milliseconds limit) {
  struct Count {
    std::mutex mutex;
    std::condition_variable zero;
    std::size_t left = 0;
  };
  auto count = std::make_shared<Count>();
  count->left = modules.size();
  auto one_done = [count] {
    std::lock_guard lock(count->mutex);
    if (--count->left == 0) count->zero.notify_all();
  };
  // Each queue runs in order, so its marker runs after every call it holds;
  // a queue with no memory for its marker is not waited for.
  for (const auto& [name, module] : modules) {
    bool posted = false;
    try {
      posted = module->queue.post(one_done);
    } catch (const std::bad_alloc&) {
    }
    if (!posted) one_done();
  }
  std::unique_lock lock(count->mutex);
  if (!count->zero.wait_for(lock, limit, [&] { return count->left == 0; })) {
    log::warn(kLogTarget, "native calls still running after the runtime ended; not waiting for them");
  }
}

}  // namespace

Result<std::filesystem::path> find_node_program() {
  if (const char* chosen = std::getenv("VANTORIX_NODE"); chosen != nullptr && *chosen != '\0') {
    std::filesystem::path path(chosen);
    if (::access(path.c_str(), X_OK) == 0) return path;
    return make_error("runtime_not_found", "VANTORIX_NODE names no runnable program: " + path.string());
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view name : {"node", "nodejs"}) {
    std::string_view rest = folders;
      while (!rest.empty()) {
      auto colon = rest.find(':');
      auto folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (folder.empty()) continue;
      auto candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return make_error("runtime_not_found", "no Node.js program (node) on PATH");
}

ModuleHost::ModuleHost(const modules::ModuleRegistry& registry) : impl_(std::make_unique<Impl>()) {
  impl_->registrations = registry.modules();
  std::vector<modules::ViewComponent> components;
  for (const auto& component : registry.view_components()) {
    if (component.handlers.initialize || component.handlers.create_props) components.push_back(component);
  }
  if (!components.empty()) {
    impl_->views = std::make_unique<ViewHost>(
        std::move(components), [outbox = impl_->outbox](std::int64_t tag, std::string_view event, const Json& payload) {
          outbox->post(view_event_frame(tag, event, payload));
        });
  }
}

ModuleHost::~ModuleHost() = default;

std::shared_ptr<modules::EventEmitter> ModuleHost::events() const { return impl_->host_events; }

bool emit_awaited_event(modules::EventEmitter& emitter, std::string_view event, Json payload) {
  if (auto* events = dynamic_cast<ModuleEvents*>(&emitter)) return events->emit_awaited(event, std::move(payload));
  emitter.emit(event, std::move(payload));
  return true;
}

void ModuleHost::request_exit(int exit_code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (impl_->exit_code) return;
    impl_->exit_code = exit_code;
    impl_->exit_deadline = std::chrono::steady_clock::now() + impl_->exit_grace;
  }
  impl_->outbox->post(quit_frame(exit_code));
}

Result<int> ModuleHost::run(const RuntimeOptions& options) {
  auto& impl = *impl_;
  if (impl.ran) return make_error("runtime_start_failed", "the module host runs one runtime");
  impl.ran = true;
  {
    Fd bundle(::open(options.bundle.c_str(), O_RDONLY | O_CLOEXEC));
    if (bundle.get() < 0) {
      return make_error("bundle_unreadable",
                        "cannot read the JavaScript bundle " + options.bundle.string() + ": " + std::strerror(errno));
    }
  }
  if (::access(options.bridge.c_str(), R_OK) != 0) {
    return make_error("runtime_start_failed", "cannot read the bridge script " + options.bridge.string());
  }

  int call_pair[2];
  int sync_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, call_pair) != 0) {
    return make_error("runtime_start_failed", std::string("socketpair: ") + std::strerror(errno));
  }
  Fd call_host(call_pair[0]);
  Fd call_child(call_pair[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync_pair) != 0) {
    return make_error("runtime_start_failed", std::string("socketpair: ") + std::strerror(errno));
  }
  Fd sync_host(sync_pair[0]);
  // Above the child's target numbers, so dup2 always makes a fresh, inheritable copy.
  Fd call_child_high(::fcntl(call_child.get(), F_DUPFD_CLOEXEC, 10));
  Fd sync_child_high(::fcntl(sync_pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(sync_pair[1]);
  call_child.reset();
  if (call_child_high.get() < 0 || sync_child_high.get() < 0) {
    return make_error("runtime_start_failed", std::string("fcntl: ") + std::strerror(errno));
  }

  std::vector<std::string> argument_texts{options.node.string(), options.bridge.string(), options.bundle.string()};
  if (!options.root_component.empty()) argument_texts.push_back(options.root_component);
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [key, value] : options.environment) environment[key] = value;
  std::vector<std::string> environment_texts;
  for (const auto& [key, value] : environment) environment_texts.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, call_child_high.get(), kCallChannelFd);
  posix_spawn_file_actions_adddup2(&actions, sync_child_high.get(), kSyncChannelFd);
  // The runtime starts with the default signal mask whatever the host blocks.
  const ChildSpawnAttributes attributes;
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, options.node.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  call_child_high.reset();
  sync_child_high.reset();
  if (spawned != 0) {
    return make_error("runtime_start_failed",
                      "cannot start " + options.node.string() + ": " + std::strerror(spawned));
  }
  {
    std::lock_guard lock(impl.exit_mutex);
    impl.runtime_pid = pid;
    impl.exit_grace = options.exit_grace;
    if (impl.exit_code) impl.exit_deadline = std::chrono::steady_clock::now() + options.exit_grace;
  }
  // Room in the kernel for a large answer, so it goes in one write instead
  // of a write per read of the runtime; the system caps it.
  const int send_buffer = 4 * 1024 * 1024;
  (void)::setsockopt(call_host.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  impl.outbox->attach(call_host.get());
  impl.sync->attach(sync_host.get());
  {
    // An exit asked for before the runtime existed is passed on now.
    std::lock_guard lock(impl.exit_mutex);
    if (impl.exit_code) impl.outbox->post(quit_frame(*impl.exit_code));
  }
  std::thread sync_reader([&impl, fd = sync_host.get()] { impl.serve_sync(fd); });

  {
    // The readers are left to end on their own: one may be running a call
    // that outlasts the runtime, as a queue's worker would.
    const auto reading = impl.reading;
    const int fd = call_host.get();
    reading->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLONESHOT;
    if (reading->epoll < 0 || ::epoll_ctl(reading->epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
      log::error(kLogTarget, "cannot watch the call channel", {{"error", std::strerror(errno)}});
      reading->over = true;
    }
    for (int reader = 0; reader < 2 && !reading->over; ++reader) {
      std::thread([&impl, reading, fd] { impl.read_calls(fd, reading); }).detach();
    }
    std::unique_lock lock(reading->mutex);
    reading->ended.wait(lock, [&] { return reading->over; });
  }

  // The runtime may still be quitting; give it its grace, then kill it.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    {
      std::lock_guard lock(impl.exit_mutex);
      if (!impl.exit_code) {
        impl.exit_code = 0;
        impl.exit_deadline = std::chrono::steady_clock::now() + impl.exit_grace;
      }
    }
    impl.kill_if_overdue();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl.outbox->detach();
  impl.sync->detach();
  ::shutdown(sync_host.get(), SHUT_RDWR);
  sync_reader.join();
  {
    std::lock_guard lock(impl.exit_mutex);
    impl.runtime_pid = -1;
  }
  std::map<std::string, std::shared_ptr<LiveModule>, std::less<>> ending;
  {
    std::lock_guard lock(impl.modules_mutex);
    ending.swap(impl.live);
  }
  // Calls the runtime sent before it ended have run when run() returns, so
  // whoever ran the bundle sees what they did; a call stuck past the exit
  // grace is left to finish on its queue.
  wait_for_queued_calls(ending, impl.exit_grace);
  // Views go before the modules: their components may still call into them.
  if (impl.views) impl.views->destroy_all();
  ending.clear();

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace vx::platform
