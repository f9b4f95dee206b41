/*
 * Shows an archive to the user: it asks the desktop's file manager over the session bus to select
 * the file and, if that fails with time to spare, opens the containing folder with xdg-open.
 * reveal_in_file_manager gives both attempts one shared time limit, and the steps of the bus
 * attempt draw on a single deadline. check_presentable_archive is a separate test of the file on
 * disk that the reveal does not run itself, so a caller that wants it must call it first.
 */
#include "diagnostics/kit/archive_presentation.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;

struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GCharFree {
  void operator()(gchar* text) const { g_free(text); }
};

using Clock = std::chrono::steady_clock;
// show_items returns this text as its message and reveal_in_file_manager compares against it, so
// both must keep using the constant.
constexpr std::string_view kTimeLimitSpent = "time limit spent";

// Never negative: a deadline already past gives 0, where a negative count cast to guint for the
// timer would become a very long wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Connects to the bus within what is left of the time limit. The blocking
// connect has no time limit of its own, so a bus that accepts and never
// answers would hold the one worker of the kit for ever; this one is given
// up when the limit is spent.
std::unique_ptr<GDBusConnection, GObjectFree> connect_within(const char* address, Clock::time_point deadline,
                                                             std::unique_ptr<GError, GErrorFree>& error,
                                                             bool& timed_out) {
  struct Pending {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  GMainContext* context = g_main_context_new();
  // The connect delivers its result to the context that is thread-default when it starts. Pushing
  // a private one first lets the loop below receive it without running the application's other
  // sources.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Pending*>(data);
        outcome->connection = g_dbus_connection_new_for_address_finish(result, &outcome->error);
        outcome->done = true;
      },
      &pending);
  struct Timer {
    GCancellable* cancellable;
    bool fired = false;
  } timer_state{cancellable};
  GSource* timer = g_timeout_source_new(static_cast<guint>(left_until(deadline).count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<Timer*>(data);
        state->fired = true;
        g_cancellable_cancel(state->cancellable);
        return G_SOURCE_REMOVE;
      },
      &timer_state, nullptr);
  g_source_attach(timer, context);
  // The cancelled connect still calls back, so the loop always ends.
  while (!pending.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  error.reset(pending.error);
  // A connection that completed just as the timer fired still counts as success.
  timed_out = timer_state.fired && pending.connection == nullptr;
  return std::unique_ptr<GDBusConnection, GObjectFree>(pending.connection);
}

// The session bus's address, found without starting anything: the
// environment's, else the "bus" socket of the user's runtime folder. The
// library's own lookup goes on to launch a bus (dbus-launch), which has no
// time limit and leaves a daemon behind.
std::optional<std::string> session_bus_address() {
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && given[0] != '\0') {
    return std::string(given);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const fs::path socket = fs::path(runtime) / "bus";
  struct stat info {};
  // lstat looks at the entry itself, so a link named bus is refused, as is a socket owned by
  // another user.
  if (::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) {
    return std::nullopt;
  }
  // Characters with a meaning in a bus address are percent-escaped, so a space becomes %20. A
  // runtime folder of /run/user/1000 gives unix:path=/run/user/1000/bus.
  std::unique_ptr<gchar, GCharFree> escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

// One call on a connection of our own: the process-wide session bus object
// would keep an address from before a test, or from before a login change.
Status show_items(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto address = session_bus_address();
  if (!address) return make_error("presentation_failed", "no session bus");
  std::unique_ptr<GError, GErrorFree> error;
  GError* raw = nullptr;
  bool timed_out = false;
  auto connection = connect_within(address->c_str(), deadline, error, timed_out);
  if (timed_out) return make_error("presentation_failed", std::string(kTimeLimitSpent));
  if (!connection) return make_error("presentation_failed", error ? error->message : "session bus refused");
  std::unique_ptr<gchar, GCharFree> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  if (!uri) return make_error("presentation_failed", "no URI for the archive");
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  raw = nullptr;
  // g_variant_new takes over the builder's contents and the call takes the floating tuple, so
  // neither is released here. At least 1 ms is passed even when the time left rounds down to 0. A
  // time-out here returns the library's message, not kTimeLimitSpent; the caller notices it by the
  // elapsed time.
  GVariant* reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(std::max<std::int64_t>(1, left_until(deadline).count())), nullptr, &raw);
  error.reset(raw);
  if (reply == nullptr) return make_error("presentation_failed", error ? error->message : "ShowItems failed");
  g_variant_unref(reply);
  return ok_status();
}

std::optional<fs::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  // With /usr/bin::bin:/bin the loop tries /usr/bin, skips the empty entry and bin, then tries
  // /bin. Skipping relative entries keeps the working directory out of the search.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;  // only absolute entries
    const fs::path candidate = fs::path(folder) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Status open_folder(const fs::path& file, std::chrono::milliseconds limit) {
  const auto opener = on_path("xdg-open");
  if (!opener) return make_error("presentation_failed", "no xdg-open");
  platform::ProcessSpec spec;
  spec.program = *opener;
  // xdg-open gets the folder, because opening the archive itself would start whatever program
  // handles that file type.
  spec.arguments = {fs::absolute(file).parent_path().string()};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, limit);
  if (!outcome) return make_error("presentation_failed", outcome.error().message);
  if (!outcome->exited || outcome->exit_code != 0) return make_error("presentation_failed", "xdg-open failed");
  return ok_status();
}

}  // namespace

Status check_presentable_archive(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return make_error("presentation_failed", "archive missing");
  if (!S_ISREG(info.st_mode)) return make_error("presentation_failed", "not a regular file");
  // Zero and negative sizes are refused first, so the cast to unsigned cannot wrap. A size equal
  // to the limit is accepted.
  if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kPresentableArchiveLimit) {
    return make_error("presentation_failed", "archive size out of range");
  }
  return ok_status();
}

Status reveal_in_file_manager(const fs::path& file, std::chrono::milliseconds limit) {
  if (!file.is_absolute()) return make_error("presentation_failed", "relative archive path");
  const auto start = std::chrono::steady_clock::now();
  const Status shown = show_items(file, limit);
  if (shown.ok()) return ok_status();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Two tests are needed: the connect step reports the limit by its message, while the call step
  // shows it only in the elapsed time. Past this point spent is below limit, so with a limit of
  // 5000 ms and 40 spent, xdg-open gets 4960.
  if (shown.error().message == kTimeLimitSpent || spent >= limit) {
    return make_error("presentation_failed", std::string(kTimeLimitSpent));
  }
  return open_folder(file, limit - spent);
}

}  // namespace vx::diagnostics::kit
