#pragma once
// The web engine the web views run on: the part of a WebView2-style core
// that they call, over a headless browser driven through its DevTools pipe.
//
// An Environment is one browser process per user-data folder (a second
// environment on a folder that is open with other arguments is refused, as
// the platform refuses it); a Core is one page of it. Environments and cores
// belong to the UI thread whose executor created them: every call is made
// there, and every completion and event handler runs there. The browser's
// pipe is read on the engine's own thread ("vx-webview-io").
//
// Bounds: the browser's start and every DevTools call have a time limit
// (EngineOptions); a hung browser answers kErrorTimeout instead of pinning a
// view. A browser ends with its last environment and core, and with the program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"
#include "platform/webview/devtools_message.h"
#include "platform/webview/engine_errors.h"

namespace vx::platform::webview {

struct EngineError {
  std::int32_t hresult = kEFail;
  std::string message;
};

template <typename T>
using EngineResult = Result<T, EngineError>;
using EngineStatus = Result<std::monostate, EngineError>;

template <typename T>
using Completion = std::function<void(EngineResult<T>)>;

struct EngineOptions {
  std::filesystem::path browser;  // empty: find_browser_program()
  std::chrono::milliseconds start_timeout{20000};
  std::chrono::milliseconds call_timeout{20000};
  // Where the browser's own log goes; empty: nowhere.
  std::filesystem::path browser_log;
};
// Process-wide; read when a browser starts or a call is made.
void set_engine_options(EngineOptions options);
EngineOptions engine_options();

// VANTORIX_BROWSER when set, else Debian's chromium binary.
std::filesystem::path find_browser_program();

// The browser's command-line arguments in an AdditionalBrowserArguments text:
// split at white space, double quotes group and are removed.
std::vector<std::string> split_browser_arguments(std::string_view text);

// Browser processes still running (tests check that views end theirs).
std::size_t running_browser_count();

// The UI thread an environment and its cores belong to: its executor (the
// engine's own coroutines run there) and a poster that refuses, instead of
// touching a dead thread, once the thread is gone; completions and events
// travel through the poster.
struct UiContext {
  boost::asio::any_io_executor executor;
  std::function<bool(std::function<void()>)> post;
};

class Core;
class BrowserProcess;

class Environment : public std::enable_shared_from_this<Environment> {
 public:
  // Starts (or joins) the browser for `user_data_folder`, created 0700 when
  // missing. Errors: kErrorInvalidState (the folder is open with other
  // arguments), kErrorFileNotFound (no browser program), kErrorTimeout, the
  // folder's system error.
  static void create(UiContext ui, std::filesystem::path user_data_folder,
                     std::string additional_browser_arguments, Completion<std::shared_ptr<Environment>> done);

  void create_core(Completion<std::shared_ptr<Core>> done);
  const std::filesystem::path& user_data_folder() const { return folder_; }
  const std::vector<std::string>& browser_arguments() const;

  Environment(UiContext ui, std::filesystem::path folder, std::shared_ptr<BrowserProcess> process);
  ~Environment();

 private:
  UiContext ui_;
  std::filesystem::path folder_;
  std::shared_ptr<BrowserProcess> process_;
};

// A request as the web views see it (navigation with a request, paused requests).
struct WebResourceRequest {
  std::string uri;
  std::string method = "GET";
  std::optional<std::string> body;  // bytes
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces a header of that name (case-insensitive) or adds it. Refused
  // (false, nothing set) for names that are not tokens and for names or
  // values holding CR, LF or NUL, which would split the request.
  bool set_header(std::string name, std::string value);
};

enum class WebResourceContext { kAll, kDocument };

struct WebResourceResponse {
  int status = 200;
  std::string reason = "OK";
  std::string headers;  // "Name: value" lines joined by CR LF
  std::string body;
};

// Arguments of one event; handlers run on the UI thread.
struct NavigationStartingArgs {
  std::uint64_t navigation_id = 0;
  std::string uri;
  bool is_redirected = false;
  bool cancel = false;  // set by the handler
};
struct NavigationCompletedArgs {
  std::uint64_t navigation_id = 0;
  bool is_success = false;
  int http_status_code = 0;
  WebErrorStatus web_error_status = WebErrorStatus::kUnknown;
};
struct WebMessageReceivedArgs {
  std::string source;
  std::string json;                  // the message as JSON text
  std::optional<std::string> text;   // when the page posted a string
};
struct NewWindowRequestedArgs {
  std::string uri;
  bool handled = false;
};
struct DownloadStartingArgs {
  std::string uri;
  bool cancel = true;
  bool handled = false;
};
struct WebResourceRequestedArgs {
  WebResourceRequest request;
  WebResourceContext context = WebResourceContext::kAll;
  std::optional<WebResourceResponse> response;  // set: answered without the network
};
struct WebResourceResponseReceivedArgs {
  std::string uri;
  int status = 0;
};

class Frame {
 public:
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  bool alive() const { return alive_; }
  std::uint64_t on_web_message_received(std::function<void(const WebMessageReceivedArgs&)> handler);
  std::uint64_t on_destroyed(std::function<void()> handler);
  void remove_handler(std::uint64_t token);

  explicit Frame(std::string id) : id_(std::move(id)) {}

