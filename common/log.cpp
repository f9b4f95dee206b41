#include "common/log.h"

#include "common/rfc3339.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace vx::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, Sink> sinks;
  std::map<int, std::function<void()>> flushes;
  int next_id = 1;
  bool default_sink = true;
};

Registry& registry() {
  // Leaked so records written by threads still running at exit stay safe.
  static auto* r = new Registry();
  return *r;
}

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

void write_stderr(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

int add_sink(Sink sink, std::function<void()> flush) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.default_sink = false;
  int id = r.next_id++;
  r.sinks.emplace(id, std::move(sink));
  if (flush) r.flushes.emplace(id, std::move(flush));
  return id;
}

void remove_sink(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.erase(id);
  r.flushes.erase(id);
}

void reset_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.clear();
  r.flushes.clear();
  r.default_sink = true;
}

void flush() {
  std::vector<std::function<void()>> flushes;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, each] : r.flushes) flushes.push_back(each);
  }
  for (const auto& each : flushes) each();
  std::fflush(stderr);
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

void set_logging_off() { g_min_level.store(static_cast<int>(Level::kError) + 1); }

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, target, message, fields};
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.default_sink) {
    write_stderr(record);
    return;
  }
  for (auto& [id, sink] : r.sinks) sink(record);
}

std::string format_line(const Record& record) {
  std::string line = format_rfc3339_millis(record.time);
  line += ' ';
  line += level_name(record.level);
  line += ' ';
  line += record.target;
  line += ": ";
  append_escaped(line, record.message);
  append_fields(line, record);
  return line;
}

void append_fields(std::string& line, const Record& record) {
  for (const auto& field : record.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    append_escaped(line, field.value);
  }
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

std::string bounded(std::string_view text) {
  if (text.size() <= kBoundedLogText) return std::string(text);
  std::size_t end = kBoundedLogText;
  // Back over continuation bytes, so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vx::log
