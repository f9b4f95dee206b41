#include "net/egress/dns_forwarder.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "net/egress/io_error.h"
#include "net/egress/sockets.h"

namespace vx::egress {
namespace {

constexpr std::uint16_t kEdnsUdpSize = 1232;
constexpr auto kResendInterval = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxDatagram = 65535;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

constexpr std::string_view kForwarderSource = "the direct egress DNS forwarder";
constexpr std::string_view kAnySource = "the DNS server";

Error malformed(std::string_view source, std::string_view why) {
  return io_error(IoErrorKind::invalid_data, "malformed answer from " + std::string(source) + ": " + std::string(why));
}

Result<RdfPtr> question_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos) {
    return io_error(IoErrorKind::invalid_input, "invalid DNS name: " + std::string(host));
  }
  RdfPtr name(ldns_dname_new_frm_str(std::string(host).c_str()));
  if (!name) return io_error(IoErrorKind::invalid_input, "invalid DNS name: " + std::string(host));
  return name;
}


std::uint16_t random_id() {
  std::uint16_t id = 0;
  // A predictable id only weakens spoofing on loopback; go on with what we have.
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id ^= static_cast<std::uint16_t>(::getpid());
  return id;
}

struct Pending {
  std::uint16_t qtype;
  std::uint16_t id;
  std::vector<std::uint8_t> wire;
  std::optional<ForwarderAnswer> answer;
};

}  // namespace

Result<std::vector<std::uint8_t>> build_forwarder_query(std::uint16_t id, std::string_view host,
                                                        std::uint16_t qtype) {
  VX_ASSIGN_OR_RETURN(RdfPtr name, question_name(host));
  ldns_rr* question = ldns_rr_new();
  if (!question) return io_error(IoErrorKind::other, "out of memory");
  ldns_rr_set_owner(question, name.release());
  ldns_rr_set_type(question, static_cast<ldns_rr_type>(qtype));
  ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
  ldns_rr_set_question(question, true);
  PacketPtr packet(ldns_pkt_new());
  if (!packet) {
    ldns_rr_free(question);
    return io_error(IoErrorKind::other, "out of memory");
  }
  ldns_pkt_set_opcode(packet.get(), LDNS_PACKET_QUERY);
  ldns_pkt_set_rd(packet.get(), true);
  ldns_pkt_push_rr(packet.get(), LDNS_SECTION_QUESTION, question);
  ldns_pkt_set_id(packet.get(), id);
  ldns_pkt_set_edns_udp_size(packet.get(), kEdnsUdpSize);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, packet.get(), &size) != LDNS_STATUS_OK || !wire) {
    return io_error(IoErrorKind::invalid_input, "invalid DNS name: " + std::string(host));
  }
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

namespace {

Result<ForwarderAnswer> read_answer_from(std::string_view source, std::span<const std::uint8_t> datagram,
                                         std::uint16_t id, std::string_view host, std::uint16_t qtype) {
  auto malformed = [source](std::string_view why) { return vx::egress::malformed(source, why); };
  ldns_pkt* raw = nullptr;
  const ldns_status status = ldns_wire2pkt(&raw, datagram.data(), datagram.size());
  PacketPtr packet(raw);
  if (status != LDNS_STATUS_OK || !packet) return malformed(ldns_get_errorstr_by_id(status));
  if (!ldns_pkt_qr(packet.get())) return malformed("not a response");
  ForwarderAnswer answer;
  answer.id = ldns_pkt_id(packet.get());
  if (answer.id != id) return make_error("other_id", "answer to another query");
  answer.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(packet.get()));
  answer.truncated = ldns_pkt_tc(packet.get());

  const ldns_rr_list* questions = ldns_pkt_question(packet.get());
  if (questions && ldns_rr_list_rr_count(questions) > 0) {
    VX_ASSIGN_OR_RETURN(RdfPtr expected, question_name(host));
    const ldns_rr* asked = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_list_rr_count(questions) != 1 || ldns_rr_get_type(asked) != qtype ||
        ldns_dname_compare(ldns_rr_owner(asked), expected.get()) != 0) {
      return malformed("the answer is for another question");
    }
  } else if (answer.rcode == LDNS_RCODE_NOERROR) {
    return malformed("the answer has no question");
  }

  const ldns_rr_list* records = ldns_pkt_answer(packet.get());
  const std::size_t count = records ? ldns_rr_list_rr_count(records) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    if (ldns_rr_get_type(rr) != qtype || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN ||
        ldns_rr_rd_count(rr) < 1) {
      continue;
    }
    const ldns_rdf* data = ldns_rr_rdf(rr, 0);
    if (qtype == kDnsTypeA && ldns_rdf_size(data) == 4) {
      std::array<unsigned char, 4> bytes{};
      std::copy_n(ldns_rdf_data(data), 4, bytes.begin());
      answer.addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (qtype == kDnsTypeAaaa && ldns_rdf_size(data) == 16) {
      std::array<unsigned char, 16> bytes{};
      std::copy_n(ldns_rdf_data(data), 16, bytes.begin());
      answer.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    } else {
      return malformed("an address record of the wrong size");
    }
  }
  return answer;
}

}  // namespace