 private:
  friend class Core;
  std::string id_;
  std::string name_;
  bool alive_ = true;
  std::uint64_t next_token_ = 0;
  std::map<std::uint64_t, std::function<void(const WebMessageReceivedArgs&)>> message_handlers_;
  std::map<std::uint64_t, std::function<void()>> destroyed_handlers_;
};

// Revocable registrations: tokens of Core::add_handler; 0 is never a token.
using HandlerToken = std::uint64_t;

class Core : public std::enable_shared_from_this<Core> {
 public:
  struct State;
  Core(UiContext ui, std::shared_ptr<BrowserProcess> process, std::shared_ptr<Environment> environment);
  ~Core();

  // Navigation and history.
  EngineStatus navigate(const std::string& uri);
  EngineStatus navigate_to_string(const std::string& html);
  EngineStatus navigate_with_web_resource_request(WebResourceRequest request);
  // These fail only on a closed page, as the platform's calls do.
  EngineStatus reload();
  EngineStatus stop();
  EngineStatus go_back();
  EngineStatus go_forward();
  bool can_go_back() const;
  bool can_go_forward() const;
  std::string source() const;
  std::string document_title() const;

  // Scripts and messages.
  void add_script_to_execute_on_document_created(const std::string& script, Completion<std::string> done);
  void execute_script(const std::string& script, Completion<std::string> done);
  void call_devtools_protocol_method(const std::string& method, const std::string& parameters_json,
                                     Completion<std::string> done);
  EngineStatus post_web_message_as_string(const std::string& text);

  // Resource interception. Filters match request addresses exactly, or with
  // '*' standing for any run of characters.
  void add_web_resource_requested_filter(const std::string& uri, WebResourceContext context);
  void remove_web_resource_requested_filter(const std::string& uri, WebResourceContext context);

  // The profile: cookies and cache. A cookie with a `domain` goes to that
  // host and every host below it, as a Domain attribute makes it; without
  // one it is a host-only cookie of `url`'s host, which no subdomain gets.
  // An empty `path` is "/".
  void add_or_update_cookie(const std::string& name, const std::string& value, const std::string& domain,
                            const std::string& path, const std::string& url, Completion<std::monostate> done);
  void delete_all_cookies();
  void clear_disk_cache(Completion<std::monostate> done);

  // The view side.
  void set_bounds(double width, double height, double scale);
  // The browser's own context menus (headless: kept, never shown).
  void set_are_default_context_menus_enabled(bool enabled) { context_menus_enabled_ = enabled; }
  bool are_default_context_menus_enabled() const { return context_menus_enabled_; }
  void focus();
  void close();
  bool closed() const;
  const std::shared_ptr<Environment>& environment() const { return environment_; }
  const std::string& target_id() const;

  // Events. Each returns a token for remove_handler.
  HandlerToken on_navigation_starting(std::function<void(NavigationStartingArgs&)> handler);
  HandlerToken on_navigation_completed(std::function<void(const NavigationCompletedArgs&)> handler);
  HandlerToken on_dom_content_loaded(std::function<void(std::uint64_t navigation_id)> handler);
  HandlerToken on_source_changed(std::function<void()> handler);
  HandlerToken on_document_title_changed(std::function<void()> handler);
  HandlerToken on_history_changed(std::function<void()> handler);
  HandlerToken on_web_message_received(std::function<void(const WebMessageReceivedArgs&)> handler);
  HandlerToken on_frame_created(std::function<void(const std::shared_ptr<Frame>&)> handler);
  HandlerToken on_frame_navigation_starting(std::function<void(NavigationStartingArgs&)> handler);
  HandlerToken on_frame_navigation_completed(std::function<void(const NavigationCompletedArgs&)> handler);
  HandlerToken on_web_resource_requested(std::function<void(WebResourceRequestedArgs&)> handler);
  HandlerToken on_web_resource_response_received(std::function<void(const WebResourceResponseReceivedArgs&)> handler);
  HandlerToken on_new_window_requested(std::function<void(NewWindowRequestedArgs&)> handler);
  HandlerToken on_download_starting(std::function<void(DownloadStartingArgs&)> handler);
  HandlerToken on_process_failed(std::function<void(ProcessFailedKind)> handler);
  void remove_handler(HandlerToken token);

  // Engine side: the core's first setup, run once before it is handed out.
  void start(Completion<std::shared_ptr<Core>> done);

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Environment> environment_;
  bool context_menus_enabled_ = true;
};

// An engine operation as an awaitable on the UI executor.
template <typename T, typename Start>
boost::asio::awaitable<EngineResult<T>> engine_await(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(EngineResult<T>)>(
      [start = std::move(start)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(Completion<T>([shared](EngineResult<T> result) mutable { std::move(*shared)(std::move(result)); }));
      },
      boost::asio::use_awaitable);
}

// The steps every view takes to get its browser, as awaitables.
inline boost::asio::awaitable<EngineResult<std::shared_ptr<Environment>>> open_environment(
    const UiContext& ui, const std::filesystem::path& folder, const std::string& arguments) {
  return engine_await<std::shared_ptr<Environment>>(
      [ui, folder, arguments](auto done) { Environment::create(ui, folder, arguments, std::move(done)); });
}

inline boost::asio::awaitable<EngineResult<std::shared_ptr<Core>>> open_core(const std::shared_ptr<Environment>& environment) {
  return engine_await<std::shared_ptr<Core>>([environment](auto done) { environment->create_core(std::move(done)); });
}

inline boost::asio::awaitable<EngineResult<std::string>> add_document_script(const std::shared_ptr<Core>& core,
                                                                             const std::string& script) {
  return engine_await<std::string>(
      [core, script](auto done) { core->add_script_to_execute_on_document_created(script, std::move(done)); });
}

}  // namespace vx::platform::webview
