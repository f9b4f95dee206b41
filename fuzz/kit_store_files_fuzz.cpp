// Any bytes read back as the kit store's files: as the upload task list (a
// list read is written again and reads back equal) and as a crash record
// file (reading the pending records and marking one uploaded always answer,
// and the pending list is a JSON array).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "diagnostics/kit_store/diagnostic_log_service.h"
#include "diagnostics/kit_store/upload_queue.h"
#include "fuzz/fuzz_temp_folder.h"

using namespace vx::diagnostics::kit_store;

namespace {
std::filesystem::path g_root;
std::uint64_t g_service = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_temp_path("vx-kit-fuzz").string();
  g_service = diagnostic_service_create(g_root.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto tasks = read_task_list(text);
  if (tasks.ok()) {
    auto again = read_task_list(write_task_list(*tasks));
    if (!again.ok() || *again != *tasks) std::abort();
  }
  {
    std::ofstream out(g_root / "crashes" / "crash-fuzz.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  char* pending = diagnostic_read_crash_reports(g_service);
  if (pending == nullptr) std::abort();
  auto value = nlohmann::json::parse(pending, nullptr, false);
  if (!value.is_array()) std::abort();
  native_string_free(pending);
  (void)diagnostic_mark_crash_uploaded(g_service, "fuzz");
  return 0;
}
