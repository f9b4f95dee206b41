// The upload job's rules and its road through a scripted transport: the
// https rule against node's URL parser, the error mapping, strict answers,
// grant and confirmation checks, the multipart body (byte for byte and read
// by python3 email), retries, waits on a driven clock, cycles, archive checks.
#include "diagnostics/local_diagnostics/upload_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "common/crypto.h"
#include "diagnostics/local_diagnostics/test_transport.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"

namespace vx::diagnostics::local_diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedTransport;

// The expected verdicts come from node rather than from a hand-written table, so the WHATWG parser
// decides odd spellings such as backslashes, a missing "//" or blanks around the URL. When a URL
// is added here, no expected value needs to be worked out by hand.
TEST(HttpsEndpoint, AgreesWithNodesUrlParser) {
  const std::vector<std::string> urls = {
      "https://api.example.com/rpc",
      "https://api.example.com:8443/rpc?x=1#f",
      "HTTPS://API.EXAMPLE.COM",
      "https://user@api.example.com/rpc",
      "https://:secret@api.example.com/rpc",
      "https://user:@api.example.com/",
      "http://api.example.com/rpc",
      "https:///path-only",
      "https:api.example.com",
      "https:\\\\api.example.com\\rpc",
      "  https://api.example.com/\t",
      "https://[::1]/rpc",
      "https://127.0.0.1:0/",
      "https://exa mple.com/",
      "https://%zz/",
      "ftp://api.example.com/",
      "/relative/rpc",
      "",
      "https://xn--nxasmq6b.com/",
      "https://ex\xC3\xA4mple.com/",
  };
  const auto node = testing::find_program("node");
  ASSERT_FALSE(node.empty());
  // new URL throws on text it can't parse. The catch leaves ok false, so an unparsable URL still
  // prints a line and the output keeps one line for each URL, in input order.
  std::string script =
      "const urls = JSON.parse(require('fs').readFileSync(0, 'utf8'));\n"
      "for (const u of urls) { let ok = false; try { const p = new URL(u);\n"
      "  ok = p.protocol === 'https:' && p.hostname !== '' && p.username === '' && p.password === ''; } catch (e) {}\n"
      "  console.log(ok ? '1' : '0'); }\n";
  // The list travels as JSON on standard input, which keeps tabs, backslashes and blanks intact.
  // dump() throws on text that is not valid UTF-8, so a URL with stray high bytes can't be added
  // to this list as it stands.
  nlohmann::json list = urls;
  auto outcome = testing::run_tool(node, {"-e", script}, list.dump());
  ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  std::istringstream answers(outcome.standard_output);
  for (const auto& url : urls) {
    std::string expected;
    // Verdicts are matched to URLs by position alone. A missing line has to end the test here,
    // since no later verdict could be paired with its URL.
    ASSERT_TRUE(std::getline(answers, expected));
    EXPECT_EQ(check_https_endpoint(url), expected == "1") << url;
    EXPECT_EQ(check_upload_rpc_url(url).ok(), expected == "1") << url;
  }
  // UploadError compares all its members, so this also shows that a refused rpcUrl carries no
  // retry-after.
  EXPECT_EQ(check_upload_rpc_url("http://x/").error(), upload_error("invalid_params", false));
}

// Each row feeds in the text of the "error" member alone, without its envelope. A known code
// brings its own default for retryable, and a boolean "retryable" in the data replaces it:
// UPLOAD_CLOSED gives false by itself and true when the backend says so. A value of another kind,
// such as "yes", leaves the default in place. Codes match by exact case, so "upload_not_found" in
// lower case is an unknown code and becomes "operation_failed".
TEST(ServerErrors, MapToTheJobsCodes) {
  struct Case {
    std::string error;
    const char* code;
    bool retryable;
    std::optional<json::UnboundedCount> retry_after;
  };
  // The value expected for any count that 64 bits can't hold. 18446744073709551616 is 2^64, the
  // first such number, and a 1 followed by 400 zeros must give the same value, so two counts past
  // the range compare equal whatever their size.
  const json::UnboundedCount past{0, true};
  // A retry-after counts only when it is written as a plain non-negative integer. 1e3 is dropped
  // although it equals 1000, and so are 2.5, -1 and the string "3". Dropping it changes neither
  // the code nor the retryable flag.
  const Case cases[] = {
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":2}})", "rate_limited", true, json::UnboundedCount{2}},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":18446744073709551616}})", "rate_limited", true, past},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":1)" + std::string(400, '0') + "}}", "rate_limited",
       true, past},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":1e3}})", "rate_limited", true, std::nullopt},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":-18446744073709551616}})", "rate_limited", true,
       std::nullopt},
      // A later member stands for the earlier one, whatever its kind.
      {R"({"data":{"code":"UPLOAD_CLOSED","code":7,"retry_after_seconds":3,"retry_after_seconds":"3"}})",
       "operation_failed", false, std::nullopt},
      {R"({"data":{"code":"UPLOAD_CLOSED"},"data":{"retryable":true}})", "operation_failed", true, std::nullopt},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":2.5}})", "rate_limited", true, std::nullopt},
      {R"({"data":{"code":"RATE_LIMITED","retry_after_seconds":-1}})", "rate_limited", true, std::nullopt},
      {R"({"data":{"code":"UPLOAD_CLOSED","retryable":true}})", "upload_closed", true, std::nullopt},
      {R"({"data":{"code":"UPLOAD_CLOSED"}})", "upload_closed", false, std::nullopt},
      {R"({"data":{"code":"INVALID_REQUEST","retryable":"yes"}})", "invalid_params", false, std::nullopt},
      {R"({"data":{"code":"UPLOAD_NOT_FOUND"}})", "upload_not_found", true, std::nullopt},
      {R"({"data":{"code":"upload_not_found"}})", "operation_failed", false, std::nullopt},
      {R"({"data":{"code":"UNSUPPORTED_OBJECT"}})", "configuration_error", false, std::nullopt},
      {R"({"data":{"code":"STORAGE_UNAVAILABLE"}})", "storage_unavailable", true, std::nullopt},
      {R"({"data":{"code":"DAILY_QUOTA_EXCEEDED","retryable":true}})", "daily_quota_exceeded", true, std::nullopt},
      {R"({"data":{"code":"INVALID_UPLOAD_TOKEN"}})", "invalid_upload_token", false, std::nullopt},
      {R"({"data":{"code":"SOMETHING_NEW","retryable":true}})", "operation_failed", true, std::nullopt},
      {R"({"code":-32000,"message":"x"})", "operation_failed", false, std::nullopt},
      {"null", "operation_failed", false, std::nullopt},
      {R"({"data":{"code":7}})", "operation_failed", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mapped = map_upload_server_error(c.error);
    EXPECT_EQ(mapped.code, c.code) << c.error;
    EXPECT_EQ(mapped.retryable, c.retryable) << c.error;
    EXPECT_EQ(mapped.retry_after_seconds, c.retry_after) << c.error;
  }
}

