// The diagnostic kit's log service on real folders: creation, log lines and
// labels, size rotation and the rotation entry, listings, crash records
// (file-name rule, atomic saves, pending and uploaded), the repair of a broken
// lock, crash recording while the lock is held, and zip exports checked by
// unzip -t, zipinfo, 7z and python3 zipfile, big files streamed whole, and
// files that change or are swapped before or while they are copied.
#include "diagnostics/kit_store/diagnostic_log_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "diagnostics/kit_store/internal/locks.h"
#include "testing/native_text.h"
#include "testing/peers/address_room.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit_store {
namespace {

namespace fs = std::filesystem;

// Turns a text the service returned into an optional; the tests read an empty optional as the
// service's failure answer, so a null result can be asserted on like any other value.
std::optional<std::string> take(char* text) { return testing::take_native_string(text); }

// The expectation separates a null answer from a real empty list: after a failure the parse still
// gets "[]", so the test goes on with an empty vector instead of throwing on missing text.
std::vector<std::string> listed(std::uint64_t handle) {
  auto text = take(diagnostic_list_log_files(handle));
  EXPECT_TRUE(text);
  return nlohmann::json::parse(text.value_or("[]")).get<std::vector<std::string>>();
}

// Gives each test its own temporary folder and one running service in it, so file counts in the
// assertions start from exactly one log file, the one opened at creation.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path returned by root() is a temporary that lives to the end of this statement, so its
    // c_str() is valid only for the duration of the call.
    handle = diagnostic_service_create(root().c_str());
    ASSERT_NE(handle, 0u);
  }
  // Runs before the fixture's members are destroyed, so the service is released while its
  // temporary folder still exists. If creation failed, handle is 0, which names no service.
  void TearDown() override { diagnostic_service_free(handle); }
  fs::path root() const { return dir.path() / "DiagnosticKit"; }
  fs::path logs() const { return root() / "logs"; }
  fs::path crashes() const { return root() / "crashes"; }
  // Reads the folder directly and in no particular order, whatever the extension. It therefore
  // also counts entries that the service's own listing leaves out, which listed() cannot show.
  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(logs())) out.push_back(e.path());
    return out;
  }

  testing::TempDir dir{"vx-kit"};
  std::uint64_t handle = 0;
};

TEST(DiagnosticService, BlankRootsCreateNothing) {
  EXPECT_EQ(diagnostic_service_create(nullptr), 0u);
  // Blank covers more than ASCII space and tab: the three bytes at the end are a non-ASCII space
  // in UTF-8, and a root made only of such characters is refused as well.
  EXPECT_EQ(diagnostic_service_create(" \t\xE3\x80\x80"), 0u);
  // The byte 0xff never occurs in valid UTF-8, so this root is refused for its encoding rather
  // than for being blank.
  EXPECT_EQ(diagnostic_service_create("\xff"), 0u);
  EXPECT_EQ(diagnostic_write_log_entry(0, "info", "m", nullptr), 0);
  // An unknown handle answers null, not the text "[]", so a caller can tell a missing service from
  // an empty store.
  EXPECT_EQ(diagnostic_list_log_files(987654321), nullptr);
}

TEST_F(ServiceFixture, CreationMakesTheFoldersAndDistinctLogFiles) {
  EXPECT_TRUE(fs::is_directory(root() / "upload"));
  // A second service on the same root must not share the first one's log file: it gets a higher
  // handle and a file of its own, which makes two files in the folder.
  const auto second = diagnostic_service_create(root().c_str());
  ASSERT_NE(second, 0u);
  EXPECT_GT(second, handle);
  EXPECT_EQ(log_files().size(), 2u);
  const std::regex name(R"(app_\d+_\d+_\d+\.log)");
  for (const auto& file : log_files()) EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
  diagnostic_service_free(second);
  // Handles are not reused, so a call made with a freed one fails with 0 instead of reaching
  // another service.
  EXPECT_EQ(diagnostic_write_log_entry(second, "info", "gone", nullptr), 0);
}

