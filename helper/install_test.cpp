/*
 * Checks the request rules by calling read_install_request directly, and the installation by
 * running the helper in a folder that holds its services, registry and data directory. The fixture
 * tests typically write a request, run the helper, and compare the exit code, the error text and
 * what is left on disk. Failures that are hard to bring about that way are reached by calling
 * single functions with a scripted service-control tool, a replaced write call or a shortened time
 * limit. Many messages are compared word for word, so a changed text in the helper needs a change
 * here too.
 */
#include "helper/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "helper/services.h"
#include "helper/test_support.h"
#include "platform/registry.h"
#include "runtime/service_client.h"
#include "testing/peers/waits.h"

namespace vx::helper {
namespace {

namespace fs = std::filesystem;
using testing::jq;
using testing::json_lines_valid;
using testing::read_text;
using testing::write_text;

// A well-formed UUID, which the receipt demands; tests that want an unusable session pass
// not-a-guid or bad instead.
constexpr const char* kSession = "0b7c3a2e-1111-4222-8333-444455556666";

// The values are raw JSON: a string brings its own quotes and escapes, and a test can just as well
// pass a number, null or a nested array. The map sorts the members by name, so the text, and with
// it the columns computed from it in later tests, does not depend on the order of insertion.
std::string request_json(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
  return out + "}";
}

// An accepted request with the required members and no session id. Tests change one field of it,
// so a refusal can come only from that field. The paths need not exist, because
// read_install_request opens no files.
std::map<std::string, std::string> valid_fields() {
  return {{"schema_version", "1"},
          {"service_name", "\"vxsvc\""},
          {"brand", "\"Vantorix\""},
          {"source_executable", "\"/opt/src/service.exe\""},
          {"expected_sha256", "\"" + std::string(64, 'a') + "\""},
          {"data_directory", "\"/var/lib/vx\""},
          {"endpoint", "\"pipe\""},
          {"owner_sid", "\"S-1-5-21-0-0-0-1000\""},
          {"version", "\"1.2.3\""}};
}

// Each row replaces one field of the valid request and expects either acceptance or exactly one
// message with code 60.
TEST(InstallRequestTest, FieldRules) {
  struct Case {
    std::string field, value, message;  // empty message: accepted
  };
  // The longest name allowed; the row that adds one more n makes 65 characters and is refused.
  const std::string name64(64, 'n');
  // Several rows sit on both sides of a limit. For the SID, the four characters of the prefix and
  // 124 digits make 128 and pass, while 125 digits make 129 and fail. The endpoint passes with 255
  // letters and fails with 256.
  const std::vector<Case> table = {
      {"schema_version", "2", "unsupported schema_version 2"},
      {"service_name", "\"" + name64 + "\"", ""},
      {"service_name", "\"" + name64 + "n\"", "service_name must be 1..=64 characters of [A-Za-z0-9._-]"},
      {"service_name", "\"a b\"", "service_name must be 1..=64 characters of [A-Za-z0-9._-]"},
      {"service_name", "\"\"", "service_name must be 1..=64 characters of [A-Za-z0-9._-]"},
      {"brand", "\"Br\xC3\xA4nd\"", "brand must be 1..=64 characters of [A-Za-z0-9._-]"},
      {"source_executable", "\"/opt/SRC/SERVICE.EXE\"", ""},
      {"source_executable", "\"service.exe\"", "source_executable must be an absolute .exe path"},
      {"source_executable", "\"/opt/service\"", "source_executable must be an absolute .exe path"},
      {"source_executable", "\"/opt/a\\\"b.exe\"", "source_executable must be an absolute .exe path"},
      {"source_executable", "\"/opt/a\\u0000.exe\"", "source_executable must be an absolute .exe path"},
      {"expected_sha256", "\"" + std::string(64, 'A') + "\"", "expected_sha256 must be 64 lowercase hex characters"},
      {"expected_sha256", "\"" + std::string(63, 'a') + "\"", "expected_sha256 must be 64 lowercase hex characters"},
      {"expected_sha256", "\"" + std::string(65, 'a') + "\"", "expected_sha256 must be 64 lowercase hex characters"},
      {"data_directory", "\"relative\"", "data_directory must be an absolute path"},
      {"data_directory", "\"/\"", "data_directory must be an absolute path"},
      {"endpoint", "\"" + std::string(255, 'e') + "\"", ""},
      {"endpoint", "\"" + std::string(256, 'e') + "\"", "endpoint must be 1..=255 characters"},
      {"endpoint", "\"   \"", "endpoint must be 1..=255 characters"},
      {"endpoint", "\"\\u3000\"", "endpoint must be 1..=255 characters"},
      {"endpoint", "\"" + [] {
         // 128 letters of two bytes each: fewer than 255 characters, yet 256 bytes. The row is
         // refused and so shows that the limit counts bytes.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }() + "\"",
       "endpoint must be 1..=255 characters"},
      {"endpoint", "\" spaced \"", ""},
      {"owner_sid", "\"S-1-5\"", ""},
      {"owner_sid", "\"S-1-5-\"", "owner_sid must be a local SID such as S-1-5-21-..."},
      {"owner_sid", "\"S-1-5--18\"", "owner_sid must be a local SID such as S-1-5-21-..."},
      {"owner_sid", "\"s-1-5-18\"", "owner_sid must be a local SID such as S-1-5-21-..."},
      {"owner_sid", "\"S-1-" + std::string(125, '1') + "\"", "owner_sid must be a local SID such as S-1-5-21-..."},
      {"owner_sid", "\"S-1-" + std::string(124, '1') + "\"", ""},
      {"version", "\"1.0+build_7-rc\"", ""},
      {"version", "\"1 0\"", "version must be 1..=64 characters of [0-9A-Za-z._+-]"},
      {"install_session_id", "null", ""},
      {"install_session_id", "\"\"", ""},
      {"install_session_id", "\"abc-DEF-1\"", ""},
      {"install_session_id", "\"a_b\"", "install_session_id must be 1..=64 characters of [A-Za-z0-9-]"},
      {"install_session_id", "\"" + std::string(65, 'a') + "\"",
       "install_session_id must be 1..=64 characters of [A-Za-z0-9-]"},
  };
  for (const auto& c : table) {
    auto fields = valid_fields();
    fields[c.field] = c.value;
    auto r = read_install_request(request_json(fields));
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.field << " " << c.value << ": " << (r.ok() ? "" : r.error().message);
    } else {
      // An assertion that ends the test, because error() may be read only on a failure.
      ASSERT_FALSE(r.ok()) << c.field << " " << c.value;
      EXPECT_EQ(r.error(), helper_error(60, c.message));
    }
  }
  // Three requests follow: an empty id and an absent one must both leave the optional without a
  // value, and the unknown member is added to the last.
  auto fields = valid_fields();
  fields["install_session_id"] = "\"\"";
  EXPECT_FALSE(read_install_request(request_json(fields)).value().install_session_id);
  fields.erase("install_session_id");
  EXPECT_FALSE(read_install_request(request_json(fields)).value().install_session_id);
  // A nested value, so the reader has to skip a whole structure and not just one token.
  fields["zz_unknown"] = "{\"nested\":[1,{\"x\":null}]}";
  EXPECT_TRUE(read_install_request(request_json(fields)).ok());
}

// Pins the position in each parse error as well as its text. Columns count bytes and start at 1;
// an empty input is reported at column 0.
TEST(InstallRequestTest, JsonFaultsReadLikeTheReader) {
  auto fields = valid_fields();
  const std::string valid = request_json(fields);
  struct Case {
    std::string text, message;
  };
  // Starts from a new set of fields at each call, so removals do not add up.
  auto without = [&](std::initializer_list<const char*> names) {
    auto f = valid_fields();
    for (auto n : names) f.erase(n);
    return request_json(f);
  };
  // The request object takes one of the 128 levels: the 128th bracket fails.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto deep_fields = valid_fields();
  deep_fields["extra"] = deep;
  // The columns follow from the text. After the valid request comes a space, so the stray brace
  // stands at size plus 2. A missing field is noticed at the closing brace, whose column is the
  // size. The second brand key ends at column 20. For the nesting, the position of the extra
  // member plus its 8 characters is the number of bytes before the first bracket, and 128 more
  // give the column of the bracket that is refused.
  const std::vector<Case> table = {
      {"", "install request is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + valid, "install request is not valid JSON: expected value at line 1 column 1"},
      {valid + " {}", "install request is not valid JSON: trailing characters at line 1 column " +
                          std::to_string(valid.size() + 2)},
      {without({"endpoint"}), "install request is not valid JSON: missing field `endpoint` at line 1 column " +
                                  std::to_string(without({"endpoint"}).size())},
      {without({"brand", "endpoint"}), "install request is not valid JSON: missing field `brand` at line 1 column " +
                                           std::to_string(without({"brand", "endpoint"}).size())},
      {"{\"brand\":\"a\",\"brand\":\"b\"}", "install request is not valid JSON: duplicate field `brand` at line 1 column 20"},
      {request_json(deep_fields), "install request is not valid JSON: recursion limit exceeded at line 1 column " +
                                      std::to_string(request_json(deep_fields).find("\"extra\":") + 8 + 128)},
  };
  for (const auto& c : table) {
    auto r = read_install_request(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), helper_error(60, c.message));
  }
  // 128 levels are read: the request's object and 127 brackets below it.
  deep_fields["extra"] = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_install_request(request_json(deep_fields)).ok());
  // The array form of the record is not accepted.
  auto array = read_install_request("[1,\"vxsvc\"]");
  ASSERT_FALSE(array.ok());
  // rfind with position 0 can match only at the start, which makes it a test for a prefix; later
  // tests use the same form where the rest of a message does not matter.
  EXPECT_EQ(array.error().message.rfind("install request is not valid JSON: invalid type: sequence", 0), 0u)
      << array.error().message;
  // A negative number, a fraction, a string and null: the field takes an unsigned integer, so each
  // must fail in the JSON reader and not get as far as the unsupported version message.
  for (const char* v : {"-1", "1.0", "\"1\"", "null"}) {
    fields = valid_fields();
    fields["schema_version"] = v;
    auto r = read_install_request(request_json(fields));
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error().exit_code, 60u);
    EXPECT_EQ(r.error().message.rfind("install request is not valid JSON: invalid ", 0), 0u) << r.error().message;
  }
}

