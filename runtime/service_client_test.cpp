// The client against the stand-in desktop service, started as a real process.

#include "runtime/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "testing/stand_in_service/harness.h"

namespace vx::runtime {
namespace {

using std::chrono::milliseconds;
using testing_peer = vx::testing::StandInService;

// Short limits keep a failing exchange from holding up the run. The 300 ms connect window is also
// the lower bound that AbsentServiceFailsAfterTheConnectWindow measures, so change the two
// together.
PipeTiming quick_timing() {
  PipeTiming timing;
  timing.connect_window = milliseconds(300);
  timing.exchange_deadline = milliseconds(2000);
  timing.short_deadline = milliseconds(2000);
  return timing;
}

testing_peer start_service(std::vector<std::string> arguments = {}) {
  auto service = testing_peer::start(std::move(arguments));
  // The error text is fetched only on failure, since a service that started has no error to read.
  EXPECT_TRUE(service.ok()) << (service.ok() ? "" : service.error().message);
  return std::move(service).value();
}

// Each call makes a client with its own session token and its own digest cell, so two clients of
// one service share nothing on the client side.
ServiceClient make_client(const testing_peer& service, std::optional<ServiceDigest> digest = std::nullopt,
                          PipeTiming timing = quick_timing()) {
  auto client = ServiceClient::create(service.socket_path().string(), digest, timing);
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// The start token is fixed at 64 times 'c', so the start token test can name the same start again
// when it claims and cancels it. The three ports differ, and run_whole_session expects them back
// in the status reply.
request::Start start_request(std::string yaml = "mixed-port: 7890\nproxies: []\n") {
  return request::Start{std::move(yaml), StartMode::kPrimary, true, {ProxyPortPair{7890, 7891, 7892}},
                        std::string(64, 'c')};
}

std::string message_of(const ServiceError& error) { return error.message(); }

// Start, status, reload, traffic, connectivity, last error and stop, with the
// service writing its replies in the given key order.
void run_whole_session(const std::vector<std::string>& service_arguments) {
  // The order of the steps counts: start yields the lease the later requests carry, status yields
  // the identity that reload needs, and stop must come before the status that has to fail.
  testing_peer service = start_service(service_arguments);
  ServiceClient client = make_client(service);

  // This hello learns the digest, so the requests after it go out without a hello of their own.
  auto hello = client.exchange_hello();
  ASSERT_TRUE(hello.ok()) << message_of(hello.error());
  EXPECT_EQ(hello->service_generation, 7u);
  EXPECT_TRUE(hello->offers("primary_claim"));
  ASSERT_TRUE(client.expected_service_digest().has_value());
  auto own = sha256_file_hex(testing_peer::program());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(format_service_digest(*client.expected_service_digest()), own.value());

  auto started = accept_result<kResultStarted>(client.exchange(start_request()));
  ASSERT_TRUE(started.ok()) << message_of(started.error());
  RuntimeLease lease = started->lease;
  // The lease names the owner and session that started the runtime. A client with another session
  // is refused with it, as ServiceErrorsComeBackAsServiceReported shows.
  EXPECT_EQ(lease.owner, client.owner());
  EXPECT_EQ(lease.client_session, client.client_session());
  EXPECT_NE(lease.runtime_id, 0u);

  auto status = client.status(lease);
  ASSERT_TRUE(status.ok()) << message_of(status.error());
  EXPECT_TRUE(status->running);
  // ASSERT and not EXPECT wherever the lines after it read the optional, since an empty one must
  // not be dereferenced.
  ASSERT_TRUE(status->desktop_proxy.has_value());
  EXPECT_EQ(status->desktop_proxy->ports, (ProxyPortPair{7890, 7891, 7892}));
  EXPECT_TRUE(status->desktop_proxy->system_proxy_active);
  ASSERT_TRUE(status->selection.has_value());
  EXPECT_EQ(status->selection->groups.at("PROXY").selected, "a");
  ASSERT_TRUE(status->recovery.has_value());
  EXPECT_EQ(status->recovery->phase, RecoveryPhase::kHealthy);
  // The three numbers differ from each other, so two fields swapped in reading would fail the
  // comparison.
  EXPECT_EQ(status->direct_egress, (DirectEgressStatus{3, 2, 5353}));

  // Carries the selection identity just read from status, which names the configuration the caller
  // believes to be in force. The same object is sent twice, and only the first may succeed.
  request::Reload reload{lease, "mixed-port: 7890\n", false, {}, status->selection->identity};
  auto reloaded = accept_result<kResultReloaded>(client.exchange(reload));
  ASSERT_TRUE(reloaded.ok()) << message_of(reloaded.error());
  // The same expected identity is stale once the reload bumped the revision.
  auto stale = client.exchange(reload);
  ASSERT_FALSE(stale.ok());
  // The refusal comes back as the error of exchange and not as a Response, so there is no result
  // for accept_result to look at.
  EXPECT_EQ(stale.error().kind, ServiceError::Kind::kServiceReported);
  EXPECT_EQ(stale.error().code, IpcErrorCode::kStaleConfiguration);

  auto traffic = accept_result<kResultTraffic>(client.exchange(request::TrafficSnapshot{lease}));
  ASSERT_TRUE(traffic.ok()) << message_of(traffic.error());
  EXPECT_EQ(traffic->up, 100u);
  EXPECT_EQ(traffic->download_total, 2000u);

  auto connectivity = accept_result<kResultConnectivity>(client.exchange(request::ConnectivityStatus{lease}));
  ASSERT_TRUE(connectivity.ok()) << message_of(connectivity.error());
  EXPECT_TRUE(connectivity->present);
  EXPECT_EQ(connectivity->status_code, 204);
  EXPECT_FALSE(connectivity->last_error.has_value());

  auto last_error = client.last_error(lease);
  ASSERT_TRUE(last_error.ok()) << message_of(last_error.error());
  // The stale reload above was refused, and yet the runtime has no last error: a refused request
  // does not count as one.
  EXPECT_FALSE(last_error->text.has_value());

  auto primary = client.claim_primary();
  ASSERT_TRUE(primary.ok()) << message_of(primary.error());
  // With a runtime started by this client, the claim hands back that runtime's lease.
  ASSERT_TRUE(primary->lease.has_value());
  EXPECT_EQ(*primary->lease, lease);

  auto stopped = client.stop(lease);
  ASSERT_TRUE(stopped.ok()) << message_of(stopped.error());
  auto after = client.status(lease);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ServiceError::Kind::kServiceReported);
  EXPECT_EQ(after.error().code, IpcErrorCode::kNotRunning);
  // Fixes the whole displayed text: the prefix, the name of the code, then the service's own
  // words. For runtime 1 these are "runtime 1 is not running".
  EXPECT_EQ(after.error().message(), "desktop service reported NotRunning: runtime " +
                                         std::to_string(lease.runtime_id) + " is not running");
}

TEST(ServiceClientSession, RunsAWholeSessionWithResultBeforeData) { run_whole_session({}); }

// With the data first, a reader meets the payload before the tag that says what kind it is. The
// session must go the same way in either order.
TEST(ServiceClientSession, RunsAWholeSessionWithDataBeforeResult) { run_whole_session({"--data-first"}); }

// The digest is the trace of the hello: claim_primary is the first call here, so a digest found
// after it shows that prepare_request said hello on its own.
TEST(ServiceClientSession, HelloRunsOnceBeforeTheFirstRequestOnly) {
  testing_peer service = start_service();
  ServiceClient client = make_client(service);
  EXPECT_FALSE(client.expected_service_digest().has_value());
  auto primary = client.claim_primary();
  ASSERT_TRUE(primary.ok()) << message_of(primary.error());
  EXPECT_TRUE(client.expected_service_digest().has_value());
  // Nothing has been started, so the claim succeeds with an empty lease and is not an error.
  EXPECT_FALSE(primary->lease.has_value());
  // Copies share the digest cell.
  ServiceClient copy = client;
  EXPECT_EQ(copy.expected_service_digest(), client.expected_service_digest());
}

TEST(ServiceClientSession, NewClientsHaveDistinctSessionTokensAndTheRealOwner) {
  testing_peer service = start_service();
  ServiceClient a = make_client(service);
  ServiceClient b = make_client(service);
  EXPECT_TRUE(is_lower_hex_token(a.client_session()));
  EXPECT_NE(a.client_session(), b.client_session());
  // The owner is the SID of the process's user, in the SID stand-in's form.
  EXPECT_EQ(a.owner(), OwnerIdentity(OwnerWindows{"S-1-5-21-0-0-0-" + std::to_string(geteuid())}));
  EXPECT_EQ(token_user_sid(), "S-1-5-21-0-0-0-" + std::to_string(geteuid()));
  // Every envelope names it so, and the service takes it.
  auto envelope = a.prepare_request(request::ClaimPrimary{});
  // By now a hello has been sent but not the claim itself. Writing the envelope out shows the JSON
  // text that a claim would carry.
  ASSERT_TRUE(envelope.ok());
  auto text = write_request_envelope(*envelope);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("owner":{"platform":"windows","sid":"S-1-5-21-0-0-0-)" + std::to_string(geteuid()) + R"("})"),
            std::string::npos)
      << *text;
  EXPECT_TRUE(a.claim_primary().ok());
}

// In a process whose real and effective users differ (a setuid program), the
// owner is the effective user, the one the service sees on the socket.
void claim_as_setuid_process(const std::string& socket_path) {
  // The two ids differ, so an owner built from the real uid would end in 65533 and fail the last
  // check.
  constexpr uid_t kReal = 65533, kEffective = 65534;
  // The forked child holds a copy of the parent's service object. _Exit leaves without running
  // destructors or exit handlers on it, and the codes 2 to 5 tell which step failed.
  if (::setresuid(kReal, kEffective, 0) != 0) std::_Exit(2);
  auto client = ServiceClient::create(socket_path, std::nullopt, quick_timing());
  if (!client.ok()) std::_Exit(3);
  auto primary = client->claim_primary();
  if (!primary.ok()) {
    // The test framework shows the child's stderr when the exit code is not the expected one, so
    // the reason for code 4 is not lost.
    std::fprintf(stderr, "%s\n", primary.error().message().c_str());
    std::_Exit(4);
  }
  std::_Exit(client->owner() == OwnerIdentity(OwnerWindows{"S-1-5-21-0-0-0-" + std::to_string(kEffective)}) ? 0 : 5);
}

TEST(ServiceClientSession, ASetuidProcessIsOwnedByItsEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the process's users needs root";
  testing_peer service = start_service();
  // The child reaches the service's socket as another user.
  ASSERT_EQ(::chmod(service.folder().c_str(), 0755), 0);
  // Connecting to a Unix socket needs write permission on the socket itself, while the folder only
  // has to let other users pass through; hence 0777 here and 0755 above.
  ASSERT_EQ(::chmod(service.socket_path().c_str(), 0777), 0);
  // Forked, not run again: a second run would start a service of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child exits with 0 only when creating the client, claiming primary and comparing the owner
  // have all succeeded.
  EXPECT_EXIT(claim_as_setuid_process(service.socket_path().string()), ::testing::ExitedWithCode(0), "");
}

TEST(ServiceClientSession, PinnedDigestIsCheckedByHelloAndByTheService) {
  testing_peer service = start_service();
  ServiceDigest wrong{};
  wrong.fill(0x11);
  ServiceClient pinned = make_client(service, wrong);
  auto hello = pinned.exchange_hello();
  ASSERT_FALSE(hello.ok());
  // The service does answer this hello. The refusal is the client's own, from
  // learn_service_digest, when the reported digest differs from the pinned one.
  EXPECT_EQ(hello.error().kind, ServiceError::Kind::kDigestMismatch);
  // Without a hello, the request itself names the digest and the service refuses it.
  auto primary = pinned.claim_primary();
  ASSERT_FALSE(primary.ok());
  EXPECT_EQ(primary.error().kind, ServiceError::Kind::kServiceReported);
  EXPECT_EQ(primary.error().code, IpcErrorCode::kProtocolMismatch);

  auto right = parse_service_digest(sha256_file_hex(testing_peer::program()).value());
  ServiceClient good = make_client(service, right);
  // With the right pin no hello runs at all, and the service accepts the digest that the request
  // names.
  EXPECT_TRUE(good.claim_primary().ok());
}

TEST(ServiceClientSession, HelloWithoutARequiredCapabilityIsRefused) {
  // The required set less primary_claim: one missing capability is enough for a refusal.
  testing_peer service =
      start_service({"--capabilities", "multi_runtime,owner_identity,runtime_lease,validate_config"});
  ServiceClient client = make_client(service);
  auto hello = client.exchange_hello();
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.error().kind, ServiceError::Kind::kUnexpectedResponse);
  // The refusal comes before the digest is learned, so the next request of this client would say
  // hello again.
  EXPECT_FALSE(client.expected_service_digest().has_value());
}