TEST_F(ServiceFixture, LinesCarryTheirLabelAndTag) {
  // One entry to write and the text expected after the timestamp. The table is walked twice, first
  // to write and then to read back, so the line order in the file is checked too.
  struct Case {
    const char* level;
    const char* tag;
    const char* expected;
  };
  const Case cases[] = {
      {"WARNING", "net", " [WARN] [net] m"}, {"Warn", nullptr, " [WARN] m"},  {"INFO", "", " [INFO] m"},
      {"notice", nullptr, " [INFO] m"},      {"", nullptr, " [INFO] m"},      {"TrAcE", "x", " [TRACE] [x] m"},
      {"debug", nullptr, " [DEBUG] m"},      {"error", "e", " [ERROR] [e] m"}, {"info", "\xff", " [INFO] m"},
  };
  // The last case passes a tag that is not valid UTF-8: the line is still written, but without its
  // tag part. A bad tag costs only the tag, while a bad message refuses the whole entry.
  for (const auto& c : cases) ASSERT_EQ(diagnostic_write_log_entry(handle, c.level, "m", c.tag), 1);
  // A null level is refused, unlike the empty level in the table, which falls back to INFO.
  // Neither this call nor the next may add a line.
  EXPECT_EQ(diagnostic_write_log_entry(handle, nullptr, "m", nullptr), 0);
  EXPECT_EQ(diagnostic_write_log_entry(handle, "info", "\xff", nullptr), 0);
  // The file is read while the service still has it in use, so this also shows that an entry is
  // readable once its write has answered 1.
  std::istringstream lines(testing::read_text_file(log_files().at(0)));
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // The timestamp has a fixed width: 10 characters of date, the T, 8 of time, a dot, 3 digits
    // and the Z make 24. The rest of the line starts at that offset.
    EXPECT_TRUE(std::regex_match(line.substr(0, 24), stamp)) << line;
    EXPECT_EQ(line.substr(24), c.expected) << c.level;
  }
}

TEST_F(ServiceFixture, WritingPastTenMebibytesRotates) {
  // The fixed parts are 24 for the time, 8 for the label with its spaces and 1 for the newline, 33
  // in all, so the finished line fills the file to exactly the limit.
  const std::string exact(10485760 - 33, 'm');  // 24 + " [INFO] " + message + "\n"
  ASSERT_EQ(diagnostic_write_log_entry(handle, "info", exact.c_str(), nullptr), 1);
  // Reaching the limit exactly does not start a new file; it takes the further short entry below
  // to get a second one.
  ASSERT_EQ(log_files().size(), 1u);
  EXPECT_EQ(fs::file_size(log_files()[0]), 10485760u);
  ASSERT_EQ(diagnostic_write_log_entry(handle, "info", "x", nullptr), 1);
  EXPECT_EQ(log_files().size(), 2u) << "a new current file after the one that passed the limit";
}

TEST_F(ServiceFixture, RotationKeepsTheFiveNewest) {
  for (int i = 0; i < 5; ++i) {
    const auto path = logs() / ("app_1_1_" + std::to_string(900 + i) + ".log");
    (void)testing::write_text_file(path, "old");
    // Backdates the files from 2 days (900) to 6 days (904), so a higher number means an older
    // file. The ages come from the modification time, not from the name.
    testing::run_tool("touch", {"-d", std::to_string(i + 2) + " days ago", path.string()});
  }
  ASSERT_EQ(log_files().size(), 6u);
  // Rotation also starts a new current file, which counts towards the five kept: 6 files plus the
  // new one make 7, so the two oldest, 904 and 903, go.
  EXPECT_EQ(diagnostic_rotate_logs(handle), 2u);
  EXPECT_EQ(log_files().size(), 5u);
  EXPECT_FALSE(fs::exists(logs() / "app_1_1_904.log"));
  EXPECT_FALSE(fs::exists(logs() / "app_1_1_903.log"));
  // Rotating again deletes one more although only five files were there: the fresh current file
  // makes six, and the oldest has to leave.
  EXPECT_EQ(diagnostic_rotate_logs(handle), 1u);
}