// Traces a request from its JSON text to the command line that is registered for the service.
TEST(InstallRequestTest, CommandLineAndPaths) {
  auto fields = valid_fields();
  // Both trailing slashes must disappear before the file name is appended.
  fields["data_directory"] = "\"/var/lib/vx//\"";
  fields["endpoint"] = "\"pipe \\\"x\\\" \\\\\"";
  auto r = read_install_request(request_json(fields));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(installed_executable_path(r.value()), "/var/lib/vx/vxsvc.exe");
  EXPECT_EQ(service_command_line(r.value()),
            "\"/var/lib/vx/vxsvc.exe\" --endpoint \"pipe \\\"x\\\" \\\\\" --owner-sid S-1-5-21-0-0-0-1000");
  // An endpoint without spaces or quotes is left bare.
  fields["endpoint"] = "\"plain\"";
  EXPECT_EQ(service_command_line(read_install_request(request_json(fields)).value()),
            "\"/var/lib/vx/vxsvc.exe\" --endpoint plain --owner-sid S-1-5-21-0-0-0-1000");
}

// Installs the dummy program as the desktop service with the real helper.
class InstallServiceTest : public testing::HelperFixture {
 protected:
  // The digest is that of the source file as it stands now. A test that replaces or changes
  // source_ has to compute digest_ again before it writes a request, or the install ends with 61.
  void SetUp() override {
    HelperFixture::SetUp();
    source_ = root_ / "src" / "service.exe";
    fs::create_directories(source_.parent_path());
    fs::copy_file(testing::kDummy, source_);
    digest_ = sha256_hex(read_text(source_));
  }
  // SetUp does not create this folder, so a test can conclude from its absence that the helper
  // changed nothing there.
  std::string data() const { return (root_ / "data").string(); }
  // The name comes from the service_name in valid_fields(); a test that changed it could not use
  // this path.
  fs::path installed() const { return root_ / "data" / "vxsvc.exe"; }
  // Defaults first, then the changes, so a test can override any field, again with raw JSON
  // values. The same file is overwritten at each call, and it takes the digest_ of that moment.
  fs::path write_request(std::map<std::string, std::string> changes = {}) {
    auto fields = valid_fields();
    fields["source_executable"] = "\"" + source_.string() + "\"";
    fields["expected_sha256"] = "\"" + digest_ + "\"";
    fields["data_directory"] = "\"" + data() + "\"";
    fields["endpoint"] = "\"pipe with spaces \\\"q\\\"\"";
    fields["install_session_id"] = std::string("\"") + kSession + "\"";
    for (auto& [k, v] : changes) fields[k] = v;
    const fs::path path = root_ / "request.json";
    write_text(path, request_json(fields));
    return path;
  }
  // Opens the service manager's folder anew for each query, so the answer is the current state.
  // When the query fails, the test is marked as failed and a default status is returned, which
  // spares the callers a check of their own.
  platform::ServiceStatus status() {
    auto s = platform::ServiceManager(root_ / "services").query("vxsvc");
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : platform::ServiceStatus{};
  }
  // The digest comes from a separate program, so a mistake in sha256_hex would show instead of
  // being compared with itself. The first 64 characters of the output are the digest; the file
  // name follows them.
  std::string sha256sum(const fs::path& file) {
    return testing::run_program("/usr/bin/sha256sum", {file.string()}).out.substr(0, 64);
  }
  // The copy step alone, with the given service-control tool, service
  // manager folder and write call, for the request of valid_fields() into data().
  HelperStatus copy_with(const fs::path& tool, const fs::path& services, WriteCall write) {
    HelperContext ctx{tool, services, platform::RegistryStore(root_ / "registry" / "user", root_ / "registry" / "machine")};
    std::ostringstream out, err;
    ctx.out = &out;
    ctx.err = &err;
    ctx.write_call = write;
    auto fields = valid_fields();
    fields["data_directory"] = "\"" + data() + "\"";
    auto request = read_install_request(request_json(fields));
    EXPECT_TRUE(request.ok());
    // A refused request is reported as the copy's result, because value() must not be read on a
    // failure.
    if (!request.ok()) return request.error();
    return copy_service_executable(ctx, request.value(), read_text(source_));
  }
  fs::path source_;
  std::string digest_;
};

