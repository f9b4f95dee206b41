// "AppUpdaterDecision" (the decision, synchronously) and "AppUpdaterDownload"
// (installer downloads on two process-wide queues, a table of the module's
// tasks, progress events), and the package provider of the file manager,
// which also declares the two updater modules as attributed modules.

#include <exception>
#include <memory>
#include <stdexcept>

#include "common/ffi.h"
#include "files/app_updater_ffi.h"
#include "files/file_manager_module.h"
#include "files/internal/module_support.h"
#include "modules/bounded_executor.h"

namespace vx::files {
namespace {

using internal::DownloadProgressEvent;
using internal::TaskTable;
using modules::Arguments;
using modules::BoundedExecutor;
using modules::Json;
using modules::Method;
using modules::Promise;

// Stands in when the native decision yields no text, so decide still answers a JSON document with
// an "error" member.
constexpr std::string_view kDecisionFailed = R"({"error":"decision failed"})";
constexpr std::string_view kBusy = "AU_E_BUSY";
constexpr std::string_view kExecutor = "AU_E_EXECUTOR";
constexpr std::string_view kTaskClosing = "AU_E_TASK_CLOSING";
constexpr std::string_view kTaskRunning = "AU_E_TASK_RUNNING";
constexpr std::string_view kTaskUnknown = "AU_E_TASK_UNKNOWN";
constexpr std::string_view kUnknown = "AU_E_UNKNOWN";
constexpr std::string_view kNoAnswer = "updater native call returned no answer";
constexpr std::string_view kErrorWithoutText = "updater native call failed without a message";
constexpr std::string_view kMissingId = "updater native call returned no task id";

using TaskQueues = internal::DownloadTaskQueues<struct UpdaterTasks>;

// The task table and the registration guard are both built from these calls, so they cancel and
// release through the same functions and count against the same slots.
internal::NativeTaskCalls native_tasks() {
  return {app_updater_download_cancel, app_updater_download_release, &internal::updater_task_slots()};
}

// The quoted text after the first `"name":` of a native answer, read without
// interpreting escapes; empty when there is none or it is empty.
std::optional<std::string> quoted_after(std::string_view answer, std::string_view name) {
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on "literal" + std::string.
  std::string key;
  // The three extra characters are the two quotes and the colon: "id" becomes the five characters
  // `"id":`.
  key.reserve(name.size() + 3);
  key.push_back('"');
  key.append(name);
  key.append("\":");
  // The colon must follow the closing quote directly. In {"id":"7"} the key is found at 1 and is 5
  // long, so the opening quote is at 6, the closing one at 8, and the text between them is 7.
  const auto at = answer.find(key);
  // A missing name gives no value, while a name without readable text gives an empty string;
  // extract_task_id relies on the difference to treat an "error" without text as a failure.
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = answer.find('"', at + key.size());
  if (open == std::string_view::npos) return std::string();
  const auto close = answer.find('"', open + 1);
  if (close == std::string_view::npos) return std::string();
  return std::string(answer.substr(open + 1, close - open - 1));
}

// Looks for "error" before "id", so an answer that has both counts as a failure. What it throws is
// caught in the creation job, where the message becomes the rejection text.
std::string extract_task_id(std::string_view answer) {
  if (auto error = quoted_after(answer, "error")) {
    throw std::runtime_error(error->empty() ? std::string(kErrorWithoutText) : *error);
  }
  auto id = quoted_after(answer, "id");
  if (!id || id->empty()) throw std::runtime_error(std::string(kMissingId));
  return *id;
}

using Settle = std::function<void(const std::string&)>;

// What every job of the module holds: the lifetime (as a progress module),
// the module's task table and the way to the bundle's thread.
class UpdaterState final : public internal::DownloadProgressModule {
 public:
  explicit UpdaterState(std::shared_ptr<modules::EventEmitter> events)
      : tasks(std::make_shared<TaskTable>(native_tasks())), events_(std::move(events)) {}

  // The first argument is ignored and the event's first member stays empty: listeners tell
  // downloads apart by the task id.
  void emitDownloadProgress(const std::string&, std::uint64_t downloaded, std::uint64_t total,
                            const std::string& task_id) override {
    internal::queue_download_progress_event(lifetime, dispatch_to_js(), DownloadProgressEvent{{}, downloaded, total, task_id});
  }

  // Calls `settle` while the module lives; whether it did.
  bool settle(const Settle& settle, const std::string& text) {
    // The lambda writes this local by reference and it is read right after the call. It stays
    // false when the lifetime has ended or there is no callback.
    bool delivered = false;
    lifetime->deliver_if_alive([&] {
      if (!settle) return;
      settle(text);
      delivered = true;
    });
    return delivered;
  }

  // Shared rather than owned, because the registration guard takes its own reference to the table.
  const std::shared_ptr<TaskTable> tasks;

