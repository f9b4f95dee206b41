/*
 * Stores versioned ACL files and one state.json that names the current one, in a folder per
 * storage key. A caller opens and locks the folder with open_acl_namespace, reads the state, has
 * update_acl_file check a text and write it under a fresh name, then calls commit_acl_file to make
 * the state point at it. The functions that take a folder do not check the lock, so the
 * AclNamespace has to outlive the whole sequence. New content goes to new files and the state is
 * replaced by rename, so a reader sees the old state or the new one, not a half-written mix.
 */
#include "rules/acl/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json_record.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "net/egress/io_error.h"
#include "rules/acl/checks.h"
#include "rules/resources/files.h"

namespace vx::rules {
namespace {

// Letters and digits only, so a generated part needs no escaping in a file name and cannot add a
// path separator.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNewFileTries = 64;
constexpr std::string_view kStateFile = "state.json";

Error plain(std::string text) { return make_error("acl_failed", std::move(text)); }

std::string random_part() {
  auto bytes = random_bytes(6);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto b = bytes.ok() ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(i * 37);
    // The remainder picks one of 62 characters: byte 200 gives 200 % 62 = 14, which is 'O'.
    // Uniqueness does not rest on this; create_new_acl_file claims each name exclusively.
    out.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
  }
  return out;
}

// Escapes quotes and backslashes so the end of the path stays clear in a message: a"b becomes
// "a\"b".
std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct StateRecord {
  std::uint64_t version = 0;
  std::optional<std::string> file_path;
};

const json::RecordSpec<StateRecord>& state_spec() {
  static const json::RecordSpec<StateRecord> spec = [] {
    json::RecordSpec<StateRecord> s{"State",
                                    {json::required("version", &StateRecord::version),
                                     json::optional("filePath", &StateRecord::file_path)},
                                    json::UnknownMembers::kSkip,
                                    {},
                                    false};
    // Read as a JSON object: a key given twice is no fault, its later value stands.
    s.repeated_fields = json::DuplicateMembers::kKeepLaterInPlace;
    return s;
  }();
  return spec;
}

std::string_view trim_ascii_json_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads digits after dropping any quotes at both ends and then a single plus sign, so "+42" in
// quotes gives 42. Empty text, a second sign, inner spaces or a value beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_legacy_digits(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Error acl_io_error(int error_number) { return egress::os_io_error(error_number); }

Error acl_path_error(int error_number, std::string_view path) {
  Error error = egress::os_io_error(error_number);
  error.message += " at path " + quoted(path);
  return error;
}

// Closing the descriptor is what releases the flock; a negative fd means there is nothing to
// release.
AclNamespaceLock::~AclNamespaceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Hashing the key keeps slashes or dots in it from shaping the path, and gives a fixed length of
// 24 hex digits. "/data" and "/data/" lead to the same folder.
std::string acl_namespace_dir(std::string_view data_dir, std::string_view storage_key) {
  std::string dir(data_dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "acl-updater/" + sha256_hex(storage_key).substr(0, 24);
}

// Creates the folder if needed and waits for its exclusive lock. The result owns the lock, which
// ends when that object is destroyed.
Result<AclNamespace> open_acl_namespace(std::string_view data_dir, std::string_view storage_key,
                                        const CancelToken& token) {
  if (!is_absolute_path(data_dir) || storage_key.empty()) return plain(std::string(kAclNamespaceRefused));
  // A NUL is in no folder's name; the calls on the folder would stop at it.
  if (data_dir.find('\0') != std::string_view::npos) return acl_io_error(EINVAL);
  const std::string dir = acl_namespace_dir(data_dir, storage_key);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return acl_io_error(ec.value());
  const std::string lock_path = dir + "/lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return acl_io_error(errno);
  // Takes ownership before the wait, so each early return below closes the descriptor.
  AclNamespaceLock lock(fd);
  while (true) {
    // A blocking flock could not notice the token, so the lock is tried without waiting and
    // cancellation is looked at between tries.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error == EWOULDBLOCK) {
      VX_TRY(wait_cancellable(token, static_cast<std::uint64_t>(kAclLockPollInterval.count())));
    } else if (error == EINTR) {
      // A signal only interrupted the call; try again at once unless cancelled.
      VX_TRY(check_cancelled(token));
    } else {
      return plain("ACL namespace lock failed: " + acl_io_error(error).message);
    }
  }
  return AclNamespace{dir, std::move(lock)};
}

std::string acl_state_file_text(const AclState& state) {
  nlohmann::ordered_json object = acl_state_json(state);
  // Compact output on one line. The replace handler matters because dump would otherwise throw on
  // a path that is not valid UTF-8.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AclState> parse_acl_state(std::string_view text) {
  auto record = json::read_record(text, state_spec());
  if (!record.ok()) return plain("Invalid ACL state: " + record.error().message);
  return AclState{record->version, record->file_path};
}

namespace {

// A whole regular file of any size. A folder fails as its read would, with
// the system's own error; a FIFO or device, which could hold the read open,
// is refused at once.
Result<std::string> read_open_acl_file(int fd, std::string_view not_regular) {
  std::string text;
  // The result is 0 on success, kNotRegularFile for another kind of file, or else an errno value.
  const int failed = read_open_file_bytes(fd, kWholeFile, text);
  if (failed == kNotRegularFile) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return acl_io_error(EISDIR);
    return plain(std::string(not_regular));
  }
  if (failed != 0) return acl_io_error(failed);
  return text;
}

}  // namespace

