#pragma once
// The one structured logger of the native side. Records go to the installed
// sinks (stderr until the per-session file log installs its own).

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vx::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;  // snake_case component, e.g. "rizav_service_client"
  std::string_view message;
  std::initializer_list<Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Replaces the default sink with `sink` (beside the others added); returns an
// id for remove_sink. `flush`, when given, is what flush() does for it.
int add_sink(Sink sink, std::function<void()> flush = {});
void remove_sink(int id);
// Restores the default stderr sink and drops the others (tests).
void reset_sinks();

// Flushes every sink that has a flush (the session log's logger waits for its
// file at most 2 s). Runs outside the sinks' lock, so logging goes on meanwhile.
void flush();

void set_min_level(Level level);
// No level is enabled until the next set_min_level.
void set_logging_off();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// One line: "<RFC 3339 UTC time> <LEVEL> <target>: <message> key=value ...".
// The message and the values are written escaped (append_escaped).
std::string format_line(const Record& record);
// The record's fields as they end a line: " key=value" each, values escaped.
void append_fields(std::string& line, const Record& record);

// Appends `text` with every control character (U+0000 to U+001F and U+007F)
// written as an escape ("\n", "\r", "\t", else "\x" and two hex digits), so
// text from outside (a page's alert, a server's message, a bundle's line)
// stays on its one line and cannot forge lines of its own. Every writer of
// log lines takes outside text through it.
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// Outside text as a log line carries it: at most kBoundedLogText bytes, cut
// at a UTF-8 character boundary and ended with "…" when cut, so a line name
// or an order number of megabytes cannot make a line of megabytes. Escaping
// stays the writer's.
inline constexpr std::size_t kBoundedLogText = 256;
std::string bounded(std::string_view text);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kError, target, message, fields);
}

}  // namespace vx::log
