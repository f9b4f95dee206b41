// "FileManagerCxx": checks and converts the bundle's arguments on the
// module's thread (a bad one throws at the call), runs the native entry on a
// process-wide worker queue and settles the promise with the converted
// result. Downloads report progress as events while the module lives.

#include "files/file_manager_module.h"

#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "common/envelope_reader.h"
#include "common/ffi.h"
#include "files/base_folders.h"
#include "files/file_manager_ffi.h"
#include "files/internal/file_manager.h"
#include "files/internal/module_support.h"
#include "modules/bounded_executor.h"

namespace vx::files {
namespace {

using internal::DownloadProgressEvent;
using internal::ProgressCallbackContext;
using internal::TaskTable;
using modules::Arguments;
using modules::BoundedExecutor;
using modules::Json;
using modules::Method;
using modules::Promise;

// The FM_E_ codes reach the bundle as text: a rejection here leaves its first argument empty and
// carries the code as its message, so changing a spelling changes what callers see. The
// ArrayBuffer code is the exception, as it is joined to the argument's name.
constexpr std::string_view kBusy = "FM_E_BUSY";
constexpr std::string_view kArrayBufferCode = "FM_E_ABUF";
constexpr std::string_view kTaskClosing = "FM_E_TASK_CLOSING";
constexpr std::string_view kTaskRunning = "FM_E_TASK_RUNNING";
constexpr std::string_view kTaskUnknown = "FM_E_TASK_UNKNOWN";
// to_result passes this view's data() on as a plain C string, so it has to stay a whole
// NUL-terminated literal and not become a slice of a longer text.
constexpr std::string_view kOperationFailed = "File manager operation failed";
constexpr std::string_view kUnknownError = "Unknown file manager error";
constexpr std::string_view kExecutorUnavailable = "FileManager: executor unavailable";
constexpr std::string_view kNullResult = "File manager native call returned no result";

// The process-wide worker queues, created on first use and shared by every
// instance of the module.
BoundedExecutor& file_queue() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. If building it throws, the next call tries again, which is why run_async calls the
  // queue's getter inside its try block.
  static BoundedExecutor queue(2, 128);
  return queue;
}
BoundedExecutor& long_queue() {
  // downloadFile has this queue to itself, 16 deep, so a slow transfer does not hold a worker that
  // the short file methods are waiting for. The task methods use TaskQueues instead.
  static BoundedExecutor queue(2, 16);
  return queue;
}
using TaskQueues = internal::DownloadTaskQueues<struct FileManagerTasks>;

// The table of each module and the registration guard in createDownloadTask are both built from
// this same set, so they cancel and release through the same entries and count against the same
// slots.
internal::NativeTaskCalls native_tasks() {
  return {file_manager_cancel_download_task, file_manager_release_download_task, &internal::file_manager_task_slots()};
}

// ---- argument checks (the module's thread; a failure throws at the call) ----

Error argument_error(std::string message) { return make_error("", std::move(message)); }

// The failure is returned, not thrown here: VX_ASSIGN_OR_RETURN hands it up to the method, whose
// error status becomes the throw at the call. A number given as the path yields "path: expected
// string".
Result<std::string> required_string(const Arguments& a, std::size_t index, std::string_view name) {
  if (!a.at(index).is_string()) return argument_error(std::string(name) + ": expected string");
  return a.at(index).get<std::string>();
}

// This checks the type and nothing more. An empty string passes and counts as no base later, in
// base_folder; an unknown name passes too and rejects the promise on the worker instead of
// throwing at the call.
Result<std::optional<std::string>> optional_base_dir(const Arguments& a, std::size_t index) {
  if (a.is_null(index)) return std::optional<std::string>();
  if (!a.at(index).is_string()) return argument_error("baseDir: expected string or null");
  return std::optional<std::string>(a.at(index).get<std::string>());
}

Result<bool> required_bool(const Arguments& a, std::size_t index, std::string_view name) {
  if (!a.at(index).is_boolean()) return argument_error(std::string(name) + ": expected boolean");
  return a.at(index).get<bool>();
}

// The value stays a double because the handle entries take doubles. 3.0 passes and 3.5 fails,
// since its floor is 3. The sign and the size are not looked at, so -1 passes as well.
Result<double> required_integer(const Arguments& a, std::size_t index, std::string_view name) {
  if (!a.at(index).is_number()) return argument_error(std::string(name) + ": expected number");
  const double value = a.at(index).get<double>();
  // This has to come before the floor test: the floor of infinity is infinity, so an infinite
  // value would otherwise count as an integer.
  if (!std::isfinite(value)) return argument_error(std::string(name) + ": not a finite number");
  if (std::floor(value) != value) return argument_error(std::string(name) + ": must be an integer");
  return value;
}

// There are two kinds of failure. For an argument named "content", an object or a callback that is
// not a buffer gives "content:FM_E_ABUF", while a string, number or null gives "content: expected
// ArrayBuffer".
Result<std::vector<std::uint8_t>> required_array_buffer(const Arguments& a, std::size_t index, std::string_view name) {
  const Json& value = a.at(index);
  if (value.is_binary()) return a.take_array_buffer(index);
  // An object the channel could not carry (a cyclic one) is still an object.
  const bool object = a.holds_object(index) || a.callback(index).ok();
  if (!object) return argument_error(std::string(name) + ": expected ArrayBuffer");
  return argument_error(std::string(name) + ":" + std::string(kArrayBufferCode));
}

// {"headers":{...}} with the string headers of the third argument, and its
// numeric "timeoutMs" written as a floating-point number. The bundle's side
// sends the argument as the members the two methods read out of it: a read
// that threw there (a getter's error) is the call's error, after the
// checks of the first two arguments, where the reading comes.
Result<std::string> download_options(const Arguments& a) {
  // A recorded fault counts only while the third argument is an object; in other cases the options
  // are built from whatever is there, down to an empty set of headers.
  if (const Error* fault = a.fault(2); fault != nullptr && a.holds_object(2)) return argument_error(fault->message);
  Json options = Json::object();
  // The member is written even when no headers were given, so a call without options yields
  // {"headers":{}}. Given {"headers":{"A":"b","N":1},"timeoutMs":5000}, the text is
  // {"headers":{"A":"b"},"timeoutMs":5000.0}: the numeric header is dropped without an error.
  options["headers"] = Json::object();
  if (a.size() >= 3 && a.at(2).is_object()) {
    const Json& given = a.at(2);
    if (auto headers = given.find("headers"); headers != given.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) options["headers"][name] = value;
      }
    }
    if (auto timeout = given.find("timeoutMs"); timeout != given.end() && timeout->is_number()) {
      // Reading it as a double makes dump write 5000.0 even when the number arrived as the integer
      // 5000.
      options["timeoutMs"] = timeout->get<double>();
    }
  }
  // With the replace handler, bytes that are not valid UTF-8 in a header become the replacement
  // character; the default handler would make dump throw.
  return options.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing or non-string id is not an error: the download runs with an empty id. It is read while