TEST(BackendAnswers, AreReadStrictly) {
  // The text stops before the closing brace of the record. Rows can thus append members such as
  // "extra" inside it, then close the record and the envelope with "}}". Its last 9 characters are
  // the object {"k":"v"}, which is what the rows using size() - 9 cut off to put other form fields
  // in its place. Adding a member after formFields would break those rows.
  const std::string grant = std::string(R"({"uploadId":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e","uploadToken":")") +
                            std::string(64, 'a') +
                            R"(","uploadExpiresAt":"2024-06-11T10:00:00Z","uploadUrl":"https://s/","formFields":{"k":"v"})";
  struct Case {
    int status;
    std::string body;
    std::optional<UploadError> error;  // none: the grant is read
  };
  // The rows fix the order of the checks. The HTTP status comes first, so a 404 with a perfect
  // grant is still "request_failed". Next, an "error" member wins over "result", even when it is
  // null. Only then is the record read, and there an unknown, repeated, missing or wrongly typed
  // member, like any unreadable body, gives a retryable "invalid_response". The envelope is
  // looser: the id "other" is accepted, so the answer's id is not held against the request's.
  const Case cases[] = {
      {200, R"({"jsonrpc":"2.0","id":"other","result":)" + grant + "}}", std::nullopt},
      {200, R"( {"result":)" + grant + "}} \n", std::nullopt},
      {200, R"({"result":)" + grant + R"(},"error":{"data":{"code":"RATE_LIMITED"}}})",
       UploadError{"rate_limited", true, {}}},
      {200, R"({"result":)" + grant + R"(},"error":null})", UploadError{"operation_failed", false, {}}},
      // A member of the answer given twice stands with its later value, as
      // in any JSON value; the records' own members may not repeat.
      {200, R"({"result":{"uploadId":"x"},"result":)" + grant + "}}", std::nullopt},
      {200, R"({"result":)" + grant + R"(},"result":{"uploadId":"x"}})", UploadError{"invalid_response", true, {}}},
      {200, R"({"result":)" + grant.substr(0, grant.size() - 9) + R"({"k":"first","k":"v"}}})", std::nullopt},
      {200, R"({"result":)" + grant + R"(,"extra":1}})", UploadError{"invalid_response", true, {}}},
      {200, R"({"result":)" + grant + R"(,"uploadId":"x"}})", UploadError{"invalid_response", true, {}}},
      {200, R"({"result":{"uploadId":"x"}})", UploadError{"invalid_response", true, {}}},
      {200, R"({"result":)" + grant.substr(0, grant.find(",\"formFields\"")) + "}}",
       UploadError{"invalid_response", true, {}}},
      {200, R"({"result":)" + grant.substr(0, grant.size() - 9) + R"({"k":1}}})", UploadError{"invalid_response", true, {}}},
      {200, R"({"result":)" + grant + "},{}", UploadError{"invalid_response", true, {}}},
      {200, R"({"jsonrpc":"2.0"})", UploadError{"invalid_response", true, {}}},
      {200, "[1]", UploadError{"invalid_response", true, {}}},
      {200, "not json", UploadError{"invalid_response", true, {}}},
      {404, R"({"result":)" + grant + "}}", UploadError{"request_failed", false, {}}},
      {503, "", UploadError{"storage_unavailable", true, {}}},
  };
  for (const auto& c : cases) {
    auto read = read_grant_answer(UploadHttpReply{c.status, c.body});
    if (!c.error) {
      ASSERT_TRUE(read.ok()) << c.body << " " << read.error().code;
      // For the row that names "k" twice this is the real check: "first" here would mean that the
      // earlier value had been kept.
      EXPECT_EQ(read->form_fields.at("k"), "v");
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.body;
    EXPECT_EQ(read.error(), *c.error) << c.body;
  }
  // An optional member sent as null reads like one left out. For maxFileBytes that means no limit
  // at all, not a limit of zero.
  auto null_optionals = read_grant_answer(
      UploadHttpReply{200, R"({"result":)" + grant + R"(,"tokenExpiresAt":null,"maxFileBytes":null}})"});
  ASSERT_TRUE(null_optionals.ok());
  EXPECT_FALSE(null_optionals->max_file_bytes);
}

