/*
 * Checks the receipt and timeline from two sides. Most cases run the receipt-init and
 * receipt-write commands and compare exit code, output and the files left behind, while others
 * call append_timeline_event or the text functions directly, where limits and file modes are
 * easier to control. Between the calls the cases plant links, FIFOs, directories and handmade
 * receipts below root_. The expected root ownership and the use of chown mean that the suite needs
 * root rights.
 */
#include "helper/receipt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "helper/test_support.h"

namespace vx::helper {
namespace {

namespace fs = std::filesystem;
using testing::jq;
using testing::json_lines_valid;
using testing::read_text;
using testing::write_text;

// A fixed, well-formed identifier, so a case can start the same session twice and know what the
// output must be.
constexpr const char* kSession = "0b7c3a2e-1111-4222-8333-444455556666";

// Wraps the two commands so that a case names only what it varies. The paths come from the
// functions under test, so these cases follow a change of the file layout.
class ReceiptTest : public testing::HelperFixture {
 protected:
  std::string data() const { return (root_ / "data").string(); }
  fs::path receipt() const { return receipt_path(data()); }
  fs::path timeline() const { return timeline_path(data()); }
  // Without a session no --session-id is passed and the helper makes one up. An empty string is
  // something else: it is passed on and refused.
  testing::HelperRun init(const std::string& version, std::optional<std::string> session = kSession,
                    std::optional<std::string> dir = std::nullopt) {
    std::vector<std::string> args = {"receipt-init", "--data-dir", dir.value_or(data()), "--version", version};
    if (session) {
      args.push_back("--session-id");
      args.push_back(*session);
    }
    return helper(args);
  }
  // `more` goes at the end of the command line and carries options such as --exit-code or
  // --fallback-session. The data folder is fixed to data().
  testing::HelperRun write(const std::string& stage, const std::string& outcome, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"receipt-write", "--data-dir", data(), "--stage", stage, "--outcome", outcome};
    args.insert(args.end(), more.begin(), more.end());
    return helper(args);
  }
};

TEST_F(ReceiptTest, InitStartsASessionInSecuredFolders) {
  auto r = init("1.2.3", std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The fixed 4 and the [89ab] are the version and variant digits that new_session_id sets. The
  // rest is random and can only be matched by form.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json_lines_valid(receipt()), 1);
  // The command ends its output with a line feed that jq's result here lacks, so one is added
  // before comparing.
  EXPECT_EQ(jq(".installSessionId", receipt()) + "\n", r.out);
  EXPECT_EQ(jq("[.schemaVersion,.component,.version,.stage,.outcome,.exitCode]", receipt()),
            "[1,\"rizav_service_installer\",\"1.2.3\",\"bootstrap\",\"succeeded\",0]");
  // keys_unsorted gives the members in the order they stand in the file, so this pins the order as
  // well as the names.
  EXPECT_EQ(jq("keys_unsorted", receipt()),
            "[\"schemaVersion\",\"component\",\"installSessionId\",\"version\",\"stage\",\"outcome\",\"exitCode\","
            "\"observedAtMs\"]");
  for (const fs::path& folder : {fs::path(data()), fs::path(data()) / "diagnostics", receipt_folder(data())}) {
    EXPECT_EQ(testing::stat_of(folder), "root 755") << folder;
  }
  EXPECT_EQ(testing::stat_of(receipt()), "root 644");

  // Each call without an identifier starts a new session and moves the timeline aside.
  write_text(timeline(), "{\"old\":1}\n");
  // The version is the same, but a newly made identifier differs from the recorded one, so init
  // does not take the path that changes nothing.
  auto again = init("1.2.3", std::nullopt);
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out, r.out);
  // init writes no event of its own, so after the move there is no timeline until the next step is
  // recorded.
  EXPECT_FALSE(fs::exists(timeline()));
  EXPECT_EQ(read_text(previous_timeline_path(data())), "{\"old\":1}\n");
}

TEST_F(ReceiptTest, TheSameSessionAndVersionChangeNothing) {
  ASSERT_EQ(init("1.0").exit_code, 0);
  write_text(timeline(), "{\"kept\":1}\n");
  // The text includes observedAtMs, so an equal text later shows that the receipt was left alone
  // and not rewritten with the same values.
  const std::string before = read_text(receipt());
  auto same = init("1.0");
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, std::string(kSession) + "\n");
  EXPECT_EQ(read_text(receipt()), before);
  EXPECT_TRUE(fs::exists(timeline()));