// the call is still on the module's thread, because the queued work keeps copies of values and not
// the arguments.
std::string progress_id(const Arguments& a) {
  if (a.size() < 3 || !a.at(2).is_object()) return {};
  auto id = a.at(2).find("progressId");
  return id != a.at(2).end() && id->is_string() ? id->get<std::string>() : std::string();
}

// ---- native results (worker threads) ----

FfiResult to_result(char* text) {
  // Null is the entry's last resort, when not even a failure envelope could be made, so a fixed
  // text stands in for the error.
  if (text == nullptr) return FfiResult{false, "", std::string(kNullResult)};
  // The text gets its owner before it is parsed, so it is released on return and also when parsing
  // throws. The caller must not free or read the pointer again.
  OwnedNativeString owned(text);
  return parseFfiResultJson(owned.view(), kOperationFailed.data());
}

// The entry is a template argument so that each instance is a plain function returning FfiResult.
// That lets the table in path_methods hold these beside text_file_result, where a capturing lambda
// would not fit the function pointer.
template <char* (*Entry)(const char*, const char*)>
FfiResult via_envelope(const char* path, const char* base_dir) {
  return to_result(Entry(path, base_dir));
}

// readTextFile's text as it was read: its envelope would write the whole
// file out once more and read it back. A failure still goes through the
// envelope, so its text is the entry's own.
FfiResult text_file_result(const char* path, const char* base_dir) {
  // The internal reader is called directly here and not through a C entry, so the interface's
  // promise that no fault escapes does not cover it. The catch restores that by answering with a
  // failure envelope of its own.
  try {
    auto text = internal::read_text_file(path, base_dir);
    if (text.ok()) return FfiResult{true, std::move(text).value(), ""};
    return to_result(internal::answer(text.error()));
  } catch (...) {
    return to_result(json_envelope_error(internal::kFaultText));
  }
}