TEST_F(ServiceFixture, ListingTakesOnlyTheLogExtension) {
  (void)testing::write_text_file(logs() / ".log", "");
  (void)testing::write_text_file(logs() / "upper.LOG", "");
  (void)testing::write_text_file(logs() / "notes.txt", "");
  // This entry has the right extension but is a link to a folder, so the name alone does not get
  // it listed.
  fs::create_symlink(dir.path(), logs() / "linked.log");
  auto files = listed(handle);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".log"));
  // Removes the service's own log file, leaving just the entries that must be ignored. The listing
  // then has to answer an empty array, not null.
  for (const auto& file : log_files()) {
    if (file.filename().string().starts_with("app_")) fs::remove(file);
  }
  EXPECT_EQ(take(diagnostic_list_log_files(handle)), "[]");
}

TEST_F(ServiceFixture, ListingOrdersATimeBefore1970AsItIs) {
  // The epoch file is the newer one; a time before 1970 is no unreadable time.
  auto dated = [](const fs::path& path, std::int64_t seconds) {
    (void)testing::write_text_file(path, "");
    // The two entries are the access and the modification time, both set to the same second;
    // negative seconds lie before 1970.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  ASSERT_TRUE(dated(logs() / "a.log", 0));
  ASSERT_TRUE(dated(logs() / "b.log", -1000));
  // Reads the time back first, because a file system that cannot store a negative time would make
  // the order below meaningless; the test is then skipped, not failed.
  struct stat info {};
  ASSERT_EQ(::stat((logs() / "b.log").c_str(), &info), 0);
  if (info.st_mtim.tv_sec != -1000) GTEST_SKIP() << "this file system keeps no time before 1970";
  auto files = listed(handle);
  // The third file is the service's current log, written just now and therefore first; then come
  // second 0 and second -1000.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1], (logs() / "a.log").string());
  EXPECT_EQ(files[2], (logs() / "b.log").string());
}

TEST_F(ServiceFixture, CrashRecordsAreNamedByTheirIdAndSavedWhole) {
  // Covers a missing, empty, non-text or null id, ids with path separators, a record that is no
  // object, text after the object, and a null record. Each must answer null and leave the folder
  // empty.
  const char* refused[] = {"{}",
                           "{\"id\":\"\"}",
                           "{\"id\":7}",
                           "{\"id\":null}",
                           "{\"id\":\"../../escape\"}",
                           "{\"id\":\"a/b\"}",
                           "[1]",
                           "{\"id\":\"x\"} trailing",
                           nullptr};
  for (const char* record : refused) EXPECT_EQ(diagnostic_record_crash(handle, record), nullptr) << record;
  // One character more than the 128 an id may have.
  EXPECT_EQ(diagnostic_record_crash(handle, ("{\"id\":\"" + std::string(129, 'a') + "\"}").c_str()), nullptr);
  EXPECT_TRUE(fs::is_empty(crashes()));
  // Joined unchecked to the crash folder, the id "../../escape" would climb two levels and land
  // here, in the temporary folder above the store's root.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));

  const std::string record =
      R"({"id":"1718100000123-42-7","timestamp":1718100000123,"crashType":"native","message":"boom \u00e9",)"
      R"("status":"pending","filePath":null,"deviceInfo":{"locale":"de-DE"}})";
  auto path = take(diagnostic_record_crash(handle, record.c_str()));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (crashes() / "crash-1718100000123-42-7.json").string());
  auto stored = testing::read_text_file(*path);
  EXPECT_EQ(stored, R"({"id":"1718100000123-42-7","timestamp":1718100000123,"crashType":"native","message":"boom é",)"
                    R"("status":"pending","filePath":")" + *path + R"(","deviceInfo":{"locale":"de-DE"}})");
  ASSERT_TRUE(take(diagnostic_record_crash(handle, R"({"id":"1718100000123-42-7","status":"pending","n":2})")));
  EXPECT_NE(testing::read_text_file(*path).find("\"n\":2"), std::string::npos) << "the same id replaces the file";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(crashes())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST_F(ServiceFixture, PendingRecordsAndMarkingThemUploaded) {
  ASSERT_TRUE(take(diagnostic_record_crash(handle, R"({"id":"a","status":"pending"})")));
  ASSERT_TRUE(take(diagnostic_record_crash(handle, R"({"id":"b","status":"uploaded"})")));
  ASSERT_TRUE(take(diagnostic_record_crash(handle, R"({"id":"c","status":"pending","x":1})")));
  (void)testing::write_text_file(crashes() / "crash-broken.json", "{not json");
  // The broken file written above must not fail the whole call: it is skipped, and the pending
  // records are still returned.
  auto pending = nlohmann::json::parse(*take(diagnostic_read_crash_reports(handle)));
  std::set<std::string> ids;
  for (const auto& r : pending) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"a", "c"}));

  EXPECT_EQ(diagnostic_mark_crash_uploaded(handle, "zzz"), 0);
  // Keeps the text from before the change, so that the part ahead of the status can be compared
  // byte for byte; marking may alter the value but not move the field.
  const auto before = testing::read_text_file(crashes() / "crash-c.json");
  ASSERT_EQ(diagnostic_mark_crash_uploaded(handle, "c"), 1);
  const auto after = testing::read_text_file(crashes() / "crash-c.json");
  EXPECT_EQ(after.substr(0, after.find("\"status\"")), before.substr(0, before.find("\"status\"")))
      << "the status keeps its place";
  EXPECT_NE(after.find("\"status\":\"uploaded\",\"x\":1"), std::string::npos) << after;
  pending = nlohmann::json::parse(*take(diagnostic_read_crash_reports(handle)));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], "a");
}

