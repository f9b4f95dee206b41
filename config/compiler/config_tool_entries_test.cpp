#include "config/compiler/config_tool_entries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/ffi.h"
#include "config/compiler/compiler.h"
#include "testing/peers/peers.h"

namespace vx::compiler {
namespace {

struct EntryOutcome {
  std::uint32_t status = 99;
  std::string answer;
  std::string message;
  bool has_answer = false;
};

template <typename Entry>
EntryOutcome call(Entry entry, std::string_view argument) {
  EntryOutcome outcome;
  vx::OwnedNativeString answer;
  vx::OwnedNativeString message(entry(argument.data(), argument.size(), answer.out(), &outcome.status));
  outcome.has_answer = answer.has_value();
  outcome.answer = answer.str();
  outcome.message = message.str();
  return outcome;
}

TEST(DecodeShadowsocksUris, AnswersOneElementPerLink) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"[]", "[]"},
      {" \n[ \n ]\r\n", "[]"},
      {R"(["ss://aes:pw@h","ss://!!!","ss://YWVzOnB3@[::1]:8388/?plugin=obfs-local%3Bobfs%3Dtls#%E8%8A%82"])",
       R"([{"server":"h","port":null,"cipher":"aes","password":"pw","fragment":"","plugin":null},null,)"
       R"({"server":"[::1]","port":8388,"cipher":"aes","password":"pw","fragment":"%E8%8A%82","plugin":"obfs-local;obfs=tls"}])"},
  };
  for (const auto& c : cases) {
    auto outcome = call(vezeruv_decode_shadowsocks_uris, c.request);
    EXPECT_EQ(outcome.status, 0u) << c.request << outcome.message;
    EXPECT_EQ(outcome.answer, c.answer);
  }
}

TEST(DecodeShadowsocksUris, ReaderFailuresWithPosition) {
  for (const char* request : {R"({"a":1})", "[1]", R"(["ss://a:b@h"],)", "", "[\"x\"] y"}) {
    auto result = decode_shadowsocks_uris(request);
    ASSERT_FALSE(result.ok()) << request;
    EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos) << result.error().message;
    auto outcome = call(vezeruv_decode_shadowsocks_uris, request);
    EXPECT_EQ(outcome.status, 7u);
    EXPECT_FALSE(outcome.has_answer);
  }
  EXPECT_EQ(decode_shadowsocks_uris("[\"x\"] y").error().message, "trailing characters at line 1 column 7");
}

TEST(ConfigToolEntries, ArgumentFailuresAndStatuses) {
  std::uint32_t status = 99;
  vx::OwnedNativeString message(vezeruv_compile_vpn_configuration("{}", 2, nullptr, &status));
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(message.view(), vx::kMissingResultPointer);

  vx::OwnedNativeString answer;
  vx::OwnedNativeString null_argument(vezeruv_inspect_remote_yaml(nullptr, 3, answer.out(), &status));
  EXPECT_EQ(status, 1u);
  EXPECT_FALSE(answer.has_value());

  auto bad_utf8 = call(vezeruv_parse_mobile_subscription, "\xFF\xFE");
  EXPECT_EQ(bad_utf8.status, 1u);

  auto compile = call(vezeruv_compile_vpn_configuration, "[]");
  EXPECT_EQ(compile.status, 7u);
  EXPECT_EQ(compile.message, std::string(vx::kNativeErrorMessageLabel) + "Invalid compile request");
  // A field error of the proxies import carries the other label.
  auto field = call(vezeruv_compile_vpn_configuration,
                    R"({"rizavDocument":{"proxies":[{"name":"a","type":"http","server":"s","port":1}],)"
                    R"("proxyGroups":[{"name":"PROXY","type":"select","proxies":["a"]}],"rules":["MATCH,PROXY"]}})");
  EXPECT_EQ(field.status, 7u);
  EXPECT_EQ(field.message, std::string(vx::kNativeErrorWrappedLabel) + "proxies[0].type: unsupported");
  EXPECT_NE(vx::kNativeErrorMessageLabel, vx::kNativeErrorWrappedLabel);
}

TEST(ConfigToolEntries, SubscriptionThroughTheEntry) {
  auto links = call(vezeruv_parse_mobile_subscription, "trojan://p@h#A\ntrojan://p@h#A");
  EXPECT_EQ(links.status, 0u);
  auto answer = Json::parse(links.answer);
  EXPECT_EQ(answer["document"]["proxies"][1]["name"], "A (2)");

  auto failed = call(vezeruv_parse_mobile_subscription, "   ");
  EXPECT_EQ(failed.status, 7u);
  EXPECT_EQ(failed.message, "订阅中没有可识别的 Rizav YAML 或代理链接");
  EXPECT_FALSE(failed.has_answer);
}

