#include "diagnostics/local_diagnostics/answers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/ffi.h"
#include "common/json_writer.h"

namespace vx::diagnostics::local_diagnostics {

std::string error_answer(std::string_view code, bool retryable) {
  std::string out = "{\"ok\":false,\"error\":{\"code\":";
  json::append_json_string(out, code);
  out += ",\"message\":";
  json::append_json_string(out, code);
  out += ",\"retryable\":";
  out += retryable ? "true" : "false";
  out += "}}";
  return out;
}

std::string write_snapshot_answer(const bundle::Snapshot& snapshot) {
  return "{\"ok\":true,\"snapshot\":" + bundle::write_snapshot_json(snapshot) + "}";
}

namespace {
std::atomic<char*> g_prepared_panic_answer{nullptr};
}  // namespace

void prepare_native_panic_answer() {
  if (g_prepared_panic_answer.load(std::memory_order_acquire) != nullptr) return;
  auto* block = static_cast<char*>(std::malloc(kNativePanicAnswer.size() + 1));
  if (block == nullptr) return;  // the fault path makes one then, if it can
  std::memcpy(block, kNativePanicAnswer.data(), kNativePanicAnswer.size());
  block[kNativePanicAnswer.size()] = '\0';
  char* expected = nullptr;
  if (!g_prepared_panic_answer.compare_exchange_strong(expected, block)) std::free(block);
}

char* native_panic_answer() {
  if (char* ready = g_prepared_panic_answer.exchange(nullptr)) return ready;
  return ffi_into_c_string(kNativePanicAnswer);
}

}  // namespace vx::diagnostics::local_diagnostics
