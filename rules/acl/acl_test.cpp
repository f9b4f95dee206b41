// The ACL store and the two ACL operations, driven through the C entry
// against nginx on loopback; util-linux flock holds the namespace lock from
// another process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>

#include "common/atomic_file.h"
#include "rules/acl/store.h"
#include "rules/acl/update.h"
#include "rules/resources/test_support.h"
#include "files/download_transfer.h"
#include "testing/peers/waits.h"

namespace vx::rules {
namespace {

using test::run_command;
using test::run_json;
using vx::testing::NginxPeer;
using vx::testing::TempDir;

constexpr const char* kLocations = R"(
    location /acl/ { }
    location = /status/404 { return 404 "gone"; }
    location = /status/503 { return 503 "busy"; }
    location = /status/408 { return 408; }
    location = /status/429 { return 429 "slow down"; }
    location = /empty { return 200 ""; }
)";

const std::string kAcl = "[proxy_all]\n\n[bypass_list]\n  example.test  \n# note\n10.0.0.0/8\r\n";
const std::string kBadAcl = "[proxy_all]\nexample.test\n";

class AclCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = NginxPeer::start({kLocations});
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer_ = std::move(started).value().release();
    std::filesystem::create_directories(peer_->docroot() / "acl");
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "acl" / "good.acl", kAcl).ok());
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "acl" / "bad.acl", kBadAcl).ok());
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "acl" / "latin1.acl", "[bypass_list]\n\xe9\n").ok());
  }
  static void TearDownTestSuite() { delete peer_; }

  Json command(std::string op, Json extra = Json::object()) const {
    Json c = {{"op", std::move(op)}, {"dataDir", dir_.path().string()}, {"storageKey", "key-1"}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  std::string ns() const { return acl_namespace_dir(dir_.path().string(), "key-1"); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(ns())) return names;
    for (const auto& e : std::filesystem::directory_iterator(ns())) {
      if (e.path().filename().string().starts_with(".tmp")) names.push_back(e.path().filename());
    }
    return names;
  }
  static Json fast_retry(int attempts) {
    return {{"maxAttempts", attempts}, {"initialDelayMs", 1}, {"maxDelayMs", 5}};
  }

  static NginxPeer* peer_;
  TempDir dir_{"vx-acl"};
};
NginxPeer* AclCommands::peer_ = nullptr;

TEST_F(AclCommands, NamespaceFolderFromTheKeyDigest) {
  EXPECT_EQ(acl_namespace_dir("/d", "key-1"), "/d/acl-updater/" + sha256_hex("key-1").substr(0, 24));
  EXPECT_NE(acl_namespace_dir("/d", "key-1"), acl_namespace_dir("/d", "key-2"));
  EXPECT_EQ(run_json(command("initialize", {{"dataDir", "relative"}}))["error"],
            "ACL dataDir must be absolute and storageKey nonempty");
  EXPECT_EQ(run_json(command("initialize", {{"storageKey", ""}}))["error"],
            "ACL dataDir must be absolute and storageKey nonempty");
  EXPECT_EQ(run_json(command("initialize", {{"storageKey", " "}}))["version"], 0);
  // A NUL is part of the folder's name, which then is no folder: the one
  // before the NUL is not used in its place.
  const Json nul = run_json(command("initialize", {{"dataDir", dir_.path().string() + std::string("\0x", 2)}}));
  EXPECT_EQ(nul.value("error", ""), "Invalid argument (os error 22)") << nul.dump();
}

// Only the lock of the "lock" file is used: whatever stands at that name, a
// link to another file included, serves.
TEST_F(AclCommands, LockFileIsOpenedWhereverItLeads) {
  TempDir other("vx-acl-lock");
  const std::string target = (other.path() / "held").string();
  ASSERT_TRUE(vx::testing::write_text_file(target, "").ok());
  std::filesystem::create_directories(ns());
  std::filesystem::create_symlink(target, ns() + "/lock");
  EXPECT_EQ(run_command(command("initialize").dump()), R"({"version":0,"filePath":null})");
  EXPECT_TRUE(std::filesystem::is_symlink(ns() + "/lock"));
  EXPECT_EQ(vx::read_file(target).value(), "");
}

