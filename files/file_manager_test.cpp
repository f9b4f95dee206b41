// The file manager's C entries: paths and their confinement, files, folders,
// copies and moves (across volumes on a tmpfs in a mount namespace), the
// status record checked with stat(1), and the handle table.

#include "files/file_manager_ffi.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "files/base_folders.h"
#include "files/download_lease.h"
#include "files/internal/file_manager.h"
#include "files/test_support.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::files {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test::read_text_file;

// The envelope of an entry's answer, released at once.
Json envelope(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return Json();
  Json parsed = Json::parse(text);
  native_string_free(text);
  return parsed;
}

std::string error_of(char* text) {
  const Json answer = envelope(text);
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  return answer.value("error", "");
}

Json value_of(char* text) {
  const Json answer = envelope(text);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer.contains("value") ? answer["value"] : Json();
}

struct Bytes {
  std::string data;
  std::string error;
  bool end_of_data = false;
  bool failed = false;
};

Bytes take(FileBytesResult result) {
  Bytes out;
  out.end_of_data = result.end_of_data;
  if (result.error != nullptr) {
    out.failed = true;
    out.error = result.error;
    native_string_free(result.error);
  }
  if (result.data != nullptr) out.data.assign(reinterpret_cast<const char*>(result.data), result.length);
  EXPECT_EQ(result.length, result.capacity);
  api_client_bytes_free(result.data, static_cast<std::size_t>(result.length),
                        static_cast<std::size_t>(result.capacity));
  return out;
}

class FileManagerTest : public ::testing::Test {
 protected:
  std::string root() const { return fs::canonical(dir_.path()).string(); }
  std::string at(const std::string& name) const { return root() + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(at(name)).parent_path());
    ASSERT_TRUE(vx::testing::write_text_file(at(name), bytes).ok());
  }
  vx::testing::TempDir dir_{"vx-fm"};
};

// With a base folder a path must be relative and stay inside it, links
// included; without one it must be absolute. Refusals show the path as passed.
TEST_F(FileManagerTest, PathsAreConfinedToTheirBaseFolder) {
  const std::string base = at("base");
  fs::create_directories(base + "/inner");
  fs::create_directories(at("outside"));
  fs::create_directory_symlink(at("outside"), base + "/escape");
  fs::create_symlink(at("outside/missing"), base + "/dangling-out");
  fs::create_directory_symlink(base + "/inner", base + "/stays");
  const struct {
    const char* path;
    const char* base;  // nullptr: none
    std::string resolved;  // empty: refused
    const char* refusal;
  } cases[] = {
      {"a/./b/../c.txt", base.c_str(), base + "/a/c.txt", ""},
      {".", base.c_str(), base, ""},
      {"stays/x", base.c_str(), base + "/stays/x", ""},
      {"../base/x", base.c_str(), "", "path leaves its base folder: ../base/x"},
      {"inner/../../x", base.c_str(), "", "path leaves its base folder: inner/../../x"},
      {"escape/file", base.c_str(), "", "path leaves its base folder: escape/file"},
      {"dangling-out", base.c_str(), "", "path leaves its base folder: dangling-out"},
      {"/etc/passwd", base.c_str(), "", "path must be relative to its base folder: /etc/passwd"},
      {"relative.txt", nullptr, "", "path must be absolute without a base folder: relative.txt"},
      {"/x/../y", nullptr, "/y", ""},
      {"/x/../y", "   ", "/y", ""},
  };
  for (const auto& c : cases) {
    const Json answer = envelope(file_manager_resolve_path(c.path, c.base));
    if (c.resolved.empty()) {
      EXPECT_EQ(answer["error"], c.refusal) << c.path;
    } else {
      EXPECT_EQ(answer["value"], c.resolved) << c.path;
    }
  }
  // Every path entry applies the same rule; opening goes beneath the base.
  EXPECT_EQ(error_of(file_manager_read_text_file("escape/file", base.c_str())), "path leaves its base folder: escape/file");
  EXPECT_EQ(error_of(file_manager_write_text_file("../x", "t", 1, base.c_str(), false, false)),
            "path leaves its base folder: ../x");
  EXPECT_EQ(error_of(file_manager_resolve_path(nullptr, nullptr)), "path is missing");
  EXPECT_EQ(error_of(file_manager_resolve_path("/a\xff", nullptr)), "path is not valid UTF-8");
  EXPECT_EQ(error_of(file_manager_resolve_path("/a", "\xff")), "base_dir is not valid UTF-8");
  EXPECT_FALSE(fs::exists(at("x")));
}

