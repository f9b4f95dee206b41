// The four rule-set commands end to end through the C entry, against nginx
// and scripted HTTP peers on loopback.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/atomic_file.h"
#include "rules/resources/batch.h"
#include "rules/resources/download.h"
#include "rules/resources/test_support.h"
#include "files/download_transfer.h"
#include "rule_sets/rule_set.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::rules {
namespace {

using test::RuleStore;
using test::run_json;
using vx::testing::NginxPeer;

// The limit_rate on /slow/ makes timing predictable: the 64 KiB file served there at 2 KiB a
// second needs 32 seconds, far longer than the 300 ms deadline and the 20 second bound that tests
// set against it. /redirect leads to the classical set, so a fetch through it ends with the same
// bytes as a direct one.
constexpr const char* kLocations = R"(
    location /sets/ { }
    location /slow/ { limit_rate 2k; }
    location = /status/404 { return 404 "missing"; }
    location = /status/304 { return 304; }
    location = /status/501 { return 501 "no"; }
    location = /empty { return 200 ""; }
    location = /redirect { return 302 /sets/classical.txt; }
)";

// Two lines, hence the rule count of 2 that tests expect. The published file's name is the SHA-256
// of exactly these bytes, which the tests compute from this constant, so the text can change
// without touching a digest, though the count must follow it.
const std::string kClassical = "DOMAIN-SUFFIX,a.test\nIP-CIDR,10.0.0.0/8,no-resolve\n";
const std::string kDomains = "payload:\n  - '+.a.test'\n  - b.test\n";

// Fixture with two lifetimes. One nginx peer serves the whole suite through a static pointer,
// while the rule store is an ordinary member and so is made anew with the fixture object of each
// test. Tests go either through inspect, which sends a JSON command, or through run_pipeline,
// which drives the coroutine directly and lets them look at the task afterwards.
class RuleSetCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = NginxPeer::start({kLocations});
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The suite takes over ownership here and gives it up in TearDownTestSuite. If the start
    // failed, the assertion above has already returned and peer_ is still null, which delete
    // accepts.
    peer_ = std::move(started).value().release();
    const auto sets = peer_->docroot() / "sets";
    std::filesystem::create_directories(sets);
    std::filesystem::create_directories(peer_->docroot() / "slow");
    ASSERT_TRUE(vx::testing::write_text_file(sets / "classical.txt", kClassical).ok());
    ASSERT_TRUE(vx::testing::write_text_file(sets / "domains.yaml", kDomains).ok());
    ASSERT_TRUE(vx::testing::write_text_file(sets / "page.html", "<!DOCTYPE html><html></html>").ok());
    // The four leading letters are what the wrapped cases have in common: such a body is expected
    // to fail in the decrypt phase for lack of a key, not to be read as rule text.
    ASSERT_TRUE(vx::testing::write_text_file(sets / "wrapped.bin", "NRMF" + std::string(100, 'x')).ok());
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "slow" / "set.txt", std::string(64 * 1024, 'a')).ok());
    // The anchors are set for the process, not per request, so that https addresses of this peer
    // verify against its own authority. The teardown has to clear them again, or later suites in
    // the same binary would go on with them.
    files::set_download_trust_anchors(peer_->authority_pem());
  }
  static void TearDownTestSuite() {
    files::set_download_trust_anchors({});
    delete peer_;
  }

  // The large bodies are written only by the tests that fetch them.
  static void write_large_bodies() {
    const auto sets = peer_->docroot() / "sets";
    // at-cap.txt is the marker for the whole group because it is written last. If one of the
    // earlier writes fails, its assertion returns before the marker exists, and the next caller
    // writes the files again. A new large body belongs above that last write.
    if (std::filesystem::exists(sets / "at-cap.txt")) return;
    // The prefix counts towards the size: 4 letters plus limit - 4 fillers make exactly the limit,
    // and the next file, with limit - 3 fillers, is one byte over it. The pair pins the boundary
    // from both sides.
    ASSERT_TRUE(vx::testing::write_text_file(sets / "nrmf-limit.bin", "NRMF" + std::string(kNrmfContentLimit - 4, 'x')).ok());
    ASSERT_TRUE(vx::testing::write_text_file(sets / "nrmf-over.bin", "NRMF" + std::string(kNrmfContentLimit - 3, 'x')).ok());
    ASSERT_TRUE(vx::testing::write_text_file(sets / "over.txt", std::string(kRuleBodyCap + 1, 'a')).ok());
    std::string at_cap(kRuleBodyCap, 'a');
    // Newlines at offsets 63, 127, 191 and so on cut the body into lines of 64 bytes, 63 letters
    // and the break. That is where the expected rule count of kRuleBodyCap / 64 comes from;
    // another stride here would need another divisor there.
    for (std::size_t i = 63; i < at_cap.size(); i += 64) at_cap[i] = '\n';
    ASSERT_TRUE(vx::testing::write_text_file(sets / "at-cap.txt", at_cap).ok());
  }

  // Members of extra are laid over the defaults, so a test can add a member such as timeoutMs or
  // replace one such as dataDir. The request id is fixed, and both the failure checks and the
  // cancelling test rely on it being r-inspect.
  Json inspect(const std::string& url, Json extra = Json::object()) {
    Json command = {{"op", "inspectRuleSet"}, {"requestId", "r-inspect"}, {"url", url}, {"dataDir", store_.data_dir()}};
    for (auto& [k, v] : extra.items()) command[k] = v;
    return run_json(command);
  }
  // One run of the pipeline itself, on an event loop of its own, until it ends.
  static RuleResult<Json> run_pipeline(const std::shared_ptr<RuleDownloadTask>& task) {
    // The loop lives in this frame together with result, and the coroutine holds references to
    // both result and task. That is sound because run returns only when the loop has no work left,
    // so nothing of the coroutine outlives the call.
    boost::asio::io_context context(1);
    std::optional<RuleResult<Json>> result;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { result = co_await download_rule_resource(task); },
        boost::asio::detached);
    context.run();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : RuleResult<Json>(RuleResourceError::invalid_argument());
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // A command that ends before the cache folder is made leaves no folder to list, and
    // directory_iterator would throw on a missing one. No folder counts as no leftovers.
    if (!std::filesystem::exists(store_.install_dir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(store_.install_dir())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".staging")) names.push_back(name);
    }
    return names;
  }

  // Raw and static because googletest sets it up before any fixture object exists and tears it
  // down after the last one is gone.
  static NginxPeer* peer_;
  // Fresh for each test, so files published by one test cannot satisfy or disturb the next.
  RuleStore store_;
};
NginxPeer* RuleSetCommands::peer_ = nullptr;

