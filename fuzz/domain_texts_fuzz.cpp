// Domain texts: normalising is idempotent and gives http(s) texts without a
// trailing slash; split pieces are trimmed, non-empty and separator-free.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/domain/domain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::domain;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto domain = normalize_domain(text)) {
    if (domain->empty() || domain->back() == '/') std::abort();
    if (normalize_domain(*domain) != domain) std::abort();
    if (domain->find("://") == std::string::npos) std::abort();
  }
  for (const auto& piece : split_domain_text(text)) {
    if (piece.empty() || piece.find_first_of("|,+") != std::string::npos) std::abort();
    if (piece.front() == ' ' || piece.back() == ' ') std::abort();
  }
  const auto list = normalize_domain_list(split_domain_text(text));
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i] == list[j]) std::abort();
    }
  }
  return 0;
}
