/*
 * Asks logind for an inhibitor in one blocking D-Bus call and hands its descriptor to the caller.
 * inhibit_sleep first gets a connection, then sends Inhibit, then takes the descriptor out of the
 * list that travels beside the reply. GLib objects and errors sit in owning pointers, so each
 * early return frees them.
 */
#include "platform/wake_lock.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

namespace vx::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// Accepts null, as a call may fail without giving an error.
std::string message_of(GError* error) { return error != nullptr && error->message != nullptr ? error->message : ""; }

}  // namespace

Result<UniqueFd> inhibit_sleep(const WakeLockRequest& request) {
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus;
  if (request.bus_address.empty()) {
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error));
  } else {
    bus.reset(g_dbus_connection_new_for_address_sync(
        request.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
  }
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!bus) return make_error("bus_unavailable", "no system bus: " + message_of(error.get()));

  GUnixFDList* raw_fds = nullptr;
  // GLib wants the error slot to be null on entry, so it is cleared before each reuse.
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", request.who.c_str(), request.why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_fds, nullptr, &raw_error);
  error.reset(raw_error);
  GObjectPtr<GUnixFDList> fds(raw_fds);
  if (reply == nullptr) return make_error("inhibit_refused", "Inhibit failed: " + message_of(error.get()));
  // "h" carries an index into the descriptor list, not a descriptor: 0 means the list's first
  // entry.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  raw_error = nullptr;
  // The list hands out a duplicate, so the result stays open when the list is freed, and UniqueFd
  // becomes its owner.
  const int fd = fds ? g_unix_fd_list_get(fds.get(), index, &raw_error) : -1;
  error.reset(raw_error);
  if (fd < 0) return make_error("inhibit_refused", "Inhibit gave no descriptor: " + message_of(error.get()));
  return UniqueFd(fd);
}

}  // namespace vx::platform
