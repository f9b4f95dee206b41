// "export-diagnostics": what the archive holds for each install session
// case, the registry readers, each failure's exit code, and the real helper
// after a real "install-service", its archive opened by 7z and py7zr.
#include "helper/diagnostics_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "common/crypto.h"
#include "helper/executor.h"
#include "helper/receipt.h"
#include "helper/test_support.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::jq;
using testing::read_text;
using testing::run_program;
using testing::write_text;

// Two ids of the same form, so where a text with kOtherSession is refused, the cause is the
// comparison and not the shape of the id.
constexpr const char* kSession = "0b7c3a2e-1111-4222-8333-444455556666";
constexpr const char* kOtherSession = "11111111-2222-4333-8444-555555555555";

// The argument is spliced in as it stands after the version, so it must be empty or begin with a
// comma. failure_text("") is still a valid object, with the session and version members alone.
std::string failure_text(const std::string& members) {
  return std::string("{\"installSessionId\":\"") + kSession + "\",\"version\":\"1.2.3\"" + members + "}";
}

// Most refused rows differ from an accepted text in one respect, so a failing row points at the
// rule that changed. The accepted stages here are helper_process, source_verify, request_validate
// and helper_unavailable; service_start is refused.
TEST(ExportInputs, ProcessFailureAcceptance) {
  const std::string ok_members = ",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":-1";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The exit code must be a non-zero integer within signed 64 bits. 9223372036854775807 passes and
  // one more does not; 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits. 1.0 and "1"
  // are refused for how they are written, although their value would pass. White space may follow
  // the object, but any other text after it may not.
  const std::vector<Case> table = {
      {failure_text(ok_members), true},
      {failure_text(ok_members) + " \n\t", true},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"source_verify\",\"exitCode\":9223372036854775807"), true},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"request_validate\",\"exitCode\":-9223372036854775808"), true},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_unavailable\",\"exitCode\":3"), true},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"service_start\",\"exitCode\":1"), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":0"), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":9223372036854775808"), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":18446744073709551616"), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":1.0"), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":\"1\""), false},
      {failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\""), false},
      {failure_text(",\"outcome\":\"succeeded\",\"stage\":\"helper_process\",\"exitCode\":1"), false},
      {failure_text(ok_members) + " x", false},
      {failure_text(ok_members) + "{}", false},
      {"[" + failure_text(ok_members) + "]", false},
      {"\"failed\"", false},
      {"", false},
      {std::string("{\"installSessionId\":\"") + kOtherSession + "\",\"version\":\"1.2.3\"" + ok_members + "}", false},
      {std::string("{\"installSessionId\":\"") + kSession + "\",\"version\":\"1.2.4\"" + ok_members + "}", false},
      {std::string("{\"installSessionId\":\"") + kSession + "\",\"version\":1" + ok_members + "}", false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(accept_process_failure(c.text, std::string(kSession), "1.2.3"), c.accepted) << c.text;
  }
  // Without an install session nothing is accepted.
  EXPECT_FALSE(accept_process_failure(table[0].text, std::nullopt, "1.2.3"));
}

