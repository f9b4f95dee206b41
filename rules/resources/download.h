#pragma once
// The inspect pipeline: download a rule set over the direct egress client,
// check it, and publish it under its digest in the rule-resource cache.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "rules/resources/cancel.h"
#include "rules/resources/errors.h"
#include "rules/resources/records.h"

namespace vx::rules {

inline constexpr std::uint64_t kRuleBodyCap = 64u << 20;
inline constexpr std::uint64_t kNrmfContentLimit = 10485809;

// One run of the pipeline: its inputs and the phase and probes it reports.
struct RuleDownloadTask {
  std::string request_id;
  std::string label;
  std::string url;
  std::string data_dir;
  std::optional<Expected> expected;
  MonotonicInstant deadline;
  const CancelToken* token = nullptr;  // outlives the task
  bool want_timings = false;
  bool want_probes = false;

  std::string phase = "begin";
  std::vector<Json> probes;
};

// A single-threaded event loop for one command, its I/O and timers made
// (Asio would make them at the first timer or socket, in the middle of an
// operation); the system's error as "IO_FAILED" when it cannot be made.
RuleResult<std::unique_ptr<boost::asio::io_context>> make_event_loop();

// The published rule set's record (and "phaseTimings" when wanted).
boost::asio::awaitable<RuleResult<Json>> download_rule_resource(std::shared_ptr<RuleDownloadTask> task);

}  // namespace vx::rules
