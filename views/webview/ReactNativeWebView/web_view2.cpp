/*
 * Shows a web page in a native view and reports its navigation, messages and errors through an
 * event emitter. Props reach updateProps, and applySource starts a coroutine that brings up the
 * browser through startWebViewInitialization before it navigates; nothing navigates until Mount's
 * posted task has set island_connected_. resetWebView tears the browser down and raises
 * generation_, and work that resumes later compares the generation it began with, so results meant
 * for a closed browser are dropped. Process-wide hooks can replace the bundle folder, the link
 * launcher and the alert presenter.
 */
#include "views/webview/ReactNativeWebView/web_view2.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <iterator>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/desktop_lifecycle.h"
#include "platform/paths.h"
#include "platform/ui_thread.h"
#include "views/webview/profile_folders.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that the started
// browser inherits the environment.
extern char** environ;

namespace vx::views::webview::ReactNativeWebView {

namespace asio = boost::asio;
using platform::js_boolean;
using platform::js_string;
using platform::webview::Core;
using platform::webview::EngineResult;
using platform::webview::Environment;
using platform::webview::NavigationCompletedArgs;
using platform::webview::NavigationStartingArgs;
using platform::webview::NewWindowRequestedArgs;
using platform::webview::WebMessageReceivedArgs;
using platform::webview::WebResourceContext;
using platform::webview::WebResourceRequest;
using platform::webview::WebResourceRequestedArgs;
using platform::webview::WebResourceResponse;

// Gives each page a way to reach OnWebMessageReceived. window.alert turns into a JSON message of
// type "__alert", which is recognised there and shown as a dialog, so the page does not wait for
// an answer. A page's own postMessage still runs first with all its arguments, and its data is
// then mirrored to the host, as text if it was a string and as JSON otherwise.
const std::string kWebView2BridgeScript =
    "window.ReactNativeWebView = {postMessage: function (data) {window.chrome.webview.postMessage(String(data))}};\n"
    "              window.alert = function (msg) {window.chrome.webview.postMessage(JSON.stringify({type:'__alert',"
    "message:String(msg)}))};\n"
    "              const originalPostMessage = globalThis.postMessage;\n"
    "              globalThis.postMessage = function (data) { originalPostMessage.apply(globalThis, arguments); "
    "globalThis.ReactNativeWebView.postMessage(typeof data == 'string' ? data : JSON.stringify(data));};";

namespace {

constexpr std::string_view kLogTarget = "web_view2";
// "ms-appx-web:///Bundle/" addresses are shown from this origin, which never
// leaves the browser: its requests are answered from the Bundle folder.
constexpr std::string_view kPackagedPrefix = "ms-appx-web:///Bundle/";
// The closing slash matters to the starts_with checks: without it a longer host name that begins
// the same way would match too.
constexpr std::string_view kBundleOrigin = "http://bundle.localhost/";

// Replacements shared by all views of the process. An empty member means the built-in behaviour,
// and the mutex must be held for each read or write.
struct Hooks {
  std::mutex mutex;
  std::optional<std::filesystem::path> bundle_folder;
  std::function<bool(const std::string&)> launcher;
  std::function<void(const std::string&, std::function<void()>)> presenter;
};

Hooks& hooks() {
  // Built on first use, which C++ makes thread-safe, so a setter may run before other statics of
  // the program exist.
  static Hooks shared;
  return shared;
}

// The order is the folder that was set, then "Bundle" beside the program, then "Bundle" under the
// working directory. It is looked up for each request, so a change takes effect at once.
std::filesystem::path bundle_folder() {
  std::lock_guard lock(hooks().mutex);
  if (hooks().bundle_folder) return *hooks().bundle_folder;
  auto program = platform::program_dir();
  return program.ok() ? *program / "Bundle" : std::filesystem::path("Bundle");
}

// The system's browser, started and not waited for.
bool launch_with_xdg_open(const std::string& uri) {
  std::vector<std::string> texts{"xdg-open", uri};
  std::vector<char*> argv;
  // These pointers lead into the strings of `texts`, which must stay unchanged until the spawn
  // returns.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // No shell is involved, so the address stays one argument whatever characters it holds. True
  // means that the program was started, not that it opened the address.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Someone has to wait for the child or it would stay behind as a zombie; a detached thread does
  // so without holding up the caller.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

// How many alert dialogs of one view may be open at once: a page that loops
// on alert() cannot open windows without end.
constexpr int kOpenAlertLimit = 16;

std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"},           {".css", "text/css"},                 {".json", "application/json"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},               {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".svg", "image/svg+xml"},            {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},             {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"}};
  // The extension is matched as written, so ".PNG" finds nothing and is served as plain bytes.
  auto found = kTypes.find(file.extension().string());
  return found != kTypes.end() ? found->second : "application/octet-stream";
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign: "%41" becomes "A", while "%4" and
    // "%zz" are copied as they are. The text is decoded once only, so "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A file of the Bundle folder for an address of the bundle origin; nothing for
// an address that would leave the folder.
std::optional<std::filesystem::path> bundle_file(std::string_view address) {
  // The address must begin with the bundle origin, which onWebResourceRequested checks before it
  // calls serve_bundle.
  auto rest = address.substr(kBundleOrigin.size());
  // The query is cut off before decoding, so an escaped "?" or "#" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto relative = percent_decoded(rest);
  // This has to follow the decoding, since "%00" turns into a zero byte only there, and system
  // calls would end the file name at it.
  if (relative.find('\0') != std::string::npos) return std::nullopt;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  // A folder that cannot be resolved (a loop of links, say) serves nothing.
  std::error_code error;
  const auto root = std::filesystem::weakly_canonical(bundle_folder(), error);
  if (error) return std::nullopt;
  // Leading slashes are gone by now, because joining an absolute path would replace the root.
  // Resolving links as well as ".." means that a link inside the folder which points elsewhere is
  // judged by its target.
  auto file = std::filesystem::weakly_canonical(root / std::filesystem::path(relative).lexically_normal(), error);
  if (error) return std::nullopt;
  // Paths are compared element by element, not as text: with a root of /app/Bundle, the file
  // /app/Bundle2/x shares the characters but differs in its second element and is refused.
  auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end()) return std::nullopt;
  return file;
}