// The starting point that check_grant accepts. tokenExpiresAt and maxFileBytes stay unset, so a
// test that wants one of those checks to act must fill the member in itself.
Grant valid_grant() {
  Grant g;
  g.upload_id = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  // 64 hexadecimal digits, with the letters in upper case on purpose: the token rule takes both
  // cases, as the lower-case token in other grants shows.
  g.upload_token = std::string(32, 'A') + std::string(32, '9');
  g.upload_expires_at = "2024-06-11T10:00:00Z";
  g.upload_url = "https://storage.example.com/bucket";
  g.form_fields = {{"key", "logs/x.7z"}};
  return g;
}

TEST(GrantAndConfirmation, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Grant&)> edit;
    std::optional<std::string> code;
  };
  // Each edit breaks one member of a fresh valid grant, so the code names the check that refused
  // it. A malformed id or time gives "invalid_params", while a malformed token or URL gives
  // "invalid_response". The size limit is inclusive: for the 1000-byte archive a limit of 1000
  // passes and 999 is "file_too_large".
  const Case cases[] = {
      {"valid", [](Grant&) {}, std::nullopt},
      {"bad id", [](Grant& g) { g.upload_id = "6f1c2d3e4a5b4c6d8e7f901a2b3c4d5e"; }, "invalid_params"},
      {"63 digits", [](Grant& g) { g.upload_token.pop_back(); }, "invalid_response"},
      {"letter g", [](Grant& g) { g.upload_token[5] = 'g'; }, "invalid_response"},
      {"bad expiry", [](Grant& g) { g.upload_expires_at = "2024-06-11 10:00:00"; }, "invalid_params"},
      {"bad token expiry", [](Grant& g) { g.token_expires_at = "tomorrow"; }, "invalid_params"},
      {"max equals size", [](Grant& g) { g.max_file_bytes = json::UnboundedCount{1000}; }, std::nullopt},
      {"max below size", [](Grant& g) { g.max_file_bytes = json::UnboundedCount{999}; }, "file_too_large"},
      {"http", [](Grant& g) { g.upload_url = "http://storage.example.com/"; }, "invalid_response"},
      {"user name", [](Grant& g) { g.upload_url = "https://me@storage.example.com/"; }, "invalid_response"},
  };
  for (const auto& c : cases) {
    auto g = valid_grant();
    c.edit(g);
    auto checked = check_grant(g, 1000);
    EXPECT_EQ(checked.ok(), !c.code) << c.name;
    if (c.code && !checked.ok()) {
      EXPECT_EQ(checked.error().code, *c.code) << c.name;
      // No refused grant may be marked retryable, whichever check refused it.
      EXPECT_FALSE(checked.error().retryable);
    }
  }
  const Grant g = valid_grant();
  Confirmation ok{g.upload_id, "ready", json::UnboundedCount{1000}, "2024-06-11T10:00:01Z", "2024-06-18T10:00:01Z"};
  EXPECT_TRUE(check_confirmation(ok, g, 1000).ok());
  // Edits a copy, so one broken member can't leak into the next check, and folds success and
  // failure into one string to compare.
  auto with = [&](auto edit) {
    auto c = ok;
    edit(c);
    auto r = check_confirmation(c, g, 1000);
    return r.ok() ? std::string("ok") : r.error().code;
  };
  // Form and content fail differently. A status in another case, another size or another
  // well-formed UUID is a "file_mismatch", while an id or time that isn't well formed at all is
  // "invalid_params".
  EXPECT_EQ(with([](Confirmation& c) { c.status = "Ready"; }), "file_mismatch");
  EXPECT_EQ(with([](Confirmation& c) { c.file_size = json::UnboundedCount{999}; }), "file_mismatch");
  EXPECT_EQ(with([](Confirmation& c) { c.upload_id = "00000000-0000-4000-8000-000000000000"; }), "file_mismatch");
  EXPECT_EQ(with([](Confirmation& c) { c.upload_id = "nope"; }), "invalid_params");
  EXPECT_EQ(with([](Confirmation& c) { c.expires_at = "2024-06-18"; }), "invalid_params");
}

