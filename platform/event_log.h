#pragma once
// The event log: named channels ("System", "Microsoft-Windows-Windows
// Defender/Operational", ...) of events that components record and
// diagnostics read. Each channel is one file of JSON lines in the event log's
// folder, appended oldest first and kept to its newest 1 MiB. A query reads a
// channel newest first, filtered by provider, event ids, a time window and
// one named data value; rendering writes the values an event has at a list of
// paths into a buffer of 16-byte variants followed by their texts, as the
// readers of rendered events expect.
//
// The folder is VANTORIX_EVENT_LOG_DIR when set, otherwise "eventlog" beside
// the service manager's state folder (/var/lib/vantorix/eventlog), so a test
// or the demo that moves the service manager's folder moves the event log
// with it. Any thread may write or query. Writers in other processes (the
// service manager's supervisors) are serialised by lock files in a folder
// that only the log's owner can enter ("locks", 0700), and wait for a lock at
// most kEventWriteLockWait; readers take no lock, so nothing a reader or
// another user does can hold a writer up, and no writer can hold a reader up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vx::platform {

// The system's numbers for the event log's failures; `event_error_number`
// gives the number of an error of this interface.
inline constexpr int kEventErrorAccessDenied = 5;
inline constexpr int kEventErrorInvalidParameter = 87;
inline constexpr int kEventErrorInsufficientBuffer = 122;
inline constexpr int kEventErrorNoMoreItems = 259;
inline constexpr int kEventErrorTimeout = 1460;
inline constexpr int kEventErrorFileCorrupt = 1500;
inline constexpr int kEventErrorChannelNotFound = 15007;
// Codes: "access_denied", "invalid_parameter", "no_more_items", "timeout",
// "file_corrupt", "channel_not_found"; any other (an I/O failure) is 1.
int event_error_number(const Error& error);

// 100-ns units from 1601-01-01 UTC to 1970-01-01 UTC.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
std::uint64_t file_time_of(std::chrono::system_clock::time_point time);

struct EventRecord {
  std::string provider;
  std::uint16_t event_id = 0;
  std::uint8_t level = 4;          // 1 critical, 2 error, 3 warning, 4 information
  std::uint64_t time_created = 0;  // file time: 100-ns units since 1601-01-01 UTC
  std::vector<std::pair<std::string, std::string>> data;  // the named data values, in order
};

struct EventQuery {
  std::string channel;
  std::string provider;                  // empty: any
  std::vector<std::uint16_t> event_ids;  // empty: any
  std::uint64_t max_age_ms = 0;          // 0: any age; else at most this old (later times pass)
  std::string data_name;                 // with data_values: the value of this name is one of them
  std::vector<std::string> data_values;
};

// A query's events, newest first.
class EventResults {
 public:
  explicit EventResults(std::vector<EventRecord> events) : events_(std::move(events)) {}
  // The next event; "no_more_items" after the last. `wait` bounds the wait
  // for an event; every event of a query is there when the query answers.
  Result<EventRecord> next(std::chrono::milliseconds wait);

 private:
  std::vector<EventRecord> events_;
  std::size_t next_ = 0;
};

inline constexpr std::uint64_t kEventChannelLimitBytes = 1048576;
inline constexpr std::size_t kEventRecordLimitBytes = 16384;
// How long a writer waits for the channel's lock before it drops its event.
inline constexpr std::chrono::milliseconds kEventWriteLockWait{200};

class EventLog {
 public:
  explicit EventLog(std::filesystem::path folder);
  static std::filesystem::path default_folder();
  const std::filesystem::path& folder() const { return folder_; }

  // 1 to 255 printable characters.
  static bool valid_channel_name(std::string_view channel);

  // Appends one event (its line at most 16 KiB: "invalid_parameter"); a
  // channel past 1 MiB keeps its newest half. Creates the folder (0755), the
  // lock folder (0700) and the channel (0644), whatever the umask. A channel
  // whose lock stays held past kEventWriteLockWait drops the event with a log
  // line: "timeout". A write that fails part-way is cut back off the channel,
  // and a line left unfinished by a writer that died is ended before the next
  // event, so neither spoils another event. An appended event is written: a
  // trim that fails after it is logged ("channel not trimmed") and the call
  // succeeds. Other I/O failures, and a lock folder that is not the caller's
  // alone: "event_log_io".
  Status write(std::string_view channel, const EventRecord& record) const;
  // Takes no lock and never waits. A line that does not read (a damaged
  // record, an unfinished last line) is skipped. "channel_not_found" when
  // the channel has no file ("System" and "Application", which every system
  // has, are then empty), "access_denied" when it cannot be read for lack of
  // rights.
  Result<EventResults> query(const EventQuery& query) const;

 private:
  std::filesystem::path channel_file(std::string_view channel, std::string_view suffix) const;
  std::filesystem::path folder_;
};

// Writes events on a thread of its own, in the order they were posted, so
// that whoever posts them (a service supervisor between reaping its service
// and restarting it) never waits on the log. At most 64 events wait; one
// more is dropped with a log line. Destruction gives the waiting events up to
// 1 s (and the one being written its lock wait) and drops the rest.
class QueuedEventWriter {
 public:
  explicit QueuedEventWriter(EventLog log);
  ~QueuedEventWriter();
  QueuedEventWriter(const QueuedEventWriter&) = delete;
  QueuedEventWriter& operator=(const QueuedEventWriter&) = delete;
  void post(std::string channel, EventRecord record);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

// The event log beside a service manager's state folder: VANTORIX_EVENT_LOG_DIR
// when set, else the folder "eventlog" next to `service_state_dir`.
std::filesystem::path event_log_folder_beside(const std::filesystem::path& service_state_dir);

// ---- Rendering ----
// A rendered value: 8 bytes of value, 4 of count (0), 4 of type, little
// endian. A number is its value; a text's value is the byte offset, from the
// buffer's start, of its UTF-16LE text and terminating NUL, which follow the
// variants. Offsets stand for the addresses a rendered buffer would hold.
inline constexpr std::size_t kEventVariantBytes = 16;
enum class EventVariantType : std::uint32_t {
  null = 0,
  string = 1,
  byte = 4,
  uint16 = 6,
  uint32 = 8,
  file_time = 17,
};
struct EventVariant {
  std::uint64_t value = 0;
  std::uint32_t count = 0;
  EventVariantType type = EventVariantType::null;
};
// The variant at `index` of a rendered buffer; none when it lies outside.
std::optional<EventVariant> read_event_variant(std::span<const std::uint8_t> buffer, std::size_t index);
void write_event_variant(std::span<std::uint8_t> buffer, std::size_t index, const EventVariant& variant);

// The paths an event is rendered at: "Event/System/EventID" (uint16),
// "Event/System/Level" (byte), "Event/System/TimeCreated/@SystemTime" (file
// time), "Event/System/Provider/@Name" and "Event/EventData/Data[@Name='N']"
// (text; null when the event has no such value).
class EventRenderContext {
 public:
  // "invalid_parameter" for a path outside that list.
  static Result<EventRenderContext> create(std::vector<std::string> paths);
  std::size_t size() const { return paths_.size(); }

  struct Outcome {
    int error = 0;          // 0, kEventErrorInsufficientBuffer (used is then the size needed)
    std::size_t used = 0;   // bytes the values and texts take
    std::size_t count = 0;  // values rendered
  };
  // Renders `event` into `buffer`; a buffer too small is left untouched.
  Outcome render(const EventRecord& event, std::span<std::uint8_t> buffer) const;

 private:
  explicit EventRenderContext(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::vector<std::string> paths_;
};

}  // namespace vx::platform