TEST(ServiceClientSession, WebViewQueryNeedsItsCapability) {
  // Has the five required capabilities but not proxy_web_view_proxy, so the refusal below is due
  // to that one alone.
  testing_peer plain = start_service(
      {"--capabilities", "multi_runtime,owner_identity,runtime_lease,validate_config,primary_claim"});
  ServiceClient client = make_client(plain);
  // A made-up lease will do, because the query ends after the hello and the lease is not sent.
  RuntimeLease lease{7, 1, client.owner(), client.client_session()};
  auto refused = client.query_proxy_web_view_proxy(lease, "proxy-a", SelectionIdentity{"i", "1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ServiceError::Kind::kProtocolMismatch);

  testing_peer service = start_service();
  ServiceClient other = make_client(service);
  auto started = accept_result<kResultStarted>(other.exchange(start_request()));
  ASSERT_TRUE(started.ok());
  // The start has already taught this client the digest, and the query still sends a hello of its
  // own to read the capabilities.
  auto json = other.query_proxy_web_view_proxy(started->lease, "proxy-a", SelectionIdentity{"i", "1"});
  ASSERT_TRUE(json.ok()) << message_of(json.error());
  EXPECT_EQ(json.value(),
            R"({"host":"127.0.0.1","id":"proxy-a","identity":{"configurationRevision":"1","instanceId":"i"},)"
            R"("outbound":"proxy-a","port":7890})");
}

TEST(ServiceClientSession, DiagnosticsSnapshotProbe) {
  testing_peer service = start_service();
  ServiceClient client = make_client(service);
  auto snapshot = client.diagnostics_pipe_exchange();
  ASSERT_TRUE(snapshot.ok()) << message_of(snapshot.error());
  EXPECT_EQ(snapshot->service_generation, 7u);
  // A count of 0 is a valid answer from a service that runs nothing; of the two numbers, only a
  // generation of 0 makes the client refuse.
  EXPECT_EQ(snapshot->runtime_count, 0u);
  EXPECT_FALSE(client.expected_service_digest().has_value());  // no hello was sent

  // The snapshot comes back with generation 0, which diagnostics_pipe_exchange turns into an
  // unexpected response.
  testing_peer fresh = start_service({"--generation", "0"});
  auto refused = make_client(fresh).diagnostics_pipe_exchange();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ServiceError::Kind::kUnexpectedResponse);
}

TEST(ServiceClientSession, StartTokensCanBeClaimedAndCancelled) {
  testing_peer service = start_service();
  ServiceClient client = make_client(service);
  auto started = accept_result<kResultStarted>(client.exchange(start_request()));
  ASSERT_TRUE(started.ok());
  // The token alone finds the runtime: the claim carries no lease and gets back the one that the
  // start returned.
  auto claim = accept_result<kResultStartClaim>(client.exchange(request::ClaimStart{std::string(64, 'c')}));
  ASSERT_TRUE(claim.ok()) << message_of(claim.error());
  EXPECT_EQ(claim->state, StartClaimState::kRunning);
  EXPECT_EQ(claim->lease, started->lease);
  auto cancelled = client.cancel_start(std::string(64, 'c'));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, CancelStartOutcome::kCancelled);
  auto again = client.cancel_start(std::string(64, 'c'));
  ASSERT_TRUE(again.ok());
  // Cancelling the same token twice is no error, but the outcome changes from kCancelled to
  // kRequested.
  EXPECT_EQ(*again, CancelStartOutcome::kRequested);
}

