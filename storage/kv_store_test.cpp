/*
 * Tests the key-value store against real temporary folders, comparing what the calls return with
 * the manifest and value files on disk. The store is process-wide, so the fixture points it at a
 * new folder before each of its tests, which drops the items of the test before. The helpers take
 * the store's lock themselves, so a test must let go of its own guard before it calls them.
 * Besides ordinary reads and writes, the cases plant damaged or odd files, intercept system calls,
 * throw while the lock is held and kill a writing process.
 */
#include "storage/kv_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the raw bytes without the store, so a test can check what really reached the disk.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists only names that begin with v., leaving out the manifest and planted files. Sorted, because
// a directory is listed in no fixed order.
std::vector<std::string> value_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("v.", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { point_at(dir_.path()); }

  // Pointing at the current folder again forces a reload from disk. The guard ends with this
  // function.
  void point_at(const fs::path& dir) {
    auto store = kv_store_lock();
    ASSERT_TRUE(store.ok());
    auto set = kv_store_set_directory(*store.value(), dir.string());
    ASSERT_TRUE(set.ok()) << set.error().message;
  }

  // A failed read also returns nullopt but records a test failure, so the two cases do not blur.
  std::optional<std::string> get(std::string_view key) {
    auto value = kv_store_get_item(key);
    EXPECT_TRUE(value.ok()) << value.error().message;
    return value.ok() ? value.value() : std::nullopt;
  }

  // Shows the order in memory, which the tests compare with the order in the manifest.
  std::vector<std::string> keys() {
    auto store = kv_store_lock();
    std::vector<std::string> out;
    for (const auto& [key, value] : store.value()->items.entries()) out.push_back(key);
    return out;
  }

  fs::path manifest() const { return dir_.path() / kKvManifestName; }

  vx::testing::TempDir dir_{"kv-store"};
};

// Checks both sides of the limit: 1023 bytes stay in the manifest and 1024 go to a file.
TEST_F(KvStoreTest, InlineBelowThresholdFileAtThreshold) {
  const std::string small(1023, 'a');
  const std::string large(1024, 'b');
  ASSERT_TRUE(kv_store_set_item("small", small).ok());
  ASSERT_TRUE(kv_store_set_item("large", large).ok());
  auto files = value_files(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  // v.<pid>.<counter>.<ns>: the counter is the process's, so earlier cases have moved it on.
  const std::string prefix = "v." + std::to_string(::getpid()) + ".";
  ASSERT_THAT(files[0], StartsWith(prefix));
  const auto counter_end = files[0].find('.', prefix.size());
  ASSERT_NE(counter_end, std::string::npos) << files[0];
  // The counter is read from the file's name because its value depends on which tests ran before.
  const auto counter = std::stoull(files[0].substr(prefix.size(), counter_end - prefix.size()));
  // The time part is a multiple of 100, so its last digit is 0.
  EXPECT_EQ(files[0].back(), '0');
  EXPECT_EQ(read_all(manifest()), "{\"small\":\"" + small + "\",\"large\":{\"file\":\"" + files[0] + "\"}}");
  EXPECT_EQ(read_all(dir_.path() / files[0]), large);
  EXPECT_EQ(get("large"), large);

  // Multi-byte characters count as their UTF-8 bytes: 512 two-byte letters are a file.
  std::string accented;
  // Two bytes each make 1024 in all, which reaches the limit; counted as 512 characters the value
  // would stay inline.
  for (int i = 0; i < 512; ++i) accented += "\xC3\xA9";
  ASSERT_TRUE(kv_store_set_item("accented", accented).ok());
  auto both = value_files(dir_.path());
  ASSERT_EQ(both.size(), 2u);
  // Taking out the file already known leaves the new one at position 0.
  both.erase(std::find(both.begin(), both.end(), files[0]));
  EXPECT_THAT(both[0], StartsWith(prefix + std::to_string(counter + 1) + ".")) << "the next file takes the next number";
}

// Each commit must delete the file that the replaced entry named, both when another file takes its
// place and when the new value is short enough to be inline.
TEST_F(KvStoreTest, ReplacingLargeValuesDeletesOldFiles) {
  ASSERT_TRUE(kv_store_set_item("k", std::string(2000, 'x')).ok());
  auto first = value_files(dir_.path());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(kv_store_set_item("k", std::string(2000, 'y')).ok());
  auto second = value_files(dir_.path());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);
  ASSERT_TRUE(kv_store_set_item("k", "tiny").ok());
  EXPECT_TRUE(value_files(dir_.path()).empty());
  EXPECT_EQ(get("k"), "tiny");
}

