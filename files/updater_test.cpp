// The updater: its decision (members, version order, argument errors) and
// its installer downloads against nginx (published only with the right
// digest, every other outcome leaving the destination as it was).

#include "files/app_updater_ffi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/native_string.h"
#include "files/internal/updater.h"
#include "files/test_support.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::files {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::DownloadServer;
namespace fs = std::filesystem;
using test::read_text_file;

std::string take(char* text) {
  std::string out = text == nullptr ? "<null>" : text;
  native_string_free(text);
  return out;
}

// A run on a thread of its own, held at its first progress report until it
// is joined, so what the test does meanwhile meets a running download rather
// than one whose thread has not begun or whose transfer has ended.
class RunningDownload {
 public:
  explicit RunningDownload(const std::string& id)
      : thread_([this, id] { outcome_ = take(app_updater_download_run(id.c_str(), &RunningDownload::report, this)); }) {}
  bool underway() { return progress_.reached(); }
  std::string join() {
    progress_.release();
    vx::testing::join_within_limit(thread_, "the running download");
    return outcome_;
  }

 private:
  static void report(void* context, std::uint64_t, std::uint64_t) {
    static_cast<RunningDownload*>(context)->progress_.report();
  }
  test::HeldProgress progress_;
  std::string outcome_;
  std::thread thread_;  // last: it starts once the rest is made
};

TEST(UpdaterDecision, DottedIdentifiersAndVersionOrder) {
  EXPECT_EQ(internal::split_dot_identifiers("1.2.3-beta"), (std::vector<std::string>{"1", "2", "3-beta"}));
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.2+3", "1. 2", "1.\xc3\xa9"}) {
    EXPECT_FALSE(internal::split_dot_identifiers(bad).has_value()) << bad;
  }
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},  {"1.2", "1.2.0", 0},    {"1.2.0.0", "1.2", 0},  {"1.10", "1.9", 1},
      {"1.2", "1.2.1", -1},   {"010", "10", 0},       {"2", "1.99", 1},       {"1.2.3", "1.2.beta", -1},
      {"1.alpha", "1.beta", -1}, {"1.0-rc", "1.0-RC", 1}, {"99999999999999999999", "99999999999999999998", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::compare_versions(*internal::split_dot_identifiers(c.a), *internal::split_dot_identifiers(c.b)),
              c.order)
        << c.a << " vs " << c.b;
  }
}

// An up-to-date input whose extra member holds `arrays` arrays, one inside the other.
std::string nested_decision_input(std::size_t arrays) {
  return R"({"currentVersion":"2","latestVersion":"1","extra":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}";
}

TEST(UpdaterDecision, AnswersTheActionWithItsMembers) {
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::string input;
    std::string answer;
  } cases[] = {
      {"installer with its digest",
       R"({"platform":"windows","currentVersion":"3.6.6","latestVersion":" 3.7.0 ","url":"https://u.example/i.exe","sha256":")" +
           digest + R"(","fallbackUrl":"https://u.example/"})",
       R"({"type":"download-installer","url":"https://u.example/i.exe","sha256":")" + digest +
           R"(","version":"3.7.0","fallbackUrl":"https://u.example/"})"},
      {"installer without a digest opens the page",
       R"({"platform":"windows","currentVersion":"1","latestVersion":"2","url":"https://u.example/i.exe","fallbackUrl":"https://u.example/"})",
       R"({"type":"open-url","url":"https://u.example/","fallbackUrl":"https://u.example/"})"},
      {"store platform",
       R"({"platform":"ios","currentVersion":"1","latestVersion":"2","appStoreId":"id123"})",
       R"({"type":"open-app-store","appStoreId":"id123","platform":"ios","fallbackUrl":null})"},
      {"up to date", R"({"platform":"windows","currentVersion":"2.0","latestVersion":"2"})",
       R"({"type":"none","reason":"up to date","fallbackUrl":null})"},
      {"no action possible", R"({"platform":"windows","currentVersion":"1","latestVersion":"2","url":"ftp://x/i"})",
       R"({"type":"none","reason":"unknown decision","fallbackUrl":null})"},
      {"unreadable version", R"({"currentVersion":"1..2","latestVersion":"2"})",
       R"({"type":"none","reason":"unknown decision","fallbackUrl":null})"},
      {"not an object", "[1]", R"({"type":"none","reason":"unknown decision","fallbackUrl":null})"},
      {"trailing characters", "{} x", R"({"type":"none","reason":"unknown decision","fallbackUrl":null})"},
      // The object and 126 arrays inside it are read, and the decision made;
      // one array more is refused before any decision.
      {"127 levels", nested_decision_input(126), R"({"type":"none","reason":"up to date","fallbackUrl":null})"},
      {"128 levels", nested_decision_input(127), R"({"type":"none","reason":"unknown decision","fallbackUrl":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(app_updater_decide(c.input.c_str())), c.answer) << c.name;
  EXPECT_EQ(take(app_updater_decide(nullptr)), R"({"error":"null argument"})");
  EXPECT_EQ(take(app_updater_decide("\xff{}")), R"({"error":"invalid utf-8 sequence of 1 bytes from index 0"})");
  EXPECT_EQ(take(app_updater_decide("{\"a\":\"\xe4\xb8")), R"({"error":"incomplete utf-8 byte sequence from index 6"})");
}

class UpdaterDownloadTest : public test::DownloadServerTest {
 protected:
  std::string options(const std::string& file, const std::string& extra = "") const {
    return R"({"sha256":")" + sha256_hex(server_->file(file)) + "\"" + extra + "}";
  }
  std::string create(const std::string& url, const fs::path& destination, const std::string& options_text) const {
    return take(app_updater_download_create(url.c_str(), destination.c_str(), options_text.c_str()));
  }
  static std::string id_of(const std::string& answer) { return Json::parse(answer).value("id", ""); }
};

