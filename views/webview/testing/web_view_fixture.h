#pragma once
// A test program's shared setup for the web views: a private local data
// folder, nginx peers with the test pages, and one browser kept open for the
// whole program (the system route's profile), so tests do not pay for a
// browser start each.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui_thread.h"
#include "platform/webview/webview.h"
#include "testing/peers/peers.h"
#include "views/webview/testing/view_bundle.h"

namespace vx::views::webview::testing {

class WebViewEnvironment : public ::testing::Environment {
 public:
  // With `private_network`, the program first enters a network namespace of
  // its own with only lo and a veth pair holding the pages' address
  // (kPrivatePageAddress),
  // so nothing it starts can reach anything else; where the machine refuses
  // namespaces, it stays where it is and namespace_refusal() says why.
  explicit WebViewEnvironment(bool private_network = false) : private_network_(private_network) {}
  void SetUp() override;
  void TearDown() override;

  static const std::string& namespace_refusal();
  static bool in_private_network();

  static vx::testing::NginxPeer& pages();
  static vx::testing::NginxPeer& other_pages();
  static const std::filesystem::path& local_data();
  static const std::filesystem::path& scratch();

 private:
  bool private_network_;
};

inline constexpr const char* kPrivatePageAddress = "10.203.0.1";

// Writes the shared test pages into a peer's document root.
void write_test_pages(const std::filesystem::path& docroot, const std::string& other_origin);

// nginx locations of the test pages (status pages, echo, download).
extern const char* const kTestLocations;

}  // namespace vx::views::webview::testing
