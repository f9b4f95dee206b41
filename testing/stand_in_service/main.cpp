// A stand-in for the desktop service: the service side of the pipe protocol on
// a Unix socket, with runtimes and leases kept in memory and fault switches for
// the client's tests.
//
//   vantorix_stand_in_service --socket PATH [--fault NAME]... [--fault-operation OP]
//       [--stall-ms N] [--capabilities a,b,...] [--digest HEX] [--generation N] [--data-first]
//       [--fault-file PATH] [--proxy-web-view-port N] [--direct-egress G,I,P]
//   vantorix_stand_in_service --endpoint PIPE --owner-sid SID
//       (the command line the installer helper registers for the service)
//   vantorix_stand_in_service --prepare-diagnostics [--owner-sid SID]
//
// Faults (also from VANTORIX_STAND_IN_FAULTS, comma separated): wrong_request_id,
// wrong_protocol, oversized_frame, empty_frame, truncated_frame, garbage, stall,
// drop, refuse_owner, stale_lease, wrong_revision (a proxy_web_view_proxy answer
// for another configuration revision). With --fault-operation they hit only that operation.
// --fault-file names a file read before every request: its NAME:OP lines are
// the faults in force then, so a test can switch them while the service runs.
// --proxy-web-view-port sets the port that proxy_web_view_proxy answers;
// --direct-egress the generation, interface index and resolver port that
// prepare_direct_egress answers (3,2,5353), zeros included.
// A fault written NAME:OP hits only OP, whatever --fault-operation says, and
// NAME:OP:COUNT only the first COUNT times; so one run can stall one operation
// and fail another.

#include <charconv>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "config/compiler/reference_check.h"
#include "runtime/envelope.h"
#include "runtime/pipe_transport.h"
#include "runtime/protocol.h"