  // Moves the receipt past bootstrap first, so the stage checked below can only come from a new
  // start.
  ASSERT_EQ(write("helper_copy", "failed", {"--exit-code", "62"}).exit_code, 0);
  // The session is unchanged here. A different version alone is enough to start over and move the
  // timeline aside.
  auto other_version = init("1.1");
  EXPECT_EQ(other_version.exit_code, 0);
  EXPECT_EQ(jq("[.version,.stage]", receipt()), "[\"1.1\",\"bootstrap\"]");
  EXPECT_FALSE(fs::exists(timeline()));
}

TEST_F(ReceiptTest, InitRefusesBadArguments) {
  // A row without a directory uses data(), which is acceptable, so the row fails for its version
  // or session alone.
  struct Case {
    std::string version;
    std::optional<std::string> session;
    std::optional<std::string> dir;
    std::string message;
  };
  // 64 characters is the longest version accepted. The first row adds one to make 65, and the
  // length of 64 itself is tried after the loop.
  const std::string v64(64, 'a');
  // The identifiers fail for being all zero, lacking dashes (32 characters), having braces (38) or
  // being empty. Among the folders, "/usr/../etc" has three parts as written but normalises to
  // "/etc" with one, and "/var/lib" has two where a folder below /var needs three.
  const std::vector<Case> table = {
      {v64 + "b", kSession, std::nullopt, "version must be 1..=64 characters of [0-9A-Za-z._+-]"},
      {"", kSession, std::nullopt, "version must be 1..=64 characters of [0-9A-Za-z._+-]"},
      {"1 0", kSession, std::nullopt, "version must be 1..=64 characters of [0-9A-Za-z._+-]"},
      {"1/0", kSession, std::nullopt, "version must be 1..=64 characters of [0-9A-Za-z._+-]"},
      {"1", "00000000-0000-0000-0000-000000000000", std::nullopt, "session id must be a nonempty UUID"},
      {"1", "0b7c3a2e111142228333444455556666", std::nullopt, "session id must be a nonempty UUID"},
      {"1", "{0b7c3a2e-1111-4222-8333-444455556666}", std::nullopt, "session id must be a nonempty UUID"},
      {"1", "", std::nullopt, "session id must be a nonempty UUID"},
      {"1", kSession, "relative/dir", "data directory must be an absolute path"},
      {"1", kSession, "   ", "data directory must be an absolute path"},
      {"1", kSession, " /tmp/x/y", "data directory must be an absolute path"},
      {"1", kSession, "", "data directory must be an absolute path"},
      {"1", kSession, "/", "data directory must not be a system folder"},
      {"1", kSession, "/opt", "data directory must not be a system folder"},
      {"1", kSession, "/var/lib", "data directory must not be a system folder"},
      {"1", kSession, "/usr/../etc", "data directory must not be a system folder"},
      {"1", kSession, "/tmp", "data directory must not be a system folder"},
  };
  for (const auto& c : table) {
    auto r = init(c.version, c.session, c.dir);
    EXPECT_EQ(r.exit_code, 50) << c.message;
    // The message is compared whole and standard output must stay empty, so a script that captures
    // the session identifier gets nothing from a refused call.
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(init(v64).exit_code, 0);
  // An upper-case identifier is kept as given.
  const std::string upper = "0B7C3A2E-1111-4222-8333-44445555666A";
  // Shows that the identifier is neither lowered nor replaced, in the output as well as in the
  // receipt.
  EXPECT_EQ(init("1", upper).out, upper + "\n");
  EXPECT_EQ(jq(".installSessionId", receipt()), upper);
}

TEST_F(ReceiptTest, InitRefusesSharedAndForeignFolders) {
  // A shared sticky folder, and a folder that belongs to another user.
  fs::create_directories(root_ / "shared");
  ::chmod((root_ / "shared").c_str(), 01777);
  // The path is deep enough to pass the count of parts, so it is the sticky bit of mode 01777 that
  // leads to the refusal.
  auto shared = init("1", kSession, (root_ / "shared").string());
  EXPECT_EQ(shared.exit_code, 50);
  EXPECT_EQ(shared.err, "data directory must not be a system folder\n");
  fs::create_directories(root_ / "home");
  // Any user other than the one running the test would do. The test must be able to give the
  // folder away, hence the ASSERT.
  ASSERT_EQ(::chown((root_ / "home").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod((root_ / "home").c_str(), 0700), 0);
  auto foreign = init("1", kSession, (root_ / "home").string());
  EXPECT_EQ(foreign.exit_code, 50);
  EXPECT_EQ(foreign.err, "data directory is not owned by the installer\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "home").c_str(), &st), 0);
  // The refusal has to come before prepare_folder, which would have set the owner to root and the
  // mode to 0755.
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(root_ / "home" / "diagnostics"));
}

TEST_F(ReceiptTest, ALinkAnywhereOnThePathIsRefused) {
  // The folders behind the link are complete, so nothing but the link itself can cause the
  // refusal.
  fs::create_directories(root_ / "real" / "diagnostics" / "common");
  fs::create_symlink(root_ / "real", root_ / "link");
  // The first path is the link itself. The second lies below it and does not exist, which shows
  // that the folders above are checked too.
  for (const fs::path& dir : {root_ / "link", root_ / "link" / "sub"}) {
    auto r = init("1", kSession, dir.string());
    EXPECT_EQ(r.exit_code, 51) << dir;
    EXPECT_EQ(r.err, "receipt path contains a reparse point\n");
  }
  // Neither call may have created anything through the link in the real folder.
  EXPECT_FALSE(fs::exists(root_ / "real" / "diagnostics" / "common" / "installer.log"));
  EXPECT_FALSE(fs::exists(root_ / "real" / "sub"));

  // A link as the receipt folder itself.
  fs::create_directories(root_ / "d2" / "diagnostics");
  // Here the data folder is a real one and only the last folder of the chain is a link, the first
  // place the walk looks at.
  fs::create_directory_symlink(root_ / "real" / "diagnostics" / "common", root_ / "d2" / "diagnostics" / "common");
  EXPECT_EQ(init("1", kSession, (root_ / "d2").string()).exit_code, 51);
  // There is no receipt behind this link either, so code 51 instead of 52 shows that the folders
  // are checked before the receipt is looked for.
  auto w = helper({"receipt-write", "--data-dir", (root_ / "d2").string(), "--stage", "cleanup", "--outcome", "begin"});
  EXPECT_EQ(w.exit_code, 51);

  // A receipt that is a link.
  ASSERT_EQ(init("1").exit_code, 0);
  fs::remove(receipt());
  // The target's content is no receipt. Had the link been followed, the error would be another one
  // or the target would have changed.
  write_text(root_ / "elsewhere", "x");
  fs::create_symlink(root_ / "elsewhere", receipt());
  auto r = write("cleanup", "begin");
  EXPECT_EQ(r.exit_code, 51);
  EXPECT_EQ(r.err, "receipt is a reparse point\n");
  EXPECT_EQ(read_text(root_ / "elsewhere"), "x");
}

TEST_F(ReceiptTest, ADirectoryInPlaceOfTheReceipt) {
  // Creates a directory named like the receipt, along with the folders above it. init passes over
  // it when it looks for a session to confirm, and refuses it only when it comes to create the
  // file.
  fs::create_directories(receipt());
  auto r = init("1");
  EXPECT_EQ(r.exit_code, 52);
  EXPECT_EQ(r.err, "receipt path is a directory\n");
}

TEST_F(ReceiptTest, WriteRecordsStepsAndTheTimeline) {
  ASSERT_EQ(init("2.0").exit_code, 0);
  // A negative exit code must come through the command line into both files unchanged.
  auto r = write("service_stop", "failed", {"--exit-code", "-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(jq("[.installSessionId,.version,.stage,.outcome,.exitCode]", receipt()),
            std::string("[\"") + kSession + "\",\"2.0\",\"service_stop\",\"failed\",-1]");
  // receipt-write records the step in the timeline as well as in the receipt. init added nothing,
  // so there is exactly one line.
  ASSERT_EQ(json_lines_valid(timeline()), 1);
  // Without a duration or an error text, durationMs is 0 and errorText is missing.
  EXPECT_EQ(jq("[.stage,.phase,.outcome,.exitCode,.durationMs,has(\"errorText\")]", timeline()),
            "[\"service_stop\",\"end\",\"failed\",-1,0,false]");
  EXPECT_EQ(write("cleanup", "begin").exit_code, 0);
  // The receipt holds only the latest step, while the timeline has gained a second line.
  EXPECT_EQ(json_lines_valid(timeline()), 2);
  EXPECT_EQ(jq("select(.stage==\"cleanup\") | .phase", timeline()), "begin");
}

// The timeline's mode is set when the file is made, whatever the umask;
// an append leaves the mode an existing timeline has.
TEST_F(ReceiptTest, TheTimelinesModeIsSetWhenItIsMade) {
  ASSERT_EQ(init("1.2.3").exit_code, 0);
  fs::remove(timeline());
  // A umask of 077 would turn the requested 0644 into 0600, so the mode expected below shows that
  // it is set after the file is made. The old mask returns before the assertions, so a failure
  // here does not leak into other cases.
  const mode_t mask = ::umask(077);
  auto made = append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr);
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(timeline().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Mode 0600 is chosen because it differs from 0644: an append that set the mode again would
  // show.
  fs::permissions(timeline(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::failed, 1, 0, std::nullopt, nullptr).ok());
  ASSERT_EQ(::stat(timeline().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an append keeps the mode it finds";
  EXPECT_EQ(json_lines_valid(timeline()), 2);
}

TEST_F(ReceiptTest, WriteChecksTheReceipt) {
  // No session has been started, so the receipt does not exist.
  auto missing = write("cleanup", "begin");
  EXPECT_EQ(missing.exit_code, 52);
  // rfind from position 0 asks whether the text begins this way, so anything after it is ignored.
  EXPECT_EQ(missing.err.rfind("cannot read " + receipt().string() + ": No such file or directory (os error 2)", 0), 0u)
      << missing.err;
  ASSERT_EQ(init("1").exit_code, 0);

  // Exactly 4096 bytes proceeds; 4097 bytes is too large.
  std::string head = std::string("{\"installSessionId\":\"") + kSession + "\",\"version\":\"9\"";
  // The two bytes subtracted are the closing brace and the line feed. Spaces before the brace are
  // valid JSON, so the text grows without changing its meaning.
  std::string exact = head + std::string(4096 - head.size() - 2, ' ') + "}\n";
  ASSERT_EQ(exact.size(), 4096u);
  write_text(receipt(), exact);
  EXPECT_EQ(write("cleanup", "begin").exit_code, 0);
  // The version was "1" at the start and "9" in the planted receipt, so this shows that the step
  // took it from the file.
  EXPECT_EQ(jq(".version", receipt()), "9");
  // One more space makes 4097 bytes.
  write_text(receipt(), head + std::string(4097 - head.size() - 2, ' ') + "}\n");
  auto big = write("cleanup", "begin");
  EXPECT_EQ(big.exit_code, 52);
  EXPECT_EQ(big.err, "receipt exceeds the size limit\n");

  struct Case {
    std::string content;
    std::string message;
  };
  // Text that is not JSON gives the same message as a missing or malformed identifier, because
  // read_receipt_record returns nothing in the first two cases and the identifier fails its check
  // in the third.
  const std::vector<Case> table = {
      {"{\"installSessionId\":\"not-a-guid\",\"version\":\"1\"}\n",
       "receipt does not contain a valid install session UUID"},
      {"{\"version\":\"1\"}", "receipt does not contain a valid install session UUID"},
      {"not json", "receipt does not contain a valid install session UUID"},
      {std::string("{\"installSessionId\":\"") + kSession + "\",\"version\":\"\"}",
       "receipt does not contain a version"},
      {"\xFF\xFE", "cannot read " + receipt().string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : table) {
    write_text(receipt(), c.content);
    auto r = write("cleanup", "begin");
    EXPECT_EQ(r.exit_code, 52) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    // A refused write must leave the receipt as found, even when it is unusable.
    EXPECT_EQ(read_text(receipt()), c.content);
  }

  // A FIFO in the receipt's place is refused at once, not waited on.
  fs::remove(receipt());
  // Nothing writes to this FIFO, so an ordinary open for reading would hang the test.
  ASSERT_EQ(::mkfifo(receipt().c_str(), 0644), 0);
  auto fifo = write("cleanup", "begin");
  EXPECT_EQ(fifo.exit_code, 52);
  EXPECT_EQ(fifo.err, "cannot read " + receipt().string() + ": not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(receipt()));
}

// A FIFO where the timeline goes is no regular file: the append says so,
// at once, whether or not something reads the FIFO.
TEST_F(ReceiptTest, AFifoTimelineIsNotARegularFile) {
  ASSERT_EQ(init("1.2.3").exit_code, 0);
  fs::remove(timeline());
  ASSERT_EQ(::mkfifo(timeline().c_str(), 0644), 0);
  // Nothing reads the FIFO either, so the open for appending fails instead of succeeding on
  // something that is no file.
  auto appended = append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr);
  ASSERT_FALSE(appended.ok());
  // Compares the error as a whole, the code together with the text.
  EXPECT_EQ(appended.error(), helper_error(53, "cannot append " + timeline().string() + ": not a regular file"));
  EXPECT_TRUE(fs::is_fifo(timeline()));
}

TEST_F(ReceiptTest, TheFallbackGuard) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // The stage and outcome are recorded first. `fallback` then goes to a second write, and
  // `rewritten` tells whether that one may replace the first.
  struct Case {
    std::string stage, outcome, fallback;
    int exit_code;
    std::string err;
    bool rewritten;
  };
  // A failure at "service_stop" is not among the kept ones, and a "permissions" step that
  // succeeded has no failure to keep, so both are replaced. The last two rows would be kept by
  // their stage, but a session that differs or is empty is refused first.
  const std::vector<Case> table = {
      {"permissions", "failed", kSession, 0, "", false},
      {"service_start", "failed", kSession, 0, "", false},
      {"service_stop", "failed", kSession, 0, "", true},
      {"permissions", "succeeded", kSession, 0, "", true},
      {"permissions", "failed", other, 52, "install session mismatch\n", false},
      {"permissions", "failed", "", 52, "install session mismatch\n", false},
  };
  for (const auto& c : table) {
    // A made-up identifier is put in between so that the next init with kSession finds another
    // session and really starts over. Without it the second round would keep the receipt and
    // timeline of the first.
    ASSERT_EQ(init("1", std::nullopt).exit_code, 0);
    ASSERT_EQ(init("1").exit_code, 0);
    ASSERT_EQ(write(c.stage, c.outcome, {"--exit-code", "65"}).exit_code, 0);
    const std::string before = read_text(receipt());
    const std::string timeline_before = read_text(timeline());
    auto r = write("source_verify", "failed", {"--exit-code", "61", "--fallback-session", c.fallback});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.stage << c.outcome;
    EXPECT_EQ(r.err, c.err);
    if (c.rewritten) {
      EXPECT_EQ(jq("[.stage,.exitCode]", receipt()), "[\"source_verify\",61]");
      // One line comes from the first step and one from the fallback. When the receipt is kept or
      // the call refused, the timeline gains nothing either.
      EXPECT_EQ(json_lines_valid(timeline()), 2);
    } else {
      EXPECT_EQ(read_text(receipt()), before);
      EXPECT_EQ(read_text(timeline()), timeline_before);
    }
  }
  // With a fallback session the text goes through the full parser first, which gives this message.
  // Without one, the same text would be reported as lacking a valid identifier.
  write_text(receipt(), "[1,");
  auto r = write("cleanup", "begin", {"--fallback-session", kSession});
  EXPECT_EQ(r.exit_code, 52);
  EXPECT_EQ(r.err, "invalid previous receipt\n");
}

TEST_F(ReceiptTest, TimelineLimits) {
  ASSERT_EQ(init("1").exit_code, 0);
  // 512 bytes of error text at most, so the line limit is reached with install diagnostics.
  InstallDiagnostics big;
  big.service_sha256 = std::string(64, 'a');
  // Measures a line without the list. The time has the same number of digits in each call, so the
  // length found here holds for the appends below.
  const std::size_t base = timeline_event_line(kSession, "1", InstallStage::cleanup, StageOutcome::failed, 1, 0,
                                               std::nullopt, &big, observed_at_ms())
                               .size();
  // Fill the missing-exports list so that the line is exactly 8191 bytes.
  std::size_t room = kTimelineLineLimit - base - std::string(",\"missingDnsExports\":[]").size();
  // The list's name and brackets are already taken off `room`, and the two quotes around the
  // single entry are taken off here.
  big.missing_dns_exports.push_back(std::string(room - 2, 'x'));
  ASSERT_EQ(timeline_event_line(kSession, "1", InstallStage::cleanup, StageOutcome::failed, 1, 0, std::nullopt, &big,
                                observed_at_ms())
                .size(),
            kTimelineLineLimit);
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::failed, 1, 0, std::nullopt, &big).ok());
  // The limit is on the line alone. Its line feed makes the file one byte longer.
  EXPECT_EQ(fs::file_size(timeline()), kTimelineLineLimit + 1);
  // A single byte more gives a line of 8192, which must be refused without touching the file.
  big.missing_dns_exports.back().push_back('x');
  auto too_long = append_timeline_event(data(), InstallStage::cleanup, StageOutcome::failed, 1, 0, std::nullopt, &big);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), helper_error(53, "timeline event exceeds the line limit"));
  EXPECT_EQ(fs::file_size(timeline()), kTimelineLineLimit + 1);

  // Fill the file to the byte, then an event is dropped without a word.
  const std::size_t n = timeline_event_line(kSession, "1", InstallStage::cleanup, StageOutcome::begin, 0, 0,
                                            std::nullopt, nullptr, observed_at_ms())
                            .size();
  // An event takes n bytes and its line feed. The filler with its own line feed leaves exactly n +
  // 1 bytes free, so the next append ends on 262144.
  write_text(timeline(), std::string(kTimelineFileLimit - (n + 1) - 1, 'z') + "\n");
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr).ok());
  EXPECT_EQ(fs::file_size(timeline()), kTimelineFileLimit);
  // The call succeeds although nothing is written, so only the unchanged size shows that the event
  // was dropped.
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr).ok());
  EXPECT_EQ(fs::file_size(timeline()), kTimelineFileLimit);
}

