/*
 * Turns a fatal signal into a stored crash record and then lets the signal take its earlier
 * course. Installation does the work that allocates or locks: it formats the device values and
 * publishes them through atomics, with the service stored last, so a handler that sees a service
 * also finds a finished device text. On a signal the record is written first and the earlier
 * handler called second, because that handler may never return. Clearing the service stops the
 * recording but leaves the handler in place.
 */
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
#include "diagnostics/kit_store/diagnostic_log_service.h"

namespace vx::diagnostics::kit {
namespace {

// The order matters only in that g_previous uses the same indexes. A signal added here also needs
// a case in exception_code_of_signal, or its records carry code 0.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kDeviceInfoCapacity = 4096;
// Device values may take up to 4096 of these bytes, which leaves at least 4096 for the rest of the
// record.
constexpr std::size_t kRecordCapacity = 8192;
// A handler that keeps returning into the same fault would otherwise fill the
// folder; a process keeps at most this many records.
constexpr int kRecordLimit = 16;
// Must hold the handler's whole call chain: the two large buffers in write_record alone take 8192
// + 12544 = 20736 of the 65536 bytes.
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// Two slots so a new installation never rewrites the text a crashing thread
// may be reading; `g_device_slot` publishes the finished one.
char g_device_info[2][kDeviceInfoCapacity];
std::atomic<std::size_t> g_device_length[2];
std::atomic<int> g_device_slot{-1};
// The service crashes are recorded into; 0 while none is current.
std::atomic<std::uint64_t> g_service{0};
// Counts attempts for the life of the process, whether or not a file results; a new installation
// does not reset it.
std::atomic<int> g_records{0};
// Filled once, by the first installation, and only read by the handler afterwards.
struct sigaction g_previous[kSignals.size()];
std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;

// Null means "did not fit" and is passed on by both put functions, so a chain of calls needs one
// check at the end. A text that does not fit is not written in part.
char* put_text(char* p, const char* end, std::string_view text) {
  if (p == nullptr || static_cast<std::size_t>(end - p) < text.size()) return nullptr;
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Digits come out lowest first and are copied back reversed: 254 in base 16 collects E, F and
// writes "FE". The do loop makes 0 print as "0". A 64-bit value needs at most 20 digits in base
// 10, so 24 are enough for the bases used here, 10 and 16.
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

// Answers the array size for a signal not in the list; callers must check before indexing.
std::size_t slot_of(int signal) {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal) return i;
  }
  return kSignals.size();
}

// Everything below runs inside the signal handler: no allocation, no locks,
// and nothing shared between threads but what is read only: each faulting
// thread formats on its own stack.
void write_record(int signal, const siginfo_t* info) {
  const std::uint64_t service = g_service.load(std::memory_order_acquire);
  const int slot = g_device_slot.load(std::memory_order_acquire);
  // The counter moves only when a record could be written, so crashes after shutdown do not use up
  // the limit. Calls that read 0 to 15 go on; the seventeenth is turned away.
  if (service == 0 || slot < 0 || g_records.fetch_add(1) >= kRecordLimit) return;
  const std::string_view device(g_device_info[slot], g_device_length[slot].load(std::memory_order_acquire));

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 1700000000 s and 123456789 ns give 1700000000123 ms. The thread id is the kernel's, which on
  // Linux equals the process id for the main thread.
  CrashStamp stamp{static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000,
                   static_cast<std::uint64_t>(getpid()), static_cast<std::uint64_t>(syscall(SYS_gettid))};
  const auto address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  char record[kRecordCapacity];
  char stored[kRecordCapacity + 4096 + 256];
  char id[72];
  // A second record of the same thread in the same millisecond takes the next
  // millisecond, so no record replaces another.
  for (int attempt = 0; attempt < 8; ++attempt, ++stamp.time_ms) {
    const std::size_t length =
        format_crash_record(record, sizeof record, stamp, exception_code_of_signal(signal), address, device);
    if (length == 0) return;
    const char* id_end = id + sizeof id;
    // Builds the same id that format_crash_record put into the text; the two must stay alike, and
    // both follow the stamp when an attempt advances it. Three 20-digit numbers and two dashes are
    // 62 characters, within the 72.
    char* p = put_number(id, id_end, stamp.time_ms, 10);
    p = put_text(p, id_end, "-");
    p = put_number(p, id_end, stamp.process_id, 10);
    p = put_text(p, id_end, "-");
    p = put_number(p, id_end, stamp.thread_id, 10);
    if (p == nullptr) return;
    const int recorded = kit_store::record_crash_from_signal(
        service, std::string_view(id, static_cast<std::size_t>(p - id)), std::string_view(record, length), stored,
        sizeof stored);
    // Only a name already taken is worth another try. Success and other errors end here, and after
    // eight taken names the record is dropped.
    if (recorded != EEXIST) return;
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  // Recording makes system calls that may change errno; the earlier handler and the interrupted
  // code must find it as it was.
  const int saved_errno = errno;
  write_record(signal, info);
  errno = saved_errno;

  const std::size_t slot = slot_of(signal);
  if (slot < kSignals.size()) {
    const struct sigaction& previous = g_previous[slot];
    // sa_flags tells which member of the handler union is valid, so it is tested before either is
    // read. An earlier SIG_IGN is not chained to and ends in the default action below.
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

// The text is not zero-terminated; the length is the only end mark. device_info is inserted as it
// stands, so it must already be valid JSON.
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

// Allocates, so it is called at installation and never from the handler.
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
  // The thread goes on without an alternate stack; the caller is not told.
  if (stack == MAP_FAILED) return;
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = kAlternateStackBytes;
  if (sigaltstack(&alternate, nullptr) != 0) munmap(stack, kAlternateStackBytes);
}

Result<void> install_crash_handler(std::uint64_t service) {
  std::lock_guard lock(g_install_mutex);
  // This check and the length check come before any global changes, so a refused installation
  // leaves the earlier service recording.
  if (!kit_store::crash_recording_prepared(service)) {
    return Error{"crash_folder_unavailable", "the diagnostic service has no crash folder prepared for recording"};
  }
  const std::string device = crash_device_info();
  if (device.size() > kDeviceInfoCapacity) {
    return Error{"crash_device_info_too_long", "device values do not fit the crash record"};
  }
  // The first call finds -1 and fills slot 0, the second fills 1, the third 0 again: the slot
  // being filled is never the one currently published.
  const int slot = g_device_slot.load() == 0 ? 1 : 0;
  std::memcpy(g_device_info[slot], device.data(), device.size());
  g_device_length[slot].store(device.size(), std::memory_order_release);
  g_device_slot.store(slot, std::memory_order_release);
  // Stored after the slot with release order, which pairs with the handler reading the service
  // first.
  g_service.store(service, std::memory_order_release);
  ensure_alternate_signal_stack();

  // Registering again would save our own handler over the earlier ones in g_previous, and the
  // chain to them would be lost.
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

void clear_crash_service() { g_service.store(0, std::memory_order_release); }

}  // namespace vx::diagnostics::kit