// The length limit counts characters before the NUL and not the value: 30 zeros and a 7 make 31
// and read as 7, while 31 zeros and a 7 make 32 and are refused. 4294967295 is the largest 32-bit
// value. The explicit length 10 keeps the NUL and "junk" inside the string, which a plain literal
// would cut off at the NUL.
TEST(ExportInputs, WindowsBuildNumbers) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> build;
  };
  const std::vector<Case> table = {
      {"22631", 22631u},
      {"+22631", 22631u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {std::string("22631\0junk", 10), 22631u},
      {std::string(30, '0') + "7", 7u},
      {std::string(31, '0') + "7", std::nullopt},
      {"4294967296", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(parse_windows_build(c.text), c.build) << c.text;
}

// Both readers answer nullopt for a missing key, a value of the wrong type and a broken rule
// alike, so each refusal below needs a seeded key wherever a missing one would hide the real
// cause.
TEST(ExportInputs, RegistryValues) {
  vx::testing::TempDir dir("vx-export-registry");
  platform::RegistryStore registry(dir.path() / "HKCU", dir.path() / "HKLM");
  using platform::RegistryHive;
  // Used again on keys that exist already, so creating a key twice has to succeed and a second
  // set_value replaces the first. ASSERT leaves the lambda and not the test, so the expectations
  // after a failed seed still run.
  auto seed = [&](const std::string& key, const std::string& name, const platform::RegistryValue& value) {
    ASSERT_TRUE(registry.create_key(RegistryHive::local_machine, key).ok());
    ASSERT_TRUE(registry.set_value(RegistryHive::local_machine, key, name, value).ok());
  };
  // Nothing is seeded yet: a missing key reads as no value and not as an error.
  EXPECT_EQ(read_windows_build(registry), std::nullopt);
  seed("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", std::string("22631"));
  EXPECT_EQ(read_windows_build(registry), 22631u);
  // The same value name now holds a number. The reader takes text alone and does not convert, so
  // the right number in the wrong type counts as absent.
  seed("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", std::uint32_t{22631});
  EXPECT_EQ(read_windows_build(registry), std::nullopt);

  // This text has no outcome, stage or exit code, so accept_process_failure would refuse it. The
  // reader returns it all the same: reading and judging are separate steps.
  const std::string text = failure_text("");
  seed("SOFTWARE\\Vantorix\\svc-1.x_y", "LastInstallProcessFailure", text);
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/var/lib/svc-1.x_y"), text);
  // Trailing separators are skipped when the registry key is derived, so the last component is
  // still svc-1.x_y. service_name_of differs here and gives an empty name for such a path.
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/var/lib/svc-1.x_y//"), text);
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "svc-1.x_y"), text);
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/var/lib/other"), std::nullopt);
  // A path of separators has no last component, so there is no key to look under.
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/"), std::nullopt);
  EXPECT_EQ(read_process_failure_text(registry, "Van torix", "/var/lib/svc-1.x_y"), std::nullopt);
  // 64 characters is the longest brand taken. The key for 65 is seeded too, so its nullopt comes
  // from the length rule and not from a missing value.
  const std::string brand64(64, 'b');
  seed("SOFTWARE\\" + brand64 + "\\svc", "LastInstallProcessFailure", text);
  EXPECT_EQ(read_process_failure_text(registry, brand64, "/d/svc"), text);
  seed("SOFTWARE\\" + brand64 + "b\\svc", "LastInstallProcessFailure", text);
  EXPECT_EQ(read_process_failure_text(registry, brand64 + "b", "/d/svc"), std::nullopt);
  // 511 UTF-16 units fit the buffer with its NUL; 512 do not (U+1F600 takes two).
  seed("SOFTWARE\\Vantorix\\long", "LastInstallProcessFailure", std::string(509, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_TRUE(read_process_failure_text(registry, "Vantorix", "/d/long").has_value());
  // 510 letters and one emoji are 511 code points but 512 UTF-16 units, so a count of code points
  // would wrongly let this value through.
  seed("SOFTWARE\\Vantorix\\long", "LastInstallProcessFailure", std::string(510, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/d/long"), std::nullopt);
  // The fourth character becomes a NUL. The 600 characters are past the limit as a whole, but the
  // text ends at the NUL, so the three before it are returned.
  seed("SOFTWARE\\Vantorix\\nul", "LastInstallProcessFailure", std::string(600, 'a').replace(3, 1, 1, '\0'));
  EXPECT_EQ(read_process_failure_text(registry, "Vantorix", "/d/nul"), "aaa");
}

TEST(ExportInputs, DerivedNames) {
  // The extension begins at the last dot of the file name: "a.b.zip" loses "zip" alone, the dot in
  // the folder "/o.d" does not count, and the empty extension of "out." is replaced without
  // doubling the dot.
  const std::vector<std::pair<std::string, std::string>> partials = {
      {"/o/out.7z", "/o/out.7z.partial"},   {"/o/out", "/o/out.7z.partial"},
      {"/o/a.b.zip", "/o/a.b.7z.partial"},  {"/o/.hidden", "/o/.hidden.7z.partial"},
      {"/o.d/out", "/o.d/out.7z.partial"},  {"/o/out.", "/o/out.7z.partial"},
  };
  for (const auto& [output, partial] : partials) EXPECT_EQ(partial_output_path(output), partial) << output;
  EXPECT_EQ(service_name_of("/var/lib/svc"), "svc");
  EXPECT_EQ(service_name_of("C:\\data\\svc"), "svc");
  EXPECT_EQ(service_name_of("svc"), "svc");
  // A trailing separator leaves an empty name here, while read_process_failure_text skips such
  // separators.
  EXPECT_EQ(service_name_of("/var/lib/svc/"), "");

  // Aggregate initialization follows the declared order of InstallContext: app_id, brand_id,
  // build, channel, version, session, service name, Windows build. The five leading strings share
  // a type, so reordering the fields compiles and swaps values without a word.
  InstallContext context{"app", "Brand", "b7", "beta", "1.2.3", kSession, "svc", 22631u};
  // The whole text is compared because compactness and member order are part of the contract. The
  // architecture, platform and helper version are not fields of the context; a new helper version
  // must be changed here and in the archive test below.
  EXPECT_EQ(install_context_json(context),
            std::string("{\"appId\":\"app\",\"architecture\":\"x86_64\",\"brandId\":\"Brand\",\"build\":\"b7\","
                        "\"channel\":\"beta\",\"helperVersion\":\"0.10.8\",\"installSessionId\":\"") +
                kSession +
                "\",\"platform\":\"windows\",\"serviceName\":\"svc\",\"version\":\"1.2.3\",\"windowsBuild\":22631,"
                "\"windowsBuildStatus\":\"ok\"}");
  // Without a build the number is left out and the status says readError, whereas an empty session
  // id is still written as an empty string.
  context.windows_build.reset();
  context.install_session_id.clear();
  EXPECT_NE(install_context_json(context).find("\"installSessionId\":\"\",\"platform\""), std::string::npos);
  // The quote and colon in the search text keep it from matching "windowsBuildStatus", which is
  // still present.
  EXPECT_EQ(install_context_json(context).find("windowsBuild\":"), std::string::npos);
  EXPECT_NE(install_context_json(context).find("\"windowsBuildStatus\":\"readError\"}"), std::string::npos);
}

// Mistakes in the flags end with 2 and a single line of text, apart from the codes 70 to 76 that
// the export steps use.
TEST(ExportInputs, FlagErrorsAreUsageErrors) {
  std::ostringstream out, err;
  // A complete set of required flags, so that in the case built from it the added flag is the one
  // thing wrong.
  const std::vector<std::string> base = {"export-diagnostics", "--data-dir", "/d",  "--output", "/o.7z",
                                         "--app-id",           "a",          "--brand", "B", "--version", "1"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> table = {
      {{"export-diagnostics", "--data-dir", "/d", "--app-id", "a", "--brand", "B", "--version", "1"},
       "--output is required\n"},
      {{"export-diagnostics", "--output", "/o", "--app-id", "a", "--brand", "B", "--version", "1"},
       "--data-dir is required\n"},
      {[&] {
         auto a = base;
         a.push_back("--request");
         a.push_back("x");
         return a;
       }(),
       "unknown flag for export-diagnostics: --request\n"},
  };
  for (const auto& c : table) {
    // The stream is shared by the cases; without clearing it, each exact comparison would also see
    // the messages of the cases before it.
    err.str("");
    EXPECT_EQ(helper_main(c.args, out, err), 2);
    EXPECT_EQ(err.str(), c.message);
  }
}

// ---- Exports in this process, with the seams tests need ----

// A clock that tests move: seconds from the first reading.
struct ManualClock {
  // Copies of the clock share this counter, so a lambda that captured one by value moves the time
  // seen by the clock already given to the hooks. The start at 100 is arbitrary, as the tests
  // depend on differences.
  std::shared_ptr<std::atomic<std::uint64_t>> seconds = std::make_shared<std::atomic<std::uint64_t>>(100);
  bundle::MonotonicClock clock() const {
    return [s = seconds]() -> bundle::BundleResult<bundle::MonoTime> { return bundle::MonoTime{s->load(), 0}; };
  }
};

// Runs the export in the test process against a private registry, data folder and temporary
// folder. Members are public because the arrange functions of the failure table reach into the
// fixture from outside the class.
class ExportTest : public ::testing::Test {
 public:
  // The output folder has to exist beforehand: the export does not make it and ends with 75 when
  // it is missing. No session id or channel is set, so tests start without a given session and
  // with the channel "unknown".
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(common());
    // A temporary folder of its own lets work_folders() count what this export left without seeing
    // those of other processes.
    hooks_.temp_dir = tmp();
    command_.data_dir = (dir_.path() / "data" / "vxsvc").string();
    command_.output = (dir_.path() / "out" / "diag.7z").string();
    fs::create_directories(dir_.path() / "out");
    command_.app_id = "app";
    command_.brand = "Vantorix";
    command_.version = "1.2.3";
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  // Derived from the same path as command_.data_dir. If the two drift apart, the seeded files lie
  // where the export does not look.
  fs::path common() const { return receipt_folder((dir_.path() / "data" / "vxsvc").string()); }
  // The work folders left in the temporary folder.
  std::vector<fs::path> work_folders() const {
    // Lists whatever lies in the folder, whatever its name, so an empty result means that nothing
    // at all was left behind.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path());
    return out;
  }
  // One record on one line. The extra members are spliced in before the closing brace and must
  // begin with a comma.
  std::string record(const std::string& session, const std::string& extra = "") const {
    return std::string("{\"schemaVersion\":1,\"component\":\"rizav_service_installer\",\"installSessionId\":\"") +
           session + "\",\"version\":\"1.2.3\",\"stage\":\"service_start\",\"outcome\":\"succeeded\",\"exitCode\":0" +
           extra + "}\n";
  }
  // Each file carries one member that has to be dropped: an unknown field, an errorText and a
  // negative duration. The valid phase beside them shows that a bad member does not take its
  // record with it.
  void write_installer_files(const std::string& session) {
    write_text(common() / "installer.log", record(session, ",\"secret\":\"hunter2\""));
    write_text(common() / "timeline.log", record(session, ",\"phase\":\"end\",\"errorText\":\"token=abc\""));
    write_text(common() / "timeline.log.1", record(session, ",\"phase\":\"begin\",\"durationMs\":-3"));
  }
  // The failure text is handed over directly, since the export takes it as an argument; reading it
  // from the registry is tested apart.
  HelperStatus run(const std::optional<std::string>& process_failure = std::nullopt) {
    return export_install_diagnostics(registry_, command_, process_failure, hooks_);
  }
  // The archive unpacked by 7z; fails the test when 7z does not open it.
  fs::path unpack() {
    // Each call unpacks into a new folder, x0, x1 and so on, so after a second export the entries
    // of the first cannot linger and pass for new ones.
    const fs::path out = dir_.path() / ("x" + std::to_string(unpacked_++));
    auto r = run_program("/usr/bin/7z", {"x", "-y", "-p" + std::string(password()), "-o" + out.string(), command_.output});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return out;
  }
  // Returned as a set so that tests compare the exact contents: an unexpected entry fails as
  // surely as a missing one. Folder order does not matter, and an archive without an install
  // folder gives an empty set.
  std::set<std::string> install_entries(const fs::path& unpacked) {
    std::set<std::string> out;
    if (!fs::exists(unpacked / "install")) return out;
    for (const auto& e : fs::directory_iterator(unpacked / "install")) out.insert("install/" + e.path().filename().string());
    return out;
  }
  // Exports that leave the password hook empty are encrypted with this one, so unpack() must use
  // the same.
  static std::string password() { return std::string(bundle::ArchivePassword::built_in()->text()); }

  // Must stay declared before registry_, whose initializer builds its paths from this folder;
  // members are initialized in the order of declaration.
  vx::testing::TempDir dir_{"vx-export"};
  platform::RegistryStore registry_{dir_.path() / "HKCU", dir_.path() / "HKLM"};
  ExportDiagnosticsCommand command_;
  ExportHooks hooks_;
  int unpacked_ = 0;
};

// The full case: the given session equals the one in the receipt, so the receipt, both timelines
// and the failure go in, each under its archive name. installer.log becomes last-state.jsonl and
// timeline.log.1 becomes timeline-previous.jsonl.
TEST_F(ExportTest, TheMatchingSessionArchivesEveryFileThroughItsRules) {
  write_installer_files(kSession);
  ASSERT_TRUE(registry_.create_key(platform::RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion").ok());
  ASSERT_TRUE(registry_.set_value(platform::RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  "CurrentBuildNumber", std::string("22631")).ok());
  command_.session_id = kSession;
  // The member "x" belongs to no rule. It does not make the failure unacceptable; it is dropped
  // when the record is archived.
  auto status = run(failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":-1,\"x\":1"));
  ASSERT_TRUE(status.ok()) << status.error().message;
  // After success neither the work folder nor the partial file remains. Most failures below do
  // leave the work folder.
  EXPECT_TRUE(work_folders().empty());
  EXPECT_FALSE(fs::exists(partial_output_path(command_.output)));
  const fs::path x = unpack();
  EXPECT_EQ(install_entries(x),
            (std::set<std::string>{"install/last-state.jsonl", "install/timeline.jsonl", "install/timeline-previous.jsonl",
                                   "install/context.json", "install/process-failure.json"}));
  for (const char* name : {"manifest.json", "summary.json", "collection/status.json"}) {
    EXPECT_TRUE(fs::exists(x / name)) << name;
  }
  // Each record keeps only its rule's fields; a value breaking its kind goes.
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", x / "install" / "last-state.jsonl"),
            "schemaVersion,component,installSessionId,version,stage,outcome,exitCode");
  // errorText goes with its whole field, since it is free text that may hold a token.
  EXPECT_EQ(jq("has(\"errorText\")", x / "install" / "timeline.jsonl"), "false");
  // durationMs is a known field, but -3 is not a valid value for it, so that member goes and the
  // phase stays.
  EXPECT_EQ(jq("[has(\"durationMs\"), .phase]", x / "install" / "timeline-previous.jsonl"), "[false,\"begin\"]");
  EXPECT_EQ(jq("[has(\"x\"), .exitCode, .stage]", x / "install" / "process-failure.json"), "[false,-1,\"helper_process\"]");
  // The context: compact, members in byte order.
  const std::string context = read_text(x / "install" / "context.json");
  // jq rebuilds the object with sorted names and prints it; equal text proves the order and the
  // compact form at once.
  EXPECT_EQ(context, jq("to_entries | sort_by(.key) | from_entries", x / "install" / "context.json"));
  // The service name is the last component of the data folder, and the channel reads "unknown"
  // because the command gave none.
  EXPECT_EQ(jq("[.windowsBuild, .windowsBuildStatus, .installSessionId, .serviceName, .helperVersion, .channel]",
               x / "install" / "context.json"),
            std::string("[22631,\"ok\",\"") + kSession + "\",\"vxsvc\",\"0.10.8\",\"unknown\"]");
  EXPECT_EQ(jq(".identity | [.platform, .architecture, .brandId]", x / "manifest.json"),
            "[\"windows\",\"x86_64\",\"Vantorix\"]");
  // The secret of the receipt never reaches the archive.
  for (const auto& e : fs::recursive_directory_iterator(x)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_text(e.path()).find("hunter2"), std::string::npos) << e.path();
    }
  }
}

// The export's rules know the helper's stages only: "directory_prepare", a
// stage of the application's own collection, is dropped from a record.
TEST_F(ExportTest, RecordsKeepOnlyTheStagesOfTheHelpersRules) {
  const std::string record = "{\"installSessionId\":\"" + std::string(kSession) +
                             "\",\"version\":\"1.2.3\",\"stage\":\"directory_prepare\",\"outcome\":\"failed\"}\n";
  // The same record goes into both files to show that the receipt and the timeline are held to the
  // same list of stages.
  write_text(common() / "installer.log", record);
  write_text(common() / "timeline.log", record);
  ASSERT_TRUE(run().ok());
  const fs::path x = unpack();
  EXPECT_EQ(jq("[has(\"stage\"), .outcome]", x / "install" / "last-state.jsonl"), "[false,\"failed\"]");
  EXPECT_EQ(jq("[has(\"stage\"), .outcome]", x / "install" / "timeline.jsonl"), "[false,\"failed\"]");
}

// A given session that differs from the receipt's keeps out the receipt and both timelines, which
// belong to another install. The context and a failure of the given session still go in.
TEST_F(ExportTest, AnotherSessionArchivesNoInstallerFile) {
  write_installer_files(kSession);
  write_text(common() / "installer.log", record(kSession));
  command_.session_id = kOtherSession;
  // A failure of the given session is still accepted: the given id is the effective one.
  std::string failure = std::string("{\"installSessionId\":\"") + kOtherSession +
                        "\",\"version\":\"1.2.3\",\"outcome\":\"failed\",\"stage\":\"source_verify\",\"exitCode\":2}";
  ASSERT_TRUE(run(failure).ok());
  const fs::path x = unpack();
  EXPECT_EQ(install_entries(x), (std::set<std::string>{"install/context.json", "install/process-failure.json"}));
  EXPECT_EQ(jq(".installSessionId", x / "install" / "context.json"), kOtherSession);
  // A source that was kept out still has its line in the manifest, as not_found, so a reader can
  // tell an absent file from one that was not considered.
  EXPECT_EQ(jq(".sources[] | select(.sourceId==\"install.record\") | .status", x / "manifest.json"), "not_found");
}

TEST_F(ExportTest, WithoutSessionOrReceiptTheFilesAreArchived) {
  // The timeline names a session, but that does not make it the effective one: the id comes from
  // the command or the receipt, and here neither gives one. With nothing to compare, the file is
  // archived.
  write_text(common() / "timeline.log", record(kSession));
  fs::create_directories(common() / "timeline.log.1");  // a folder is skipped
  ASSERT_TRUE(run(failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":1")).ok());
  const fs::path x = unpack();
  // No effective session: no process failure either.
  EXPECT_EQ(install_entries(x), (std::set<std::string>{"install/timeline.jsonl", "install/context.json"}));
  // install_context_json writes an empty session as an empty string; the rules of the collection
  // then drop the member, so it is missing here.
  EXPECT_EQ(jq("has(\"installSessionId\")", x / "install" / "context.json"), "false");
  EXPECT_EQ(jq(".windowsBuildStatus", x / "install" / "context.json"), "readError");

  // A receipt's empty session is its session: a failure of that same empty
  // session is archived, one of another session is not.
  write_text(common() / "installer.log", "{\"installSessionId\":\"\",\"version\":\"1.2.3\"}\n");
  const std::string empty_failure =
      "{\"installSessionId\":\"\",\"version\":\"1.2.3\",\"outcome\":\"failed\",\"stage\":\"helper_process\","
      "\"exitCode\":1}";
  // Writes to the same output path again, so this export also replaces the archive of the run
  // before.
  ASSERT_TRUE(run(empty_failure).ok());
  EXPECT_EQ(install_entries(unpack()), (std::set<std::string>{"install/last-state.jsonl", "install/timeline.jsonl",
                                                               "install/context.json", "install/process-failure.json"}));
  // The effective session is now the empty text and the failure names kSession. An empty session
  // is compared like any other and does not match everything.
  ASSERT_TRUE(run(failure_text(",\"outcome\":\"failed\",\"stage\":\"helper_process\",\"exitCode\":1")).ok());
  EXPECT_EQ(install_entries(unpack()),
            (std::set<std::string>{"install/last-state.jsonl", "install/timeline.jsonl", "install/context.json"}));
}

// A receipt that cannot be parsed and a symbolic link in place of a file cost their own entries
// and no more; the export still succeeds.
TEST_F(ExportTest, AGarbledReceiptAndALinkedTimelineDoNotFailTheExport) {
  write_text(common() / "installer.log", "{not json\n");
  write_text(common() / "timeline.log", record(kSession));
  write_text(dir_.path() / "elsewhere.log", record(kSession, ",\"phase\":\"end\""));
  // The target is a valid record, so the missing entry is due to the link and not to the content
  // behind it.
  fs::create_symlink(dir_.path() / "elsewhere.log", common() / "timeline.log.1");
  ASSERT_TRUE(run().ok());
  const fs::path x = unpack();
  // The link is never opened, and the receipt kept no record: neither has an entry.
  EXPECT_EQ(install_entries(x), (std::set<std::string>{"install/timeline.jsonl", "install/context.json"}));
  // A receipt that does not parse names no session, so a given one matches nothing.
  command_.session_id = kSession;
  // The earlier run archived the timeline because there was no session to compare. Now one is
  // given and the receipt cannot confirm it, so the timeline stays out as well.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(install_entries(unpack()), (std::set<std::string>{"install/context.json"}));
}

// A receipt past the size of a receipt line (edited by hand, say) still
// names its session: the installer files of that session are archived.
TEST_F(ExportTest, AnOversizedReceiptStillNamesItsSession) {
  write_installer_files(kSession);
  const std::string big = record(kSession, ",\"note\":\"" + std::string(5000, 'n') + "\"");
  // Guards the premise: if the limit is ever raised past this size, the test fails here and does
  // not go on passing without testing anything.
  ASSERT_GT(big.size(), kReceiptLimit);
  write_text(common() / "installer.log", big);
  command_.session_id = kSession;
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(install_entries(unpack()),
            (std::set<std::string>{"install/last-state.jsonl", "install/timeline.jsonl", "install/timeline-previous.jsonl",
                                   "install/context.json"}));
}

// The context is built from the caller's flags at any size; the collection
// takes a document of at most 64 KiB and fails the job on a larger one
// ("snapshot_limit", an invalid input: the job's code is "generation_failed").
// A long last component of "--data-dir" (the service name) sets the size.
TEST_F(ExportTest, AnInstallContextPastTheDocumentLimitFailsTheCollection) {
  // Size of the context with an empty service name. The letter "s" needs no escaping and adds one
  // byte each, so size - base letters give a document of exactly that size. The values must match
  // what the export builds from the fixture's command; a changed default there shifts both sizes.
  const std::size_t base =
      install_context_json(InstallContext{"app", "Vantorix", "unknown", "unknown", "1.2.3", "", "", std::nullopt}).size();
  // 65536 bytes is the last size taken and 65537 the first refused.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    // A failed export keeps its work folder, so each size starts with an empty folder for the
    // count at the end.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    // The folder is not created, so there is no receipt and the context is the one document whose
    // size matters.
    command_.data_dir = (dir_.path() / "data" / std::string(size - base, 's')).string();
    auto status = run();
    if (size == 65536) {
      ASSERT_TRUE(status.ok()) << status.error().message;
      // Too long for a short text: the rules drop the name, the rest stays.
      const fs::path x = unpack();
      // The document passes as a whole and its members are then checked one by one: the overlong
      // name goes while appId stays.
      EXPECT_EQ(jq("[has(\"serviceName\"), .appId]", x / "install" / "context.json"), "[false,\"app\"]");
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().exit_code, 73u);
    EXPECT_EQ(status.error().message, "diagnostic collection failed: generation_failed");
    EXPECT_EQ(work_folders().size(), 1u);
  }
}

TEST_F(ExportTest, AnExistingOutputAndPartialAreReplaced) {
  // Both files are there before the export starts, as after an earlier success and an interrupted
  // run; neither may stop the new archive or be left in its place.
  write_text(command_.output, "old archive");
  write_text(partial_output_path(command_.output), "old partial");
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(fs::exists(partial_output_path(command_.output)));
  EXPECT_EQ(install_entries(unpack()), (std::set<std::string>{"install/context.json"}));
  // The archive opens with its password only.
  for (const std::string& wrong : {std::string(), std::string(64, 'x')}) {
    // The command "t" reads and decrypts the entries without writing them, so a wrong password
    // shows as a non-zero exit code.
    auto r = run_program("/usr/bin/7z", {"t", "-p" + wrong, command_.output});
    EXPECT_NE(r.exit_code, 0) << wrong;
  }
}

// One row of the failure table. arrange changes copies of the command and the hooks to break one
// step, and work_folder_kept tells whether that step comes after the work folder is made.
struct FailureCase {
  std::string name;
  std::function<void(ExportTest&, ExportDiagnosticsCommand&, ExportHooks&)> arrange;
  std::uint32_t code;
  std::string message;  // a prefix
  bool work_folder_kept;
};

class ExportFailureTest : public ExportTest {};

// The codes group the steps: 70 for paths and records, 72 for the password, 73 for starting and
// running the collection, 74 for opening the archive, 75 for writing the output. A step that fails
// before the work folder exists leaves none behind; a later one keeps it.
TEST_F(ExportFailureTest, EachStepEndsWithItsCode) {
  // Code 70 appears on both sides of that boundary: a bad output path is refused before the work
  // folder is made, a relative data folder while the records are registered, after it. For 73, a
  // temporary folder that does not exist leaves nothing, while a collector that cannot start
  // leaves the folder.
  const std::vector<FailureCase> table = {
      {"relative output", [](auto&, auto& c, auto&) { c.output = "out.7z"; }, 70, "output must be an absolute path", false},
      {"drive-relative output", [](auto&, auto& c, auto&) { c.output = "C:out.7z"; }, 70,
       "output must be an absolute path", false},
      {"relative data folder",
       [](ExportTest& t, auto& c, auto&) {
         // The relative path resolves against the current directory of the test process, outside
         // the fixture's folder, which is why "rel" is removed by hand after the loop.
         c.data_dir = "rel/vxsvc";
         write_text(receipt_folder("rel/vxsvc") / "timeline.log", t.record(kSession));
       },
       70, "cannot register installer records", true},
      {"no password", [](auto&, auto&, auto& h) { h.password = [] { return nullptr; }; }, 72,
       "diagnostic archive password is unavailable", false},
      {"short password",
       [](auto&, auto&, auto& h) { h.password = [] { return bundle::ArchivePassword::from_text(std::string(31, 'p')); }; },
       72, "diagnostic archive password is invalid", false},
      {"password with a space",
       [](auto&, auto&, auto& h) {
         // 41 characters, longer than the refused 31, so here the space is what makes the password
         // invalid.
         h.password = [] { return bundle::ArchivePassword::from_text(std::string(40, 'p') + " "); };
       },
       72, "diagnostic archive password is invalid", false},
      {"work folder cannot be made",
       [](ExportTest& t, auto&, auto& h) { h.temp_dir = t.tmp() / "absent"; }, 73,
       "cannot start diagnostic collection: InitializationError { stage: ArchiveStore, source: Error { kind: NotFound, "
       "message: \"enoent\", code: 2 } }",
       false},
      {"collector cannot start",
       [](auto&, auto&, auto& h) {
         // Stands in for a thread that cannot be created. The 11 given as os_error must come out
         // as the code in the message.
         h.start_collector = [](auto, auto, auto) -> bundle::BundleResult<CollectorThread> {
           bundle::BundleError e = bundle::bundle_error(bundle::ErrorCategory::kOther, "collector_spawn");
           e.os_error = 11;
           return e;
         };
       },
       73,
       "cannot start diagnostic collection: InitializationError { stage: CollectorSpawn, source: Error { kind: Other, "
       "message: \"collector_spawn\", code: 11 } }",
       true},
      {"job budget used up",
       [](auto&, auto&, auto& h) {
         // The job's clock passes 45 s once the collection has begun.
         ManualClock clock;
         // The hook and the collection below hold copies of one clock with a shared counter, so
         // moving it in the collection moves the time of the job.
         h.job_clock = clock.clock();
         h.collection = [clock](const sources::SourceRegistry& r, InstallCollectionInput in,
                                const bundle::CollectorRequest& q) {
           // Goes from 100 to 146 seconds before the real collection runs, 46 seconds past the
           // start of a budget of 45.
           clock.seconds->fetch_add(46);
           return collect_install_sources(r, std::move(in), q);
         };
       },
       73, "diagnostic collection failed: deadline_exceeded", true},
      {"cancelled job",
       [](auto&, auto&, auto& h) {
         // The job is cancelled while its collection runs: it ends cancelled.
         h.collection = [](const sources::SourceRegistry& r, InstallCollectionInput in, const bundle::CollectorRequest& q) {
           // Cancelled from inside, before the real collection is called. The job ends as
           // cancelled and is not reported as an ordinary failure.
           q.clock->cancel();
           return collect_install_sources(r, std::move(in), q);
         };
       },
       73, "diagnostic collection was cancelled", true},
      {"collection fault",
       [](auto&, auto&, auto& h) {
         // An exception leaving the collection must become a failed job; if it escaped from a
         // thread, the process would end. The row pins the beginning of the message and leaves the
         // reason open.
         h.collection = [](const sources::SourceRegistry&, InstallCollectionInput,
                           const bundle::CollectorRequest&) -> bundle::CollectorAnswer { throw std::bad_alloc(); };
       },
       73, "diagnostic collection failed: ", true},
      {"lease deadline",
       [](auto&, auto&, auto& h) {
         // Each reading returns the old value and adds 61000, so the readings are 0, 61000,
         // 122000. The second is already past the 60-second hold, with no real waiting.
         auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
         h.lease_ticks = [ticks] { return ticks->fetch_add(61000); };
       },
       74, "cannot open the generated archive: ", true},
      {"empty archive",
       [](auto&, auto&, auto& h) { h.after_open = [](const fs::path& archive) { fs::resize_file(archive, 0); }; }, 74,
       "generated archive is empty", true},
      {"missing output folder",
       [](ExportTest& t, auto& c, auto&) { c.output = (t.dir_.path() / "absent" / "diag.7z").string(); }, 75,
       "cannot create ", true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Removes the folder that the case before may have kept, so the count below belongs to this
    // case.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    // Fresh copies for each case, so a hook or path set by one row does not carry over into the
    // next.
    ExportDiagnosticsCommand command = command_;
    ExportHooks hooks = hooks_;
    c.arrange(*this, command, hooks);
    auto status = export_install_diagnostics(registry_, command, std::nullopt, hooks);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().exit_code, c.code);
    EXPECT_EQ(status.error().message.substr(0, c.message.size()), c.message) << status.error().message;
    auto kept = work_folders();
    EXPECT_EQ(kept.size(), c.work_folder_kept ? 1u : 0u);
    for (const auto& folder : kept) {
      // rfind with position 0 can match at the start alone, so this tests the prefix. The process
      // id in the name ties a folder that was kept to the run that made it.
      EXPECT_EQ(folder.filename().string().rfind("rizav-installer-diagnostics-" + std::to_string(::getpid()) + "-", 0), 0u);
      // The mode follows the first space of the text; 700 lets the owner alone into a folder that
      // holds collected diagnostics.
      EXPECT_EQ(testing::stat_of(folder).substr(testing::stat_of(folder).find(' ') + 1), "700");
    }
    // Looks at the path of the changed command, since some rows replace the output.
    EXPECT_FALSE(fs::exists(partial_output_path(command.output)));
  }
  // Cleans up after the relative data folder case, which wrote below the current directory.
  fs::remove_all("rel");
}

// Covers the export's own wait of 60 seconds, which is apart from the 45-second budget of the job:
// the job's clock stands on its own here, and the collection simply does not return.
TEST_F(ExportFailureTest, AJobStillRunningAfterSixtySecondsIsCancelled) {
  ManualClock poll;
  hooks_.poll_clock = poll.clock();
  // Each sleep moves the clock by 20 seconds and returns at once, so three sleeps use up the
  // minute.
  hooks_.sleep = [poll](std::chrono::milliseconds) { poll.seconds->fetch_add(20); };
  auto release = std::make_shared<std::promise<void>>();
  // std::function needs a callable that can be copied, which a plain future would prevent. Each
  // copy also keeps the shared state alive for a collector thread that outlives the export.
  auto released = release->get_future().share();
  hooks_.collection = [released](const sources::SourceRegistry& r, InstallCollectionInput in,
                                 const bundle::CollectorRequest& q) {
    vx::testing::wait_within_limit(released, "the release");
    return collect_install_sources(r, std::move(in), q);
  };
  auto status = run();
  // Must come after run() has returned: released earlier, the collection could finish and the
  // export would not time out. Without it the collector thread, which is not joined, would stay
  // blocked.
  release->set_value();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), helper_error(76, "diagnostic collection timed out"));
  // The work folder stays, as the collector may still be using it, and nothing has been written to
  // the output path.
  EXPECT_EQ(work_folders().size(), 1u);
  EXPECT_FALSE(fs::exists(command_.output));
}

