#pragma once
// Test support: a private session bus (dbus-daemon on a socket in the test's
// folder) and, when asked, a fake file manager on it (GDBus) that records the
// URIs ShowItems was given.

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace vx::diagnostics::kit::testing {

class FakeDesktop {
 public:
  // Returns once the bus takes connections and, when asked for, the file
  // manager owns its name, or once that failed (see ready() and problem()).
  FakeDesktop(const std::filesystem::path& folder, bool with_file_manager);
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The bus takes connections and, when asked for, the file manager owns its
  // name.
  bool ready() const { return problem_.empty(); }
  // Why the desktop is not ready; empty when it is.
  const std::string& problem() const { return problem_; }
  std::vector<std::string> shown();

 private:
  GDBusConnection* connect();
  void serve_file_manager(GDBusConnection* connection);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);

  std::string address_;
  std::string problem_;
  std::optional<platform::ChildProcess> daemon_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace vx::diagnostics::kit::testing
