#include "diagnostics/kit_store/diagnostic_log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/ffi.h"
#include "common/guarded.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "diagnostics/kit_store/folder_listing.h"
#include "diagnostics/kit_store/internal/locks.h"

namespace vx::diagnostics::kit_store {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kFilePathKey = "filePath";
constexpr std::string_view kPendingStatus = "pending";
constexpr std::string_view kUploadedStatus = "uploaded";
constexpr std::string_view kLogEntryFolder = "logs";
constexpr std::string_view kCrashEntryFolder = "crashes";
const std::vector<std::string_view> kLogExportExtensions = {"log", "txt"};
const std::vector<std::string_view> kCrashExportExtensions = {"json", "txt", "dmp"};
// 1980-01-01 00:00:00 in MS-DOS form: the date word is (year-1980)<<9 | month<<5 | day.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
constexpr std::size_t kExportReadBlock = 8192;

struct DiagnosticService {
  fs::path logs_folder;
  fs::path crash_folder;
  UniqueFd current;  // the log file being written
};

using ServiceMap = std::map<std::uint64_t, DiagnosticService>;
using CrashFolders = std::map<std::uint64_t, fs::path>;

struct Registry {
  vx::Guarded<ServiceMap> services;
  // A copy of each service's crash folder, read without any lock by crash recording.
  std::atomic<std::shared_ptr<const CrashFolders>> crash_folders{std::make_shared<const CrashFolders>()};
  std::atomic<std::uint64_t> next_handle{1};
};

Registry& registry() {
  // Leaked: a crash may be recorded while the process ends.
  static auto* instance = new Registry();
  return *instance;
}

std::atomic<std::uint64_t> g_file_sequence{1};

// What a signal handler needs to record a crash of one service, made ready
// while nothing is failing. A slot is free while its handle is 0; handles are
// never reused, so a handler that matched one reads that service's slot.
constexpr std::size_t kSignalSlots = 8;
constexpr std::size_t kPrefixCapacity = 4096;
struct SignalSlot {
  std::atomic<std::uint64_t> handle{0};
  // The crash folder, open for the process's life: a later preparation of the
  // slot repoints the same number (dup2), so it is never closed under a handler.
  int folder = -1;
  char prefix[kPrefixCapacity];  // "<crash folder>/crash-" written as JSON string text, quotes left out
  std::size_t prefix_length = 0;
};
SignalSlot g_signal_slots[kSignalSlots];
std::mutex g_signal_slots_mutex;  // preparations only; a handler never takes it

void prepare_signal_recording(std::uint64_t handle, const fs::path& crash_folder) {
  std::string prefix = json::compact_json(ordered_json(utf8_lossy((crash_folder / "crash-").native())));
  if (prefix.size() < 2 || prefix.size() - 2 > kPrefixCapacity) return;
  UniqueFd folder(::open(crash_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  std::lock_guard lock(g_signal_slots_mutex);
  for (auto& slot : g_signal_slots) {
    if (slot.handle.load() != 0) continue;
    if (slot.folder < 0) {
      slot.folder = folder.release();
    } else if (::dup2(folder.get(), slot.folder) < 0) {
      return;
    }
    std::memcpy(slot.prefix, prefix.data() + 1, prefix.size() - 2);
    slot.prefix_length = prefix.size() - 2;
    slot.handle.store(handle, std::memory_order_release);
    return;
  }
}

void forget_signal_recording(std::uint64_t handle) {
  std::lock_guard lock(g_signal_slots_mutex);
  for (auto& slot : g_signal_slots) {
    if (slot.handle.load() == handle) slot.handle.store(0, std::memory_order_release);
  }
}

const SignalSlot* signal_slot(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  for (const auto& slot : g_signal_slots) {
    if (slot.handle.load(std::memory_order_acquire) == handle) return &slot;
  }
  return nullptr;
}

// Appends to [*at, end); false when it does not fit.
bool put(char*& at, const char* end, std::string_view text) {
  if (static_cast<std::size_t>(end - at) < text.size()) return false;
  std::memcpy(at, text.data(), text.size());
  at += text.size();
  return true;
}

std::uint64_t unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// "<stem>_<ms>_<pid>_<sequence>.<extension>"
std::string sequenced_name(std::string_view stem, std::string_view extension) {
  return std::string(stem) + "_" + std::to_string(unix_ms()) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(g_file_sequence.fetch_add(1)) + "." + std::string(extension);
}

std::optional<UniqueFd> open_new_log_file(const fs::path& folder) {
  const fs::path path = folder / sequenced_name("app", kLogExtension);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return UniqueFd(fd);
}

std::optional<std::string_view> utf8_argument(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!is_valid_utf8(view)) return std::nullopt;
  return view;
}

void publish_crash_folders(const ServiceMap& services) {
  auto folders = std::make_shared<CrashFolders>();
  for (const auto& [handle, service] : services) folders->emplace(handle, service.crash_folder);
  registry().crash_folders.store(std::move(folders));
}

// The services, repaired first when a faulting holder broke the lock.
vx::Guarded<ServiceMap>::Access lock_services() {
  bool was_broken = false;
  auto access = registry().services.lock_for_repair(was_broken);
  if (was_broken) {
    for (auto& [handle, service] : *access) service.current.reset();
    access.clear_broken();
  }
  return access;
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = read_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<ordered_json> parse_object(std::string_view text) {
  auto value = json::parse_json_document(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

bool save_object(const fs::path& path, const ordered_json& object) {
  return write_file_atomic(path, json::compact_json(object), AtomicWriteOptions{0600, false}).ok();
}

std::string json_path_list(const std::vector<fs::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const auto& path : paths) list.push_back(utf8_lossy(path.native()));
  return json::compact_json(list);
}

bool rotate(DiagnosticService& service, std::uint32_t& deleted) {
  auto fresh = open_new_log_file(service.logs_folder);
  if (!fresh) return false;
  service.current = std::move(*fresh);
  const auto files = list_folder(service.logs_folder, {kLogExtension});
  deleted = 0;
  for (std::size_t i = kKeptLogFiles; i < files.size(); ++i) {
    if (::unlink(files[i].c_str()) != 0) return false;
    ++deleted;
  }
  return true;
}

char* native_or_null(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return ffi_into_c_string(text);
}

// ---- Export ----

std::mutex g_export_hook_mutex;
std::function<void(const fs::path&)> g_before_export_open;
std::function<void(const fs::path&, std::uint64_t)> g_before_export_read;

void run_before_export_open(const fs::path& file) {
  std::lock_guard lock(g_export_hook_mutex);
  if (g_before_export_open) g_before_export_open(file);
}

void run_before_export_read(const fs::path& file, std::uint64_t offset) {
  std::lock_guard lock(g_export_hook_mutex);
  if (g_before_export_read) g_before_export_read(file, offset);
}

struct ExportedFile;

// The one listed file an export holds open: the archive writes its entries
// one after another, so a file is let go when the next one opens, and an
// export of any number of files holds one descriptor.
struct OpenExportedFile {
  ExportedFile* file = nullptr;
};

// One listed file, streamed whole into its entry while the archive is
// written, so the export holds one read block of it at a time.
struct ExportedFile {
  std::string entry;
  fs::path path;
  OpenExportedFile* held = nullptr;
  UniqueFd fd;
  bool found = false;    // the first open found a file: its identity
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t copied = 0;
  bool refused = false;  // an open failed: later opens fail alike
  zip_error_t error{};   // what the archive asks for after a refused command
};

zip_int64_t refuse(ExportedFile& file, int zip_error, int system_error) {
  file.fd.reset();
  file.refused = true;
  zip_error_set(&file.error, zip_error, system_error);
  return -1;
}

// The file's path opened without following a link or waiting on a FIFO;
// anything but a regular file, and after the first open anything but the
// file that open found, is refused.
zip_int64_t open_listed_path(ExportedFile& file) {
  run_before_export_open(file.path);
  file.fd = UniqueFd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return refuse(file, ZIP_ER_OPEN, errno);
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return refuse(file, ZIP_ER_READ, errno);
  if (!S_ISREG(info.st_mode)) return refuse(file, ZIP_ER_OPEN, 0);
  if (file.found) {
    if (info.st_dev != file.device || info.st_ino != file.inode) return refuse(file, ZIP_ER_CHANGED, 0);
    return 0;
  }
  file.found = true;
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return 0;
}

// The file is opened when its entry is written, without following a link or
// waiting on a FIFO: a path that then leads to a link or to anything but a
// regular file fails the export, as a file that cannot be opened does. A
// regular file is copied as the open finds it, also one put in the listed
// one's place since the listing. The file is copied to its end, wherever
// that is by then: bytes appended while it is copied are in the entry, and a
// file that shrinks ends where it ends. The archive records what it read, so
// it stays sound either way. The archive opens a source more than once
// while it is closed (a look before the write, then the write): the file is
// opened at the first and read again from its start at the others, so every
// look sees the one file the open found. The descriptor is held until
// another listed file opens; a file opened again after that is opened by its
// path once more and taken only when it is still the file first found.
zip_int64_t open_exported_file(ExportedFile& file) {
  if (file.refused) return -1;
  if (file.held->file != &file) {
    if (file.held->file != nullptr) file.held->file->fd.reset();
    file.held->file = &file;
  }
  if (!file.fd) {
    if (open_listed_path(file) != 0) return -1;
  } else if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return refuse(file, ZIP_ER_SEEK, errno);
  }
  file.copied = 0;
  return 0;
}

zip_int64_t read_exported_file(ExportedFile& file, void* data, zip_uint64_t length) {
  if (!file.fd) return 0;
  run_before_export_read(file.path, file.copied);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kExportReadBlock));
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), data, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(file, ZIP_ER_READ, errno);
    file.copied += static_cast<std::uint64_t>(n);
    return n;  // 0 at the end of the file, wherever it ends by then
  }
}

