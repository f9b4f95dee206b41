#include "net/egress/route_state.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/peers/waits.h"

namespace vx::egress {
namespace {

class RouteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_direct_egress_route(std::nullopt);
    (void)take_egress_refresh_request();
  }
  void TearDown() override { publish_direct_egress_route(std::nullopt); }
};

TEST_F(RouteStateTest, SnapshotFollowsPublishedRoute) {
  EXPECT_EQ(read_egress_route_state().active, 0);
  EXPECT_TRUE(read_egress_route_state().usable());
  publish_direct_egress_route(DirectEgressRoute{5353, 7, 0});
  auto snapshot = read_egress_route_state();
  EXPECT_EQ(snapshot.active, 1);
  EXPECT_EQ(snapshot.resolver_port, 5353);
  EXPECT_EQ(snapshot.generation, 7u);
  EXPECT_FALSE(snapshot.usable()) << "an active route without an interface is not usable";
  publish_direct_egress_route(DirectEgressRoute{5353, 8, 3});
  EXPECT_TRUE(read_egress_route_state().usable());
  publish_direct_egress_route(std::nullopt);
  EXPECT_FALSE(direct_egress_route_state().route().has_value());
}

TEST_F(RouteStateTest, RefreshFlagIsTakenOnce) {
  EXPECT_FALSE(take_egress_refresh_request());
  request_egress_refresh();
  request_egress_refresh();
  EXPECT_TRUE(take_egress_refresh_request());
  EXPECT_FALSE(take_egress_refresh_request());
}

TEST_F(RouteStateTest, LastFailureTextTreatsEmptyAsAbsent) {
  store_last_failure_text("start failed: boom");
  EXPECT_EQ(load_last_failure_text(), "start failed: boom");
  store_last_failure_text("");
  EXPECT_EQ(load_last_failure_text(), std::nullopt);
  store_last_failure_text(std::nullopt);
  EXPECT_EQ(load_last_failure_text(), std::nullopt);
}

bool run_wait(std::uint64_t generation) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, wait_for_route_refresh(generation), boost::asio::use_future);
  context.run();
  return vx::testing::get_within_limit(result, "the wait for the refresh");
}

TEST_F(RouteStateTest, WaitForRouteRefreshSeesANewGenerationOnly) {
  struct Case {
    const char* name;
    std::optional<DirectEgressRoute> route;
    std::uint64_t generation;
    bool expected;
  };
  const Case cases[] = {
      {"no route", std::nullopt, 1, false},
      {"same generation", DirectEgressRoute{53, 1, 2}, 1, false},
      {"new generation", DirectEgressRoute{53, 2, 2}, 1, true},
  };
  for (const auto& c : cases) {
    publish_direct_egress_route(c.route);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_wait(c.generation), c.expected) << c.name;
    EXPECT_EQ(wait_for_route_refresh_blocking(c.generation), c.expected) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
  }
}

TEST_F(RouteStateTest, WaitForRouteRefreshWakesWhenARouteArrives) {
  publish_direct_egress_route(DirectEgressRoute{53, 1, 2});
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, wait_for_route_refresh(1), boost::asio::use_future);
  // Its first look finds no new route, and it waits.
  ASSERT_EQ(context.run_one(), 1u);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  publish_direct_egress_route(DirectEgressRoute{53, 2, 2});
  context.run();
  EXPECT_TRUE(vx::testing::get_within_limit(result, "the wait for the refresh"));
}

}  // namespace
}  // namespace vx::egress
