#include "helper/application.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "helper/folders.h"
#include "helper/services.h"
#include "helper/text.h"

namespace vx::helper {

namespace fs = std::filesystem;

namespace {

std::string upper_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full mapping: one character may become up to three.
  std::u16string upper(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(),
                                      static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(upper_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, upper.data(), upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string strip_trailing_separators(std::string_view text) {
  std::string out(text);
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct ProcessRecord {
  pid_t pid;
  std::string name;
};

std::optional<std::string> process_image(pid_t pid, int* error) {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    *error = ec.value();
    return std::nullopt;
  }
  std::string text = path.string();
  const std::string deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    text.resize(text.size() - deleted.size());
  }
  return utf8_lossy(text);
}

// The program a process runs, as the process list names it: the file name of
// its image when the image can be read (kernel threads have none, and other
// users' processes are closed to a helper that is not elevated), else the
// name the kernel keeps for it, which it cuts to 15 bytes: a cut name is
// taken whole from the first argument the program was started with, when
// that names a file whose name begins with it. None for a process gone
// meanwhile.
std::optional<std::string> listed_name(pid_t pid) {
  int error = 0;
  if (auto image = process_image(pid, &error)) return fs::path(*image).filename().string();
  const std::string folder = "/proc/" + std::to_string(pid);
  auto comm = read_file(folder + "/comm", 64);
  if (!comm.ok()) return std::nullopt;
  std::string name = *comm;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  constexpr std::size_t kKernelNameBytes = 15;
  if (name.size() == kKernelNameBytes) {
    if (auto arguments = read_file(folder + "/cmdline"); arguments.ok()) {
      const std::string first = arguments->substr(0, arguments->find('\0'));
      const std::string file = fs::path(first).filename().string();
      if (file.size() > name.size() && file.starts_with(name)) name = file;
    }
  }
  return utf8_lossy(name);
}

bool has_desktop_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  return is_valid_utf8(extension) && ascii_iequal(extension, "desktop");
}

// One shortcut the walk found: the names of the folders that lead to it from
// its shortcut folder, and its name there. Only the shortcut folder stays
// open; a folder is opened again from it one component at a time, never
// following a link, when it is walked and when its shortcuts are rewritten,
// so the repair holds the descriptors of one path whatever the number of
// folders, and a folder swapped for a link meanwhile leads nowhere else.
struct Shortcut {
  std::vector<std::string> folders;
  std::string name;
  fs::path shown;
};

HelperStatus collect_shortcuts(int root, const fs::path& root_path, std::vector<Shortcut>& out) {
  std::vector<std::vector<std::string>> stack{{}};
  while (!stack.empty()) {
    const std::vector<std::string> below = std::move(stack.back());
    stack.pop_back();
    fs::path folder_path = root_path;
    for (const auto& name : below) folder_path /= name;
    UniqueFd folder = open_folder_below(root, below);
    if (!folder) {
      // Swapped for a link (or something else) since it was listed.
      if (!below.empty() && (errno == ELOOP || errno == ENOTDIR)) continue;
      return helper_error(30, "cannot scan " + folder_path.string() + ": " + io_form(errno));
    }
    const int listing = ::dup(folder.get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
      const int error = errno;
      if (listing >= 0) ::close(listing);
      return helper_error(30, "cannot scan " + folder_path.string() + ": " + io_form(error));
    }
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    if (error != 0) return helper_error(30, "cannot scan " + folder_path.string() + ": " + io_form(error));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return helper_error(30, "cannot scan " + folder_path.string() + ": " + io_form(errno));
      }
      // Links are never followed: a shortcut reached only through one is not ours to change.
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> inner = below;
        inner.push_back(name);
        stack.push_back(std::move(inner));
      } else if (S_ISREG(st.st_mode) && has_desktop_extension(name)) {
        out.push_back(Shortcut{below, name, folder_path / name});
      }
    }
  }
  return helper_ok();
}

// A shortcut is a small text file; anything larger is not one to rewrite.
constexpr std::size_t kShortcutLimit = 1u << 20;
constexpr std::string_view kUntrustedLinkText = "the folder is reached through a link the system does not control";

}  // namespace

std::string normalize_path_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '/', '\\');
  key = upper_case(key);
  while (key.size() > 3 && key.back() == '\\') key.pop_back();
  return key;
}

std::string join_install_path(std::string_view folder, std::string_view name) {
  const bool forward = folder.find('/') != std::string_view::npos && folder.find('\\') == std::string_view::npos;
  const char separator = forward ? '/' : '\\';
  return strip_trailing_separators(folder) + separator + std::string(name);
}

std::string executable_stem(std::string_view name) {
  std::string stem = trim_white_space(utf8_lossy(name));
  auto dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0 && ascii_iequal(std::string_view(stem).substr(dot + 1), "exe")) {
    stem.resize(dot);
  }
  return stem;
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto next = [](fs::path::const_iterator at, fs::path::const_iterator end) {
    while (at != end && at->empty()) ++at;
    return at;
  };
  auto x = next(a.begin(), a.end());
  auto y = next(b.begin(), b.end());
  while (x != a.end() && y != b.end()) {
    if (x->native() != y->native()) return false;
    x = next(++x, a.end());
    y = next(++y, b.end());
  }
  return x == a.end() && y == b.end();
}