namespace {

using nlohmann::json;
using namespace vx::runtime;

// Filled by parse_options before the program listens and then read by the connection threads
// without a lock. The one part that changes later is the counts in bound_faults, which
// g_bound_faults_mutex guards.
struct Options {
  std::string socket_path;
  std::set<std::string> faults;
  std::string fault_operation;
  // "NAME:OP" -> hits left, negative for no limit.
  std::map<std::string, long> bound_faults;
  int stall_ms = 5000;
  std::vector<std::string> capabilities = {"multi_runtime",  "owner_identity", "runtime_lease",
                                           "validate_config", "primary_claim", "proxy_web_view_proxy",
                                           "reload",          "traffic",       "connectivity",
                                           "last_error",      "session_bypass", "start_cancellation",
                                           "diagnostics_snapshot", "direct_egress_preparation",
                                           "system_proxy_lifecycle", "desktop_proxy_ports",
                                           "conditional_reload", "independent_start_recovery"};
  std::string digest_hex;
  std::uint64_t generation = 7;
  bool data_first = false;
  // Kept for the record: the installed service is told whom to serve.
  std::string owner_sid;
  // Started by a test harness rather than the service manager, which lets
  // its launcher exit.
  bool tied_to_parent = false;
  std::string fault_file;
  std::uint16_t proxy_web_view_port = 0;
  std::uint64_t egress_generation = 3;
  std::uint32_t egress_interface = 2;
  std::uint16_t egress_resolver_port = 5353;
};

// One started runtime, stored under its lease's runtime_id. The lease is kept whole so that a
// later request can be compared with it, and the identity's revision is a decimal number in text
// that each reload raises.
struct Runtime {
  RuntimeLease lease;
  StartMode mode = StartMode::kPrimary;
  bool system_proxy = false;
  ProxyPortPair ports;
  SelectionIdentity identity;
  std::vector<std::string> bypass_targets;
  std::uint64_t bypass_version = 0;
  std::uint64_t traffic_calls = 0;
};

// Shared by all connection threads. dispatch holds the mutex for a whole operation, which also
// keeps a Runtime pointer from find_leased valid while the operation uses it.
struct ServiceState {
  std::mutex mutex;
  std::map<std::uint64_t, Runtime> runtimes;
  std::map<std::string, std::uint64_t> start_tokens;  // token -> runtime id
  // Counts up and is never reset, so the lease of a stopped runtime cannot come to address a later
  // one.
  std::uint64_t next_runtime_id = 1;
  std::uint64_t reload_count = 0;
};

Options g_options;
ServiceState g_state;
// Connections being served now, the asking one included. Each path out of serve_connection has to
// lower it again, or diagnostics would report an operation in progress from then on.
std::atomic<int> g_busy{0};

// A reply or a fault that the connection acts out.
struct ServiceFailure {
  IpcErrorCode code;
  std::string message;
};

// ---------------------------------------------------------------------------
// Records to JSON, with the protocol's key names and order.

json to_json_owner(const OwnerIdentity& owner) {
  if (const auto* u = std::get_if<OwnerUnix>(&owner)) return json{{"platform", "unix"}, {"uid", u->uid}, {"gid", u->gid}};
  return json{{"platform", "windows"}, {"sid", std::get<OwnerWindows>(owner).sid}};
}

json to_json_lease(const RuntimeLease& lease) {
  return json{{"service_generation", lease.service_generation},
              {"runtime_id", lease.runtime_id},
              {"owner", to_json_owner(lease.owner)},
              {"client_session", lease.client_session}};
}

json to_json_ports(const ProxyPortPair& ports) {
  json value{{"http", ports.http}, {"socks5", ports.socks5}};
  // An unset port leaves the key out altogether instead of writing null; candidates_from_json
  // reads it by the same rule.
  if (ports.direct_http) value["directHttp"] = *ports.direct_http;
  return value;
}

json to_json_status(const StatusResponse& status) {
  // Each optional section is written only when it is set, so a client sees a missing key, not a
  // null one. Within a group, by contrast, no selection is an explicit null.
  json value{{"running", status.running}};
  if (status.desktop_proxy) {
    value["desktop_proxy"] = json{{"ports", to_json_ports(status.desktop_proxy->ports)},
                                  {"fallback_index", status.desktop_proxy->fallback_index},
                                  {"system_proxy_active", status.desktop_proxy->system_proxy_active}};
  }
  if (status.selection) {
    json groups = json::object();
    for (const auto& [name, group] : status.selection->groups) {
      groups[name] = json{{"members", group.members},
                          {"selected", group.selected ? json(*group.selected) : json(nullptr)}};
    }
    value["selection"] = json{{"identity",
                               {{"instance_id", status.selection->identity.instance_id},
                                {"configuration_revision", status.selection->identity.configuration_revision}}},
                              {"groups", groups}};
  }
  if (status.direct_egress) {
    value["direct_egress"] = json{{"generation", status.direct_egress->generation},
                                  {"interface_index", status.direct_egress->interface_index},
                                  {"resolver_port", status.direct_egress->resolver_port}};
  }
  if (status.recovery) {
    // The enumerator's value is the index into the word table, so the table must list its words in
    // the order of the enumerators.
    value["recovery"] = json{{"phase", recovery_phase_words().word(static_cast<std::size_t>(status.recovery->phase))},
                             {"generation", status.recovery->generation},
                             {"reason", status.recovery->reason},
                             {"attempt", status.recovery->attempt},
                             {"error", nullptr}};
  }
  return value;
}

// ---------------------------------------------------------------------------
// Requests from JSON.

RuntimeLease lease_from_json(const json& value) {
  RuntimeLease lease;
  // at() and get() throw on a missing key or a wrong type. serve_connection catches that and
  // answers invalid_request, so none of these readers checks for itself.
  lease.service_generation = value.at("service_generation").get<std::uint64_t>();
  lease.runtime_id = value.at("runtime_id").get<std::uint64_t>();
  const json& owner = value.at("owner");
  // Any platform word other than "unix" is read as a Windows owner and then needs a `sid`.
  if (owner.at("platform") == "unix") {
    lease.owner = OwnerUnix{owner.at("uid").get<std::uint32_t>(), owner.at("gid").get<std::uint32_t>()};
  } else {
    lease.owner = OwnerWindows{owner.at("sid").get<std::string>()};
  }
  lease.client_session = value.at("client_session").get<std::string>();
  return lease;
}

std::vector<ProxyPortPair> candidates_from_json(const json& value) {
  std::vector<ProxyPortPair> pairs;
  for (const json& entry : value) {
    ProxyPortPair pair{entry.at("http").get<std::uint16_t>(), entry.at("socks5").get<std::uint16_t>(), std::nullopt};
    if (entry.contains("directHttp")) pair.direct_http = entry.at("directHttp").get<std::uint16_t>();
    pairs.push_back(pair);
  }
  return pairs;
}

// The configuration is refused as the core would refuse it: text that does
// not read, or a document whose names do not resolve. The check is the
// compiler's own, so the connect tests catch what a compile lets through.
std::string check_yaml(const std::string& text) {
  // Text of nothing but blanks and line ends is refused here with its own message, before the
  // reference check sees it. An empty answer from this function means the configuration is
  // accepted.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "configuration is empty";
  auto checked = vx::compiler::check_document_references(text);
  return checked.ok() ? std::string() : checked.error().message;
}

// ---------------------------------------------------------------------------
// The operations.

struct Caller {
  OwnerIdentity owner;
  std::string client_session;
};

std::string own_digest_hex() {
  // A digest given by option wins and needs no hashing. Otherwise the static is filled once, by
  // the first caller, and later calls from any thread share the result.
  if (!g_options.digest_hex.empty()) return g_options.digest_hex;
  static const std::string digest = [] {
    auto hex = vx::sha256_file_hex("/proc/self/exe");
    return hex.ok() ? hex.value() : std::string(64, '0');
  }();
  return digest;
}

// The runtime a lease addresses, checked as the service would.
Runtime* find_leased(const json& arguments, const Caller& caller, ServiceFailure& failure) {
  RuntimeLease lease = lease_from_json(arguments.at("lease"));
  // The generation is compared first: ids start at 1 in each run, so runtime 1 of an earlier
  // generation would otherwise be taken for this run's runtime 1.
  if (lease.service_generation != g_options.generation) {
    failure = {IpcErrorCode::kStaleLease, "lease belongs to another service generation"};
    return nullptr;
  }
  auto found = g_state.runtimes.find(lease.runtime_id);
  if (found == g_state.runtimes.end()) {
    failure = {IpcErrorCode::kNotRunning, "runtime " + std::to_string(lease.runtime_id) + " is not running"};
    return nullptr;
  }
  // The lease must equal the stored one in full, and its owner and session must also be those of
  // the request's envelope. A lease copied into another session is therefore refused although its
  // own fields are right.
  if (!(found->second.lease == lease) || !(lease.owner == caller.owner) ||
      lease.client_session != caller.client_session) {
    failure = {IpcErrorCode::kStaleLease, "lease does not match the runtime's owner and session"};
    return nullptr;
  }
  // The pointer leads into g_state.runtimes: it holds only under the mutex and until that entry is
  // erased.
  return &found->second;
}

// Declared early because dispatch asks for faults. A call can use up one hit of a counted fault,
// so each fault should be asked for once per request.
bool fault(const std::string& name, const std::string& operation);

// Returns {result word, data}; a failure becomes the "error" result.
std::pair<std::string, json> dispatch(const std::string& operation, const json& arguments, const Caller& caller) {
  // Held until the reply is built, which makes each operation one step to the others. fault()
  // takes its own mutex inside this one and never takes this one, so the two cannot deadlock.
  std::lock_guard lock(g_state.mutex);
  ServiceFailure failure{IpcErrorCode::kInternal, ""};
  auto error = [&](const ServiceFailure& f) {
    return std::make_pair(std::string("error"),
                          json{{"code", ipc_error_code_words().word(static_cast<std::size_t>(f.code))},
                               {"message", f.message}});
  };
  // Null data makes reply_text leave out the "data" key, so these results carry just their word.
  auto unit = [](const char* word) { return std::make_pair(std::string(word), json(nullptr)); };

  if (operation == "hello") {
    return {"hello", json{{"service_version", "stand-in 1.0"},
                          {"service_generation", g_options.generation},
                          {"service_digest", own_digest_hex()},
                          {"capabilities", g_options.capabilities}}};
  }
  if (operation == "diagnostics_snapshot") {
    std::uint32_t primary = 0;
    for (const auto& [id, runtime] : g_state.runtimes) primary += runtime.mode == StartMode::kPrimary ? 1 : 0;
    return {"diagnostics_snapshot",
            json{{"service_generation", g_options.generation},
                 {"process_id", static_cast<std::uint32_t>(getpid())},
                 {"state_busy", false},
                 {"operation_in_progress", g_busy.load() > 1},
                 {"counts_truncated", false},
                 {"runtime_count", g_state.runtimes.size()},
                 {"primary_count", primary},
                 {"independent_count", g_state.runtimes.size() - primary}}};
  }
  if (operation == "claim_primary") {
    // At most one entry can match, because `start` refuses a second primary. With none running the
    // lease is null, which is an answer and not an error.
    for (const auto& [id, runtime] : g_state.runtimes) {
      if (runtime.mode == StartMode::kPrimary) return {"primary", json{{"lease", to_json_lease(runtime.lease)}}};
    }
    return {"primary", json{{"lease", nullptr}}};
  }
  if (operation == "prepare_direct_egress") {
    return {"direct_egress_prepared", json{{"generation", g_options.egress_generation},
                                           {"interface_index", g_options.egress_interface},
                                           {"resolver_port", g_options.egress_resolver_port}}};
  }
  if (operation == "validate_config") {
    std::string problem = check_yaml(arguments.at("yaml").get<std::string>());
    if (!problem.empty()) return error({IpcErrorCode::kInvalidConfig, problem});
    return unit("validated");
  }
  if (operation == "start") {
    std::string problem = check_yaml(arguments.at("yaml").get<std::string>());
    if (!problem.empty()) return error({IpcErrorCode::kInvalidConfig, problem});
    // Any mode word other than "independent" starts a primary. The check below applies to
    // primaries alone, so independent runtimes may run beside one another and beside a primary.
    StartMode mode = arguments.at("mode") == "independent" ? StartMode::kIndependent : StartMode::kPrimary;
    if (mode == StartMode::kPrimary) {
      for (const auto& [id, runtime] : g_state.runtimes) {
        if (runtime.mode == StartMode::kPrimary) return error({IpcErrorCode::kAlreadyRunning, "a primary runtime is running"});
      }
    }
    Runtime runtime;
    // The id is used up even if a later at() throws on a missing argument. The runtime enters the
    // map only at the end, so such a failure leaves a gap in the ids and no half-started runtime.
    runtime.lease = RuntimeLease{g_options.generation, g_state.next_runtime_id++, caller.owner, caller.client_session};
    runtime.mode = mode;
    runtime.system_proxy = arguments.at("system_proxy").get<bool>();
    auto candidates = candidates_from_json(arguments.at("desktop_proxy_candidates"));
    // The first candidate is taken without trying whether its ports are free, which is why
    // `status` reports a fallback index of 0. An empty list gives 7890 and 7891.
    runtime.ports = candidates.empty() ? ProxyPortPair{7890, 7891, std::nullopt} : candidates.front();
    runtime.identity = SelectionIdentity{"instance-" + std::to_string(runtime.lease.runtime_id), "1"};
    if (arguments.contains("startToken")) g_state.start_tokens[arguments["startToken"]] = runtime.lease.runtime_id;
    // Written out before the next line moves the runtime, owner and session strings included, into
    // the map.
    json lease = to_json_lease(runtime.lease);
    g_state.runtimes.emplace(runtime.lease.runtime_id, std::move(runtime));
    return {"started", json{{"lease", lease}}};
  }
  if (operation == "claim_start") {
    auto token = g_state.start_tokens.find(arguments.at("start_token").get<std::string>());
    // A token counts only while its runtime is still there; one that points at a runtime that has
    // gone answers "unknown", like a token never seen.
    if (token == g_state.start_tokens.end() || !g_state.runtimes.count(token->second)) {
      return {"start_claim", json{{"state", "unknown"}}};
    }
    return {"start_claim",
            json{{"state", "running"}, {"lease", to_json_lease(g_state.runtimes.at(token->second).lease)}}};
  }
  if (operation == "cancel_start") {
    auto token = g_state.start_tokens.find(arguments.at("start_token").get<std::string>());
    if (token == g_state.start_tokens.end()) return {"start_cancellation_recorded", json{{"outcome", "requested"}}};
    // Erasing by id does nothing when the runtime has already gone. The token goes last, because
    // its iterator supplies the id.
    g_state.runtimes.erase(token->second);
    g_state.start_tokens.erase(token);
    return {"start_cancellation_recorded", json{{"outcome", "cancelled"}}};
  }

  // Everything else addresses a runtime by its lease.
  if (!arguments.contains("lease")) return error({IpcErrorCode::kInvalidRequest, "unknown operation " + operation});
  // Asked before the lease is looked at, so a lease that is in fact valid can be refused while its
  // runtime stays as it was.
  if (fault("stale_lease", operation)) return error({IpcErrorCode::kStaleLease, "lease is no longer valid"});
  Runtime* runtime = find_leased(arguments, caller, failure);
  if (runtime == nullptr) return error(failure);
  if (operation == "stop") {
    // Tokens that lead to this runtime go first, while `runtime` can still be read; erasing the
    // runtime leaves the pointer dangling. The loop goes on from erase's return value, since the
    // erased iterator is no longer valid.
    for (auto it = g_state.start_tokens.begin(); it != g_state.start_tokens.end();) {
      it = it->second == runtime->lease.runtime_id ? g_state.start_tokens.erase(it) : std::next(it);
    }
    g_state.runtimes.erase(runtime->lease.runtime_id);
    return unit("stopped");
  }
  if (operation == "status") {
    StatusResponse status;
    status.running = true;
    // Ports, system proxy flag and selection identity come from the runtime, so tests see what
    // `start` and `reload` set. The group PROXY with its members and the healthy recovery state
    // are fixed.
    status.desktop_proxy = DesktopProxyStatus{runtime->ports, 0, runtime->system_proxy};
    status.selection = SelectionSnapshot{runtime->identity, {{"PROXY", GroupSelection{{"a", "b"}, "a"}}}};
    status.direct_egress = DirectEgressStatus{3, 2, 5353};
    status.recovery = RecoveryStatus{RecoveryPhase::kHealthy, "1", "started", 0, std::nullopt};
    return {"status", to_json_status(status)};
  }
  if (operation == "reload") {
    std::string problem = check_yaml(arguments.at("yaml").get<std::string>());
    // Bad text is a failed reload here, not an invalid configuration as in `start`, and the
    // runtime keeps its present revision.
    if (!problem.empty()) return error({IpcErrorCode::kReloadFailed, problem});
    // The expected identity is optional and is compared before anything changes. After one reload
    // the revision is "2", so a client that still expects "1" gets kStaleConfiguration and the
    // runtime is untouched.
    if (arguments.contains("expected_identity")) {
      const json& expected = arguments["expected_identity"];
      if (expected.at("instance_id") != runtime->identity.instance_id ||
          expected.at("configuration_revision") != runtime->identity.configuration_revision) {
        return error({IpcErrorCode::kStaleConfiguration, "running configuration differs from the expected one"});
      }
    }
    runtime->system_proxy = arguments.at("system_proxy").get<bool>();
    // The revision goes from "1" to "2" and so on, while instance_id stays the same for the life
    // of the runtime.
    runtime->identity.configuration_revision =
        std::to_string(std::stoull(runtime->identity.configuration_revision) + 1);
    ++g_state.reload_count;
    return unit("reloaded");
  }
  if (operation == "traffic_snapshot") {
    // The figures depend only on the number of calls for this runtime, so a test can predict them:
    // the second call gives up 200, down 400 and totals of 2000 and 4000.
    std::uint64_t n = ++runtime->traffic_calls;
    return {"traffic", json{{"up", 100 * n}, {"down", 200 * n}, {"upload_total", 1000 * n}, {"download_total", 2000 * n}}};
  }
  // The inner "json" value is a string that holds JSON text, not a nested object, so the client
  // has to parse it a second time. The two proxy operations below answer in the same form.
  if (operation == "drain_user_traffic") return {"user_traffic", json{{"json", "{\"users\":[]}"}}};
  if (operation == "connectivity_status") {
    return {"connectivity", json{{"present", true},
                                 {"state", "online"},
                                 {"url", "http://connectivity.invalid/generate_204"},
                                 {"status_code", 204},
                                 {"latency_ms", 42},
                                 {"last_checked_at", 1700000000000ULL},
                                 {"last_error", nullptr},
                                 {"consecutive_failures", 0}}};
  }
  if (operation == "last_error") return {"last_error", json{{"text", nullptr}}};
  if (operation == "add_session_bypass_targets") {
    for (const json& input : arguments.at("inputs")) runtime->bypass_targets.push_back(input.get<std::string>());
    // The version rises on each call, even when the list of inputs is empty. Targets are appended
    // as they come, so duplicates stay in the list.
    ++runtime->bypass_version;
    return {"session_bypass_applied", json{{"applied", true}}};
  }
  if (operation == "clear_session_bypass_targets") {
    runtime->bypass_targets.clear();
    ++runtime->bypass_version;
    return {"session_bypass_cleared", json{{"cleared", true}}};
  }
  if (operation == "session_bypass_snapshot") {
    std::vector<std::string> domains, ips;
    for (const auto& target : runtime->bypass_targets) {
      (target.find_first_not_of("0123456789.:") == std::string::npos ? ips : domains).push_back(target);
    }
    return {"session_bypass_snapshot", json{{"version", runtime->bypass_version}, {"domains", domains}, {"ips", ips}}};
  }
  if (operation == "browser_proxy") {
    json endpoint{{"host", "127.0.0.1"}, {"port", runtime->ports.http}};
    return {operation, json{{"json", endpoint.dump()}}};
  }
  if (operation == "proxy_web_view_proxy") {
    // The outbound's endpoint under the identity the client expects: the
    // stand-in runs one local proxy port for every outbound, named by it.
    const json& expected = arguments.at("expected_identity");
    // The revision is echoed from the request and not compared with the runtime's. Under the fault
    // "1" becomes "1-other", which lets a test see how the client treats an answer for another
    // configuration.
    std::string revision = expected.at("configuration_revision");
    if (fault("wrong_revision", operation)) revision += "-other";
    // A configured port of 0 means none was set, and the runtime's own HTTP port is answered
    // instead.
    json endpoint{{"id", arguments.at("outbound")},
                  {"host", "127.0.0.1"},
                  {"port", g_options.proxy_web_view_port != 0 ? g_options.proxy_web_view_port : runtime->ports.http},
                  {"outbound", arguments.at("outbound")},
                  {"identity", {{"instanceId", expected.at("instance_id")}, {"configurationRevision", revision}}}};
    return {operation, json{{"json", endpoint.dump()}}};
  }
  if (operation == "dpi_events") {
    const json& command = arguments.at("command");
    std::string op = command.at("op");
    // Subscribing always gives the same ids and sequence 0, and nothing is stored, so `ack` and
    // `close` succeed without a subscription before them. Any other op gets invalid_cursor.
    if (op == "subscribe") {
      return {"dpi_events", json{{"result", "subscribed"},
                                 {"data",
                                  {{"id", "00000000-0000-4000-8000-000000000001"},
                                   {"stream_id", "00000000-0000-4000-8000-000000000002"},
                                   {"session_id", command.at("session_id")},
                                   {"next_sequence", 0}}}}};
    }
    if (op == "ack") return {"dpi_events", json{{"result", "acked"}}};
    if (op == "close") return {"dpi_events", json{{"result", "closed"}}};
    return {"dpi_events", json{{"result", "error"}, {"data", "invalid_cursor"}}};
  }
  return error({IpcErrorCode::kInvalidRequest, "unknown operation " + operation});
}

// ---------------------------------------------------------------------------
// Connections.

bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  // Also true when the peer has hung up, which the following recv then reports as 0 bytes. A
  // timeout and a failed poll both answer false.
  return poll(&entry, 1, timeout_ms) > 0;
}

