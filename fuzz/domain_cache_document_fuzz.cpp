// Cache documents and stored texts: whatever is read writes a document that
// reads back to the same state; source entries hold normalised domains only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/domain/domain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::domain;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const DomainCacheState first = read_domain_cache_json(text);
  const std::string written = write_domain_cache_json(first);
  const DomainCacheState second = read_domain_cache_json(written);
  if (write_domain_cache_json(second) != written) std::abort();
  if (second.flat || !second.sources) std::abort();
  for (const auto& source : *second.sources) {
    for (const auto& domain : source.domains) {
      if (normalize_domain(domain) != domain) std::abort();
    }
  }
  (void)read_stored_text_value(text);
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    for (const auto& source : read_source_entries(parsed)) {
      for (const auto& domain : source.domains) {
        if (normalize_domain(domain) != domain) std::abort();
      }
    }
  }
  return 0;
}
