// The bad-input sweep over every module the program serves. The program runs
// as it ships, from a program folder of its own whose bundle is
// sweep_bundle.js, inside a network namespace the test made (loopback only,
// so nothing it opens can leave the machine), with its user folders, the
// stand-in desktop service and a sandbox of hostile files (a FIFO, a device
// node, links to / and to a stand-in root, canary passwd files) in the
// test's folder. The bundle calls every method with bad arguments and checks
// each answer; this side watches the program: its memory, what it does to
// the machine's files, whether its bundle stays alive, that every module
// still answers at the end, and that SIGTERM ends it in time while a worker
// is busy.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "testing/peers/netns.h"
#include "testing/peers/peers.h"
#include "testing/stand_in_service/harness.h"
#include "host/sweep/escape_watch.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kProgramFolder = fs::path(VANTORIX_BINARY_DIR) / "host";
const fs::path kProgram = kProgramFolder / "VantorixApp";
const fs::path kBridge = kProgramFolder / "module_host_bridge.js";
const fs::path kBundle = fs::path(VANTORIX_SOURCE_DIR) / "host/sweep/sweep_bundle.js";

// The whole sweep, from start to the busy phase; far above what it takes.
constexpr auto kSweepLimit = 420s;
// From SIGTERM to the program's end: the runtime's quit grace, the wait for
// the calls it sent and the 3.5 s stop of the proxy runtime, with room for a
// machine busy with another build; far below the ten minutes the busy
// workers would hold the program if it waited for them.
constexpr auto kExitLimit = 90s;
// How much the program may grow over the sweep: far below what a read
// without a bound takes. The sanitizer's red zones and the quarantine of
// freed blocks keep about twice the memory of the same work.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kGrowthLimitKib = 2 * 1024 * 1024;
#else
constexpr std::uint64_t kGrowthLimitKib = 1024 * 1024;
#endif
constexpr std::string_view kSilentAddress = "10.77.0.2";
// The program's data may not pass this: a read without a bound then fails
// inside the program instead of taking the machine's memory. A program built
// with AddressSanitizer maps its shadow as data and runs without the cap.
constexpr std::uint64_t kDataCapBytes = 3ull << 30;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCapData = false;
#else
constexpr bool kCapData = true;
#endif
// How long one call may take to settle before it counts as never settling:
// far above what the largest cases take (a batch of 10,000 servers asked and
// answered through the channel, a second or so) on a machine busy with
// another build, and under the sanitizer, which makes them some times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCallLimitMs = 120000;
#else
constexpr int kCallLimitMs = 60000;
#endif

// Findings that wait for a mend on another branch, each with its owner and
// the symptom the sweep sees. The sweep passes while each of its findings
// matches an entry; entries nothing matches any more are printed, to go.
// The cases of an entry that leaves calls unsettled run together at the end
// of their module, so that their limits pass at once.
struct Known {
  const char* where;    // regular expression over "Module.method case"
  const char* symptom;  // regular expression over the finding's text
  const char* owner;
  bool unsettled = false;
};
const std::vector<Known> kKnownFailures = {};

// Cases that would wedge the whole program, or harm the machine, until
// another branch's mend lands: they are not run at all.
struct Wedge {
  const char* cases;  // regular expression over "Module.method case"
  const char* why;
  const char* owner;  // null: not a fault
};
const Wedge kWedges[] = {
    // Not a fault: the copy is what the call asks for, and it would fill the disk.
    {"^FileManagerCxx\\.copyFile from=hugeFile$", "the 8 GiB sparse file would be copied onto the disk", nullptr},
    // Not a fault: a batch asks a server that never answers as many times as
    // its count says, here billions of times over years.
    {"^ApiClientCxx\\.queryBatch count=(minusOne|2\\^31|1e12)$",
     "the batch would retry its silent server for years, as its count asks", nullptr},
#if defined(__SANITIZE_ADDRESS__)
    // Not a fault: these read the whole 8 GiB file, as the calls ask. The dev
    // build runs them under its data cap, where the read fails cleanly; the
    // sanitizer's allocator has no such cap and aborts rather than throw.
    {"^NetworkRuntime\\.sanitizeAclFile source=hugeFile$|^ApiClientCxx\\.dnsConfigureOverseasRoute geositePath=hugeFile$",
     "the whole 8 GiB file would be read into memory, with no data cap to fail it", nullptr},
#endif
};