TEST_F(KvStoreTest, SetManyKeepsFirstPlaceLastValueAndOneFile) {
  ASSERT_TRUE(kv_store_set_item("a", "1").ok());
  // Here b is staged twice, so two files are written before the single commit. The first is named
  // by no entry and has to be gone afterwards.
  ASSERT_TRUE(kv_store_set_many({{"b", std::string(1500, '1')}, {"a", "2"}, {"b", std::string(1500, '2')}}).ok());
  EXPECT_THAT(keys(), ElementsAre("a", "b"));
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(get("b"), std::string(1500, '2'));
  EXPECT_EQ(value_files(dir_.path()).size(), 1u);
}

TEST_F(KvStoreTest, RemoveMovesLastKeyIntoHole) {
  ASSERT_TRUE(kv_store_set_many({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}).ok());
  ASSERT_TRUE(kv_store_remove_item("b").ok());
  // The last key, d, takes the place of b, and c stays where it was.
  EXPECT_THAT(keys(), ElementsAre("a", "d", "c"));
  EXPECT_EQ(read_all(manifest()), R"({"a":"1","d":"4","c":"3"})");
  // Reloading from disk gives the same order.
  point_at(dir_.path());
  EXPECT_THAT(keys(), ElementsAre("a", "d", "c"));
}

TEST_F(KvStoreTest, EmptyChangesStillRewriteManifest) {
  ASSERT_FALSE(fs::exists(manifest()));
  // Even a change without entries goes through the commit, which writes the manifest.
  ASSERT_TRUE(kv_store_set_many({}).ok());
  EXPECT_EQ(read_all(manifest()), "{}");
  // The items are already loaded, so the missing file is not noticed; the removal simply writes it
  // anew.
  fs::remove(manifest());
  ASSERT_TRUE(kv_store_remove_item("absent").ok());
  EXPECT_EQ(read_all(manifest()), "{}");
}

// Covers entries that the store does not write itself: null, whose file is named by the key's MD5,
// objects with chosen names, and values it cannot use.
TEST_F(KvStoreTest, ManifestEntriesOfThePreviousLayout) {
  // printf legacy | md5sum
  const std::string md5_of_legacy = "228c70bfc5589c58c044e03fff0e17eb";
  EXPECT_EQ(kv_store_key_file_name("legacy"), md5_of_legacy);
  // Written past the store, so the items in memory know nothing of it until point_at reloads.
  write_all(manifest(),
            R"({"legacy":null,"named":{"file":"named.txt"},"up":{"file":".."},"slash":{"file":"a/b"},)"
            R"("self":{"file":"manifest.json"},"empty":{"file":""},"num":12,"flag":true,"arr":[1,2.5,-0,-0.0,1.0],"s":"plain"})");
  write_all(dir_.path() / md5_of_legacy, "from md5 file");
  write_all(dir_.path() / "named.txt", "from named file");
  point_at(dir_.path());
  EXPECT_EQ(get("legacy"), "from md5 file");
  EXPECT_EQ(get("named"), "from named file");
  // Each of these is an entry without a usable file name, except missing, which is no entry; all
  // read as absent, without an error.
  for (const char* absent : {"up", "slash", "self", "empty", "num", "flag", "arr", "missing"}) {
    EXPECT_EQ(get(absent), std::nullopt) << absent;
  }
  // Unknown entries survive later commits unchanged, and their files stay;
  // -0 is an integer numeral, written back as the integer it is.
  ASSERT_TRUE(kv_store_set_item("new", "v").ok());
  const std::string text = read_all(manifest());
  EXPECT_THAT(text, HasSubstr(R"("num":12,"flag":true,"arr":[1,2.5,0,-0.0,1.0])"));
  EXPECT_THAT(text, HasSubstr(R"("legacy":null)"));
  // The null entry still refers to this file, so the commit for new must count it as in use.
  EXPECT_TRUE(fs::exists(dir_.path() / md5_of_legacy));

  // A missing value file is a failure, not an absent key.
  fs::remove(dir_.path() / md5_of_legacy);
  // The entry is still in memory, so the lookup goes on to open the file and fails with ENOENT.
  auto missing = kv_store_get_item("legacy");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr("(os error 2)"));
}