TEST_F(UpdaterDownloadTest, AnInstallerWithItsDigestIsPublished) {
  const fs::path destination = folder() / "setup.exe";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "previous installer").ok());
  const std::string created = create(server_->https("/files/installer.exe"), destination, options("installer.exe"));
  const std::string id = id_of(created);
  ASSERT_FALSE(id.empty()) << created;
  EXPECT_EQ(created, R"({"id":")" + id + R"("})");
  EXPECT_EQ(staged().size(), 1u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const std::string outcome = take(app_updater_download_run(
      id.c_str(),
      [](void* context, std::uint64_t done, std::uint64_t total) {
        static_cast<decltype(reports)*>(context)->emplace_back(done, total);
      },
      &reports));
  EXPECT_EQ(outcome, R"({"status":"published","result":{"statusCode":200,"path":")" + destination.string() +
                         R"(","size":524288.0}})");
  EXPECT_EQ(read_text_file(destination), server_->file("installer.exe"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, DownloadServer::kInstallerSize);
  EXPECT_TRUE(staged().empty());
  // A finished run answers its outcome again; releasing twice is harmless.
  EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)), outcome);
  app_updater_download_release(id.c_str());
  app_updater_download_release(id.c_str());
  EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)), R"({"error":"unknown download task ID"})");
}

// Options that name no digest (none at all, blank, null, no "sha256") publish
// an installer that passes the status and size checks; those checks still hold.
TEST_F(UpdaterDownloadTest, WithoutADigestStatusAndSizeDecide) {
  const struct {
    const char* name;
    const char* options;  // nullptr: none
    const char* file;
    std::string outcome_start;
  } cases[] = {
      {"no options", nullptr, "/files/installer.exe", R"({"status":"published")"},
      {"blank options", "  ", "/files/installer.exe", R"({"status":"published")"},
      {"null options", "null", "/files/installer.exe", R"({"status":"published")"},
      {"no digest", "{}", "/files/installer.exe", R"({"status":"published")"},
      {"null digest", R"({"sha256":null,"timeoutMs":30000})", "/files/installer.exe", R"({"status":"published")"},
      {"empty installer", nullptr, "/files/empty.bin",
       R"({"status":"failed","stage":"validation","error":"下载的安装包为空或大小无效"})"},
      {"partial content", "{}", "/status/206", R"({"status":"failed","stage":"validation","error":"HTTP 206"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path destination = folder() / ("setup-" + std::to_string(++n) + ".exe");
    const std::string url = server_->http(c.file);
    const std::string id = id_of(take(app_updater_download_create(url.c_str(), destination.c_str(), c.options)));
    ASSERT_FALSE(id.empty()) << c.name;
    const std::string outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr));
    EXPECT_TRUE(outcome.starts_with(c.outcome_start)) << c.name << ": " << outcome;
    if (outcome.starts_with(R"({"status":"published")")) {
      EXPECT_EQ(read_text_file(destination), server_->file("installer.exe")) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(destination)) << c.name;
    }
    EXPECT_TRUE(staged().empty()) << c.name;
    app_updater_download_release(id.c_str());
  }
}