// The 10 s bound holds for each wait, not for the whole read, so a slow sender may take longer as
// long as bytes keep coming. False covers a timeout, an error and a peer that closed early.
bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    if (!wait_readable(fd, 10000)) return false;
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a peer that has gone into an error return instead of a signal.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void send_frame_header(int fd, std::uint32_t length) {
  // The length goes out with its lowest byte first, whatever the machine's byte order: 300 is sent
  // as 44, 1, 0, 0.
  unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  write_all(fd, reinterpret_cast<const char*>(header), 4);
}

// Separate from the state's mutex because dispatch calls fault() while it holds that one, and a
// std::mutex cannot be locked twice by the same thread.
std::mutex g_bound_faults_mutex;

// The NAME:OP lines of the fault file, when there is one.
bool fault_in_file(const std::string& name, const std::string& operation) {
  if (g_options.fault_file.empty()) return false;
  // Opened afresh for each question, so an edit takes effect without a restart, even between two
  // questions of one request. A file that cannot be opened means no faults from it.
  std::FILE* file = std::fopen(g_options.fault_file.c_str(), "r");
  if (file == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A line with the bare name hits every operation; one with NAME:OP has to match in full. Line
    // ends were cut off above, but other blanks count.
    found = text == name + ":" + operation || text == name;
  }
  std::fclose(file);
  return found;
}