TEST_F(RuleSetCommands, InspectPublishesUnderTheDigestOnce) {
  auto first = inspect(peer_->http_url("/sets/classical.txt"));
  ASSERT_EQ(first["ok"], true) << first.dump();
  const Json& value = first["value"];
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  // The comparison covers the order of the members as well as their names. A JSON type that sorts
  // its keys would put behavior first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "format", "behavior", "ruleCount", "sha256", "path", "updatedAt"}));
  EXPECT_EQ(value["format"], "text");
  EXPECT_EQ(value["behavior"], "classical");
  EXPECT_EQ(value["ruleCount"], 2);
  EXPECT_EQ(value["sha256"], sha256_hex(kClassical));
  EXPECT_EQ(value["path"], store_.install_dir() + "/" + sha256_hex(kClassical) + ".txt");
  EXPECT_EQ(vx::read_file(value["path"].get<std::string>()).value(), kClassical);

  // The redirect ends at the same body under another address. Since the file is named by digest,
  // the second inspect must land on the first one's path. Only the path is compared, as the record
  // also carries the address and a time.
  auto second = inspect(peer_->http_url("/redirect"));
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["value"]["path"], value["path"]);
  // Counts whatever the folder holds, so a second copy or a forgotten temporary file of any name
  // would raise the number above 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_.install_dir()), {}), 1);
  EXPECT_TRUE(leftovers().empty());

  // The record validates as it came.
  Json validate = {{"op", "validateRuleSetResource"}, {"dataDir", store_.data_dir()}, {"resource", value}};
  auto validated = run_json(validate);
  ASSERT_EQ(validated["ok"], true) << validated.dump();
  EXPECT_EQ(validated["value"], value);
}