TEST_F(AclCommands, InitializeWritesEmptyStateThenInstallsSeedOnce) {
  EXPECT_EQ(run_command(command("initialize").dump()), R"({"version":0,"filePath":null})");
  EXPECT_EQ(vx::read_file(ns() + "/state.json").value(), R"({"version":0,"filePath":null})");

  auto seeded = run_json(command("initialize", {{"seedContent", kAcl}}));
  ASSERT_TRUE(seeded["filePath"].is_string()) << seeded.dump();
  const std::string path = seeded["filePath"];
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("v0-"));
  EXPECT_EQ(vx::read_file(path).value(), "[proxy_all]\n\n[bypass_list]\nexample.test\n# note\n10.0.0.0/8\n")
      << "the sanitised text is stored";
  auto again = run_json(command("initialize", {{"seedContent", kAcl}}));
  EXPECT_EQ(again, seeded);
  std::size_t acl_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(ns())) acl_files += e.path().extension() == ".acl";
  EXPECT_EQ(acl_files, 1u);

  // A seed that fails the checks leaves the state as it was, without error.
  auto refused = run_json(command("initialize", {{"seedContent", kBadAcl}}));
  EXPECT_EQ(refused, seeded);
}

TEST_F(AclCommands, InitializeTakesOverTheLegacyValuesItCarries) {
  const std::string legacy = (dir_.path() / "old.acl").string();
  ASSERT_TRUE(vx::testing::write_text_file(legacy, kAcl).ok());
  auto taken = run_json(command("initialize", {{"legacyVersion", "\"\"7\"\""}, {"legacyPath", Json(legacy).dump()}}));
  EXPECT_EQ(taken, Json({{"version", 7}, {"filePath", legacy}}));
  EXPECT_EQ(vx::read_file(ns() + "/state.json").value(), Json({{"version", 7}, {"filePath", legacy}}).dump());

  // The earlier client kept its file wherever it chose: a path outside the
  // data folder is taken over all the same.
  TempDir other("vx-acl-other");
  const std::string outside = (other.path() / "earlier.acl").string();
  ASSERT_TRUE(vx::testing::write_text_file(outside, kAcl).ok());
  auto elsewhere = run_json(command("initialize", {{"storageKey", "key-2"}, {"legacyVersion", 7}, {"legacyPath", outside}}));
  EXPECT_EQ(elsewhere, Json({{"version", 7}, {"filePath", outside}}));
  // A legacy path naming no usable file gives the empty state.
  auto missing = run_json(command("initialize", {{"storageKey", "key-3"}, {"legacyVersion", 3},
                                                 {"legacyPath", (other.path() / "gone.acl").string()}}));
  EXPECT_EQ(missing, Json({{"version", 0}, {"filePath", nullptr}}));
  // Nor does one holding a NUL, given plain or as a string literal: the
  // usable file named before the NUL is not the file it names.
  for (const std::string& path : {outside + std::string(1, '\0') + "x", Json(outside + std::string(1, '\0')).dump()}) {
    auto cut = run_json(command("initialize", {{"storageKey", "key-5" + path}, {"legacyVersion", 3}, {"legacyPath", path}}));
    EXPECT_EQ(cut, Json({{"version", 0}, {"filePath", nullptr}})) << Json(path).dump();
  }
  // A version past what the state holds (2^64 - 1) gives 0, as its text
  // form does; the file is taken over all the same.
  for (const std::string number : {"18446744073709551616", "1e400"}) {
    std::string text = command("initialize", {{"storageKey", "key-4-" + number}, {"legacyPath", outside}}).dump();
    text.insert(text.size() - 1, R"(,"legacyVersion":)" + number);
    EXPECT_EQ(Json::parse(test::run_command(text)), Json({{"version", 0}, {"filePath", outside}})) << number;
  }
}