// One long scenario, because each part needs the state left by the one before: install, install
// over the running service, stop, and start again.
TEST_F(InstallServiceTest, InstallsRegistersAndStartsTheService) {
  auto r = helper({"install-service", "--request", write_request().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No output at all also means no warning about unavailable diagnostics, so the records checked
  // further down were really enabled.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sha256sum(installed()), digest_);
  // The file belongs to the user the helper ran as, so this expectation holds only when the tests
  // run as root.
  EXPECT_EQ(testing::stat_of(installed()), "root 755");
  auto s = status();
  EXPECT_EQ(s.state, platform::ServiceState::running);
  EXPECT_EQ(s.executable, installed());
  // The service received the endpoint as one argument, exactly.
  vx::testing::wait_until_within_limit([&] { return fs::exists(root_ / "service-args"); },
                                       "`fs::exists(root_ / \"service-args\")`");
  // One argument per line: the endpoint, with its spaces and quotes, must come out of the
  // registered command line as a single line.
  EXPECT_EQ(read_text(root_ / "service-args"),
            "--endpoint\npipe with spaces \"q\"\n--owner-sid\nS-1-5-21-0-0-0-1000\n");

  auto config = platform::ServiceManager(root_ / "services").config("vxsvc");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->auto_start);
  EXPECT_EQ(config->display_name, "vxsvc");
  EXPECT_EQ(config->description, "Vantorix network service.");
  EXPECT_EQ(config->failure_reset_secs, 86400u);
  // Ends the test when the count is wrong, since the next line reads the third element.
  ASSERT_EQ(config->failure_actions.size(), 3u);
  // The last of the three restart delays given to the failure step.
  EXPECT_EQ(config->failure_actions[2].delay_ms, 15000u);

  // A second store over the same folders, so these checks read what the helper left on disk.
  platform::RegistryStore registry(root_ / "registry" / "HKCU", root_ / "registry" / "HKLM");
  using platform::RegistryHive;
  EXPECT_EQ(registry.get_value(RegistryHive::local_machine, "SOFTWARE\\Vantorix\\vxsvc", "AllowedUserSid").value(),
            platform::RegistryValue(std::string("S-1-5-21-0-0-0-1000")));
  EXPECT_EQ(registry.get_value(RegistryHive::local_machine, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient",
                               "DisableSmartNameResolution")
                .value(),
            platform::RegistryValue(std::uint32_t{1}));
  EXPECT_EQ(registry.get_value(RegistryHive::local_machine, "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters",
                               "EnableAutoDoh")
                .value(),
            platform::RegistryValue(std::uint32_t{0}));

  const fs::path timeline = receipt_folder(data()) / "timeline.log";
  // Four stages with a begin and an end each.
  EXPECT_EQ(json_lines_valid(timeline), 8);
  EXPECT_EQ(jq("[.stage,.outcome]", timeline),
            "[\"helper_copy\",\"begin\"]\n[\"helper_copy\",\"succeeded\"]\n[\"permissions\",\"begin\"]\n"
            "[\"permissions\",\"succeeded\"]\n[\"service_register\",\"begin\"]\n[\"service_register\",\"succeeded\"]\n"
            "[\"service_start\",\"begin\"]\n[\"service_start\",\"succeeded\"]");
  // The digest and the child's exit code reach this record through the InstallDiagnostics that the
  // preparation step fills in.
  EXPECT_EQ(jq("select(.stage==\"permissions\" and .phase==\"end\") | [.serviceSha256,.childExitCode]", timeline),
            "[\"" + digest_ + "\",0]");
  // One line of output, where the timeline gave eight: the receipt holds the latest stage only and
  // is replaced as the install goes on.
  EXPECT_EQ(jq("[.installSessionId,.stage,.outcome]", receipt_folder(data()) / "installer.log"),
            std::string("[\"") + kSession + "\",\"service_start\",\"succeeded\"]");

  // Installing again stops the running service, updates it and starts it anew.
  const pid_t first = s.pid;
  auto again = helper({"install-service", "--request", write_request().string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The process number was kept before the second install, so this checks the old process itself
  // and not only what the manager says about it.
  EXPECT_FALSE(platform::process_alive(first));
  EXPECT_EQ(status().state, platform::ServiceState::running);
  // A different number shows that the service was started again and not just left running.
  EXPECT_NE(status().pid, first);

  // Stopping: the service's process has ended when the helper returns.
  const pid_t second = status().pid;
  auto stop = helper({"stop-service", "--name", "vxsvc", "--timeout-secs", "10"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_FALSE(platform::process_alive(second));
  EXPECT_EQ(status().state, platform::ServiceState::stopped);
  // Stopping is a success when there is nothing to stop, be it a service that has stopped already
  // or a name that was never registered.
  EXPECT_EQ(helper({"stop-service", "--name", "vxsvc"}).exit_code, 0);
  EXPECT_EQ(helper({"stop-service", "--name", "never-registered"}).exit_code, 0);

  // start-service records under the receipt's own session, whatever it is told.
  auto start = helper({"start-service", "--name", "vxsvc", "--data-dir", data(), "--version", "9.9", "--session-id",
                       "11111111-2222-4333-8444-555555555555"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(status().state, platform::ServiceState::running);
  // The version given to start-service was 9.9; the record keeps the 1.2.3 of the installation as
  // well.
  EXPECT_EQ(jq("[.installSessionId,.version,.stage,.outcome]", receipt_folder(data()) / "installer.log"),
            std::string("[\"") + kSession + "\",\"1.2.3\",\"service_start\",\"succeeded\"]");
  // Starting a running service succeeds (already running).
  EXPECT_EQ(helper({"start-service", "--name", "vxsvc", "--data-dir", data(), "--version", "1"}).exit_code, 0);
}

// The stand-in desktop service installed like the real one: it takes the
// command line the helper registers and answers on the endpoint it names.
TEST_F(InstallServiceTest, TheInstalledStandInServiceAnswersOnItsEndpoint) {
  // copy_file fails on a target that exists, so the dummy program has to go first.
  fs::remove(source_);
  fs::copy_file(testing::kStandInService, source_);
  // SetUp took the digest of the dummy, which no longer matches.
  digest_ = sha256_hex(read_text(source_));
  // A socket path in the test's own folder, so the service can be reached without touching
  // anything outside it.
  const std::string endpoint = (root_ / "rpc.sock").string();
  auto r = helper({"install-service", "--request", write_request({{"endpoint", "\"" + endpoint + "\""}}).string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(status().state, platform::ServiceState::running);

  auto client = runtime::ServiceClient::create(endpoint);
  ASSERT_TRUE(client.ok());
  auto hello = client->exchange_hello();
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  // The digest the service reports in its hello equals the one pinned in the request, which ties
  // the answering process to the installed bytes.
  EXPECT_EQ(runtime::format_service_digest(hello->service_digest), digest_);

  const pid_t pid = status().pid;
  auto stop = helper({"stop-service", "--name", "vxsvc", "--timeout-secs", "10"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_FALSE(platform::process_alive(pid));
  // The same client is used again: after the stop nothing may answer at the endpoint any more.
  EXPECT_FALSE(client->exchange_hello().ok());
}

// The digest is compared before the data directory or the service manager is used, so each of
// these failures must leave both absent.
TEST_F(InstallServiceTest, AWrongDigestOrMissingSourceTouchesNothing) {
  // A digest of the right form, so the request passes its own checks and the failure comes from
  // the comparison, with 61 and not 60.
  auto wrong = helper({"install-service", "--request",
                       write_request({{"expected_sha256", "\"" + std::string(64, '0') + "\""}}).string()});
  EXPECT_EQ(wrong.exit_code, 61);
  EXPECT_EQ(wrong.err, "source digest " + digest_ + " does not match the pinned " + std::string(64, '0') + "\n");
  // The request names a session, yet no receipt exists for it; recording the failure must not
  // create the folder.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(root_ / "services"));

  auto missing = helper({"install-service", "--request",
                         write_request({{"source_executable", "\"" + (root_ / "nope.exe").string() + "\""}}).string()});
  EXPECT_EQ(missing.exit_code, 61);
  EXPECT_EQ(missing.err,
            "cannot read " + (root_ / "nope.exe").string() + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(data()));

  // A source that is a FIFO or leads to a device is refused without waiting
  // or reading.
  ASSERT_EQ(::mkfifo((root_ / "fifo.exe").c_str(), 0600), 0);
  // The link gives the device a name that ends in .exe. Without that ending the request would be
  // refused with 60 before the source is ever opened.
  fs::create_symlink("/dev/zero", root_ / "zero.exe");
  for (const std::string& path : {(root_ / "fifo.exe").string(), (root_ / "zero.exe").string()}) {
    auto r = helper({"install-service", "--request", write_request({{"source_executable", "\"" + path + "\""}}).string()});
    EXPECT_EQ(r.exit_code, 61) << path;
    EXPECT_EQ(r.err, "cannot read " + path + ": not a regular file\n");
  }
  EXPECT_FALSE(fs::exists(data()));

  // With a receipt of the same session the failure is recorded.
  ASSERT_EQ(helper({"receipt-init", "--data-dir", data(), "--version", "1.2.3", "--session-id", kSession}).exit_code, 0);
  // Follows the checks for an absent folder, because receipt-init has now created it. The same
  // failure as at the start of the test leaves a record this time.
  EXPECT_EQ(helper({"install-service", "--request", write_request({{"expected_sha256", "\"" + std::string(64, '0') + "\""}}).string()})
                .exit_code,
            61);
  const fs::path receipt = receipt_folder(data()) / "installer.log";
  EXPECT_EQ(jq("[.stage,.outcome,.exitCode]", receipt), "[\"source_verify\",\"failed\",61]");
  // The timeline keeps the full error text, the same as the helper prints.
  EXPECT_EQ(jq("[.stage,.errorText]", receipt_folder(data()) / "timeline.log"),
            "[\"source_verify\",\"source digest " + digest_ + " does not match the pinned " + std::string(64, '0') +
                "\"]");
  // A recorded failure still copies nothing.
  EXPECT_FALSE(fs::exists(installed()));
}

// A request that cannot be read or parsed ends with 60 before its data directory is known, so
// nothing may be created.
TEST_F(InstallServiceTest, BadRequestsExitSixty) {
  struct Case {
    std::string content;
    std::string err_prefix;
  };
  // Only the start of each message is compared, as the position at its end depends on the content.
  // The 130 brackets of the third row exceed the 128 levels that the reader allows.
  const std::vector<Case> table = {
      {"{\"schema_version\":1,\"schema_version\":1}", "install request is not valid JSON: duplicate field `schema_version`"},
      {"{", "install request is not valid JSON: EOF while parsing"},
      {"{\"a\":" + std::string(130, '[') + std::string(130, ']') + "}", "install request is not valid JSON: recursion limit exceeded"},
      // Read whole at any size: the reader reaches a fault 17 MiB in.
      {"{\"padding\":\"" + std::string(17u << 20, 'x') + "\",\"schema_version\":1,\"schema_version\":1}",
       "install request is not valid JSON: duplicate field `schema_version`"},
  };
  for (const auto& c : table) {
    write_text(root_ / "bad.json", c.content);
    auto r = helper({"install-service", "--request", (root_ / "bad.json").string()});
    EXPECT_EQ(r.exit_code, 60);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  // The path appears in the message as it was given, not made absolute.
  auto missing = helper({"install-service", "--request", "relative-missing.json"});
  EXPECT_EQ(missing.exit_code, 60);
  EXPECT_EQ(missing.err, "cannot read install request relative-missing.json: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(data()));

  // What is not a regular file is refused at once: a FIFO is not waited on,
  // /dev/zero is not read without end.
  ASSERT_EQ(::mkfifo((root_ / "request.fifo").c_str(), 0600), 0);
  // The request path has no rule for its name, so the device can be named directly, without a link
  // as for the source.
  const std::pair<std::string, std::string> refused[] = {
      {(root_ / "request.fifo").string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  // The expected text is exact, so a read that was started and then broken off would not pass for
  // a refusal.
  for (const auto& [path, problem] : refused) {
    auto r = helper({"install-service", "--request", path});
    EXPECT_EQ(r.exit_code, 60) << path;
    EXPECT_EQ(r.err, "cannot read install request " + path + ": " + problem + "\n");
  }
  EXPECT_FALSE(fs::exists(data()));
}

// A preparation run that fails stops the install with 65 and is recorded;
// one ended by a signal has no exit code here: "None", and no childExitCode.
TEST_F(InstallServiceTest, APreparationFailureIsRecordedAndStopsTheInstall) {
  // The variables are set for the helper and reach the dummy program through it, since the
  // preparation run inherits the environment. The first makes the program exit with 3, the second
  // makes it end by signal 9.
  const struct {
    const char* variable;
    const char* value;
    std::string failed_with;
    std::string child_exit_code;
  } rows[] = {
      {"DUMMY_PREPARE_EXIT", "3", "Some(3): preparation refused", "3"},
      {"DUMMY_PREPARE_SIGNAL", "9", "None: ended by a signal", "null"},
  };
  for (const auto& row : rows) {
    // Each row needs an empty timeline; otherwise the records of the row before would appear in
    // the output as well.
    fs::remove_all(data());
    auto r = helper({"install-service", "--request", write_request().string()}, {{row.variable, row.value}});
    EXPECT_EQ(r.exit_code, 65) << row.variable;
    // The text after the code is the child's standard error with the white space around it
    // removed.
    EXPECT_EQ(r.err, installed().string() + " --prepare-diagnostics failed with " + row.failed_with + "\n");
    const fs::path timeline = receipt_folder(data()) / "timeline.log";
    // Two ended stages and no more: the registration never begins after a failed preparation.
    EXPECT_EQ(jq("select(.phase==\"end\") | [.stage,.outcome,.exitCode]", timeline),
              "[\"helper_copy\",\"succeeded\",0]\n[\"permissions\",\"failed\",65]")
        << row.variable;
    // The digest is set before the step runs and is therefore recorded even though the step
    // failed.
    EXPECT_EQ(jq("select(.stage==\"permissions\" and .phase==\"end\") | [.childExitCode,.serviceSha256]", timeline),
              "[" + row.child_exit_code + ",\"" + digest_ + "\"]")
        << row.variable;
    // The folder of the service would exist if the registration had run.
    EXPECT_FALSE(fs::exists(root_ / "services" / "vxsvc")) << row.variable;
  }
}

// The installed program cannot be run at all (its interpreter is missing):
// the stage records the system's error number of the failed start.
TEST_F(InstallServiceTest, APreparationRunThatCannotStartRecordsItsError) {
  // The file itself exists and passes the copy and its digest check, so the failure appears only
  // when the system tries to run it.
  write_text(source_, "#!/nonexistent/interpreter\n");
  fs::permissions(source_, fs::perms::owner_all);
  // The script has replaced the dummy program, so its digest must be pinned instead.
  digest_ = sha256_hex(read_text(source_));
  auto r = helper({"install-service", "--request", write_request().string()});
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err.rfind("cannot run " + installed().string() + ": ", 0), 0u) << r.err;
  const fs::path timeline = receipt_folder(data()) / "timeline.log";
  // The start fails with ENOENT for the missing interpreter. No child ever ran, so there is no
  // exit code to record.
  EXPECT_EQ(jq("select(.stage==\"permissions\" and .phase==\"end\") | [.outcome,.exitCode,.childSpawnWin32Error,.childExitCode]",
               timeline),
            "[\"failed\",65," + std::to_string(ENOENT) + ",null]");
}

// The limit is a field of the context, so the test calls the step in its own process to shorten it
// to 300 ms.
TEST_F(InstallServiceTest, APreparationRunThatHangsIsCutOff) {
  // Inherited by the child, which then sleeps for 30 seconds, far beyond the limit.
  ASSERT_EQ(::setenv("DUMMY_PREPARE_SLEEP_MS", "30000", 1), 0);
  std::ostringstream out, err;
  auto ctx = context_from_environment(out, err);
  ASSERT_TRUE(ctx.ok());
  ctx->prepare_diagnostics_limit = std::chrono::milliseconds(300);
  InstallRequest request = read_install_request(read_text(write_request())).value();
  // The copy step is not run here, so the installed file is put in place by hand.
  fs::create_directories(data());
  fs::copy_file(source_, installed());
  const auto t0 = std::chrono::steady_clock::now();
  // No diagnostics are passed, which the step allows.
  auto r = prepare_service_diagnostics(ctx.value(), request, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << "far below the 30 s the run sleeps";
  // Reading error() needs a failure, so the test ends here if the step succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), helper_error(65, installed().string() + " --prepare-diagnostics did not finish within 300 ms"));
}

// Trouble with the records is a warning and must not keep the service from being installed.
TEST_F(InstallServiceTest, ANonGuidSessionInstallsWithoutRecords) {
  // The id consists of allowed characters and passes the request's check; the receipt is the one
  // to refuse it.
  auto r = helper({"install-service", "--request", write_request({{"install_session_id", "\"not-a-guid\""}}).string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: installation diagnostics unavailable: session id must be a nonempty UUID\n");
  // No receipt was written for the refused session, neither at the start nor by the later steps.
  EXPECT_FALSE(fs::exists(receipt_folder(data()) / "installer.log"));
  EXPECT_EQ(status().state, platform::ServiceState::running);
}

TEST_F(InstallServiceTest, AFolderOthersCanWriteReceivesNoExecutable) {
  // Without a usable session the folder is not secured by the receipt; the
  // copy still refuses a folder that others could change.
  fs::create_directories(data());
  // Mode 0777 contains both bits of the 022 mask that the copy tests.
  fs::permissions(data(), fs::perms::all);
  auto r = helper({"install-service", "--request", write_request({{"install_session_id", "\"not-a-guid\""}}).string()});
  // Two texts in order: the warning, which alone would not stop the install, and then the copy's
  // refusal.
  EXPECT_EQ(r.exit_code, 62);
  EXPECT_EQ(r.err, "warning: installation diagnostics unavailable: session id must be a nonempty UUID\ncannot create " +
                       data() + ": the folder is reached through a link or writable by others\n");
  EXPECT_FALSE(fs::exists(installed()));
  // With a session the folder is secured first and the install goes on.
  auto secured = helper({"install-service", "--request", write_request().string()});
  EXPECT_EQ(secured.exit_code, 0) << secured.err;
  // The folder had mode 777 until this run, so the new mode was set by it.
  EXPECT_EQ(testing::stat_of(data()), "root 755");
}

// A write that moves nothing would be tried again for ever: the copy fails
// instead, and leaves no temporary file and no installed executable.
TEST_F(InstallServiceTest, ACopyWhoseWriteMovesNothingFails) {
  // The replaced call reports 0 bytes written each time. The copy must give up with an
  // input/output error, number 5.
  auto copied = copy_with(testing::kTool, root_ / "services", [](int, const void*, std::size_t) -> long { return 0; });
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), helper_error(62, "cannot write " + installed().string() + ": Input/output error (os error 5)"));
  EXPECT_FALSE(fs::exists(installed()));
  // No receipt is involved in the copy alone, so the folder must be completely empty and any entry
  // counts as a leftover.
  for (const auto& entry : fs::directory_iterator(data())) ADD_FAILURE() << "left behind: " << entry.path();
}

// A service that runs again when the copy comes to its write is stopped
// first: when that stop fails, its failure is the answer, and nothing is
// written, whatever the write would have given. The tool reports the service
// missing at the copy's first look and running after it; the service manager
// cannot be opened.
TEST_F(InstallServiceTest, ACopyStopsARunningServiceBeforeItWrites) {
  const fs::path tool = root_ / "tool";
  const fs::path runs = root_ / "tool-runs";
  // Each run of the script appends its first argument to a log and then counts the lines. The
  // first run finds one line and exits with 1, which reads as not registered; from the second on
  // it prints a running service and exits with 0.
  write_text(tool, "#!/bin/sh\necho \"$1\" >> '" + runs.string() + "'\n"
                   "[ \"$(wc -l < '" + runs.string() + "')\" -gt 1 ] || exit 1\n"
                   "echo 'SERVICE_NAME: vxsvc'\necho '        STATE              : 4  RUNNING'\n");
  fs::permissions(tool, fs::perms::owner_all);
  // An ordinary file used as the parent of the service folder makes opening the manager fail, even
  // for root, where permissions would not.
  write_text(root_ / "not-a-folder", "");
  // Static because the lambda passed as the write call captures nothing. It is reset on the next
  // line, since it keeps its value when the test is repeated in one process.
  static int writes = 0;
  writes = 0;
  auto copied = copy_with(tool, root_ / "not-a-folder" / "services", [](int, const void*, std::size_t) -> long {
    ++writes;
    return 0;
  });
  ASSERT_FALSE(copied.ok());
  // The error has the stop's code 20 and not the copy's 62.
  EXPECT_EQ(copied.error(), helper_error(20, "cannot open the service manager: Not a directory"));
  // A write that was tried would have been counted, so the stop came before it.
  EXPECT_EQ(writes, 0);
  // The first query is the check before the folder is made. The other two belong to the first
  // attempt of the loop: one asks whether the service is registered, the other whether it runs.
  EXPECT_EQ(read_text(runs), "query\nquery\nquery\n");
  for (const auto& entry : fs::directory_iterator(data())) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(InstallServiceTest, AnExecutableInUseIsRetriedThenRefusedWithoutLeftovers) {
  // Installs and then stops the service, so that the installed file exists and the service itself
  // does not hold it.
  ASSERT_EQ(helper({"install-service", "--request", write_request().string()}).exit_code, 0);
  ASSERT_EQ(helper({"stop-service", "--name", "vxsvc"}).exit_code, 0);
  // Another process runs the installed executable outside the service manager.
  platform::ProcessSpec spec;
  spec.program = installed();
  auto holder = platform::ChildProcess::start(spec);
  ASSERT_TRUE(holder.ok());
  // The child has to be running the installed file before the test goes on; until its exe link
  // names that file, the file is not busy. The form of read_symlink with an error code is used
  // because a failed look must lead to another try and not to an exception.
  for (std::error_code ec; fs::read_symlink("/proc/" + std::to_string(holder->pid()) + "/exe", ec) != installed();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A different build to install: the old file must stay as it was.
  write_text(source_, read_text(source_) + "extra");
  // The appended bytes give a new digest, so an unchanged installed file can be told from a
  // replaced one.
  digest_ = sha256_hex(read_text(source_));
  const std::string before = sha256sum(installed());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = helper({"install-service", "--request", write_request().string()});
  // The copy retries until its 15 second deadline, so this test takes at least that long.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(r.exit_code, 62);
  // The last attempt's error is the one reported: ETXTBSY, number 26.
  EXPECT_EQ(r.err, "cannot write " + installed().string() + ": Text file busy (os error 26)\n");
  // The file would have been replaced if the rename had been tried in spite of the busy answer.
  EXPECT_EQ(sha256sum(installed()), before);
  // The folder rightly holds the installed executable, so only names with .tmp in them count as
  // leftovers.
  for (const auto& entry : fs::directory_iterator(data())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(jq("[.stage,.outcome,.exitCode]", receipt_folder(data()) / "installer.log"),
            "[\"helper_copy\",\"failed\",62]");
}

TEST_F(InstallServiceTest, StartServiceFailures) {
  // Not registered: the start fails with the tool's output, although the
  // name (and so the output) mentions the already-running code.
  auto r = helper({"start-service", "--name", "absent-1056", "--data-dir", data(), "--version", "1", "--session-id",
                   kSession});
  // Failures of the start have code 64, whatever the tool itself ended with.
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err.rfind("sc start absent-1056 failed: [SC] StartService FAILED 1060:", 0), 0u) << r.err;
  // The first and the last occurrence differ, so the name appears at least twice: in the helper's
  // own words and again in the tool's output. The digits 1056 were therefore really there to be
  // misread.
  EXPECT_NE(r.err.find("absent-1056"), r.err.rfind("absent-1056"));
  EXPECT_EQ(jq("[.stage,.outcome,.exitCode]", receipt_folder(data()) / "installer.log"),
            "[\"service_start\",\"failed\",64]");
  // A service whose program cannot run.
  ASSERT_EQ(testing::run_program(testing::kTool, {"create", "broken", "binPath=", "/nonexistent 1056"}, env_).exit_code, 0);
  // The service exists this time and its command line contains 1056 too, so again only a real code
  // may count as already running.
  auto broken = helper({"start-service", "--name", "broken", "--data-dir", data(), "--version", "1"});
  EXPECT_EQ(broken.exit_code, 64);
  EXPECT_EQ(broken.err.rfind("sc start broken failed: [SC] StartService FAILED 1053:", 0), 0u) << broken.err;
  // A stopped service whose name says RUNNING is not running.
  ASSERT_EQ(testing::run_program(testing::kTool, {"create", "RUNNING", "binPath=", "/bin/true"}, env_).exit_code, 0);
  // The helper normally gets these variables as a child process. Here its functions are called
  // directly, so the test's own environment must name the same folders.
  for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
  std::ostringstream out, err;
  auto ctx = context_from_environment(out, err);
  ASSERT_TRUE(ctx.ok());
  // Points the context at the tool that created the services above.
  ctx->service_control = testing::kTool;
  // The query's output contains the word RUNNING as the service's name, which must not be taken
  // for its state.
  EXPECT_FALSE(sc_query_running(ctx.value(), "RUNNING"));
  // A short limit, because this service will not start and the wait has to run out.
  EXPECT_EQ(wait_until_running(ctx.value(), "RUNNING", std::chrono::milliseconds(300)).error(),
            helper_error(64, "service RUNNING did not report running in time"));
  // Without a usable session the start runs unrecorded, with a warning.
  auto warn = helper({"start-service", "--name", "absent", "--data-dir", (root_ / "other").string(), "--version", "1",
                      "--session-id", "bad"});
  // The start is still attempted after the warning and fails for its own reason, with its own
  // code.
  EXPECT_EQ(warn.exit_code, 64);
  EXPECT_EQ(warn.err.rfind("warning: installation diagnostics unavailable: session id must be a nonempty UUID\n", 0), 0u);
}

// The service-control tool as a script of one answer: what its start and
// query runs print and end with.
class ServiceToolAnswerTest : public testing::HelperFixture {
 protected:
  // Each call makes a new script with its own number, so a test can ask for many answers. The
  // texts lie in files that the script prints with cat, so quotes and line breaks in them need no
  // shell quoting.
  HelperContext answering(const std::string& out, const std::string& err, int exit_code) {
    const fs::path tool = root_ / ("tool-" + std::to_string(++tools_));
    write_text(root_ / ("out-" + std::to_string(tools_)), out);
    write_text(root_ / ("err-" + std::to_string(tools_)), err);
    write_text(tool, "#!/bin/sh\ncat '" + (root_ / ("out-" + std::to_string(tools_))).string() + "'\ncat '" +
                         (root_ / ("err-" + std::to_string(tools_))).string() + "' >&2\nexit " +
                         std::to_string(exit_code) + "\n");
    fs::permissions(tool, fs::perms::owner_all);
    HelperContext ctx{tool, root_ / "services",
                      platform::RegistryStore(root_ / "registry" / "user", root_ / "registry" / "machine")};
    // The context points to streams of the fixture, because locals of this method would be gone
    // when the caller uses it.
    ctx.out = &out_;
    ctx.err = &err_;
    return ctx;
  }
  int tools_ = 0;
  std::ostringstream out_, err_;
};

// The meaning of a tool run is decided from its exit code and its text; the rows cover the texts
// that could mislead that decision.
TEST_F(ServiceToolAnswerTest, AlreadyRunningIsAStartAndTheStateIsReadInCapitals) {
  struct Start {
    std::string name, out, err;
    int exit_code;
    std::string failure;  // empty: started
  };
  // Code 1056 stands for a service that is already running, 1053 for one that did not answer in
  // time and 1060 for one that does not exist. Simply deleting the service's name from the output
  // would not do: with the name 1, the code 1056 would turn into 056 and be missed. A name that is
  // itself 1056 must neither create the code nor hide it.
  const std::vector<Start> starts = {
      {"svc", "", "", 0, ""},
      {"svc", "An instance of the service is already running (1056).\n", "", 1, ""},
      {"svc", "", "error 1056\n", 2, ""},
      {"svc", "[SC] StartService FAILED 1053:\n\nThe service did not start.\n", "", 1,
       "sc start svc failed: [SC] StartService FAILED 1053:\n\nThe service did not start."},
      // The name is the caller's, echoed by the tool: it reports nothing.
      {"svc-1056", "[SC] StartService FAILED 1060:\n\nno such service: svc-1056\n", "", 1,
       "sc start svc-1056 failed: [SC] StartService FAILED 1060:\n\nno such service: svc-1056"},
      {"1056", "[SC] StartService FAILED 1060:\n\nno such service: 1056\n", "", 1,
       "sc start 1056 failed: [SC] StartService FAILED 1060:\n\nno such service: 1056"},
      // A name that is part of the code, or the code itself, hides no real one.
      {"1", "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n", "", 1, ""},
      {"10", "SERVICE_NAME: 10\nalready running (1056)\n", "", 1, ""},
      {"1056", "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n", "", 1, ""},
      {"x1056", "SERVICE_NAME: x1056\nerror 1056\n", "", 1, ""},
  };
  for (const auto& c : starts) {
    auto started = sc_start_service(answering(c.out, c.err, c.exit_code), c.name);
    if (c.failure.empty()) {
      EXPECT_TRUE(started.ok()) << c.out << c.err << c.exit_code << ": " << (started.ok() ? "" : started.error().message);
    } else {
      // The expected text ends without the line break that the tool printed, so the output is
      // trimmed.
      EXPECT_EQ(started.error(), helper_error(64, c.failure)) << c.out;
    }
  }
  struct Query {
    std::string out;
    bool running;
  };
  // Capitals do not matter, but the word has to be the state: a service named RUNNING is stopped,
  // START_PENDING is not running yet, and an empty output tells of no running service.
  const std::vector<Query> queries = {
      {"SERVICE_NAME: svc\n        STATE              : 4  RUNNING\n", true},
      {"service_name: svc\n        state              : 4  running\n", true},
      {"SERVICE_NAME: svc\n        State : 4 Running\n", true},
      {"SERVICE_NAME: RUNNING\n        STATE              : 1  STOPPED\n", false},
      {"SERVICE_NAME: svc\n        STATE              : 2  START_PENDING\n", false},
      {"", false},
  };
  // Each answer ends with 0, so the result depends on the text alone.
  for (const auto& q : queries) EXPECT_EQ(sc_query_running(answering(q.out, "", 0), "svc"), q.running) << q.out;
  // A process here ends with 8 bits: the system's code for "already running"
  // reaches the helper only from a tool that can return it.
  ToolRun already;
  // The run is built by hand, with no process behind it, since an exit status of 1056 cannot come
  // from one here.
  already.started = true;
  already.exit_code = 1056;
  EXPECT_TRUE(start_run_outcome(already, "svc").ok());
  // 1056 is 0x420, and its low byte is 0x20, or 32. That is an ordinary failure, and with no
  // output from the tool the message ends after the colon.
  already.exit_code = 1056 & 0xFF;
  EXPECT_EQ(start_run_outcome(already, "svc").error(), helper_error(64, "sc start svc failed: "));
}

// A run of the service-control tool past its time limit is a failure of its
// own: never "not registered" (so no "create" follows) and never a start.
TEST_F(ServiceToolAnswerTest, ARunPastItsTimeLimitFailsWithItsOwnText) {
  const fs::path log = root_ / "tool-runs";
  const fs::path tool = root_ / "slow-tool";
  // exec turns the shell into the sleep itself, so the process that the helper started is the one
  // that lasts too long, and ending it leaves no child behind.
  write_text(tool, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec sleep 30\n");
  fs::permissions(tool, fs::perms::owner_all);
  HelperContext ctx{tool, root_ / "services",
                    platform::RegistryStore(root_ / "registry" / "user", root_ / "registry" / "machine")};
  ctx.out = &out_;
  ctx.err = &err_;
  // Short enough to keep the test quick, and far below the 30 seconds of the script.
  ctx.service_control_limit = std::chrono::milliseconds(200);
  // The last argument is the exit code that a failing query is to carry.
  EXPECT_EQ(service_registered(ctx, "svc", 63).error(), helper_error(63, "sc query svc did not finish within 200 ms"));
  EXPECT_EQ(sc_start_service(ctx, "svc").error(), helper_error(64, "sc start svc did not finish within 200 ms"));
  // Filled in by hand, because register_service does not check the fields; it takes them as
  // read_install_request would have left them.
  InstallRequest request;
  request.service_name = "svc";
  request.brand = "Brand";
  request.data_directory = (root_ / "data").string();
  request.endpoint = "e";
  request.owner_sid = "S-1-5-21-0-0-0-1000";
  EXPECT_EQ(register_service(ctx, request).error(), helper_error(63, "sc query svc did not finish within 200 ms"));
  // The log holds one word for each run, in the order of the three calls above.
  EXPECT_EQ(read_text(log), "query\nstart\nquery\n") << "no create after a query that told nothing";
}

TEST_F(InstallServiceTest, StopWaitsForTheProcessAndHonoursItsLimit) {
  // A service that ignores the stop request.
  write_text(root_ / "stubborn.sh", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  // The manager runs the script directly, so it must be executable.
  fs::permissions(root_ / "stubborn.sh", fs::perms::owner_all);
  // Registered with the tool and not installed, as only the stop is being tested.
  ASSERT_EQ(testing::run_program(testing::kTool, {"create", "stubborn", "binPath=", (root_ / "stubborn.sh").string()}, env_)
                .exit_code,
            0);
  ASSERT_EQ(testing::run_program(testing::kTool, {"start", "stubborn"}, env_).exit_code, 0);
  auto r = helper({"stop-service", "--name", "stubborn", "--timeout-secs", "1"});
  // Code 21 means that the manager did not report the service stopped within the limit; 22,
  // further down, means that it did while the process lived on.
  EXPECT_EQ(r.exit_code, 21);
  EXPECT_EQ(r.err, "service stubborn did not reach the stopped state in time\n");
  auto s = platform::ServiceManager(root_ / "services").query("stubborn");
  ASSERT_TRUE(s.ok());
  // The stop request stays in force after the helper has given up, and the process is not killed.
  EXPECT_EQ(s->state, platform::ServiceState::stop_pending);
  const pid_t first = s->pid;
  ASSERT_GT(first, 0) << "a signal to 0 would go to the test's own process group";

  // The manager loses the service (its supervisor dies) and reports it
  // stopped, while the process held before the stop still runs: this time the
  // service answers the stop by killing its supervisor.
  ASSERT_EQ(testing::run_program(testing::kTool, {"start", "stubborn"}, env_).exit_code, 1);  // still stop-pending
  ::kill(first, SIGKILL);
  // The kill takes effect a moment later. The service can be started again only once the manager
  // reports it stopped.
  while (platform::ServiceManager(root_ / "services").query("stubborn")->state != platform::ServiceState::stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_text(root_ / "stubborn.sh", "#!/bin/sh\ntrap 'kill -KILL $PPID' TERM\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(testing::run_program(testing::kTool, {"start", "stubborn"}, env_).exit_code, 0);
  // Taken before the stop, because the number is needed afterwards to compare the message and to
  // end the process.
  const pid_t second = platform::ServiceManager(root_ / "services").query("stubborn")->pid;
  ASSERT_GT(second, 0);
  platform::ProcessSpec spec;
  spec.program = testing::kHelper;
  spec.arguments = {"stop-service", "--name", "stubborn", "--timeout-secs", "2"};
  spec.environment = env_;
  spec.capture_output = true;
  // Started as a child of its own so that the wait can have a limit; a helper that never returned
  // would fail the test instead of blocking it.
  auto stopping = platform::ChildProcess::start(spec);
  ASSERT_TRUE(stopping.ok());
  auto outcome = stopping->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(outcome.ok());
  // The manager's word is not enough: the helper also looks at the process it saw before the stop,
  // and that one is still alive.
  EXPECT_EQ(outcome->exit_code, 22);
  EXPECT_EQ(outcome->standard_error, "service stubborn reported stopped but process " + std::to_string(second) +
                                         " is still running\n");
  ::kill(second, SIGKILL);
}

}  // namespace
}  // namespace vx::helper
