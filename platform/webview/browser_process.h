#pragma once
// One browser process driven over its DevTools pipe (internal to the engine).
// Everything here runs on the engine's io thread; the public members post
// there and call their completions there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/webview/devtools_message.h"
#include "platform/webview/webview.h"

namespace vx::platform::webview {

// The engine's io thread and its context (started on first use, kept for the
// process: browsers die with it through their parent-death signal).
boost::asio::io_context& engine_io();

// Kills every browser still running and removes its temporary folder, which
// a browser that dies with the program leaves behind; the program's exit
// calls it. Any thread.
void end_running_browsers();

using EventHandler = std::function<void(const std::string& session, const std::string& method, const DevToolsJson& params)>;

class BrowserProcess : public std::enable_shared_from_this<BrowserProcess> {
 public:
  // Starts or joins the browser of `folder` (io thread only).
  static void open(const std::filesystem::path& folder, std::vector<std::string> arguments,
                   std::function<void(EngineResult<std::shared_ptr<BrowserProcess>>)> done);

  // Any thread. `done` runs on the io thread.
  void call(std::string session, std::string method, DevToolsJson params,
            std::function<void(EngineResult<DevToolsJson>)> done);
  // Any thread: events of `session` ("" for the browser's own) reach `handler`
  // on the io thread until it is removed. The synthetic event
  // "Engine.browserExited" tells every listener that the process ended.
  std::uint64_t listen(std::string session, EventHandler handler);
  void unlisten(std::uint64_t token);

  // Users keep the browser running; the last release closes it.
  void acquire();
  void release();

  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::filesystem::path& folder() const { return folder_; }

  struct Impl;
  BrowserProcess(std::filesystem::path folder, std::vector<std::string> arguments);
  ~BrowserProcess();

 private:
  std::filesystem::path folder_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::platform::webview
