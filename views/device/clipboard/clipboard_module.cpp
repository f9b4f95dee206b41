#include "views/device/clipboard/clipboard_module.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/crypto.h"
#include "common/envelope_reader.h"
#include "common/exception_text.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "views/device/clipboard/clipboard_history.h"

namespace vx::device {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kBusyCode = "CB_E_QUEUE_BUSY";
constexpr std::string_view kBusyMessage = "Clipboard task queue is full";
constexpr std::string_view kUnknownCode = "CB_E_UNKNOWN";
constexpr std::string_view kAdmissionFailed = "Clipboard task admission failed";
constexpr std::string_view kTaskFailed = "Clipboard task failed";
constexpr std::string_view kOperationCode = "CB_E_OPERATION";
constexpr std::string_view kBaseInitCode = "CB_E_BASE_INIT";
constexpr std::string_view kBaseDir = "CB_E_BASE_DIR";
constexpr std::string_view kNoAnswer = "the native clipboard history store gave no answer";
constexpr int kOpenAttempts = 5;
constexpr auto kOpenPause = std::chrono::milliseconds(5);

// A store answer read and released; no answer is a failure of its own text.
FfiResult read_answer(char* answer) {
  if (answer == nullptr) return FfiResult{false, {}, std::string(kNoAnswer)};
  OwnedNativeString owned(answer);
  return parseFfiResultJson(owned.view(), std::string(kOperationCode).c_str());
}

struct StoreReady {
  std::atomic<bool> ready{false};
  std::mutex mutex;
};

StoreReady& store_ready() {
  static StoreReady instance;
  return instance;
}

// <roaming>/<program stem>/Clipboard; raises its failure texts.
std::string history_base_dir() {
  auto program = platform::program_path();
  if (!program.ok()) throw std::runtime_error(std::string(kBaseDir) + ": cannot determine host executable");
  const std::string name = program->filename().string();
  std::string stem = name;
  if (name != "." && name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) stem = name.substr(0, dot);
  }
  if (stem.empty() || stem == "." || stem == "..") {
    throw std::runtime_error(std::string(kBaseDir) + ": host executable identity is invalid");
  }
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming.ok() || roaming->empty()) {
    throw std::runtime_error(std::string(kBaseDir) + ": roaming data directory is unavailable");
  }
  std::string folder = (*roaming / stem / "Clipboard").string();
  if (folder.empty() || !is_valid_utf8(folder)) {
    throw std::runtime_error(std::string(kBaseDir) + ": UTF-8 conversion failed");
  }
  return folder;
}

// Empty when the store is ready, else why it is not.
std::string ensure_history_store() {
  auto& ready = store_ready();
  if (ready.ready.load()) return {};
  std::lock_guard lock(ready.mutex);
  if (ready.ready.load()) return {};
  try {
    const std::string folder = history_base_dir();
    if (folder.empty()) return std::string(kBaseDir);
    auto answer = read_answer(clipboard_history_init(folder.c_str()));
    if (!answer.ok) return answer.error.empty() ? std::string(kBaseDir) : answer.error;
    ready.ready.store(true);
    return {};
  } catch (...) {
    return exception_text(std::current_exception(), kBaseInitCode);
  }
}

class ClipboardModule {
 public:
  ClipboardModule(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<ClipboardWriteApi> write_api)
      : clipboard_(std::move(clipboard)), writeApi_(std::move(write_api)) {}
  ClipboardModule(const ClipboardModule&) = delete;
  ClipboardModule& operator=(const ClipboardModule&) = delete;
  ~ClipboardModule() { alive_->store(false); }

  void getString(Promise promise) {
    run(std::move(promise), [clipboard = clipboard_](const Promise& settle) {
      try {
        settle.resolve(clipboard ? read_clipboard_text(*clipboard) : std::string());
      } catch (...) {
        settle.reject(std::string(kUnknownCode), "getString failed");
      }
    });
  }

  void setString(std::string text, Promise promise) {
    run(std::move(promise), [api = writeApi_, text = std::move(text)](const Promise& settle) {
      try {
        auto status = write_clipboard_text(*api, text);
        if (!status.failedCall.empty()) {
          settle.reject(std::string(kOperationCode),
                        status.failedCall + " failed (Win32 error " + std::to_string(status.win32Error) + ")");
          return;
        }
        settle.resolve(nullptr);
      } catch (...) {
        settle.reject(std::string(kUnknownCode), "setString failed");
      }
    });
  }

  void getHistory(std::int32_t limit, Promise promise) {
    run(std::move(promise), [limit](const Promise& settle) {
      try {
        if (auto failed = ensure_history_store(); !failed.empty()) {
          return (void)settle.reject(std::string(kBaseInitCode), failed);
        }
        auto answer = read_answer(clipboard_history_get(limit));
        if (!answer.ok) return (void)settle.reject(std::string(kOperationCode), answer.error);
        auto entries = clipboard_history_entries(answer.value);
        if (!entries) return (void)settle.reject(std::string(kUnknownCode), "getHistory failed");
        settle.resolve(std::move(entries).value());
      } catch (...) {
        settle.reject(std::string(kUnknownCode), "getHistory failed");
      }
    });
  }