// A missing state file is not an error: it yields an empty optional, which callers can tell apart
// from a state that is unreadable or malformed.
Result<std::optional<AclState>> read_acl_state(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kStateFile);
  // O_NONBLOCK keeps the open itself from hanging on a FIFO that has no writer; the file type is
  // checked afterwards.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<AclState>();
    return acl_io_error(errno);
  }
  VX_ASSIGN_OR_RETURN(auto text, read_open_acl_file(fd.get(), "Invalid ACL state: state file is not a regular file"));
  VX_ASSIGN_OR_RETURN(auto state, parse_acl_state(text));
  return std::optional<AclState>(std::move(state));
}

Result<std::string> read_acl_file(const std::string& path, std::string_view not_regular) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return acl_io_error(errno);
  return read_open_acl_file(fd.get(), not_regular);
}

// Builds a state from older stored values and never fails. A version may be a non-negative integer
// or a string of digits; a string that does not parse counts as 0, and other kinds, such as a
// negative number or a fraction, leave the initial version in place.
AclState legacy_acl_state(const std::optional<nlohmann::ordered_json>& legacy_version,
                          const std::optional<std::string>& legacy_path) {
  AclState state;
  if (legacy_version) {
    if (legacy_version->is_number_unsigned()) {
      state.version = legacy_version->get<std::uint64_t>();
    } else if (legacy_version->is_number_integer() && legacy_version->get<std::int64_t>() >= 0) {
      state.version = static_cast<std::uint64_t>(legacy_version->get<std::int64_t>());
    } else if (legacy_version->is_string()) {
      state.version = parse_legacy_digits(legacy_version->get_ref<const std::string&>()).value_or(0);
    }
  }
  if (legacy_path) {
    const std::string_view inner = trim_ascii_json_space(*legacy_path);
    std::string decoded;
    bool literal = false;
    if (inner.starts_with("\"")) {
      json::JsonReader reader(inner);
      // Both calls must succeed, so the text has to be one complete JSON string with nothing after
      // it. Otherwise the path is used exactly as given, untrimmed.
      literal = reader.read_string(decoded) && reader.finish();
    }
    state.file_path = literal ? decoded : *legacy_path;
  }
  return state;
}

// True when the path leads to something that exists, is not a folder and is not empty. Links are
// followed, and the content is not looked at.
bool acl_file_usable(const AclState& state) {
  if (!state.file_path) return false;
  // No file's name holds a NUL; the query would stop at it and look at
  // another file.
  if (state.file_path->find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(state.file_path->c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_size != 0;
}

// Recognises a default file in two ways: by the name default-server.acl in any folder and any
// ASCII case, or by a "v0-" prefix directly inside dir. update_acl_file produces that prefix for
// version 0.
bool is_default_server_acl(const std::string& dir, std::string_view path) {
  auto components = path_components(path);
  if (components.empty() || components.back() == "/") return false;
  const std::string name = components.back();
  if (!is_valid_utf8(name)) return false;
  std::string lowered = name;
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "default-server.acl") return true;
  components.pop_back();
  // Compares whole components, so a file in a subfolder of dir does not match.
  if (components.empty() || components != path_components(dir)) return false;
  return name.size() >= 3 && name.starts_with("v0-");
}

// On success the caller owns both the open descriptor and the file on disk, and has to close the
// one and remove the other if a later step fails.
Result<NewAclFile> create_new_acl_file(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + random_part() + std::string(suffix);
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // opened or overwritten. Only a name collision leads to another try; other errors end the
    // loop.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return NewAclFile{fd, std::move(path)};
    if (errno != EEXIST) return acl_path_error(errno, path);
  }
  return plain(std::string(kTooManyTemporaryFiles));
}

