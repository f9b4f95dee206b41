#pragma once
// The view-instance layer of the module host: the bundle creates views of the
// registered view components, sets their props, mounts, lays out, commands,
// unmounts and destroys them (bridge_protocol.h, "view" requests); each view
// sends its events back. Everything a component sees runs on one UiThread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "modules/module_registry.h"
#include "platform/bridge_protocol.h"
#include "platform/ui_thread.h"

namespace vx::platform {

// Where view events go: the runtime's call channel.
using ViewEventSink = std::function<void(std::int64_t tag, std::string_view event, const Json& payload)>;

class ViewHost {
 public:
  ViewHost(std::vector<modules::ViewComponent> components, ViewEventSink sink);
  // Destroys every view still alive (on the UI thread), then stops the thread.
  ~ViewHost();
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  // Any thread: runs one view request on the UI thread and settles it there
  // (command: {"handled": bool}; the rest: null). Errors: "E_VIEW_NOT_FOUND"
  // (no such component or tag), "E_BAD_MESSAGE" (a tag in use),
  // "E_VIEW_FAILED" (a component's handler threw).
  void handle(BridgeRequest request, std::function<void(Result<Json>)> settle);

  // Destroys every view, as the bundle's destroy would, and waits for it.
  void destroy_all();

  UiThread& ui() { return ui_; }

 private:
  struct State;
  UiThread ui_;
  std::shared_ptr<State> state_;
};

}  // namespace vx::platform
