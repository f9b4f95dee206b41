// The C interface on plain handles (no session is ever bound in this
// program): the folder and name rules, rotation, listing, tail, clear, the
// last-error slot, the logger on a plain target, and the device identity
// entry without a session.
#include "diagnostics/file_log/file_log_c.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "diagnostics/file_log/device_identity.h"
#include "diagnostics/file_log/logger.h"
#include "testing/native_text.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::file_log {
namespace {

namespace fs = std::filesystem;

std::string last_error() {
  const char* text = file_log_last_error();
  return text == nullptr ? std::string("<none>") : std::string(text);
}

struct Handle {
  explicit Handle(FileLogHandleObject* h) : handle(h) {}
  ~Handle() { file_log_release(handle); }
  FileLogHandleObject* handle;
};

std::string take(char* text) { return testing::take_native_string(text).value_or("<null>"); }

std::vector<std::string> list(FileLogHandleObject* handle) {
  std::size_t count = 99;
  char** files = file_log_list_files(handle, &count);
  EXPECT_NE(files, nullptr) << last_error();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(files[i]);
  file_log_free_string_list(files, count);
  return out;
}

class PlainLogFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", data().c_str(), 1); }
  fs::path data() const { return dir.path() / "data"; }
  fs::path folder() const { return data() / "com.vantorix.vip" / "Logs"; }
  FileLogHandleObject* open(std::uint64_t max, std::uint32_t history, const char* name = "app.txt") {
    return file_log_open(folder().c_str(), name, max, history);
  }

  testing::TempDir dir{"vx-plain-log"};
};