std::optional<ExecTarget> exec_target(std::string_view exec) {
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  if (i >= exec.size()) return std::nullopt;
  ExecTarget target;
  if (exec[i] == '"') {
    ++i;
    bool closed = false;
    while (i < exec.size()) {
      char c = exec[i];
      if (c == '\\' && i + 1 < exec.size()) {
        target.program.push_back(exec[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      target.program.push_back(c);
      ++i;
    }
    if (!closed) return std::nullopt;
  } else {
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') target.program.push_back(exec[i++]);
  }
  // "%%" is a literal percent sign in Exec.
  std::string program;
  for (std::size_t k = 0; k < target.program.size(); ++k) {
    program.push_back(target.program[k]);
    if (target.program[k] == '%' && k + 1 < target.program.size() && target.program[k + 1] == '%') ++k;
  }
  target.program = std::move(program);
  target.rest = i;
  return target;
}

std::string quote_exec_argument(std::string_view argument) {
  const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (needs) out.push_back('"');
  for (char c : argument) {
    if (needs && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  if (needs) out.push_back('"');
  return out;
}

HelperStatus stop_application(const std::string& install_dir, const std::string& app_exe,
                              const std::optional<std::string>& legacy_exe, std::uint32_t timeout_secs) {
  std::vector<std::string> targets{executable_stem(app_exe)};
  if (legacy_exe) targets.push_back(executable_stem(*legacy_exe));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);

  std::vector<ProcessRecord> processes;
  {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return helper_error(10, "cannot enumerate processes: " + status_form(errno));
    int error = 0;
    for (;;) {
      // errno tells the end of the list from a failure, so it is cleared
      // right before each read (the work below may set it).
      errno = 0;
      dirent* entry = ::readdir(proc);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      // One that ended since the folder was read is not in the list, as it
      // would not be in a list taken a moment later.
      auto listed = listed_name(pid);
      if (!listed) continue;
      processes.push_back({pid, std::move(*listed)});
    }
    ::closedir(proc);
    if (error != 0) return helper_error(10, "cannot enumerate processes: " + status_form(error));
    std::sort(processes.begin(), processes.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  }

  std::string folder_key = normalize_path_key(install_dir);
  const pid_t self = ::getpid();
  for (const auto& process : processes) {
    if (process.pid == self) continue;
    const std::string stem = executable_stem(process.name);
    if (std::none_of(targets.begin(), targets.end(), [&](const std::string& t) { return ascii_iequal(t, stem); })) {
      continue;
    }
    const std::string label = std::to_string(process.pid) + " (" + process.name + ")";
    // The open: a descriptor that holds the process, and the right to end it
    // (a signal of 0 asks only whether one may be sent).
    int fd = pidfd_open(process.pid);
    if (fd < 0) return helper_error(10, "cannot open candidate process " + label + ": " + status_form(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (pidfd_send_signal(fd, 0) != 0) {
      return helper_error(10, "cannot open candidate process " + label + ": " + status_form(errno));
    }
    int error = 0;
    auto image = process_image(process.pid, &error);
    // A process that ended since it was opened has no image left to read; it
    // is handled as one found already ended.
    if (wait_for_pidfd(fd, 0) > 0) continue;
    if (!image) return helper_error(10, "cannot query candidate process " + label + ": " + status_form(error));
    if (folder_key.empty()) continue;
    // The pid may have passed to another program since the list was taken
    // (the open holds whatever runs under it now): one whose image is no
    // longer a target is not ended.
    const std::string held_stem = executable_stem(fs::path(*image).filename().string());
    if (std::none_of(targets.begin(), targets.end(), [&](const std::string& t) { return ascii_iequal(t, held_stem); })) {
      continue;
    }
    std::string prefix = folder_key;
    if (prefix.back() != '\\') prefix.push_back('\\');
    const std::string image_key = normalize_path_key(*image);
    std::string bare = folder_key;
    while (!bare.empty() && bare.back() == '\\') bare.pop_back();
    if (image_key.compare(0, prefix.size(), prefix) != 0 && image_key != bare) continue;
    if (pidfd_send_signal(fd, SIGKILL) != 0) {
      int err = errno;
      if (wait_for_pidfd(fd, 0) <= 0) return helper_error(10, "cannot terminate process " + std::to_string(process.pid) + ": " + status_form(err));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int n = wait_for_pidfd(fd, static_cast<std::uint64_t>(std::max<long long>(left, 0)));
    if (n == 0) return helper_error(11, "process " + std::to_string(process.pid) + " did not exit within the budget");
    if (n < 0) return helper_error(10, "cannot wait for process " + std::to_string(process.pid) + ": " + io_form(errno));
  }
  return helper_ok();
}

HelperStatus repair_shortcuts(const HelperContext& ctx, const std::string& install_dir, const std::string& app_exe,
                              const std::optional<std::string>& legacy_exe) {
  // The shortcut folders are held open from here on, each reached from "/"
  // following only the links the system alone controls (a home folder moved
  // to another disk): the elevated run must not be sent where a link the
  // user could have placed leads. Links inside the folders are not followed.
  std::vector<std::pair<UniqueFd, fs::path>> folders;
  for (const auto& [id, folder] : ctx.shortcut_folders) {
    // A folder this system cannot locate, as one reported not found.
    if (folder.empty()) continue;
    // The same path twice is scanned once; two paths to one folder are two.
    if (std::any_of(folders.begin(), folders.end(),
                    [&folder = folder](const auto& listed) { return same_components(listed.second, folder); })) {
      continue;
    }
    UniqueFd fd;
    int error = 0;
    if (!open_folder_through_system_links(folder, fd, error)) {
      if (error == 0) error = errno;
      if (error == ENOENT || error == ENOTDIR) continue;
      const std::string reason = error == kUntrustedLink ? std::string(kUntrustedLinkText) : status_form(error);
      return helper_error(30, "cannot resolve shortcut folder " + std::to_string(id) + ": " + reason);
    }
    folders.emplace_back(std::move(fd), folder);
  }
  const std::string legacy_path = join_install_path(install_dir, legacy_exe ? *legacy_exe : app_exe);
  const std::string app_path = join_install_path(install_dir, app_exe);
  const std::string working = strip_trailing_separators(install_dir);
  const std::string legacy_key = normalize_path_key(legacy_path);
  const std::string folder_key = normalize_path_key(install_dir);

  for (const auto& [folder_fd, folder] : folders) {
    std::vector<Shortcut> shortcuts;
    VX_HELPER_TRY(collect_shortcuts(folder_fd.get(), folder, shortcuts));
    for (const auto& shortcut : shortcuts) {
      const std::string shown = shortcut.shown.string();
      UniqueFd held = open_folder_below(folder_fd.get(), shortcut.folders);
      UniqueFd in;
      if (held) in = UniqueFd(::openat(held.get(), shortcut.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // Its folder or itself swapped for a link since the walk: not ours to change.
      if (!in && (errno == ELOOP || (!held && errno == ENOTDIR))) continue;
      if (!in) return helper_error(30, "cannot update " + shown + ": " + io_form(errno));
      struct stat st {};
      if (::fstat(in.get(), &st) != 0) return helper_error(30, "cannot update " + shown + ": " + io_form(errno));
      std::string bytes;
      if (int failed = read_open_file_bytes(in.get(), kShortcutLimit, bytes); failed != 0) {
        return helper_error(30, "cannot update " + shown + ": " + read_failure_form(failed, kShortcutLimit));
      }
      in = UniqueFd();
      GKeyFile* file = g_key_file_new();
      GError* error = nullptr;
      auto fail = [&]() {
        std::string message = error != nullptr ? error->message : "unknown failure";
        if (error != nullptr) g_error_free(error);
        g_key_file_free(file);
        return helper_error(30, "cannot update " + shown + ": " + message);
      };
      if (!g_key_file_load_from_data(file, bytes.data(), bytes.size(),
                                     static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                     &error)) {
        return fail();
      }
      gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
      std::string exec_text = exec != nullptr ? exec : "";
      g_free(exec);
      auto target = exec_target(exec_text);
      if (!target || target->program.empty()) {
        g_key_file_free(file);
        continue;
      }
      const std::string target_key = normalize_path_key(utf8_lossy(target->program));
      if (target_key != legacy_key || target_key.compare(0, folder_key.size(), folder_key) != 0) {
        g_key_file_free(file);
        continue;
      }
      const std::string new_exec = quote_exec_argument(app_path) + exec_text.substr(target->rest);
      g_key_file_set_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, new_exec.c_str());
      g_key_file_set_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_PATH, working.c_str());
      g_key_file_set_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, app_path.c_str());
      gsize length = 0;
      gchar* text = g_key_file_to_data(file, &length, &error);
      if (text == nullptr) return fail();
      const std::string updated(text, length);
      g_free(text);
      g_key_file_free(file);
      // Replaced inside the held folder, keeping the shortcut's mode and its
      // owner: an elevated run must not leave the user a file of root's.
      AtomicWriteOptions options;
      options.mode = st.st_mode & 0777;
      options.create_parents = false;
      auto written = write_file_atomic_at(held.get(), shortcut.name, updated, options, shortcut.shown);
      if (!written.ok()) return helper_error(30, "cannot update " + shown + ": " + written.error().message);
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
          ::fchownat(held.get(), shortcut.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return helper_error(30, "cannot update " + shown + ": " + io_form(errno));
      }
    }
  }
  return helper_ok();
}

}  // namespace vx::helper