TEST(FormBody, IsTheTemplateByteForByte) {
  // Both literals need an explicit length: the second holds a zero byte, at which a plain C string
  // would end after nothing. Its "\r\n--b-x" starts like a delimiter line and departs from the
  // boundary only at the "x", so the test shows that such bytes go through unescaped and uncut.
  const std::string archive = std::string("7z\xBC\xAF\x27\x1C", 6) + std::string("\0\r\n--b-x", 8) + "tail";
  const std::string boundary = "b-0123456789abcdef0123456789abcdef";
  auto form = upload_archive_form({{"k", "v"}}, archive, boundary);
  ASSERT_TRUE(form.ok());
  // The CRLF in front of each "--" belongs to the delimiter and not to the part before it. That is
  // why one follows the archive here although the archive's own bytes must come out unchanged. The
  // last delimiter ends in a further "--", which closes the form.
  const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"diagnostics-latest.7z\"\r\n"
                               "Content-Type: application/x-7z-compressed\r\n\r\n" +
                               archive + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(form->body, expected);
  EXPECT_EQ(form->content_type, "multipart/form-data; boundary=" + boundary);

  // python3's email parser reads the same parts.
  std::map<std::string, std::string> fields = {{"policy", "p"}, {"key", "k"}, {"Signature", "s"},
                                               {"x-\xC3\xA9", "\xC3\xA9t\xC3\xA9"}};
  auto many = upload_archive_form(fields, archive, boundary);
  ASSERT_TRUE(many.ok());
  // The form body alone is no message, so the script puts a Content-Type header with the boundary
  // in front of it. It prints digests instead of the data because the archive holds bytes that
  // can't be compared as lines of text.
  const char* script =
      "import sys, email, email.policy, hashlib\n"
      "raw = sys.stdin.buffer.read()\n"
      "head = b'Content-Type: ' + sys.argv[1].encode() + b'\\r\\n\\r\\n'\n"
      "m = email.message_from_bytes(head + raw, policy=email.policy.HTTP)\n"
      "for part in m.iter_parts():\n"
      "    name = part.get_param('name', header='content-disposition')\n"
      "    data = part.get_payload(decode=True)\n"
      "    print(name, part.get_filename(), part.get_content_type(), hashlib.sha256(data).hexdigest())\n";
  auto parsed = testing::run_tool("/usr/bin/python3", {"-c", script, many->content_type}, many->body);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.standard_error;
  // sha256sum prints 64 hexadecimal digits and then the input's name. Only the digits are kept.
  auto sha = [](const std::string& s) { return testing::run_tool("sha256sum", {"-"}, s).standard_output.substr(0, 64); };
  // The order is by byte value, so "Signature" comes before "key" (0x53 against 0x6B) and the
  // upload adds the file last. The fields are written without a Content-Type of their own, which
  // the parser reports as its default, text/plain.
  EXPECT_EQ(parsed.standard_output, "Signature None text/plain " + sha("s") + "\nkey None text/plain " + sha("k") +
                                        "\npolicy None text/plain " + sha("p") + "\nx-\xC3\xA9 None text/plain " +
                                        sha("\xC3\xA9t\xC3\xA9") + "\nfile diagnostics-latest.7z "
                                        "application/x-7z-compressed " + sha(archive) + "\n");
}