// Whatever keeps an installer from being published leaves the destination as
// it was and nothing staged behind.
TEST_F(UpdaterDownloadTest, EveryOtherOutcomeLeavesTheDestination) {
  const fs::path destination = folder() / "setup.exe";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "previous installer").ok());
  const std::string tampered = R"({"sha256":")" + std::string(64, '0') + "\"}";
  const struct {
    const char* name;
    std::string url;
    std::string options;
    std::string outcome;
  } cases[] = {
      {"tampered installer", server_->http("/files/installer.exe"), tampered,
       R"({"status":"failed","stage":"validation","error":"installer SHA-256 does not match"})"},
      {"partial content", server_->http("/status/206"), options("installer.exe"),
       R"({"status":"failed","stage":"validation","error":"HTTP 206"})"},
      {"no content", server_->http("/status/204"), options("installer.exe"),
       R"({"status":"failed","stage":"validation","error":"HTTP 204"})"},
      {"empty installer", server_->http("/files/empty.bin"), options("empty.bin"),
       R"({"status":"failed","stage":"validation","error":"下载的安装包为空或大小无效"})"},
      {"refused connection", "http://127.0.0.1:9/i.exe", options("installer.exe"),
       R"({"status":"failed","stage":"download","error":"download request failed: )"},
  };
  for (const auto& c : cases) {
    const std::string id = id_of(create(c.url, destination, c.options));
    ASSERT_FALSE(id.empty()) << c.name;
    const std::string outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr));
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
    EXPECT_EQ(read_text_file(destination), "previous installer") << c.name;
    EXPECT_TRUE(staged().empty()) << c.name;
    app_updater_download_release(id.c_str());
  }

  // A staged installer that cannot be read back for its digest is reported as
  // such, not as a wrong installer: here every read of the run's thread at an
  // offset fails, as a failing disk would.
  {
    const std::string id = id_of(create(server_->http("/files/installer.exe"), destination, options("installer.exe")));
    std::string outcome;
    const auto refused = vx::testing::fail_syscalls_while(
        {__NR_pread64}, EIO, [&] { outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr)); });
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_TRUE(outcome.starts_with(
        R"({"status":"failed","stage":"validation","error":"read staged installer failed: cannot read )" +
        folder().string() + "/.app-updater-"))
        << outcome;
    EXPECT_NE(outcome.find("Input/output error"), std::string::npos) << outcome;
    EXPECT_EQ(read_text_file(destination), "previous installer");
    EXPECT_TRUE(staged().empty());
    app_updater_download_release(id.c_str());
  }

  // A FIFO where the installer goes is not renamed over.
  {
    const fs::path fifo = folder() / "setup-fifo.exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string id = id_of(create(server_->http("/files/installer.exe"), fifo, options("installer.exe")));
    EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)),
              R"({"status":"failed","stage":"publish","error":")" + fifo.string() + R"( is not a regular file or folder"})");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(staged().empty());
    app_updater_download_release(id.c_str());
  }

  // Cancelled before it started: the cancelled document, nothing staged.
  std::string id = id_of(create(server_->http("/files/installer.exe"), destination, options("installer.exe")));
  app_updater_download_cancel(id.c_str());
  EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)), R"({"status":"cancelled"})");
  EXPECT_TRUE(staged().empty());
  app_updater_download_release(id.c_str());

  // Discarded while it runs: the transfer ends, nothing is published.
  id = id_of(create(server_->http("/slow/installer.exe"), destination, options("installer.exe")));
  {
    RunningDownload running(id);
    EXPECT_TRUE(running.underway());
    EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)),
              R"({"error":"updater download is already running"})");
    app_updater_download_discard(id.c_str());
    EXPECT_EQ(running.join(), R"({"status":"discarded"})");
  }
  EXPECT_EQ(read_text_file(destination), "previous installer");
  app_updater_download_release(id.c_str());

  // The staging file is removed after every outcome but a publication: a
  // removal that fails is the outcome's "cleanupError"; a file another
  // program already removed leaves nothing behind, so nothing is reported.
  {
    id = id_of(create("http://127.0.0.1:9/i.exe", destination, options("installer.exe")));
    ASSERT_EQ(staged().size(), 1u);
    const fs::path staging = folder() / staged().front();
    std::string outcome;
    const auto refused = vx::testing::fail_syscalls_while(
        {__NR_unlink, __NR_unlinkat}, EPERM, [&] { outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr)); });
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    const std::string cleanup = R"(,"cleanupError":"Operation not permitted (os error 1) at path \")" + staging.string() + R"(\""})";
    EXPECT_TRUE(outcome.starts_with(R"({"status":"failed","stage":"download","error":"download request failed: )")) << outcome;
    EXPECT_TRUE(outcome.ends_with(cleanup)) << outcome;
    app_updater_download_release(id.c_str());
    for (const auto& name : staged()) fs::remove(folder() / name);

    id = id_of(create("http://127.0.0.1:9/i.exe", destination, options("installer.exe")));
    ASSERT_EQ(staged().size(), 1u);
    fs::remove(folder() / staged().front());
    outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr));
    EXPECT_TRUE(outcome.starts_with(R"({"status":"failed","stage":"download","error":"download request failed: )")) << outcome;
    EXPECT_EQ(outcome.find("cleanupError"), std::string::npos) << outcome;
    EXPECT_TRUE(staged().empty());
    app_updater_download_release(id.c_str());
  }

  // Cancelled while it runs, after a discard: cancelled wins.
  id = id_of(create(server_->http("/slow/installer.exe"), destination, options("installer.exe")));
  {
    RunningDownload running(id);
    EXPECT_TRUE(running.underway());
    app_updater_download_discard(id.c_str());
    app_updater_download_cancel(id.c_str());
    EXPECT_EQ(running.join(), R"({"status":"cancelled"})");
  }
  EXPECT_EQ(read_text_file(destination), "previous installer");
  EXPECT_TRUE(staged().empty());
  app_updater_download_release(id.c_str());
}