// Validates the whole text before creating anything, so a refused text leaves no file behind. The
// sanitised text is what gets checked and written. For version 12 the name looks like
// v12-Ab3xYz.acl, and the file is not current until commit_acl_file succeeds.
Result<AclFile> update_acl_file(const std::string& dir, std::uint64_t version, std::string_view text) {
  // One copy serves the whole call, so an install in between cannot mix two sets of checks.
  const AclContentChecks checks = acl_content_checks();
  const std::string sanitized = checks.sanitize(text);
  if (!is_valid_utf8(sanitized) || trim_unicode_white_space(sanitized).empty()) return plain(std::string(kAclFileEmpty));

  bool in_list = false;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // The bound includes size(): after a final newline, start equals the size and one last empty
  // line is handled before the break.
  while (start <= sanitized.size()) {
    const std::size_t end = sanitized.find('\n', start);
    std::string_view line = std::string_view(sanitized).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Counts lines of the sanitised text, blank lines and comments included, so a line the
    // sanitiser removed shifts the numbers after it.
    ++line_number;
    if (line.ends_with("\r")) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (!line.empty() && !line.starts_with("#")) {
      if (line.starts_with("[") && line.ends_with("]")) {
        std::string lowered(line);
        for (auto& c : lowered) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        auto kind = checks.parse_section_header(lowered, line_number);
        if (!kind.ok()) return plain(native_error_display(kind.error()));
        // Only a list header opens the way for rules; a mode header leaves the flag as it was.
        if (*kind == AclSectionKind::kList) in_list = true;
      } else if (!in_list) {
        return plain(native_error_display(NativeError::message("ACL rule at line " + std::to_string(line_number) +
                                                               " comes before any list section")));
      } else if (auto refused = checks.compile_line(line, line_number)) {
        return plain(native_error_display(*refused));
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  VX_ASSIGN_OR_RETURN(auto file, create_new_acl_file(dir, "v" + std::to_string(version) + "-", ".acl"));
  if (auto written = write_all(file.fd, sanitized); !written.ok()) {
    const auto number = egress::os_error_code_of(written.error()).value_or(EIO);
    ::close(file.fd);
    ::unlink(file.path.c_str());
    return acl_path_error(number, file.path);
  }
  // The content must reach the disk before state.json names this file, or a crash could leave the
  // state pointing at missing data.
  if (::fsync(file.fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int error = errno;
    ::close(file.fd);
    ::unlink(file.path.c_str());
    return acl_io_error(error);
  }
  ::close(file.fd);
  return AclFile{file.path, version};
}

// Replaces state.json by writing a temporary file in the same folder, syncing it and renaming it
// over the target. The same folder means the same file system, which rename needs.
Status write_acl_state(const std::string& dir, const AclState& state, const CancelToken& token) {
  // Held until return, so the cancellation check and the rename act as one step for code that
  // cancels under this lock.
  auto token_lock = token.lock();
  if (token.cancelled_locked()) return make_error("cancelled", std::string(kAclUpdateCancelled));
  VX_ASSIGN_OR_RETURN(auto file, create_new_acl_file(dir, ".tmp", ""));
  const std::string text = acl_state_file_text(state);
  // Removes the temporary file on each failure after its creation. Callers build the error
  // argument first, so errno is read before close can change it.
  auto fail = [&](Error error) -> Status {
    ::close(file.fd);
    ::unlink(file.path.c_str());
    return error;
  };
  if (auto written = write_all(file.fd, text); !written.ok()) return fail(written.error());
  if (::fsync(file.fd) != 0) return fail(acl_io_error(errno));
  const std::string target = dir + "/" + std::string(kStateFile);
  if (::rename(file.path.c_str(), target.c_str()) != 0) {
    return fail(plain(std::string(kPersistFailed) + acl_io_error(errno).message));
  }
  ::close(file.fd);
  (void)fsync_folder(dir);  // the rename is done; it stays done
  return ok_status();
}

// Makes a file from update_acl_file current. If the state cannot be written, or the update was
// cancelled, that file is deleted, so the caller must not use its path after an error.
Result<AclState> commit_acl_file(const std::string& dir, const AclFile& file, const CancelToken& token) {
  const AclState state{file.version, file.path};
  if (auto written = write_acl_state(dir, state, token); !written.ok()) {
    ::unlink(file.path.c_str());
    return written.error();
  }
  return state;
}

nlohmann::ordered_json acl_state_json(const AclState& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["version"] = state.version;
  // A missing path is written as an explicit null, so both keys are present in the output.
  object["filePath"] = state.file_path ? nlohmann::ordered_json(*state.file_path) : nlohmann::ordered_json(nullptr);
  return object;
}

}  // namespace vx::rules