void reject_with(const Promise& promise, std::string_view text) {
  // An empty error text is replaced, so a rejection made through here carries a message that can
  // be shown.
  promise.reject("", text.empty() ? std::string(kOperationFailed) : std::string(text));
}

// The value makers.
enum class Maker { kUndefined, kString, kBoolean, kNumber, kJson };

// The result is taken by value so that a large text, such as a whole file read as a string, can be
// moved into the promise. The maker is looked at after the error check, so a failed result rejects
// in the same way for each kind.
void settle(const Promise& promise, FfiResult result, Maker maker) {
  if (!result.ok) return reject_with(promise, result.error);
  switch (maker) {
    case Maker::kUndefined: promise.resolve(modules::undefined()); return;
    case Maker::kString: promise.resolve(Json(std::move(result.value))); return;
    // The envelope's value arrives as text, and nothing but the exact text "true" counts as true;
    // any other successful value resolves false.
    case Maker::kBoolean: promise.resolve(Json(result.value == "true")); return;
    case Maker::kNumber: promise.resolve(Json(internal::bundle_number_value(result.value))); return;
    case Maker::kJson: {
      // The native call can succeed and its value still fail to convert. The promise then rejects
      // with the conversion's own message.
      auto value = internal::bundle_json_value(result.value);
      if (!value.ok()) return reject_with(promise, value.error().message);
      promise.resolve(std::move(value).value());
      return;
    }
  }
}

// A byte result: its error rejects, no data resolves null, bytes become a
// new ArrayBuffer; the native buffer and text are released on every path.
void settle_bytes(const Promise& promise, FileBytesResult result) {
  // Both native allocations get owners before the vector below allocates, the first step likely to
  // throw. The comparison with null further down still works, as it looks at the raw pointer and
  // the text lives until this function returns.
  OwnedNativeString error(result.error);
  // Held, so a copy that runs out of memory releases it too.
  ApiClientBuffer buffer(NativeByteBuffer{result.data, static_cast<std::size_t>(result.length),
                                          static_cast<std::size_t>(result.capacity)});
  std::vector<std::uint8_t> bytes;
  const bool failed = result.error != nullptr;
  // Data may be a non-null placeholder when there are no bytes, so the length decides. An empty
  // file leaves the vector empty and resolves an empty ArrayBuffer, while a handle read with
  // nothing left has end_of_data set and resolves null.
  if (!failed && !result.end_of_data && result.data != nullptr && result.length != 0) {
    bytes.assign(result.data, result.data + result.length);
  }
  // The bytes are copied by now, so the native buffer goes back before the promise is settled and
  // is not held any longer than the copy needed.
  buffer.reset();
  if (failed) return reject_with(promise, error.view());
  if (result.end_of_data) {
    promise.resolve(nullptr);
    return;
  }
  promise.resolve(modules::array_buffer(std::move(bytes)));
}

using Work = std::function<void(const Promise&)>;

// The dispatch of a queued method: a full or stopping queue rejects at once;
// the work runs on the queue and settles the promise itself.
void run_async(const Promise& promise, Work work, BoundedExecutor& (*queue_of)()) {
  // The outer try covers building the job, creating the queue on first use and handing the job
  // over. The inner one covers the work itself, which runs later on another thread, where the
  // outer handlers can no longer catch anything.
  try {
    // The job keeps its own copy of the promise, since the reference passed in need not outlive
    // this call. The copy also leaves the original usable below for a rejection after the job has
    // been moved away.
    auto job = [work = std::move(work), promise] {
      try {
        work(promise);
      } catch (const std::exception& fault) {
        promise.reject("", fault.what());
      } catch (...) {
        promise.reject("", std::string(kUnknownError));
      }
    };
    if (!queue_of().trySubmit(std::move(job))) promise.reject("", std::string(kBusy));
  } catch (const std::exception& fault) {
    promise.reject("", fault.what());
  } catch (...) {
    promise.reject("", std::string(kExecutorUnavailable));
  }
}