// The receipt is read whole for an event's session and version, at any size.
TEST_F(ReceiptTest, AReceiptOfAnySizeNamesTheEventsSession) {
  ASSERT_EQ(init("1").exit_code, 0);
  // 17 << 20 is 17825792 bytes of padding, far above the 4096 that write_receipt accepts. "large"
  // is no UUID either, which an event does not require.
  write_text(receipt(), "{\"padding\":\"" + std::string(17u << 20, 'x') +
                            "\",\"installSessionId\":\"large\",\"version\":\"v\"}\n");
  fs::remove(timeline());
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr).ok());
  EXPECT_EQ(jq(".installSessionId", timeline()), "large");
}

TEST_F(ReceiptTest, TimelineEventsAndTheirMembers) {
  ASSERT_EQ(init("1").exit_code, 0);
  // Any non-empty identifier is copied into events.
  write_text(receipt(), "{\"installSessionId\":\"free text\",\"version\":\"v\\\"q\"}\n");
  InstallDiagnostics diagnostics;
  diagnostics.service_sha256 = std::string(64, 'b');
  diagnostics.child_exit_code = -1073741511;
  // Control characters vanish without a space in their place, so "one\nline\ttwo" is expected as
  // "onelinetwo".
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::permissions, StageOutcome::failed, 65, 12,
                                    std::string("line one\nline\ttwo\x01"), &diagnostics)
                  .ok());
  // Nothing is left of this text after cleaning, yet the event must still hold an empty errorText.
  // The null diagnostics must leave out serviceSha256.
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::permissions, StageOutcome::begin, 0, 0, std::string("\n\r"),
                                    nullptr)
                  .ok());
  ASSERT_EQ(json_lines_valid(timeline()), 2);
  EXPECT_EQ(jq("[.installSessionId,.durationMs]", timeline()), "[\"free text\",12]\n[\"free text\",0]");
  EXPECT_EQ(jq("select(.phase==\"end\") | [.version,.errorText,.childExitCode,has(\"missingDnsExports\")]", timeline()),
            "[\"v\\\"q\",\"line onelinetwo\",-1073741511,false]");
  EXPECT_EQ(jq("select(.phase==\"begin\") | [.errorText,has(\"serviceSha256\")]", timeline()), "[\"\",false]");

  // The receipt read for an event is read through a link in its place.
  write_text(root_ / "linked receipt", "{\"installSessionId\":\"through a link\",\"version\":\"2\"}");
  fs::remove(receipt());
  fs::create_symlink(root_ / "linked receipt", receipt());
  // write_receipt refuses a receipt that is a link with code 51. An event only reads it, and both
  // values come from the target.
  ASSERT_TRUE(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr).ok());
  EXPECT_EQ(jq("select(.stage==\"cleanup\") | [.installSessionId,.version]", timeline()), "[\"through a link\",\"2\"]");
  fs::remove(receipt());

  // An empty identifier is the one form of text that an event refuses.
  write_text(receipt(), "{\"installSessionId\":\"\",\"version\":\"1\"}");
  EXPECT_EQ(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr)
                .error(),
            helper_error(52, "receipt does not contain an install session"));
  fs::remove(receipt());
  EXPECT_EQ(append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr)
                .error()
                .exit_code,
            52u);
}

