#include "net/egress/route_state.h"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vx::egress {
namespace {

constexpr auto kRefreshBudget = std::chrono::milliseconds(200);
constexpr auto kRefreshPoll = std::chrono::milliseconds(20);

struct LastFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

LastFailure& last_failure() {
  static LastFailure instance;
  return instance;
}

bool refreshed_since(std::uint64_t generation) {
  const auto route = direct_egress_route_state().route();
  return route.has_value() && route->generation != generation;
}

}  // namespace

std::optional<DirectEgressRoute> DirectEgressRouteState::route() const {
  std::lock_guard lock(mutex_);
  return route_;
}

void DirectEgressRouteState::publish(std::optional<DirectEgressRoute> route) {
  std::lock_guard lock(mutex_);
  route_ = route;
}

void DirectEgressRouteState::request_refresh() {
  std::lock_guard lock(mutex_);
  refresh_requested_ = true;
}

bool DirectEgressRouteState::take_refresh_request() {
  std::lock_guard lock(mutex_);
  const bool requested = refresh_requested_;
  refresh_requested_ = false;
  return requested;
}

DirectEgressRouteState& direct_egress_route_state() {
  static DirectEgressRouteState instance;
  return instance;
}

void publish_direct_egress_route(std::optional<DirectEgressRoute> route) {
  direct_egress_route_state().publish(route);
}

void request_egress_refresh() { direct_egress_route_state().request_refresh(); }

bool take_egress_refresh_request() { return direct_egress_route_state().take_refresh_request(); }

EgressRouteSnapshot read_egress_route_state() {
  EgressRouteSnapshot snapshot;
  if (const auto route = direct_egress_route_state().route()) {
    snapshot.active = 1;
    snapshot.interface_index = route->interface_index;
    snapshot.resolver_port = route->resolver_port;
    snapshot.generation = route->generation;
  }
  return snapshot;
}

std::optional<std::string> load_last_failure_text() {
  auto& slot = last_failure();
  std::lock_guard lock(slot.mutex);
  if (!slot.text || slot.text->empty()) return std::nullopt;
  return slot.text;
}

void store_last_failure_text(std::optional<std::string> text) {
  auto& slot = last_failure();
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

boost::asio::awaitable<bool> wait_for_route_refresh(std::uint64_t generation) {
  const auto budget_end = std::chrono::steady_clock::now() + kRefreshBudget;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < budget_end) {
    if (refreshed_since(generation)) co_return true;
    timer.expires_after(kRefreshPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return refreshed_since(generation);
}

bool wait_for_route_refresh_blocking(std::uint64_t generation) {
  const auto budget_end = std::chrono::steady_clock::now() + kRefreshBudget;
  while (std::chrono::steady_clock::now() < budget_end) {
    if (refreshed_since(generation)) return true;
    std::this_thread::sleep_for(kRefreshPoll);
  }
  return refreshed_since(generation);
}

}  // namespace vx::egress