// Resolves the named base folder on the worker; none for an absent or empty
// name. Its failure rejects with its text whole: a name is compared and shown
// with its length, so "AppData\0x" is an unknown name, not "AppData".
Result<std::optional<std::string>> base_folder(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::optional<std::string>();
  // A failed lookup returns from here with its error, so the file entry is not called with a
  // missing base in place of the one that was asked for.
  VX_ASSIGN_OR_RETURN(std::filesystem::path folder, resolveBaseDirectory(*name));
  return std::optional<std::string>(folder.string());
}

// The pointer is borrowed from the string inside the optional, so callers keep the resolved folder
// in a local until the native entry returns. No folder becomes null, which the entries read as no
// base.
const char* c_text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The table is shared because queued downloads may still use it after the module is gone. The
// module itself is reached from those jobs by raw pointer, which is good only as long as its
// lifetime object is.
class FileManagerModule final : public internal::DownloadProgressModule {
 public:
  explicit FileManagerModule(std::shared_ptr<modules::EventEmitter> events)
      : events_(std::move(events)), tasks_(std::make_shared<TaskTable>(native_tasks())) {}
  ~FileManagerModule() override {
    // The lifetime ends first, so that progress from a transfer still winding down finds it
    // invalid before the tasks are cancelled, instead of reaching a module that is being
    // destroyed.
    lifetime->invalidate();
    tasks_->cancel_all();
  }

  void emitDownloadProgress(const std::string& path, std::uint64_t downloaded, std::uint64_t total,
                            const std::string& task_id) override {
    // The scheduler copies the emitter and the thread rather than capturing this, so a job that is
    // already posted does not depend on the module's members. Progress arrives on the transfer's
    // thread, and posting moves the emit to the bundle's thread.
    auto scheduler = [events = events_, thread = thread_](internal::ProgressJob job) {
      thread->post([events, job = std::move(job)] {
        job([&events](const DownloadProgressEvent& event) {
          if (!events) return;
          Json payload = Json::object();
          payload["taskId"] = event.task_id;
          payload["path"] = event.path;
          // The counts go out as doubles, which hold whole numbers exactly up to 2^53. A total of
          // 0 means that the size was not declared.
          payload["downloaded"] = static_cast<double>(event.downloaded);
          payload["total"] = static_cast<double>(event.total);
          events->emit(kFileManagerProgressEvent, std::move(payload));
        });
      });
    };
    internal::queue_download_progress_event(lifetime, scheduler, DownloadProgressEvent{path, downloaded, total, task_id});
  }

  const std::shared_ptr<TaskTable>& tasks() const { return tasks_; }

 private:
  std::shared_ptr<modules::EventEmitter> events_;
  std::shared_ptr<internal::BundleThread> thread_ = std::make_shared<internal::BundleThread>();
  std::shared_ptr<TaskTable> tasks_;
};

// A queued method on the 128-deep queue, its native entry called with the
// resolved base folders.
Method file_method(std::string name, std::function<Result<Work>(const Arguments&)> prepare) {
  // The prepare step runs on the calling thread, and its error is returned before anything is
  // queued, so a bad argument throws. Once the arguments are good the status is ok, and later
  // failures, a full queue included, arrive through the promise.
  return Method::checked_promise(std::move(name), [prepare = std::move(prepare)](const Arguments& a, Promise promise) -> Status {
    VX_ASSIGN_OR_RETURN(Work work, prepare(a));
    run_async(promise, std::move(work), file_queue);
    return ok_status();
  });
}

// A native call that may fail before it is made (a base folder that cannot be
// resolved): that failure rejects with its text.
Work envelope_work(std::function<Result<char*>()> call, Maker maker) {
  return [call = std::move(call), maker](const Promise& promise) {
    // An error here means that the native entry was not called, so there is no text to release.
    // Otherwise the text goes to to_result, which takes over its release.
    Result<char*> text = call();
    if (!text.ok()) return reject_with(promise, text.error().message);
    settle(promise, to_result(*text), maker);
  };
}

