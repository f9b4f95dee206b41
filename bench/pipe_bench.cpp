// Pipe client exchanges against the stand-in service, beside the floor of the
// same request bytes sent and the reply bytes read over a raw Unix socket to
// the same service; and reading a DPI batch of 10,000 events beside a generic
// JSON parse of the same text.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/envelope.h"
#include "runtime/service_client.h"
#include "testing/stand_in_service/harness.h"

namespace {

using namespace vx::runtime;

// Measures request and reply exchanges with a running service, and the reading of a large event
// batch held in memory. The exchange benchmarks share one lazily built service, client and lease,
// so the first of them to run pays for the set-up outside its timed loop. Each exchange has a raw
// counterpart that sends a frame encoded beforehand under the same client's identity and never
// parses the reply. The gap between the two is therefore what the client adds. The batch
// benchmarks touch no socket and parse equal texts.
struct Fixture {
  // Members are destroyed in reverse order, so the client goes away while the service it talks to
  // still exists. Keep this one first.
  vx::testing::StandInService service;
  ServiceClient client;
  RuntimeLease lease;
};

Fixture& fixture() {
  // Destroyed at exit, which stops the service.
  static Fixture instance = [] {
    auto service = vx::testing::StandInService::start();
    if (!service.ok()) std::abort();
    auto client = ServiceClient::create(service->socket_path().string());
    if (!client.ok() || !client->exchange_hello().ok()) std::abort();
    // The status benchmarks need the lease of a started runtime, so one is started here once and
    // its lease kept for the whole program.
    request::Start start{"mixed-port: 7890\n", StartMode::kPrimary, false, {}, std::nullopt};
    auto started = accept_result<kResultStarted>(client->exchange(start));
    if (!started.ok()) std::abort();
    return Fixture{std::move(service).value(), std::move(client).value(), started->lease};
  }();
  return instance;
}

// One raw exchange: connect, write the frame, read the reply frame, close.
void raw_exchange(const std::string& path, const std::string& frame) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most size minus one bytes are copied, so the path stays
  // terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed socket() leaves fd at -1, which connect() rejects, so this one check covers both
  // calls.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A partial send
  // also aborts, since the rest of the frame is not retried.
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::abort();
  unsigned char header[4];
  // A stream may deliver the header in pieces; MSG_WAITALL blocks until all four bytes are in. A
  // short count then means the peer closed or the call failed.
  if (recv(fd, header, 4, MSG_WAITALL) != 4) std::abort();
  std::string payload(read_frame_length(header), '\0');
  if (recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(payload.size())) std::abort();
  benchmark::DoNotOptimize(payload.data());
  close(fd);
}

std::string frame_for(Request request) {
  Fixture& f = fixture();
  RequestEnvelope envelope;
  // The frame is encoded once and sent on each iteration, so the same request id repeats on every
  // connection.
  envelope.request_id = 1;
  envelope.owner = f.client.owner();
  envelope.client_session = f.client.client_session();
  envelope.request = std::move(request);
  envelope.expected_service_digest = f.client.expected_service_digest();
  return write_request_envelope(envelope).value();
}

void BM_PipeHelloExchange(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto hello = f.client.exchange_hello();
    if (!hello.ok()) state.SkipWithError(hello.error().message().c_str());
  }
}
// The thread spends much of an exchange blocked on the reply, which CPU time would leave out,
// hence wall-clock time.
BENCHMARK(BM_PipeHelloExchange)->UseRealTime();

void BM_PipeHelloExchangeRawFloor(benchmark::State& state) {
  Fixture& f = fixture();
  // Encoded before the loop, so the floor pays only for the socket work.
  std::string frame = frame_for(request::Hello{});
  for (auto _ : state) raw_exchange(f.service.socket_path().string(), frame);
}
BENCHMARK(BM_PipeHelloExchangeRawFloor)->UseRealTime();

void BM_PipeStatusExchange(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto status = f.client.status(f.lease);
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
}
BENCHMARK(BM_PipeStatusExchange)->UseRealTime();

void BM_PipeStatusExchangeRawFloor(benchmark::State& state) {
  Fixture& f = fixture();
  std::string frame = frame_for(request::Status{f.lease});
  for (auto _ : state) raw_exchange(f.service.socket_path().string(), frame);
}
BENCHMARK(BM_PipeStatusExchangeRawFloor)->UseRealTime();

std::string dpi_batch_reply(std::size_t count) {
  std::string events;
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes before each event except the first, so two events give {...},{...} and a
    // count of zero gives an empty array.
    if (i) events += ',';
    events += R"({"event_unit":"connection","schema_version":1,"runtime_instance_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","stream_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","sequence":)" +
              std::to_string(i) +
              R"(,"connection_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","started_at_ms":1700000000000,"closed_at_ms":1700000000500,"inbound_type":"mixed","inbound_name":"mixed-in","network":"tcp","source":"127.0.0.1:50000","original_destination":"example.com:443","destination":"example.com:443","resolved_ip":"93.184.216.34","dpi":{"http":null,"tls":{"sni":"example.com","alpn":"h2","encrypted_ch":false,"ja3":"771,4865","ja4":"t13d"},"bt_dht":null,"protocols":["tls"],"host":"example.com","host_protocol":"tls","bt_info_hash":null,"rejected_protocol":null,"stop_reason":null},"upload_bytes":1200,"download_bytes":48000,"forwarded_download_bytes":null,"rejected_download_bytes":null,"close_cause":"eof","mitm":null})";
  }
  // next_sequence is a fixed 10000, which follows on from the last event only for a count of
  // 10,000 (sequences 0 to 9999). A caller with another count must change it too.
  return R"({"protocol":{"epoch":1,"revision":20},"request_id":7,"response":{"result":"dpi_events","data":{"result":"batch","data":{"stream_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","events":[)" +
         events +
         R"(],"next_sequence":10000,"oldest_sequence":0,"gap":false,"dropped_total":0,"buffered_records":0,"buffered_bytes":0}}}})";
}

void BM_ReadDpiBatch10k(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the text from being rebuilt each time.
  static const std::string payload = dpi_batch_reply(10000);
  for (auto _ : state) {
    // The text is the bare JSON payload, without the four-byte length that precedes a reply on the
    // socket.
    auto read = read_response_envelope(payload);
    if (!read.ok()) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadDpiBatch10k)->Unit(benchmark::kMillisecond);

void BM_ReadDpiBatch10kGenericParseFloor(benchmark::State& state) {
  static const std::string payload = dpi_batch_reply(10000);
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(payload);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadDpiBatch10kGenericParseFloor)->Unit(benchmark::kMillisecond);

}  // namespace