// Both entries that open a plain log create its folder with every missing
// parent wherever the path points: a relative one from the working folder, a
// link to a folder followed. Only a name of more than one component (which
// would reach through a folder of the name) is refused, and something that is
// not a folder is the system's "file exists".
TEST_F(PlainLogFixture, FolderIsCreatedWithItsParentsWhereverThePathPoints) {
  testing::TempDir outside{"vx-outside"};
  using Entry = bool (*)(const char* directory, const char* name);
  const std::pair<const char*, Entry> entries[] = {
      {"open",
       [](const char* directory, const char* name) {
         Handle h(file_log_open(directory, name, 0, 0));
         if (h.handle == nullptr) return false;
         const char* line[] = {"written"};
         return file_log_append_lines(h.handle, line, 1) == 0;
       }},
      {"install_logger",
       [](const char* directory, const char* name) {
         const bool ok = file_log_install_logger(directory, name, 3) == 0;
         (void)file_log_uninstall_logger();
         return ok;
       }},
  };
  fs::create_directories(data());
  fs::create_symlink(outside.path(), data() / "linked");
  (void)testing::write_text_file(data() / "plain-file", "x");
  const fs::path working = fs::current_path();
  for (const auto& [prefix, entry] : entries) {
    SCOPED_TRACE(prefix);
    const std::string deep = (outside.path() / prefix / "a" / "b" / "Logs").string();
    ASSERT_TRUE(entry(deep.c_str(), "app.txt")) << last_error();
    EXPECT_TRUE(fs::is_directory(deep)) << "a folder outside the data folder, parents included";
    const std::string through_link = (data() / "linked" / prefix / "Logs").string();
    ASSERT_TRUE(entry(through_link.c_str(), "app.txt")) << last_error();
    EXPECT_TRUE(fs::is_directory(outside.path() / prefix / "Logs")) << "a link on the way is followed";
    const std::string dotted = (outside.path() / prefix / "x" / ".." / "y").string();
    ASSERT_TRUE(entry(dotted.c_str(), "app.txt")) << last_error();
    EXPECT_TRUE(fs::is_directory(outside.path() / prefix / "y"));
    EXPECT_FALSE(fs::exists(outside.path() / prefix / "x")) << "\"..\" is taken apart before anything is made";
    for (const std::string& linked : {(data() / "linked").string(), (data() / "linked").string() + "/"}) {
      ASSERT_TRUE(entry(linked.c_str(), (std::string(prefix) + ".txt").c_str())) << linked << " " << last_error();
    }
    fs::current_path(outside.path());
    const bool relative = entry((std::string(prefix) + "-relative/logs").c_str(), "app.txt");
    fs::current_path(working);
    ASSERT_TRUE(relative) << last_error();
    EXPECT_TRUE(fs::is_directory(outside.path() / (std::string(prefix) + "-relative") / "logs"))
        << "a relative folder is the working folder's";

    struct Case {
      std::string directory;
      const char* name;
      std::string message;
    };
    const std::string name_error = std::string(prefix) + ": invalid_log_file_name";
    const Case refused[] = {
        {(data() / "plain-file").string(), "app.txt", std::string(prefix) + ": File exists (os error 17)"},
        {folder().string(), "../../escape.txt", name_error},
        {folder().string(), "sub/app.txt", name_error},
        {folder().string(), "..", name_error},
        {folder().string(), "", name_error},
    };
    for (const auto& c : refused) {
      EXPECT_FALSE(entry(c.directory.c_str(), c.name)) << c.directory << " " << c.name;
      EXPECT_EQ(last_error(), c.message) << c.directory << " " << c.name;
    }
  }
  // The open entry wrote through the link (once with a trailing "/") into the
  // folder it leads to.
  EXPECT_EQ(testing::read_text_file(outside.path() / "open.txt"), "written\nwritten\n");

  EXPECT_EQ(file_log_open(nullptr, "a", 0, 0), nullptr);
  EXPECT_EQ(last_error(), "log directory is null");
  Handle ok(open(0, 0));
  ASSERT_NE(ok.handle, nullptr) << last_error();
  EXPECT_EQ(take(file_log_path(ok.handle)), (folder() / "app.txt").string());
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(PlainLogFixture, AppendRotatesAtTheLimitIntoItsHistory) {
  Handle h(open(100, 2));
  ASSERT_NE(h.handle, nullptr) << last_error();
  const fs::path p = folder() / "app.txt";
  const std::string line99(99, 'a');
  const char* first[] = {line99.c_str()};
  ASSERT_EQ(file_log_append_lines(h.handle, first, 1), 0) << last_error();
  EXPECT_EQ(fs::file_size(p), 100u);
  (void)testing::write_text_file(p.string() + ".1", "previous\n");
  const char* next[] = {"b", "c\n", ""};
  ASSERT_EQ(file_log_append_lines(h.handle, next, 3), 0) << last_error();
  EXPECT_EQ(testing::read_text_file(p), "b\nc\n\n");
  EXPECT_EQ(testing::read_text_file(p.string() + ".1"), line99 + "\n");
  EXPECT_EQ(testing::read_text_file(p.string() + ".2"), "previous\n");

  // No rotation with history 0; a long line is written whole.
  Handle unbounded(open(100, 0, "other.txt"));
  const std::string long_line(10000, 'z');
  const char* big[] = {long_line.c_str(), long_line.c_str()};
  ASSERT_EQ(file_log_append_lines(unbounded.handle, big, 2), 0);
  EXPECT_EQ(fs::file_size(folder() / "other.txt"), 20002u);

  // Count 0 with no array still opens (creating) the file.
  Handle empty(open(0, 0, "empty.txt"));
  ASSERT_EQ(file_log_append_lines(empty.handle, nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(folder() / "empty.txt"));
  const char* with_null[] = {"x", nullptr};
  EXPECT_EQ(file_log_append_lines(empty.handle, with_null, 2), -1);
  EXPECT_EQ(last_error(), "null line at index");
  EXPECT_EQ(fs::file_size(folder() / "empty.txt"), 0u) << "nothing is written";
}

TEST_F(PlainLogFixture, ListingTailAndClear) {
  Handle h(open(0, 3));
  const fs::path p = folder() / "app.txt";
  EXPECT_EQ(take(file_log_read_tail(h.handle, 10)), "") << "a missing file reads as empty";
  // An empty list is a non-null array, released as any other (the leak
  // checker of the sanitizer build sees one that is not).
  EXPECT_TRUE(list(h.handle).empty());
  (void)testing::write_text_file(p, "0123456789\xff");
  (void)testing::write_text_file(p.string() + ".2", "two");
  EXPECT_EQ(list(h.handle), (std::vector<std::string>{p.string(), p.string() + ".2"}));
  EXPECT_EQ(take(file_log_read_tail(h.handle, 4)), "789\xEF\xBF\xBD");
  EXPECT_EQ(take(file_log_read_tail(h.handle, 1000)), "0123456789\xEF\xBF\xBD");

  // Clear deletes regular files only: a link at P.1 and its target stay.
  testing::TempDir outside{"vx-outside"};
  (void)testing::write_text_file(outside.path() / "precious", "keep");
  fs::create_symlink(outside.path() / "precious", p.string() + ".1");
  fs::create_directory(p.string() + ".3");
  ASSERT_EQ(file_log_clear(h.handle), 0);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(p.string() + ".2"));
  EXPECT_TRUE(fs::is_symlink(p.string() + ".1"));
  EXPECT_TRUE(fs::is_directory(p.string() + ".3"));
  EXPECT_EQ(testing::read_text_file(outside.path() / "precious"), "keep");
  EXPECT_EQ(file_log_clear(h.handle), 0) << "nothing left to delete is fine";
  EXPECT_EQ(file_log_flush_handle(h.handle), 0);
}

TEST_F(PlainLogFixture, NullArgumentsAndTheLastErrorSlot) {
  std::size_t count = 0;
  EXPECT_EQ(file_log_path(nullptr), nullptr);
  EXPECT_EQ(last_error(), "file log handle is null");
  EXPECT_EQ(file_log_append_lines(nullptr, nullptr, 0), -1);
  EXPECT_EQ(file_log_list_files(nullptr, &count), nullptr);
  Handle h(open(0, 0));
  EXPECT_EQ(file_log_list_files(h.handle, nullptr), nullptr);
  EXPECT_EQ(last_error(), "count pointer is null");
  EXPECT_EQ(file_log_append_lines(h.handle, nullptr, 2), -1);
  EXPECT_EQ(last_error(), "line array is null");
  EXPECT_EQ(file_log_install_logger(folder().c_str(), "n.txt", 6), -1);
  EXPECT_EQ(last_error(), "log level is out of range");
  file_log_release(nullptr);
  file_log_free_string_list(nullptr, 3);
  EXPECT_EQ(file_log_current(), nullptr) << "no session is bound in this program";
  // The slot is per thread.
  std::string other;
  std::thread([&] { other = last_error(); }).join();
  EXPECT_EQ(other, "<none>");
}

TEST_F(PlainLogFixture, LoggerWritesItsLinesToAPlainTargetAtItsLevel) {
  ASSERT_EQ(file_log_install_logger(folder().c_str(), "native.log", 3), 0) << last_error();
  log::info("vantorix_host", "started", {{"step", "4"}});
  log::debug("vantorix_host", "hidden");
  log::error("storage", "failed");
  auto text = testing::read_text_file(folder() / "native.log");
  std::istringstream lines(text);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, third)) << text;
  EXPECT_TRUE(first.ends_with("+08:00 INFO  [vantorix_host] started step=4")) << first;
  EXPECT_TRUE(second.ends_with("+08:00 ERROR [storage] failed")) << second;
  EXPECT_EQ(first.size(), std::string("2024-01-01T00:00:00.000+08:00 INFO  [vantorix_host] started step=4").size());

  ASSERT_EQ(file_log_install_logger(folder().c_str(), "native.log", 0), 0);
  log::error("storage", "silenced");
  ASSERT_EQ(file_log_uninstall_logger(), 0);
  log::error("storage", "still silenced");
  EXPECT_EQ(testing::read_text_file(folder() / "native.log"), text);
}