std::vector<Method> path_methods() {
  std::vector<Method> methods;
  // This one skips the queue and settles before it returns. A name that is not a string throws at
  // the call, but an unknown folder name rejects the promise.
  methods.push_back(Method::checked_promise("getBaseDirPath", [](const Arguments& a, Promise promise) -> Status {
    VX_ASSIGN_OR_RETURN(std::string name, required_string(a, 0, "baseDir"));
    auto folder = resolveBaseDirectory(name);
    if (folder.ok()) {
      promise.resolve(folder->string());
    } else {
      promise.reject("", folder.error().message);
    }
    return ok_status();
  }));
  // (path, base) methods: resolvePath, readTextFile, readDir, stat, exists.
  const struct {
    const char* name;
    FfiResult (*entry)(const char*, const char*);
    Maker maker;
  } simple[] = {
      {"resolvePath", via_envelope<file_manager_resolve_path>, Maker::kString},
      {"readTextFile", text_file_result, Maker::kString},
      {"readDir", via_envelope<file_manager_read_dir>, Maker::kJson},
      {"stat", via_envelope<file_manager_stat>, Maker::kJson},
      {"exists", via_envelope<file_manager_exists>, Maker::kBoolean},
  };
  for (const auto& method : simple) {
    // The entry and the maker are copied out of the row, because the table is local to this
    // function and is gone by the time a method is called.
    methods.push_back(file_method(method.name, [entry = method.entry, maker = method.maker](const Arguments& a) -> Result<Work> {
      VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
      VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 1));
      return Work([=](const Promise& promise) {
        const auto folder = base_folder(base);
        if (!folder.ok()) return reject_with(promise, folder.error().message);
        settle(promise, entry(path.c_str(), c_text(*folder)), maker);
      });
    }));
  }
  methods.push_back(file_method("readFile", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 1));
    return Work([=](const Promise& promise) {
      const auto folder = base_folder(base);
      if (!folder.ok()) return reject_with(promise, folder.error().message);
      // The result starts zeroed, so a field that the entry does not set reads as no data, no
      // error and not at the end.
      FileBytesResult result{};
      file_manager_read_file(&result, path.c_str(), c_text(*folder));
      settle_bytes(promise, result);
    });
  }));
  methods.push_back(file_method("writeTextFile", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
    VX_ASSIGN_OR_RETURN(std::string content, required_string(a, 1, "content"));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 2));
    VX_ASSIGN_OR_RETURN(bool append, required_bool(a, 3, "append"));
    VX_ASSIGN_OR_RETURN(bool create_dirs, required_bool(a, 4, "createDirs"));
    // The content is passed with its size, so a NUL inside it does not cut the write short: "a",
    // NUL, "b" crosses as three bytes.
    return Work([=](const Promise& promise) {
      const auto folder = base_folder(base);
      if (!folder.ok()) return reject_with(promise, folder.error().message);
      settle(promise,
             to_result(file_manager_write_text_file(path.c_str(), content.data(), content.size(), c_text(*folder),
                                                    append, create_dirs)),
             Maker::kUndefined);
    });
  }));
  methods.push_back(file_method("writeFile", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
    VX_ASSIGN_OR_RETURN(std::vector<std::uint8_t> content, required_array_buffer(a, 1, "content"));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 2));
    VX_ASSIGN_OR_RETURN(bool append, required_bool(a, 3, "append"));
    VX_ASSIGN_OR_RETURN(bool create_dirs, required_bool(a, 4, "createDirs"));
    // The work is stored in a std::function, which copies what it captured whenever it is copied.
    // Sharing the bytes makes that a pointer copy instead of a second copy of the whole file.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(content));
    return Work([=](const Promise& promise) {
      const auto folder = base_folder(base);
      if (!folder.ok()) return reject_with(promise, folder.error().message);
      settle(promise,
             to_result(file_manager_write_file(path.c_str(), bytes->data(), bytes->size(), c_text(*folder), append,
                                               create_dirs)),
             Maker::kUndefined);
    });
  }));
  const struct {
    const char* name;
    char* (*entry)(const char*, const char*, bool);
  } with_flag[] = {{"mkdir", file_manager_mkdir}, {"remove", file_manager_remove}};
  for (const auto& method : with_flag) {
    methods.push_back(file_method(method.name, [entry = method.entry](const Arguments& a) -> Result<Work> {
      VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
      VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 1));
      VX_ASSIGN_OR_RETURN(bool recursive, required_bool(a, 2, "recursive"));
      return envelope_work(
          [=]() -> Result<char*> {
            VX_ASSIGN_OR_RETURN(const auto folder, base_folder(base));
            return entry(path.c_str(), c_text(folder), recursive);
          },
          Maker::kUndefined);
    }));
  }
  const struct {
    const char* name;
    const char* from;
    const char* to;
    char* (*entry)(const char*, const char*, const char*, const char*);
  } two_paths[] = {{"copyFile", "from", "to", file_manager_copy_file},
                   {"rename", "oldPath", "newPath", file_manager_rename}};
  for (const auto& method : two_paths) {
    // The whole row is captured by value because the table is local. Its names serve the error
    // texts, so rename reports "oldPath: expected string" where copyFile reports "from: expected
    // string".
    methods.push_back(file_method(method.name, [method](const Arguments& a) -> Result<Work> {
      VX_ASSIGN_OR_RETURN(std::string from, required_string(a, 0, method.from));
      VX_ASSIGN_OR_RETURN(std::string to, required_string(a, 1, method.to));
      VX_ASSIGN_OR_RETURN(std::optional<std::string> from_base, optional_base_dir(a, 2));
      VX_ASSIGN_OR_RETURN(std::optional<std::string> to_base, optional_base_dir(a, 3));
      return envelope_work(
          [=, entry = method.entry]() -> Result<char*> {
            // The source's base is resolved first, so when both names are unknown the error is the
            // one for the source. Neither path is touched unless both lookups succeed.
            VX_ASSIGN_OR_RETURN(const auto from_folder, base_folder(from_base));
            VX_ASSIGN_OR_RETURN(const auto to_folder, base_folder(to_base));
            return entry(from.c_str(), to.c_str(), c_text(from_folder), c_text(to_folder));
          },
          Maker::kUndefined);
    }));
  }
  return methods;
}