WebResourceResponse serve_bundle(std::string_view address) {
  auto file = bundle_file(address);
  // What cannot be read whole, whatever stands at the name, is not there.
  auto body = file ? read_file(*file) : Result<std::string>(make_error("not_found", "outside the bundle"));
  if (!body.ok()) return WebResourceResponse{404, "Not Found", "Content-Type: text/plain; charset=utf-8", "not found"};
  // With no-store the browser keeps no copy, so a changed file shows up at the next load.
  return WebResourceResponse{200, "OK", "Content-Type: " + content_type_of(*file) + "\r\nCache-Control: no-store",
                             std::move(body).value()};
}

// The request address the platform's URI parser gives; none when it refuses.
std::optional<std::string> absolute_uri(const std::string& text) {
  // A packaged address only has its prefix swapped and is not parsed, so Bundle/index.html becomes
  // index.html under the bundle origin. Other addresses come back in the parser's normalised form.
  if (text.starts_with(kPackagedPrefix)) return std::string(kBundleOrigin) + text.substr(kPackagedPrefix.size());
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

}  // namespace

bool launchable_address(const std::string& uri) {
  // Every other scheme names a handler of the system (view-source:, smb:,
  // an installed program's own) that a page must not be able to start.
  static constexpr std::string_view kLaunched[] = {"http", "https", "mailto"};
  auto parsed = parse_url(uri);
  // An address that does not parse is refused like one with an unlisted scheme.
  return parsed && std::find(std::begin(kLaunched), std::end(kLaunched), parsed->scheme) != std::end(kLaunched);
}

void set_bundle_folder(std::filesystem::path folder) {
  std::lock_guard lock(hooks().mutex);
  hooks().bundle_folder = std::move(folder);
}

// An empty function brings back xdg-open. The launcher returns whether it took the address, which
// decides if the new window counts as handled.
void set_uri_launcher(std::function<bool(const std::string&)> launcher) {
  std::lock_guard lock(hooks().mutex);
  hooks().launcher = std::move(launcher);
}

// The presenter gets the text and a callback that it must call once when the dialog closes. Until
// then the dialog counts towards its view's limit, and a second call would lower the count again.
void set_alert_presenter(std::function<void(const std::string&, std::function<void()>)> presenter) {
  std::lock_guard lock(hooks().mutex);
  hooks().presenter = std::move(presenter);
}

void WebView2Props::set_prop(std::string_view name, const Json& value) {
  if (name == "source") {
    // The source is kept as it came; applySource decides later what it means.
    source = value;
  } else if (name == "messagingEnabled") {
    messagingEnabled = js_boolean(value);
  } else if (name == "linkHandlingEnabled") {
    linkHandlingEnabled = js_boolean(value);
  } else if (name == "contextMenuEnabled") {
    contextMenuEnabled = js_boolean(value);
  } else if (name == "injectedJavaScript") {
    injectedJavaScript = js_string(value);
  } else if (name == "directProxyPort") {
    // A value that is not a number leaves the port as it was, which after a clone is the port of
    // the earlier props.
    if (value.is_number_integer()) {
      directProxyPort = platform::js_int32(value);
    } else if (value.is_number_float()) {
      double number = std::trunc(value.get<double>());
      // The range is checked before the cast because converting a double that does not fit is
      // undefined. NaN fails both comparisons and gives 0, and 8080.9 has already been cut to
      // 8080.
      directProxyPort = number >= -2147483648.0 && number <= 2147483647.0 ? static_cast<std::int32_t>(number) : 0;
    }
  }
}

// ---- trimming and cookies --------------------------------------------------