// The installer is checked through the file the transfer wrote and published
// in the folder held since its creation: a folder moved away at the last
// progress report, and a link to elsewhere put in its place, take nothing of
// it, and no path leads the check or the publication there.
TEST_F(UpdaterDownloadTest, TheInstallerIsCheckedAndPublishedWhereItWasWritten) {
  const fs::path base = folder() / "downloads";
  const fs::path elsewhere = folder() / "elsewhere";
  fs::create_directories(base);
  fs::create_directories(elsewhere);
  ASSERT_TRUE(vx::testing::write_text_file(base / "setup.exe", "previous installer").ok());
  ASSERT_TRUE(vx::testing::write_text_file(elsewhere / "setup.exe", "not the installer's to touch").ok());
  const std::string id =
      id_of(create(server_->http("/files/installer.exe"), base / "setup.exe", options("installer.exe")));
  ASSERT_FALSE(id.empty());
  struct Swap {
    fs::path base, elsewhere;
    bool done = false;
  } swap{base, elsewhere};
  const std::string outcome = take(app_updater_download_run(
      id.c_str(),
      [](void* raw, std::uint64_t done, std::uint64_t total) {
        auto& swap = *static_cast<Swap*>(raw);
        if (done != total || swap.done) return;
        swap.done = true;
        fs::rename(swap.base, swap.base.string() + ".moved");
        fs::create_directory_symlink(swap.elsewhere, swap.base);
      },
      &swap));
  ASSERT_TRUE(swap.done);
  EXPECT_EQ(outcome, R"({"status":"published","result":{"statusCode":200,"path":")" + (base / "setup.exe").string() +
                         R"(","size":524288.0}})");
  const fs::path moved = base.string() + ".moved";
  EXPECT_TRUE(read_text_file(moved / "setup.exe") == server_->file("installer.exe"))
      << "the installer is not in the folder it was written in";
  EXPECT_EQ(read_text_file(elsewhere / "setup.exe"), "not the installer's to touch");
  for (const auto& folder : {moved, elsewhere}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename(), "setup.exe") << "left behind: " << entry.path();
    }
  }
  app_updater_download_release(id.c_str());
}

// A file put at the staging name after the transfer published there is not
// the one that was checked: it is not published, and the destination stays.
// The run's flushes are held: the second is the transfer's, once its file is
// at the staging name.
TEST_F(UpdaterDownloadTest, AStagedInstallerReplacedAfterItsTransferIsNotPublished) {
  const fs::path destination = folder() / "setup.exe";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "previous installer").ok());
  const std::string id = id_of(create(server_->http("/files/installer.exe"), destination, options("installer.exe")));
  ASSERT_EQ(staged().size(), 1u);
  const fs::path staging = folder() / staged().front();
  std::string outcome;
  int flushes = 0;
  const auto held = vx::testing::hold_syscalls_while(
      {__NR_fsync, __NR_fdatasync}, [&] { outcome = take(app_updater_download_run(id.c_str(), nullptr, nullptr)); },
      [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
        if (++flushes == 2) {
          EXPECT_TRUE(vx::testing::write_text_file(folder() / "forged", "forged installer").ok());
          std::error_code ec;
          fs::rename(folder() / "forged", staging, ec);
        }
        calls.let_go(call);
      });
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_EQ(outcome,
            R"({"status":"failed","stage":"publish","error":"the staged installer was replaced before it was published"})");
  EXPECT_EQ(read_text_file(destination), "previous installer");
  EXPECT_TRUE(staged().empty());
  app_updater_download_release(id.c_str());
}