TEST(ServiceClientSession, ServiceErrorsComeBackAsServiceReported) {
  testing_peer service = start_service();
  ServiceClient client = make_client(service);
  // The bracket is left open, so the text cannot be parsed as YAML.
  auto invalid = client.exchange(start_request("key: [unclosed\n"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind, ServiceError::Kind::kServiceReported);
  EXPECT_EQ(invalid.error().code, IpcErrorCode::kInvalidConfig);
  // A stop answered with anything but "stopped" is not accepted.
  auto validated = client.exchange(request::ValidateConfig{"a: 1\n"});
  // The reply is a success in its own right. Passing it on as a stop's reply shows that
  // accept_result goes by the kind of result and not by success alone.
  ASSERT_TRUE(validated.ok());
  auto as_stop = accept_result<kResultStopped>(std::move(validated));
  ASSERT_FALSE(as_stop.ok());
  EXPECT_EQ(as_stop.error().kind, ServiceError::Kind::kUnexpectedResponse);
  // A lease of another session is refused by the service.
  auto started = accept_result<kResultStarted>(client.exchange(start_request()));
  ASSERT_TRUE(started.ok());
  ServiceClient stranger = make_client(service);
  // Both clients run as the same user, so the owner matches and the session token is what sets
  // them apart.
  auto foreign = stranger.status(started->lease);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().code, IpcErrorCode::kStaleLease);
}