TEST_F(AclCommands, LegacyStateReading) {
  struct Case {
    std::optional<Json> version;
    std::uint64_t expected;
  };
  const Case cases[] = {{Json("\"\"42\""), 42}, {Json("+7"), 7},   {Json("-7"), 0},        {Json("4x"), 0},
                        {Json(""), 0},          {Json(1.5), 0},    {Json(UINT64_MAX), UINT64_MAX},
                        {Json(-1), 0},          {std::nullopt, 0}, {Json(true), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_acl_state(c.version, std::nullopt).version, c.expected) << (c.version ? c.version->dump() : "absent");
  }
  EXPECT_EQ(legacy_acl_state(std::nullopt, std::string(R"( "C:\\acl\\a.acl" )")).file_path, "C:\\acl\\a.acl");
  EXPECT_EQ(legacy_acl_state(std::nullopt, std::string(R"("bad\q")")).file_path, R"("bad\q")");
  EXPECT_EQ(legacy_acl_state(std::nullopt, std::string("/plain/path")).file_path, "/plain/path");
  EXPECT_FALSE(acl_file_usable(legacy_acl_state(std::nullopt, std::string(""))));
}

TEST_F(AclCommands, StateFileReading) {
  auto state = parse_acl_state(R"({"filePath":null,"version":3,"extra":[1,2]})");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, (AclState{3, std::nullopt}));
  auto negative = parse_acl_state(R"({"version":-1})");
  ASSERT_FALSE(negative.ok());
  EXPECT_TRUE(negative.error().message.starts_with("Invalid ACL state: ")) << negative.error().message;
  // A key given twice is no fault of the JSON object: its later value
  // stands, whatever the earlier one held.
  for (const char* twice : {R"({"version":1,"version":3})", R"({"version":"x","version":3,"filePath":null})"}) {
    auto later = parse_acl_state(twice);
    ASSERT_TRUE(later.ok()) << twice << ": " << later.error().message;
    EXPECT_EQ(*later, (AclState{3, std::nullopt})) << twice;
  }
  EXPECT_FALSE(parse_acl_state(R"({"version":3,"version":"x"})").ok());
  auto trailing = parse_acl_state(R"({"version":1} x)");
  EXPECT_NE(trailing.error().message.find(" at line 1 column"), std::string::npos) << trailing.error().message;

  std::filesystem::create_directories(ns());
  ASSERT_TRUE(vx::testing::write_text_file(ns() + "/state.json", "{").ok());
  auto broken = run_json(command("update", {{"version", 1}}));
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("Invalid ACL state: ")) << broken.dump();

  // A folder in its place fails the read with the system's error.
  std::filesystem::remove(ns() + "/state.json");
  std::filesystem::create_directory(ns() + "/state.json");
  EXPECT_EQ(run_json(command("update", {{"version", 1}}))["error"], "Is a directory (os error 21)");
}

// The program's own files are read whole at any size: an ACL file one byte
// past 64 MiB, a state file past 1 MiB.
TEST_F(AclCommands, WholeFileReadsTakeAnySize) {
  const std::string path = (dir_.path() / "whole").string();
  ASSERT_TRUE(vx::testing::write_text_file(path, "a").ok());
  std::filesystem::resize_file(path, (64u << 20) + 1);  // sparse: no disk spent
  auto text = read_acl_file(path, "not regular");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text->size(), (64u << 20) + 1);
  std::filesystem::create_directories(ns());
  ASSERT_TRUE(vx::testing::write_text_file(ns() + "/state.json", R"({"version":3})" + std::string(1u << 20, ' ')).ok());
  auto state = read_acl_state(ns());
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_EQ(*state, (AclState{3, std::nullopt}));

  // A FIFO in its place is refused at once instead of waiting for a writer.
  std::filesystem::remove(ns() + "/state.json");
  ASSERT_EQ(::mkfifo((ns() + "/state.json").c_str(), 0600), 0);
  auto fifo = read_acl_state(ns());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message, "Invalid ACL state: state file is not a regular file");
  EXPECT_EQ(read_acl_file(ns() + "/state.json", "not regular").error().message, "not regular");
}

TEST_F(AclCommands, DefaultServerAclTest) {
  const std::string dir = "/d/acl-updater/abc";
  EXPECT_TRUE(is_default_server_acl(dir, "/elsewhere/DEFAULT-SERVER.ACL"));
  EXPECT_TRUE(is_default_server_acl(dir, "/d//acl-updater/abc/v0-x.acl"));
  EXPECT_FALSE(is_default_server_acl(dir, "/d/acl-updater/abc/v1-x.acl"));
  EXPECT_FALSE(is_default_server_acl(dir, "/other/v0-x.acl"));
}