TEST(ConfigToolEntries, AnswersReadByNodeAndJq) {
  auto answer = call(vezeruv_decode_shadowsocks_uris, R"(["ss://aes:p%22w@h:1#\u8282"])");
  ASSERT_EQ(answer.status, 0u);
  const vx::testing::TempDir dir("vx-decode-answer");
  const std::string path = (dir.path() / "decode_answer.json").string();
  std::ofstream(path) << answer.answer;
  auto run = [](const std::string& command) { return vx::testing::shell_output(command); };
  EXPECT_EQ(run("jq -c '.[0].password, .[0].fragment' " + path), "\"p\\\"w\"\n\"%E8%8A%82\"\n");
  EXPECT_EQ(run("node -e 'const a=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                "process.stdout.write(Object.keys(a[0]).join(\",\"))' " + path),
            "server,port,cipher,password,fragment,plugin");
}

}  // namespace
}  // namespace vx::compiler

namespace vx::compiler {
namespace {

TEST(SanitizeAclFile, FailuresLeaveTheDestinationAsItWas) {
  namespace fs = std::filesystem;
  const vx::testing::TempDir dir("vx-acl-sanitiser");
  const fs::path folder = dir.path();
  fs::path destination = folder / "rules.acl";
  std::ofstream(destination) << "old rules\n";
  std::string source = (folder / "missing.acl").string();
  std::string dest = destination.string();

  const std::vector<fs::path> folders = {folder};
  auto sanitize = [&](const std::string& from, const std::string& to, char** result, std::uint32_t* status) {
    return sanitize_acl_file_entry(from.data(), from.size(), to.data(), to.size(), folders, result, status);
  };
  std::uint32_t status = 99;
  vx::OwnedNativeString answer;
  vx::OwnedNativeString message(sanitize(source, dest, answer.out(), &status));
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(message.str(),
            std::string(vx::kNativeErrorMessageLabel) + "Failed to read the ACL file " + source + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(answer.has_value());
  std::ifstream in(destination);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "old rules\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it

  // Sources that cannot be read say why, after the source's path.
  ASSERT_EQ(::mkfifo((folder / "fifo.acl").c_str(), 0600), 0);
  std::ofstream(folder / "latin1.acl") << "caf\xe9.com\n";
  const std::pair<std::string, std::string> unreadable[] = {
      {(folder / "fifo.acl").string(), "it is not a regular file"},
      {folder.string(), std::strerror(EISDIR)},
      {(folder / "latin1.acl").string(), "stream did not contain valid UTF-8"},
  };
  for (const auto& [from, why] : unreadable) {
    vx::OwnedNativeString refused(sanitize(from, dest, answer.out(), &status));
    EXPECT_EQ(status, 7u) << from;
    EXPECT_EQ(refused.str(), std::string(vx::kNativeErrorMessageLabel) + "Failed to read the ACL file " + from + ": " + why);
  }
  fs::remove(folder / "fifo.acl");
  fs::remove(folder / "latin1.acl");

  // A source of any size is read whole: one byte past 64 MiB, most of it
  // empty lines.
  {
    std::ofstream large(folder / "large.acl");
    large << "large.example\n" << std::string((64u << 20) + 1 - 14, '\n');
  }
  vx::OwnedNativeString large_answer;
  vx::OwnedNativeString large_failure(sanitize((folder / "large.acl").string(), dest, large_answer.out(), &status));
  EXPECT_EQ(status, 0u) << large_failure.str();
  EXPECT_EQ(Json::parse(large_answer.view())["rawSize"], (64u << 20) + 1);
  fs::remove(folder / "large.acl");

  std::string blank = "  ";
  vx::OwnedNativeString empty_path(sanitize(blank, dest, answer.out(), &status));
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(empty_path.view(), std::string(vx::kNativeErrorMessageLabel) + "ACL source path is empty");
  vx::OwnedNativeString no_result(sanitize(dest, dest, nullptr, &status));
  EXPECT_EQ(status, 1u);
}

// The destination is the bundle's choice: only a regular file inside the
// application's data folders is written or replaced.
TEST(SanitizeAclFile, WritesOnlyRegularFilesInsideTheDataFolders) {
  namespace fs = std::filesystem;
  vx::testing::TempDir dir("vx-acl-destination");
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  const std::vector<fs::path> folders = {data, dir.path() / "config"};
  const std::string source = (dir.path() / "source.acl").string();
  std::ofstream(source) << "example.com\n";
  std::ofstream(outside / "kept.acl") << "kept\n";
  fs::create_directory_symlink(outside, data / "link");
  ASSERT_EQ(::mkfifo((data / "fifo.acl").c_str(), 0600), 0);
  fs::create_directory(data / "folder.acl");

  struct Case {
    fs::path destination;
    std::string refusal;  // the end of the message; empty: written
  };
  const Case cases[] = {
      {data / "rules.acl", ""},
      {data / "new/rules.acl", ""},
      {outside / "kept.acl", "lies outside the application data folders"},
      {data / "link/kept.acl", "lies outside the application data folders"},
      {data / "../outside/kept.acl", "lies outside the application data folders"},
      {data / "fifo.acl", "it is not a regular file"},
      {data / "folder.acl", "it is not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string dest = c.destination.string();
    std::uint32_t status = 99;
    vx::OwnedNativeString answer;
    vx::OwnedNativeString message(
        sanitize_acl_file_entry(source.data(), source.size(), dest.data(), dest.size(), folders, answer.out(), &status));
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0u) << dest << ": " << message.str();
      EXPECT_TRUE(vx::testing::read_text_file(c.destination).starts_with("(^|\\.)example\\.com$")) << dest;
    } else {
      EXPECT_EQ(status, 7u) << dest;
      EXPECT_TRUE(message.str().ends_with(c.refusal)) << dest << ": " << message.str();
      EXPECT_FALSE(answer.has_value()) << dest;
    }
  }
  EXPECT_EQ(vx::testing::read_text_file(outside / "kept.acl"), "kept\n");
  std::error_code error;
  EXPECT_EQ(fs::status(data / "fifo.acl", error).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace vx::compiler