// Asks the file first, then the bound faults, then the plain ones. A hit in the file returns
// before a bound count is touched, so it uses none up.
bool fault(const std::string& name, const std::string& operation) {
  if (fault_in_file(name, operation)) return true;
  {
    std::lock_guard lock(g_bound_faults_mutex);
    auto bound = g_options.bound_faults.find(name + ":" + operation);
    // A count of 2 goes to 1 and then 0, and from the third request on the entry no longer hits. A
    // negative count is never lowered and so has no end. A spent entry still falls through to the
    // plain faults.
    if (bound != g_options.bound_faults.end() && bound->second != 0) {
      if (bound->second > 0) --bound->second;
      return true;
    }
  }
  if (!g_options.faults.count(name)) return false;
  return g_options.fault_operation.empty() || g_options.fault_operation == operation;
}

std::string reply_text(std::uint64_t request_id, ProtocolVersion protocol, const std::string& result,
                       const json& data) {
  // Put together by hand because a json object would sort its keys, and the order of "result" and
  // "data" is what --data-first varies. The result word goes in unescaped, which works because
  // dispatch only answers plain words.
  std::string text = "{\"protocol\":{\"epoch\":" + std::to_string(protocol.epoch) +
                     ",\"revision\":" + std::to_string(protocol.revision) +
                     "},\"request_id\":" + std::to_string(request_id) + ",\"response\":{";
  std::string result_part = "\"result\":\"" + result + "\"";
  if (data.is_null()) {
    text += result_part;
  } else if (g_options.data_first) {
    text += "\"data\":" + data.dump() + "," + result_part;
  } else {
    text += result_part + ",\"data\":" + data.dump();
  }
  text += "}}";
  return text;
}