TEST(FormBody, FieldRules) {
  // Builds n different names, f0, f1 and so on. Equal names would fall together in the map and the
  // count would come out lower than asked.
  auto fields_of = [](std::size_t n) {
    std::map<std::string, std::string> f;
    for (std::size_t i = 0; i < n; ++i) f["f" + std::to_string(i)] = "v";
    return f;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    bool ok;
  };
  // The limits are inclusive: 1 to 64 fields, names up to 128 bytes, values up to 16384 bytes. The
  // character rules matter because names and values are written into the form as they are. A quote
  // would end the name="..." parameter early, and a line break in a value could begin text that
  // reads as part of the form's structure.
  const Case cases[] = {
      {"none", {}, false},
      {"64", fields_of(64), true},
      {"65", fields_of(65), false},
      {"value 16384", {{"k", std::string(16384, 'v')}}, true},
      {"value 16385", {{"k", std::string(16385, 'v')}}, false},
      {"line feed", {{"k", "a\nb"}}, false},
      {"carriage return", {{"k", "a\rb"}}, false},
      {"space", {{"a b", "v"}}, false},
      {"colon", {{"a:b", "v"}}, false},
      {"quote", {{"a\"b", "v"}}, false},
      {"backslash", {{"a\\b", "v"}}, false},
      {"name 128", {{std::string(128, 'n'), "v"}}, true},
      {"name 129", {{std::string(129, 'n'), "v"}}, false},
      {"non-ASCII", {{"\xE5\x90\x8D", "v"}}, true},
  };
  for (const auto& c : cases) {
    auto form = upload_archive_form(c.fields, "7z", "b-x");
    EXPECT_EQ(form.ok(), c.ok) << c.name;
    if (!form.ok()) {
      // All broken rules share one error, and it isn't retryable.
      EXPECT_EQ(form.error(), upload_error("invalid_response", false)) << c.name;
    }
  }
  // 34 is the two characters of "b-" plus 32 digits. The digit search starts at index 2 because
  // the hyphen of the prefix would otherwise count as a wrong character.
  const auto boundary = new_form_boundary();
  ASSERT_TRUE(boundary.ok());
  EXPECT_EQ(boundary->size(), 34u);
  EXPECT_EQ(boundary->substr(0, 2), "b-");
  EXPECT_EQ(boundary->find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

// ---- The job through the scripted transport ----

class JobFixture : public ::testing::Test {
 protected:
  // Each call writes into a numbered folder of its own, so archives made earlier keep their bytes
  // and several can be open at once, as the case table of ArchiveChecks needs. The name parameter
  // changes only what the job is told: the file on disk is always diagnostics-latest.7z. The hold
  // stays empty.
  UploadArchive archive_of(const std::string& bytes, std::string name = std::string(kArchiveFileName)) {
    const auto folder = dir.path() / std::to_string(files++);
    fs::create_directories(folder);
    const auto path = folder / "diagnostics-latest.7z";
    // The stream is a temporary and closes at the end of this statement. The bytes are therefore
    // in the file before the next lines open it for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    UploadArchive archive;
    archive.file_name = std::move(name);
    archive.handle = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return archive;
  }
  // Takes the archive by value, so every run uses up its own and the read handle closes when the
  // run is over. A test that runs the job again needs a new archive_of.
  UploadResult<std::string> run(UploadArchive archive) {
    return run_client_log_upload(transport, clock.clock(), cancel, params, archive,
                                 [&](UploadPhase phase, std::optional<double> progress) {
                                   phases.push_back({phase, progress});
                                 });
  }
  ClientLogUploadParams params = test::upload_params();
  testing::TempDir dir{"vx-upload"};
  // Numbers the folders. files - 1 is the folder of the latest archive, which a test can use to
  // find that file again.
  int files = 0;
  ScriptedTransport transport;
  // Sleeps on this clock add up over the whole test, so a test with several runs takes slept()
  // before each run and compares the difference.
  test::DrivenClock clock;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Grows with every run and is never emptied by run(). A test that compares it after more than
  // one run has to clear it first.
  std::vector<std::pair<UploadPhase, std::optional<double>>> phases;
};

TEST_F(JobFixture, UploadsGrantPostConfirm) {
  params.login_token = "login-token-secret";
  transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(test::kArchive.size())});
  auto outcome = run(archive_of(test::kArchive));
  ASSERT_TRUE(outcome.ok()) << outcome.error().code;
  EXPECT_EQ(*outcome, test::kUploadId);
  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& grant_request = requests[0];
  EXPECT_EQ(grant_request.url, params.rpc_url);
  auto envelope = nlohmann::ordered_json::parse(grant_request.body);
  // jq's keys_unsorted reports the members in the order they were written, which a parser with
  // sorted keys would hide. The expected list has no key for bundle_id, although the job's
  // parameters carry one.
  EXPECT_EQ(testing::run_tool("jq", {"-c", "[keys_unsorted, (.params | keys_unsorted)]"}, grant_request.body)
                .standard_output,
            "[[\"jsonrpc\",\"id\",\"method\",\"params\"],[\"installationId\",\"platform\",\"appVersion\",\"fileName\","
            "\"fileSize\",\"contentType\",\"reason\",\"loginToken\",\"deviceModel\"]]\n");
  EXPECT_EQ(envelope["method"], "create-client-log-upload");
  EXPECT_EQ(envelope["params"]["fileSize"], test::kArchive.size());
  EXPECT_TRUE(is_hyphenated_uuid(envelope["id"].get<std::string>()));
  const auto& form = requests[1];
  EXPECT_EQ(form.url, "https://storage.example.com/upload");
  EXPECT_TRUE(form.content_type.starts_with("multipart/form-data; boundary=b-"));
  EXPECT_NE(form.body.find(test::kArchive), std::string::npos);
  auto complete = nlohmann::ordered_json::parse(requests[2].body);
  EXPECT_EQ(complete["method"], "complete-client-log-upload");
  // Compared as text, so the order of the members counts as well. The confirmation names the
  // upload by its id and token alone; the login token goes out with the grant request only.
  EXPECT_EQ(complete["params"].dump(), R"({"uploadId":")" + test::kUploadId + R"(","uploadToken":")" +
                                           test::kUploadToken + R"("})");
  // The transport's reports (0, total) and (total, total) become the fractions 0.0 and 1.0. The
  // other 0.0 marks the start of the stage, before the transport has reported anything. The run
  // itself reports neither kPreparing nor a final phase: its caller learns the end from the
  // returned result.
  const std::vector<std::pair<UploadPhase, std::optional<double>>> expected = {
      {UploadPhase::kRequestingGrant, std::nullopt},
      {UploadPhase::kUploading, 0.0},
      {UploadPhase::kUploading, 0.0},
      {UploadPhase::kUploading, 1.0},
      {UploadPhase::kConfirming, std::nullopt}};
  EXPECT_EQ(phases, expected);
}

// Draws left before the random source fails.
std::atomic<int> g_random_draws_left{0};
Result<std::string> random_then_none(std::size_t count) {
  // fetch_sub returns the value from before the subtraction. With the counter at 1 the first draw
  // sees 1 and succeeds, the second sees 0 and fails, as does every later one.
  if (g_random_draws_left.fetch_sub(1) > 0) return std::string(count, '\x5a');
  return make_error("random_unavailable", "no entropy");
}

// The form's boundary is a new random one per job: a random source that
// fails after the grant's call fails the job, and nothing is posted.
TEST_F(JobFixture, ARandomSourceThatFailsForTheBoundaryFailsTheJob) {
  transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(test::kArchive.size())});
  g_random_draws_left = 1;  // the grant call's id
  set_random_source(&random_then_none);
  auto outcome = run(archive_of(test::kArchive));
  // The normal source goes back before the first assertion. A failing ASSERT leaves the test at
  // once and would otherwise keep the failing source in place for the tests that follow in this
  // process.
  set_random_source(nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), upload_error("operation_failed", true));
  // Three replies were scripted, but the run must stop after the first. The boundary is drawn
  // after the grant has been received and before anything is posted.
  EXPECT_EQ(transport.requests().size(), 1u) << "only the grant was asked for";
}