  void addToHistory(std::string content, Promise promise) {
    run(std::move(promise), [content = std::move(content)](const Promise& settle) {
      try {
        if (auto failed = ensure_history_store(); !failed.empty()) {
          return (void)settle.reject(std::string(kBaseInitCode), failed);
        }
        auto answer = read_answer(clipboard_history_add(content.c_str()));
        if (!answer.ok) return (void)settle.reject(std::string(kOperationCode), answer.error);
        settle.resolve(nullptr);
      } catch (...) {
        settle.reject(std::string(kUnknownCode), "addToHistory failed");
      }
    });
  }

  void clearHistory(Promise promise) {
    run(std::move(promise), [](const Promise& settle) {
      try {
        if (auto failed = ensure_history_store(); !failed.empty()) {
          return (void)settle.reject(std::string(kBaseInitCode), failed);
        }
        auto answer = read_answer(clipboard_history_clear());
        if (!answer.ok) return (void)settle.reject(std::string(kOperationCode), answer.error);
        settle.resolve(nullptr);
      } catch (...) {
        settle.reject(std::string(kUnknownCode), "clearHistory failed");
      }
    });
  }

 private:
  // Queues the work with a share of the alive flag; a task of a module that
  // has gone does nothing and leaves its promise unsettled.
  void run(Promise promise, std::function<void(const Promise&)> work) {
    try {
      auto task = [alive = alive_, promise, work = std::move(work)] {
        if (!alive->load()) return;
        try {
          work(promise);
        } catch (...) {
          promise.reject(std::string(kUnknownCode), exception_text(std::current_exception(), kTaskFailed));
        }
      };
      if (!clipboard_executor().trySubmit(std::move(task))) {
        promise.reject(std::string(kBusyCode), std::string(kBusyMessage));
      }
    } catch (...) {
      promise.reject(std::string(kUnknownCode), exception_text(std::current_exception(), kAdmissionFailed));
    }
  }

  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<ClipboardWriteApi> writeApi_;
};

[[maybe_unused]] const modules::AttributedModule kRegistration(std::string(kClipboardModuleName),
                                                               [](const modules::ModuleContext& context) {
                                                                 return make_clipboard_module(context);
                                                               });

}  // namespace

Win32ClipboardWriteApi::Win32ClipboardWriteApi(std::shared_ptr<platform::Clipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}

ClipboardWriteApi::Window Win32ClipboardWriteApi::createWindow() {
  // The owner only has to be told apart from others: a fresh number serves.
  static std::atomic<Window> next{1};
  if (!clipboard_) {
    platform::set_clipboard_last_error(ENOENT);
    return 0;
  }
  return next.fetch_add(1);
}

void Win32ClipboardWriteApi::destroyWindow(Window) {}

bool Win32ClipboardWriteApi::openClipboard(Window window) { return clipboard_->open(window); }

bool Win32ClipboardWriteApi::emptyClipboard() { return clipboard_->empty(); }

bool Win32ClipboardWriteApi::closeClipboard() { return clipboard_->close(); }

ClipboardWriteApi::Memory Win32ClipboardWriteApi::globalAlloc(std::size_t bytes) { return platform::global_alloc(bytes); }

void Win32ClipboardWriteApi::globalFree(Memory memory) { platform::global_free(memory); }

void* Win32ClipboardWriteApi::globalLock(Memory memory) { return platform::global_lock(memory); }

bool Win32ClipboardWriteApi::globalUnlock(Memory memory) { return platform::global_unlock(memory); }

bool Win32ClipboardWriteApi::setClipboardData(Memory memory) {
  return clipboard_->set_data(platform::kClipboardUnicodeText, memory);
}

int Win32ClipboardWriteApi::multiByteToWideChar(const char* text, char16_t* buffer, int count) {
  if (text == nullptr || count < 0) {
    platform::set_clipboard_last_error(EINVAL);
    return 0;
  }
  std::u16string units = utf8_to_utf16_lenient(text);
  units.push_back(u'\0');
  if (units.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    platform::set_clipboard_last_error(EOVERFLOW);
    return 0;
  }
  const int needed = static_cast<int>(units.size());
  if (buffer == nullptr && count == 0) return needed;
  if (buffer == nullptr || count < needed) {
    platform::set_clipboard_last_error(ERANGE);
    return 0;
  }
  std::copy(units.begin(), units.end(), buffer);
  return needed;
}

std::uint32_t Win32ClipboardWriteApi::getLastError() {
  return static_cast<std::uint32_t>(platform::clipboard_last_error());
}

void Win32ClipboardWriteApi::clearLastError() { platform::set_clipboard_last_error(0); }