// Serves one request on one connection and owns `fd`: it reads a frame, checks the envelope,
// dispatches, then acts out the faults on the way back. Each way out closes the descriptor and
// lowers g_busy.
void serve_connection(int fd) {
  g_busy.fetch_add(1);
  unsigned char header[4];
  std::string payload;
  bool got = read_exact(fd, reinterpret_cast<char*>(header), 4);
  std::uint32_t length = got ? read_frame_length(header) : 0;
  // The length is checked before the buffer is sized, so a huge header allocates nothing. An empty
  // or oversized frame is closed without a reply, as there is no request id to answer.
  if (got && length >= 1 && length <= kMaxFramePayload) {
    payload.resize(length);
    got = read_exact(fd, payload.data(), length);
  } else {
    got = false;
  }
  if (!got) {
    close(fd);
    g_busy.fetch_sub(1);
    return;
  }

  // These keep their first values when the text does not parse: the error reply then carries id 0,
  // and faults tied to an operation do not match it.
  std::uint64_t request_id = 0;
  std::string operation;
  std::pair<std::string, json> reply;
  try {
    json envelope = json::parse(payload);
    request_id = envelope.at("request_id").get<std::uint64_t>();
    const json& protocol = envelope.at("protocol");
    operation = envelope.at("request").at("operation").get<std::string>();
    // A request without arguments gets an empty object, so operations that need none still work
    // and the others fail at their first at().
    const json& arguments = envelope.at("request").value("arguments", json::object());
    Caller caller;
    const json& owner = envelope.at("owner");
    if (owner.at("platform") == "unix") {
      caller.owner = OwnerUnix{owner.at("uid").get<std::uint32_t>(), owner.at("gid").get<std::uint32_t>()};
    } else {
      caller.owner = OwnerWindows{owner.at("sid").get<std::string>()};
    }
    caller.client_session = envelope.at("client_session").get<std::string>();

    // These credentials come from the kernel, not from the message, and the owner named in the
    // envelope is compared with them below.
    struct ucred peer {};
    socklen_t peer_length = sizeof peer;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length);
    // The owner names its user by uid, or by the uid-based SID "S-1-5-21-0-0-0-<uid>".
    std::optional<std::uint32_t> owner_uid;
    if (const auto* unix_owner = std::get_if<OwnerUnix>(&caller.owner)) {
      owner_uid = unix_owner->uid;
    } else if (const auto& sid = std::get<OwnerWindows>(caller.owner).sid; sid.starts_with("S-1-5-21-0-0-0-")) {
      // The prefix is 15 characters long, so "S-1-5-21-0-0-0-1000" leaves "1000".
      const std::string_view digits = std::string_view(sid).substr(15);
      std::uint32_t uid = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
      // The whole rest must be a number that fits 32 bits. Otherwise owner_uid stays empty and the
      // request is refused as from an unauthorized owner.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) owner_uid = uid;
    }

    // The checks run in order and the first that fails decides the answer, so a client with
    // another protocol version hears of that before anything about its owner or session.
    if (protocol.at("epoch") != kProtocolVersion.epoch || protocol.at("revision") != kProtocolVersion.revision) {
      reply = {"error", json{{"code", "protocol_mismatch"}, {"message", "unsupported protocol version"}}};
    } else if (fault("refuse_owner", operation) || !owner_uid || (peer.uid != 0 && *owner_uid != peer.uid)) {
      reply = {"error", json{{"code", "unauthorized_owner"}, {"message", "owner is not allowed to use the service"}}};
    } else if (!is_lower_hex_token(caller.client_session)) {
      reply = {"error", json{{"code", "invalid_request"}, {"message", "client session is malformed"}}};
    } else if (operation != "hello" && envelope.contains("expectedServiceDigest") &&
               envelope["expectedServiceDigest"] != own_digest_hex()) {
      // Hello always answers: it is how a client learns which service it reached.
      reply = {"error", json{{"code", "protocol_mismatch"}, {"message", "service digest differs from the expected one"}}};
    } else {
      reply = dispatch(operation, arguments, caller);
    }
  } catch (const std::exception& e) {
    // Also catches what dispatch throws on missing or mistyped arguments; its lock is released on
    // the way out, so the next request can go on.
    reply = {"error", json{{"code", "invalid_request"}, {"message", e.what()}}};
  }

  // The operation has already run by now, so a stall delays only the answer: a stalled `start` has
  // its runtime in place. The sleep holds no lock, and other connections are served meanwhile.
  if (fault("stall", operation)) {
    // A marker beside the socket tells a test the request is being held, so it
    // can act during the stall without guessing how long the client took.
    const std::string marker = g_options.socket_path + ".stalling." + operation;
    if (FILE* file = std::fopen(marker.c_str(), "w")) std::fclose(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.stall_ms));
  }
  // Closes without an answer although the operation took effect. After a dropped `start` the
  // client has no lease but can still ask for it with claim_start and its token.
  if (fault("drop", operation)) {
    close(fd);
    g_busy.fetch_sub(1);
    return;
  }
  // The header alone is sent, announcing one byte more than the limit, so a client has to refuse
  // on the length and not wait for a payload.
  if (fault("oversized_frame", operation)) {
    send_frame_header(fd, kMaxFramePayload + 1);
  } else if (fault("empty_frame", operation)) {
    send_frame_header(fd, 0);
  } else if (fault("garbage", operation)) {
    std::string text = "<html>not JSON</html>";
    send_frame_header(fd, static_cast<std::uint32_t>(text.size()));
    write_all(fd, text.data(), text.size());
  } else {
    // The three faults in this branch can act together, for they change different parts of one
    // reply. The frame faults above replace the reply altogether, and the first that hits wins.
    ProtocolVersion protocol = fault("wrong_protocol", operation) ? ProtocolVersion{20, 1} : kProtocolVersion;
    std::uint64_t id = fault("wrong_request_id", operation) ? request_id + 1 : request_id;
    std::string text = reply_text(id, protocol, reply.first, reply.second);
    send_frame_header(fd, static_cast<std::uint32_t>(text.size()));
    // The header has already announced the full size, so half the text followed by the shutdown
    // below makes the stream end in the middle of a frame.
    std::size_t count = fault("truncated_frame", operation) ? text.size() / 2 : text.size();
    write_all(fd, text.data(), count);
  }
  // Ends the sending side, so the client sees the end of the stream at once. The wait then lasts
  // until the client closes or sends something, or for one second.
  shutdown(fd, SHUT_WR);
  wait_readable(fd, 1000);  // let the client read before the socket goes
  close(fd);
  g_busy.fetch_sub(1);
}