zip_int64_t exported_file_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& file = *static_cast<ExportedFile*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: return open_exported_file(file);
    case ZIP_SOURCE_READ: return read_exported_file(file, data, length);
    case ZIP_SOURCE_CLOSE: return 0;  // kept for the next open; let go when the source is freed
    case ZIP_SOURCE_STAT: {
      // No size: the entry is what the reads give when it is written.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &file.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&file.error, data, length);
    case ZIP_SOURCE_FREE:
      file.fd.reset();
      if (file.held->file == &file) file.held->file = nullptr;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&file.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The files and the report's text outlive the archive, whose sources read
// them when it is closed.
class ZipArchive {
 public:
  explicit ZipArchive(const fs::path& path) : path_(path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  }
  ~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  bool opened() const { return archive_ != nullptr; }

  bool add(const std::string& name, zip_source_t* source) {
    if (source == nullptr) return false;
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    ++entries_;
    const auto at = static_cast<zip_uint64_t>(index);
    return zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 6) == 0 &&
           zip_file_set_dostime(archive_, at, 0, kDosDate, 0) == 0;
  }
  bool add_file(ExportedFile& file) {
    return add(file.entry, zip_source_function(archive_, &exported_file_source, &file));
  }
  bool add_bytes(const std::string& name, std::string_view bytes) {
    return add(name, zip_source_buffer(archive_, bytes.data(), bytes.size(), 0));
  }

  // libzip writes no file for an archive without entries: that one is the
  // end-of-central-directory record alone.
  bool finish() {
    if (entries_ == 0) {
      zip_discard(archive_);
      archive_ = nullptr;
      static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
      return write_file_atomic(path_, std::string_view(kEmptyZip, sizeof kEmptyZip),
                               AtomicWriteOptions{0600, false})
          .ok();
    }
    const bool closed = zip_close(archive_) == 0;
    if (closed) archive_ = nullptr;
    return closed;
  }

 private:
  fs::path path_;
  zip_t* archive_ = nullptr;
  std::size_t entries_ = 0;
};

