// Any bytes as a backend answer: read as a Grant and as a Confirmation, each
// gives a record or one of the attempt's codes; a readable grant goes through
// its checks and, when they pass, its fields through the form rules.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "diagnostics/local_diagnostics/upload_job.h"

using namespace vx::diagnostics::local_diagnostics;

namespace {
const std::set<std::string> kAttemptCodes = {
    "invalid_response", "rate_limited",  "upload_closed",       "file_mismatch",        "file_too_large",
    "invalid_params",   "upload_disabled", "upload_not_found",  "configuration_error",  "storage_unavailable",
    "daily_quota_exceeded", "invalid_upload_token", "operation_failed", "request_failed"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UploadHttpReply reply{size % 2 == 0 ? 200 : (size % 7 == 0 ? 503 : 200),
                        std::string(reinterpret_cast<const char*>(data), size)};
  auto grant = read_grant_answer(reply);
  if (!grant.ok() && kAttemptCodes.count(grant.error().code) == 0) std::abort();
  auto confirmation = read_confirmation_answer(reply);
  if (!confirmation.ok() && kAttemptCodes.count(confirmation.error().code) == 0) std::abort();
  if (grant.ok() && check_grant(*grant, 1000).ok()) {
    auto form = upload_archive_form(grant->form_fields, "7z-archive", "b-0123456789abcdef0123456789abcdef");
    if (form.ok() && form->body.find("7z-archive") == std::string::npos) std::abort();
    if (confirmation.ok()) (void)check_confirmation(*confirmation, *grant, 1000);
  }
  return 0;
}