TEST_F(RuleSetCommands, InspectFailuresWithCodeAndPhase) {
  // Needed before the table runs: the two nrmf files and over.txt are fetched by its cases.
  write_large_bodies();
  struct Case {
    const char* name;
    std::string url;
    Json extra;
    const char* code;
    const char* kind;
    const char* phase;
  };
  // Declared at test scope because the last case still needs its port to be one that refuses
  // connections.
  vx::testing::ClosedTcpPort closed;
  // The phase column shows how far a command got: malformed requests stop at begin, before a
  // transfer, while a body that arrived but is not usable fails at decrypt or inspect. In the case
  // with a NUL the explicit length of 2 matters, since a string built from the bare literal would
  // end at the NUL and add nothing to the folder name.
  const Case cases[] = {
      {"404", peer_->http_url("/status/404"), Json::object(), "NETWORK_FAILED", "network_failed", "download"},
      {"304", peer_->http_url("/status/304"), Json::object(), "NETWORK_FAILED", "network_failed", "download"},
      {"ftp", "ftp://127.0.0.1/x", Json::object(), "INVALID_ARGUMENT", "invalid_argument", "begin"},
      {"credentials", "http://u:p@127.0.0.1/x", Json::object(), "INVALID_ARGUMENT", "invalid_argument", "begin"},
      {"zero time limit", peer_->http_url("/sets/classical.txt"), {{"timeoutMs", 0}}, "INVALID_ARGUMENT",
       "invalid_argument", "begin"},
      {"time limit over 30000", peer_->http_url("/sets/classical.txt"), {{"timeoutMs", 30001}}, "INVALID_ARGUMENT",
       "invalid_argument", "begin"},
      {"relative data folder", peer_->http_url("/sets/classical.txt"), {{"dataDir", "rules"}}, "INVALID_ARGUMENT",
       "invalid_argument", "begin"},
      {"unknown member", peer_->http_url("/sets/classical.txt"), {{"extra", 1}}, "INVALID_ARGUMENT",
       "invalid_argument", "begin"},
      // The whole text names the folder: one with a NUL in it is no folder.
      {"data folder with a NUL", peer_->http_url("/sets/classical.txt"),
       {{"dataDir", store_.data_dir() + std::string("\0x", 2)}}, "IO_FAILED", "io_failed", "cache"},
      {"wrapped content", peer_->http_url("/sets/wrapped.bin"), Json::object(), "NRMF_KEY_UNAVAILABLE",
       "key_unavailable", "decrypt"},
      {"wrapped at its limit", peer_->http_url("/sets/nrmf-limit.bin"), Json::object(), "NRMF_KEY_UNAVAILABLE",
       "key_unavailable", "decrypt"},
      {"wrapped over its limit", peer_->http_url("/sets/nrmf-over.bin"), Json::object(), "INVALID_CONTENT",
       "size_limit", "download"},
      {"over the body cap", peer_->http_url("/sets/over.txt"), Json::object(), "INVALID_CONTENT", "size_limit",
       "download"},
      {"expectation differs", peer_->http_url("/sets/classical.txt"),
       {{"expected", {{"format", "yaml"}, {"behavior", "classical"}}}}, "INVALID_CONTENT", "integrity", "inspect"},
      {"page", peer_->http_url("/sets/page.html"), Json::object(), "UNSUPPORTED_FORMAT", "unsupported", "inspect"},
      {"empty body", peer_->http_url("/empty"), Json::object(), "INVALID_CONTENT", "empty", "inspect"},
      {"slow past the deadline", peer_->http_url("/slow/set.txt"), {{"timeoutMs", 300}}, "TIMEOUT", "timeout",
       "download"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x", Json::object(),
       "NETWORK_FAILED", "network_failed", "download"},
  };
  for (const auto& c : cases) {
    auto reply = inspect(c.url, c.extra);
    // Fatal on purpose: a reply that succeeded has no error member, and the checks below would
    // have nothing to read.
    ASSERT_EQ(reply["ok"], false) << c.name << ": " << reply.dump();
    const Json& error = reply["error"];
    EXPECT_EQ(error["code"], c.code) << c.name << ": " << reply.dump();
    EXPECT_EQ(error["errorKind"], c.kind) << c.name;
    EXPECT_EQ(error["phase"], c.phase) << c.name;
    EXPECT_EQ(error["requestId"], "r-inspect") << c.name;
    // Checked after every case, so that a staging file is blamed on the case that left it and not
    // on a later one.
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  auto missing = inspect(peer_->http_url("/status/404"));
  // An answer from the server keeps its HTTP status beside the general NETWORK_FAILED code, which
  // lets a caller tell it from a refused connection with the same code.
  EXPECT_EQ(missing["error"]["statusCode"], 404);
  auto page = inspect(peer_->http_url("/sets/page.html"));
  EXPECT_EQ(page["error"]["details"]["message"], "INVALID");
  // The folder named with a NUL is refused as a name, not used up to the NUL.
  auto nul = inspect(peer_->http_url("/sets/classical.txt"), {{"dataDir", store_.data_dir() + std::string("\0x", 2)}});
  EXPECT_EQ(nul["error"]["ioKind"], "invalid_input") << nul.dump();
  EXPECT_EQ(nul["error"]["errorCode"], EINVAL) << nul.dump();
}

// The accepting side of the size limit. The failure table fetches a body one byte longer and
// expects size_limit, so together they fix the comparison as "greater than the cap", not "at
// least".
TEST_F(RuleSetCommands, BodyOfExactlyTheCapIsPublished) {
  write_large_bodies();
  auto reply = inspect(peer_->http_url("/sets/at-cap.txt"));
  // The dump is cut to 400 characters to keep a failure message readable.
  ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 400);
  EXPECT_EQ(reply["value"]["ruleCount"], kRuleBodyCap / 64);
  EXPECT_EQ(std::filesystem::file_size(reply["value"]["path"].get<std::string>()), kRuleBodyCap);
}