TEST_F(FileManagerTest, WholeFilesAreReadAndWrittenAtomically) {
  const std::string base = root();
  // A text with a NUL crosses whole, with its length.
  const std::string text("one\0two", 7);
  EXPECT_TRUE(value_of(file_manager_write_text_file("t.txt", text.data(), text.size(), base.c_str(), false, false)).is_null());
  EXPECT_EQ(read_text_file(at("t.txt")), text);
  EXPECT_EQ(error_of(file_manager_write_text_file("a/b/t.txt", "x", 1, base.c_str(), false, false)).rfind("write file failed: ", 0), 0u);
  EXPECT_TRUE(value_of(file_manager_write_text_file("a/b/t.txt", "x", 1, base.c_str(), false, true)).is_null());
  EXPECT_TRUE(value_of(file_manager_write_text_file("a/b/t.txt", "y", 1, base.c_str(), true, false)).is_null());
  EXPECT_EQ(read_text_file(at("a/b/t.txt")), "xy");
  EXPECT_EQ(error_of(file_manager_write_text_file("bad.txt", "\xff", 1, base.c_str(), false, false)),
            "content is not valid UTF-8");
  // A missing text is refused, the path first: no empty file stands in for it.
  EXPECT_EQ(error_of(file_manager_write_text_file("t.txt", nullptr, 0, base.c_str(), false, false)),
            "content is missing");
  EXPECT_EQ(error_of(file_manager_write_text_file(nullptr, nullptr, 0, base.c_str(), false, false)), "path is missing");
  EXPECT_EQ(error_of(file_manager_write_file(nullptr, nullptr, 3, base.c_str(), false, false)), "path is missing");
  EXPECT_EQ(read_text_file(at("t.txt")), text);

  // A rewrite replaces the file whole: a hard link keeps the old bytes.
  write("r.bin", "old");
  fs::create_hard_link(at("r.bin"), at("r-link"));
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  EXPECT_TRUE(value_of(file_manager_write_file("r.bin", bytes, 4, base.c_str(), false, false)).is_null());
  EXPECT_EQ(read_text_file(at("r.bin")), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(read_text_file(at("r-link")), "old");
  // A null buffer with a count is a lost argument: the file keeps its bytes.
  EXPECT_EQ(error_of(file_manager_write_file("r.bin", nullptr, 99, base.c_str(), false, false)), "content is missing");
  EXPECT_EQ(read_text_file(at("r.bin")), std::string("\0\1\2\xff", 4));
  EXPECT_TRUE(value_of(file_manager_write_file("empty.bin", nullptr, 0, base.c_str(), false, false)).is_null());
  EXPECT_EQ(fs::file_size(at("empty.bin")), 0u);
  // A read-only file is neither replaced nor appended to. What keeps a file
  // from being opened is told in the words of the step that opens it: the
  // append's opening or the whole write.
  write("ro.txt", "keep");
  ::chmod(at("ro.txt").c_str(), 0444);
  fs::create_directories(at("folder"));
  const struct {
    const char* path;
    bool append;
    const char* error;
  } unopenable[] = {
      {"ro.txt", false, "write file failed: Permission denied (os error 13)"},
      {"ro.txt", true, "open file for appending failed: Permission denied (os error 13)"},
      {"folder", false, "write file failed: Is a directory (os error 21)"},
      {"folder", true, "open file for appending failed: Is a directory (os error 21)"},
      {"missing/t.txt", false, "write file failed: No such file or directory (os error 2)"},
      {"missing/t.txt", true, "open file for appending failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : unopenable) {
    EXPECT_EQ(error_of(file_manager_write_text_file(c.path, "no", 2, base.c_str(), c.append, false)), c.error)
        << c.path << (c.append ? " appended" : " written whole");
  }
  EXPECT_EQ(read_text_file(at("ro.txt")), "keep");

  // The envelope writes a NUL inside a text as a blank; the bytes stay whole.
  EXPECT_EQ(value_of(file_manager_read_text_file("t.txt", base.c_str())), "one two");
  write("latin1.txt", "caf\xe9");
  EXPECT_EQ(error_of(file_manager_read_text_file("latin1.txt", base.c_str())),
            "read file failed: stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(file_manager_read_text_file("none.txt", base.c_str())),
            "read file failed: No such file or directory (os error 2)");
  FileBytesResult result{};
  file_manager_read_file(&result, "r.bin", base.c_str());
  auto read = take(result);
  EXPECT_FALSE(read.failed);
  EXPECT_EQ(read.data, std::string("\0\1\2\xff", 4));
  file_manager_read_file(&result, "empty.bin", base.c_str());
  EXPECT_NE(result.data, nullptr);
  EXPECT_EQ(take(result).data, "");
  file_manager_read_file(&result, "none.txt", base.c_str());
  read = take(result);
  EXPECT_TRUE(read.failed);
  EXPECT_EQ(read.error, "read file failed: No such file or directory (os error 2)");
}

TEST_F(FileManagerTest, FoldersAreMadeListedAndRemoved) {
  const std::string base = root();
  EXPECT_EQ(error_of(file_manager_mkdir("p/q", base.c_str(), false)),
            "create folder failed: No such file or directory (os error 2)");
  EXPECT_TRUE(value_of(file_manager_mkdir("p/q", base.c_str(), true)).is_null());
  EXPECT_TRUE(value_of(file_manager_mkdir("p/q", base.c_str(), true)).is_null());
  EXPECT_EQ(error_of(file_manager_mkdir("p/q", base.c_str(), false)), "create folder failed: File exists (os error 17)");

  write("list/b.txt", "b");
  fs::create_directories(at("list/a"));
  fs::create_symlink(at("list/b.txt"), at("list/link"));
  Json listed = value_of(file_manager_read_dir("list", base.c_str()));
  std::map<std::string, std::pair<bool, bool>> kinds;
  for (const auto& entry : listed) {
    kinds[entry["name"]] = {entry["isDirectory"], entry["isFile"]};
    EXPECT_EQ(entry.begin().key(), "name");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::pair<bool, bool>>{
                       {"a", {true, false}}, {"b.txt", {false, true}}, {"link", {false, false}}}));
  EXPECT_EQ(error_of(file_manager_read_dir("list/b.txt", base.c_str())), "not a folder: list/b.txt");

  EXPECT_EQ(error_of(file_manager_remove("list", base.c_str(), false)), "folder is not empty: list");
  EXPECT_TRUE(fs::exists(at("list/b.txt")));
  EXPECT_TRUE(value_of(file_manager_remove("list/a", base.c_str(), false)).is_null());
  EXPECT_TRUE(value_of(file_manager_remove("list/link", base.c_str(), false)).is_null());
  EXPECT_TRUE(fs::exists(at("list/b.txt")));
  EXPECT_TRUE(value_of(file_manager_remove("list", base.c_str(), true)).is_null());
  EXPECT_EQ(error_of(file_manager_remove("list", base.c_str(), true)), "no such file or folder: list");

  EXPECT_EQ(value_of(file_manager_exists("p", base.c_str())), true);
  EXPECT_EQ(value_of(file_manager_exists("nothing", base.c_str())), false);
  fs::create_symlink(at("gone"), at("dangling"));
  EXPECT_EQ(value_of(file_manager_exists("dangling", base.c_str())), false);
}

TEST_F(FileManagerTest, CopiesAndRenamesGoThroughWholeReplacements) {
  const std::string base = root();
  write("src.txt", "source");
  write("dst.txt", "destination");
  fs::create_directories(at("folder/sub"));
  const struct {
    const char* from;
    const char* to;
    const char* refusal;
  } refused_copies[] = {
      {"src.txt", "src.txt", "source and destination are the same path"},
      {"folder", "folder/sub/x", "one path lies inside the other: folder"},
      {"folder/sub", "folder", "one path lies inside the other: folder/sub"},
      {"none.txt", "x.txt", "no such file or folder: none.txt"},
      {"folder", "copy", "source is not a file: folder"},
      {"src.txt", "folder", "destination is a folder: folder"},
  };
  for (const auto& c : refused_copies) {
    EXPECT_EQ(error_of(file_manager_copy_file(c.from, c.to, base.c_str(), base.c_str())), c.refusal) << c.from;
  }
  EXPECT_TRUE(value_of(file_manager_copy_file("src.txt", "dst.txt", base.c_str(), base.c_str())).is_null());
  EXPECT_EQ(read_text_file(at("dst.txt")), "source");
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".fm-tmp-")) << entry.path();
  }
  EXPECT_EQ(error_of(file_manager_copy_file("src.txt", "nofolder/x", base.c_str(), base.c_str())),
            "create temporary copy failed: No such file or directory (os error 2)");

  EXPECT_TRUE(value_of(file_manager_rename("src.txt", "./src.txt", base.c_str(), base.c_str())).is_null());
  EXPECT_EQ(error_of(file_manager_rename("none", "x", base.c_str(), base.c_str())), "no such file or folder: none");
  EXPECT_EQ(error_of(file_manager_rename("folder", "folder/sub/x", base.c_str(), base.c_str())),
            "one path lies inside the other: folder");
  EXPECT_TRUE(value_of(file_manager_rename("src.txt", "moved.txt", base.c_str(), base.c_str())).is_null());
  EXPECT_EQ(read_text_file(at("moved.txt")), "source");
  EXPECT_FALSE(fs::exists(at("src.txt")));
}