std::vector<Method> handle_methods() {
  std::vector<Method> methods;
  methods.push_back(file_method("openFile", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(std::string path, required_string(a, 0, "path"));
    bool flags[6] = {};
    static constexpr const char* kFlags[6] = {"read", "write", "append", "truncate", "create", "createNew"};
    // Flag i is argument i + 1, after the path: "read" is argument 1, "createNew" is argument 6
    // and the base folder follows at 7. The order of the names must match the parameters of
    // file_manager_open_file, since the flags are handed on by position.
    for (std::size_t i = 0; i < 6; ++i) {
      VX_ASSIGN_OR_RETURN(flags[i], required_bool(a, i + 1, kFlags[i]));
    }
    VX_ASSIGN_OR_RETURN(std::optional<std::string> base, optional_base_dir(a, 7));
    return envelope_work(
        [=]() -> Result<char*> {
          VX_ASSIGN_OR_RETURN(const auto folder, base_folder(base));
          return file_manager_open_file(path.c_str(), flags[0], flags[1], flags[2], flags[3], flags[4], flags[5],
                                        c_text(folder));
        },
        Maker::kNumber);
  }));
  methods.push_back(file_method("closeFile", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    return envelope_work([=] { return file_manager_close_file(id); }, Maker::kUndefined);
  }));
  methods.push_back(file_method("readFromHandle", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    VX_ASSIGN_OR_RETURN(double length, required_integer(a, 1, "length"));
    // This does not go through envelope_work because the entry fills a byte result and not an
    // envelope. The promise can reject, resolve null at the end of the data, or resolve an
    // ArrayBuffer.
    return Work([=](const Promise& promise) {
      FileBytesResult result{};
      file_manager_read_from_handle(&result, id, length);
      settle_bytes(promise, result);
    });
  }));
  methods.push_back(file_method("writeToHandle", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    VX_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, required_array_buffer(a, 1, "data"));
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    return envelope_work([=] { return file_manager_write_to_handle(id, bytes->data(), bytes->size()); },
                         Maker::kNumber);
  }));
  // The three values are checked only for being whole numbers, so a negative offset goes on to the
  // native entry as it is. The number in the entry's answer is what the promise resolves with.
  methods.push_back(file_method("seekHandle", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    VX_ASSIGN_OR_RETURN(double offset, required_integer(a, 1, "offset"));
    VX_ASSIGN_OR_RETURN(double whence, required_integer(a, 2, "whence"));
    return envelope_work([=] { return file_manager_seek_handle(id, offset, whence); }, Maker::kNumber);
  }));
  methods.push_back(file_method("statHandle", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    return envelope_work([=] { return file_manager_stat_handle(id); }, Maker::kJson);
  }));
  methods.push_back(file_method("truncateHandle", [](const Arguments& a) -> Result<Work> {
    VX_ASSIGN_OR_RETURN(double id, required_integer(a, 0, "handleId"));
    VX_ASSIGN_OR_RETURN(double length, required_integer(a, 1, "len"));
    return envelope_work([=] { return file_manager_truncate_handle(id, length); }, Maker::kUndefined);
  }));
  // The argument's type is still checked, so a non-string throws; any string resolves null.
  methods.push_back(Method::checked_promise("getAppGroupPath", [](const Arguments& a, Promise promise) -> Status {
    VX_TRY(required_string(a, 0, "groupId"));
    promise.resolve(nullptr);
    return ok_status();
  }));
  return methods;
}

