// An answer of any transport read against its question gives a stray to
// skip, an answer, or a classified error with a message; two answers
// combine into addresses or a classified error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/dns/internal/query.h"
#include "net/egress/dns_forwarder.h"

namespace {

void check_error(const vx::dns::DnsQueryError& error) {
  const int query_class = vx::dns::classify_query_error(error);
  if (query_class < 0 || query_class > 3 || error.message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t qtype = (data[0] & 1) ? vx::egress::kDnsTypeAaaa : vx::egress::kDnsTypeA;
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  const std::uint16_t id = message.size() >= 2 ? static_cast<std::uint16_t>((message[0] << 8) | message[1]) : 0;
  auto answer = vx::dns::read_answer_message(message, id, "a.vx.test", qtype);
  if (!answer.ok()) {
    check_error(answer.error());
    return 0;
  }
  if (!*answer) return 0;
  const vx::dns::DnsAnswer empty{0, false, {}};
  auto combined = qtype == vx::egress::kDnsTypeA ? vx::dns::combine_answers(**answer, empty, "a.vx.test")
                                                 : vx::dns::combine_answers(empty, **answer, "a.vx.test");
  if (!combined.ok()) check_error(combined.error());
  else if (combined->empty()) std::abort();
  return 0;
}