// A move between two volumes copies through a temporary sibling and removes
// the source: a tmpfs mounted in a mount namespace of a child process.
TEST_F(FileManagerTest, MovesAcrossVolumesCopyAndRemove) {
  const std::string disk = at("disk");
  const std::string volume = at("volume");
  fs::create_directories(disk);
  fs::create_directories(volume);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto check = [](bool ok, int code) {
      if (!ok) ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("vx-tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0) ::_exit(77);
    std::ofstream(volume + "/file.txt") << "from tmpfs";
    fs::create_directories(volume + "/tree/inner");
    std::ofstream(volume + "/tree/inner/leaf.txt") << "leaf";
    // A plain rename fails with EXDEV here, so these go through the move.
    char* moved = file_manager_rename((volume + "/file.txt").c_str(), (disk + "/file.txt").c_str(), nullptr, nullptr);
    check(moved != nullptr && std::string(moved) == R"({"ok":true,"value":null})", 1);
    native_string_free(moved);
    check(read_text_file(disk + "/file.txt") == "from tmpfs" && !fs::exists(volume + "/file.txt"), 2);
    moved = file_manager_rename((volume + "/tree").c_str(), (disk + "/tree").c_str(), nullptr, nullptr);
    check(moved != nullptr && std::string(moved) == R"({"ok":true,"value":null})", 3);
    native_string_free(moved);
    check(read_text_file(disk + "/tree/inner/leaf.txt") == "leaf" && !fs::exists(volume + "/tree"), 4);
    // Onto an existing folder: refused with the resolved destination.
    fs::create_directories(volume + "/again");
    fs::create_directories(disk + "/occupied");
    moved = file_manager_rename((volume + "/again").c_str(), (disk + "/occupied").c_str(), nullptr, nullptr);
    check(moved != nullptr && std::string(moved).find("destination is a folder: " + disk + "/occupied") != std::string::npos, 5);
    native_string_free(moved);
    // Links travel as links: nothing outside the tree is copied in, and links
    // to "/" or to an ancestor do not make a copy without end.
    fs::create_directories(volume + "/linked/inner");
    std::ofstream(volume + "/linked/inner/leaf.txt") << "leaf";
    fs::create_directories(disk + "/outside");
    std::ofstream(disk + "/outside/secret.txt") << "secret";
    const std::pair<const char*, std::string> links[] = {
        {"root", "/"}, {"up", ".."}, {"out", disk + "/outside"}, {"leaf", "inner/leaf.txt"}, {"gone", "missing"}};
    for (const auto& [name, target] : links) fs::create_symlink(target, volume + "/linked/" + name);
    moved = file_manager_rename((volume + "/linked").c_str(), (disk + "/linked").c_str(), nullptr, nullptr);
    check(moved != nullptr && std::string(moved) == R"({"ok":true,"value":null})", 6);
    native_string_free(moved);
    for (const auto& [name, target] : links) {
      const fs::path copied = disk + "/linked/" + name;
      check(fs::is_symlink(copied) && fs::read_symlink(copied) == target, 7);
    }
    check(read_text_file(disk + "/linked/inner/leaf.txt") == "leaf" && !fs::exists(volume + "/linked"), 8);
    // A link moved alone is a link at its destination.
    fs::create_symlink(disk + "/outside", volume + "/single");
    moved = file_manager_rename((volume + "/single").c_str(), (disk + "/single").c_str(), nullptr, nullptr);
    check(moved != nullptr && std::string(moved) == R"({"ok":true,"value":null})", 9);
    native_string_free(moved);
    check(fs::is_symlink(disk + "/single") && !fs::is_symlink(volume + "/single"), 10);
    // A FIFO inside is not copied (its open would wait): the move fails and
    // the source stays whole.
    fs::create_directories(volume + "/piped");
    check(::mkfifo((volume + "/piped/fifo").c_str(), 0600) == 0, 11);
    moved = file_manager_rename((volume + "/piped").c_str(), (disk + "/piped").c_str(), nullptr, nullptr);
    check(moved != nullptr &&
              std::string(moved) == R"({"ok":false,"error":"folder holds an entry that is not a file, folder or link"})",
          12);
    native_string_free(moved);
    check(fs::is_fifo(volume + "/piped/fifo") && !fs::exists(disk + "/piped"), 13);
    for (const auto& entry : fs::directory_iterator(disk)) {
      check(!entry.path().filename().string().starts_with(".fm-tmp-"), 14);
    }
    ::_exit(0);
  }
  const int status = vx::testing::wait_child_within_limit(child, "the child on another volume");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine refuses a mount namespace with a tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " of the cross-volume move failed";
}

// The status record agrees with stat(1); times before 1970 read as 0 and null.
TEST_F(FileManagerTest, StatusRecordAgreesWithStat) {
  const std::string base = root();
  write("s.txt", "12345");
  const Json status = value_of(file_manager_stat("s.txt", base.c_str()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "isDirectory", "isFile", "modifiedAt", "createdAt", "accessedAt",
                                            "readonly"}));
  const std::string stat_line = vx::testing::shell_output("stat -c '%s %Y %W %X' " + test::shell_quote(at("s.txt")));
  long long size = 0, modified = 0, born = 0, accessed = 0;
  ASSERT_EQ(std::sscanf(stat_line.c_str(), "%lld %lld %lld %lld", &size, &modified, &born, &accessed), 4);
  EXPECT_EQ(status["size"], 5.0);
  EXPECT_EQ(status["isFile"], true);
  EXPECT_EQ(status["isDirectory"], false);
  EXPECT_EQ(std::floor(status["modifiedAt"].get<double>() / 1000), static_cast<double>(modified));
  EXPECT_EQ(std::floor(status["accessedAt"].get<double>() / 1000), static_cast<double>(accessed));
  if (born == 0) {
    EXPECT_TRUE(status["createdAt"].is_null());
  } else {
    EXPECT_EQ(std::floor(status["createdAt"].get<double>() / 1000), static_cast<double>(born));
  }
  EXPECT_EQ(status["readonly"], false);

  // 1970-01-01 00:00:01.2345 gives 1234; before 1970 gives 0 and null.
  timespec one[2] = {{1, 234500000}, {1, 234500000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("s.txt").c_str(), one, 0), 0);
  EXPECT_EQ(value_of(file_manager_stat("s.txt", base.c_str()))["modifiedAt"], 1234.0);
  timespec before[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("s.txt").c_str(), before, 0), 0);
  const Json old = value_of(file_manager_stat("s.txt", base.c_str()));
  EXPECT_EQ(old["modifiedAt"], 0.0);
  EXPECT_TRUE(old["accessedAt"].is_null());

  ::chmod(at("s.txt").c_str(), 0444);
  EXPECT_EQ(value_of(file_manager_stat("s.txt", base.c_str()))["readonly"], true);
  fs::create_directories(at("d"));
  const Json folder = value_of(file_manager_stat("d", base.c_str()));
  EXPECT_EQ(folder["isDirectory"], true);
  EXPECT_EQ(folder["isFile"], false);
  // Links are followed: a link to a folder is a folder, and one whose target
  // is gone has no status to read, as `exists` says.
  fs::create_directory_symlink(at("d"), at("to-folder"));
  EXPECT_EQ(value_of(file_manager_stat("to-folder", base.c_str()))["isDirectory"], true);
  fs::create_symlink(at("gone"), at("dangling"));
  EXPECT_EQ(error_of(file_manager_stat("dangling", base.c_str())),
            "read file status failed: No such file or directory (os error 2)");
}