// The listing's regular files whose names are UTF-8, each to be opened when
// its entry is written.
void list_exported_files(const fs::path& folder, std::string_view entry_folder,
                         const std::vector<std::string_view>& extensions, OpenExportedFile& held,
                         std::vector<std::unique_ptr<ExportedFile>>& out) {
  for (const auto& path : list_folder(folder, extensions)) {
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    auto file = std::make_unique<ExportedFile>();
    file->entry = std::string(entry_folder) + "/" + name;
    file->path = path;
    file->held = &held;
    out.push_back(std::move(file));
  }
}

std::optional<std::string> export_logs(const DiagnosticService& service, std::string_view output, bool crashes,
                                       bool logs, const std::optional<std::string_view>& report) {
  std::error_code ec;
  const fs::path folder{std::string(output)};
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path path = folder / sequenced_name("diagnostic_export", "zip");
  OpenExportedFile held;
  std::vector<std::unique_ptr<ExportedFile>> files;
  if (logs) list_exported_files(service.logs_folder, kLogEntryFolder, kLogExportExtensions, held, files);
  if (crashes) list_exported_files(service.crash_folder, kCrashEntryFolder, kCrashExportExtensions, held, files);
  ZipArchive zip(path);
  if (!zip.opened()) return std::nullopt;
  for (auto& file : files) {
    if (!zip.add_file(*file)) return std::nullopt;
  }
  if (report && !zip.add_bytes(std::string(kReportEntryName), *report)) return std::nullopt;
  if (!zip.finish()) return std::nullopt;
  return utf8_lossy(path.native());
}