std::string trimWhitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// The separator is matched as a whole and empty pieces are kept, so "a;;b" split at ";" gives "a",
// "" and "b". There is always at least one piece, which parseCookieString relies on when it reads
// the first.
std::vector<std::string> splitTrimmed(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) return {trimWhitespace(text)};
  std::size_t start = 0;
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(trimWhitespace(text.substr(start, at - start)));
    start = at + separator.size();
  }
  pieces.push_back(trimWhitespace(text.substr(start)));
  return pieces;
}

// The first pair is stored under the fixed keys Name and Value, the others under their own names:
// "sid=7; Path=/; Secure" gives Name sid, Value 7, Path / and an empty Secure. Without "=" in the
// first segment there is no Value, and writeCookies skips such a cookie.
std::map<std::string, std::string> parseCookieString(std::string_view text) {
  std::map<std::string, std::string> attributes;
  auto segments = splitTrimmed(text, ";");
  auto first = splitTrimmed(segments[0], "=");
  attributes["Name"] = trimWhitespace(first[0]);
  if (first.size() > 1) attributes["Value"] = trimWhitespace(first[1]);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    auto parts = splitTrimmed(segments[i], "=");
    attributes[parts[0]] = parts.size() > 1 ? trimWhitespace(parts[1]) : std::string();
  }
  return attributes;
}

// ---- the component -----------------------------------------------------------

WebView2Component::~WebView2Component() { closeWebViewHost(); }

// Once the view is gone this returns an empty executor, which cannot run work.
asio::any_io_executor WebView2Component::ui_executor() const {
  auto view = component_view_.lock();
  return view ? view->ui_executor() : asio::any_io_executor();
}

// The component must already be owned by a shared_ptr, since weak_from_this gives nothing before
// that. The callbacks hold weak pointers because the view owns the component through user_data,
// and a strong one would keep both alive in a cycle.
void WebView2Component::Initialize(modules::View& view) {
  component_view_ = view.weak_from_this();
  island_ = true;
  std::weak_ptr<WebView2Component> weak = weak_from_this();
  view.on_layout_metrics_changed([weak](modules::View&, const modules::LayoutMetrics&, const modules::LayoutMetrics&) {
    if (auto self = weak.lock()) self->applyLayout();
  });
  view.on_mounted([weak](modules::View& mounted) {
    if (auto self = weak.lock()) self->Mount(mounted);
  });
  view.on_unmounted([weak](modules::View&) {
    if (auto self = weak.lock()) {
      // island_ stays set, so the component can connect again at the next mounting; only
      // closeWebViewHost clears it for good.
      self->island_connected_ = false;
      self->resetWebView();
    }
  });
  view.on_destroying([weak](modules::View&) {
    if (auto self = weak.lock()) self->closeWebViewHost();
  });
}

void WebView2Component::Mount(modules::View& view) {
  if (island_connected_) return;
  std::weak_ptr<WebView2Component> weak = weak_from_this();
  const auto generation = generation_;
  // The connection is made in a posted task, so everything is checked again when it runs. A reset
  // in between changes the generation and cancels it, and if two mountings post before either
  // runs, the second task finds the island connected and stops.
  view.post_to_ui([weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->island_connected_ || !self->island_) return;
    if (self->component_view_.expired()) return;
    self->island_connected_ = true;
    self->applySource();
  });
}

void WebView2Component::applyLayout() {
  auto view = component_view_.lock();
  if (!view) return;
  const auto& metrics = view->layout_metrics();
  // The scale is recorded even with no browser to resize; startWebViewInitialization calls this
  // once before the core exists and again when it does.
  visual_scale_ = metrics.point_scale_factor;
  if (island_connected_ && web_view_control_ && core_web_view_) {
    core_web_view_->set_bounds(metrics.width, metrics.height, metrics.point_scale_factor);
  }
}

void WebView2Component::updateProps(const std::shared_ptr<const WebView2Props>& props) {
  props_ = props;
  // Null props leave the settings of the previous update in force.
  if (!props_) return;
  messaging_enabled_ = props_->messagingEnabled;
  link_handling_enabled_ = props_->linkHandlingEnabled;
  injected_java_script_ = props_->injectedJavaScript;
  if (core_web_view_) core_web_view_->set_are_default_context_menus_enabled(props_->contextMenuEnabled);
  const auto wanted = props_->directProxyPort;
  // Anything outside 1 to 65535 means no proxy: 0, -1 and 70000 all give 0.
  const std::uint16_t port = wanted >= 1 && wanted <= 65535 ? static_cast<std::uint16_t>(wanted) : 0;
  if (port != direct_proxy_port_) {
    direct_proxy_port_ = port;
    // The proxy is an argument for opening the environment, so a running browser cannot switch. It
    // is closed, or its start abandoned, and must be opened again with the new port.
    if (web_view_control_ || initialising_) resetWebView();
  }
  // This comes after the reset so that the navigation starts a browser with the new port and does
  // not reach for the old one.
  applySource();
}