TEST_F(FileManagerTest, HandlesReadWriteSeekAndClose) {
  const std::string base = root();
  write("h.txt", "0123456789");
  EXPECT_EQ(error_of(file_manager_open_file("h.txt", false, false, false, false, true, false, base.c_str())),
            "open needs read, write or append");
  EXPECT_EQ(error_of(file_manager_open_file("missing.txt", true, false, false, false, false, false, base.c_str())),
            "no such file: missing.txt");
  EXPECT_EQ(error_of(file_manager_open_file("h.txt", true, true, false, false, false, true, base.c_str())),
            "file already exists: h.txt");
  const double id = value_of(file_manager_open_file("h.txt", true, true, false, false, false, false, base.c_str()));
  const double created = value_of(file_manager_open_file("new/deep/n.txt", false, true, false, false, true, false, base.c_str()));
  EXPECT_EQ(created, id + 1);
  EXPECT_TRUE(fs::exists(at("new/deep/n.txt")));

  FileBytesResult result{};
  file_manager_read_from_handle(&result, id, 4);
  EXPECT_EQ(take(result).data, "0123");
  file_manager_read_from_handle(&result, id, 0);
  auto empty = take(result);
  EXPECT_EQ(empty.data, "");
  EXPECT_FALSE(empty.end_of_data);
  EXPECT_EQ(value_of(file_manager_seek_handle(id, 0, 2)), 10.0);
  file_manager_read_from_handle(&result, id, 4);
  auto end = take(result);
  EXPECT_TRUE(end.end_of_data);
  EXPECT_FALSE(end.failed);
  EXPECT_EQ(value_of(file_manager_seek_handle(id, -3, 1)), 7.0);
  EXPECT_EQ(value_of(file_manager_seek_handle(id, 2, 0)), 2.0);
  const std::uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(value_of(file_manager_write_to_handle(id, bytes, 5)), 5.0);
  EXPECT_EQ(value_of(file_manager_write_to_handle(id, nullptr, 3)), 0.0);
  EXPECT_EQ(read_text_file(at("h.txt")), "01abcde789");
  EXPECT_TRUE(value_of(file_manager_truncate_handle(id, 20)).is_null());
  EXPECT_EQ(value_of(file_manager_stat_handle(id))["size"], 20.0);
  EXPECT_TRUE(value_of(file_manager_truncate_handle(id, 0)).is_null());
  EXPECT_EQ(fs::file_size(at("h.txt")), 0u);

  const struct {
    double offset;
    double whence;
    const char* refusal;
  } seeks[] = {
      {-1, 0, "seek position is before the start of the file"},
      {0, 3, "invalid whence: 3"},
      {0, 4294967296.0, "whence is out of range"},
      {0.5, 0, "offset must be a whole number from -2^63 to 2^63 - 1"},
      {NAN, 0, "offset must be a whole number from -2^63 to 2^63 - 1"},
  };
  for (const auto& c : seeks) EXPECT_EQ(error_of(file_manager_seek_handle(id, c.offset, c.whence)), c.refusal);
  for (double bad : {-1.0, 1.5, double(NAN), double(INFINITY), 18446744073709551616.0}) {
    EXPECT_EQ(error_of(file_manager_close_file(bad)), "handle_id must be a whole number from 0 to 2^64 - 1") << bad;
  }
  file_manager_read_from_handle(&result, id, 67108865);
  EXPECT_EQ(take(result).error, "read length is larger than 67108864 bytes");

  EXPECT_TRUE(value_of(file_manager_close_file(id)).is_null());
  const std::string unknown = "no such file handle: " + std::to_string(static_cast<std::uint64_t>(id));
  EXPECT_EQ(error_of(file_manager_close_file(id)), unknown);
  file_manager_read_from_handle(&result, id, 1);
  EXPECT_EQ(take(result).error, unknown);
  EXPECT_EQ(error_of(file_manager_stat_handle(id)), unknown);

  // Append places the position at the end.
  const double appending = value_of(file_manager_open_file("new/deep/n.txt", true, false, true, false, false, false, base.c_str()));
  EXPECT_EQ(value_of(file_manager_write_to_handle(appending, bytes, 2)), 2.0);
  file_manager_read_from_handle(&result, appending, 1);
  EXPECT_TRUE(take(result).end_of_data);
  EXPECT_TRUE(value_of(file_manager_close_file(appending)).is_null());
  EXPECT_TRUE(value_of(file_manager_close_file(created)).is_null());
}