// ---- Crash records ----

std::optional<std::string> record_crash(std::uint64_t handle, const char* text) {
  auto json_text = utf8_argument(text);
  if (!json_text) return std::nullopt;
  auto record = parse_object(*json_text);
  if (!record) return std::nullopt;
  auto id = record->find(kIdKey);
  if (id == record->end() || !id->is_string()) return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  // The id names the file: anything but a plain name is refused.
  if (!is_crash_id(id_text)) return std::nullopt;
  auto folders = registry().crash_folders.load();
  auto folder = folders->find(handle);
  if (folder == folders->end()) return std::nullopt;
  const fs::path path = folder->second / ("crash-" + id_text + "." + std::string(kCrashExtension));
  (*record)[std::string(kFilePathKey)] = utf8_lossy(path.native());
  if (!save_object(path, *record)) return std::nullopt;
  return utf8_lossy(path.native());
}

}  // namespace

int record_crash_from_signal(std::uint64_t handle, std::string_view id, std::string_view record, char* scratch,
                             std::size_t capacity) {
  constexpr std::string_view kUnsetPath = "\"filePath\":null}";
  const SignalSlot* slot = signal_slot(handle);
  if (slot == nullptr) return ENOENT;
  if (!is_crash_id(id) || !record.ends_with(kUnsetPath)) return EINVAL;
  char* at = scratch;
  const char* end = scratch + capacity;
  const std::string_view prefix(slot->prefix, slot->prefix_length);
  if (!put(at, end, record.substr(0, record.size() - 5)) || !put(at, end, "\"") || !put(at, end, prefix) ||
      !put(at, end, id) || !put(at, end, ".") || !put(at, end, kCrashExtension) || !put(at, end, "\"}")) {
    return ENOBUFS;
  }
  const std::string_view text(scratch, static_cast<std::size_t>(at - scratch));
  char name[kCrashIdLimit + 32];
  char part[kCrashIdLimit + 40];
  char* n = name;
  char* p = part;
  if (!put(n, name + sizeof name - 1, "crash-") || !put(n, name + sizeof name - 1, id) ||
      !put(n, name + sizeof name - 1, ".") || !put(n, name + sizeof name - 1, kCrashExtension)) {
    return ENOBUFS;
  }
  *n = '\0';
  if (!put(p, part + sizeof part - 1, std::string_view(name, static_cast<std::size_t>(n - name))) ||
      !put(p, part + sizeof part - 1, ".part")) {
    return ENOBUFS;
  }
  *p = '\0';
  const int fd = ::openat(slot->folder, part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  const int failed = write_all_fd(fd, text);
  const bool flushed = failed == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed) {
    ::unlinkat(slot->folder, part, 0);
    return failed != 0 ? failed : EIO;
  }
  // A record never replaces another: a second one of the same id is the caller's to rename.
  if (::renameat2(slot->folder, part, slot->folder, name, RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlinkat(slot->folder, part, 0);
    return error;
  }
  (void)::fsync(slot->folder);
  return 0;
}

bool crash_recording_prepared(std::uint64_t handle) { return signal_slot(handle) != nullptr; }

namespace internal {
void set_before_export_open(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_export_hook_mutex);
  g_before_export_open = std::move(hook);
}

void set_before_export_read(std::function<void(const fs::path&, std::uint64_t)> hook) {
  std::lock_guard lock(g_export_hook_mutex);
  g_before_export_read = std::move(hook);
}

void with_services_locked(const std::function<void()>& body) {
  auto services = lock_services();
  body();
}
}  // namespace internal

