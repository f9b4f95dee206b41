#include "platform/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vx::platform {
namespace {

// Linux keeps 15 bytes of a thread's name; the cut never splits a character.
TEST(ThreadNameTest, SystemNamesAreCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string system;
  };
  const Case cases[] = {
      {"vx-ui", "vx-ui"},
      {"direct-egress-r", "direct-egress-r"},
      {"direct-egress-refresh", "direct-egress-r"},
      {std::string(14, 'a') + "\xE4\xBD\xA0", std::string(14, 'a')},
      {std::string(12, 'a') + "\xE4\xBD\xA0" + "b", std::string(12, 'a') + "\xE4\xBD\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_thread_name(c.name), c.system) << c.name;

  std::string seen;
  std::thread([&seen] {
    EXPECT_TRUE(name_current_thread("direct-egress-refresh"));
    char buffer[32] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), buffer, sizeof buffer), 0);
    seen = buffer;
  }).join();
  EXPECT_EQ(seen, "direct-egress-r");
}

}  // namespace
}  // namespace vx::platform