std::vector<Method> download_methods(const std::shared_ptr<FileManagerModule>& module) {
  std::vector<Method> methods;
  // The methods hold the lifetime weakly and the module by raw pointer, so a job waiting in a
  // process-wide queue does not keep the module alive. The two must travel together, as the
  // pointer may be used only while the lifetime is valid.
  std::weak_ptr<storage::CallbackLifetime> lifetime = module->lifetime;
  internal::DownloadProgressModule* progress = module.get();
  const std::shared_ptr<TaskTable> tasks = module->tasks();

  methods.push_back(Method::checked_promise("downloadFile", [=](const Arguments& a, Promise promise) -> Status {
    VX_ASSIGN_OR_RETURN(std::string url, required_string(a, 0, "url"));
    VX_ASSIGN_OR_RETURN(std::string dest_path, required_string(a, 1, "destPath"));
    VX_ASSIGN_OR_RETURN(const std::string options, download_options(a));
    const std::string id = progress_id(a);
    run_async(
        promise,
        [=](const Promise& settled) {
          // The context sits on the worker's stack and the native entry gets its address, so the
          // progress callback may use it only until that entry returns.
          ProgressCallbackContext context{progress, dest_path, lifetime, id};
          settle(settled,
                 to_result(file_manager_download_file(url.c_str(), dest_path.c_str(), options.c_str(),
                                                      internal::on_native_download_progress, &context)),
                 Maker::kJson);
        },
        long_queue);
    return ok_status();
  })
                        .reads_member(2, "headers", true)
                        .reads_member(2, "timeoutMs")
                        .reads_member(2, "progressId"));

  methods.push_back(Method::checked_promise("createDownloadTask", [=](const Arguments& a, Promise promise) -> Status {
    VX_ASSIGN_OR_RETURN(std::string url, required_string(a, 0, "url"));
    VX_ASSIGN_OR_RETURN(std::string dest_path, required_string(a, 1, "destPath"));
    VX_ASSIGN_OR_RETURN(const std::string options, download_options(a));
    run_async(
        promise,
        [=](const Promise& settled) {
          const FfiResult created =
              to_result(file_manager_create_download_task(url.c_str(), dest_path.c_str(), options.c_str()));
          if (!created.ok) return reject_with(settled, created.error);
          // The guard is made as soon as the native task exists. From here on, a busy or closing
          // table and an exception leave this scope with delivered still false, which is how the
          // guard tells an id that the bundle did not get.
          internal::TaskRegistrationGuard guard(created.value, tasks, native_tasks());
          std::shared_ptr<TaskTable::Entry> entry;
          switch (tasks->add(created.value, dest_path, entry)) {
            case TaskTable::AddCode::kBusy: settled.reject("", std::string(kBusy)); return;
            case TaskTable::AddCode::kClosing: settled.reject("", std::string(kTaskClosing)); return;
            case TaskTable::AddCode::kRegistered: break;
          }
          guard.entry = entry;
          settled.resolve(created.value);
          // This is set after resolve has returned, so if resolve throws, the task still counts as
          // undelivered.
          guard.delivered = true;
        },
        TaskQueues::create);
    return ok_status();
  })
                        .reads_member(2, "headers", true)
                        .reads_member(2, "timeoutMs"));

  methods.push_back(Method::checked_promise("runDownloadTask", [=](const Arguments& a, Promise promise) -> Status {
    VX_ASSIGN_OR_RETURN(std::string id, required_string(a, 0, "taskId"));
    std::shared_ptr<TaskTable::Entry> entry;
    // The run is admitted on the calling thread, before the job is queued, so a second call for
    // the same id is refused as running even while the first still waits for a worker. After
    // admission, each way out has to call finish, which is why this method does not use run_async.
    switch (tasks->begin_run(id, entry)) {
      case TaskTable::RunCode::kUnknown: promise.reject("", std::string(kTaskUnknown)); return ok_status();
      case TaskTable::RunCode::kRunning: promise.reject("", std::string(kTaskRunning)); return ok_status();
      case TaskTable::RunCode::kAdmitted: break;
    }
    try {
      auto job = [=] {
        try {
          ProgressCallbackContext context{progress, entry->dest_path, lifetime, id};
          const FfiResult ran =
              to_result(file_manager_run_download_task(id.c_str(), internal::on_native_download_progress, &context));
          // The run is closed in the table before the promise settles, so the task is no longer
          // marked as running when the bundle learns the outcome. Should settling throw, a handler
          // below calls finish again for the same entry, so finish has to bear a second call.
          tasks->finish(entry);
          settle(promise, ran, Maker::kJson);
        } catch (const std::exception& fault) {
          tasks->finish(entry);
          promise.reject("", fault.what());
        } catch (...) {
          tasks->finish(entry);
          promise.reject("", std::string(kUnknownError));
        }
      };
      if (!TaskQueues::run().trySubmit(std::move(job))) {
        // The refused job will not run, so its own finish calls will not happen, and the admission
        // is undone here instead.
        tasks->finish(entry);
        promise.reject("", std::string(kBusy));
      }
    } catch (const std::exception& fault) {
      tasks->finish(entry);
      promise.reject("", fault.what());
    } catch (...) {
      tasks->finish(entry);
      promise.reject("", std::string(kExecutorUnavailable));
    }
    return ok_status();
  }));

  // This runs at once on the module's thread and does not wait for the transfer to stop. The
  // table's answer is dropped, so the caller gets undefined whether or not the id was known.
  methods.push_back(Method::sync("cancelDownloadTask", std::nullopt, [tasks](const Arguments& a) -> Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string id, required_string(a, 0, "taskId"));
    (void)tasks->cancel(id);
    return modules::undefined();
  }));
  methods.push_back(Method::sync("releaseDownloadTask", std::nullopt, [tasks](const Arguments& a) -> Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string id, required_string(a, 0, "taskId"));
    // When the table does not release the task, it is asked to cancel it instead. As with
    // cancelling, the bundle is not told which of the two happened.
    if (!tasks->release(id)) (void)tasks->cancel(id);
    return modules::undefined();
  }));
  return methods;
}