 private:
  // The returned scheduler copies the emitter and thread pointers instead of capturing this, so a
  // posted job does not depend on this object still existing.
  internal::ProgressScheduler dispatch_to_js() {
    return [events = events_, thread = thread_](internal::ProgressJob job) {
      thread->post([events, job = std::move(job)] {
        job([&events](const DownloadProgressEvent& event) {
          if (!events) return;
          Json payload = Json::object();
          payload["taskId"] = event.task_id;
          // Counts travel as doubles, which hold whole numbers exactly up to 2^53.
          payload["downloaded"] = static_cast<double>(event.downloaded);
          payload["total"] = static_cast<double>(event.total);
          events->emit(kUpdaterProgressEvent, std::move(payload));
        });
      });
    };
  }

  std::shared_ptr<modules::EventEmitter> events_;
  std::shared_ptr<internal::BundleThread> thread_ = std::make_shared<internal::BundleThread>();
};

// The module's host: torn down (lifetime invalidated, tasks cancelled and
// released) when the module goes; jobs keep the state they hold.
class DownloadTaskHost {
 public:
  explicit DownloadTaskHost(std::shared_ptr<modules::EventEmitter> events)
      : state_(std::make_shared<UpdaterState>(std::move(events))) {}
  // The lifetime ends before the cancellation, so a run that stops because of it no longer settles
  // its promise into a module being torn down.
  ~DownloadTaskHost() {
    state_->lifetime->invalidate();
    state_->tasks->cancel_all();
  }
  // A copy would share the state, and destroying either one would end the lifetime and cancel the
  // tasks of the other.
  DownloadTaskHost(const DownloadTaskHost&) = delete;
  DownloadTaskHost& operator=(const DownloadTaskHost&) = delete;

  // Queues a job that creates the native task, registers it and resolves with its id. The transfer
  // itself starts with a later runDownload for that id.
  void createDownload(std::string url, std::string destination, std::string options, Settle resolve, Settle reject) {
    try {
      // The job holds the state, not the host, so it may outlive the host. The callbacks are
      // copied, not moved, because the code after the job still needs them when submission fails.
      auto job = [state = state_, url = std::move(url), destination = std::move(destination),
                  options = std::move(options), resolve, reject] {
        try {
          if (state->tasks->closing()) return;  // the module is going: nothing would be delivered
          // An empty options text is passed as null, which the native side takes as no options.
          OwnedNativeString answer(app_updater_download_create(url.c_str(), destination.c_str(),
                                                               options.empty() ? nullptr : options.c_str()));
          if (!answer.has_value()) throw std::runtime_error(std::string(kNoAnswer));
          const std::string id = extract_task_id(answer.view());
          // Made before the task is added, so that a refusal or an exception leaves through the
          // guard with no entry set and no delivery recorded.
          internal::TaskRegistrationGuard guard(id, state->tasks, native_tasks());
          std::shared_ptr<TaskTable::Entry> entry;
          switch (state->tasks->add(id, {}, entry)) {
            case TaskTable::AddCode::kBusy: state->settle(reject, std::string(kBusy)); return;
            case TaskTable::AddCode::kClosing: state->settle(reject, std::string(kTaskClosing)); return;
            case TaskTable::AddCode::kRegistered: break;
          }
          guard.entry = entry;
          // Records whether the id reached the caller. If the module went away in the meantime
          // this is false, and nobody holds the id to run or release the task.
          guard.delivered = state->settle(resolve, id);
        } catch (const std::exception& fault) {
          state->settle(reject, fault.what());
        } catch (...) {
          state->settle(reject, std::string(kUnknown));
        }
      };
      // A refused job never runs, so the promise has to be rejected here or it would stay pending.
      if (!TaskQueues::create().trySubmit(std::move(job))) state_->settle(reject, std::string(kBusy));
    } catch (const std::exception& fault) {
      state_->settle(reject, fault.what());
    } catch (...) {
      // Reached when building or submitting the job throws something other than a std::exception;
      // the same case inside the job reports AU_E_UNKNOWN.
      state_->settle(reject, std::string(kExecutor));
    }
  }

  // Admission happens on the calling thread, before queueing, so a second call for an id whose run
  // is still waiting can be refused. Once admitted, every way out must call finish, or the entry
  // would stay marked as running.
  void runDownload(const std::string& id, Settle resolve, Settle reject) {
    std::shared_ptr<TaskTable::Entry> entry;
    switch (state_->tasks->begin_run(id, entry)) {
      case TaskTable::RunCode::kUnknown: state_->settle(reject, std::string(kTaskUnknown)); return;
      case TaskTable::RunCode::kRunning: state_->settle(reject, std::string(kTaskRunning)); return;
      case TaskTable::RunCode::kAdmitted: break;
    }
    try {
      auto job = [state = state_, entry, id, resolve, reject] {
        try {
          // The context lives on the job's stack and holds a bare pointer to the state. Both last
          // through the native call, which returns once the run has its outcome; the job's own
          // reference keeps the state alive.
          internal::ProgressCallbackContext context{state.get(), {}, state->lifetime, id};
          OwnedNativeString answer(app_updater_download_run(id.c_str(), internal::on_native_download_progress, &context));
          // Finished before the promise settles, so a caller that reacts at once does not find the
          // task still running.
          state->tasks->finish(entry);
          if (!answer.has_value()) {
            state->settle(reject, std::string(kNoAnswer));
          } else {
            // The outcome document is passed on unread: {"status":"failed",...} and
            // {"status":"cancelled"} also resolve, and callers must look at the status.
            state->settle(resolve, answer.str());
          }
        } catch (const std::exception& fault) {
          state->tasks->finish(entry);
          state->settle(reject, fault.what());
        } catch (...) {
          state->tasks->finish(entry);
          state->settle(reject, std::string(kUnknown));
        }
      };
      if (!TaskQueues::run().trySubmit(std::move(job))) {
        // The job that would have finished the entry was not accepted, so the admission is undone
        // here.
        state_->tasks->finish(entry);
        state_->settle(reject, std::string(kBusy));
      }
    } catch (const std::exception& fault) {
      state_->tasks->finish(entry);
      state_->settle(reject, fault.what());
    } catch (...) {
      state_->tasks->finish(entry);
      state_->settle(reject, std::string(kExecutor));
    }
  }

