#include "common/atomic_file.h"

#include "common/fd_io.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "testing/peers/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  vx::testing::TempDir folder_{"vx-atomic"};
  const fs::path dir_ = folder_.path();
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFiles) {
  auto path = dir_ / "sub" / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "one").ok());
  ASSERT_TRUE(write_file_atomic(path, "two", {.mode = 0600}).ok());
  EXPECT_EQ(read_file(path).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  auto path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "old").ok());
  // A folder in the way of the rename: the old content must survive.
  auto blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  EXPECT_FALSE(write_file_atomic(blocked, "new").ok());
  EXPECT_EQ(read_file(path).value(), "old");
}

TEST_F(AtomicFileTest, ReadRefusesOversizedAndMissingFiles) {
  auto path = dir_ / "big";
  ASSERT_TRUE(write_file_atomic(path, std::string(100, 'x')).ok());
  auto r = read_file(path, 99);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "too_large");
  EXPECT_EQ(read_file(dir_ / "missing").error().code, "not_found");
}

TEST_F(AtomicFileTest, ReadRefusesAPipeWithoutWaitingForAWriter) {
  fs::create_directories(dir_);
  auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_file(dir_).ok());
}

// The errno form that callers with texts of their own report: what stands at
// the name decides the answer, and none of them waits or throws.
TEST_F(AtomicFileTest, ReadsByPathAnswerTheSystemsErrorWhateverStandsThere) {
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "bytes").ok());
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::size_t cap;
    int answer;
    std::string bytes;
  } cases[] = {
      {dir_ / "file", kWholeFile, 0, "bytes"},
      {dir_ / "file", 4, kLargerThanCap, ""},
      {dir_ / "missing", kWholeFile, ENOENT, ""},
      {dir_ / "file" / "below", kWholeFile, ENOTDIR, ""},
      {dir_ / "folder", kWholeFile, EISDIR, ""},
      {dir_ / "fifo", kWholeFile, kNotRegularFile, ""},
      {"/dev/zero", kWholeFile, kNotRegularFile, ""},
      // A NUL is part of the name, which no file system takes: the file
      // before it is not the one named.
      {dir_ / std::string("file\0x", 6), kWholeFile, EINVAL, ""},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(read_file_bytes(c.path, c.cap, out), c.answer) << c.path;
    EXPECT_EQ(out, c.bytes) << c.path;
  }
}

// Every call takes the whole path: one with a NUL in it names no file, and
// neither the file nor the folder before the NUL is read, written or renamed.
TEST_F(AtomicFileTest, APathWithANulNamesNoFile) {
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "old").ok());
  const fs::path nul_file = dir_ / std::string("file\0x", 6);
  const fs::path nul_folder = dir_ / std::string("sub\0x", 5) / "file";
  auto read = read_file(nul_file);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, "io_error");
  EXPECT_NE(read.error().message.find(": Invalid argument"), std::string::npos) << read.error().message;
  int os_error = 0;
  for (const fs::path& path : {nul_file, nul_folder}) {
    auto written = write_file_atomic(path, "new", {.os_error = &os_error});
    ASSERT_FALSE(written.ok()) << path;
    EXPECT_EQ(written.error().code, "io_error");
    EXPECT_EQ(os_error, EINVAL);
  }
  EXPECT_EQ(rename_without_replacing(dir_ / "file", nul_file), EINVAL);
  EXPECT_EQ(read_file(dir_ / "file").value(), "old");
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