// The argument count each method declares: the `length` the bundle sees.
constexpr std::pair<std::string_view, std::size_t> kArgumentCounts[] = {
    {"getBaseDirPath", 1},     {"resolvePath", 2},         {"readTextFile", 2},    {"readFile", 2},
    {"writeTextFile", 5},      {"writeFile", 5},           {"mkdir", 3},           {"readDir", 2},
    {"remove", 3},             {"copyFile", 4},            {"rename", 4},          {"stat", 2},
    {"exists", 2},             {"downloadFile", 3},        {"createDownloadTask", 3}, {"runDownloadTask", 1},
    {"cancelDownloadTask", 1}, {"releaseDownloadTask", 1}, {"openFile", 8},        {"closeFile", 1},
    {"readFromHandle", 2},     {"writeToHandle", 2},       {"seekHandle", 3},      {"statHandle", 1},
    {"truncateHandle", 2},     {"getAppGroupPath", 1},
};

// The match is by exact name, and a method without a row in the table comes back with no count
// declared, without an error. A method that is added or renamed therefore needs its row changed
// too.
Method declared_with_count(Method method) {
  for (const auto& [name, count] : kArgumentCounts) {
    if (name == method.name) return std::move(method).declared(count);
  }
  return method;
}

}  // namespace

modules::ModuleDefinition make_file_manager_module(const modules::ModuleContext& context) {
  // The methods below do not own this module; the constants function does, by capturing the shared
  // pointer. Without that capture the module would be destroyed on return, and progress would find
  // its lifetime ended.
  auto module = std::make_shared<FileManagerModule>(context.events);
  modules::ModuleDefinition definition;
  definition.name = std::string(kFileManagerModuleName);
  definition.methods = path_methods();
  for (auto& method : download_methods(module)) definition.methods.push_back(std::move(method));
  for (auto& method : handle_methods()) definition.methods.push_back(std::move(method));
  // This runs after the three lists are joined, so the path, download and handle methods all pass
  // through it; a method appended later would miss its count.
  for (auto& method : definition.methods) method = declared_with_count(std::move(method));
  // The definition holds the module: it goes when the instance does.
  definition.constants = [module] { return Json::object(); };
  return definition;
}

}  // namespace vx::files