TEST(LoggerLine, TimeCarriesTheFixedOffset) {
  const log::Record record{std::chrono::system_clock::time_point(std::chrono::milliseconds(1718100000123)),
                           log::Level::kWarn, "api", "slow", {}};
  EXPECT_EQ(format_logger_line(record), "2024-06-11T18:00:00.123+08:00 WARN  [api] slow");
  EXPECT_EQ(format_logger_line(record, -90), "2024-06-11T08:30:00.123-01:30 WARN  [api] slow");
}

DeviceIdentityReport valid_report() {
  DeviceIdentityReport r{};
  r.version = 1;
  r.operationId = "0b3c5a52-1f0e-4d7a-9c1e-6f2a8b9d4e31";
  r.identityPlatform = "windows";
  r.identityProvider = "device_info";
  r.identitySource = "firmware";
  r.identityStage = "firmware_read";
  r.outcome = "success";
  r.identityReason = "selected";
  r.identityPersistence = "saved";
  r.elapsedMs = 12;
  r.errorDomain = nullptr;
  r.errorCode = 0;
  r.hasError = 0;
  r.deviceId = nullptr;
  return r;
}

TEST(DeviceIdentity, ReportsAreCheckedAgainstTheirVocabularies) {
  const std::string long_id(257, 'd');
  struct Case {
    const char* name;
    std::function<void(DeviceIdentityReport&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"valid", [](DeviceIdentityReport&) {}, true},
      {"version 2", [](DeviceIdentityReport& r) { r.version = 2; }, false},
      {"capital W", [](DeviceIdentityReport& r) { r.identityPlatform = "Windows"; }, false},
      {"upper-case id", [](DeviceIdentityReport& r) { r.operationId = "0B3C5A52-1F0E-4D7A-9C1E-6F2A8B9D4E31"; }, true},
      {"braced id", [](DeviceIdentityReport& r) { r.operationId = "{0b3c5a52-1f0e-4d7a-9c1e-6f2a8b9d4e3}"; }, false},
      {"bare id", [](DeviceIdentityReport& r) { r.operationId = "0b3c5a521f0e4d7a9c1e6f2a8b9d4e31"; }, false},
      {"null stage", [](DeviceIdentityReport& r) { r.identityStage = nullptr; }, false},
      {"bad utf-8", [](DeviceIdentityReport& r) { r.identityReason = "\xff"; }, false},
      {"elapsed 2^53-1", [](DeviceIdentityReport& r) { r.elapsedMs = (1ull << 53) - 1; }, true},
      {"elapsed 2^53", [](DeviceIdentityReport& r) { r.elapsedMs = 1ull << 53; }, false},
      {"hasError 2", [](DeviceIdentityReport& r) { r.hasError = 2; }, false},
      {"error without domain", [](DeviceIdentityReport& r) { r.hasError = 1; }, false},
      {"error", [](DeviceIdentityReport& r) { r.hasError = 1, r.errorDomain = "win32", r.errorCode = -2147024894; }, true},
      {"huge error code", [](DeviceIdentityReport& r) { r.hasError = 1, r.errorDomain = "io", r.errorCode = INT64_MIN; }, false},
      {"unknown domain", [](DeviceIdentityReport& r) { r.hasError = 1, r.errorDomain = "nt"; }, false},
      {"domain ignored", [](DeviceIdentityReport& r) { r.errorDomain = "not read"; }, true},
      {"empty device id", [](DeviceIdentityReport& r) { r.deviceId = ""; }, false},
      {"tab in device id", [](DeviceIdentityReport& r) { r.deviceId = "ab\tc"; }, false},
      {"C1 control in device id", [](DeviceIdentityReport& r) { r.deviceId = "ab\xC2\x85" "c"; }, false},
      {"long device id", [&](DeviceIdentityReport& r) { r.deviceId = long_id.c_str(); }, false},
      {"device id", [](DeviceIdentityReport& r) { r.deviceId = "HW-\xE4\xB8\xAD"; }, true},
  };
  for (const auto& c : cases) {
    auto r = valid_report();
    c.edit(r);
    EXPECT_EQ(device_identity_event(r, 0, 1, std::chrono::system_clock::now()).has_value(), c.valid) << c.name;
    EXPECT_EQ(diagnostics_record_device_identity(&r), c.valid ? 1 : 3) << c.name << ": no session bound";
  }
  EXPECT_EQ(diagnostics_record_device_identity(nullptr), 3);
}

