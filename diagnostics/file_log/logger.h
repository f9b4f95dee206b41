#pragma once
// FileLogLogger: the sink behind common/log once the file log is configured.
// Created on first use with no target and the filter off, installed into
// common/log once for the process; only its target and level change after.
// Levels: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace; common/log's
// minimum level follows the filter.
//
// Lines: "<time+08:00> <LEVEL padded to 5> [<target>] <message>" with the
// record's fields appended as " key=value". For a session target a line is
// cut at 8179 bytes and marked " [truncated]"; a failed write is dropped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/log.h"
#include "diagnostics/file_log/session_log.h"

namespace vx::diagnostics::file_log {

inline constexpr int kLoggerOffsetMinutes = 480;

// Installs the logger if needed, points it at `target` and sets the level.
void route_logger(FileLogHandle target, std::uint32_t level);
// Installs the logger if needed, clears its target and turns it off.
void silence_logger();

// The line for one record (exposed for tests).
std::string format_logger_line(const log::Record& record, int offset_minutes = kLoggerOffsetMinutes);

}  // namespace vx::diagnostics::file_log
