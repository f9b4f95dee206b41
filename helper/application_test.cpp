#include "helper/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "helper/folders.h"
#include "helper/test_support.h"
#include "platform/service_manager.h"

namespace vx::helper {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(PathKeyTest, Table) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"C:\\Apps\\Tool\\", "C:\\APPS\\TOOL"},
      {"c:/apps/tool//", "C:\\APPS\\TOOL"},
      {"C:\\", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"/", "\\"},
      {"/opt/app/", "\\OPT\\APP"},
      {"", ""},
      {"/straße", "\\STRASSE"},
      {"/ﬁle", "\\FILE"},
  };
  for (const auto& [in, out] : keys) EXPECT_EQ(normalize_path_key(in), out) << in;

  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"C:\\Apps\\Tool\\", "app.exe", "C:\\Apps\\Tool\\app.exe"},
      {"/opt/app//", "app", "/opt/app/app"},
      {"C:/mixed\\x", "a", "C:/mixed\\x\\a"},
      {"", "a", "\\a"},
      {"///", "a", "/a"},
  };
  for (const auto& [folder, name, out] : joins) EXPECT_EQ(join_install_path(folder, name), out) << folder;

  const std::vector<std::pair<std::string, std::string>> stems = {
      {"App.EXE", "App"}, {" app.exe ", "app"}, {"APP", "APP"}, {"App.exe.bak", "App.exe.bak"},
      {".exe", ".exe"},   {"a.ExE", "a"},       {"vantorix", "vantorix"},
  };
  for (const auto& [in, out] : stems) EXPECT_EQ(executable_stem(in), out) << in;
}

TEST(PathKeyTest, FoldersAreTheSameComponentByComponent) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/home/u/Desktop", "/home/u/Desktop", true},
      {"/home/u/Desktop/", "/home/u/Desktop", true},
      {"/home//u/Desktop", "/home/u/Desktop", true},
      {"/home/u/desktop", "/home/u/Desktop", false},
      {"/home/u/./Desktop", "/home/u/Desktop", false},
      {"/home/u/x/../Desktop", "/home/u/Desktop", false},
      {"/home/u", "/home/u/Desktop", false},
      {"home/u", "/home/u", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_components(a, b), same) << a << " | " << b;
    EXPECT_EQ(same_components(b, a), same) << b << " | " << a;
  }
}

TEST(ExecTest, TargetAndQuoting) {
  struct Case {
    std::string exec, program, rest;
  };
  const std::vector<Case> table = {
      {"/opt/app/old --flag %U", "/opt/app/old", " --flag %U"},
      {"\"/opt/my app/old\" -x", "/opt/my app/old", " -x"},
      {"\"/opt/q\\\"uote\\\\d\"", "/opt/q\"uote\\d", ""},
      {"/opt/100%%/app", "/opt/100%/app", ""},
      {"  /lead", "/lead", ""},
  };
  for (const auto& c : table) {
    auto t = exec_target(c.exec);
    ASSERT_TRUE(t) << c.exec;
    EXPECT_EQ(t->program, c.program);
    EXPECT_EQ(c.exec.substr(t->rest), c.rest);
    // Quoting our way gives the same program back.
    auto round = exec_target(quote_exec_argument(c.program));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->program, c.program);
  }
  EXPECT_FALSE(exec_target(""));
  EXPECT_FALSE(exec_target("\"unterminated"));
  EXPECT_EQ(quote_exec_argument("/opt/app/new"), "/opt/app/new");
  EXPECT_EQ(quote_exec_argument("/opt/my app/$x"), "\"/opt/my app/\\$x\"");
}

