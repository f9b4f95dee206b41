// URLs in messages: no query, no fragment, no userinfo, never longer, and a
// redacted URL stays as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/request/internal/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string redacted = vx::api::internal::redact_url(url);
  if (redacted.size() > url.size()) std::abort();
  if (redacted.find_first_of("?#") != std::string::npos) std::abort();
  const auto scheme = redacted.find("://");
  if (scheme != std::string::npos) {
    const auto end = redacted.find_first_of("/\\", scheme + 3);
    const auto authority = redacted.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
    if (authority.find('@') != std::string::npos) std::abort();
  }
  if (vx::api::internal::redact_url(redacted) != redacted) std::abort();
  return 0;
}