TEST_F(ReceiptTest, ALinkedTimelineIsNeitherWrittenNorMoved) {
  ASSERT_EQ(init("1").exit_code, 0);
  write_text(root_ / "target", "t\n");
  // init left no timeline, so the link can take its name.
  fs::create_symlink(root_ / "target", timeline());
  auto r = append_timeline_event(data(), InstallStage::cleanup, StageOutcome::begin, 0, 0, std::nullopt, nullptr);
  EXPECT_EQ(r.error(), helper_error(51, "timeline is a reparse point"));
  // A new session would normally move the timeline aside. The link is passed over, and init still
  // succeeds.
  ASSERT_EQ(init("1", std::nullopt).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(timeline()));
  EXPECT_FALSE(fs::exists(previous_timeline_path(data())));
  // The target is unchanged after both the refused append and the new session.
  EXPECT_EQ(read_text(root_ / "target"), "t\n");
}

TEST(SanitizeErrorTextTest, Table) {
  const std::string two_byte = "\xC3\xA9";
  struct Case {
    std::string in, out;
  };
  // 511 bytes and a two-byte character make 513, so the character is dropped whole, while 510 and
  // two fill the 512 exactly and push out the "b". U+0085 is a control character and goes, but
  // U+00A0 is just outside the range and stays. Some literals are split because a hex escape would
  // otherwise take the next letter as one of its digits.
  const std::vector<Case> table = {
      {std::string(600, 'a'), std::string(512, 'a')},
      {std::string(511, 'a') + two_byte, std::string(511, 'a')},
      {std::string(510, 'a') + two_byte + "b", std::string(510, 'a') + two_byte},
      {std::string(511, 'a') + two_byte + "b", std::string(511, 'a')},
      {"\n\n\n", ""},
      {"a\x7F" "b\xC2\x85" "c\xC2\xA0" "d", "abc\xC2\xA0" "d"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // Only the first 20 bytes of the input are shown on a failure, as some rows are hundreds of
  // bytes long.
  for (const auto& c : table) EXPECT_EQ(sanitize_error_text(c.in), c.out) << c.in.substr(0, 20);
}

TEST(JsonStringTest, EscapesAsTheReceiptDoes) {
  EXPECT_EQ(json_string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

}  // namespace
}  // namespace vx::helper