class StopApplicationTest : public testing::HelperFixture {
 protected:
  // A copy of the dummy program under `dir` named `name`, started.
  pid_t start_copy(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path exe = dir / name;
    if (!fs::exists(exe)) fs::copy_file(testing::kDummy, exe);
    platform::ProcessSpec spec;
    spec.program = exe;
    auto child = platform::ChildProcess::start(spec);
    EXPECT_TRUE(child.ok());
    pid_t pid = child->pid();
    children_.push_back(std::move(child).value());
    // The image is readable once the exec is done.
    for (std::error_code ec; fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  std::vector<platform::ChildProcess> children_;
};

// Program names carry the test's own tag: a process of another test that
// shares a name and ends meanwhile would make the walk fail with code 10.
TEST_F(StopApplicationTest, EndsTheCopiesInTheFolderOnly) {
  const std::string tag = root_.filename().string().substr(10);
  const fs::path tool = root_ / "Apps" / "Tool";
  const pid_t app = start_copy(tool, "app" + tag);
  const pid_t legacy = start_copy(tool / "bin", "Legacy-App" + tag);
  const pid_t sibling = start_copy(root_ / "Apps" / "Tool2", "app" + tag);
  const pid_t other_name = start_copy(tool, "helper-tool" + tag);
  auto r = helper({"stop-application", "--install-dir", (root_ / "Apps" / "TOOL").string() + "//", "--app-exe",
                   "APP" + tag + ".exe", "--legacy-exe", " legacy-app" + tag + ".EXE ", "--timeout-secs", "10"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(platform::process_alive(app));
  EXPECT_FALSE(platform::process_alive(legacy));
  EXPECT_TRUE(platform::process_alive(sibling));
  EXPECT_TRUE(platform::process_alive(other_name));
}

TEST_F(StopApplicationTest, NothingToEndAndAnEmptyFolder) {
  const std::string name = "idle" + root_.filename().string().substr(10);
  const pid_t app = start_copy(root_ / "x", name);
  auto none = helper({"stop-application", "--install-dir", (root_ / "elsewhere").string(), "--app-exe", name});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  auto empty = helper({"stop-application", "--install-dir", "", "--app-exe", name});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_TRUE(platform::process_alive(app));
  // The helper never ends itself, even when its name matches (a private copy,
  // so that helpers of other tests running meanwhile are not candidates).
  const std::string self_name = "helper" + root_.filename().string().substr(10);
  fs::create_directories(root_ / "self");
  fs::copy_file(testing::kHelper, root_ / "self" / self_name);
  auto self = testing::run_program(root_ / "self" / self_name,
                                   {"stop-application", "--install-dir", (root_ / "self").string(), "--app-exe",
                                    self_name + ".exe"},
                                   env_);
  EXPECT_EQ(self.exit_code, 0) << self.err;
}

// A matching process whose image the helper may not read is no process to
// leave out: it fails the stop with code 10 and is left running. A helper
// that is not elevated cannot end another user's process (the open fails);
// a program started from a file its user may not read has an image no one
// but root may read (the query fails). Its name is longer than the 15 bytes
// the kernel keeps: the list still names it whole.
TEST_F(StopApplicationTest, AMatchingProcessWhoseImageCannotBeReadFailsTheStop) {
  const std::string name = "stoppable-application-" + root_.filename().string().substr(10);
  const fs::path folder = root_ / "Apps" / "Tool";
  const bool elevated = ::geteuid() == 0;
  pid_t pid = 0;
  if (elevated) {
    pid = start_copy(folder, name);
  } else {
    fs::create_directories(folder);
    fs::copy_file(testing::kDummy, folder / name);
    fs::permissions(folder / name, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    platform::ProcessSpec spec;
    spec.program = folder / name;
    auto child = platform::ChildProcess::start(spec);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    children_.push_back(std::move(child).value());
    // The exec is done once the kernel names the process after the file.
    while (read_text("/proc/" + std::to_string(pid) + "/comm") != name.substr(0, 15) + "\n") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::vector<std::string> stop = {"stop-application", "--install-dir", folder.string(), "--app-exe", name};
  testing::HelperRun r;
  if (elevated) {
    // The helper as another user, the process root's.
    std::vector<std::string> args = {"--reuid=4321", "--regid=4321", "--clear-groups", testing::kHelper.string()};
    args.insert(args.end(), stop.begin(), stop.end());
    r = testing::run_program("/usr/bin/setpriv", args, env_);
  } else {
    r = helper(stop);
  }
  const std::string label = std::to_string(pid) + " (" + name + "): ";
  EXPECT_EQ(r.exit_code, 10) << r.err;
  EXPECT_EQ(r.err, elevated ? "cannot open candidate process " + label + "Operation not permitted (0x00000001)\n"
                            : "cannot query candidate process " + label + "Permission denied (0x0000000D)\n");
  EXPECT_TRUE(platform::process_alive(pid));
}

class RepairShortcutsTest : public testing::HelperFixture {
 protected:
  fs::path system_apps() const { return root_ / "system-apps"; }
  fs::path user_apps() const { return root_ / "user-data" / "applications"; }
  static std::string entry(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\n# kept comment\nType=Application\nName=Vantorix\nName[de]=Vantorix DE\nExec=" + exec +
           "\nIcon=old-icon\n" + extra;
  }
  std::string get(const fs::path& file, const std::string& key) {
    for (const auto& line : [&] {
           std::vector<std::string> lines;
           std::istringstream in(read_text(file));
           for (std::string l; std::getline(in, l);) lines.push_back(l);
           return lines;
         }()) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<none>";
  }
};

TEST_F(RepairShortcutsTest, RewritesShortcutsOfTheLegacyExecutable) {
  const std::string install = (root_ / "opt" / "Vantorix").string();
  const fs::path legacy_menu = system_apps() / "vantorix.desktop";
  const fs::path nested = user_apps() / "sub" / "deeper" / "VANTORIX.DESKTOP";
  const fs::path other = user_apps() / "other.desktop";
  const fs::path env_target = user_apps() / "env.desktop";
  const fs::path not_a_shortcut = user_apps() / ".desktop";
  write_text(legacy_menu, entry(install + "/old-app --minimized %U"));
  write_text(nested, entry("\"" + fs::path(install).string() + "/OLD-APP\""));
  write_text(other, entry("/usr/bin/something-else"));
  write_text(env_target, entry("$HOME/opt/Vantorix/old-app"));
  write_text(not_a_shortcut, entry(install + "/old-app"));
  // Reached only through a link: not ours to change.
  fs::create_directories(root_ / "linked");
  const fs::path linked = root_ / "linked" / "linked.desktop";
  write_text(linked, entry(install + "/old-app"));
  fs::create_directory_symlink(root_ / "linked", user_apps() / "link");

  const std::string other_before = read_text(other), env_before = read_text(env_target),
                    dot_before = read_text(not_a_shortcut), linked_before = read_text(linked);
  auto r = helper({"repair-shortcuts", "--install-dir", install + "/", "--app-exe", "new app", "--legacy-exe",
                   "old-app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const std::string app_path = install + "/new app";
  for (const auto& file : {legacy_menu, nested}) {
    EXPECT_EQ(get(file, "Path"), install) << file;
    EXPECT_EQ(get(file, "Icon"), app_path) << file;
    // The validator wants the lower-case extension; the content is what is checked.
    const fs::path check = root_ / "check" / "check.desktop";
    write_text(check, read_text(file));
    auto validate = testing::run_program("/usr/bin/desktop-file-validate", {check.string()});
    EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
    EXPECT_NE(read_text(file).find("# kept comment"), std::string::npos);
    EXPECT_EQ(get(file, "Name[de]"), "Vantorix DE");
  }
  EXPECT_EQ(get(legacy_menu, "Exec"), "\"" + app_path + "\" --minimized %U");
  EXPECT_EQ(get(nested, "Exec"), "\"" + app_path + "\"");
  EXPECT_EQ(read_text(other), other_before);
  EXPECT_EQ(read_text(env_target), env_before);
  EXPECT_EQ(read_text(not_a_shortcut), dot_before);
  EXPECT_EQ(read_text(linked), linked_before);
}

TEST_F(RepairShortcutsTest, WithoutLegacyTheCurrentShortcutsAreRefreshed) {
  const std::string install = (root_ / "opt" / "app").string();
  const fs::path current = user_apps() / "app.desktop";
  write_text(current, entry(install + "/vantorix"));
  auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get(current, "Exec"), install + "/vantorix");
  EXPECT_EQ(get(current, "Icon"), install + "/vantorix");
  EXPECT_EQ(get(current, "Path"), install);
  // Missing shortcut folders are left out.
  fs::remove_all(system_apps());
  EXPECT_EQ(helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"}).exit_code, 0);
}

// The four shortcut folders: no desktop every user sees, the system's
// applications, the user's desktop (user-dirs' XDG_DESKTOP_DIR, else
// ~/Desktop; a desktop set to the home folder is switched off, and the home
// is not scanned) and the user's applications. A folder that cannot be
// resolved is named by its shell folder id.
TEST_F(RepairShortcutsTest, TheUsersDesktopIsAShortcutFolder) {
  const std::string install = (root_ / "opt" / "app").string();
  const fs::path home = root_ / "home";
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;
    fs::path rewritten;     // a shortcut there is rewritten
    fs::path untouched;     // one there is left as it is
  };
  const Case cases[] = {
      {"the default desktop", std::nullopt, home / "Desktop" / "app.desktop", home / "Schreibtisch" / "app.desktop"},
      {"a desktop of user-dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home / "Schreibtisch" / "sub" / "app.desktop",
       home / "Desktop" / "app.desktop"},
      {"an absolute one", "XDG_DESKTOP_DIR=\"" + (root_ / "elsewhere").string() + "\"\n",
       root_ / "elsewhere" / "app.desktop", home / "Desktop" / "app.desktop"},
      {"a desktop switched off", "XDG_DESKTOP_DIR=\"$HOME/\"\n", user_apps() / "app.desktop", home / "app.desktop"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(root_ / "config", ec);
    if (c.user_dirs) write_text(root_ / "config" / "user-dirs.dirs", *c.user_dirs);
    write_text(c.rewritten, entry(install + "/vantorix"));
    write_text(c.untouched, entry(install + "/vantorix"));
    auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"});
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(get(c.rewritten, "Path"), install) << c.what;
    EXPECT_EQ(get(c.untouched, "Path"), "<none>") << c.what;
    fs::remove(c.rewritten);
    fs::remove(c.untouched);
  }

  // A desktop reached through a link the system does not control stops the
  // repair before the user's applications are touched, named by its id.
  fs::remove_all(root_ / "config");
  write_text(user_apps() / "app.desktop", entry(install + "/vantorix"));
  fs::create_directories(root_ / "linked-desktop");
  fs::remove_all(home / "Desktop");
  fs::create_directory_symlink(root_ / "linked-desktop", home / "Desktop");
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((home / "Desktop").c_str(), 4321, 4321), 0);
  }
  auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"});
  EXPECT_EQ(r.exit_code, 30);
  EXPECT_EQ(r.err, "cannot resolve shortcut folder 16: the folder is reached through a link the system does not control\n");
  EXPECT_EQ(get(user_apps() / "app.desktop", "Path"), "<none>");
}

// An elevated run leaves every shortcut it rewrites its owner's, with its mode.
TEST_F(RepairShortcutsTest, ARewrittenShortcutStaysItsOwners) {
  const std::string install = (root_ / "opt" / "app").string();
  const fs::path owned = system_apps() / "owned.desktop";
  write_text(owned, entry(install + "/vantorix"));
  ASSERT_EQ(::chmod(owned.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(owned.c_str(), 4321, 4322), 0);
  }

  auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get(owned, "Path"), install);
  struct stat st {};
  ASSERT_EQ(::lstat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  for (const auto& entry : fs::directory_iterator(system_apps())) {
    EXPECT_EQ(entry.path().filename(), "owned.desktop") << "left behind: " << entry.path();
  }
}

// The repair holds the descriptors of the path it is in, not one per
// folder: 1,200 folders, each with a shortcut, under a limit of 64 open files.
TEST_F(RepairShortcutsTest, ManyFoldersNeedNoMoreDescriptorsThanOnePath) {
  const std::string install = (root_ / "opt" / "app").string();
  constexpr int kFolders = 1200;
  for (int i = 0; i < kFolders; ++i) {
    write_text(user_apps() / ("f" + std::to_string(i)) / "app.desktop", entry(install + "/vantorix"));
  }
  write_text(user_apps() / "a" / "b" / "c" / "d" / "deep.desktop", entry(install + "/vantorix"));
  std::vector<std::string> args = {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", testing::kHelper.string(),
                                   "repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"};
  auto r = testing::run_program("/bin/sh", args, env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < kFolders; i += 199) {
    EXPECT_EQ(get(user_apps() / ("f" + std::to_string(i)) / "app.desktop", "Path"), install) << i;
  }
  EXPECT_EQ(get(user_apps() / ("f" + std::to_string(kFolders - 1)) / "app.desktop", "Path"), install);
  EXPECT_EQ(get(user_apps() / "a" / "b" / "c" / "d" / "deep.desktop", "Path"), install);
}

// A shortcut folder reached through a link is repaired when only the system
// controls the link (root's, in a folder of root's no one else may write, as
// a home folder moved to another disk); through any other link, the user's
// own included, the repair stops before it touches anything, reported as a
// folder it cannot resolve. The same entry under the real folder is the
// control: it is rewritten.
// A chain of the system's links is followed as the system follows one: 40
// links on one path, the 41st gives ELOOP (a loop of links ends there).
TEST_F(RepairShortcutsTest, AChainOfSystemLinksEndsWhereTheSystemsWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of root's need root";
  const fs::path chain = root_ / "chain";
  fs::create_directories(chain / "target");
  ASSERT_EQ(::chmod(chain.c_str(), 0755), 0);
  for (int i = 0; i < 41; ++i) {
    fs::create_directory_symlink(i == 40 ? "target" : "l" + std::to_string(i + 1), chain / ("l" + std::to_string(i)));
  }
  for (const auto& [start, opened] : {std::pair<const char*, bool>{"l1", true}, {"l0", false}}) {
    UniqueFd folder;
    int error = 0;
    EXPECT_EQ(open_folder_through_system_links(chain / start, folder, error), opened) << start;
    if (!opened) {
      EXPECT_EQ(error, ELOOP) << start;
    }
  }
}

TEST_F(RepairShortcutsTest, AShortcutFolderBehindALinkIsRepairedOnlyWhenTheSystemControlsTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "links and folders of root's and of another user need root";
  const std::string install = (root_ / "opt" / "app").string();
  const fs::path real = root_ / "real-data";
  const fs::path shortcut = real / "applications" / "app.desktop";
  struct Row {
    const char* name;
    fs::path data;                            // XDG_DATA_HOME
    std::function<void(const fs::path&)> place;  // makes `data` lead to the real folder
    bool repaired;
  };
  const auto link_in = [&](const fs::path& holder, unsigned mode, uid_t holder_owner, uid_t link_owner) {
    return [=](const fs::path& data) {
      fs::create_directories(holder);
      ASSERT_EQ(::chmod(holder.c_str(), mode), 0);
      fs::create_directory_symlink(real, data);
      ASSERT_EQ(::lchown(data.c_str(), link_owner, link_owner), 0);
      ASSERT_EQ(::chown(holder.c_str(), holder_owner, holder_owner), 0);
    };
  };
  const Row rows[] = {
      {"the real folder", real, [](const fs::path&) {}, true},
      {"a link of root's in a folder of root's", root_ / "system" / "data", link_in(root_ / "system", 0755, 0, 0),
       true},
      {"a link another user owns", root_ / "owned" / "data", link_in(root_ / "owned", 0755, 0, 4321), false},
      {"a link in a folder others may write", root_ / "shared" / "data", link_in(root_ / "shared", 01777, 0, 0), false},
      {"a link in another user's folder", root_ / "theirs" / "data", link_in(root_ / "theirs", 0755, 4321, 0), false},
  };
  for (const auto& row : rows) {
    write_text(shortcut, entry(install + "/vantorix"));
    row.place(row.data);
    auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"},
                    {{"XDG_DATA_HOME", row.data.string()}});
    if (row.repaired) {
      EXPECT_EQ(r.exit_code, 0) << row.name << ": " << r.err;
      EXPECT_EQ(get(shortcut, "Path"), install) << row.name;
    } else {
      EXPECT_EQ(r.exit_code, 30) << row.name;
      EXPECT_EQ(r.err, "cannot resolve shortcut folder 2: the folder is reached through a link the system does not "
                       "control\n")
          << row.name;
      EXPECT_EQ(get(shortcut, "Path"), "<none>") << row.name;
    }
  }
}

TEST_F(RepairShortcutsTest, AnUnreadableShortcutStopsTheRepair) {
  const std::string install = (root_ / "opt" / "app").string();
  write_text(system_apps() / "broken.desktop", "this is not a key file\n");
  auto r = helper({"repair-shortcuts", "--install-dir", install, "--app-exe", "vantorix"});
  EXPECT_EQ(r.exit_code, 30);
  EXPECT_EQ(r.err.rfind("cannot update " + (system_apps() / "broken.desktop").string() + ": ", 0), 0u) << r.err;
}

TEST(OwnerSidTest, NamesTheUserBehindTheLauncher) {
  struct Case {
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> table = {
      {{{"SUDO_UID", "1"}}, 0, "S-1-5-21-0-0-0-1\n", ""},
      {{{"PKEXEC_UID", "2"}}, 0, "S-1-5-21-0-0-0-2\n", ""},
      {{{"SUDO_UID", "1"}, {"PKEXEC_UID", "2"}}, 0, "S-1-5-21-0-0-0-1\n", ""},
      {{{"SUDO_UID", "0"}}, 41, "", "interactive owner root resolved to a service account\n"},
      {{{"SUDO_UID", "65534"}}, 41, "", "interactive owner nobody resolved to a service account\n"},
      {{{"SUDO_UID", "3999999"}}, 41, "", "cannot resolve account 3999999: No such file or directory (0x00000002)\n"},
      {{{"SUDO_UID", "abc"}}, 40, "", "cannot resolve the current session: SUDO_UID is not a user id: abc\n"},
      // Root with no launcher naming a user: nobody's interactive session.
      {{}, 40, "", "the installer is not owned by an interactive session\n"},
  };
  for (const auto& c : table) {
    auto env = c.env;
    env.emplace("SUDO_UID", "");
    env.emplace("PKEXEC_UID", "");
    // An empty variable stands for an unset one here.
    std::map<std::string, std::string> set;
    for (auto& [k, v] : env) {
      if (!v.empty()) set[k] = v;
    }
    platform::ProcessSpec spec;
    spec.program = testing::kHelper;
    spec.arguments = {"owner-sid"};
    spec.clear_environment = true;
    spec.environment = set;
    spec.capture_output = true;
    auto r = platform::run_process(spec, std::chrono::seconds(120));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, c.exit_code) << c.err;
    EXPECT_EQ(r->standard_output, c.out);
    EXPECT_EQ(r->standard_error, c.err);
  }
}

}  // namespace
}  // namespace vx::helper
