#pragma once
// One transfer running beside its observer: the transfer's end wakes the
// waiting coroutine, and an observer failure cancels the transfer.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/egress/download.h"

namespace vx::rules::internal {

struct TransferRace {
  explicit TransferRace(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal stop;
  std::optional<egress::DirectDownloadOutcome> outcome;
  bool transfer_failed = false;  // ended by an exception
};

// Starts the transfer on the race's executor. It lives in its own file: GCC 12
// at -O2 inlines the spawn into an awaiting coroutine in the same file and
// then misreads the frame's allocator pairing.
void start_transfer(const std::shared_ptr<TransferRace>& race, egress::DirectHttpRequest http,
                    std::string destination, egress::TransferControl control, egress::ProgressCallback progress);

}  // namespace vx::rules::internal