// Files of the folder that are not plain text of a sane size fail the read
// at once; a FIFO would otherwise hold the reader (and the store's lock).
// Only regular files are read; one of any size is read whole, and one that
// memory cannot hold (a sparse file of 1 TiB) fails with the system's text.
TEST_F(KvStoreTest, OnlyRegularFilesAreReadWhole) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message_part;
  };
  std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "(os error 21)"},
  };
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's operator new ends the run on a failed allocation
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  // When the setting cannot be read the case is run all the same; mode 1 alone leaves it out.
  if (!(overcommit >> mode) || mode != 1) {  // a system that grants any allocation would hold it
    cases.push_back({"past memory",
                     [](const fs::path& p) {
                       // The file has to exist before resize_file can extend it.
                       write_all(p, "");
                       fs::resize_file(p, 1ull << 40);  // sparse: takes no disk
                     },
                     "Cannot allocate memory (os error 12)"});
  }
#endif
  // A read that blocks is released by a writer opening and closing the FIFO.
  auto bounded = [](const fs::path& planted, auto read) {
    auto pending = std::async(std::launch::async, read);
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocked on " << planted;
      // With O_NONBLOCK this open does not itself block if no reader is waiting; it then fails,
      // and there is nothing to close.
      const int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return vx::testing::get_within_limit(pending, "the read");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path planted = dir_.path() / "planted";
    fs::remove_all(planted);
    fs::remove(manifest());
    write_all(manifest(), R"({"k":{"file":"planted"}})");
    // The manifest is loaded before the odd file is made, so the failure checked first comes from
    // the lookup, not from the load.
    point_at(dir_.path());
    c.make(planted);
    auto value = bounded(planted, [] { return kv_store_get_item("k"); });
    ASSERT_FALSE(value.ok());
    EXPECT_THAT(value.error().message, StartsWith("cannot read key-value storage value: "));
    EXPECT_THAT(value.error().message, HasSubstr(c.message_part));

    // The same file in the manifest's place fails the load.
    fs::remove(manifest());
    // Moving the file reuses the same case for the load, which has a different message prefix.
    fs::rename(planted, manifest());
    // The worker takes the lock itself, so this thread must not hold a guard while it waits.
    auto loaded = bounded(manifest(), [this] {
      auto store = kv_store_lock();
      return kv_store_set_directory(*store.value(), dir_.path().string());
    });
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message, StartsWith("cannot load key-value storage: "));
    EXPECT_THAT(loaded.error().message, HasSubstr(c.message_part));
    fs::remove_all(manifest());
  }
  // With the manifest gone the store loads as empty, which shows that the failed loads did not
  // stick.
  point_at(dir_.path());
  EXPECT_EQ(get("k"), std::nullopt);
}

TEST_F(KvStoreTest, LoadFailuresAreReportedAndRetried) {
  struct Case {
    std::string manifest;
    std::string message_part;
  };
  // The columns count from 1: {"a": is 5 characters long, and in the second text the stray x is
  // the 11th. The byte FF cannot occur in UTF-8, so the third fails before it is parsed.
  const Case cases[] = {
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":\"1\"} x", "trailing characters at line 1 column 11"},
      {std::string("{\"a\":\"\xff\"}"), "valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_all(manifest(), c.manifest);
    auto store = kv_store_lock();
    ASSERT_TRUE(store.ok());
    auto set = kv_store_set_directory(*store.value(), dir_.path().string());
    ASSERT_FALSE(set.ok()) << c.manifest;
    EXPECT_THAT(set.error().message, HasSubstr(c.message_part));
    // This is what makes the next operation load again.
    EXPECT_FALSE(store.value()->loaded);
  }
  write_all(manifest(), R"({"a":"1"})");
  // No call to point_at is needed: the folder stayed set, and the read itself loads the mended
  // manifest.
  EXPECT_EQ(get("a"), "1");
}

TEST_F(KvStoreTest, DirectoryTextIsTrimmed) {
  vx::testing::TempDir other("kv-other");
  ASSERT_TRUE(kv_store_set_item("here", "1").ok());
  {
    auto store = kv_store_lock();
    // U+3000 is a space outside ASCII, so trimming ASCII blanks alone would leave it in the path.
    ASSERT_TRUE(kv_store_set_directory(*store.value(), " \t" + other.path().string() + "\n\u3000").ok());
    EXPECT_EQ(store.value()->directory, other.path());
    EXPECT_EQ(store.value()->directory_flag, 1);
  }
  // The key was stored in the fixture's folder, so finding it here would mean that old items
  // outlived the switch.
  EXPECT_EQ(get("here"), std::nullopt);
}