TEST_F(FileManagerTest, OpenHandlesAreCapped) {
  const std::string base = root();
  write("many.txt", "x");
  std::vector<double> ids;
  std::string refusal;
  for (int i = 0; i < 1100 && refusal.empty(); ++i) {
    const Json answer = envelope(file_manager_open_file("many.txt", true, false, false, false, false, false, base.c_str()));
    if (answer["ok"] == true) {
      ids.push_back(answer["value"]);
    } else {
      refusal = answer["error"];
    }
  }
  EXPECT_EQ(refusal, "too many open file handles");
  EXPECT_LE(ids.size(), 1024u);
  for (double id : ids) EXPECT_TRUE(value_of(file_manager_close_file(id)).is_null());
}

// Whether a thread of this process waits on `fifo`: in its open, for the
// other end, or in a read or write of it. The kernel names where a sleeping
// thread waits, and the call it sleeps in with its first argument.
bool a_thread_waits_on(const std::string& fifo) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::string where;
    std::ifstream(task.path() / "wchan") >> where;
    if (where == "wait_for_partner") return true;
    if (where.find("pipe") == std::string::npos) continue;
    long number = -1;
    std::string first;
    std::ifstream(task.path() / "syscall") >> number >> first;
    if (number < 0 || first.size() < 3) continue;
    const std::string fd = std::to_string(std::stoul(first, nullptr, 16));
    if (fs::equivalent("/proc/self/fd/" + fd, fifo, error)) return true;
  }
  return false;
}

// The error text of an entry's answer, or "ok". The call runs on a thread of
// its own: one seen waiting on the FIFO is released by opening the FIFO's
// other end for a moment, and answers "blocked" instead of hanging. A call
// that is only slow (a large read on a loaded machine) keeps its answer.
std::string bounded_answer(const std::function<std::string()>& call, const std::string& fifo) {
  ::signal(SIGPIPE, SIG_IGN);
  auto answer = std::async(std::launch::async, call);
  bool waited = false;
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!a_thread_waits_on(fifo)) continue;
    waited = true;
    const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
  }
  std::string got = vx::testing::get_within_limit(answer, "the call's answer");
  return waited ? "blocked" : got;
}

std::string outcome(char* text) {
  const Json answer = envelope(text);
  return answer["ok"] == true ? "ok" : answer.value("error", "");
}

std::string bytes_outcome(void (*entry)(FileBytesResult*, const char*, const char*), const char* path,
                          const char* base) {
  FileBytesResult result{};
  entry(&result, path, base);
  const Bytes read = take(result);
  return read.failed ? read.error : "ok";
}