// A request that cannot be written for want of memory is its attempt's
// "operation_failed", retried after the first wait: each allocation of 512
// bytes or more of the job failing in turn (smaller ones are the teardown of
// values), one run meets the grant's request there and still uploads. A login
// token of 256 bytes makes the request's text ask for such a block.
TEST_F(JobFixture, ARequestThatCannotBeWrittenIsRetried) {
  params.login_token = std::string(256, 't');
  // 16 bytes is the size PR_GET_NAME needs: a Linux thread name has at most 15 characters and a
  // terminating zero.
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  std::map<std::string, int> outcomes;
  // Allocations fail by thread name. The thread bears "vx-upload-oom" only around the run, so
  // preparing the script and the archive, and counting the outcome, keep their memory.
  vx::testing::fail_each_allocation_of("vx-upload-oom", 512, [&] {
    transport.reset();
    transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(test::kArchive.size())});
    auto archive = archive_of(test::kArchive);
    const auto slept_before = clock.slept();
    ::prctl(PR_SET_NAME, "vx-upload-oom");
    // Stays empty when bad_alloc leaves the job, which is how that ending is told from an error
    // the job returned. Catching it here also makes sure the thread's old name is put back.
    std::optional<UploadResult<std::string>> outcome;
    try {
      outcome.emplace(run(std::move(archive)));
    } catch (const std::bad_alloc&) {
    }
    ::prctl(PR_SET_NAME, name);
    const auto slept = clock.slept() - slept_before;
    // 25 ms is the first retry wait, so an upload that slept exactly that long had one failed
    // attempt and then went through.
    ++outcomes[!outcome       ? "thrown (the worker's native_panic)"
               : outcome->ok() ? slept == 25ms ? "uploaded after a wait" : "uploaded"
                               : outcome->error().code];
  });
  // Just one run may upload without any wait. Indexing the map adds a missing key with 0, so an
  // outcome that never occurred fails the comparison instead of throwing.
  EXPECT_EQ(outcomes["uploaded"], 1) << nlohmann::json(outcomes).dump();
  EXPECT_GT(outcomes["uploaded after a wait"], 0) << nlohmann::json(outcomes).dump();
}

TEST_F(JobFixture, BackendRetriesWaitAsTold) {
  struct Case {
    const char* name;
    std::vector<test::Step> grant_steps;
    std::optional<std::string> code;
    std::chrono::nanoseconds slept;
    std::size_t requests;
  };
  // Left open at the number. A row appends its value and "}}}", which closes the data, the error
  // and the envelope.
  const std::string rate = R"({"error":{"data":{"code":"RATE_LIMITED","retry_after_seconds":)";
  // Without a usable retry-after the waits are 25 ms and then 50 ms. Three 503 answers therefore
  // sleep 75 ms, as nothing is waited for after the last attempt. A valid retry-after takes the
  // place of that wait: 2 gives 2 s. When the wait would end after the 300-second deadline, as
  // with 100000, the call doesn't sleep at all and reports "deadline_exceeded" instead of
  // "rate_limited". The largest 64-bit count must end the same way and not wrap round to a short
  // wait.
  const Case cases[] = {
      {"retry after 2 s", {test::json_reply(200, rate + "2}}}"), test::grant_reply()}, std::nullopt, 2s, 2},
      {"2.5 is ignored", {test::json_reply(200, rate + "2.5}}}"), test::grant_reply()}, std::nullopt, 25ms, 2},
      {"-1 is ignored", {test::json_reply(200, rate + "-1}}}"), test::grant_reply()}, std::nullopt, 25ms, 2},
      {"503 three times",
       {test::json_reply(503, ""), test::json_reply(503, ""), test::json_reply(503, "")},
       "storage_unavailable",
       75ms,
       3},
      {"404 at once", {test::json_reply(404, "")}, "request_failed", 0ns, 1},
      {"transport error", {test::transport_error(true), test::grant_reply()}, std::nullopt, 25ms, 2},
      {"fatal transport error", {test::transport_error(false)}, "network_error", 0ns, 1},
      {"unreadable then good", {test::json_reply(200, "{}"), test::grant_reply()}, std::nullopt, 25ms, 2},
      {"retry past the deadline", {test::json_reply(200, rate + "100000}}}")}, "deadline_exceeded", 0ns, 1},
      {"retry beyond the clock's reach", {test::json_reply(200, rate + "18446744073709551615}}}")},
       "deadline_exceeded", 0ns, 1},
  };
  for (const auto& c : cases) {
    transport.reset();
    phases.clear();
    auto steps = c.grant_steps;
    // Rows that expect success list only the grant's answers. The post and the confirmation are
    // added here, which is the + 2 in the request count below.
    if (!c.code) {
      steps.push_back(test::form_status(204));
      steps.push_back(test::confirmation_reply(test::kArchive.size()));
    }
    transport.script(steps);
    const auto slept_before = clock.slept();
    auto outcome = run(archive_of(test::kArchive));
    EXPECT_EQ(clock.slept() - slept_before, c.slept) << c.name;
    if (c.code) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().code, *c.code) << c.name;
      EXPECT_EQ(transport.requests().size(), c.requests) << c.name;
    } else {
      EXPECT_TRUE(outcome.ok()) << c.name << " " << outcome.error().code;
      EXPECT_EQ(transport.requests().size(), c.requests + 2) << c.name;
    }
    std::set<std::string> ids;
    const auto requests = transport.requests();
    for (const auto& request : requests) {
      // Only the form post is recorded with a content type, so an empty one marks a JSON call. The
      // set drops repeated ids, and its size equals the number of JSON calls only when every
      // attempt had a different id.
      if (request.content_type.empty()) ids.insert(nlohmann::json::parse(request.body)["id"].get<std::string>());
    }
    EXPECT_EQ(static_cast<std::ptrdiff_t>(ids.size()),
              std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.content_type.empty(); }))
        << c.name << ": a fresh id per attempt";
  }
}

