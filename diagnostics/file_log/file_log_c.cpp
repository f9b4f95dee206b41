#include "diagnostics/file_log/file_log_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/ffi.h"
#include "common/log.h"
#include "common/native_string.h"
#include "common/utf8.h"
#include "diagnostics/file_log/logger.h"
#include "diagnostics/file_log/plain_log.h"
#include "diagnostics/file_log/session_log.h"

struct FileLogHandleObject {
  vx::diagnostics::file_log::FileLogHandle handle;
};

namespace vx::diagnostics::file_log {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFaultText = "file log entry failed unexpectedly";
constexpr std::string_view kNullHandle = "file log handle is null";
constexpr std::string_view kNullDirectory = "log directory is null";
constexpr std::string_view kNullFileName = "log file name is null";
constexpr std::string_view kNullLines = "line array is null";
constexpr std::string_view kNullLine = "null line at index";
constexpr std::string_view kNullCount = "count pointer is null";
constexpr std::string_view kBadLevel = "log level is out of range";
constexpr std::string_view kZeroInTail = "log tail contains a zero byte";
constexpr std::size_t kSessionLineRead = 8193;
constexpr auto kRequestTimeout = 2s;

thread_local std::optional<std::string> t_last_error;

void set_last_error(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    t_last_error.reset();
    return;
  }
  t_last_error = std::string(text);
}

std::int32_t fail(std::string_view text) {
  set_last_error(text);
  return -1;
}

template <typename T>
T* fail_null(std::string_view text) {
  set_last_error(text);
  return nullptr;
}

std::string prefixed_text(std::string_view prefix, const LogError& error) { return prefixed(prefix, error).message; }

template <typename Body>
std::int32_t guard_int(Body&& body) {
  return ffi_guard(std::forward<Body>(body), [] { return fail(kFaultText); });
}

template <typename T, typename Body>
T* guard_pointer(Body&& body) {
  return ffi_guard(std::forward<Body>(body), [] { return fail_null<T>(kFaultText); });
}

// A text of the C interface as a native string; null when it holds a zero byte.
char* native_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return ffi_into_c_string(text);
}

std::string lossy_c_string(const char* text) { return utf8_lossy(text); }

// A line the bundle appends stays one line: its control characters are
// escaped, and only a final line feed ends it.
std::string one_line(std::string_view line) {
  const bool ends = !line.empty() && line.back() == '\n';
  std::string out = log::escaped(ends ? line.substr(0, line.size() - 1) : line);
  if (ends) out += '\n';
  return out;
}

}  // namespace
}  // namespace vx::diagnostics::file_log

using namespace vx::diagnostics::file_log;

extern "C" std::int32_t file_log_configure_session(const char* root, const char* session_id, std::uint32_t level) {
  return guard_int([&] {
    auto st = configure_file_log_session(root, session_id, level);
    return st.ok() ? 0 : fail(st.error().message);
  });
}

extern "C" FileLogHandleObject* file_log_current() {
  return guard_pointer<FileLogHandleObject>([]() -> FileLogHandleObject* {
    auto handle = file_log_current_handle();
    if (!handle) return nullptr;
    return new FileLogHandleObject{std::move(*handle)};
  });
}

extern "C" FileLogHandleObject* file_log_open(const char* directory, const char* file_name, std::uint64_t max_bytes,
                                              std::uint32_t history) {
  return guard_pointer<FileLogHandleObject>([&]() -> FileLogHandleObject* {
    if (directory == nullptr) return fail_null<FileLogHandleObject>(kNullDirectory);
    if (file_name == nullptr) return fail_null<FileLogHandleObject>(kNullFileName);
    auto state = open_plain_file_log(lossy_c_string(directory), lossy_c_string(file_name), max_bytes, history);
    if (!state.ok()) return fail_null<FileLogHandleObject>(prefixed_text("open", state.error()));
    return new FileLogHandleObject{FileLogHandle{nullptr, std::move(state).value()}};
  });
}

extern "C" void file_log_release(FileLogHandleObject* handle) {
  (void)guard_int([&] {
    delete handle;
    return 0;
  });
}

extern "C" char* file_log_path(FileLogHandleObject* handle) {
  return guard_pointer<char>([&]() -> char* {
    if (handle == nullptr) return fail_null<char>(kNullHandle);
    std::string path;
    {
      std::lock_guard lock(handle->handle.state->mutex);
      path = handle->handle.state->path.string();
    }
    return native_text(vx::utf8_lossy(path));
  });
}

