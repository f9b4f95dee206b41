#pragma once
// The domain backoff map: a domain whose resolution failed is not tried
// again before its blocked_until time on the same network epoch.

#include <cstdint>
#include <optional>
#include <string>

namespace vx::dns {

struct DomainBackoffEntry {
  std::uint64_t epoch = 0;
  std::uint64_t blocked_until = 0;  // ms since 1970
  std::uint32_t failures = 0;
};

inline constexpr std::uint64_t kDomainNotFoundBackoffMs = 1'800'000;

std::optional<DomainBackoffEntry> find_domain_backoff(const std::string& domain_key);
std::optional<DomainBackoffEntry> remove_domain_backoff(const std::string& domain_key);
// Records one more failure of the domain under `epoch` and returns the entry.
DomainBackoffEntry record_domain_failure(const std::string& domain_key, std::uint64_t epoch, bool domain_not_found,
                                         std::uint64_t now);
// The delay of a failure: 30 minutes for a name that does not exist,
// otherwise 5 s doubling per failure up to 120 s, with jitter.
std::uint64_t domain_backoff_delay_ms(std::uint32_t failures, bool domain_not_found, double jitter);
void clear_domain_backoff();

}  // namespace vx::dns