// The backend's numbers keep their meaning past 64 bits: a limit that large
// passes the size check, a confirmed size that large is another size, and a
// retry-after that large ends after the deadline, so the call stops at once.
// Its answer reads as deep as the module channel carries.
TEST_F(JobFixture, BackendNumbersPastSixtyFourBitsAndDeepAnswers) {
  constexpr std::string_view kPast = "18446744073709551616";
  const std::string rate = R"({"error":{"data":{"code":"RATE_LIMITED","retry_after_seconds":)";
  // Gives that many nested arrays. Placed in the envelope, 1023 of them make 1024 levels, which is
  // accepted, and 1024 make 1025, which is refused. The refusal is a retryable "invalid_response",
  // so that row needs three equal answers and sleeps 25 + 50 = 75 ms.
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::vector<test::Step> steps;
    std::optional<std::string> code;  // none: the upload succeeds
    std::chrono::nanoseconds slept;
    std::size_t requests;
  };
  const auto ready = test::confirmation_reply(test::kArchive.size());
  const Case cases[] = {
      {"maxFileBytes past 64 bits", {test::grant_reply(test::kDefaultUploadUrl, kPast), test::form_status(204), ready},
       std::nullopt, 0ns, 3},
      {"fileSize past 64 bits", {test::grant_reply(), test::form_status(204), test::confirmation_reply(kPast)},
       "file_mismatch", 0ns, 3},
      {"retry_after_seconds past 64 bits", {test::json_reply(200, rate + std::string(kPast) + "}}}")},
       "deadline_exceeded", 0ns, 1},
      // The envelope's own object is the first level.
      {"an answer at 1024 levels",
       {test::grant_reply(test::kDefaultUploadUrl, "null", R"(,"x":)" + deep(1023)), test::form_status(204), ready},
       std::nullopt, 0ns, 3},
      {"an answer at 1025 levels",
       {test::grant_reply(test::kDefaultUploadUrl, "null", R"(,"x":)" + deep(1024)),
        test::grant_reply(test::kDefaultUploadUrl, "null", R"(,"x":)" + deep(1024)),
        test::grant_reply(test::kDefaultUploadUrl, "null", R"(,"x":)" + deep(1024))},
       "invalid_response", 75ms, 3},
  };
  for (const auto& c : cases) {
    transport.reset();
    transport.script(c.steps);
    const auto slept_before = clock.slept();
    auto outcome = run(archive_of(test::kArchive));
    EXPECT_EQ(clock.slept() - slept_before, c.slept) << c.name;
    // Shows where each number is judged: the limit and the retry-after act on the grant call,
    // while a wrong confirmed size is found only after all three requests.
    EXPECT_EQ(transport.requests().size(), c.requests) << c.name;
    if (c.code) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().code, *c.code) << c.name;
    } else {
      EXPECT_TRUE(outcome.ok()) << c.name << " " << outcome.error().code;
    }
  }
}

TEST_F(JobFixture, StorageAnswersAndCycles) {
  struct Case {
    const char* name;
    std::vector<test::Step> steps;  // after the grant
    std::optional<std::string> code;
    bool retryable = false;
  };
  const auto ok = test::confirmation_reply(test::kArchive.size());
  const auto not_found = test::json_reply(200, R"({"error":{"data":{"code":"UPLOAD_NOT_FOUND"}}})");
  // The longest road through the job: three cycles, each with one post and three confirmation
  // attempts that all answer "not found". That makes 12 steps after the grant.
  std::vector<test::Step> never_found;
  for (int cycle = 0; cycle < 3; ++cycle) {
    never_found.push_back(test::form_status(204));
    for (int attempt = 0; attempt < 3; ++attempt) never_found.push_back(not_found);
  }
  // What follows a post depends on its answer. 204 and 409 lead to the confirmation, and so does a
  // retryable transport error, since the archive may have arrived. A 5xx starts the next cycle
  // with a new post, three at most. 200 and 403 end the job after one post, even though the error
  // for 200 is marked retryable. A confirmation that stays "not found" for its three attempts also
  // starts a new cycle, while any other final error there ends the job.
  const Case cases[] = {
      {"409 accepted", {test::form_status(409), ok}, std::nullopt},
      {"200 is not", {test::form_status(200)}, "upload_failed", true},
      {"403", {test::form_status(403)}, "oss_forbidden", false},
      {"502 503 500", {test::form_status(502), test::form_status(503), test::form_status(500)}, "storage_unavailable",
       true},
      {"502 then 204", {test::form_status(502), test::form_status(204), ok}, std::nullopt},
      {"possibly delivered", {test::transport_error(true), ok}, std::nullopt},
      {"refused by the transport", {test::transport_error(false)}, "network_error", false},
      {"confirmed second cycle", {test::form_status(204), not_found, not_found, not_found, test::form_status(204), ok},
       std::nullopt},
      {"never found", never_found, "upload_not_found", true},
      {"other confirmation error",
       {test::form_status(204), test::json_reply(200, R"({"error":{"data":{"code":"FILE_MISMATCH"}}})")},
       "file_mismatch",
       false},
      {"wrong size confirmed", {test::form_status(204), test::confirmation_reply(1)}, "file_mismatch", false},
  };
  for (const auto& c : cases) {
    transport.reset();
    std::vector<test::Step> steps = {test::grant_reply()};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    transport.script(steps);
    auto outcome = run(archive_of(test::kArchive));
    // A leftover step means that the job gave up sooner than the row says, for example after two
    // posts instead of three. The error code alone might not show that.
    EXPECT_EQ(transport.remaining(), 0u) << c.name;
    if (std::string_view(c.name) == "never found") {
      const auto requests = transport.requests();
      const auto posts =
          std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.content_type.empty(); });
      EXPECT_EQ(posts, 3) << "the same body, posted in each cycle";
      // One grant, three posts and nine confirmation attempts, 13 in all. The grant is asked for
      // once and serves every cycle.
      EXPECT_EQ(requests.size(), 1u + 3u + 9u);
    }
    if (!c.code) {
      EXPECT_TRUE(outcome.ok()) << c.name << " " << outcome.error().code;
      continue;
    }
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().code, *c.code) << c.name;
    EXPECT_EQ(outcome.error().retryable, c.retryable) << c.name;
  }
}