std::string_view level_label(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return "TRACE";
  if (lower == "debug") return "DEBUG";
  if (lower == "warn" || lower == "warning") return "WARN";
  if (lower == "error") return "ERROR";
  return "INFO";
}

std::string log_line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view message,
                     std::optional<std::string_view> tag) {
  std::string line = format_rfc3339_millis(now);
  line += " [";
  line += level_label(level);
  line += "] ";
  if (tag && !tag->empty()) {
    line += '[';
    line += *tag;
    line += "] ";
  }
  line += message;
  line += '\n';
  return line;
}

bool is_crash_id(std::string_view id) {
  if (id.empty() || id.size() > kCrashIdLimit) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace vx::diagnostics::kit_store

using namespace vx::diagnostics::kit_store;
namespace kit = vx::diagnostics::kit_store;

extern "C" std::uint64_t diagnostic_service_create(const char* root) {
  return vx::ffi_guard(
      [&]() -> std::uint64_t {
        auto text = vx::ffi_trimmed_c_str(root);
        if (!text) return 0;
        const std::filesystem::path base{std::string(*utf8_argument(root))};
        DiagnosticService service;
        service.logs_folder = base / std::string(kLogsFolder);
        service.crash_folder = base / std::string(kCrashFolder);
        std::error_code ec;
        for (const auto& folder : {service.logs_folder, service.crash_folder, base / std::string(kUploadFolder)}) {
          std::filesystem::create_directories(folder, ec);
          if (ec) return 0;
        }
        auto file = open_new_log_file(service.logs_folder);
        if (!file) return 0;
        service.current = std::move(*file);
        auto services = lock_services();
        const std::uint64_t handle = registry().next_handle.fetch_add(1);
        const fs::path crash_folder = service.crash_folder;
        services->emplace(handle, std::move(service));
        publish_crash_folders(*services);
        prepare_signal_recording(handle, crash_folder);
        return handle;
      },
      [] { return std::uint64_t{0}; });
}

extern "C" void diagnostic_service_free(std::uint64_t handle) {
  vx::ffi_guard(
      [&] {
        forget_signal_recording(handle);
        auto services = lock_services();
        if (services->erase(handle) > 0) publish_crash_folders(*services);
      },
      [] {});
}

extern "C" std::int32_t diagnostic_write_log_entry(std::uint64_t handle, const char* level, const char* message,
                                                   const char* tag) {
  return vx::ffi_guard(
      [&]() -> std::int32_t {
        auto level_text = utf8_argument(level);
        auto message_text = utf8_argument(message);
        if (!level_text || !message_text) return 0;
        const auto line = log_line(std::chrono::system_clock::now(), *level_text, *message_text, utf8_argument(tag));
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return 0;
        auto& service = found->second;
        if (!service.current) {
          auto file = open_new_log_file(service.logs_folder);
          if (!file) return 0;
          service.current = std::move(*file);
        }
        struct stat info {};
        if (vx::write_all_fd(service.current.get(), line) != 0 || ::fstat(service.current.get(), &info) != 0) {
          service.current.reset();
          return 0;
        }
        std::uint32_t deleted = 0;
        if (static_cast<std::uint64_t>(info.st_size) > kLogRotateBytes && !rotate(service, deleted)) return 0;
        return 1;
      },
      [] { return std::int32_t{0}; });
}

extern "C" std::uint32_t diagnostic_rotate_logs(std::uint64_t handle) {
  return vx::ffi_guard(
      [&]() -> std::uint32_t {
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return 0;
        std::uint32_t deleted = 0;
        return rotate(found->second, deleted) ? deleted : 0;
      },
      [] { return std::uint32_t{0}; });
}

extern "C" char* diagnostic_list_log_files(std::uint64_t handle) {
  return vx::ffi_guard(
      [&]() -> char* {
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return nullptr;
        return native_or_null(json_path_list(list_folder(found->second.logs_folder, {kLogExtension})));
      },
      []() -> char* { return nullptr; });
}

extern "C" char* diagnostic_export_logs(std::uint64_t handle, const char* output_folder,
                                        std::int32_t include_crash_records, std::int32_t include_log_files,
                                        const char* system_report) {
  return vx::ffi_guard(
      [&]() -> char* {
        auto output = utf8_argument(output_folder);
        if (!output) return nullptr;
        const auto report = utf8_argument(system_report);
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return nullptr;
        auto path = export_logs(found->second, *output, (include_crash_records & 0xFF) != 0,
                                (include_log_files & 0xFF) != 0, report);
        return path ? native_or_null(*path) : nullptr;
      },
      []() -> char* { return nullptr; });
}

extern "C" char* diagnostic_read_crash_reports(std::uint64_t handle) {
  return vx::ffi_guard(
      [&]() -> char* {
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return nullptr;
        nlohmann::ordered_json pending = nlohmann::ordered_json::array();
        for (const auto& file : list_folder(found->second.crash_folder, {kCrashExtension})) {
          auto text = read_whole(file);
          if (!text) return nullptr;
          auto record = parse_object(*text);
          if (!record) continue;
          auto status = record->find(kStatusKey);
          if (status != record->end() && status->is_string() && status->get_ref<const std::string&>() == kPendingStatus) {
            pending.push_back(std::move(*record));
          }
        }
        return native_or_null(vx::json::compact_json(pending));
      },
      []() -> char* { return nullptr; });
}

extern "C" std::int32_t diagnostic_mark_crash_uploaded(std::uint64_t handle, const char* crash_id) {
  return vx::ffi_guard(
      [&]() -> std::int32_t {
        auto id = utf8_argument(crash_id);
        if (!id) return 0;
        auto services = lock_services();
        auto found = services->find(handle);
        if (found == services->end()) return 0;
        for (const auto& file : list_folder(found->second.crash_folder, {kCrashExtension})) {
          auto text = read_whole(file);
          if (!text) return 0;
          auto record = parse_object(*text);
          if (!record) continue;
          auto record_id = record->find(kIdKey);
          if (record_id == record->end() || !record_id->is_string() ||
              record_id->get_ref<const std::string&>() != *id) {
            continue;
          }
          (*record)[std::string(kStatusKey)] = kUploadedStatus;
          return save_object(file, *record) ? 1 : 0;
        }
        return 0;
      },
      [] { return std::int32_t{0}; });
}

extern "C" char* diagnostic_record_crash(std::uint64_t handle, const char* record_json) {
  return vx::ffi_guard(
      [&]() -> char* {
        auto path = kit::record_crash(handle, record_json);
        return path ? native_or_null(*path) : nullptr;
      },
      []() -> char* { return nullptr; });
}