ClipboardWriteStatus write_clipboard_text(ClipboardWriteApi& api, const std::string& text) {
  auto failed = [&api](std::string call) { return ClipboardWriteStatus{std::move(call), api.getLastError()}; };
  const auto window = api.createWindow();
  if (window == 0) return failed("CreateWindowExW");
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
    opened = api.openClipboard(window);
    if (!opened && attempt < kOpenAttempts) std::this_thread::sleep_for(kOpenPause);
  }
  if (!opened) {
    auto status = failed("OpenClipboard");
    api.destroyWindow(window);
    return status;
  }
  auto close_and_destroy = [&](ClipboardWriteStatus status) {
    api.closeClipboard();
    api.destroyWindow(window);
    return status;
  };
  if (!api.emptyClipboard()) return close_and_destroy(failed("EmptyClipboard"));
  const int units = api.multiByteToWideChar(text.c_str(), nullptr, 0);
  if (units <= 0) return close_and_destroy(failed("MultiByteToWideChar(size)"));
  const auto memory = api.globalAlloc(static_cast<std::size_t>(units) * 2);
  if (memory == 0) return close_and_destroy(failed("GlobalAlloc"));
  auto* locked = static_cast<char16_t*>(api.globalLock(memory));
  if (locked == nullptr) {
    auto status = failed("GlobalLock");
    api.globalFree(memory);
    return close_and_destroy(status);
  }
  if (api.multiByteToWideChar(text.c_str(), locked, units) != units) {
    auto status = failed("MultiByteToWideChar(copy)");
    api.globalUnlock(memory);
    api.globalFree(memory);
    return close_and_destroy(status);
  }
  api.clearLastError();
  if (!api.globalUnlock(memory)) {
    if (const auto error = api.getLastError(); error != 0) {
      api.globalFree(memory);
      return close_and_destroy(ClipboardWriteStatus{"GlobalUnlock", error});
    }
  }
  if (!api.setClipboardData(memory)) {
    auto status = failed("SetClipboardData");
    api.globalFree(memory);
    return close_and_destroy(status);
  }
  ClipboardWriteStatus status;
  if (!api.closeClipboard()) status = failed("CloseClipboard");
  api.destroyWindow(window);
  return status;
}

std::string read_clipboard_text(platform::Clipboard& clipboard) {
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
    opened = clipboard.open(0);
    if (!opened && attempt < kOpenAttempts) std::this_thread::sleep_for(kOpenPause);
  }
  if (!opened) return {};
  auto data = clipboard.get_data(platform::kClipboardUnicodeText);
  clipboard.close();
  if (!data) return {};
  return utf16_to_utf8_lenient(utf16le_units_to_nul(*data));
}

// The store's list as the bundle receives it. Each member is taken only as
// the kind it must be: the library's conversions would turn a boolean
// "timestamp" into 1.0 and pass it.
std::optional<Json> clipboard_history_entries(std::string_view text) {
  auto value = json::parse_json_document(text);
  if (!value.ok()) return std::nullopt;
  Json entries = Json::array();
  if (!value->is_array()) return entries;
  auto text_member = [](const Json& element, const char* name) -> std::optional<std::string> {
    auto found = element.find(name);
    if (found == element.end()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  for (const auto& element : *value) {
    if (!element.is_object()) return std::nullopt;
    auto content = text_member(element, "content");
    auto id = text_member(element, "id");
    double timestamp = 0;
    if (auto found = element.find("timestamp"); found != element.end()) {
      if (!found->is_number()) return std::nullopt;
      timestamp = found->get<double>();
    }
    if (!content || !id) return std::nullopt;
    Json entry = Json::object();
    entry["content"] = std::move(*content);
    entry["id"] = std::move(*id);
    entry["timestamp"] = timestamp;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::int32_t clipboard_history_limit(const Json& limit) {
  // NaN and the infinities cross the bridge as null.
  if (!limit.is_number()) return 0;
  const double value = limit.get<double>();
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value > 2147483647.0) return 2147483647;
  return static_cast<std::int32_t>(std::trunc(value));
}

modules::BoundedExecutor& clipboard_executor() {
  static modules::BoundedExecutor executor(1, 64);
  return executor;
}

modules::ModuleDefinition make_clipboard_module(const modules::ModuleContext&, ClipboardModuleOptions options) {
  auto clipboard = options.clipboard ? options.clipboard : platform::Clipboard::user();
  auto write_api = options.writeApi ? options.writeApi : std::make_shared<Win32ClipboardWriteApi>(clipboard);
  auto module = std::make_shared<ClipboardModule>(std::move(clipboard), std::move(write_api));
  modules::ModuleDefinition definition;
  definition.name = std::string(kClipboardModuleName);
  definition.methods = {
      Method::promise("getString", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->getString(std::move(promise)); }),
      Method::promise("setString", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->setString(arguments.text_or_empty(0), std::move(promise));
                      }),
      Method::promise("getHistory", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->getHistory(clipboard_history_limit(arguments.at(0)), std::move(promise));
                      }),
      Method::promise("addToHistory", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->addToHistory(arguments.text_or_empty(0), std::move(promise));
                      }),
      Method::promise("clearHistory", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->clearHistory(std::move(promise)); }),
  };
  return definition;
}

modules::PackageProvider clipboard_package_provider() { return modules::attributed_modules_provider(); }

void reset_clipboard_store_ready_for_testing() { store_ready().ready.store(false); }

}  // namespace vx::device