TEST_F(KvStoreTest, BlankDirectoryUsesDefaultFolder) {
  vx::testing::TempDir roaming("kv-roaming");
  ::setenv("XDG_CONFIG_HOME", roaming.path().c_str(), 1);
  auto store = kv_store_lock();
  ASSERT_TRUE(kv_store_set_directory(*store.value(), "   ").ok());
  // The link gives the running test program, whose file name is the middle part of the default
  // path.
  const fs::path expected = roaming.path() / fs::read_symlink("/proc/self/exe").filename() / "Storage";
  EXPECT_EQ(store.value()->directory, expected);
  EXPECT_EQ(store.value()->directory_flag, 0);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(KvStoreTest, WritesFailWithoutDirectory) {
  {
    // Emptied directly under the lock. The loaded flag stays true, so the write gets past the load
    // and fails when it asks for the directory.
    auto store = kv_store_lock();
    store.value()->directory.reset();
    store.value()->items.clear();
  }
  auto set = kv_store_set_item("k", "v");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, kKvMissingDirectory);
}

TEST_F(KvStoreTest, FailedStagingLeavesStoreAndFilesAsTheyWere) {
  ASSERT_TRUE(kv_store_set_item("keep", "1").ok());
  const std::string before = read_all(manifest());
  auto store = kv_store_lock();
  ASSERT_TRUE(store.ok());
  // Works on the change by hand, without kv_store_write_change, so that the state between staging
  // and discarding can be inspected.
  KeyValueChange change = kv_store_begin_change(*store.value());
  ASSERT_TRUE(kv_store_stage_entry(dir_.path(), change, "big", std::string(4096, 'z')).ok());
  ASSERT_EQ(change.written_files.size(), 1u);
  // A plain file where the folder should be: the second write fails (root ignores modes).
  write_all(dir_.path() / "plain", "");
  auto failed = kv_store_stage_entry(dir_.path() / "plain", change, "big3", std::string(4096, 'q'));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message, HasSubstr("os error"));
  // Copied first, because discarding empties the list.
  const auto written = change.written_files;
  kv_store_discard_change(change);
  for (const auto& path : written) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(read_all(manifest()), before);
  // Looks through the guard still held; the get helper would wait for that same lock.
  EXPECT_EQ(store.value()->items.size(), 1u);
}