std::string dns_rcode_name(std::uint8_t rcode) {
  switch (rcode) {
    case LDNS_RCODE_FORMERR: return "FORMERR";
    case LDNS_RCODE_SERVFAIL: return "SERVFAIL";
    case LDNS_RCODE_NXDOMAIN: return "NXDOMAIN";
    case LDNS_RCODE_NOTIMPL: return "NOTIMP";
    case LDNS_RCODE_REFUSED: return "REFUSED";
    default: return "RCODE" + std::to_string(rcode);
  }
}

Result<ForwarderAnswer> read_forwarder_answer(std::span<const std::uint8_t> datagram, std::uint16_t id,
                                              std::string_view host, std::uint16_t qtype) {
  return read_answer_from(kForwarderSource, datagram, id, host, qtype);
}

Result<ForwarderAnswer> read_dns_answer(std::span<const std::uint8_t> message, std::uint16_t id,
                                        std::string_view host, std::uint16_t qtype) {
  return read_answer_from(kAnySource, message, id, host, qtype);
}

Result<std::vector<IpAddress>> dns_forwarder_query(std::uint16_t port, std::string_view host,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (port == 0) {
    return io_error(IoErrorKind::invalid_input, "direct egress DNS forwarder port is not set");
  }
  std::array<Pending, 2> pending{Pending{kDnsTypeA, random_id(), {}, {}},
                                 Pending{kDnsTypeAaaa, 0, {}, {}}};
  pending[1].id = static_cast<std::uint16_t>(pending[0].id + 1);
  for (auto& query : pending) {
    VX_ASSIGN_OR_RETURN(query.wire, build_forwarder_query(query.id, host, query.qtype));
  }

  // The forwarder listens on loopback, so this socket is never tied to the
  // physical interface.
  OwnedSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return os_io_error(errno);
  sockaddr_in forwarder{};
  forwarder.sin_family = AF_INET;
  forwarder.sin_port = htons(port);
  forwarder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&forwarder), sizeof forwarder) != 0) {
    return os_io_error(errno);
  }
  const std::string where = "direct egress DNS forwarder 127.0.0.1:" + std::to_string(port) + ": ";

  auto send_unanswered = [&]() -> Status {
    for (const auto& query : pending) {
      if (query.answer) continue;
      if (::send(socket.get(), query.wire.data(), query.wire.size(), MSG_NOSIGNAL) < 0 &&
          errno != EAGAIN) {
        Error error = os_io_error(errno);
        error.message = where + error.message;
        return error;
      }
    }
    return ok_status();
  };
  VX_TRY(send_unanswered());
  auto next_send = std::chrono::steady_clock::now() + kResendInterval;

  std::vector<std::uint8_t> buffer(kMaxDatagram);
  while (!pending[0].answer || !pending[1].answer) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return io_error(IoErrorKind::timed_out, "direct egress DNS forwarder timed out");
    }
    if (now >= next_send) {
      VX_TRY(send_unanswered());
      next_send = now + kResendInterval;
    }
    const auto wake = std::min(deadline, next_send);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd fd{socket.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_io_error(errno);
    }
    if (ready == 0) continue;
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      Error error = os_io_error(errno);
      error.message = where + error.message;
      return error;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(got));
    // Datagrams with other ids (late answers, strays) are skipped.
    for (auto& query : pending) {
      if (query.answer) continue;
      auto answer = read_forwarder_answer(datagram, query.id, host, query.qtype);
      if (!answer.ok() && answer.error().code == "other_id") continue;
      if (!answer.ok()) return std::move(answer).error();
      query.answer = std::move(answer).value();
      break;
    }
  }

  std::vector<IpAddress> addresses;
  std::optional<Error> failure;
  for (const auto& query : pending) {
    const auto& answer = *query.answer;
    if (answer.rcode == LDNS_RCODE_NOERROR || answer.rcode == LDNS_RCODE_NXDOMAIN) {
      addresses.insert(addresses.end(), answer.addresses.begin(), answer.addresses.end());
    } else if (!failure) {
      failure = io_error(IoErrorKind::other, "direct egress DNS forwarder answered " +
                                                 dns_rcode_name(answer.rcode) + " for " + std::string(host));
    }
  }
  if (addresses.empty() && failure) return *failure;
  return addresses;
}

Result<std::vector<IpAddress>> run_dns_forwarder_blocking(std::string host,
                                                          std::uint16_t resolver_port) {
  return dns_forwarder_query(resolver_port, host,
                             std::chrono::steady_clock::now() + kForwarderLookupBudget);
}

}  // namespace vx::egress