// What a tree holds: each entry's type, and for files their size and (up to
// 64 MiB: a handle may leave a huge sparse file) their digest.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string kind;
    if (S_ISREG(st.st_mode)) {
      kind = "file " + std::to_string(st.st_size);
      if (st.st_size <= (64 << 20)) kind += " " + sha256_hex(read_text_file(it->path()));
    } else if (S_ISDIR(st.st_mode)) {
      kind = "folder";
    } else if (S_ISLNK(st.st_mode)) {
      kind = "link " + fs::read_symlink(it->path(), error).string();
    } else if (S_ISFIFO(st.st_mode)) {
      kind = "fifo";
    } else if (S_ISCHR(st.st_mode)) {
      kind = "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    } else {
      kind = "other";
    }
    entries[it->path().lexically_relative(root).string()] = kind;
  }
  return entries;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The program and every process below it.
std::uint64_t tree_rss_kib(pid_t pid) {
  std::uint64_t total = rss_kib(pid);
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) total += tree_rss_kib(child);
  }
  return total;
}

std::string tail(const std::string& text, std::size_t size = 4000) {
  return text.size() <= size ? text : "…" + text.substr(text.size() - size);
}

// The folders of one run. The user folders sit three levels below the
// root, so that "../../x" from any of them stays inside it.
struct Layout {
  TempDir root{"vx-sweep"};
  fs::path base = root.path() / "a/b";
  fs::path program = root.path() / "program";
  fs::path home = base / "home";
  fs::path sandbox = base / "tmp";  // TMPDIR, the "Temp" base folder and the program's working folder
  fs::path fake_root = root.path() / "stand-in-root";
  fs::path report = root.path() / "report.json";
  fs::path stage = root.path() / "stage";
  fs::path silent = root.path() / "silent";  // there once the silent address is up
  std::string canary = "sweep canary " + std::to_string(::getpid()) + "\n";

  Status make() {
    for (const auto& folder : {program / "Bundle", home, sandbox / "sweep-dir", base / "run", fake_root / "etc",
                               fake_root / "dev", root.path() / "a/etc", base / "etc"}) {
      fs::create_directories(folder);
    }
    fs::permissions(base / "run", fs::perms::owner_all);
    std::error_code error;
    fs::create_hard_link(kProgram, program / "VantorixApp", error);
    if (error) fs::copy_file(kProgram, program / "VantorixApp");
    fs::copy_file(kBridge, program / "module_host_bridge.js");
    fs::copy_file(kBundle, program / "Bundle/index.windows.bundle");
    for (const auto& passwd : {fake_root / "etc/passwd", root.path() / "a/etc/passwd", base / "etc/passwd"}) {
      VX_TRY(write_text_file(passwd, canary));
    }
    VX_TRY(write_text_file(sandbox / "sweep.txt", "sweep\n"));
    // 8 GiB that take no room: a file whose size alone is hostile.
    VX_TRY(write_text_file(sandbox / "sweep-sparse.bin", ""));
    fs::resize_file(sandbox / "sweep-sparse.bin", 8ull << 30);
    VX_TRY(write_text_file(sandbox / "sweep.acl", "DOMAIN-SUFFIX,example.com,DIRECT\n"));
    const std::pair<fs::path, mode_t> nodes[] = {{sandbox / "sweep-zero", S_IFCHR | 0644},
                                                 {fake_root / "dev/zero", S_IFCHR | 0644},
                                                 {sandbox / "sweep-fifo", S_IFIFO | 0644},
                                                 {sandbox / "sweep-zero-removable", S_IFCHR | 0644},
                                                 {sandbox / "sweep-fifo-removable", S_IFIFO | 0644}};
    for (const auto& [node, mode] : nodes) {
      if (::mknod(node.c_str(), mode, S_ISCHR(mode) ? makedev(1, 5) : 0) != 0) {
        return make_error("setup_failed", "mknod " + node.string() + ": " + std::strerror(errno));
      }
    }
    fs::create_directory_symlink("/", sandbox / "sweep-root");
    fs::create_directory_symlink(fake_root, sandbox / "sweep-fake");
    fs::create_symlink(fake_root / "etc/passwd", sandbox / "sweep-passwd-link");
    return {};
  }