  void cancelDownload(const std::string& id) { (void)state_->tasks->cancel(id); }

  // Goes straight to the native call, so the table is asked first: an id this module did not
  // register is ignored.
  void discardDownload(const std::string& id) {
    if (state_->tasks->contains(id)) app_updater_download_discard(id.c_str());
  }

  // When the table does not release the task, it is cancelled instead.
  void releaseDownload(const std::string& id) {
    if (!state_->tasks->release(id)) (void)state_->tasks->cancel(id);
  }

 private:
  std::shared_ptr<UpdaterState> state_;
};

// The promise is captured by value, since it is settled from a queue's job after the module method
// has returned.
Settle resolver(const Promise& promise) {
  return [promise](const std::string& text) { promise.resolve(text); };
}
// The code is the same for every rejection; texts such as AU_E_BUSY arrive as the message, and
// callers have to compare that.
Settle rejecter(const Promise& promise) {
  return [promise](const std::string& text) { promise.reject(std::string(modules::kUnspecified), text); };
}

// Both are constructed during static initialization from a name and a factory; the package
// provider below does not list them.
modules::AttributedModule decision_module(std::string(kUpdaterDecisionModuleName), make_updater_decision_module);
modules::AttributedModule download_module(std::string(kUpdaterDownloadModuleName), make_updater_download_module);

}  // namespace

modules::ModuleDefinition make_updater_decision_module(const modules::ModuleContext&) {
  modules::ModuleDefinition definition;
  definition.name = std::string(kUpdaterDecisionModuleName);
  // An input that is not a text (none at all, null, a number) reaches the
  // native side as no text, which answers its own error document: the call
  // never throws.
  definition.methods.push_back(Method::sync("decide", std::nullopt, [](const Arguments& a) -> Result<Json> {
    // The copy keeps the characters alive for the native call. An empty string still goes over as
    // text, not as null.
    const std::optional<std::string> input =
        a.at(0).is_string() ? std::optional<std::string>(a.at(0).get<std::string>()) : std::nullopt;
    OwnedNativeString answer(app_updater_decide(input ? input->c_str() : nullptr));
    return Json(answer.has_value() ? answer.str() : std::string(kDecisionFailed));
  }));
  return definition;
}

modules::ModuleDefinition make_updater_download_module(const modules::ModuleContext& context) {
  // The five download methods share this host through their captures. It is destroyed, and its
  // tasks are cancelled, when the last of those captures goes.
  auto host = std::make_shared<DownloadTaskHost>(context.events);
  modules::ModuleDefinition definition;
  definition.name = std::string(kUpdaterDownloadModuleName);
  // addListener and removeListeners do nothing: progress is emitted without regard to
  // subscriptions.
  definition.methods = {
      Method::promise("createDownload", std::nullopt,
                      [host](const Arguments& a, Promise promise) {
                        host->createDownload(a.text_or_empty(0), a.text_or_empty(1), a.text_or_empty(2),
                                             resolver(promise), rejecter(promise));
                      }),
      Method::promise("runDownload", std::nullopt,
                      [host](const Arguments& a, Promise promise) {
                        host->runDownload(a.text_or_empty(0), resolver(promise), rejecter(promise));
                      }),
      Method::fire("cancelDownload", std::nullopt, [host](const Arguments& a) { host->cancelDownload(a.text_or_empty(0)); }),
      Method::fire("discardDownload", std::nullopt,
                   [host](const Arguments& a) { host->discardDownload(a.text_or_empty(0)); }),
      Method::fire("releaseDownload", std::nullopt,
                   [host](const Arguments& a) { host->releaseDownload(a.text_or_empty(0)); }),
      Method::fire("addListener", std::nullopt, [](const Arguments&) {}),
      Method::fire("removeListeners", std::nullopt, [](const Arguments&) {}),
  };
  return definition;
}

modules::PackageProvider file_manager_package_provider() {
  return [](modules::PackageBuilder& builder) {
    // Hands over the factory, not a module, so nothing is built at this point.
    builder.add_module(std::string(kFileManagerModuleName), make_file_manager_module);
  };
}

}  // namespace vx::files