TEST_F(ServiceFixture, CrashRecordingNeverWaitsForTheServicesLock) {
  std::optional<std::string> path;
  // The record is made on the very thread that holds the services' lock. If recording asked for
  // that lock too, it would wait for its own thread.
  internal::with_services_locked([&] { path = take(diagnostic_record_crash(handle, R"({"id":"held"})")); });
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(ServiceFixture, AFaultWhileLockedIsRepairedByTheNextUser) {
  ASSERT_EQ(diagnostic_write_log_entry(handle, "info", "before", nullptr), 1);
  // The exception leaves while the lock is held, which marks it broken, and it still reaches the
  // caller. The next write then has to repair the state before it can work.
  EXPECT_THROW(internal::with_services_locked([] { throw std::runtime_error("fault inside"); }), std::runtime_error);
  ASSERT_EQ(diagnostic_write_log_entry(handle, "info", "after", nullptr), 1);
  EXPECT_EQ(log_files().size(), 2u) << "the repair closed the current file; the write opened a new one";
}

// python3 zipfile's view of an archive: name, method, date and SHA-256 of each entry.
std::string zip_entries(const std::string& archive) {
  // Prints one line per entry, such as "logs/a.log 8 (1980, 1, 1, 0, 0, 0) <digest>", where 8 is
  // the deflate method. Callers search for such lines or count them, and reading an entry also
  // checks its CRC.
  const char* script =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.date_time, hashlib.sha256(z.read(i)).hexdigest())\n";
  auto outcome = testing::run_tool("/usr/bin/python3", {"-c", script, archive});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  return outcome.standard_output;
}

std::string sha256_of(const std::string& bytes) {
  auto outcome = testing::run_tool("sha256sum", {"-"}, bytes);
  // The tool prints the digest first, as 64 hex digits, followed by a file name that is cut off
  // here.
  return outcome.standard_output.substr(0, 64);
}