// A write that writes nothing fails the call at once instead of being
// tried again for ever, and leaves no temporary file behind.
TEST_F(KvStoreTest, AWriteThatWritesNothingFailsTheCall) {
  ASSERT_TRUE(kv_store_set_item("keep", "1").ok());
  const std::string before = read_all(manifest());
  // Optional, so the test can tell a call that did not finish from one that failed.
  std::optional<KvStatus> set;
  int zero_writes = 0;
  const auto held = vx::testing::hold_syscalls_while(
      {__NR_write}, [&] { set = kv_store_set_item("k", "v"); },
      [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
        // Writes to other descriptors go ahead; the temporary file's name is what marks the
        // store's own write.
        if (vx::testing::held_descriptor_file_name(call).find(".tmp-") == std::string::npos) {
          calls.let_go(call);
          return;
        }
        // A loop that tries again is stopped after a few rounds, so the case ends either way.
        if (++zero_writes < 4) {
          // Answers that 0 bytes were written, without an error, which is the result that could
          // keep a simple write loop going.
          calls.answer(call, 0);
        } else {
          calls.fail(call, ENOSPC);
        }
      });
  ASSERT_TRUE(held.ok()) << held.error().message;
  // One intercepted write means there was no second try. Error 5 below is EIO; had the loop
  // reached the ENOSPC answer, the number would be 28.
  EXPECT_EQ(zero_writes, 1);
  ASSERT_TRUE(set.has_value());
  ASSERT_FALSE(set->ok());
  EXPECT_THAT(set->error().message, HasSubstr("(os error 5)"));
  EXPECT_EQ(read_all(manifest()), before);
  EXPECT_EQ(get("k"), std::nullopt);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(KvStoreTest, FaultWhileLockedReloadsFromManifest) {
  ASSERT_TRUE(kv_store_set_item("k", "on disk").ok());
  try {
    auto store = kv_store_lock();
    // Changes the items in memory only, as an operation interrupted halfway might.
    store.value()->items.set("k", "half-changed");
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  // The exception passed through the guard and marked the store stale, so this read drops the
  // edited items and loads the manifest.
  EXPECT_EQ(get("k"), "on disk");

  // When the reload fails the operation fails, and the next one tries again.
  try {
    auto store = kv_store_lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  write_all(manifest(), "{");
  // The reload inside kv_store_lock fails, so no guard is handed out and the store stays stale.
  // That is why the mended manifest is picked up by the next call.
  EXPECT_FALSE(kv_store_get_item("k").ok());
  write_all(manifest(), R"({"k":"fixed"})");
  EXPECT_EQ(get("k"), "fixed");
}

// Accepts letters, digits, dot, underscore and hyphen. Separators, a colon, the dot names, the
// manifest's name, a non-string name and other JSON shapes give no name.
TEST(KvStoreText, ValueFileNames) {
  struct Case {
    const char* json;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {R"({"file":"v.1.2.300"})", "v.1.2.300"}, {R"({"file":"a_b-C.9"})", "a_b-C.9"},
      {R"({"file":""})", std::nullopt},         {R"({"file":"."})", std::nullopt},
      {R"({"file":".."})", std::nullopt},       {R"({"file":"manifest.json"})", std::nullopt},
      {R"({"file":"a/b"})", std::nullopt},      {R"({"file":"a\\b"})", std::nullopt},
      {R"({"file":"c:x"})", std::nullopt},      {R"({"file":1})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},        {R"(["x"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_store_value_file_name(nlohmann::ordered_json::parse(c.json)), c.name) << c.json;
  }
}

TEST(KvStoreText, ManifestNumbersAndStrings) {
  KvItems items;
  // The largest unsigned and the smallest signed 64-bit integers would lose digits if they passed
  // through a double.
  items.set("i", nlohmann::ordered_json::parse("18446744073709551615"));
  items.set("n", nlohmann::ordered_json::parse("-9223372036854775808"));
  items.set("f", nlohmann::ordered_json::parse("1.0"));
  items.set("h", nlohmann::ordered_json::parse("0.5"));
  items.set("c", "\b\t\n\f\r\x01\"\\\xC3\xA9");
  EXPECT_EQ(kv_store_manifest_text(items),
            R"({"i":18446744073709551615,"n":-9223372036854775808,"f":1.0,"h":0.5,"c":"\b\t\n\f\r\u0001\"\\)"
            "\xC3\xA9\"}");
}

// A writer killed at any point leaves the manifest whole and every value it
// names readable: the old state or the new one, never a torn one.
TEST_F(KvStoreTest, KilledWriterLeavesWholeState) {
  // The fixed seed repeats the same delays on every run, though where a kill lands still depends
  // on the machine.
  std::mt19937 random(12345);
  int rounds_with_data = 0;
  for (int round = 0; round < 12; ++round) {
    // The writer says when its first commit is down, so a loaded machine
    // cannot make every kill land before any data exists.
    int committed[2];
    ASSERT_EQ(::pipe(committed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(committed[0]);
      // Runs until killed. The three keys go into one commit, and big is at least 1024 bytes, so
      // each pass writes a new value file and deletes the one before.
      for (int i = 0;; ++i) {
        // Length and letter follow from i, so the parent can rebuild the value from the counter: i
        // = 8 gives 1324 times the letter i.
        const std::string big(1024 + (i % 7) * 300, static_cast<char>('a' + i % 26));
        // Leaving with _exit keeps the child from running the parent's test code and exit
        // handlers.
        if (!kv_store_set_many({{"counter", std::to_string(i)}, {"big", big}, {"mirror", std::to_string(i)}}).ok())
          ::_exit(3);
        if (i == 0 && (::write(committed[1], "c", 1) != 1 || ::close(committed[1]) != 0)) ::_exit(4);
      }
    }
    ::close(committed[1]);
    char byte = 0;
    const ssize_t got = vx::testing::read_within_limit(committed[0], &byte, 1, "the writer's first commit");
    ::close(committed[0]);
    // The parent has closed its own write end, so a child that dies early ends the pipe and the
    // read returns 0 instead of waiting.
    ASSERT_EQ(got, 1) << "writer failed before its first commit";
    // Waits between 0 and 19999 microseconds, so that the kills fall at different points of the
    // write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    const int status = vx::testing::wait_child_within_limit(child, "the killed writer");
    // A writer that left through _exit had a failed commit or pipe write; that must not count as a
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own";
    // The commits were made in another process, so this one has to load them from disk.
    point_at(dir_.path());
    auto counter = get("counter");
    ASSERT_TRUE(counter.has_value()) << "a commit the writer reported is gone";
    ++rounds_with_data;
    // Both were set by the same commit, so a difference would mean that part of a change had
    // landed.
    EXPECT_EQ(get("mirror"), counter);
    auto big = get("big");
    ASSERT_TRUE(big.has_value());
    const int i = std::stoi(*counter);
    // The manifest and the value file must come from the same pass; a file left from another pass
    // would differ in length or letter.
    EXPECT_EQ(*big, std::string(1024 + (i % 7) * 300, static_cast<char>('a' + i % 26)));
  }
  EXPECT_GT(rounds_with_data, 0) << "no writer got as far as a commit";
}

}  // namespace
}  // namespace vx::storage
