#pragma once
// "ClipboardCxx": the bundle reads and writes the clipboard's text and keeps
// a history of copied texts (the native history store). All five methods run
// on the module's one bounded worker, one at a time in call order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/bounded_executor.h"
#include "modules/module_registry.h"
#include "platform/clipboard.h"

namespace vx::device {

inline constexpr std::string_view kClipboardModuleName = "ClipboardCxx";

// The clipboard operations a write goes through, one slot per platform call,
// so a double can fail each step.
class ClipboardWriteApi {
 public:
  using Window = platform::ClipboardOwner;
  using Memory = platform::MemoryHandle;

  virtual ~ClipboardWriteApi() = default;
  virtual Window createWindow() = 0;
  virtual void destroyWindow(Window window) = 0;
  virtual bool openClipboard(Window window) = 0;
  virtual bool emptyClipboard() = 0;
  virtual bool closeClipboard() = 0;
  virtual Memory globalAlloc(std::size_t bytes) = 0;
  virtual void globalFree(Memory memory) = 0;
  virtual void* globalLock(Memory memory) = 0;
  virtual bool globalUnlock(Memory memory) = 0;
  virtual bool setClipboardData(Memory memory) = 0;
  // UTF-8 `text` (up to its terminator) into `buffer` of `count` UTF-16
  // units; with no buffer and count 0, the units needed, terminator included.
  virtual int multiByteToWideChar(const char* text, char16_t* buffer, int count) = 0;
  virtual std::uint32_t getLastError() = 0;
  virtual void clearLastError() = 0;
};

// The platform's clipboard calls (platform/clipboard.h) behind the slots.
class Win32ClipboardWriteApi final : public ClipboardWriteApi {
 public:
  explicit Win32ClipboardWriteApi(std::shared_ptr<platform::Clipboard> clipboard);
  Window createWindow() override;
  void destroyWindow(Window window) override;
  bool openClipboard(Window window) override;
  bool emptyClipboard() override;
  bool closeClipboard() override;
  Memory globalAlloc(std::size_t bytes) override;
  void globalFree(Memory memory) override;
  void* globalLock(Memory memory) override;
  bool globalUnlock(Memory memory) override;
  bool setClipboardData(Memory memory) override;
  int multiByteToWideChar(const char* text, char16_t* buffer, int count) override;
  std::uint32_t getLastError() override;
  void clearLastError() override;

 private:
  std::shared_ptr<platform::Clipboard> clipboard_;
};

// The outcome of a write: the failed step's name (empty on success) and the
// last error taken right after it failed.
struct ClipboardWriteStatus {
  std::string failedCall;
  std::uint32_t win32Error = 0;
};

// Writes `text` through `api` (the whole sequence with its clean-up).
ClipboardWriteStatus write_clipboard_text(ClipboardWriteApi& api, const std::string& text);

// The clipboard's text as UTF-8; empty when there is none or it stays held.
std::string read_clipboard_text(platform::Clipboard& clipboard);

// The entries of the store's answer as the bundle receives them; none when
// the answer is no JSON, an element is no object or a member is of another
// kind than its own.
std::optional<modules::Json> clipboard_history_entries(std::string_view answer);

// The history limit as the worker hands it to the store.
std::int32_t clipboard_history_limit(const modules::Json& limit);

// The module's worker: 1 thread, 64 waiting tasks, shared by every instance.
modules::BoundedExecutor& clipboard_executor();

struct ClipboardModuleOptions {
  // The clipboard; the user's when null.
  std::shared_ptr<platform::Clipboard> clipboard;
  // The write slots; the platform's over `clipboard` when null.
  std::shared_ptr<ClipboardWriteApi> writeApi;
};

modules::ModuleDefinition make_clipboard_module(const modules::ModuleContext& context,
                                                ClipboardModuleOptions options = {});

// Provider 5: every attributed module, "ClipboardCxx" among them.
modules::PackageProvider clipboard_package_provider();

// Tests: forget that the history store was initialised.
void reset_clipboard_store_ready_for_testing();

}  // namespace vx::device
