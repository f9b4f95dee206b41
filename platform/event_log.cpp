#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd_io.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/paths.h"

namespace vx::platform {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kChannelSuffix = ".events";
constexpr std::string_view kLockFolder = "locks";
// In the lock folder: the writers' lock and the trimmer's of a channel.
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTrimLockSuffix = ".trim";
// Beside the channel: the trimmed channel until it replaces the old one.
constexpr std::string_view kTrimmedSuffix = ".events.trim";
// A channel past its limit by one record is still read whole.
constexpr std::uint64_t kChannelReadLimit = kEventChannelLimitBytes + kEventRecordLimitBytes;

Error io_error(const std::string& what, const fs::path& path, int err) {
  return make_error("event_log_io", what + " " + path.string() + ": " + std::strerror(err));
}

using Clock = std::chrono::steady_clock;

// The writers' locks live in a folder of their own that only the log's owner
// can enter: nobody else can open a lock file there and hold it, nor place
// one. A lock file is therefore used as it stands and never replaced; a
// writer that replaced one would hold a lock of its own while another writer
// still held the old one, and both would append and trim at once.
Result<UniqueFd> open_lock_folder(const fs::path& folder) {
  const fs::path path = folder / kLockFolder;
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return io_error("cannot create", path, errno);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return io_error("cannot open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("cannot read", path, errno);
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return make_error("event_log_io", path.string() + " is not the event log owner's alone; no event is written");
  }
  // The umask may have taken the owner's own rights.
  if (made && (info.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return io_error("cannot create", path, errno);
  }
  return fd;
}

// One lock of a channel, a file in the lock folder held with flock.
class ChannelLock {
 public:
  // Held once ok; "timeout" when it stayed busy until `deadline` (a
  // deadline already passed makes one attempt).
  Status acquire(int locks, const fs::path& lock_folder, const std::string& name, Clock::time_point deadline) {
    const fs::path shown = lock_folder / name;
    if (!fd_) {
      fd_ = UniqueFd(::openat(locks, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
      if (!fd_) return io_error("cannot lock", shown, errno);
      struct stat info {};
      if (::fstat(fd_.get(), &info) != 0) return io_error("cannot lock", shown, errno);
      if (!S_ISREG(info.st_mode)) return make_error("event_log_io", shown.string() + " is not a regular file");
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return ok_status();
      if (errno != EWOULDBLOCK && errno != EINTR) return io_error("cannot lock", shown, errno);
      const auto now = Clock::now();
      if (now >= deadline) return make_error("timeout", shown.string() + " stayed locked");
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The folder of the log, made readable by all whatever the writer's umask,
// as its channels are.
Status make_log_folder(const fs::path& folder) {
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return make_error("event_log_io", "cannot create " + folder.string() + ": " + ec.message());
  if (made && ::chmod(folder.c_str(), 0755) != 0) return io_error("cannot create", folder, errno);
  return ok_status();
}

// The channel's file, opened to append; made 0644 whatever the umask, the
// mode a trim gives it too.
Result<UniqueFd> open_channel_to_append(const fs::path& file) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(file.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    fd = UniqueFd(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd && ::fchmod(fd.get(), 0644) != 0) return io_error("cannot create", file, errno);
  }
  if (!fd) return io_error("cannot open", file, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("cannot read", file, errno);
  if (!S_ISREG(info.st_mode)) return make_error("event_log_io", file.string() + " is not a regular file");
  return fd;
}

// Appends `line` under the writers' lock; the channel's size after it.
Result<std::uint64_t> append_line(const fs::path& file, const std::string& line) {
  VX_ASSIGN_OR_RETURN(UniqueFd fd, open_channel_to_append(file));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("cannot read", file, errno);
  // A writer that died mid-line left its line unfinished: this event starts
  // a line of its own rather than finishing that one.
  std::string text;
  if (info.st_size > 0) {
    std::string last;
    if (int err = read_at_fd(fd.get(), static_cast<std::uint64_t>(info.st_size) - 1, 1, last); err != 0) {
      return io_error("cannot read", file, err);
    }
    if (last != "\n") text.push_back('\n');
  }
  text += line;
  if (int err = write_all_fd(fd.get(), text); err != 0) {
    // What part of the line went out would spoil the next event: cut it off.
    (void)::ftruncate(fd.get(), info.st_size);
    return io_error("cannot write", file, err);
  }
  return static_cast<std::uint64_t>(info.st_size) + text.size();
}

std::string encode_channel(std::string_view channel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : channel) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (kept && !(out.empty() && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string record_line(const EventRecord& record) {
  Json data = Json::array();
  for (const auto& [name, value] : record.data) data.push_back(Json::array({name, value}));
  Json line = Json::object();
  line["provider"] = record.provider;
  line["eventId"] = record.event_id;
  line["level"] = record.level;
  line["timeCreated"] = record.time_created;
  line["data"] = std::move(data);
  std::string text = json::compact_json(line);
  text.push_back('\n');
  return text;
}

template <typename T>
bool read_unsigned(const Json& object, const char* key, std::uint64_t limit, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > limit) return false;
  out = static_cast<T>(it->get<std::uint64_t>());
  return true;
}

std::optional<EventRecord> parse_record(std::string_view line) {
  json::JsonReader reader(line);
  Json value;
  if (!reader.read_value(value) || !reader.finish() || !value.is_object()) {
    return std::nullopt;
  }
  EventRecord record;
  auto provider = value.find("provider");
  auto data = value.find("data");
  if (provider == value.end() || !provider->is_string() || data == value.end() || !data->is_array()) return std::nullopt;
  record.provider = provider->get<std::string>();
  if (!read_unsigned(value, "eventId", 0xFFFF, record.event_id) || !read_unsigned(value, "level", 0xFF, record.level) ||
      !read_unsigned(value, "timeCreated", UINT64_MAX, record.time_created)) {
    return std::nullopt;
  }
  for (const auto& pair : *data) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    record.data.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return record;
}

const std::string* data_value(const EventRecord& record, std::string_view name) {
  for (const auto& [key, value] : record.data) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool matches(const EventRecord& record, const EventQuery& query, std::uint64_t now) {
  if (!query.provider.empty() && record.provider != query.provider) return false;
  if (!query.event_ids.empty() &&
      std::find(query.event_ids.begin(), query.event_ids.end(), record.event_id) == query.event_ids.end()) {
    return false;
  }
  if (query.max_age_ms != 0) {
    const std::uint64_t age_ms = now > record.time_created ? (now - record.time_created) / 10000 : 0;
    if (age_ms > query.max_age_ms) return false;
  }
  if (!query.data_name.empty()) {
    const std::string* value = data_value(record, query.data_name);
    if (value == nullptr ||
        std::find(query.data_values.begin(), query.data_values.end(), *value) == query.data_values.end()) {
      return false;
    }
  }
  return true;
}

// Keeps the newest half of an overfull channel, from a line's start. The new
// channel is written and flushed beside the old one while other writers go
// on appending (a slow disk holds up no other writer's event); only the
// events appended meanwhile are copied over, and the new channel renamed into
// place, under the writers' lock. That copy is not flushed, as no append is.
// One writer trims at a time: one that finds another trimming leaves it to
// that one, which keeps what it appended.
Status trim_channel(const fs::path& folder, int locks, const std::string& name, const fs::path& file) {
  ChannelLock trimming;
  if (auto held = trimming.acquire(locks, folder / kLockFolder, name + std::string(kTrimLockSuffix), Clock::now());
      !held.ok()) {
    return held.error().code == "timeout" ? ok_status() : held;
  }
  UniqueFd old(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old) return io_error("cannot open", file, errno);
  struct stat before {};
  if (::fstat(old.get(), &before) != 0) return io_error("cannot read", file, errno);
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (!S_ISREG(before.st_mode) || size <= kEventChannelLimitBytes) return ok_status();
  const std::uint64_t keep = kEventChannelLimitBytes / 2;
  std::string tail;
  if (int err = read_at_fd(old.get(), size - keep, static_cast<std::size_t>(keep), tail); err != 0) {
    return io_error("cannot read", file, err);
  }
  const auto first = tail.find('\n');
  tail.erase(0, first == std::string::npos ? tail.size() : first + 1);

  // Only a trimmer touches this name, and only under the trim lock: one a
  // trimmer that died left behind is simply made again.
  const fs::path fresh = folder / (name + std::string(kTrimmedSuffix));
  (void)::unlink(fresh.c_str());
  UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return io_error("cannot create", fresh, errno);
  auto failed = [&](Error error) -> Status {
    (void)::unlink(fresh.c_str());
    return error;
  };
  if (::fchmod(out.get(), 0644) != 0) return failed(io_error("cannot create", fresh, errno));
  if (int err = write_all_fd(out.get(), tail); err != 0) return failed(io_error("cannot write", fresh, err));
  if (::fsync(out.get()) != 0) return failed(io_error("cannot write", fresh, errno));

  ChannelLock writers;
  if (auto held = writers.acquire(locks, folder / kLockFolder, name + std::string(kLockSuffix),
                                    Clock::now() + kEventWriteLockWait);
      !held.ok()) {
    return failed(held.error());
  }
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      ::fstat(old.get(), &now) != 0) {
    return failed(make_error("event_log_io", file.string() + " was replaced while it was trimmed"));
  }
  std::string appended;
  const auto grown = static_cast<std::uint64_t>(now.st_size);
  if (grown > size) {
    if (int err = read_at_fd(old.get(), size, static_cast<std::size_t>(grown - size), appended); err != 0) {
      return failed(io_error("cannot read", file, err));
    }
    if (int err = write_all_fd(out.get(), appended); err != 0) return failed(io_error("cannot write", fresh, err));
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) return failed(io_error("cannot replace", file, errno));
  writers.release();
  // The new channel is in place; a folder that cannot be flushed does not undo that.
  UniqueFd synced(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced) (void)::fsync(synced.get());
  return ok_status();
}

// The text of a rendered value, or none for a path the event has no value at.
struct PathValue {
  EventVariantType type = EventVariantType::null;
  std::uint64_t number = 0;
  std::u16string text;
};

std::optional<std::string> data_path_name(std::string_view path) {
  constexpr std::string_view kPrefix = "Event/EventData/Data[@Name='";
  constexpr std::string_view kSuffix = "']";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  std::string_view name = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (name.find('\'') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool known_path(std::string_view path) {
  return path == "Event/System/EventID" || path == "Event/System/Level" ||
         path == "Event/System/TimeCreated/@SystemTime" || path == "Event/System/Provider/@Name" ||
         data_path_name(path).has_value();
}

PathValue value_at(const EventRecord& event, std::string_view path) {
  PathValue value;
  if (path == "Event/System/EventID") {
    value.type = EventVariantType::uint16;
    value.number = event.event_id;
  } else if (path == "Event/System/Level") {
    value.type = EventVariantType::byte;
    value.number = event.level;
  } else if (path == "Event/System/TimeCreated/@SystemTime") {
    value.type = EventVariantType::file_time;
    value.number = event.time_created;
  } else if (path == "Event/System/Provider/@Name") {
    value.type = EventVariantType::string;
    value.text = utf8_to_utf16_lenient(event.provider);
  } else if (auto name = data_path_name(path)) {
    if (const std::string* text = data_value(event, *name)) {
      value.type = EventVariantType::string;
      value.text = utf8_to_utf16_lenient(*text);
    }
  }
  return value;
}

void put_le(std::span<std::uint8_t> buffer, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) buffer[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(std::span<const std::uint8_t> buffer, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(buffer[at + i]) << (8 * i);
  return value;
}

}  // namespace

int event_error_number(const Error& error) {
  static const std::map<std::string, int, std::less<>> numbers = {
      {"access_denied", kEventErrorAccessDenied}, {"invalid_parameter", kEventErrorInvalidParameter},
      {"no_more_items", kEventErrorNoMoreItems},  {"timeout", kEventErrorTimeout},
      {"file_corrupt", kEventErrorFileCorrupt},   {"channel_not_found", kEventErrorChannelNotFound},
  };
  auto it = numbers.find(error.code);
  return it == numbers.end() ? 1 : it->second;
}

std::uint64_t file_time_of(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  if (since <= 0) {
    const auto before = static_cast<std::uint64_t>(-since) / 100;
    return before >= kFileTimeUnixEpoch ? 0 : kFileTimeUnixEpoch - before;
  }
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(since) / 100;
}

Result<EventRecord> EventResults::next(std::chrono::milliseconds) {
  if (next_ >= events_.size()) return make_error("no_more_items", "no more events");
  return events_[next_++];
}

EventLog::EventLog(fs::path folder) : folder_(std::move(folder)) {}

fs::path event_log_folder_beside(const fs::path& service_state_dir) {
  if (const char* dir = std::getenv("VANTORIX_EVENT_LOG_DIR"); dir != nullptr && dir[0] == '/') return dir;
  return service_state_dir.parent_path() / "eventlog";
}

fs::path EventLog::default_folder() { return event_log_folder_beside(default_service_state_dir()); }

bool EventLog::valid_channel_name(std::string_view channel) {
  if (channel.empty() || channel.size() > 255 || !is_valid_utf8(channel)) return false;
  return std::none_of(channel.begin(), channel.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

fs::path EventLog::channel_file(std::string_view channel, std::string_view suffix) const {
  return folder_ / (encode_channel(channel) + std::string(suffix));
}

Status EventLog::write(std::string_view channel, const EventRecord& record) const {
  if (!valid_channel_name(channel)) return make_error("invalid_parameter", "not a channel name");
  const std::string line = record_line(record);
  if (line.size() > kEventRecordLimitBytes) return make_error("invalid_parameter", "the event is too large");
  VX_TRY(make_log_folder(folder_));
  VX_ASSIGN_OR_RETURN(UniqueFd locks, open_lock_folder(folder_));
  const std::string name = encode_channel(channel);
  ChannelLock lock;
  if (auto held = lock.acquire(locks.get(), folder_ / kLockFolder, name + std::string(kLockSuffix),
                                 Clock::now() + kEventWriteLockWait);
      !held.ok()) {
    if (held.error().code != "timeout") return held;
    log::warn("event_log", "event dropped: the channel stayed locked",
              {{"channel", std::string(channel)}, {"event_id", std::to_string(record.event_id)}});
    return make_error("timeout", "the channel " + std::string(channel) + " stayed locked; the event was dropped");
  }
  const fs::path file = channel_file(channel, kChannelSuffix);
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, append_line(file, line));
  lock.release();
  // The event is in the channel: a trim that fails leaves the channel long,
  // not the event unwritten.
  if (size > kEventChannelLimitBytes) {
    if (auto trimmed = trim_channel(folder_, locks.get(), name, file); !trimmed.ok()) {
      log::warn("event_log", "channel not trimmed",
                {{"channel", std::string(channel)}, {"error", trimmed.error().message}});
    }
  }
  return ok_status();
}

Result<EventResults> EventLog::query(const EventQuery& query) const {
  if (!valid_channel_name(query.channel)) return make_error("channel_not_found", "no such channel");
  const fs::path file = channel_file(query.channel, kChannelSuffix);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      // The system's own channels exist before their first event.
      if (query.channel == "System" || query.channel == "Application") return EventResults({});
      return make_error("channel_not_found", "no channel " + query.channel);
    }
    if (err == EACCES || err == EPERM) return make_error("access_denied", "cannot read " + file.string());
    return io_error("cannot open", file, err);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("cannot read", file, errno);
  if (!S_ISREG(info.st_mode)) return make_error("file_corrupt", file.string() + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t start = size > kChannelReadLimit ? size - kChannelReadLimit : 0;
  std::string text;
  if (int err = read_at_fd(fd.get(), start, static_cast<std::size_t>(size - start), text); err != 0) {
    return io_error("cannot read", file, err);
  }
  std::size_t pos = 0;
  if (start > 0) {
    const auto first = text.find('\n');
    pos = first == std::string::npos ? text.size() : first + 1;
  }
  const std::uint64_t now = file_time_of(std::chrono::system_clock::now());
  std::vector<EventRecord> events;
  // Whole lines only: a last line without its end is being written, or was
  // left unfinished by a writer that died.
  for (auto end = text.find('\n', pos); end != std::string::npos; pos = end + 1, end = text.find('\n', pos)) {
    auto record = parse_record(std::string_view(text.data() + pos, end - pos));
    if (record && matches(*record, query, now)) events.push_back(std::move(*record));
  }
  std::reverse(events.begin(), events.end());
  return EventResults(std::move(events));
}

struct QueuedEventWriter::Queue {
  explicit Queue(EventLog log) : events(std::move(log)) {}
  EventLog events;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, EventRecord>> waiting;
  bool writing = false;
  bool closing = false;
  std::thread thread;

  void run() {
    std::unique_lock hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return closing || !waiting.empty(); });
      if (waiting.empty()) return;
      auto [channel, record] = std::move(waiting.front());
      waiting.pop_front();
      writing = true;
      hold.unlock();
      auto written = events.write(channel, record);
      // A lock that stayed busy has logged its drop already.
      if (!written.ok() && written.error().code != "timeout") {
        log::warn("event_log", "event dropped",
                  {{"channel", channel}, {"event_id", std::to_string(record.event_id)},
                   {"error", written.error().message}});
      }
      hold.lock();
      writing = false;
      changed.notify_all();
    }
  }
};

QueuedEventWriter::QueuedEventWriter(EventLog log) : queue_(std::make_shared<Queue>(std::move(log))) {
  queue_->thread = std::thread([queue = queue_] { queue->run(); });
}

QueuedEventWriter::~QueuedEventWriter() {
  std::size_t dropped = 0;
  {
    std::unique_lock hold(queue_->mutex);
    queue_->changed.wait_for(hold, std::chrono::seconds(1),
                             [&] { return queue_->waiting.empty() && !queue_->writing; });
    dropped = queue_->waiting.size();
    queue_->waiting.clear();
    queue_->closing = true;
  }
  queue_->changed.notify_all();
  queue_->thread.join();
  if (dropped != 0) log::warn("event_log", "events dropped at exit", {{"count", std::to_string(dropped)}});
}

void QueuedEventWriter::post(std::string channel, EventRecord record) {
  constexpr std::size_t kWaitingLimit = 64;
  {
    std::lock_guard hold(queue_->mutex);
    if (queue_->waiting.size() < kWaitingLimit) {
      queue_->waiting.emplace_back(std::move(channel), std::move(record));
      queue_->changed.notify_all();
      return;
    }
  }
  log::warn("event_log", "event dropped: too many events waiting",
            {{"channel", channel}, {"event_id", std::to_string(record.event_id)}});
}

// ---- Rendering ----

std::optional<EventVariant> read_event_variant(std::span<const std::uint8_t> buffer, std::size_t index) {
  if (index > buffer.size() / kEventVariantBytes || (index + 1) * kEventVariantBytes > buffer.size()) {
    return std::nullopt;
  }
  const std::size_t at = index * kEventVariantBytes;
  EventVariant variant;
  variant.value = get_le(buffer, at, 8);
  variant.count = static_cast<std::uint32_t>(get_le(buffer, at + 8, 4));
  variant.type = static_cast<EventVariantType>(get_le(buffer, at + 12, 4));
  return variant;
}

void write_event_variant(std::span<std::uint8_t> buffer, std::size_t index, const EventVariant& variant) {
  const std::size_t at = index * kEventVariantBytes;
  put_le(buffer, at, variant.value, 8);
  put_le(buffer, at + 8, variant.count, 4);
  put_le(buffer, at + 12, static_cast<std::uint32_t>(variant.type), 4);
}

Result<EventRenderContext> EventRenderContext::create(std::vector<std::string> paths) {
  for (const auto& path : paths) {
    if (!known_path(path)) return make_error("invalid_parameter", "not a path of an event: " + path);
  }
  return EventRenderContext(std::move(paths));
}

EventRenderContext::Outcome EventRenderContext::render(const EventRecord& event,
                                                       std::span<std::uint8_t> buffer) const {
  std::vector<PathValue> values;
  values.reserve(paths_.size());
  std::size_t needed = paths_.size() * kEventVariantBytes;
  for (const auto& path : paths_) {
    values.push_back(value_at(event, path));
    if (values.back().type == EventVariantType::string) needed += 2 * (values.back().text.size() + 1);
  }
  if (needed > buffer.size()) return Outcome{kEventErrorInsufficientBuffer, needed, 0};
  std::size_t text_at = paths_.size() * kEventVariantBytes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EventVariant variant;
    variant.type = values[i].type;
    variant.value = values[i].number;
    if (variant.type == EventVariantType::string) {
      variant.value = text_at;
      for (char16_t unit : values[i].text) {
        put_le(buffer, text_at, unit, 2);
        text_at += 2;
      }
      put_le(buffer, text_at, 0, 2);
      text_at += 2;
    }
    write_event_variant(buffer, i, variant);
  }
  return Outcome{0, needed, values.size()};
}

}  // namespace vx::platform