TEST_F(ServiceFixture, ExportIsADeflatedZipDatedNineteenEighty) {
  ASSERT_EQ(diagnostic_write_log_entry(handle, "info", "exported line", nullptr), 1);
  (void)testing::write_text_file(logs() / "extra.txt", std::string(50000, 'e'));
  (void)testing::write_text_file(logs() / "skipped.dat", "no");
  ASSERT_TRUE(take(diagnostic_record_crash(handle, R"({"id":"z1","status":"pending"})")));
  (void)testing::write_text_file(crashes() / "native.dmp", "dump");
  const std::string report = R"({"system":"report"})";
  // Neither of these two folder levels exists yet; the export has to create both.
  const auto out = dir.path() / "Documents" / "exports";
  auto archive = take(diagnostic_export_logs(handle, out.c_str(), 0x101, 1, report.c_str()));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(std::regex_match(fs::path(*archive).filename().string(),
                               std::regex(R"(diagnostic_export_\d+_\d+_\d+\.zip)")));
  auto tested = testing::run_tool("unzip", {"-t", *archive});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  auto info = testing::run_tool("zipinfo", {*archive});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.standard_output.find("defN 80-Jan-01 00:00 logs/extra.txt"), std::string::npos)
      << info.standard_output;
  const auto entries = zip_entries(*archive);
  // The listing returns only .log files, so extra.txt is not in it and the first path is the
  // service's current log.
  const std::string log_name = fs::path(listed(handle)[0]).filename().string();
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"logs/" + log_name, testing::read_text_file(logs() / log_name)},
           {"logs/extra.txt", testing::read_text_file(logs() / "extra.txt")},
           {"crashes/crash-z1.json", testing::read_text_file(crashes() / "crash-z1.json")},
           {"crashes/native.dmp", "dump"},
           {"system_report.json", report}}) {
    EXPECT_NE(entries.find(name + " 8 (1980, 1, 1, 0, 0, 0) " + sha256_of(bytes)), std::string::npos)
        << name << "\n" << entries;
  }
  EXPECT_EQ(entries.find("skipped.dat"), std::string::npos);

  // Crash files are present, yet 0x100 exports none of them, while 0x101 above did. A plain
  // non-zero test would treat both as on, so the low bits of the flag decide. With nothing
  // selected, a valid empty archive is still made.
  auto empty = take(diagnostic_export_logs(handle, out.c_str(), 0x100, 0, nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(zip_entries(*empty), "");
  EXPECT_NE(*empty, *archive);
  EXPECT_EQ(diagnostic_export_logs(handle, nullptr, 1, 1, nullptr), nullptr);
}

// The export holds one listed file open at a time: more files than the
// open-file limit leaves room for are all archived.
TEST_F(ServiceFixture, AnExportOfMoreFilesThanTheOpenFileLimitHoldsOneAtATime) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(testing::write_text_file(logs() / ("old-" + std::to_string(i) + ".log"), "line " + std::to_string(i)));
    ASSERT_TRUE(testing::write_text_file(crashes() / ("c-" + std::to_string(i) + ".json"), "{}"));
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The directory iterator holds a descriptor of its own while it counts, so the figure includes
  // that one as well.
  const auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  rlimit lowered = old;
  // Leaves about 64 free descriptors for some 600 files, so holding all of them open at once would
  // fail, while opening them one after another fits easily.
  lowered.rlim_cur = open_now + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The raw pointer is kept until the old limit is back, because a failing assertion returns at
  // once and would leave the lowered limit to the tests that follow.
  char* exported = diagnostic_export_logs(handle, (dir.path() / "out").c_str(), 1, 1, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &old);
  auto archive = take(exported);
  ASSERT_TRUE(archive) << "the export failed under a limit of " << lowered.rlim_cur << " open files";
  const std::string entries = zip_entries(*archive);
  // Each entry prints one line: 300 crash records, 300 old logs and the service's current log give
  // 601.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), static_cast<long>(kFiles + log_files().size()))
      << "every log file and every crash record";
  EXPECT_NE(entries.find("logs/old-299.log 8 "), std::string::npos);
  EXPECT_NE(entries.find("crashes/c-299.json 8 "), std::string::npos);
}

// A listed file that is a link or a FIFO when its copy begins fails the
// export, as a file that cannot be opened does: the open follows no link and
// waits on no FIFO, so nothing outside the store is read. No archive is left.
TEST_F(ServiceFixture, AListedFileSwappedForALinkOrAFifoFailsTheExport) {
  (void)testing::write_text_file(dir.path() / "secret.txt", "outside the store");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& file) { fs::create_symlink(dir.path() / "secret.txt", file); }},
      {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const fs::path listed_file = logs() / (std::string(c.name) + ".log");
    (void)testing::write_text_file(listed_file, "listed");
    int opened = 0;
    // The hook runs just before a file is opened for copying, after the listing was made. That
    // places the swap in the gap between listing and open.
    internal::set_before_export_open([&](const fs::path& file) {
      // The service's own log passes through the hook too and must stay as it is.
      if (file != listed_file) return;
      ++opened;
      // The name has to be free first, since neither a link nor a FIFO can be created over an
      // existing file.
      fs::remove(file);
      c.swap(file);
    });
    const fs::path out = dir.path() / ("out-" + std::string(c.name));
    EXPECT_EQ(diagnostic_export_logs(handle, out.c_str(), 0, 1, nullptr), nullptr) << c.name;
    // Cleared right after the export, because the hook refers to local variables of this loop pass
    // and must not outlive them.
    internal::set_before_export_open({});
    // Proves the swap really took place; without it, an export that failed for another reason
    // would pass as well.
    EXPECT_EQ(opened, 1) << c.name;
    EXPECT_TRUE(fs::is_empty(out)) << c.name << ": nothing of the failed archive is left";
    // Takes the link or FIFO away again, so that the next case and the final export start from
    // ordinary files.
    fs::remove(listed_file);
  }
  auto archive = take(diagnostic_export_logs(handle, (dir.path() / "out").c_str(), 0, 1, nullptr));
  ASSERT_TRUE(archive) << "the service goes on";
  EXPECT_NE(zip_entries(*archive).find("logs/app_"), std::string::npos);
}

