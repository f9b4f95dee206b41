/*
 * Runs one download as a coroutine on the race timer's executor and leaves its result in the
 * shared TransferRace. Emitting `stop` cancels the transfer; the transfer's end cancels the timer,
 * which wakes whoever waits on it.
 */
#include "rules/resources/internal/transfer_race.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vx::rules::internal {

void start_transfer(const std::shared_ptr<TransferRace>& race, egress::DirectHttpRequest http,
                    std::string destination, egress::TransferControl control, egress::ProgressCallback progress) {
  boost::asio::co_spawn(
      race->timer.get_executor(),
      egress::async_direct_http_download(std::move(http), std::move(destination), std::move(control),
                                         std::move(progress)),
      boost::asio::bind_cancellation_slot(race->stop.slot(),
                                          [race](std::exception_ptr error, egress::DirectDownloadOutcome result) {
                                            // The handler's copy of `race` keeps it alive until
                                            // completion. Results are stored before the cancel, so
                                            // a woken waiter finds them.
                                            race->transfer_failed = error != nullptr;
                                            race->outcome = std::move(result);
                                            race->timer.cancel();
                                          }));
}

}  // namespace vx::rules::internal