extern "C" std::int32_t file_log_append_lines(FileLogHandleObject* handle, const char* const* lines,
                                              std::size_t count) {
  return guard_int([&] {
    if (handle == nullptr) return fail(kNullHandle);
    if (lines == nullptr && count > 0) return fail(kNullLines);
    const auto& h = handle->handle;
    if (h.link) {
      const std::size_t taken = std::min(count, kQueueLineLimit);
      // Lines beyond the 512th are counted without being looked at.
      if (count > taken) count_dropped_lines(*h.link, count - taken);
      for (std::size_t i = 0; i < taken; ++i) {
        if (lines[i] == nullptr) return fail(kNullLine);
        const std::size_t length = ::strnlen(lines[i], kSessionLineRead);
        (void)file_log_submit_line(*h.link, one_line(vx::utf8_lossy(std::string_view(lines[i], length))));
      }
      return 0;
    }
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i] == nullptr) return fail(kNullLine);
      texts.push_back(one_line(vx::utf8_lossy(lines[i])));
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto st = plain_append(*h.state, views);
    return st.ok() ? 0 : fail(prefixed_text("append_lines", st.error()));
  });
}

extern "C" std::int32_t file_log_flush_handle(FileLogHandleObject* handle) {
  return guard_int([&] {
    if (handle == nullptr) return fail(kNullHandle);
    auto st = file_log_flush(handle->handle.link.get(), *handle->handle.state, kRequestTimeout);
    return st.ok() ? 0 : fail(prefixed_text("flush", st.error()));
  });
}

extern "C" char** file_log_list_files(FileLogHandleObject* handle, std::size_t* count) {
  return guard_pointer<char*>([&]() -> char** {
    if (handle == nullptr) return fail_null<char*>(kNullHandle);
    if (count == nullptr) return fail_null<char*>(kNullCount);
    *count = 0;
    std::vector<std::filesystem::path> paths;
    const auto& h = handle->handle;
    if (h.link) {
      auto answer = file_log_session_request(*h.link, SessionRequestKind::kListFiles, 0, kRequestTimeout);
      if (!answer.ok()) return fail_null<char*>(prefixed_text("list_files", answer.error()));
      paths = std::get<std::vector<std::filesystem::path>>(std::move(answer).value());
    } else {
      paths = list_plain_log_files(*h.state);
    }
    std::vector<std::string> texts;
    for (const auto& path : paths) {
      auto text = vx::utf8_lossy(path.native());
      if (text.find('\0') == std::string::npos) texts.push_back(std::move(text));
    }
    auto** array = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (array == nullptr) throw std::bad_alloc();  // the guard's fault answer
    try {
      for (std::size_t i = 0; i < texts.size(); ++i) array[i] = vx::ffi_into_c_string(texts[i]);
    } catch (...) {
      for (std::size_t i = 0; array[i] != nullptr; ++i) native_string_free(array[i]);
      std::free(array);
      throw;
    }
    *count = texts.size();
    return array;
  });
}

extern "C" void file_log_free_string_list(char** array, std::size_t count) {
  if (array == nullptr) return;
  // An empty list is an array too (of its terminating null alone): it is
  // released like any other.
  for (std::size_t i = 0; i < count; ++i) native_string_free(array[i]);
  std::free(array);
}

extern "C" char* file_log_read_tail(FileLogHandleObject* handle, std::uint64_t max_bytes) {
  return guard_pointer<char>([&]() -> char* {
    if (handle == nullptr) return fail_null<char>(kNullHandle);
    const auto& h = handle->handle;
    std::string text;
    if (h.link) {
      auto answer = file_log_session_request(*h.link, SessionRequestKind::kReadTail, max_bytes, kRequestTimeout);
      if (!answer.ok()) return fail_null<char>(prefixed_text("read_tail", answer.error()));
      text = std::get<std::string>(std::move(answer).value());
    } else {
      auto tail = read_plain_log_tail(*h.state, max_bytes);
      if (!tail.ok()) return fail_null<char>(prefixed_text("read_tail", tail.error()));
      text = std::move(tail).value();
    }
    if (text.find('\0') != std::string::npos) return fail_null<char>(kZeroInTail);
    return vx::ffi_into_c_string(text);
  });
}

extern "C" std::int32_t file_log_clear(FileLogHandleObject* handle) {
  return guard_int([&] {
    if (handle == nullptr) return fail(kNullHandle);
    if (handle->handle.link) {
      return fail(prefixed_text("clear", log_error(LogErrorKind::kUnsupported, "active_session_clear_disabled")));
    }
    clear_plain_log(*handle->handle.state);
    return 0;
  });
}

extern "C" std::int32_t file_log_install_logger(const char* directory, const char* file_name, std::uint32_t level) {
  return guard_int([&] {
    if (directory == nullptr) return fail(kNullDirectory);
    if (file_name == nullptr) return fail(kNullFileName);
    if (level >= 6) return fail(kBadLevel);
    auto target = file_log_current_handle();
    if (!target) {
      auto state = open_plain_file_log(lossy_c_string(directory), lossy_c_string(file_name), 0, 0);
      if (!state.ok()) return fail(prefixed_text("install_logger", state.error()));
      target = FileLogHandle{nullptr, std::move(state).value()};
    }
    route_logger(std::move(*target), level);
    return 0;
  });
}

extern "C" std::int32_t file_log_uninstall_logger() {
  return guard_int([] {
    silence_logger();
    return 0;
  });
}

extern "C" const char* file_log_last_error() { return t_last_error ? t_last_error->c_str() : nullptr; }