TEST(DeviceIdentity, EventLineKeepsItsKeyOrder) {
  auto r = valid_report();
  r.outcome = "soft_failed";
  r.hasError = 1;
  r.errorDomain = "io";
  r.errorCode = -5;
  r.deviceId = "id \"q\"";
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1718100000123));
  EXPECT_EQ(*device_identity_event(r, 7, 4242, now),
            "{\"ts\":\"2024-06-11T10:00:00.123Z\",\"level\":\"WARN\",\"ctx\":{\"component\":\"diagnostics\","
            "\"event\":\"device_identity\",\"phase\":\"device_identity_read\","
            "\"operationId\":\"0b3c5a52-1f0e-4d7a-9c1e-6f2a8b9d4e31\",\"identityPlatform\":\"windows\","
            "\"identityProvider\":\"device_info\",\"identitySource\":\"firmware\",\"identityStage\":\"firmware_read\","
            "\"identityReason\":\"selected\",\"identityPersistence\":\"saved\",\"outcome\":\"soft_failed\","
            "\"elapsedMs\":12,\"sequence\":7,\"pid\":4242,\"errorDomain\":\"io\",\"errorCode\":-5,"
            "\"deviceId\":\"id \\\"q\\\"\"}}");
  r.outcome = "stale";
  r.hasError = 0;
  r.deviceId = nullptr;
  auto info = *device_identity_event(r, 0, 1, now);
  EXPECT_NE(info.find("\"level\":\"INFO\""), std::string::npos);
  EXPECT_EQ(info.find("errorDomain"), std::string::npos);
  EXPECT_EQ(info.find("deviceId"), std::string::npos);
}

}  // namespace
}  // namespace vx::diagnostics::file_log