TEST_F(AclCommands, UpdateDownloadsChecksAndStores) {
  std::vector<std::uint64_t> reports;
  auto progress = [](void* context, std::uint64_t downloaded, std::uint64_t) {
    static_cast<std::vector<std::uint64_t>*>(context)->push_back(downloaded);
  };
  auto reply = Json::parse(run_command(
      command("update", {{"version", 5}, {"urls", {"  ", peer_->http_url("/acl/good.acl")}}}).dump(), progress,
      &reports));
  ASSERT_EQ(reply["hasUpdate"], true) << reply.dump();
  EXPECT_EQ(reply["version"], 5);
  const std::string path = reply["filePath"];
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("v5-"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), kAcl.size());
  EXPECT_TRUE(temporaries().empty());

  // The same version again: nothing to do, whatever the rest says.
  auto same = run_json(command("update", {{"version", 5}, {"retry", {{"backoffMultiplier", -1}}}}));
  EXPECT_EQ(same, Json({{"version", 5}, {"filePath", path}, {"hasUpdate", false}}));
}

TEST_F(AclCommands, UpdateRefusals) {
  ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "acl" / "huge.acl",
                                           "[bypass_list]\n" + std::string(kAclDownloadCap, 'a')).ok());
  struct Case {
    Json extra;
    std::string error;
  };
  const std::string url = peer_->http_url("/acl/good.acl");
  const Case cases[] = {
      {Json::object(), "ACL version is required"},
      {{{"version", 9007199254740992ull}}, "ACL version exceeds JS safe integer range"},
      {{{"version", 1}, {"urls", {" "}}}, "ACL download URLs are empty"},
      {{{"version", 1}, {"urls", {url}}, {"retry", {{"maxAttempts", 101}}}}, "ACL maxAttempts exceeds 100"},
      {{{"version", 1}, {"urls", {url}}, {"retry", {{"backoffMultiplier", -0.5}}}}, "Invalid ACL backoff multiplier"},
      {{{"version", 1}, {"urls", {url}}, {"timeoutMs", 0}}, "ACL timeoutMs must be positive"},
      {{{"version", 1}, {"urls", {peer_->http_url("/status/404")}}}, "ACL download failed: status=404 size=4"},
      {{{"version", 1}, {"urls", {peer_->http_url("/empty")}}, {"retry", fast_retry(1)}},
       "ACL download failed: status=200 size=0"},
      {{{"version", 1}, {"urls", {peer_->http_url("/acl/latin1.acl")}}, {"retry", fast_retry(0)}},
       "stream did not contain valid UTF-8"},
      {{{"op", "Update"}, {"version", 1}}, "Unknown ACL operation"},
      {{{"version", 1}, {"urls", {peer_->http_url("/acl/huge.acl")}}, {"retry", fast_retry(0)}},
       "download exceeds the size cap"},
  };
  for (const auto& c : cases) {
    Json cmd = command("update", c.extra);
    EXPECT_EQ(run_json(cmd)["error"], c.error) << c.extra.dump();
  }
  // Numbers past the double range, as a command's text carries them: the
  // multiplier is infinite, and an integer member refuses it.
  const Case far[] = {
      {R"("version":1,"urls":[")" + url + R"("],"retry":{"backoffMultiplier":1e400})", "Invalid ACL backoff multiplier"},
      {R"("version":1,"urls":[")" + url + R"("],"retry":{"backoffMultiplier":-1e400})", "Invalid ACL backoff multiplier"},
      {R"("version":1e400)", "invalid type: floating point `inf`, expected u64"},
      {R"("version":1,"urls":[")" + url + R"("],"timeoutMs":1e400)", "invalid type: floating point `inf`, expected u64"},
  };
  for (const auto& c : far) {
    std::string text = command("update").dump();
    text.back() = ',';
    const std::string members = c.extra.get<std::string>();
    EXPECT_EQ(Json::parse(test::run_command(text + members + "}"))["error"], c.error) << members;
  }
  EXPECT_EQ(run_json(Json{{"dataDir", "/d"}, {"storageKey", "k"}})["error"], "missing field `op`");
  EXPECT_TRUE(std::filesystem::exists(acl_namespace_dir(dir_.path().string(), "key-1") + "/lock"));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(AclCommands, UpdateRetriesAcrossAddressesAndStopsOnClientErrors) {
  // A file that fails the checks is followed by the next address.
  auto reply = run_json(command("update", {{"version", 2},
                                           {"urls", {peer_->http_url("/acl/bad.acl"), peer_->http_url("/acl/good.acl")}},
                                           {"retry", fast_retry(3)}}));
  EXPECT_EQ(reply["hasUpdate"], true) << reply.dump();
  // nginx closes the connection for 408 instead of answering it.
  std::atomic<int> timeouts{0};
  vx::testing::ScriptedTcpPeer scripted([&](int fd, const std::string&) {
    ++timeouts;
    vx::testing::send_all(fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  });
  for (const char* status : {"503", "408", "429"}) {
    const std::string url = std::string(status) == "408"
                                ? "http://127.0.0.1:" + std::to_string(scripted.port()) + "/acl"
                                : peer_->http_url(std::string("/status/") + status);
    auto busy = run_json(command("update", {{"version", 3}, {"urls", {url}}, {"retry", fast_retry(2)}}));
    EXPECT_TRUE(busy["error"].get<std::string>().starts_with(std::string("ACL download failed: status=") + status))
        << busy.dump();
  }
  EXPECT_EQ(timeouts.load(), 3) << "two retries after the first attempt";
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(AclCommands, RetryDelays) {
  EXPECT_EQ(acl_retry_delays({}, 4), (std::vector<std::uint64_t>{1000, 2000, 4000}));
  EXPECT_EQ(acl_retry_delays({std::nullopt, 1000, 1.5, std::nullopt}, 4), (std::vector<std::uint64_t>{1000, 1500, 2250}));
  EXPECT_EQ(acl_retry_delays({std::nullopt, 5000, std::nullopt, 2000}, 4), (std::vector<std::uint64_t>{2000, 2000, 2000}));
  EXPECT_EQ(acl_retry_delays({std::nullopt, std::nullopt, 0.0, std::nullopt}, 3), (std::vector<std::uint64_t>{1000, 0}));
  EXPECT_EQ(acl_retry_delays({std::nullopt, std::nullopt, std::nullopt, 0}, 3), (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(AclCommands, StoreRefusesRuleLinesOutsideAListAndKeepsStateOnFailure) {
  std::filesystem::create_directories(ns());
  EXPECT_EQ(update_acl_file(ns(), 1, " \n\t\n").error().message, "ACL file is empty or invalid");
  EXPECT_TRUE(update_acl_file(ns(), 1, "# only a comment\n").ok());
  EXPECT_TRUE(update_acl_file(ns(), 1, "[PROXY_LIST]\nexample.test\n").ok());
  // Every refusal of a line reaches the caller in the native error's display form.
  const std::pair<std::string, std::string> refused[] = {
      {"example.test\n[bypass_list]\n", "Error: ACL rule at line 1 comes before any list section"},
      {"[reject_all]\n\nexample.test\n", "Error: ACL rule at line 3 comes before any list section"},
      {"[inbound_block_list]\n", "Error: unsupported ACL section header at line 1"},
      {"[bypass_list]\na,b\n", "Error: ACL line 2 has a comma outside parentheses"},
  };
  for (const auto& [text, message] : refused) {
    auto file = update_acl_file(ns(), 1, text);
    ASSERT_FALSE(file.ok()) << text;
    EXPECT_EQ(file.error().message, message);
  }

  CancelToken token;
  ASSERT_TRUE(write_acl_state(ns(), AclState{1, std::string("/x")}, token).ok());
  const std::string before = vx::read_file(ns() + "/state.json").value();
  token.cancel();
  auto file = update_acl_file(ns(), 2, kAcl);
  ASSERT_TRUE(file.ok());
  auto committed = commit_acl_file(ns(), *file, token);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message, "ACL update cancelled");
  EXPECT_FALSE(std::filesystem::exists(file->path)) << "the new file is rolled back";
  EXPECT_EQ(vx::read_file(ns() + "/state.json").value(), before);
  EXPECT_TRUE(temporaries().empty());
}

// Holds the namespace lock from another process until killed, however long
// the test takes.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& lock_path) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the sleep inherits the lock: end the whole group
      // Gone with the test, however it ends: flock with its parent, the sleep with flock.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::execlp("flock", "flock", "-x", lock_path.c_str(), "setpriv", "--pdeathsig", "KILL", "--", "sleep", "infinity",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~FlockHolder() {
    if (ended_) return;
    ::kill(-pid_, SIGTERM);
    vx::testing::wait_child_within_limit(pid_, "the lock holder");
  }
  // False once the holder has ended (flock missing, or it could not lock).
  bool running() {
    if (!ended_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Waits until the holder has the lock: as long as the test may run, unless
// the holder ends first.
void wait_until_locked_elsewhere(const std::string& lock_path, FlockHolder& holder) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  while (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    if (!holder.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  ASSERT_TRUE(holder.running()) << "flock ended without holding the lock";
}

// How many descriptors of this process stand open on `path`: an ACL command
// opens the namespace's lock file once it holds its request id, and keeps it
// open while it waits for the lock.
std::size_t descriptors_open_on(const std::string& path) {
  std::size_t count = 0;
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == target) ++count;
  }
  return count;
}

// Waits, as long as the test may run, until `count` descriptors of this
// process are open on `path` or the thread that was to open one has ended.
void wait_for_descriptors_on(const std::string& path, std::size_t count, const std::atomic<bool>& ended) {
  vx::testing::wait_until_within_limit([&] { return !(descriptors_open_on(path) < count && !ended.load()); },
                                       "`!(descriptors_open_on(path) < count && !ended.load())`");
}

TEST_F(AclCommands, LockHeldElsewhereWaitsAndCancelEndsTheWait) {
  ASSERT_EQ(run_json(command("initialize"))["version"], 0);
  const std::string lock = ns() + "/lock";
  std::optional<FlockHolder> holder;
  holder.emplace(lock);
  ASSERT_NO_FATAL_FAILURE(wait_until_locked_elsewhere(lock, *holder));

  std::string first_reply;
  std::atomic<bool> first_ended{false};
  Json waiting = command("initialize", {{"requestId", "acl-wait"}});
  std::thread first([&] {
    first_reply = run_command(waiting.dump());
    first_ended = true;
  });
  // Open on the lock file: the command holds its id and waits for the lock.
  wait_for_descriptors_on(lock, 1, first_ended);
  EXPECT_EQ(run_command(waiting.dump()), R"({"error":"Duplicate active ACL requestId"})");
  test::unregister_id("acl-wait");  // a running command's entry stays
  test::cancel_id("acl-wait");
  vx::testing::join_within_limit(first, "the first thread");
  EXPECT_EQ(first_reply, R"({"error":"ACL update cancelled"})");
  EXPECT_EQ(descriptors_open_on(lock), 0u) << "the ended command closed the lock file";

  // With the holder gone the waiting operation takes the lock.
  std::string second_reply;
  std::atomic<bool> second_ended{false};
  std::thread second([&] {
    second_reply = run_command(command("initialize").dump());
    second_ended = true;
  });
  wait_for_descriptors_on(lock, 1, second_ended);
  holder.reset();
  vx::testing::join_within_limit(second, "the second thread");
  EXPECT_EQ(second_reply, R"({"version":0,"filePath":null})");
}

TEST_F(AclCommands, TwoThreadsOfOneProcessContendForTheLock) {
  CancelToken token;
  auto held = open_acl_namespace(dir_.path().string(), "key-1", token);
  ASSERT_TRUE(held.ok());
  // A second open of the same process does not get the lock: with its token
  // cancelled it gives up at its first refusal instead of waiting.
  CancelToken cancelled;
  cancelled.cancel();
  auto refused = open_acl_namespace(dir_.path().string(), "key-1", cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "ACL update cancelled");

  // Another thread waits for it and takes it once it is let go.
  Status taken = make_error("pending", "not run");
  std::atomic<bool> other_ended{false};
  std::thread other([&] {
    CancelToken mine;
    auto second = open_acl_namespace(dir_.path().string(), "key-1", mine);
    taken = second.ok() ? ok_status() : Status(second.error());
    other_ended = true;
  });
  wait_for_descriptors_on(ns() + "/lock", 2, other_ended);
  { auto release = std::move(held).value(); }
  vx::testing::join_within_limit(other, "the other thread");
  EXPECT_TRUE(taken.ok()) << taken.error().message;
}

TEST(AclEntry, BufferAndReaderFaults) {
  EXPECT_EQ(test::run_command(std::string_view()), R"({"error":"Invalid ACL FFI buffer"})");
  char* huge = acl_updater_command(reinterpret_cast<const std::uint8_t*>("x"), std::size_t{1} << 63, nullptr, nullptr);
  ASSERT_NE(huge, nullptr);
  EXPECT_STREQ(huge, R"({"error":"Invalid ACL FFI buffer"})");
  native_string_free(huge);

  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(run_json(Json::parse(deep_ok))["error"], "invalid type: sequence, expected a string");
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_NE(test::run_command(too_deep).find("recursion limit exceeded"), std::string::npos);
  EXPECT_EQ(test::run_command("{\"dataDir\":\"/d\"} \t\r\n"), R"({"error":"missing field `op`"})");
  EXPECT_NE(test::run_command("{} x").find("trailing characters at line 1 column"), std::string::npos);
  // A later duplicate member wins.
  EXPECT_EQ(test::run_command(R"({"op":"inspectRuleSet","op":"x","dataDir":"/d"})"),
            R"({"error":"missing field `storageKey`"})");
}

TEST(AclEntry, RegisteredAndCancelledBeforeTheCommandStarts) {
  vx::rules::test::RuleStore store;
  const Json validate = {{"op", "validateRuleSetResource"},
                         {"requestId", "pre"},
                         {"dataDir", store.data_dir()},
                         {"resource",
                          {{"url", "u"}, {"format", "text"}, {"behavior", "domain"}, {"ruleCount", 1},
                           {"sha256", std::string(64, 'a')}, {"path", "/x"}, {"updatedAt", 0}}}};
  test::register_id("pre");
  test::cancel_id("pre");
  auto cancelled = run_json(validate);
  EXPECT_EQ(cancelled["ok"], false);
  EXPECT_EQ(cancelled["error"]["code"], "CANCELLED");
  EXPECT_EQ(cancelled["error"]["requestId"], "pre");
  // The claim's release removed the entry: the same id runs uncancelled now.
  test::cancel_id("pre");
  EXPECT_EQ(run_json(validate)["error"]["code"], "INVALID_ARGUMENT");
  // A rule-set command whose id is a number has none.
  Json numbered = validate;
  numbered["requestId"] = 5;
  EXPECT_EQ(run_json(numbered)["error"]["requestId"], "");
}

}  // namespace
}  // namespace vx::rules

namespace vx::rules {
namespace {

// Whether thread `tid` of this process sleeps in the kernel on the lock word
// at `address` (a std::mutex's word is its first).
bool waits_on_lock(pid_t tid, const void* address) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string word;
  syscall >> number >> word;
  return number == SYS_futex && std::stoull(word, nullptr, 16) == reinterpret_cast<std::uintptr_t>(address);
}

TEST(AclEntry, CancelWaitingOnABusyTokenLeavesOtherIdsUsable) {
  auto claim = claim_active_request("busy-token");
  ASSERT_TRUE(claim.ok());
  auto held = (*claim)->token().lock();  // as during a publish or a state write
  std::atomic<pid_t> canceller_id{0};
  std::atomic<bool> cancel_returned{false};
  std::thread canceller([&] {
    canceller_id = ::gettid();
    test::cancel_id("busy-token");
    cancel_returned = true;
  });
  // The cancel waits for the token's lock; every other id stays usable.
  while (canceller_id == 0 || !waits_on_lock(canceller_id, held.mutex())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread other([&] {
    test::register_id("other-id");
    test::unregister_id("other-id");
  });
  vx::testing::join_within_limit(other, "the other thread");
  EXPECT_FALSE(cancel_returned.load());
  held.unlock();
  vx::testing::join_within_limit(canceller, "the canceller thread");
  EXPECT_TRUE((*claim)->token().cancelled());
}

}  // namespace
}  // namespace vx::rules