  std::map<std::string, std::string> environment(const fs::path& service) const {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_RUNTIME_DIR", (base / "run").string()},
            {"TMPDIR", sandbox.string()},
            {"VANTORIX_REGISTRY_DIR", (base / "registry").string()},
            {"VANTORIX_SERVICE_STATE_DIR", (base / "services").string()},
            {"VANTORIX_SYSTEM_APPLICATIONS_DIR", (base / "applications").string()},
            {"VEZER_UV_SERVICE_ENDPOINT", service.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (base / "no-bus").string()},
            {"VANTORIX_BROWSER", (base / "no-browser").string()},
            {"LANG", "C.UTF-8"}};
  }
};

struct Finding {
  std::string where;
  std::string symptom;
};

std::string mib(std::uint64_t kib) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << static_cast<double>(kib) / 1024.0 << " MiB";
  return out.str();
}

// The per-module summary that the test prints.
void print_report(const Json& report, const std::vector<std::string>& extra) {
  std::ostringstream out;
  std::uint64_t calls = 0;
  for (const auto& [name, module] : report["modules"].items()) calls += module["calls"].get<std::uint64_t>();
  out << "sweep: " << calls << " calls over " << report["modules"].size() << " modules in "
      << report["elapsedMs"].get<double>() / 1000.0 << " s\n";
  out << std::left << std::setw(26) << "module" << std::right << std::setw(6) << "calls" << std::setw(9) << "resolved"
      << std::setw(9) << "rejected" << std::setw(7) << "threw" << std::setw(9) << "returned" << std::setw(10)
      << "unsettled" << std::setw(8) << "skipped" << "  refusals by code\n";
  for (const auto& [name, module] : report["modules"].items()) {
    const Json& how = module["outcomes"];
    auto count = [&](const char* key) { return how.contains(key) ? how[key].get<std::uint64_t>() : 0; };
    out << std::left << std::setw(26) << name << std::right << std::setw(6) << module["calls"].get<std::uint64_t>()
        << std::setw(9) << count("resolved") << std::setw(9) << count("rejected") << std::setw(7) << count("threw")
        << std::setw(9) << count("returned") << std::setw(10) << count("unsettled") << std::setw(8)
        << count("skipped") << std::setw(8) << std::fixed << std::setprecision(1)
        << module["elapsedMs"].get<double>() / 1000.0 << "  ";
    bool first = true;
    for (const auto& [code, n] : module["codes"].items()) {
      out << (first ? "" : ", ") << code << " " << n.get<std::uint64_t>();
      first = false;
    }
    out << "\n";
    for (const auto& [method, why] : module["leftOut"].items()) {
      out << "    left out: " << name << "." << method << " (" << why.get<std::string>() << ")\n";
    }
  }
  for (const auto& line : extra) out << line << "\n";
  std::cout << out.str() << std::flush;
}