// A sparse file of `size` bytes whose last bytes are `tail`.
void make_sparse(const fs::path& path, std::uint64_t size, const std::string& tail) {
  // Setting the length without writing leaves a hole that reads as zeros and takes hardly any disk
  // space. The tail then goes to the last bytes, so size must be at least the tail's length. A
  // failed assertion here ends only this helper, not the calling test.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// Every file is copied whole, however big, and streamed: three files of 60
// MiB and one of 64 MiB and 4 KiB leave the peak memory where it was. The
// archive holds nothing but the files (no entry of its own).
TEST_F(ServiceFixture, BigFilesAreStreamedAndCopiedWhole) {
  constexpr std::uint64_t kBig = (64ull << 20) + 4096;
  const std::string tail = "the newest line\n";
  // The tail marks the very end of the file, so a copy cut short at 64 MiB would lose it and be
  // noticed.
  make_sparse(logs() / "big.log", kBig, tail);
  make_sparse(crashes() / "huge.dmp", (64ull << 20) + 1, "D");
  for (int i = 0; i < 3; ++i) make_sparse(logs() / ("part" + std::to_string(i) + ".txt"), 60ull << 20, "p\n");

  // The peak is reset first, so that memory used by earlier tests does not hide what the export
  // needs.
  vx::testing::reset_peak_resident();
  const std::uint64_t before = vx::testing::peak_resident_bytes() >> 10;
  auto archive = take(diagnostic_export_logs(handle, (dir.path() / "out").c_str(), 1, 1, nullptr));
  const std::uint64_t peak = vx::testing::peak_resident_bytes() >> 10;
  ASSERT_TRUE(archive);
  // Both figures are in KiB, so the margin is 32 MiB. The smallest of the five big files has 60
  // MiB, so reading even one of them whole into memory would break the bound.
  EXPECT_LT(peak, before + 32 * 1024) << "peak " << peak << " KiB, " << before << " KiB before the export";

  auto tested = testing::run_tool("7z", {"t", *archive});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "big = z.read('logs/big.log')\n"
      "print(len(big), big.endswith(sys.argv[2].encode()))\n"
      "print(len(z.read('crashes/huge.dmp')), [len(z.read('logs/part%d.txt' % i)) for i in range(3)])\n"
      "print(sorted(n for n in z.namelist() if not n.startswith('logs/app_')))\n";
  auto read = testing::run_tool("/usr/bin/python3", {"-c", script, *archive, tail});
  ASSERT_EQ(read.exit_code, 0) << read.standard_error;
  const std::string sixty = std::to_string(60ull << 20);
  // Compares the exact sizes, the marked end of big.log and the list of names. The service's own
  // log is filtered out by its prefix because its name differs from run to run.
  EXPECT_EQ(read.standard_output,
            std::to_string(kBig) + " True\n" + std::to_string((64ull << 20) + 1) + " [" + sixty + ", " + sixty + ", " +
                sixty + "]\n"
                "['crashes/huge.dmp', 'logs/big.log', 'logs/part0.txt', 'logs/part1.txt', 'logs/part2.txt']\n");
}

// A file that grows or shrinks while it is copied still gives a sound
// archive: the entry is the file as its copy began (what is appended later
// is left out), or what was left of it. 7z and Python's reader check every
// entry's size and CRC.
TEST_F(ServiceFixture, AFileThatChangesWhileItIsCopiedGivesASoundArchive) {
  std::string grown(20000, 'g');
  std::string shrunk(20000, 's');
  for (std::size_t i = 0; i < grown.size(); i += 100) grown[i] = shrunk[i] = '\n';
  (void)testing::write_text_file(logs() / "grow.log", grown);
  (void)testing::write_text_file(logs() / "shrink.log", shrunk);
  bool grew = false;
  bool shrank = false;
  // The hook is called repeatedly during a copy, with the file and the number of bytes copied so
  // far.
  internal::set_before_export_read([&](const fs::path& file, std::uint64_t copied) {
    // Waits until part of the file has been copied, so the change falls in the middle of the copy
    // and not before it.
    if (copied < 8192) return;
    // The flag limits the change to one time; otherwise each later call for this file would append
    // another 5000 bytes.
    if (file.filename() == "grow.log" && !grew) {
      // The temporary stream closes at the end of the statement, so the added bytes are in the
      // file before the copy goes on.
      std::ofstream(file, std::ios::app) << std::string(5000, 'x');
      grew = true;
    } else if (file.filename() == "shrink.log" && !shrank) {
      // Cuts the file to 10000 bytes, above the 8192 at which the hook starts to act and well
      // below the 20000 the copy began with.
      fs::resize_file(file, 10000);
      shrank = true;
    }
  });
  auto archive = take(diagnostic_export_logs(handle, (dir.path() / "out").c_str(), 0, 1, nullptr));
  internal::set_before_export_read({});
  ASSERT_TRUE(archive);
  ASSERT_TRUE(grew && shrank) << "both files changed while they were copied";
  auto tested = testing::run_tool("7z", {"t", *archive});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  const auto entries = zip_entries(*archive);
  EXPECT_NE(entries.find("logs/grow.log 8 (1980, 1, 1, 0, 0, 0) " + sha256_of(grown + std::string(5000, 'x'))),
            std::string::npos)
      << entries;
  // The entry ends where the file now ends: its first 10000 bytes, with a size and checksum that
  // match them and not the earlier length.
  EXPECT_NE(entries.find("logs/shrink.log 8 (1980, 1, 1, 0, 0, 0) " + sha256_of(shrunk.substr(0, 10000))),
            std::string::npos)
      << entries;
  // testzip returns the name of the first damaged entry, or None when every entry reads back
  // correctly.
  auto checked = testing::run_tool("/usr/bin/python3",
                                   {"-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", *archive});
  EXPECT_EQ(checked.standard_output, "None\n") << checked.standard_error;
}

// A listed file replaced by another regular file before its copy (a new
// file written and renamed over it, as a writer's atomic save does) is
// copied as the open finds it: the entry is the new file, under the listed
// name.
TEST_F(ServiceFixture, AListedFileReplacedByAnotherRegularFileIsCopiedAsFound) {
  const fs::path late = logs() / "late.log";
  (void)testing::write_text_file(late, "listed");
  const std::string replacement = "written after the listing\n";
  int opened = 0;
  internal::set_before_export_open([&](const fs::path& file) {
    if (file != late) return;
    ++opened;
    // The new file is prepared outside the logs folder, so it cannot appear there as an entry of
    // its own. Both places lie under the same root, and the rename puts it over the old name in
    // one step.
    const fs::path staged = root() / "late.new";
    (void)testing::write_text_file(staged, replacement);
    fs::rename(staged, late);
  });
  auto archive = take(diagnostic_export_logs(handle, (dir.path() / "out").c_str(), 0, 1, nullptr));
  internal::set_before_export_open({});
  ASSERT_TRUE(archive);
  // The file is opened a single time, so what that open found is what was archived; there is no
  // second attempt after the replacement.
  EXPECT_EQ(opened, 1);
  auto tested = testing::run_tool("unzip", {"-t", *archive});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  const auto entries = zip_entries(*archive);
  EXPECT_NE(entries.find("logs/late.log 8 (1980, 1, 1, 0, 0, 0) " + sha256_of(replacement)), std::string::npos)
      << entries;
}

}  // namespace
}  // namespace vx::diagnostics::kit_store