// True means that core_web_view_ is open for the current port. False means that the caller must
// not navigate: another start is under way, a failure was already reported, or a reset overtook
// this one.
asio::awaitable<bool> WebView2Component::startWebViewInitialization() {
  // Keeps the component alive while the coroutine is suspended, even if the view lets go of it.
  auto self = shared_from_this();
  if (initialised_ && direct_proxy_port_ == initialised_port_ && core_web_view_) co_return true;
  if (initialising_) co_return false;
  initialising_ = true;
  // The port is copied because updateProps may change the member while this waits; the copy is the
  // port the browser was really opened with.
  const std::uint16_t port = direct_proxy_port_;
  const std::int32_t start_generation = generation_;
  auto fail = [this, start_generation](const std::string& message) {
    // A failure of an abandoned start is not reported. Otherwise the reset runs first, which
    // raises the generation, so the waiting caller stops as well.
    if (generation_ != start_generation) return;
    resetWebView();
    emitLoadingError("WebView2 environment failed: " + message);
  };
  const std::string arguments = port != 0 ? direct_proxy_arguments(port) : std::string();
  const auto folder = direct_profile_folder(port);
  auto view = component_view_.lock();
  const platform::webview::UiContext ui{ui_executor(), view ? view->ui_dispatcher()
                                                            : std::function<bool(std::function<void()>)>(
                                                                  [](std::function<void()>) { return false; })};
  // The strong reference is given up before the first wait, or a slow start would keep a destroyed
  // view alive.
  view.reset();
  auto opening = platform::webview::open_environment(ui, folder, arguments);
  auto environment = co_await std::move(opening);
  if (!environment.ok()) {
    fail(environment.error().message);
    co_return false;
  }
  // initialising_ is left alone on such early returns: the reset that changed the generation has
  // cleared it, and a newer start may have set it again.
  if (generation_ != start_generation) co_return false;
  web_view_control_ = true;
  applyLayout();
  const auto environment_value = *environment;
  auto creating = platform::webview::open_core(environment_value);
  auto core = co_await std::move(creating);
  if (!core.ok()) {
    fail(core.error().message);
    co_return false;
  }
  const auto core_value = *core;
  // The new core is not yet in core_web_view_, so the reset could not close it and it has to be
  // closed here.
  if (generation_ != start_generation) {
    core_value->close();
    co_return false;
  }
  // The bridge script goes in before any navigation, so the first page already finds
  // ReactNativeWebView.
  auto adding = platform::webview::add_document_script(core_value, kWebView2BridgeScript);
  auto added = co_await std::move(adding);
  if (!added.ok()) {
    core_value->close();
    fail(added.error().message);
    co_return false;
  }
  bool ready = false;
  if (generation_ == start_generation) {
    // The core is published only now, with every step done and the generation still the same, so
    // other methods never see a half-prepared browser. The handlers are registered before the
    // caller can navigate and so miss no event.
    core_web_view_ = core_value;
    core_web_view_->set_are_default_context_menus_enabled(props_ ? props_->contextMenuEnabled : true);
    RegisterEvents();
    RegisterCoreEvents();
    applyLayout();
    initialised_port_ = port;
    initialised_ = true;
    ready = true;
    initialising_ = false;
  } else {
    core_value->close();
  }
  co_return ready;
}

// Brings the component back to the state before any browser was opened, and may also be called
// when there is none. The generation goes up first, which makes all waiting work stale, and the
// handlers are removed before the close so that closing does not call back into the component.
void WebView2Component::resetWebView() {
  generation_ += 1;
  if (core_web_view_) {
    for (auto token : browser_handlers_) core_web_view_->remove_handler(token);
    // The message handler has a token of its own because it is replaced at navigation starts,
    // while the others last as long as the core. Zero stands for none.
    if (message_token_ != 0) core_web_view_->remove_handler(message_token_);
  }
  browser_handlers_.clear();
  message_token_ = 0;
  if (core_web_view_) core_web_view_->close();
  core_web_view_.reset();
  web_view_control_ = false;
  html_content_.reset();
  html_base_url_.clear();
  initialised_ = false;
  loading_ = false;
  initialising_ = false;
}

void WebView2Component::closeWebViewHost() {
  island_connected_ = false;
  resetWebView();
  // With island_ cleared, a mounting task that is still queued does nothing.
  island_ = false;
}

// Without a connection or an object as source nothing happens; the task posted by Mount calls this
// again once connected. When a source has both "html" and "uri", the html wins.
void WebView2Component::applySource() {
  if (!island_connected_ || !props_ || !props_->source.is_object()) return;
  Json copy = props_->source;
  auto self = shared_from_this();
  if (copy.contains("html")) {
    std::string base = copy.contains("baseUrl") ? js_string(copy["baseUrl"]) : std::string();
    spawnNavigation(navigateToHtml(js_string(copy["html"]), std::move(base)), "WebView2 HTML navigation failed: ");
    return;
  }
  if (!copy.contains("uri")) return;
  std::string uri = js_string(copy["uri"]);
  if (uri.empty()) return;
  if (copy.contains("__packager_asset") && js_boolean(copy["__packager_asset"]) && uri.size() > 6 &&
      uri.starts_with("file://")) {
    copy["uri"] = std::string(kPackagedPrefix) + uri.substr(7);
  }
  spawnNavigation(navigateWithRequest(std::move(copy)), "WebView2 request navigation failed: ");
}