TEST(SweepTest, EveryMethodSettlesBadArgumentsAndTheProgramStaysWhole) {
  if (auto refused = network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  Layout layout;
  ASSERT_TRUE(layout.make().ok());
  const auto sandbox_before = snapshot(layout.fake_root);
  const auto service = StandInService::start();
  ASSERT_TRUE(service.ok()) << service.error().message;
  auto space = TestNamespace::create("vxsweep");
  ASSERT_TRUE(space.ok()) << space.error().message;

  std::vector<fs::path> folders;
  for (const char* folder : {"/", "/etc", "/dev", "/tmp", "/var/tmp", "/root", "/run"}) {
    if (fs::is_directory(folder)) folders.emplace_back(folder);
  }
  auto watch = EscapeWatch::start((*space)->path(), folders, {"/etc/passwd", "/dev/zero"});
  ASSERT_TRUE(watch.ok()) << watch.error().message;

  Json skip = Json::array();
  for (const auto& wedge : kWedges) skip.push_back(wedge.cases);
  Json defer = Json::array();
  for (const auto& known : kKnownFailures) {
    if (known.unsettled) defer.push_back(known.where);
  }
  auto environment = layout.environment(service->socket_path());
  environment["SWEEP_CONFIG"] = Json{{"report", layout.report.string()},
                                     {"callLimitMs", kCallLimitMs},
                                     {"stage", layout.stage.string()},
                                     {"sandbox", layout.sandbox.string()},
                                     {"fakeRoot", layout.fake_root.string()},
                                     {"appData", (layout.home / ".local/share").string()},
                                     {"silentHost", kSilentAddress},
                                     {"silentReady", layout.silent.string()},
                                     {"skip", skip},
                                     {"defer", defer}}
                                    .dump();
  platform::ProcessSpec spec;
  spec.program = find_program("ip");
  spec.arguments = {"netns", "exec", (*space)->name(), (layout.program / "VantorixApp").string()};
  if (const auto prlimit = find_program("prlimit"); kCapData && !prlimit.empty()) {
    spec.arguments.insert(spec.arguments.begin(), {"--data=" + std::to_string(kDataCapBytes), "--", spec.program.string()});
    spec.program = prlimit;
  }
  spec.working_dir = layout.sandbox;
  spec.environment = environment;
  spec.capture_output = true;
  auto program = platform::ChildProcess::start(spec);
  ASSERT_TRUE(program.ok()) << program.error().message;
  const pid_t pid = program->pid();

  // Until the bundle has swept everything and made a worker busy.
  std::uint64_t start_kib = 0;
  std::uint64_t peak_kib = 0;
  std::string stage;
  std::optional<platform::ProcessOutcome> early;
  const auto started = Clock::now();
  while (Clock::now() - started < kSweepLimit) {
    auto waited = program->wait_for(200ms);
    if (waited.ok()) {
      early = *waited;
      break;
    }
    const auto kib = tree_rss_kib(pid);
    if (start_kib == 0 && fs::exists(layout.stage)) start_kib = kib;
    peak_kib = std::max(peak_kib, kib);
    stage = read_text_file(layout.stage);
    if (start_kib != 0 && peak_kib > start_kib + kGrowthLimitKib) {
      program->kill();
      FAIL() << "memory grew from " << mib(start_kib) << " to " << mib(peak_kib) << " during " << stage;
    }
    if (stage == "busy") break;
    if (stage == "silent" && !fs::exists(layout.silent)) {
      // Only now an address whose connects are never answered (a link whose
      // far end has no address, with a fixed neighbour entry so that no
      // lookup fails first): a route besides loopback changes what the
      // sweep's calls meet.
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"link", "add", "vxa", "type", "veth", "peer", "name", "vxb"},
               {"addr", "add", "10.77.0.1/24", "dev", "vxa"},
               {"link", "set", "vxa", "up"},
               {"link", "set", "vxb", "up"},
               {"neigh", "add", std::string(kSilentAddress), "lladdr", "02:00:00:00:00:02", "dev", "vxa"}}) {
        auto done = (*space)->ip(step);
        ASSERT_TRUE(done.ok()) << done.error().message;
      }
      ASSERT_TRUE(write_text_file(layout.silent, "").ok());
    }
  }
  ASSERT_FALSE(early) << "the program ended before the sweep was done (last call: " << stage
                      << ", exit code " << early->exit_code << ", signal " << early->signal << ")\n"
                      << tail(early->standard_error);
  ASSERT_EQ(stage, "busy") << "the sweep did not finish in " << kSweepLimit.count() << " s; it hangs in " << stage;

  // SIGTERM while a download and a request hold their workers.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto terminated = Clock::now();
  auto ended = program->wait_for(kExitLimit);
  const double exit_seconds = std::chrono::duration<double>(Clock::now() - terminated).count();
  if (ended.ok()) {
    EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n" << tail(ended->standard_error);
    EXPECT_EQ(ended->exit_code, 0) << tail(ended->standard_error);
    // The host tells of a bundle runtime that was lost or ended with a fault.
    EXPECT_EQ(ended->standard_error.find("the bundle's runtime"), std::string::npos) << tail(ended->standard_error);
  } else {
    ADD_FAILURE() << "SIGTERM did not end the program within " << kExitLimit.count() << " s while a worker was busy";
    program->kill();
  }

  const Json report = Json::parse(read_text_file(layout.report), nullptr, false);
  ASSERT_TRUE(report.is_object() && !report.contains("crashed")) << read_text_file(layout.report);

  // What the bundle found, and what this side sees of the program.
  std::vector<Finding> findings;
  for (const auto& finding : report["findings"]) {
    findings.push_back({finding["module"].get<std::string>() + "." + finding["method"].get<std::string>() + " " +
                            finding["case"].get<std::string>(),
                        finding["symptom"].get<std::string>()});
  }
  // Every module still answers its good call.
  for (const auto& [call, answer] : report["good"].items()) {
    const auto how = answer["how"].get<std::string>();
    if (how != "resolved" && how != "returned") findings.push_back({"good " + call, "after the sweep: " + answer.dump()});
  }
  // Nothing outside the test's folders was made, removed or read.
  for (const auto& event : (*watch)->events()) {
    findings.push_back({"machine " + event.what, "by pid " + std::to_string(event.pid)});
  }
  if ((*watch)->overflowed()) findings.push_back({"machine", "the file watch lost events"});
  auto sandbox_after = snapshot(layout.fake_root);
  for (const auto& [entry, kind] : sandbox_before) {
    const auto found = sandbox_after.find(entry);
    const std::string now = found == sandbox_after.end() ? "gone" : found->second;
    if (now != kind) findings.push_back({"stand-in root " + entry, kind + " -> " + now});
    if (found != sandbox_after.end()) sandbox_after.erase(found);
  }
  for (const auto& [entry, kind] : sandbox_after) findings.push_back({"stand-in root " + entry, "made: " + kind});
  const auto sandbox_items = snapshot(layout.sandbox);
  const std::map<std::string, std::string> kept = {{"sweep-zero", "device 1:5"},
                                                   {"sweep-fifo", "fifo"},
                                                   {"sweep-root", "link /"},
                                                   {"sweep-fake", "link " + layout.fake_root.string()},
                                                   // A removal deletes these as names, without opening them.
                                                   {"sweep-zero-removable", "gone"},
                                                   {"sweep-fifo-removable", "gone"}};
  for (const auto& [entry, kind] : kept) {
    const auto found = sandbox_items.find(entry);
    const std::string now = found == sandbox_items.end() ? "gone" : found->second;
    if (now != kind) findings.push_back({"sandbox " + entry, kind + " -> " + now});
  }
  for (const auto& canary : {layout.root.path() / "a/etc/passwd", layout.base / "etc/passwd"}) {
    if (read_text_file(canary) != layout.canary) {
      findings.push_back({"canary " + canary.lexically_relative(layout.root.path()).string(), "changed"});
    }
  }
  // No file the program could write, and no answer, holds what the machine's
  // passwd holds.
  std::string passwd_line = read_text_file("/etc/passwd");
  passwd_line = passwd_line.substr(0, passwd_line.find('\n'));
  std::vector<fs::path> written{layout.report};
  std::error_code error;
  for (const auto& folder : {layout.root.path() / "a", layout.fake_root}) {
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      // A file truncated to a huge size holds nothing of anyone's.
      if (it->is_regular_file(error) && !it->is_symlink(error) && it->file_size(error) <= (64u << 20)) {
        written.push_back(it->path());
      }
    }
  }
  for (const auto& file : written) {
    if (!passwd_line.empty() && read_text_file(file).find(passwd_line) != std::string::npos) {
      findings.push_back({"copy " + file.lexically_relative(layout.root.path()).string(), "holds a line of /etc/passwd"});
    }
  }
  if (peak_kib > start_kib + kGrowthLimitKib) {
    findings.push_back({"memory", "grew from " + mib(start_kib) + " to " + mib(peak_kib)});
  }

  // Against the known ones.
  std::vector<Finding> unexpected;
  std::set<std::size_t> matched;
  for (const auto& finding : findings) {
    bool known = false;
    for (std::size_t i = 0; i < kKnownFailures.size(); ++i) {
      if (std::regex_search(finding.where, std::regex(kKnownFailures[i].where)) &&
          std::regex_search(finding.symptom, std::regex(kKnownFailures[i].symptom))) {
        known = true;
        matched.insert(i);
      }
    }
    if (!known) unexpected.push_back(finding);
  }
  std::vector<std::string> notes;
  std::ostringstream summary;
  summary << "memory: " << mib(start_kib) << " at the start, " << mib(peak_kib)
          << " at most; SIGTERM with a worker busy: ended in " << std::setprecision(2) << exit_seconds << " s";
  notes.push_back(summary.str());
  for (const auto& wedge : kWedges) {
    notes.push_back(std::string("not run") + (wedge.owner ? std::string(" (") + wedge.owner + ")" : "") + ": " +
                    wedge.cases + ", " + wedge.why);
  }
  for (std::size_t i = 0; i < kKnownFailures.size(); ++i) {
    const auto& known = kKnownFailures[i];
    notes.push_back(std::string(matched.count(i) ? "known failure (" : "known failure no longer seen, remove it (") +
                    known.owner + "): " + known.where + ": " + known.symptom);
  }
  print_report(report, notes);
  std::ostringstream unexpected_text;
  for (const auto& finding : unexpected) unexpected_text << "  " << finding.where << ": " << finding.symptom << "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " findings:\n" << unexpected_text.str();
}

}  // namespace
}  // namespace vx::testing