struct FaultCase {
  const char* fault;
  ServiceError::Kind kind;
  const char* message;  // prefix of the displayed text
};

TEST(ServiceClientFaults, EveryFaultEndsAsItsServiceError) {
  // truncated_frame and drop look the same to the client, a read that ends before the frame is
  // complete, while garbage arrives as a frame and fails when its payload is parsed. The size
  // limit of 16777216 bytes is 16 * 1024 * 1024.
  const FaultCase cases[] = {
      {"wrong_request_id", ServiceError::Kind::kResponseMismatch, "desktop service answered another request"},
      {"wrong_protocol", ServiceError::Kind::kProtocolMismatch, "desktop service speaks another protocol version"},
      {"oversized_frame", ServiceError::Kind::kIpc, "IPC frame is larger than 16777216 bytes"},
      {"empty_frame", ServiceError::Kind::kIpc, "IPC frame is empty"},
      {"truncated_frame", ServiceError::Kind::kIpc, "IPC transport failed: failed to fill whole buffer"},
      {"drop", ServiceError::Kind::kIpc, "IPC transport failed: failed to fill whole buffer"},
      {"garbage", ServiceError::Kind::kIpc, "IPC payload is invalid: expected value at line 1 column 1"},
      {"stall", ServiceError::Kind::kIpc, "IPC transport failed: named pipe request deadline exceeded"},
      {"refuse_owner", ServiceError::Kind::kServiceReported, "desktop service reported UnauthorizedOwner: "},
  };
  for (const FaultCase& c : cases) {
    // The fault is tied to the status operation, so the hello and the start before it go through
    // and the failure belongs to one exchange. Each row gets a fresh service.
    testing_peer service = start_service({"--fault", c.fault, "--fault-operation", "status", "--stall-ms", "3000"});
    PipeTiming timing = quick_timing();
    // Long enough for the start on a loaded machine, short against the stall.
    timing.exchange_deadline = milliseconds(1000);
    ServiceClient client = make_client(service, std::nullopt, timing);
    auto started = accept_result<kResultStarted>(client.exchange(start_request()));
    ASSERT_TRUE(started.ok()) << c.fault << ": " << message_of(started.error());
    auto begin = std::chrono::steady_clock::now();
    auto status = client.status(started->lease);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(status.ok()) << c.fault;
    EXPECT_EQ(status.error().kind, c.kind) << c.fault << ": " << status.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // when the text begins with the message, npos when it does not.
    EXPECT_EQ(status.error().message().rfind(c.message, 0), 0u) << c.fault << ": " << status.error().message();
    // For the stall this shows that the client gave up by itself: its deadline is 1000 ms, while
    // the service holds the reply for 3000 ms.
    EXPECT_LT(took, milliseconds(2000)) << c.fault;
  }
}

TEST(ServiceClientFaults, AbsentServiceFailsAfterTheConnectWindow) {
  vx::testing::TempDir folder("vx-pipe");
  // The folder exists and the socket does not, so the system's error is ENOENT, number 2.
  auto client = ServiceClient::create((folder.path() / "absent.sock").string(), std::nullopt, quick_timing());
  ASSERT_TRUE(client.ok());
  auto begin = std::chrono::steady_clock::now();
  auto hello = client->exchange_hello();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.error().message(), "IPC transport failed: No such file or directory (os error 2)");
  // Connecting to a missing socket fails at once, so 300 ms or more shows that the client kept
  // trying through its connect window.
  EXPECT_GE(took, milliseconds(300));
}

}  // namespace
}  // namespace vx::runtime