// Catches what escapes from a navigation coroutine. The generation is noted before the start, so a
// fault in a navigation that a reset has overtaken neither closes the newer browser nor reports an
// error.
void WebView2Component::spawnNavigation(asio::awaitable<void> navigation, std::string prefix) {
  std::weak_ptr<WebView2Component> weak = weak_from_this();
  const std::int32_t started = generation_;
  platform::spawn_reporting(ui_executor(), std::move(navigation),
                            [weak, started, prefix = std::move(prefix)](const std::string& reason) {
                              auto self = weak.lock();
                              if (!self || self->generation_ != started) return;
                              // The browser's state is unknown after the fault: start afresh.
                              self->resetWebView();
                              self->emitLoadingError(prefix + reason);
                            });
}

// Shows HTML in one of two ways. Without a base address the text goes straight to the browser;
// with one, the browser is sent to that address and onWebResourceRequested answers the document
// request with the stored text, so the page gets that origin without its server being asked for
// the document. The parameters are taken by value because the coroutine outlives the call that
// made it.
asio::awaitable<void> WebView2Component::navigateToHtml(std::string html, std::string base) {
  auto self = shared_from_this();
  const std::int32_t start_generation = generation_;
  auto starting = startWebViewInitialization();
  bool ready = co_await std::move(starting);
  if (!ready || generation_ != start_generation) co_return;
  auto core = core_web_view_;
  // The filter of the previous page has to go while its address is still known.
  if (!html_base_url_.empty()) core->remove_web_resource_requested_filter(html_base_url_, WebResourceContext::kDocument);
  html_content_.reset();
  html_base_url_.clear();
  // An empty source keeps the headers of an earlier request from being added to this page's
  // requests.
  request_source_ = Json::object();
  if (base.empty()) {
    auto shown = core->navigate_to_string(html);
    if (!shown.ok()) emitLoadingError("WebView2 HTML navigation failed: " + shown.error().message);
    co_return;
  }
  auto parsed = parse_url(base);
  if (!parsed) {
    emitLoadingError("WebView2 HTML navigation failed: the base address is not a valid URI");
    co_return;
  }
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    emitLoadingError("HTML baseUrl must use HTTP or HTTPS");
    co_return;
  }
  html_content_ = std::move(html);
  // The normalised form is stored because onWebResourceRequested compares it with the browser's
  // own address character by character. Text, address and filter must all be in place before the
  // navigation, which may ask for the document at once.
  html_base_url_ = parsed->href();
  core->add_web_resource_requested_filter(html_base_url_, WebResourceContext::kDocument);
  auto shown = core->navigate(html_base_url_);
  if (!shown.ok()) emitLoadingError("WebView2 HTML navigation failed: " + shown.error().message);
}

asio::awaitable<void> WebView2Component::navigateWithRequest(Json source) {
  auto self = shared_from_this();
  const std::int32_t start_generation = generation_;
  // The source is kept beyond this call, since onWebResourceRequested uses it to decorate the
  // request when the browser sends it.
  request_source_ = std::move(source);
  auto starting = startWebViewInitialization();
  bool ready = co_await std::move(starting);
  // Nothing is reported here: the start has already reported a failure, and an overtaken
  // navigation should stay silent.
  if (!ready || generation_ != start_generation) co_return;
  if (!core_web_view_) {
    emitLoadingError("CoreWebView2 is unavailable");
    co_return;
  }
  // A request the platform refuses is reported like a failed HTML navigation.
  auto address = absolute_uri(js_string(request_source_["uri"]));
  if (!address) {
    emitLoadingError("WebView2 request navigation failed: the address is not a valid URI");
    co_return;
  }
  WebResourceRequest request;
  request.uri = *address;
  request.method = request_source_.contains("method") ? js_string(request_source_["method"]) : "GET";
  if (address->starts_with(kBundleOrigin)) {
    // The wildcard covers scripts, styles and images too; the bundle origin has no server, so each
    // of its requests must be answered here.
    core_web_view_->add_web_resource_requested_filter(std::string(kBundleOrigin) + "*", WebResourceContext::kAll);
  }
  core_web_view_->add_web_resource_requested_filter(*address, WebResourceContext::kAll);
  decorateRequest(request_source_, request);
  auto navigated = core_web_view_->navigate_with_web_resource_request(std::move(request));
  if (!navigated.ok()) emitLoadingError("WebView2 request navigation failed: " + navigated.error().message);
}