// Empty parts are dropped and the set sorts and removes duplicates: "b,,a,b" gives a and b.
std::set<std::string> split(const std::string& text) {
  std::set<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.insert(part);
  }
  return parts;
}

bool parse_options(int argc, char** argv) {
  // Read before the arguments, and --fault adds to this set, so faults from both sources are in
  // force together.
  if (const char* env = std::getenv("VANTORIX_STAND_IN_FAULTS")) g_options.faults = split(env);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves `i` past the value it returns. An option that comes last without its value gets an
    // empty string, which leaves it to each option to cope with that.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--socket") {
      g_options.socket_path = next();
      // Only this form ties the program to its parent's life. With --endpoint the launcher may
      // exit while the service goes on running.
      g_options.tied_to_parent = true;
    } else if (arg == "--endpoint") {
      g_options.socket_path = socket_path_for_endpoint(next());
    } else if (arg == "--owner-sid") {
      g_options.owner_sid = next();
    } else if (arg == "--fault") {
      const std::string spec = next();
      const auto first = spec.find(':');
      if (first == std::string::npos) {
        g_options.faults.insert(spec);
        continue;
      }
      const auto second = spec.find(':', first + 1);
      // "stall:start:2" is stored as "stall:start" with 2, and "stall:start" with -1 for no limit.
      // A count that is not a number reads as 0 and is refused below with the explicit 0.
      const long count = second == std::string::npos ? -1 : std::atol(spec.c_str() + second + 1);
      if (count == 0) {
        std::fprintf(stderr, "fault %s hits nothing\n", spec.c_str());
        return false;
      }
      g_options.bound_faults[spec.substr(0, second)] = count;
    } else if (arg == "--fault-operation") {
      g_options.fault_operation = next();
    } else if (arg == "--stall-ms") {
      g_options.stall_ms = std::atoi(next().c_str());
    } else if (arg == "--capabilities") {
      // Replaces the default list and does not add to it. The names pass through a set, so hello
      // reports them sorted, not in the order given.
      auto set = split(next());
      g_options.capabilities.assign(set.begin(), set.end());
    } else if (arg == "--digest") {
      g_options.digest_hex = next();
    } else if (arg == "--generation") {
      g_options.generation = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--data-first") {
      g_options.data_first = true;
    } else if (arg == "--fault-file") {
      g_options.fault_file = next();
    } else if (arg == "--proxy-web-view-port") {
      g_options.proxy_web_view_port = static_cast<std::uint16_t>(std::atoi(next().c_str()));
    } else if (arg == "--direct-egress") {
      unsigned long long generation = 0;
      unsigned interface_index = 0, resolver_port = 0;
      // All three numbers must be there; a partial list ends the program instead of mixing given
      // values with defaults.
      if (std::sscanf(next().c_str(), "%llu,%u,%u", &generation, &interface_index, &resolver_port) != 3) {
        std::fprintf(stderr, "--direct-egress takes G,I,P\n");
        return false;
      }
      g_options.egress_generation = generation;
      g_options.egress_interface = interface_index;
      g_options.egress_resolver_port = static_cast<std::uint16_t>(resolver_port);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  // --socket or --endpoint must have given a path, since everything else has a default.
  if (g_options.socket_path.empty()) {
    std::fprintf(stderr, "usage: %s --socket PATH [options]\n", argv[0]);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The installer runs this once before registering the service; there is
  // nothing to prepare in memory.
  if (argc > 1 && std::strcmp(argv[1], "--prepare-diagnostics") == 0) return 0;
  // Exit status 2 stands for bad arguments or a path that is too long, 1 for a socket that failed,
  // so a launcher can tell them apart.
  if (!parse_options(argc, argv)) return 2;
  // A test or benchmark that dies without stopping us must not leave us behind.
  if (g_options.tied_to_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The replies already use MSG_NOSIGNAL; this covers other writes, such as the line on stdout
  // when its reader has gone.
  signal(SIGPIPE, SIG_IGN);
  // The digest of the program's own image is taken before it listens, so no
  // exchange's deadline pays for hashing it.
  (void)own_digest_hex();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to be shorter than the field, since the strcpy below also writes the closing zero
  // byte.
  if (g_options.socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, g_options.socket_path.c_str());
  // A socket file left by an earlier run would make bind fail with "address in use". When there is
  // none, the failed unlink does not matter.
  unlink(g_options.socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  // Printed only after listen has succeeded, so whoever reads the line can connect at once. The
  // flush is needed because stdout is buffered when it leads to a pipe.
  std::printf("listening %s\n", g_options.socket_path.c_str());
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before it was accepted, concerns one call alone and
      // must not end the service.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    // Nobody joins these threads, so they use only their own descriptor and the globals. One
    // thread per connection lets a stalled request wait while others are answered.
    std::thread(serve_connection, fd).detach();
  }
}
