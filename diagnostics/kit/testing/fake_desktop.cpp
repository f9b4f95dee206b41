/*
 * Starts a private dbus-daemon, connects to it as a client and, on request, answers ShowItems
 * calls over that same connection. Failures during setup are not thrown: each leaves a text in
 * problem_ and ends the setup there, so the destructor has to cope with a half-built object. Calls
 * arrive on a thread that runs its own main loop and appends to shown_ under mutex_, while the
 * test reads copies through shown().
 */
#include "diagnostics/kit/testing/fake_desktop.h"

#include <chrono>

#include "testing/peers/waits.h"

namespace vx::diagnostics::kit::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// GDBus checks a call's arguments against this description before it calls on_call, so the
// "(as&s)" unpacked there must stay in step with these two arguments.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>)";

constexpr std::uint32_t kPrimaryOwner = 1;  // RequestName's answer when the name is ours

// Takes ownership of the error: it is freed here, so the caller must finish matching its code
// first.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

FakeDesktop::FakeDesktop(const fs::path& folder, bool with_file_manager) {
  address_ = "unix:path=" + (folder / "bus").string();
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/dbus-daemon";
  // With --nofork the bus stays the very process held in daemon_, so waiting on that child tells
  // when the bus ends.
  spec.arguments = {"--session", "--nofork", "--address=" + address_};
  spec.capture_output = true;
  auto daemon = platform::ChildProcess::start(spec);
  if (!daemon) {
    problem_ = "dbus-daemon did not start: " + daemon.error().message;
    return;
  }
  daemon_.emplace(std::move(*daemon));
  connection_ = connect();
  if (connection_ == nullptr || !with_file_manager) return;
  serve_file_manager(connection_);
}

// The daemon makes its socket file before it listens on it, so the file
// alone says nothing: the bus is up once a client gets through the bus's
// greeting. Until then a connection is refused (or the file is not there
// yet); a daemon that ended will never listen.
GDBusConnection* FakeDesktop::connect() {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    // Fresh and null for each try, as GLib requires of an error it is to fill.
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection != nullptr) return connection;
    const bool not_yet = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
                         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
    const std::string message = take_message(error);
    if (!not_yet) {
      problem_ = "the bus refused the fake desktop: " + message;
      return nullptr;
    }
    // Checked only after a failed try, so at least one attempt is made.
    if (std::chrono::steady_clock::now() >= deadline) {
      problem_ = "the bus took no connection within 10 s: " + message;
      return nullptr;
    }
    // Between tries, a millisecond's watch on the daemon's end.
    if (auto ended = daemon_->wait_for(1ms); ended.ok()) {
      problem_ = "dbus-daemon ended before it listened: " + ended->standard_error;
      return nullptr;
    }
  }
}

// Calls to the object are dispatched in the thread-default context at
// registration, so register under ours: its loop runs on the desktop's thread.
void FakeDesktop::serve_file_manager(GDBusConnection* connection) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  registration_ = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                    &vtable, this, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  g_dbus_node_info_unref(node);
  // Started even when the registration failed: the destructor joins the thread whenever loop_ is
  // set, so no return may come between creating the loop and this.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  if (registration_ == 0) {
    problem_ = "the file manager object was not registered: " + take_message(error);
    return;
  }
  // The name is requested after the object is registered, so a client that sees the name owned
  // finds the object there. With flag 4 a name already taken gives answer 3 at once instead of a
  // place in the queue, and 3 differs from kPrimaryOwner.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    problem_ = "RequestName failed: " + take_message(error);
    return;
  }
  std::uint32_t answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != kPrimaryOwner) problem_ = "the file manager's name is not ours: answer " + std::to_string(answer);
}

FakeDesktop::~FakeDesktop() {
  if (loop_ != nullptr) {
    // Quit from inside the loop: a quit before the thread entered the loop
    // would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // Attached to context_, where it waits until the loop runs, even if the thread has not got
    // that far yet.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Joined before anything is released: the thread uses the loop and context, and on_call uses
    // this object.
    vx::testing::join_within_limit(thread_, "the fake desktop's thread");
  }
  if (connection_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
}

std::vector<std::string> FakeDesktop::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeDesktop::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  auto* desktop = static_cast<FakeDesktop*>(self);
  // "&s" lends a pointer into parameters, and push_back copies the text. The lock is taken per
  // URI, so shown() may see part of a call's list.
  while (g_variant_iter_next(uris, "&s", &uri)) {
    std::lock_guard lock(desktop->mutex_);
    desktop->shown_.push_back(uri);
  }
  g_variant_iter_free(uris);
  // Replies only after all URIs are stored, so a caller that has its reply finds them in shown().
  // The null value is an empty reply, as ShowItems has no out arguments.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace vx::diagnostics::kit::testing
