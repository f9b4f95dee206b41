#include "diagnostics/kit/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/json_writer.h"
#include "diagnostics/kit/system_report.h"

namespace vx::diagnostics::kit {
namespace {

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kDeviceInfoCapacity = 4096;
constexpr std::size_t kRecordCapacity = 8192;
// A handler that keeps returning into the same fault would otherwise fill the
// folder; a process keeps at most this many records.
constexpr int kRecordLimit = 16;
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// Two slots so a new installation never rewrites the text a crashing thread
// may be reading; `g_device_slot` publishes the finished one.
char g_device_info[2][kDeviceInfoCapacity];
std::atomic<std::size_t> g_device_length[2];
std::atomic<int> g_device_slot{-1};
// One descriptor number for the process's life: a new service replaces what
// it refers to with dup2, so a crashing thread never sees a closed or reused
// number. `g_armed` says whether a service is current.
std::atomic<int> g_crash_dir{-1};
std::atomic<bool> g_armed{false};
std::atomic<int> g_records{0};
struct sigaction g_previous[kSignals.size()];
std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;

char* put_text(char* p, const char* end, std::string_view text) {
  if (p == nullptr || static_cast<std::size_t>(end - p) < text.size()) return nullptr;
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_number(char* p, const char* end, std::uint64_t value, unsigned base) {
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  if (p == nullptr || static_cast<std::size_t>(end - p) < count) return nullptr;
  while (count > 0) *p++ = digits[--count];
  return p;
}

std::size_t slot_of(int signal) {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal) return i;
  }
  return kSignals.size();
}

// Everything below runs inside the signal handler: no allocation, no locks.
void write_record(int signal, const siginfo_t* info) {
  const int dir = g_crash_dir.load(std::memory_order_acquire);
  const int slot = g_device_slot.load(std::memory_order_acquire);
  if (dir < 0 || slot < 0 || g_records.fetch_add(1) >= kRecordLimit) return;
  const std::string_view device(g_device_info[slot], g_device_length[slot].load(std::memory_order_acquire));

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  CrashStamp stamp{static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000,
                   static_cast<std::uint64_t>(getpid()), static_cast<std::uint64_t>(syscall(SYS_gettid))};
  const auto address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  static char record[kRecordCapacity];
  static char name[128];
  static char part[160];
  // A second record of the same thread in the same millisecond takes the next
  // millisecond, so no record replaces another.
  for (int attempt = 0; attempt < 8; ++attempt, ++stamp.time_ms) {
    const std::size_t length =
        format_crash_record(record, sizeof record, stamp, exception_code_of_signal(signal), address, device);
    if (length == 0) return;
    const char* name_end = name + sizeof name - 1;
    char* p = put_text(name, name_end, "crash-");
    p = put_number(p, name_end, stamp.time_ms, 10);
    p = put_text(p, name_end, "-");
    p = put_number(p, name_end, stamp.process_id, 10);
    p = put_text(p, name_end, "-");
    p = put_number(p, name_end, stamp.thread_id, 10);
    p = put_text(p, name_end, ".json");
    if (p == nullptr) return;
    *p = '\0';
    const char* part_end = part + sizeof part - 1;
    char* q = put_text(part, part_end, std::string_view(name, static_cast<std::size_t>(p - name)));
    q = put_text(q, part_end, ".part");
    if (q == nullptr) return;
    *q = '\0';

    const int fd = openat(dir, part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    std::size_t written = 0;
    while (written < length) {
      const ssize_t n = write(fd, record + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    const bool complete = written == length && fsync(fd) == 0;
    close(fd);
    if (!complete) {
      unlinkat(dir, part, 0);
      return;
    }
    if (renameat2(dir, part, dir, name, RENAME_NOREPLACE) == 0) {
      fsync(dir);
      return;
    }
    unlinkat(dir, part, 0);
    if (errno != EEXIST) return;
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_armed.load(std::memory_order_acquire)) write_record(signal, info);
  errno = saved_errno;

  const std::size_t slot = slot_of(signal);
  if (slot < kSignals.size()) {
    const struct sigaction& previous = g_previous[slot];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr &&
        previous.sa_sigaction != on_fatal_signal) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
      return;
    }
  }
  // No handler before ours: the default action, on return for a fault that
  // repeats and at once for a raised signal (blocked until we return).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace

std::uint32_t exception_code_of_signal(int signal) {
  switch (signal) {
    case SIGSEGV: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGBUS: return 0xC0000006u;
    case SIGABRT: return 0xC0000409u;
    default: return 0;
  }
}

std::size_t format_crash_record(char* buffer, std::size_t capacity, const CrashStamp& stamp, std::uint32_t code,
                                std::uint64_t address, std::string_view device_info) {
  const char* end = buffer + capacity;
  char* p = put_text(buffer, end, "{\"id\":\"");
  p = put_number(p, end, stamp.time_ms, 10);
  p = put_text(p, end, "-");
  p = put_number(p, end, stamp.process_id, 10);
  p = put_text(p, end, "-");
  p = put_number(p, end, stamp.thread_id, 10);
  p = put_text(p, end, "\",\"timestamp\":");
  p = put_number(p, end, stamp.time_ms, 10);
  p = put_text(p, end, ",\"crashType\":\"native\",\"message\":\"Unhandled Windows exception 0x");
  p = put_number(p, end, code, 16);
  p = put_text(p, end, "\",\"stackTrace\":[{\"index\":0,\"address\":\"0x");
  p = put_number(p, end, address, 16);
  p = put_text(p, end,
               "\",\"symbol\":null,\"file\":null,\"line\":null,\"column\":null,\"library\":null}],"
               "\"platform\":\"windows\",\"deviceInfo\":");
  p = put_text(p, end, device_info);
  p = put_text(p, end, ",\"status\":\"pending\",\"filePath\":null}");
  return p == nullptr ? 0 : static_cast<std::size_t>(p - buffer);
}

std::string crash_device_info() {
  std::string out = "{\"osVersion\":";
  append_quoted_text(out, os_version_text());
  out += ",\"deviceModel\":";
  append_quoted_text(out, device_model());
  out += ",\"appVersion\":";
  append_quoted_text(out, executable_file_version());
  out += ",\"locale\":";
  append_quoted_text(out, user_locale_name());
  out += ",\"timezone\":";
  append_quoted_text(out, time_zone_info().name);
  out += "}";
  return out;
}

void ensure_alternate_signal_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_sp != nullptr) {
    return;  // the thread has one already (ours or a sanitizer's)
  }
  // Kept for the thread's life and beyond: a thread may crash while exiting.
  void* stack = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = kAlternateStackBytes;
  if (sigaltstack(&alternate, nullptr) != 0) munmap(stack, kAlternateStackBytes);
}

Result<void> install_crash_handler(const std::filesystem::path& crash_folder) {
  std::lock_guard lock(g_install_mutex);
  const int dir = open(crash_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return Error{"crash_folder_unavailable", "cannot open " + crash_folder.string() + ": " + std::strerror(errno)};
  }
  const std::string device = crash_device_info();
  const int slot = g_device_slot.load() == 0 ? 1 : 0;
  const std::size_t length = std::min(device.size(), kDeviceInfoCapacity);
  if (device.size() > kDeviceInfoCapacity) {
    close(dir);
    return Error{"crash_device_info_too_long", "device values do not fit the crash record"};
  }
  std::memcpy(g_device_info[slot], device.data(), length);
  g_device_length[slot].store(length, std::memory_order_release);
  g_device_slot.store(slot, std::memory_order_release);

  const int current = g_crash_dir.load();
  if (current < 0) {
    g_crash_dir.store(dir, std::memory_order_release);
  } else {
    dup2(dir, current);  // atomically repoints the number a crashing thread uses
    close(dir);
  }
  g_armed.store(true, std::memory_order_release);
  ensure_alternate_signal_stack();

  if (!g_installed.load()) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed.store(true);
  }
  return {};
}

void clear_crash_service() { g_armed.store(false, std::memory_order_release); }

}  // namespace vx::diagnostics::kit