// Fills in the method, body and headers, both for the first navigation and for an intercepted
// request to the same address. A body is sent only when the method is exactly "POST".
void WebView2Component::decorateRequest(const Json& source, WebResourceRequest& request) {
  request.method = source.contains("method") ? js_string(source["method"]) : "GET";
  if (request.method == "POST" && source.contains("body")) request.body = js_string(source["body"]);
  auto headers = source.find("headers");
  if (headers == source.end() || !headers->is_object()) return;
  // Names in ascending byte order, as the platform's object hands them out.
  std::map<std::string, const Json*> ordered;
  // The map holds pointers into `source`, so it must not outlive this call.
  for (const auto& [name, value] : headers->items()) ordered[name] = &value;
  for (const auto& [name, value] : ordered) {
    if (value->is_null()) continue;
    // Cookies are written to the browser's store and not sent as a header, so later requests of
    // the page carry them as well.
    if (name == "Cookie") {
      // A cookie without a Domain attribute belongs to the host of the address it comes with.
      auto address = source.contains("uri") ? absolute_uri(js_string(source["uri"])) : std::nullopt;
      writeCookies(js_string(*value), address.value_or(std::string()));
      continue;
    }
    if (!request.set_header(name, js_string(*value))) {
      log::warn(kLogTarget, "a header that could split the request was not sent", {{"name", name}});
    }
  }
}

void WebView2Component::writeCookies(const std::string& list, const std::string& address) {
  if (!core_web_view_) return;
  // Cookies are separated by ";," while a lone ";" separates the attributes within one: "a=1;
  // Path=/;, b=2" holds two cookies. The empty piece after a trailing ";," has no Value and is
  // skipped.
  for (const auto& piece : splitTrimmed(list, ";,")) {
    auto attributes = parseCookieString(trimWhitespace(piece));
    if (!attributes.contains("Name") || !attributes.contains("Value")) continue;
    auto domain = attributes.contains("Domain") ? attributes["Domain"] : std::string();
    auto path = attributes.contains("Path") ? attributes["Path"] : std::string();
    // The answer may come after the loop has moved on, so the callback owns a copy of the name;
    // the cookie's value is kept out of the log.
    core_web_view_->add_or_update_cookie(attributes["Name"], attributes["Value"], domain, path, address,
                                         [name = attributes["Name"]](EngineResult<std::monostate> written) {
                                           if (!written.ok()) {
                                             log::warn(kLogTarget, "the cookie store refused a cookie",
                                                       {{"name", name}, {"reason", written.error().message}});
                                           }
                                         });
  }
}

// The order decides who answers: stored HTML first, then the bundle. In the last case only the
// request is changed and no response is set, so it goes on to the network.
void WebView2Component::onWebResourceRequested(WebResourceRequestedArgs& args) {
  const auto& uri = args.request.uri;
  if (html_content_ && uri == html_base_url_) {
    args.response = WebResourceResponse{200, "OK", "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store",
                                        *html_content_};
    return;
  }
  if (uri.starts_with(kBundleOrigin)) {
    args.response = serve_bundle(uri);
    return;
  }
  if (!request_source_.empty() && request_source_.contains("uri") && uri == js_string(request_source_["uri"])) {
    decorateRequest(request_source_, args.request);
  }
}

// "target" is present only while the view lives and "url" only while a browser is open, so a
// receiver must cope without either.
Json WebView2Component::navigationPayload() const {
  Json payload{{"canGoBack", core_web_view_ ? core_web_view_->can_go_back() : false},
               {"canGoForward", core_web_view_ ? core_web_view_->can_go_forward() : false},
               {"loading", loading_}};
  if (auto view = component_view_.lock()) payload["target"] = static_cast<std::int32_t>(view->tag());
  if (core_web_view_) payload["url"] = core_web_view_->source();
  return payload;
}

void WebView2Component::emitNavigationEvent(std::string_view name) {
  if (!event_emitter_) return;
  event_emitter_->dispatch_event(name, navigationPayload());
}

void WebView2Component::emitLoadingError(const std::string& description) {
  if (!event_emitter_) return;
  Json payload{{"description", description}, {"code", 0}};
  // After a reset there is no core, so an error reported then carries no address.
  if (core_web_view_) payload["url"] = core_web_view_->source();
  event_emitter_->dispatch_event("topLoadingError", std::move(payload));
}