// ---- The real helper after a real install ----

class ExportProgramTest : public testing::HelperFixture {};

// Runs the helper as a program twice over, first to install and then to export, so the records
// come from the real writer and not from texts made up by the test.
TEST_F(ExportProgramTest, ExportsWhatARealInstallRecorded) {
  const fs::path source = root_ / "src" / "service.exe";
  fs::create_directories(source.parent_path());
  fs::copy_file(testing::kDummy, source);
  const std::string data = (root_ / "data").string();
  // The request carries the hash of the copied executable, computed here, so the install passes
  // its check whatever the contents of the dummy program.
  write_text(root_ / "request.json",
             std::string("{\"schema_version\":1,\"service_name\":\"vxsvc\",\"brand\":\"Vantorix\",\"source_executable\":\"") +
                 source.string() + "\",\"expected_sha256\":\"" + sha256_hex(read_text(source)) +
                 "\",\"data_directory\":\"" + data +
                 "\",\"endpoint\":\"pipe\",\"owner_sid\":\"S-1-5-21-0-0-0-1000\",\"version\":\"1.2.3\","
                 "\"install_session_id\":\"" + kSession + "\"}");
  auto install = helper({"install-service", "--request", (root_ / "request.json").string()});
  ASSERT_EQ(install.exit_code, 0) << install.err;

  platform::RegistryStore registry(root_ / "registry" / "HKCU", root_ / "registry" / "HKLM");
  using platform::RegistryHive;
  // The key ends in "data", the last component of the data folder, and not in the service name
  // "vxsvc" of the request.
  const std::string key = "SOFTWARE\\Vantorix\\data";
  ASSERT_TRUE(registry.create_key(RegistryHive::local_machine, key).ok());
  // The install above succeeded, so the failure has to be planted. Its session and version equal
  // those given to the export; otherwise it would be refused and its entry would be missing.
  ASSERT_TRUE(registry.set_value(RegistryHive::local_machine, key, "LastInstallProcessFailure",
                                 failure_text(",\"outcome\":\"failed\",\"stage\":\"request_validate\",\"exitCode\":5"))
                  .ok());
  fs::create_directories(root_ / "tmp");
  const fs::path output = root_ / "diag.7z";
  auto r = helper({"export-diagnostics", "--data-dir", data, "--output", output.string(), "--app-id", "app", "--brand",
                   "Vantorix", "--version", "1.2.3", "--session-id", kSession, "--channel", "beta"},
                  {{"TMPDIR", (root_ / "tmp").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A successful export is silent on both streams.
  EXPECT_EQ(r.out + r.err, "");
  // The work folder was made under the TMPDIR given to the helper and is gone after success.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  const std::string password(bundle::ArchivePassword::built_in()->text());
  auto listing = testing::run_program("/usr/bin/7z", {"l", "-slt", "-p" + password, output.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.out;
  for (const char* entry : {"install/last-state.jsonl", "install/timeline.jsonl", "install/context.json",
                            "install/process-failure.json", "manifest.json"}) {
    // The line break at the end makes the match exact, so a longer name that merely begins with an
    // entry's name does not count.
    EXPECT_NE(listing.out.find(std::string("Path = ") + entry + "\n"), std::string::npos) << entry;
  }
  // A single install has not rotated the timeline, so there is no earlier one to archive.
  EXPECT_EQ(listing.out.find("timeline-previous"), std::string::npos);
  // A second, independent reader, so the archive is not just something that 7z happens to
  // tolerate. It prints the sorted install entries and then the number of lines in the timeline.
  const char* py =
      "import py7zr,sys\n"
      "with py7zr.SevenZipFile(sys.argv[1], password=sys.argv[2]) as a:\n"
      "    files = a.readall()\n"
      "print(sorted(n for n in files if n.startswith('install/')))\n"
      "print(files['install/timeline.jsonl'].read().decode().count('\\n'))\n";
  auto opened = testing::run_program("/usr/bin/python3", {"-c", py, output.string(), password});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  // The 8 is the number of timeline records that one successful install writes, one per line; it
  // changes when the install logs a step more or less.
  EXPECT_EQ(opened.out,
            "['install/context.json', 'install/last-state.jsonl', 'install/process-failure.json', "
            "'install/timeline.jsonl']\n8\n");
  for (const std::string& wrong : {std::string(64, 'x')}) {
    EXPECT_NE(testing::run_program("/usr/bin/python3", {"-c", py, output.string(), wrong}).exit_code, 0);
  }
  // The archive password is not in the program file.
  auto strings = testing::run_program("/usr/bin/grep", {"-c", "-a", password, testing::kHelper.string()});
  // The count printed by grep is compared and not its exit code, because grep ends with 1 when
  // nothing matches.
  EXPECT_EQ(strings.out, "0\n");

  // Failures print their text and end with their code.
  auto relative = helper({"export-diagnostics", "--data-dir", data, "--output", "C:out.7z", "--app-id", "a", "--brand",
                          "B", "--version", "1"});
  // The code of the failed step becomes the exit code of the process. "C:out.7z" names a drive but
  // no root, so it is not absolute.
  EXPECT_EQ(relative.exit_code, 70);
  EXPECT_EQ(relative.err, "output must be an absolute path\n");
}

}  // namespace
}  // namespace vx::helper