TEST_F(JobFixture, ArchiveChecks) {
  const std::string signature("7z\xBC\xAF\x27\x1C", 6);
  // 5 MiB exactly is posted; one byte more is refused before any request.
  std::string largest = signature + std::string(5242880 - 6, 'a');
  transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(largest.size())});
  auto outcome = run(archive_of(largest));
  ASSERT_TRUE(outcome.ok()) << outcome.error().code;
  // From the signature to the end, the body holds the archive, the 4 bytes "\r\n--", the 34 of the
  // boundary and the closing 4 bytes "--\r\n". That is 5242880 + 42 = 5242922, so nothing of the
  // largest archive was cut.
  EXPECT_EQ(transport.requests()[1].body.size() - transport.requests()[1].body.find(signature),
            largest.size() + std::string("\r\n--").size() + 34 + 4);
  largest.push_back('b');
  struct Case {
    const char* name;
    UploadArchive archive;
    const char* code;
  };
  // Not const, because the loop moves each archive out of its row. An archive without a handle is
  // a read failure, whereas one that can be read but has the wrong name, length or signature is
  // "invalid_archive". The name must match in case, too.
  Case cases[] = {
      {"one byte more", archive_of(largest), "file_too_large"},
      {"empty", archive_of(""), "invalid_archive"},
      {"name in another case", archive_of(test::kArchive, "Diagnostics-Latest.7z"), "invalid_archive"},
      {"no signature", archive_of("PK\x03\x04 zip"), "invalid_archive"},
      {"five bytes", archive_of(signature.substr(0, 5)), "invalid_archive"},
      {"no handle", UploadArchive{std::string(kArchiveFileName), UniqueFd(), std::nullopt}, "archive_read_failed"},
  };
  for (auto& c : cases) {
    transport.reset();
    auto failed = run(std::move(c.archive));
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().code, c.code) << c.name;
    EXPECT_TRUE(transport.requests().empty()) << c.name << ": nothing is sent";
  }
}

// The archive is read to its end: a file that grew or shrank between the
// size and the read (the first read is held while the test changes it) is no
// archive of that size.
TEST_F(JobFixture, AnArchiveThatChangedAfterItsSizeWasTakenIsInvalid) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Row rows[] = {
      {"grew", [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }},
      {"shrank", [](const fs::path& path) { fs::resize_file(path, test::kArchive.size() - 1); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport.reset();
    transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(test::kArchive.size())});
    UploadArchive archive = archive_of(test::kArchive);
    // The job gets only a descriptor, so the path is rebuilt from the folder counter. This has to
    // come after archive_of, which advances it.
    const fs::path path = dir.path() / std::to_string(files - 1) / "diagnostics-latest.7z";
    std::optional<UploadResult<std::string>> outcome;
    bool changed = false;
    // Both read calls are watched, so the test works whichever of them fetches the bytes.
    auto held = testing::hold_syscalls_while(
        {__NR_read, __NR_pread64}, [&] { outcome = run(std::move(archive)); },
        [&](const testing::HeldSyscalls& calls, const testing::HeldSyscalls::Call& call) {
          // Other files may be read during the run, so the change waits for a read of the archive
          // itself, and the flag limits it to the first one. Appending again at each read would
          // move the end of the file further away every time.
          if (!changed && testing::held_descriptor_file_name(call) == "diagnostics-latest.7z") {
            changed = true;
            row.change(path);
          }
          // Every held call has to be released, including those on other files, or the job would
          // stay blocked in it.
          calls.let_go(call);
        });
    // The order of these checks separates a failure of the holding itself, a run that never read
    // the archive, and a wrong result of the job.
    ASSERT_TRUE(held.ok()) << held.error().message;
    ASSERT_TRUE(changed) << "the archive was never read";
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), upload_error("invalid_archive", false));
    EXPECT_TRUE(transport.requests().empty()) << "nothing is sent";
  }
}

TEST_F(JobFixture, CancelAndDeadlineEndTheJob) {
  // The flag is set before the job starts and no reply is scripted: the job must end on the flag
  // alone. It is cleared again below because the next run shares the same flag.
  cancel->store(true);
  auto cancelled = run(archive_of(test::kArchive));
  EXPECT_EQ(cancelled.error(), upload_error("cancelled", true));
  cancel->store(false);

  // The deadline passes while the grant is asked for.
  transport.script({test::grant_reply()});
  // Moves the clock by the full 300 seconds during the first request. The grant that comes back is
  // valid, yet the job must look at the deadline again and stop instead of going on to the post.
  transport.on_request = [&] { clock.advance(kUploadDeadline); };
  auto late = run(archive_of(test::kArchive));
  EXPECT_EQ(late.error(), upload_error("deadline_exceeded", true));
}

}  // namespace
}  // namespace vx::diagnostics::local_diagnostics