void WebView2Component::RegisterEvents() {
  std::weak_ptr<WebView2Component> weak = weak_from_this();
  browser_handlers_.push_back(core_web_view_->on_navigation_starting([weak](NavigationStartingArgs&) {
    auto self = weak.lock();
    if (!self) return;
    // Set before the event is sent, because navigationPayload reads it; for the same reason it is
    // cleared before topLoadingFinish.
    self->loading_ = true;
    self->emitNavigationEvent("topLoadingStart");
    // The flag is read as a navigation starts, so turning messaging on takes effect with the next
    // one.
    if (!self->messaging_enabled_ || !self->core_web_view_) return;
    // The old handler is removed first, or each message would arrive once for every navigation so
    // far.
    if (self->message_token_ != 0) self->core_web_view_->remove_handler(self->message_token_);
    self->message_token_ = self->core_web_view_->on_web_message_received([weak](const WebMessageReceivedArgs& args) {
      auto live = weak.lock();
      if (!live || !args.text) return;  // not a string: ignored
      live->OnWebMessageReceived(*args.text);
    });
  }));
  browser_handlers_.push_back(core_web_view_->on_navigation_completed([weak](const NavigationCompletedArgs& args) {
    auto self = weak.lock();
    if (!self) return;
    if (!args.is_success) {
      // A failed navigation sends topLoadingError and then topLoadingFinish as well, so a receiver
      // waiting for the end always gets it.
      self->emitLoadingError("WebView2 navigation failed: " + std::to_string(static_cast<std::int32_t>(args.web_error_status)));
    }
    self->loading_ = false;
    self->emitNavigationEvent("topLoadingFinish");
  }));
}

void WebView2Component::RegisterCoreEvents() {
  if (!core_web_view_) return;
  std::weak_ptr<WebView2Component> weak = weak_from_this();
  auto& core = *core_web_view_;
  browser_handlers_.push_back(core.on_web_resource_requested([weak](WebResourceRequestedArgs& args) {
    if (auto self = weak.lock()) self->onWebResourceRequested(args);
  }));
  browser_handlers_.push_back(core.on_dom_content_loaded([weak](std::uint64_t) {
    auto self = weak.lock();
    if (!self) return;
    self->emitNavigationEvent("topDOMContentLoaded");
    // The script is read when the page is ready, so it is the one from the latest props, and it
    // runs again for each page. Its result is ignored.
    if (!self->injected_java_script_.empty() && self->core_web_view_) {
      self->core_web_view_->execute_script(self->injected_java_script_, [](EngineResult<std::string>) {});
    }
  }));
  browser_handlers_.push_back(core.on_frame_navigation_starting([weak](NavigationStartingArgs&) {
    if (auto self = weak.lock()) self->emitNavigationEvent("topFrameNavigationStart");
  }));
  browser_handlers_.push_back(core.on_frame_navigation_completed([weak](const NavigationCompletedArgs&) {
    if (auto self = weak.lock()) self->emitNavigationEvent("topFrameNavigationFinish");
  }));
  browser_handlers_.push_back(core.on_source_changed([weak] {
    if (auto self = weak.lock()) self->emitNavigationEvent("topSourceChanged");
  }));
  browser_handlers_.push_back(core.on_new_window_requested([weak](NewWindowRequestedArgs& args) {
    if (auto self = weak.lock()) self->OnNewWindowRequested(args);
  }));
}

void WebView2Component::OnNewWindowRequested(NewWindowRequestedArgs& args) {
  // With link handling on, the application alone decides: it gets the address in an event and
  // nothing is launched, whatever the scheme.
  if (link_handling_enabled_) {
    if (event_emitter_) event_emitter_->dispatch_event("topOpenWindow", Json{{"targetUrl", args.uri}});
    args.handled = true;
    return;
  }
  if (!launchable_address(args.uri)) {
    log::info(kLogTarget, "a new window's address is not handed to the system", {{"scheme", args.uri.substr(0, args.uri.find(':'))}});
    return;
  }
  std::function<bool(const std::string&)> launcher;
  {
    std::lock_guard lock(hooks().mutex);
    // The function is copied under the lock and called outside it, since a launcher that called
    // one of the setters would otherwise lock the same mutex twice.
    launcher = hooks().launcher;
  }
  bool launched = launcher ? launcher(args.uri) : launch_with_xdg_open(args.uri);
  if (launched) args.handled = true;
}

void WebView2Component::OnWebMessageReceived(const std::string& text) {
  auto read = json::parse_json_document(text);
  // Text that is not JSON becomes null here, fails the object test and goes out unchanged as
  // topMessage, as does any object that is not an alert.
  const Json object = read.ok() ? std::move(read).value() : Json();
  if (object.is_object()) {
    auto type = object.find("type");
    if (type != object.end() && type->is_string() && type->get_ref<const std::string&>() == "__alert") {
      // Each alert gets its dialog, up to a bound of dialogs open at once; a
      // message that is not a string shows as empty text.
      if (open_alerts_ >= kOpenAlertLimit) {
        log::warn(kLogTarget, "an alert came while the most dialogs were open; dropped");
        return;
      }
      auto message = object.find("message");
      std::string shown = message != object.end() && message->is_string() ? message->get<std::string>() : std::string();
      std::function<void(const std::string&, std::function<void()>)> presenter;
      {
        std::lock_guard lock(hooks().mutex);
        presenter = hooks().presenter;
      }
      // Counted before the presenter runs, because it may call `closed` before it returns.
      ++open_alerts_;
      std::weak_ptr<WebView2Component> weak = weak_from_this();
      auto view = component_view_.lock();
      auto dispatcher = view ? view->ui_dispatcher() : std::function<bool(std::function<void()>)>();
      auto closed = [weak, dispatcher] {
        auto reopen = [weak] {
          if (auto self = weak.lock()) --self->open_alerts_;
        };
        // The count belongs to the UI thread, so a dialog closed elsewhere sends the change there.
        // If there is no dispatcher or it refuses, the change is made on the spot, so that the
        // place is not lost.
        if (!dispatcher || !dispatcher(reopen)) reopen();
      };
      if (presenter) {
        presenter(shown, closed);
      } else {
        platform::show_message_box("", shown);
        closed();
      }
      return;
    }
  }
  if (event_emitter_) event_emitter_->dispatch_event("topMessage", Json{{"data", text}});
}