// A link where the installer goes is replaced by the installer: what it
// leads to is neither written nor moved.
TEST_F(UpdaterDownloadTest, ALinkAtTheDestinationIsReplacedNotFollowed) {
  const fs::path elsewhere = folder() / "elsewhere.exe";
  ASSERT_TRUE(vx::testing::write_text_file(elsewhere, "not the installer's to touch").ok());
  const fs::path destination = folder() / "setup.exe";
  fs::create_symlink(elsewhere, destination);
  const std::string id = id_of(create(server_->http("/files/installer.exe"), destination, options("installer.exe")));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(take(app_updater_download_run(id.c_str(), nullptr, nullptr)),
            R"({"status":"published","result":{"statusCode":200,"path":")" + destination.string() +
                R"(","size":524288.0}})");
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(read_text_file(destination), server_->file("installer.exe"));
  EXPECT_EQ(read_text_file(elsewhere), "not the installer's to touch");
  EXPECT_TRUE(staged().empty());
  app_updater_download_release(id.c_str());
}

TEST_F(UpdaterDownloadTest, CreationChecksItsArgumentsAndDestination) {
  const fs::path destination = folder() / "setup.exe";
  const std::string url = server_->http("/files/installer.exe");
  const struct {
    const char* name;
    const char* url;
    const char* destination;
    const char* options;
    std::string error;
  } cases[] = {
      {"null url", nullptr, destination.c_str(), "{}", "null argument"},
      {"bad utf-8", url.c_str(), "/tmp/\xc3", "{}", "incomplete utf-8 byte sequence from index 5"},
      {"digest in the wrong form", url.c_str(), destination.c_str(), R"({"sha256":"abc"})",
       "sha256 must be 64 hexadecimal digits"},
      {"blank destination", url.c_str(), "  ", R"({"sha256":")" "0000000000000000000000000000000000000000000000000000000000000000" R"("})",
       "dest_path is required"},
      {"bad options", url.c_str(), destination.c_str(),
       R"({"sha256":"0000000000000000000000000000000000000000000000000000000000000000","timeoutMs":-1})",
       "download options timeoutMs must be a whole number of milliseconds"},
      // The address is checked before the options are read, the digest among them.
      {"blank url before unreadable options", " ", destination.c_str(), "{", "url is required"},
      {"blank url before a digest in the wrong form", "", destination.c_str(), R"({"sha256":"abc"})",
       "url is required"},
  };
  for (const auto& c : cases) {
    const Json expected{{"error", c.error}};
    EXPECT_EQ(take(app_updater_download_create(c.url, c.destination, c.options)), expected.dump()) << c.name;
  }
  EXPECT_TRUE(staged().empty());

  // One destination at a time; ids count up and failures use none. The
  // destination is claimed before the options are read.
  const std::string first = id_of(create(url, destination, options("installer.exe")));
  EXPECT_EQ(create(url, destination, options("installer.exe")), R"({"error":"download destination is busy"})");
  EXPECT_EQ(create(url, destination, R"({"sha256":"abc"})"), R"({"error":"download destination is busy"})");
  const std::string second = id_of(create(url, folder() / "other.exe", options("installer.exe")));
  EXPECT_EQ(std::stoull(second), std::stoull(first) + 1);
  app_updater_download_release(first.c_str());
  app_updater_download_release(second.c_str());
  EXPECT_TRUE(staged().empty());
  const std::string again = id_of(create(url, destination, options("installer.exe")));
  EXPECT_FALSE(again.empty());
  app_updater_download_release(again.c_str());
  for (const char* bad : {"0", "x", "", "+1"}) {
    EXPECT_EQ(take(app_updater_download_run(bad, nullptr, nullptr)), R"({"error":"invalid download task ID"})");
    app_updater_download_release(bad);
  }
}

}  // namespace
}  // namespace vx::files