// A write that could write nothing is its own I/O kind, whether the
// download's body or the cached copy met it, and leaves no staging file.
TEST_F(RuleSetCommands, AWriteThatWritesNothingIsWriteZero) {
  struct Case {
    const char* file_prefix;  // the file whose write answers 0
    const char* phase;
  };
  // The two prefixes belong to two stages of one inspect: the transfer writes its own temporary
  // file first, and the plain copy for the cache is written afterwards. The same fault must
  // therefore be reported under a different phase each time.
  const Case cases[] = {
      {".vx-download-", "download"},
      {".staging-plain-", "cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_prefix);
    Json reply;
    int zero_writes = 0;
    // While the inspect runs, its write calls are held and handed to the second callback, which
    // decides the outcome of each one. The command itself runs unchanged, so the fault reaches its
    // real write loops.
    const auto held = vx::testing::hold_syscalls_while(
        {__NR_write}, [&] { reply = inspect(peer_->http_url("/sets/classical.txt")); },
        [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
          // The hold catches writes to sockets, logs and other files too. Those must be let go, or
          // the command would stall on a call that has nothing to do with the case.
          if (!vx::testing::held_descriptor_file_name(call).starts_with(c.file_prefix)) {
            calls.let_go(call);
            return;
          }
          // A loop that tries again is stopped after a few rounds, so the case ends either way.
          if (++zero_writes < 4) {
            calls.answer(call, 0);
          } else {
            calls.fail(call, ENOSPC);
          }
        });
    ASSERT_TRUE(held.ok()) << held.error().message;
    EXPECT_EQ(zero_writes, 1);
    ASSERT_EQ(reply["ok"], false) << reply.dump();
    const Json& error = reply["error"];
    EXPECT_EQ(error["code"], "IO_FAILED") << reply.dump();
    EXPECT_EQ(error["ioKind"], "write_zero") << reply.dump();
    EXPECT_EQ(error["phase"], c.phase) << reply.dump();
    // Zero is a return value and not an error, so errno says nothing about it and the reply must
    // not invent a number.
    EXPECT_FALSE(error.contains("errorCode")) << "no system number stands behind it";
    EXPECT_TRUE(leftovers().empty());
  }
}

// Once the file is published the answer names it, whatever its path holds:
// a data folder whose name is not UTF-8 (which no command can name, only a
// caller of the pipeline) gets its file and the file's record, not a
// failure after the file is in place.
TEST_F(RuleSetCommands, APublishedFileIsAnsweredWhateverItsPathHolds) {
  // The byte 0xff occurs in no valid UTF-8 sequence, though a Linux file name may hold it. JSON
  // text cannot carry it, which is why this test builds a task itself and does not call inspect.
  const std::string data_dir = store_.data_dir() + "/data-\xff";
  CancelToken token;
  auto task = std::make_shared<RuleDownloadTask>();
  task->url = peer_->http_url("/sets/classical.txt");
  task->data_dir = data_dir;
  task->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The task keeps only a pointer, so the token has to outlive the run. It does, as run_pipeline
  // returns only after its loop has ended.
  task->token = &token;
  const auto result = run_pipeline(task);
  ASSERT_TRUE(result.ok()) << result.error().code << " " << result.error().kind;
  const std::string path = resolve_rule_cache_dir(data_dir).value() + "/" + sha256_hex(kClassical) + ".txt";
  EXPECT_EQ(result->at("path").get<std::string>(), path);
  EXPECT_EQ(result->at("ruleCount"), 2);
  EXPECT_EQ(vx::read_file(path).value(), kClassical);
  // The task's phase stays at the last step entered, so this shows that the run got as far as
  // publishing.
  EXPECT_EQ(task->phase, "publish");
}

// What stands at the file's final name decides the publish: the same bytes
// are kept, other bytes are replaced, a folder there is refused; and a
// deadline already passed lets a bad address fail first, then stops the
// pipeline before any file is made.
TEST_F(RuleSetCommands, PublishMeetsWhatStandsAtTheFinalName) {
  // Worked out in advance from the digest, so that a case can put something at the very name the
  // pipeline will choose.
  const std::string final_path = store_.install_dir() + "/" + sha256_hex(kClassical) + ".txt";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string url;
    // True puts the deadline one second into the past before the run begins.
    bool late;
    const char* code;  // null: published
    const char* phase;
  };
  // The first two cases share the passed deadline and differ only in the address, which shows the
  // order of the checks: the bad address gives INVALID_ARGUMENT, and only a good one gets as far
  // as TIMEOUT. The other three have ample time and differ in what already stands at the final
  // name.
  const Case cases[] = {
      {"late, bad address", [] {}, "ftp://127.0.0.1/x", true, "INVALID_ARGUMENT", "begin"},
      {"late, good address", [] {}, peer_->http_url("/sets/classical.txt"), true, "TIMEOUT", "begin"},
      {"same bytes there", [&] { store_.store(kClassical, "txt"); }, peer_->http_url("/sets/classical.txt"), false,
       nullptr, "publish"},
      {"other bytes there",
       [&] {
         std::filesystem::create_directories(store_.install_dir());
         ASSERT_TRUE(vx::testing::write_text_file(final_path, "DOMAIN,other.test\n").ok());
       },
       peer_->http_url("/sets/classical.txt"), false, nullptr, "publish"},
      {"a folder there", [&] { std::filesystem::create_directories(final_path); },
       peer_->http_url("/sets/classical.txt"), false, "INVALID_ARGUMENT", "publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start from an empty store, as the one before may have left a published file
    // at the same name. The removal has to come before prepare, or it would wipe out what the case
    // has just set up.
    std::filesystem::remove_all(store_.data_dir() + "/" + std::string(kRuleStoreFolder));
    c.prepare();
    CancelToken token;
    auto task = std::make_shared<RuleDownloadTask>();
    task->url = c.url;
    task->data_dir = store_.data_dir();
    task->deadline = std::chrono::steady_clock::now() + (c.late ? -std::chrono::seconds(1) : std::chrono::seconds(120));
    task->token = &token;
    const auto result = run_pipeline(task);
    EXPECT_EQ(task->phase, c.phase);
    if (c.code != nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, c.code);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().code;
      // Holds for both published cases: bytes already right are still there, and the wrong ones of
      // the other case have been replaced by the downloaded body.
      EXPECT_EQ(vx::read_file(final_path).value(), kClassical);
    }
    if (c.late) {
      EXPECT_FALSE(std::filesystem::exists(store_.install_dir())) << "no file work after the deadline";
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(RuleSetCommands, InspectOverTlsWithProbe) {
  // This works over TLS only because the suite registered the peer's authority as a trust anchor.
  auto reply = inspect(peer_->https_url("/sets/domains.yaml"), {{"inspectProbe", true}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["format"], "yaml");
  EXPECT_EQ(reply["value"]["behavior"], "domain");
  ASSERT_EQ(reply["probes"].size(), 1u);
  // Fourteen hex digits stand for seven bytes, so the preview is much shorter than the body
  // itself.
  EXPECT_EQ(reply["probes"][0]["previewHex"], "7061796c6f6164");
  // The flag has to be a boolean. A string, even one that reads as consent, brings no probes.
  auto unprobed = inspect(peer_->https_url("/sets/domains.yaml"), {{"inspectProbe", "yes"}});
  EXPECT_FALSE(unprobed.contains("probes"));
}

TEST_F(RuleSetCommands, CancelStopsARunningDownload) {
  // A cancel before the command claims its id is not remembered: repeat it
  // until the command has answered.
  std::atomic<bool> answered{false};
  // While the body streams, the download's destination is held in the one
  // lease set of the process: the file manager's claim of it is refused.
  std::optional<std::string> claim_refusal;
  // The thread works in three steps: it watches the folder until the transfer is under way, tries
  // to claim the same destination once, and then cancels by id until the command has answered. The
  // claim has to come before the first cancel, since a cancelled download would give its lease
  // back.
  std::thread canceller([&] {
    std::optional<std::string> held;
    // Also ends when the command has answered, so a download that fails early does not leave this
    // thread polling for files that will never appear.
    while (!answered && !held) {
      std::string staging, transferring;
      if (std::filesystem::exists(store_.install_dir())) {
        for (const auto& e : std::filesystem::directory_iterator(store_.install_dir())) {
          const auto name = e.path().filename().string();
          if (name.starts_with(".staging-")) staging = e.path().string();
          if (name.starts_with(".vx-download-")) transferring = name;
        }
      }
      // Both names are needed. The .vx-download- file shows that the transfer has begun, while the
      // .staging- path is the destination whose lease is put to the test.
      if (!staging.empty() && !transferring.empty()) {
        held = staging;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (held) {
      auto claim = files::claim_download_destination(*held);
      // A claim that succeeds is written down as a plain word, so the comparison after the join
      // fails with a readable text. If no claim was tried the optional stays empty, which does not
      // equal the expected message either.
      claim_refusal = claim.ok() ? std::string("claimed") : claim.error().message;
    }
    while (!answered) {
      test::cancel_id("r-inspect");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  auto reply = inspect(peer_->http_url("/slow/set.txt"));
  // Releases the canceller from whichever loop it is in; without it the join below could not
  // finish.
  answered = true;
  // claim_refusal is a plain variable written by the other thread, so it may be read only after
  // the join.
  vx::testing::join_within_limit(canceller, "the canceller thread");
  EXPECT_EQ(claim_refusal, std::string(files::kDestinationBusy));
  EXPECT_EQ(reply["error"]["code"], "CANCELLED") << reply.dump();
  EXPECT_EQ(reply["error"]["phase"], "download");
  // The slow set needs 64 KiB / 2 KiB per second = 32 seconds, so an answer within 20 cannot come
  // from a download that ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << "far below the 32 s of the slow set";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RuleSetCommands, BatchMergesRetriesAndAnswersInRequestOrder) {
  // Atomic because the peer's handler counts while the test thread waits. The counter is declared
  // before the peer, so the peer, whose handler refers to it, is destroyed first.
  std::atomic<int> flaky_calls{0};
  vx::testing::ScriptedTcpPeer flaky([&](int fd, const std::string&) {
    // The post-increment gives 0 for the first connection only, so that one is told 503 and the
    // retry gets the set.
    if (flaky_calls++ == 0) {
      vx::testing::send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      vx::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kClassical.size()) +
                                    "\r\nConnection: close\r\n\r\n" + kClassical);
    }
  });
  // A 501 is a server error as well, but a final one: the count of 1 checked at the end shows that
  // it was asked once and not tried again.
  std::atomic<int> gone_calls{0};
  vx::testing::ScriptedTcpPeer gone([&](int fd, const std::string&) {
    ++gone_calls;
    vx::testing::send_all(fd, "HTTP/1.1 501 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string flaky_url = "http://127.0.0.1:" + std::to_string(flaky.port()) + "/set.txt";
  const std::string gone_url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/set.txt";
  // The ids are deliberately out of alphabetical order, so a sorted answer would be noticed.
  // Operations a and b ask for the same thing, with an explicit null for expected counting the
  // same as leaving it out, and c has an operation name that the batch does not accept.
  Json command = {{"op", "prepareRuleSetResources"},
                  {"requestId", "batch-1"},
                  {"dataDir", store_.data_dir()},
                  {"operations",
                   {{{"id", "z"}, {"op", "inspect"}, {"url", flaky_url}},
                    {{"id", "a"}, {"op", "inspect"}, {"url", peer_->http_url("/sets/classical.txt")}},
                    {{"id", "b"}, {"op", "inspect"}, {"url", peer_->http_url("/sets/classical.txt")}, {"expected", nullptr}},
                    {{"id", "c"}, {"op", "lookup"}},
                    {{"id", "d"}, {"op", "inspect"}, {"url", gone_url}}}}};
  BatchRunStats stats;
  CancelToken token;
  // Called directly, not through the command entry, because the run statistics come back through
  // the last argument.
  auto result = run_rule_set_batch(command, std::chrono::steady_clock::now(), "batch-1", token, kOperationBudget, &stats);
  ASSERT_TRUE(result.ok());
  const Json& results = (*result)["results"];
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& entry : results) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "c", "d"}));
  EXPECT_EQ(results[0]["result"]["ok"], true) << "the 503 was retried: " << results[0].dump();
  // The merged pair shares one outcome, down to its timings and time of update, yet both ids get
  // an entry of their own.
  EXPECT_EQ(results[1]["result"], results[2]["result"]);
  EXPECT_EQ(results[1]["result"]["value"]["phaseTimings"].size(), 5u);
  // An unusable operation fails alone, under its own id; the batch as a whole still succeeds.
  EXPECT_EQ(results[3]["result"]["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(results[3]["result"]["error"]["phase"], "begin");
  EXPECT_EQ(results[4]["result"]["error"]["statusCode"], 501);
  // Five operations, less the one merged: z, a with b, c and d. The refused one counts as well.
  EXPECT_EQ(stats.unique_operations, 4u);
  EXPECT_EQ(stats.retries, 1u);
  EXPECT_EQ(flaky_calls.load(), 2);
  EXPECT_EQ(gone_calls.load(), 1);
}

// A fault inside an operation (a thread that cannot start, memory
// exhausted) is that operation's failure: every id of a batch still gets an
// outcome, more operations than workers included, and a single inspect
// reports the fault, not a refused request.
TEST_F(RuleSetCommands, FaultsAreAnsweredAsFailures) {
  struct Case {
    // Throws one particular exception type when called from inside an operation.
    std::function<void()> raise;
    std::string_view io_kind;
    std::optional<int> error_code;
  };
  // The same kind of fault arrives through different exception types. bad_alloc carries no system
  // number, so its case expects none; the others carry one, which must appear unchanged in
  // errorCode along with the kind derived from it.
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "other", std::nullopt},
      {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }, "would_block", EAGAIN},
      {[] { throw boost::system::system_error(EAGAIN, boost::system::system_category(), "epoll"); }, "would_block",
       EAGAIN},
      {[] { throw std::filesystem::filesystem_error("canonical", std::error_code(EACCES, std::system_category())); },
       "permission_denied", EACCES},
  };
  for (const auto& c : cases) {
    // The provider is process-wide and is called where the cache folder is worked out, which gives
    // the test a way to throw in the midst of an operation. It holds a reference to the current
    // case, so it must not stay installed after the loop.
    set_program_path_provider([&c]() -> Result<std::string, int> {
      c.raise();
      return std::string(test::kProgramPath);
    });
    Json operations = Json::array();
    // Seven is one more than the six operations a batch runs at once, so at least one has to start
    // after an earlier one has failed. The query string makes each address different, which keeps
    // the batch from merging them.
    for (int i = 0; i < 7; ++i) {
      operations.push_back({{"id", "op-" + std::to_string(i)},
                            {"op", "inspect"},
                            {"url", peer_->http_url("/sets/classical.txt?" + std::to_string(i))}});
    }
    const Json reply = run_json({{"op", "prepareRuleSetResources"},
                                 {"requestId", "faults"},
                                 {"dataDir", store_.data_dir()},
                                 {"operations", operations}});
    ASSERT_EQ(reply["results"].size(), 7u) << reply.dump();
    for (const auto& entry : reply["results"]) {
      const Json& outcome = entry["result"];
      ASSERT_TRUE(outcome.is_object()) << entry.dump();
      EXPECT_EQ(outcome["ok"], false) << entry.dump();
      EXPECT_EQ(outcome["error"]["code"], "IO_FAILED") << entry.dump();
      EXPECT_EQ(outcome["error"]["ioKind"], c.io_kind) << entry.dump();
      EXPECT_EQ(outcome["error"]["requestId"], "faults");
      // A missing member reads as null here, and null is also what is expected when the case has
      // no number, so one comparison covers presence, absence and value.
      EXPECT_EQ(outcome["error"].value("errorCode", Json()), c.error_code ? Json(*c.error_code) : Json())
          << entry.dump();
    }
    const Json single = inspect(peer_->http_url("/sets/classical.txt"));
    EXPECT_EQ(single["ok"], false) << single.dump();
    EXPECT_EQ(single["error"]["code"], "IO_FAILED") << single.dump();
    EXPECT_EQ(single["error"]["ioKind"], c.io_kind) << single.dump();
    EXPECT_EQ(single["error"].value("errorCode", Json()), c.error_code ? Json(*c.error_code) : Json())
        << single.dump();
    EXPECT_EQ(single["error"]["phase"], "cache") << "the fault came where the cache folder is found";
  }
  // Puts a working provider back. The last one installed refers to a local case and throws, and
  // would break any later command that looks for its cache folder.
  set_program_path_provider([] { return Result<std::string, int>(std::string(test::kProgramPath)); });
  EXPECT_EQ(inspect(peer_->http_url("/sets/classical.txt"))["ok"], true) << "the next command runs as ever";
}

// An event loop the system refuses to make (here its epoll instance) ends the
// command at once with the system's error, before any operation begins.
TEST_F(RuleSetCommands, AnEventLoopThatCannotBeMadeIsTheSystemsError) {
  // Shared by the batch case only; the address is a good one, so nothing but the missing event
  // loop can make the command fail.
  const Json operations = {{{"id", "a"}, {"op", "inspect"}, {"url", peer_->http_url("/sets/classical.txt")}}};
  struct Case {
    const char* name;
    Json command;
    // Tells the two reply shapes apart: inspect wraps its error in an object with ok and error,
    // while a batch that cannot run at all answers with the bare error.
    bool framed;
  } const cases[] = {
      {"inspect",
       {{"op", "inspectRuleSet"}, {"requestId", "no-loop"}, {"url", peer_->http_url("/sets/classical.txt")},
        {"dataDir", store_.data_dir()}},
       true},
      {"batch",
       {{"op", "prepareRuleSetResources"}, {"requestId", "no-loop"}, {"dataDir", store_.data_dir()},
        {"operations", operations}},
       false},
  };
  for (const auto& c : cases) {
    std::optional<Json> reply;
    // Both ways of making an epoll instance are refused, so the result does not depend on which of
    // them the library calls.
    const auto without_epoll = vx::testing::fail_syscalls_while({__NR_epoll_create1, __NR_epoll_create}, EAGAIN,
                                                                [&] { reply = run_json(c.command); });
    ASSERT_TRUE(without_epoll.ok()) << without_epoll.error().message;
    ASSERT_TRUE(reply);
    if (c.framed) {
      EXPECT_EQ((*reply)["ok"], false) << c.name << ": " << reply->dump();
      // Takes the error out of its frame, after which the same checks fit both shapes.
      reply = (*reply)["error"];
    }
    EXPECT_EQ((*reply)["code"], "IO_FAILED") << c.name << ": " << reply->dump();
    EXPECT_EQ((*reply)["ioKind"], "would_block") << c.name;
    EXPECT_EQ((*reply)["errorCode"], EAGAIN) << c.name;
    EXPECT_EQ((*reply)["errorDomain"], "posix") << c.name;
    EXPECT_EQ((*reply)["phase"], "begin") << c.name;
    EXPECT_EQ((*reply)["requestId"], "no-loop") << c.name;
    // The folder is made only once an operation is under way, so its absence shows that the
    // failure came before that.
    EXPECT_FALSE(std::filesystem::exists(store_.install_dir())) << c.name << ": nothing was begun";
  }
}

TEST_F(RuleSetCommands, BatchRefusalsAndDeadlines) {
  // As in inspect, the members of extra replace the defaults, here an empty operation list.
  auto batch = [&](Json extra) {
    Json command = {{"op", "prepareRuleSetResources"}, {"dataDir", store_.data_dir()}, {"operations", Json::array()}};
    for (auto& [k, v] : extra.items()) command[k] = v;
    return run_json(command);
  };
  EXPECT_EQ(batch(Json::object()), Json::parse(R"({"results":[]})"));
  // The highest accepted time limit; 180001 in the list below is the first one refused. A batch
  // with no operations is valid and answers with an empty list.
  EXPECT_EQ(batch({{"timeoutMs", 180000}}), Json::parse(R"({"results":[]})"));
  // Each of these spoils the request as a whole: limits out of range, a relative folder, an id
  // used twice, an id missing, an id empty. The answer is one bare error and no results, unlike an
  // operation that fails on its own.
  for (const Json& bad : {Json{{"timeoutMs", 0}}, Json{{"timeoutMs", 180001}}, Json{{"dataDir", "rules"}},
                          Json{{"operations", {{{"id", "a"}, {"op", "inspect"}, {"url", "u"}},
                                               {{"id", "a"}, {"op", "inspect"}, {"url", "v"}}}}},
                          Json{{"operations", {{{"op", "inspect"}, {"url", "u"}}}}},
                          Json{{"operations", {{{"id", ""}, {"op", "inspect"}, {"url", "u"}}}}}}) {
    auto reply = batch(bad);
    EXPECT_EQ(reply["code"], "INVALID_ARGUMENT") << bad.dump();
    EXPECT_EQ(reply["phase"], "begin") << bad.dump();
  }
  // A time limit past the double range, as a command's text carries it, is
  // no integer: the request cannot be read, it does not fall back to the default.
  const std::string digest(64, 'a');
  const Json resource = {{"url", "u"}, {"format", "text"}, {"behavior", "domain"}, {"ruleCount", 1},
                         {"sha256", digest}, {"path", store_.install_dir() + "/" + digest + ".txt"}, {"updatedAt", 0}};
  const Json batch_command = {{"op", "prepareRuleSetResources"}, {"dataDir", store_.data_dir()}, {"operations", Json::array()}};
  // A double ends near 1.8e308, so 1e400 cannot be held in a Json value. The member is therefore
  // kept as text and joined to the command after it has been dumped.
  const std::pair<Json, const char*> far[] = {
      {batch_command, R"("timeoutMs":1e400)"},
      {batch_command, R"("deadlineUnixMs":1e400)"},
      {{{"op", "inspectRuleSet"}, {"url", peer_->http_url("/sets/classical.txt")}, {"dataDir", store_.data_dir()}},
       R"("timeoutMs":1e400)"},
      {{{"op", "validateRuleSetResource"}, {"dataDir", store_.data_dir()}, {"resource", resource}}, R"("timeoutMs":1e400)"},
  };
  for (const auto& [command, member] : far) {
    std::string text = command.dump();
    // Overwrites the closing brace so that a member can follow: {"op":"x"} becomes {"op":"x", and
    // the member with a new brace completes it. This needs a command with at least one member
    // already.
    text.back() = ',';
    auto reply = Json::parse(test::run_command(text + member + "}"));
    // Inspect and validate wrap their errors and the batch does not, as in the other tests.
    if (reply.contains("ok")) reply = reply["error"];
    EXPECT_EQ(reply["code"], "INVALID_ARGUMENT") << command["op"] << " " << member << ": " << reply.dump();
  }
  // One second after the start of 1970, a deadline long past yet a readable one. The batch is
  // accepted, and the operation itself is answered with TIMEOUT before it starts.
  auto past = batch({{"deadlineUnixMs", 1000},
                     {"operations", {{{"id", "a"}, {"op", "inspect"}, {"url", peer_->http_url("/sets/classical.txt")}}}}});
  EXPECT_EQ(past["results"][0]["result"]["error"]["code"], "TIMEOUT") << past.dump();
  EXPECT_EQ(past["results"][0]["result"]["error"]["phase"], "begin");
}

TEST_F(RuleSetCommands, BatchKeepsAtMostSixInFlight) {
  // open is the number of requests being served at the moment, most the highest value it has
  // reached.
  std::atomic<int> open{0}, most{0};
  // The first six answer only once all six have come: six run at once, and
  // a seventh could come only past the limit.
  std::mutex arrivals_mutex;
  std::condition_variable arrived_changed;
  int arrived = 0;
  vx::testing::ScriptedTcpPeer slow([&](int fd, const std::string&) {
    const int now = ++open;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now at 5 and seen at
    // 3, another thread storing 6 makes seen 6, and the loop ends without lowering the record.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    {
      std::unique_lock lock(arrivals_mutex);
      ++arrived;
      arrived_changed.notify_all();
      // arrived only grows, so once six have come the condition stays true and connections 7 to 13
      // pass straight through. A batch that ran fewer than six at once would be caught by the time
      // limit of this wait.
      vx::testing::wait_within_limit(arrived_changed, lock, [&] { return arrived >= 6; }, "`arrived >= 6`");
    }
    --open;  // before the answer, after which the batch may start the next
    vx::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kClassical.size()) +
                                  "\r\nConnection: close\r\n\r\n" + kClassical);
  });
  Json operations = Json::array();
  // Thirteen is two full rounds of six and one more, so the limit is met again after the first
  // round. Each path is different, which keeps the operations from being merged and makes the
  // connection count 13.
  for (int i = 0; i < 13; ++i) {
    operations.push_back({{"id", std::to_string(i)}, {"op", "inspect"},
                          {"url", "http://127.0.0.1:" + std::to_string(slow.port()) + "/" + std::to_string(i)}});
  }
  Json command = {{"dataDir", store_.data_dir()}, {"operations", operations}};
  BatchRunStats stats;
  CancelToken token;
  auto result = run_rule_set_batch(command, std::chrono::steady_clock::now(), "", token, kOperationBudget, &stats);
  ASSERT_TRUE(result.ok());
  for (const auto& entry : (*result)["results"]) EXPECT_EQ(entry["result"]["ok"], true) << entry.dump();
  // The wait in the peer already forces six to overlap; this and the next check make sure that
  // there are no more, once by the batch's own count and once as the peer saw it.
  EXPECT_EQ(stats.max_in_flight, 6u);
  EXPECT_LE(most.load(), 6);
  EXPECT_EQ(slow.connections(), 13);
}

TEST_F(RuleSetCommands, BatchCancelledWhileRunning) {
  Json operations = Json::array();
  // Eight exceed the six that run at once, so the cancel meets both running downloads and
  // operations that have not started.
  for (int i = 0; i < 8; ++i) {
    operations.push_back({{"id", std::to_string(i)}, {"op", "inspect"},
                          {"url", peer_->http_url("/slow/set.txt?" + std::to_string(i))}});
  }
  Json command = {{"dataDir", store_.data_dir()}, {"operations", operations}};
  CancelToken token;
  std::thread canceller([&] {
    // Long enough for the first downloads to be under way and far short of the 32 seconds each
    // needs, so none can finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  BatchRunStats stats;
  auto result = run_rule_set_batch(command, std::chrono::steady_clock::now(), "", token, kOperationBudget, &stats);
  vx::testing::join_within_limit(canceller, "the canceller thread");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ((*result)["results"].size(), 8u);
  // Waiting and running operations get the same code, and none is left out of the results.
  for (const auto& entry : (*result)["results"]) EXPECT_EQ(entry["result"]["error"]["code"], "CANCELLED") << entry.dump();
  // A cancelled download must not pass for a network failure that is worth another try.
  EXPECT_EQ(stats.retries, 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RuleSetCommands, PruneThroughTheCommand) {
  const std::string old = store_.store("DOMAIN,x.test\n", "txt");
  // Two days in the past and named by no reference, which makes this the one file the prune is
  // expected to remove.
  test::age_file(old, std::chrono::hours(48));
  // The year 2400, past what nanoseconds since 1970 hold: the file's time
  // saturates at the clock's end instead of wrapping into the past.
  const std::string far = store_.store("DOMAIN,far.test\n", "txt");
  // The two entries are the access and the modification time. In nanoseconds the value is about
  // 1.36e19, above the 9.22e18 that a signed 64-bit count can hold; a wrapped result could make
  // the file look old and get it removed.
  const timespec year_2400[2] = {{13'569'465'600, 0}, {13'569'465'600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, far.c_str(), year_2400, 0), 0);
  // The empty reference list protects neither file, so age alone decides between them.
  auto reply = run_json({{"op", "pruneRuleSetResources"}, {"dataDir", store_.data_dir()}, {"referencedPaths", Json::array()}});
  EXPECT_EQ(reply, Json::parse(R"({"removed":1})"));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(far)) << "a file from the far future stays";
  auto relative = run_json({{"op", "pruneRuleSetResources"}, {"dataDir", "x"}, {"referencedPaths", Json::array()}});
  // Prune answers with a bare error, like the batch, and places a relative folder in the cache
  // phase, where inspect and the batch report begin.
  EXPECT_EQ(relative["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(relative["phase"], "cache");
}

}  // namespace
}  // namespace vx::rules