// Returns whether the command was recognised, not whether it worked: false means no browser is
// open or the name is not in the list. A command that lacks its argument does nothing and still
// counts as handled.
bool WebView2Component::handleCommand(std::string_view command, const Json& arguments) {
  if (!core_web_view_) return false;
  static constexpr std::string_view kCommands[] = {"goForward",    "goBack",     "reload",  "stopLoading", "injectJavaScript",
                                                   "requestFocus", "clearCache", "loadUrl", "postMessage"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) return false;
  const bool has_argument = arguments.is_array() && !arguments.empty();
  const std::string argument = has_argument ? js_string(arguments[0]) : std::string();
  auto& core = *core_web_view_;
  // A call the browser refuses (a page that has closed itself) is logged; the command stays handled.
  auto logged = [&command](const platform::webview::EngineStatus& status) {
    if (!status.ok()) log::warn(kLogTarget, "command failed", {{"command", std::string(command)}, {"reason", status.error().message}});
  };
  if (command == "goForward") {
    // With no page to go forward to, the command is quietly done and nothing is logged.
    if (core.can_go_forward()) logged(core.go_forward());
  } else if (command == "goBack") {
    if (core.can_go_back()) logged(core.go_back());
  } else if (command == "reload") {
    logged(core.reload());
  } else if (command == "stopLoading") {
    logged(core.stop());
  } else if (command == "injectJavaScript") {
    if (has_argument) core.execute_script(argument, [](EngineResult<std::string>) {});
  } else if (command == "requestFocus") {
    core.focus();
  } else if (command == "clearCache") {
    core.delete_all_cookies();
  } else if (command == "loadUrl") {
    if (has_argument) {
      // The address goes to the browser as given; unlike a source it does not pass through
      // absolute_uri, so a packaged address is not rewritten.
      logged(core.navigate(argument));
    }
  } else if (command == "postMessage") {
    if (has_argument) (void)core.post_web_message_as_string(argument);
  }
  return true;
}

void RegisterWebView2NativeComponent(modules::PackageBuilder& builder) {
  modules::ViewComponentHandlers handlers;
  // Gives null for a view whose initialize has not run, which is why each handler checks the
  // result. The cast itself is unchecked and relies on initialize having stored this type.
  auto component_of = [](modules::View& view) { return std::static_pointer_cast<WebView2Component>(view.user_data); };
  handlers.create_props = [](const modules::ViewProps* clone) -> std::shared_ptr<modules::ViewProps> {
    auto created = std::make_shared<WebView2Props>();
    // Copying the earlier props first means that an update need only set what changed.
    if (clone != nullptr) *created = static_cast<const WebView2Props&>(*clone);
    return created;
  };
  handlers.update_props = [component_of](modules::View& view, const std::shared_ptr<modules::ViewProps>& props,
                                         const std::shared_ptr<modules::ViewProps>&) {
    if (auto component = component_of(view)) component->updateProps(std::static_pointer_cast<const WebView2Props>(props));
  };
  handlers.update_event_emitter = [component_of](modules::View& view, std::shared_ptr<modules::ViewEventEmitter> emitter) {
    if (auto component = component_of(view)) component->set_event_emitter(std::move(emitter));
  };
  handlers.custom_command = [component_of](modules::View& view, std::string_view command, const Json& arguments) {
    auto component = component_of(view);
    return component != nullptr && component->handleCommand(command, arguments);
  };
  handlers.initialize = [](modules::View& view) {
    auto component = std::make_shared<WebView2Component>();
    // The shared_ptr exists before Initialize because that needs weak_from_this. Storing it in
    // user_data afterwards gives the view ownership, and without that the component would end with
    // this function.
    component->Initialize(view);
    view.user_data = component;
  };
  // The names must agree with those in WebView2Props::set_prop, which ignores a name it does not
  // know.
  builder.add_view_component(modules::ViewComponent{"WebView2",
                                                    {{"source", "object"},
                                                     {"messagingEnabled", "boolean"},
                                                     {"linkHandlingEnabled", "boolean"},
                                                     {"contextMenuEnabled", "boolean"},
                                                     {"injectedJavaScript", "string"},
                                                     {"directProxyPort", "number"}},
                                                    std::move(handlers)});
}

}  // namespace vx::views::webview::ReactNativeWebView