// Whatever a path holds, a read never waits: a FIFO and a device are refused
// through every entry that opens or replaces a file, and nothing of them is
// replaced or moved; a regular file is read whole up to what one frame of the
// bridge carries (one byte past 64 MiB here), a larger one refused unread.
TEST_F(FileManagerTest, PipesAndDevicesAreRefusedWithoutWaitingAndFilesReadWhole) {
  const std::string base = root();
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("sparse", "x");
  fs::resize_file(at("sparse"), (64u << 20) + 1);
  write("beyond", "x");
  fs::resize_file(at("beyond"), 4294967296u);  // one byte past one frame of the bridge
  write("plain.txt", "plain");
  // A device node of our own (that of /dev/null) where the machine lets us
  // make one: the cases never touch /dev itself.
  const bool device = ::mknod(at("device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  const char* b = base.c_str();
  const struct {
    const char* what;
    std::function<std::string()> call;
    std::string answer;
  } cases[] = {
      {"read text of a FIFO", [&] { return outcome(file_manager_read_text_file("fifo", b)); }, "not a regular file: fifo"},
      {"read bytes of a FIFO", [&] { return bytes_outcome(file_manager_read_file, "fifo", b); }, "not a regular file: fifo"},
      {"read /dev/zero", [&] { return outcome(file_manager_read_text_file("/dev/zero", nullptr)); },
       "not a regular file: /dev/zero"},
      {"read bytes of /dev/zero", [&] { return bytes_outcome(file_manager_read_file, "/dev/zero", nullptr); },
       "not a regular file: /dev/zero"},
      {"read text past 64 MiB", [&] { return outcome(file_manager_read_text_file("sparse", b)); }, "ok"},
      {"read bytes past 64 MiB", [&] { return bytes_outcome(file_manager_read_file, "sparse", b); }, "ok"},
      {"read text past one frame", [&] { return outcome(file_manager_read_text_file("beyond", b)); },
       "file of 4294967296 bytes is longer than one frame can carry (4294967295 bytes): beyond"},
      {"read bytes past one frame", [&] { return bytes_outcome(file_manager_read_file, "beyond", b); },
       "file of 4294967296 bytes is longer than one frame can carry (4294967295 bytes): beyond"},
      {"open a FIFO", [&] { return outcome(file_manager_open_file("fifo", true, false, false, false, false, false, b)); },
       "not a regular file: fifo"},
      {"open a FIFO to write", [&] { return outcome(file_manager_open_file("fifo", false, true, false, true, true, false, b)); },
       "not a regular file: fifo"},
      {"open /dev/zero", [&] { return outcome(file_manager_open_file("/dev/zero", true, false, false, false, false, false, nullptr)); },
       "not a regular file: /dev/zero"},
      {"write over a FIFO", [&] { return outcome(file_manager_write_text_file("fifo", "x", 1, b, false, false)); },
       "not a regular file: fifo"},
      {"append to a FIFO", [&] { return outcome(file_manager_write_text_file("fifo", "x", 1, b, true, false)); },
       "not a regular file: fifo"},
      {"copy from a FIFO", [&] { return outcome(file_manager_copy_file("fifo", "copy", b, b)); }, "source is not a file: fifo"},
      {"copy onto a FIFO", [&] { return outcome(file_manager_copy_file("plain.txt", "fifo", b, b)); },
       "not a file or folder: fifo"},
      {"rename a FIFO", [&] { return outcome(file_manager_rename("fifo", "moved", b, b)); }, "not a file or folder: fifo"},
      {"rename onto a FIFO", [&] { return outcome(file_manager_rename("plain.txt", "fifo", b, b)); },
       "not a file or folder: fifo"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_answer(c.call, fifo), c.answer) << c.what;
  if (device) {
    EXPECT_EQ(outcome(file_manager_write_text_file("device", "x", 1, b, false, false)), "not a regular file: device");
    EXPECT_EQ(outcome(file_manager_rename("plain.txt", "device", b, b)), "not a file or folder: device");
    EXPECT_EQ(outcome(file_manager_copy_file("plain.txt", "device", b, b)), "not a file or folder: device");
    struct stat st {};
    ASSERT_EQ(::lstat(at("device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_text_file(at("plain.txt")), "plain");
  EXPECT_FALSE(fs::exists(at("copy")) || fs::exists(at("moved")));
  for (const auto& entry : fs::directory_iterator(root())) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.starts_with(".fm-tmp-") || name.find(".tmp-") != std::string::npos) << name;
  }
}

// A unix socket bound at `path`, left in place once its descriptor closes.
bool make_socket_entry(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// What is neither a file nor a folder (a FIFO, a socket, a device) is removed
// as a name, never opened: alone, and inside a tree, which goes whole.
TEST_F(FileManagerTest, FifosSocketsAndDevicesAreRemovedAsNames) {
  const std::string base = root();
  const char* b = base.c_str();
  const auto special_entries = [&](const std::string& folder) {
    fs::create_directories(at(folder + "/deeper"));
    write(folder + "/deeper/plain.txt", "plain");
    EXPECT_EQ(::mkfifo(at(folder + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(at(folder + "/deeper/fifo").c_str(), 0600), 0);
    // Short: a socket's path has a small limit.
    EXPECT_TRUE(make_socket_entry(at(folder + "/s")));
    // A device node of our own where the machine lets us make one.
    (void)::mknod(at(folder + "/device").c_str(), S_IFCHR | 0600, ::makedev(1, 3));
  };
  special_entries("alone");
  special_entries("tree");
  const std::string fifo = at("alone/fifo");
  for (const char* name : {"alone/fifo", "alone/s", "alone/deeper/fifo"}) {
    EXPECT_EQ(bounded_answer([&] { return outcome(file_manager_remove(name, b, false)); }, fifo), "ok") << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(name)))) << name;
  }
  if (fs::exists(fs::symlink_status(at("alone/device")))) {
    EXPECT_EQ(outcome(file_manager_remove("alone/device", b, false)), "ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("alone/device"))));
  }
  EXPECT_EQ(bounded_answer([&] { return outcome(file_manager_remove("tree", b, true)); }, at("tree/fifo")), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
}

// A link counts by what it leads to and is removed as a link: a dangling
// one is missing (to remove and to rename), one to a folder holding entries
// is not empty without "recursive", and one to an empty folder or, with
// "recursive", to any folder goes as a link, its folder and what it holds
// staying.
TEST_F(FileManagerTest, LinksCountByWhatTheyLeadToAndAreRemovedAsLinks) {
  const std::string base = root();
  const char* b = base.c_str();
  write("kept/inside.txt", "stays");
  fs::create_directories(at("empty"));
  fs::create_symlink(at("gone"), at("dangling"));
  fs::create_symlink("loop", at("loop"));
  fs::create_directory_symlink(at("kept"), at("to-folder"));
  fs::create_directory_symlink(at("empty"), at("to-empty"));
  fs::create_symlink(at("kept/inside.txt"), at("to-file"));
  const struct {
    const char* name;
    bool recursive;
    std::string answer;
  } rows[] = {
      {"dangling", false, "no such file or folder: dangling"},
      {"dangling", true, "no such file or folder: dangling"},
      {"loop", true, "no such file or folder: loop"},
      {"to-folder", false, "folder is not empty: to-folder"},
      {"to-empty", false, "ok"},
      {"to-file", false, "ok"},
      {"to-folder", true, "ok"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(file_manager_remove(row.name, b, row.recursive)), row.answer) << row.name << " " << row.recursive;
  }
  EXPECT_EQ(outcome(file_manager_rename("dangling", "moved", b, b)), "no such file or folder: dangling");
  EXPECT_TRUE(fs::is_symlink(at("dangling"))) << "a refusal removes nothing";
  for (const char* name : {"to-folder", "to-empty", "to-file"}) EXPECT_FALSE(fs::is_symlink(at(name))) << name;
  EXPECT_EQ(read_text_file(at("kept/inside.txt")), "stays");
  EXPECT_TRUE(fs::is_directory(at("empty")));
}

// A path whose status cannot be read is missing to a removal and a rename,
// whatever the system's reason: a name longer than a folder entry holds, and
// a refused status read (every status call of the calling thread answered
// EACCES, as a folder the user may not look into answers).
TEST_F(FileManagerTest, UnreadableStatusIsMissingToRemovalsAndRenames) {
  const std::string base = root();
  write("kept.txt", "stays");
  const std::string too_long(300, 'n');
  const struct {
    std::string name;
    bool refused_status;
  } rows[] = {
      {too_long, false},
      {"kept.txt", true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> answers;
    const auto calls = [&] {
      answers.push_back(outcome(file_manager_remove(row.name.c_str(), base.c_str(), false)));
      answers.push_back(outcome(file_manager_remove(row.name.c_str(), base.c_str(), true)));
      answers.push_back(outcome(file_manager_rename(row.name.c_str(), "moved", base.c_str(), base.c_str())));
    };
    if (row.refused_status) {
      const auto refused = vx::testing::fail_syscalls_while({__NR_newfstatat, __NR_statx}, EACCES, calls);
      ASSERT_TRUE(refused.ok()) << refused.error().message;
    } else {
      calls();
    }
    const std::string missing = "no such file or folder: " + row.name;
    EXPECT_EQ(answers, (std::vector<std::string>{missing, missing, missing})) << row.refused_status;
  }
  EXPECT_EQ(read_text_file(at("kept.txt")), "stays");
  EXPECT_FALSE(fs::exists(at("moved")));
}

// A link inside a base folder is the bundle's to rename or remove, wherever
// it leads (out of the base folder too); what it leads to is never touched,
// and reading through it is still refused.
TEST_F(FileManagerTest, LinksLeavingTheBaseFolderAreMovedAndRemovedAsLinks) {
  const std::string base = at("base");
  write("base/inside.txt", "inside");
  write("outside/secret.txt", "secret");
  fs::create_directories(at("outside/folder"));
  const struct {
    const char* name;
    std::string target;
  } links[] = {
      {"dangling", at("base/gone")},
      {"out-file", at("outside/secret.txt")},
      {"out-folder", at("outside/folder")},
      {"out-dangling", at("outside/gone")},
      {"loop", "loop"},
  };
  const char* b = base.c_str();
  for (const auto& link : links) {
    fs::create_symlink(link.target, base + "/" + link.name);
    const std::string moved = std::string(link.name) + "-moved";
    // What leads nowhere is missing; what leads anywhere moves as a link.
    std::error_code unread;
    const bool leads = fs::exists(fs::path(base + "/" + link.name), unread);
    EXPECT_EQ(outcome(file_manager_rename(link.name, moved.c_str(), b, b)),
              leads ? "ok" : "no such file or folder: " + std::string(link.name))
        << link.name;
    if (!leads) fs::rename(base + "/" + link.name, base + "/" + moved);
    EXPECT_EQ(fs::read_symlink(base + "/" + moved), link.target) << link.name;
    // Onto a link, the link is replaced: nothing it leads to is written.
    fs::create_symlink(link.target, base + "/" + link.name);
    EXPECT_EQ(outcome(file_manager_copy_file("inside.txt", link.name, b, b)), "ok") << link.name;
    EXPECT_EQ(read_text_file(base + "/" + link.name), "inside") << link.name;
    EXPECT_EQ(outcome(file_manager_remove(link.name, b, false)), "ok") << link.name;
    EXPECT_EQ(outcome(file_manager_remove(moved.c_str(), b, true)),
              leads ? "ok" : "no such file or folder: " + moved)
        << link.name;
    if (!leads) fs::remove(base + "/" + moved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/" + moved))) << link.name;
  }
  fs::create_symlink(at("outside/secret.txt"), base + "/out-file");
  EXPECT_EQ(outcome(file_manager_read_text_file("out-file", b)), "path leaves its base folder: out-file");
  EXPECT_EQ(outcome(file_manager_write_text_file("out-file", "x", 1, b, false, false)),
            "path leaves its base folder: out-file");
  // A folder on the way that leaves still refuses every operation.
  fs::create_directory_symlink(at("outside"), base + "/out");
  EXPECT_EQ(outcome(file_manager_remove("out/secret.txt", b, false)), "path leaves its base folder: out/secret.txt");
  EXPECT_EQ(outcome(file_manager_rename("out/secret.txt", "x", b, b)), "path leaves its base folder: out/secret.txt");
  EXPECT_EQ(read_text_file(at("outside/secret.txt")), "secret");
  EXPECT_TRUE(fs::is_directory(at("outside/folder")));
}

// No call removes, moves or replaces a base folder or a folder holding one,
// whatever spelling reaches it: the base folders nest (the application's
// folders lie below Home), so each is reached from its own name, from Home,
// by its absolute path and through links.
TEST_F(FileManagerTest, BaseFoldersAndTheFoldersHoldingThemAreNeverRemovedOrMoved) {
  const std::string home = at("home");
  vx::testing::ScopedEnvironment home_variable("HOME", home);
  vx::testing::ScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
  vx::testing::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  vx::testing::ScopedEnvironment temp("TMPDIR", at("temp"));
  const char* names[] = {"AppData", "AppLocalData", "AppCache", "AppConfig", "AppLog",
                         "Document", "Download", "Home", "Temp", "LocalAppData"};
  std::map<std::string, std::string> folders;
  for (const char* name : names) {
    auto folder = resolveBaseDirectory(name);
    ASSERT_TRUE(folder.ok()) << name;
    ASSERT_TRUE(path_is_within(*folder, root())) << folder->string();
    folders[name] = folder->string();
    write((fs::path(*folder).lexically_relative(root()) / "canary.txt").string(), name);
  }
  write("elsewhere/file.txt", "source");
  fs::create_directories(at("elsewhere/empty"));
  fs::create_directories(at("links"));

  struct Spelling {
    std::string path;
    std::optional<std::string> base;
    bool holder = false;  // a folder holding base folders, the copy's source among them
  };
  std::vector<Spelling> spellings;
  for (const auto& [name, folder] : folders) {
    const fs::path real(folder);
    const std::string up = at("links/up-" + name);
    const std::string is = at("links/is-" + name);
    if (!fs::is_symlink(up)) fs::create_directory_symlink(real.parent_path(), up);
    if (!fs::is_symlink(is)) fs::create_directory_symlink(real, is);
    for (const char* relative : {"", ".", "./", "x/..", "x/../.", ".//"}) spellings.push_back({relative, folder});
    for (const std::string& absolute : {folder, folder + "/", folder + "/.", folder + "//",
                                        real.parent_path().string() + "/x/../" + real.filename().string(),
                                        up + "/" + real.filename().string()}) {
      spellings.push_back({absolute, std::nullopt});
    }
    spellings.push_back({"", is});
    if (folder != home && path_is_within(folder, home)) spellings.push_back({fs::path(folder).lexically_relative(home).string(), home});
  }
  // Folders that hold base folders.
  for (const Spelling& holder : {Spelling{".local", home, true}, Spelling{home + "/.local", std::nullopt, true},
                                 Spelling{root(), std::nullopt, true}, Spelling{"", root(), true}}) {
    spellings.push_back(holder);
  }

  const auto tree = [&] {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      entries[entry.path().string()] = entry.is_regular_file() && !entry.is_symlink() ? read_text_file(entry.path())
                                       : entry.is_symlink()                          ? "link"
                                                                                     : "folder";
    }
    return entries;
  };
  const auto before = tree();
  const std::string source_file = at("elsewhere/file.txt");
  const std::string source_folder = at("elsewhere/empty");
  const std::string moved = at("elsewhere/moved");
  for (const Spelling& s : spellings) {
    const char* base = s.base ? s.base->c_str() : nullptr;
    const std::string shown = s.path + " (" + s.base.value_or("no base") + ")";
    const std::string refusal = "path is a base folder or holds one: " + s.path;
    EXPECT_EQ(outcome(file_manager_remove(s.path.c_str(), base, true)), refusal) << shown;
    EXPECT_EQ(outcome(file_manager_remove(s.path.c_str(), base, false)), refusal) << shown;
    EXPECT_EQ(outcome(file_manager_rename(s.path.c_str(), s.path.c_str(), base, base)), "ok")
        << shown << ": onto itself nothing changes";
    EXPECT_EQ(outcome(file_manager_rename(s.path.c_str(), moved.c_str(), base, nullptr)), refusal) << shown;
    EXPECT_EQ(outcome(file_manager_rename(source_folder.c_str(), s.path.c_str(), nullptr, base)), refusal) << shown;
    if (!s.holder) {
      EXPECT_EQ(outcome(file_manager_copy_file(source_file.c_str(), s.path.c_str(), nullptr, base)), refusal) << shown;
    }
    ASSERT_EQ(tree(), before) << shown;
  }
  // Inside a base folder everything is the bundle's own to remove.
  EXPECT_EQ(outcome(file_manager_remove("canary.txt", home.c_str(), false)), "ok");
  EXPECT_EQ(outcome(file_manager_remove("inner", folders["Temp"].c_str(), true)), "no such file or folder: inner");
}

// A base folder's path never ends with a separator, however its variable is
// written; and what stands at it must be a folder.
TEST_F(FileManagerTest, BaseFolderPathsAndWhatStandsThere) {
  {
    vx::testing::ScopedEnvironment home("HOME", at("home") + "//");
    vx::testing::ScopedEnvironment config("XDG_CONFIG_HOME", at("config") + "/");
    vx::testing::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    vx::testing::ScopedEnvironment temp("TMPDIR", at("temp") + "/");
    const std::pair<const char*, std::string> rows[] = {
        {"Home", at("home")},           {"AppConfig", at("config") + "/config"},
        {"AppData", at("config")},      {"AppCache", at("home") + "/.local/share/cache"},
        {"Temp", at("temp")},
    };
    for (const auto& [name, folder] : rows) {
      auto resolved = resolveBaseDirectory(name);
      ASSERT_TRUE(resolved.ok()) << name;
      EXPECT_EQ(resolved->string(), folder) << name;
    }
  }
  {
    // The temporary folder has no length limit of 260 characters here.
    const std::string deep = at(std::string(200, 't') + "/" + std::string(100, 'u'));
    ASSERT_GT(deep.size(), 300u);
    vx::testing::ScopedEnvironment temp("TMPDIR", deep);
    auto resolved = resolveBaseDirectory("Temp");
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(resolved->string(), deep);
  }
  {
    // What stands where the folder goes must be a folder.
    write("data/logs", "a file");
    vx::testing::ScopedEnvironment data("XDG_DATA_HOME", at("data"));
    auto taken = resolveBaseDirectory("AppLog");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message, "Failed to create directory: " + at("data") + "/logs");
  }
}

// With HOME unset every base folder comes from the home the account database
// names, and each is protected like any base folder. The account's home is a
// folder of the test's: a child process in a mount namespace of its own sees
// an account database of the test's in place of /etc/passwd.
TEST_F(FileManagerTest, WithoutHomeTheFoldersComeFromTheAccountsHome) {
  const std::string home = at("account");
  write("passwd", "root:x:" + std::to_string(::geteuid()) + ":0:root:" + home + ":/bin/sh\n");
  const std::pair<const char*, std::string> rows[] = {
      {"Home", home},
      {"AppData", home + "/.config"},
      {"AppLocalData", home + "/.config"},
      {"AppConfig", home + "/.config/config"},
      {"AppCache", home + "/.local/share/cache"},
      {"AppLog", home + "/.local/share/logs"},
      {"LocalAppData", home + "/.local/share"},
      {"Document", home + "/Documents"},
      {"Download", home + "/Documents"},
  };
  for (const auto& [name, folder] : rows) write(folder.substr(root().size() + 1) + "/" + name + ".txt", name);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(at("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) ::unsetenv(name);
    std::string faults;
    for (const auto& [name, folder] : rows) {
      auto path = base_folder_path(name);
      if (!path.ok() || path->string() != folder) {
        faults += std::string(name) + " is " + (path.ok() ? path->string() : path.error().message) + "\n";
      }
      const std::string refused = outcome(file_manager_remove(folder.c_str(), nullptr, true));
      if (refused != "path is a base folder or holds one: " + folder) faults += folder + ": " + refused + "\n";
    }
    (void)!::write(report[1], faults.data(), faults.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string faults;
  char buffer[4096];
  for (ssize_t n; (n = vx::testing::read_within_limit(report[0], buffer, sizeof buffer, "the child's faults")) > 0;) {
    faults.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  const int status = vx::testing::wait_child_within_limit(child, "the child with bound base folders");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine refuses a mount namespace with a bind mount";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(faults, "");
  for (const auto& [name, folder] : rows) EXPECT_EQ(read_text_file(folder + "/" + name + ".txt"), name) << folder;
}

// A recursive removal never enters another mounted file system: a folder
// bound inside the tree (a base folder, say) keeps what it holds, and the
// removal stops there. In a mount namespace of a child process.
TEST_F(FileManagerTest, RemovalsStopAtAnotherMount) {
  write("bound/kept.txt", "kept");
  write("tree/first.txt", "x");
  fs::create_directories(at("tree/mnt"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(at("bound").c_str(), at("tree/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    const std::string base = root();
    if (outcome(file_manager_remove("tree", base.c_str(), true)) !=
        "folder holds another mounted file system: tree") {
      ::_exit(1);
    }
    if (outcome(file_manager_remove("tree/mnt", base.c_str(), true)) !=
        "folder holds another mounted file system: tree/mnt") {
      ::_exit(2);
    }
    if (read_text_file(at("tree/mnt/kept.txt")) != "kept") ::_exit(3);
    ::_exit(0);
  }
  const int status = vx::testing::wait_child_within_limit(child, "the child with a mount inside the tree");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine refuses a mount namespace with a bind mount";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " of the removal failed";
  EXPECT_EQ(read_text_file(at("bound/kept.txt")), "kept");
}

// The operations act inside the folders the resolution found, held open: a
// folder of the path swapped for a link to elsewhere after the check makes
// them fail, and nothing outside is made, written, moved or removed.
TEST_F(FileManagerTest, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  const std::string base = at("base");
  write("base/sub/victim.txt", "inside");
  write("outside/victim.txt", "outside");
  const struct {
    const char* what;
    std::function<bool(const internal::FileManagerPath&)> reaches;
  } cases[] = {
      {"named entry", [](const auto& p) { return internal::open_named_entry(p, "c").ok(); }},
      {"target entry", [](const auto& p) { return internal::open_target_entry(p, "c").ok(); }},
      {"make folders", [](const auto& p) { return internal::make_folders(p, "c").ok(); }},
      {"open", [](const auto& p) { return internal::open_file_manager_path(p, O_RDONLY, 0, "c").ok(); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(base + "/sub");
    write("base/sub/victim.txt", "inside");
    auto path = internal::resolve_file_manager_path("sub/victim.txt", base);
    ASSERT_TRUE(path.ok()) << path.error().message;
    fs::remove_all(base + "/sub");
    fs::create_directory_symlink(at("outside"), base + "/sub");
    EXPECT_FALSE(c.reaches(*path)) << c.what;
  }
  // Through the entries: the swapped folder is refused at resolution as well.
  EXPECT_EQ(outcome(file_manager_remove("sub/victim.txt", base.c_str(), false)),
            "path leaves its base folder: sub/victim.txt");
  EXPECT_EQ(read_text_file(at("outside/victim.txt")), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("outside")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vx::files