// Renaming over a device, FIFO or socket takes it away from everyone who opens
// it by name: such entries (and links to them) stay as they are.
TEST_F(AtomicFileTest, WritesNeverReplaceDevicesPipesOrSockets) {
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/null", dir_ / "to-device");
  std::vector<std::string> names = {"fifo", "socket", "to-device"};
  // A device node of our own (the one of /dev/null) where the machine lets us make one.
  if (::mknod((dir_ / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) names.push_back("device");
  for (const auto& name : names) {
    struct stat before {};
    ASSERT_EQ(::lstat((dir_ / name).c_str(), &before), 0) << name;
    auto written = write_file_atomic(dir_ / name, "replacement");
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_EQ(written.error().code, "not_replaceable") << name;
    EXPECT_EQ(written.error().message, (dir_ / name).string() + " is not a regular file or folder");
    struct stat after {};
    ASSERT_EQ(::lstat((dir_ / name).c_str(), &after), 0) << name;
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
  }
  ::close(listener);
  // Only what the test made is left: no temporary file beside them.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
            names.size());
  // A link to a regular file, or one that leads nowhere, is replaced as a name.
  ASSERT_TRUE(write_file_atomic(dir_ / "target", "old").ok());
  fs::create_symlink(dir_ / "target", dir_ / "to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"to-file", "dangling"}) {
    ASSERT_TRUE(write_file_atomic(dir_ / name, "new").ok()) << name;
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(read_file(dir_ / name).value(), "new");
  }
  EXPECT_EQ(read_file(dir_ / "target").value(), "old");
}

TEST(WriteAll, AWriteThatTakesNothingFailsInsteadOfRepeating) {
  static int calls = 0;
  calls = 0;
  const WriteCall takes_nothing = [](int, const void*, std::size_t) -> long {
    ++calls;
    return 0;
  };
  EXPECT_EQ(write_all_fd(-1, "bytes", takes_nothing), EIO);
  EXPECT_EQ(calls, 1);
  // Interrupted writes are tried again; short ones continue where they ended.
  static std::string taken;
  static int interrupted = 0;
  taken.clear();
  interrupted = 0;
  const WriteCall short_writes = [](int, const void* data, std::size_t) -> long {
    if (interrupted++ == 0) {
      errno = EINTR;
      return -1;
    }
    taken.push_back(*static_cast<const char*>(data));
    return 1;
  };
  EXPECT_EQ(write_all_fd(-1, "abc", short_writes), 0);
  EXPECT_EQ(taken, "abc");
}

TEST_F(AtomicFileTest, ReadsStopAtTheCapWhateverThePathHolds) {
  // /dev/zero never ends and a sparse file claims more than it holds: neither
  // is read past the cap.
  auto zero = read_file("/dev/zero", 1024);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "/dev/zero is not a regular file");
  fs::create_directories(dir_);
  const auto sparse = dir_ / "sparse";
  {
    std::ofstream(sparse).put('x');
  }
  fs::resize_file(sparse, 2ull << 30);
  auto big = read_file(sparse, 1u << 20);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "too_large");
}

// A read that names no cap takes the whole file, however large; one whose
// bytes memory cannot hold (a sparse file of 1 TiB) fails with the system's
// text, never ends the program.
TEST_F(AtomicFileTest, AWholeReadTakesAnySizeAndFailsCleanlyPastMemory) {
  fs::create_directories(dir_);
  const auto large = dir_ / "large";
  std::ofstream(large).put('x');
  fs::resize_file(large, (64u << 20) + 1);
  auto whole = read_file(large);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), (64u << 20) + 1);
  EXPECT_EQ(whole->front(), 'x');

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's operator new ends the run on a failed allocation instead of throwing";
#endif
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 1) GTEST_SKIP() << "this system grants any allocation";
  const auto huge = dir_ / "huge";
  std::ofstream(huge).put('x');
  fs::resize_file(huge, 1ull << 40);
  auto refused = read_file(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "cannot read " + huge.string() + ": Cannot allocate memory");
}

TEST_F(AtomicFileTest, ReadsFollowAFileLongerThanItsStatedSize) {
  // A kernel file states size 0 yet holds text: the read grows its room as
  // the bytes come, into a text or into a block handed out as it is, and the
  // cap still holds.
  std::string expected;
  {
    std::ifstream in("/proc/self/maps");
    expected.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(expected.size(), 4096u);
  const auto lines_of = [](std::string_view text) { return text.substr(0, text.find('\n')); };
  auto text = read_file("/proc/self/maps");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(lines_of(*text), lines_of(expected));

  UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  MallocBytes block;
  ASSERT_EQ(read_open_file_block(fd.get(), 64u << 20, block), 0);
  ASSERT_GT(block.size, 4096u);
  EXPECT_EQ(block.size, block.capacity);
  EXPECT_EQ(lines_of({reinterpret_cast<const char*>(block.data), block.size}), lines_of(expected));

  UniqueFd again(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_open_file_block(again.get(), 100, block), kLargerThanCap);
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(read_file("/proc/self/maps", 100).error().code, "too_large");

  // A regular file of its stated size is read whole from the current position.
  const auto path = dir_ / "sized";
  fs::create_directories(dir_);
  std::ofstream(path) << "0123456789";
  UniqueFd sized(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(sized.get(), 4, SEEK_SET), 4);
  ASSERT_EQ(read_open_file_block(sized.get(), 10, block), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data), block.size), "456789");
}

}  // namespace
}  // namespace vx
