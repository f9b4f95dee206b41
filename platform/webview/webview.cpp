/*
 * Drives a browser page over the DevTools protocol and presents it as an embedded web view with
 * events for navigation, messages, resources, downloads and crashes. An environment holds one use
 * of a browser process and creates cores; a core creates a target, attaches a session and
 * configures it step by step before it is handed out. Answers and events are posted to the UI
 * thread, where the shared state updates its maps of frames, contexts and navigations and then
 * fires handlers. Paused document requests and messages from the document script are the two ways
 * a page's navigation start is raised. Work that can finish late holds the state weakly and does
 * nothing once the core is gone.
 */
#include "platform/webview/webview.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/crypto.h"
#include "common/exception_text.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/webview/browser_process.h"

namespace vx::platform::webview {

namespace asio = boost::asio;

namespace {

// The binding the document script posts through, and the function the engine
// calls to hand a page a message.
constexpr std::string_view kBinding = "__vxWebViewPost";

// Runs first in every document: the page's chrome.webview (postMessage and
// "message" events) and the hold of navigations to addresses that never reach
// the network, which the engine raises as navigation starts of its own and
// performs only when nobody cancels them.
const std::string kDocumentScript = R"JS((() => {
  const post = globalThis.__vxWebViewPost;
  if (typeof post !== 'function') return;
  try { delete globalThis.__vxWebViewPost; } catch (e) {}
  const webview = new EventTarget();
  webview.postMessage = function postMessage(message) {
    if (typeof message === 'string') { post(JSON.stringify({s: message})); return; }
    const json = JSON.stringify(message);
    if (json === undefined) throw new TypeError('postMessage: the message cannot be serialised');
    post(JSON.stringify({j: json}));
  };
  if (!globalThis.chrome) globalThis.chrome = {};
  Object.defineProperty(globalThis.chrome, 'webview', {value: webview, configurable: false, writable: false});
  Object.defineProperty(globalThis, '__vxWebViewDeliver', {
    value: (data) => webview.dispatchEvent(new MessageEvent('message', {data})),
    configurable: false, writable: false, enumerable: false});
  if (window === window.top) {
    let last;
    const report = () => {
      const title = document.title;
      if (title !== last) { last = title; post(JSON.stringify({title})); }
    };
    new MutationObserver(report).observe(document, {subtree: true, childList: true, characterData: true});
    document.addEventListener('DOMContentLoaded', report);
  }
  if (globalThis.navigation && typeof globalThis.navigation.addEventListener === 'function') {
    globalThis.navigation.addEventListener('navigate', (event) => {
      const url = event.destination && event.destination.url;
      if (!url || !event.cancelable || event.hashChange || event.downloadRequest !== null) return;
      if (/^https?:/i.test(url)) return;
      event.preventDefault();
      post(JSON.stringify({nav: url}));
    });
  }
})();)JS";

EngineError engine_error(std::int32_t code, std::string message) { return EngineError{code, std::move(message)}; }

bool is_network_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Asks for a scheme that starts with a letter and goes on with letters, digits, '+', '-' or '.',
// so "data:x" passes while ":x" and "1a:x" fail. Control characters are refused in the whole
// address, and only network addresses are looked at further.
bool valid_uri(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // Network addresses must parse as the browser would parse them.
  if (is_network_scheme(uri)) {
    // A network address that parses but has no host, or an empty one, is refused as well.
    auto parsed = parse_url(uri);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
  }
  return true;
}

// '*' in a filter stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // star is the place of the last '*' met and mark the text position up to which its run reaches.
  // On a mismatch the run grows by one character and matching resumes just after the star. With
  // "a*c" and "abcc", the star first takes "b", "c" then matches too early, so the run grows to
  // "bc" and the last "c" ends the match.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may stand for nothing, but another character left in the pattern means the text
  // ran out too soon: "ab" does not match "a".
  return p == pattern.size();
}

// A Fetch URL pattern that matches only this address ('*', '?' and '\' escaped).
std::string fetch_pattern(std::string_view uri) {
  std::string pattern;
  for (char c : uri) {
    if (c == '*' || c == '?' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

// These are the characters HTTP allows in a header name. Spaces, colons and line breaks fall
// outside, so a name cannot carry its own separator.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A list of callbacks for one event, kept by token and so called in the order of their tokens. The
// caller supplies the token, which lets several lists share one counter.
template <typename... Args>
class Handlers {
 public:
  HandlerToken add(HandlerToken token, std::function<void(Args...)> handler) {
    handlers_.emplace(token, std::move(handler));
    return token;
  }
  bool remove(HandlerToken token) { return handlers_.erase(token) > 0; }
  template <typename... Given>
  void fire(Given&&... args) {
    // A handler may add or remove handlers while the event is being fired. Going through a copy
    // keeps the loop valid; the lookup before the call skips a handler that an earlier one has
    // just removed, and a handler added meanwhile waits for the next event.
    auto copy = handlers_;
    for (auto& [token, handler] : copy) {
      // The arguments are passed on as they are and not forwarded, so one handler cannot move them
      // away from the next. Handlers given a mutable argument object share it, and a cancel set by
      // one is seen by those after it.
      if (handlers_.contains(token)) handler(args...);
    }
  }
  bool empty() const { return handlers_.empty(); }

 private:
  std::map<HandlerToken, std::function<void(Args...)>> handlers_;
};

}  // namespace

// Splits at white space outside double quotes and drops the quotes themselves: --a="x y" --b gives
// "--a=x y" and "--b". There is no escape character, and a quote left open runs to the end of the
// text.
std::vector<std::string> split_browser_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  // any records that an argument has begun, even if it is still empty. A bare "" therefore yields
  // an empty argument, while a run of several spaces yields none.
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (any) arguments.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (any) arguments.push_back(current);
  return arguments;
}

// Returns false and leaves the headers as they were when the name or the value is not acceptable.
bool WebResourceRequest::set_header(std::string name, std::string value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
  // Line breaks and NUL would end the header early. The explicit length of 3 is needed because the
  // NUL would otherwise cut the search set short.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  auto key = lower(name);
  // Names are compared without regard to case, and a match keeps its old spelling and position:
  // setting "content-type" over "Content-Type" changes only the value.
  for (auto& [existing, existing_value] : headers) {
    if (lower(existing) == key) {
      existing_value = std::move(value);
      return true;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return true;
}

// Both kinds of handler draw on the same counter, so within a frame a token belongs to one handler
// only.
std::uint64_t Frame::on_web_message_received(std::function<void(const WebMessageReceivedArgs&)> handler) {
  message_handlers_.emplace(++next_token_, std::move(handler));
  return next_token_;
}
std::uint64_t Frame::on_destroyed(std::function<void()> handler) {
  destroyed_handlers_.emplace(++next_token_, std::move(handler));
  return next_token_;
}
// The token is in one of the two maps at most, so erasing from both is enough; an unknown token
// changes nothing.
void Frame::remove_handler(std::uint64_t token) {
  message_handlers_.erase(token);
  destroyed_handlers_.erase(token);
}

// ---------------------------------------------------------------------------
// Environment

namespace {

// One use of a browser not yet held by an environment, given back if it
// never is.
struct UseClaim {
  explicit UseClaim(std::shared_ptr<BrowserProcess> claimed) : process(std::move(claimed)) {}
  // A copy would give the same use back twice.
  UseClaim(const UseClaim&) = delete;
  UseClaim& operator=(const UseClaim&) = delete;
  // A null process means that the open failed or that an environment has taken the use over; there
  // is nothing to give back then.
  ~UseClaim() {
    if (process) process->release();
  }
  std::shared_ptr<BrowserProcess> process;
};

}  // namespace

Environment::Environment(UiContext ui, std::filesystem::path folder, std::shared_ptr<BrowserProcess> process)
    : ui_(std::move(ui)), folder_(std::move(folder)), process_(std::move(process)) {}

// Gives back the use that create handed over. process_ must not be null here, which holds because
// create builds an environment only from a successful open.
Environment::~Environment() { process_->release(); }

const std::vector<std::string>& Environment::browser_arguments() const { return process_->arguments(); }

void Environment::create(UiContext ui, std::filesystem::path user_data_folder,
                         std::string additional_browser_arguments, Completion<std::shared_ptr<Environment>> done) {
  // weakly_canonical accepts a folder that does not exist yet and resolves links and dots, so
  // different spellings of one folder give the same path. If that fails, the path is used as it
  // was given.
  std::error_code error;
  auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(user_data_folder, error), error);
  if (error) folder = user_data_folder;
  auto arguments = split_browser_arguments(additional_browser_arguments);
  // The browser is opened on the engine's executor, away from the caller; the outcome, success or
  // error, is posted back through ui.
  asio::post(engine_io(), [ui, folder, arguments = std::move(arguments), done = std::move(done)]() mutable {
    BrowserProcess::open(folder, std::move(arguments),
                         [ui, folder, done = std::move(done)](EngineResult<std::shared_ptr<BrowserProcess>> opened) {
                           // The browser counts this open as a user from here on. The
                           // environment takes that use over; a task its UI thread never
                           // runs (the thread ended first) gives it back, or the browser
                           // would outlive every view.
                           auto claim = std::make_shared<UseClaim>(opened.ok() ? opened.value() : nullptr);
                           ui.post([ui, folder, done, opened = std::move(opened), claim]() mutable {
                             if (!opened.ok()) return done(opened.error());
                             auto environment = std::make_shared<Environment>(ui, folder, std::move(opened).value());
                             // The environment owns the use by now, so the claim is emptied to
                             // keep its destructor from releasing it too. Done in this order, an
                             // environment that fails to construct still leaves the use with the
                             // claim.
                             claim->process.reset();
                             done(std::move(environment));
                           });
                         });
  });
}

// The core gets a use of its own, which its destructor gives back. It also holds the environment,
// which must itself be owned by a shared_ptr for shared_from_this to work.
void Environment::create_core(Completion<std::shared_ptr<Core>> done) {
  process_->acquire();
  auto core = std::make_shared<Core>(ui_, process_, shared_from_this());
  core->start(std::move(done));
}

// ---------------------------------------------------------------------------
// Core

struct Core::State : std::enable_shared_from_this<Core::State> {
  UiContext ui;
  std::shared_ptr<BrowserProcess> process;
  std::string target_id;
  std::string session_id;
  std::string main_frame_id;
  // Set by close() or when the page's own session detaches, and not cleared again. After that,
  // events are ignored and calls answer with an invalid state error.
  bool closed = false;
  // Lets the browser's exit be raised once, however many listeners report it.
  bool browser_gone = false;
  // Listeners of the browser's own events and of the page session, dropped by the core's
  // destructor.
  std::vector<std::uint64_t> listen_tokens;

  // The main frame's committed address including its fragment, kept to tell a real change from a
  // reload.
  std::string source = "about:blank";
  std::string title;
  // Position in history_entries, which holds the browser's entry ids. Both are replaced together
  // by refresh_history, so the index fits the list it came with.
  int history_index = 0;
  std::vector<std::int64_t> history_entries;

  // Frames of the page: parent of every known frame, the direct children of
  // the main frame as Frame objects, each frame's address.
  std::map<std::string, std::string> frame_parents;
  // Frames deeper than the direct children appear in frame_parents but have no object here.
  std::map<std::string, std::shared_ptr<Frame>> frames;
  std::map<std::string, std::string> frame_urls;
  // (session, execution context) -> frame of that default context.
  std::map<std::pair<std::string, std::int64_t>, std::string> contexts;
  // Sessions of iframe targets only. A document script added later is sent to these too.
  std::set<std::string> child_sessions;
  // Listeners of the sessions of out-of-process frames, dropped when they detach.
  std::map<std::string, std::uint64_t> child_listeners;

  // id is the number given to handlers, or 0 for a child frame load that was not announced. status
  // stays 0 until the document's response arrives, and completed keeps a navigation from being
  // reported as finished twice.
  struct Navigation {
    std::uint64_t id = 0;
    bool top = true;
    int status = 0;
    bool completed = false;
  };
  // By loader (network) id.
  std::map<std::string, Navigation> navigations;
  std::uint64_t next_navigation = 0;

  struct Filter {
    std::string uri;
    WebResourceContext context;
  };
  std::vector<Filter> filters;
  // Method, headers and body for a coming main frame request to the same address. It is used once
  // and then cleared.
  std::optional<WebResourceRequest> request_override;
  // Kept so that iframe sessions attached later receive the same scripts.
  std::vector<std::string> document_scripts;

  // Number of cookie writes still waiting for an answer; the queued functions run when it falls to
  // zero.
  int cookie_writes = 0;
  std::vector<std::function<void()>> after_cookie_writes;

  // One counter serves the events of the core, so a token is found in one list only and
  // remove_handler needs no hint about which.
  HandlerToken next_token = 0;
  Handlers<NavigationStartingArgs&> navigation_starting, frame_navigation_starting;
  Handlers<const NavigationCompletedArgs&> navigation_completed, frame_navigation_completed;
  Handlers<std::uint64_t> dom_content_loaded;
  Handlers<> source_changed, document_title_changed, history_changed;
  Handlers<const WebMessageReceivedArgs&> web_message_received;
  Handlers<const std::shared_ptr<Frame>&> frame_created;
  Handlers<WebResourceRequestedArgs&> web_resource_requested;
  Handlers<const WebResourceResponseReceivedArgs&> web_resource_response_received;
  Handlers<NewWindowRequestedArgs&> new_window_requested;
  Handlers<DownloadStartingArgs&> download_starting;
  Handlers<ProcessFailedKind> process_failed;

  // A DevTools call on a session whose completion runs on the UI thread.
  void call(const std::string& session, std::string method, DevToolsJson params = DevToolsJson::object(),
            std::function<void(EngineResult<DevToolsJson>)> done = nullptr) {
    // The error is posted and not called at once, so done does not run inside this call, just as
    // with a real answer. Closing a target is still let through on a closed view.
    if (closed && method != "Target.closeTarget") {
      if (done) ui.post([done] { done(engine_error(kErrorInvalidState, "the web view is closed")); });
      return;
    }
    // The callback captures the post function and not the state, so it stays valid if the state is
    // gone before the answer comes. Callers that need the state in done hold it weakly.
    process->call(session, std::move(method), std::move(params),
                  [post = ui.post, done = std::move(done)](EngineResult<DevToolsJson> answer) {
                    if (!done) return;
                    post([done, answer = std::move(answer)]() mutable { done(std::move(answer)); });
                  });
  }
  void page(std::string method, DevToolsJson params = DevToolsJson::object(),
            std::function<void(EngineResult<DevToolsJson>)> done = nullptr) {
    call(session_id, std::move(method), std::move(params), std::move(done));
  }

  // A page call whose only failure is a closed page; an empty method calls nothing.
  EngineStatus page_command(std::string method, DevToolsJson params = DevToolsJson::object()) {
    if (closed) return engine_error(kErrorInvalidState, "the web view is closed");
    // The status says only that the command was sent; what the browser answers to it is not
    // reported.
    if (!method.empty()) page(std::move(method), std::move(params));
    return std::monostate{};
  }

  // Runs next at once when no write is open. Otherwise it waits for the count to reach zero, which
  // includes writes begun after next was queued.
  void when_cookies_written(std::function<void()> next) {
    if (cookie_writes == 0) return next();
    after_cookie_writes.push_back(std::move(next));
  }
  void cookie_written() {
    if (--cookie_writes > 0) return;
    // The queue is moved out first because a waiting function may queue another one, which would
    // disturb the loop. clear() puts the moved-from vector back into a known empty state.
    auto waiting = std::move(after_cookie_writes);
    after_cookie_writes.clear();
    for (auto& next : waiting) next();
  }

  void refresh_history() {
    // Reads index and entries in one answer and then raises the history event, without comparing
    // them with the old values. A failed read leaves the earlier history in place.
    page("Page.getNavigationHistory", DevToolsJson::object(), [weak = weak_from_this()](EngineResult<DevToolsJson> answer) {
      auto self = weak.lock();
      if (!self || !answer.ok()) return;
      self->history_index = answer->value("currentIndex", 0);
      self->history_entries.clear();
      if (auto entries = answer->find("entries"); entries != answer->end() && entries->is_array()) {
        for (const auto& entry : *entries) self->history_entries.push_back(entry.value("id", std::int64_t{0}));
      }
      self->history_changed.fire();
    });
  }

  bool is_direct_child(const std::string& frame) const {
    auto parent = frame_parents.find(frame);
    return parent != frame_parents.end() && parent->second == main_frame_id;
  }
  // The main frame has no entry in frame_parents and is therefore tested by itself.
  bool owns_frame(const std::string& frame) const { return frame == main_frame_id || frame_parents.contains(frame); }

  // Starts a record under the loader id with a fresh navigation number. An older record under the
  // same loader is replaced.
  std::uint64_t begin_navigation(const std::string& loader, bool top) {
    auto id = ++next_navigation;
    navigations[loader] = Navigation{id, top, 0, false};
    return id;
  }

  // Reports the end of a navigation, with id and status taken from its record. Without a record, a
  // main frame load is ignored, while a child frame's is still reported with the default id and
  // status.
  void complete(const std::string& loader, bool success, WebErrorStatus status, const std::string& frame) {
    auto found = navigations.find(loader);
    NavigationCompletedArgs args;
    bool top = frame == main_frame_id;
    if (found != navigations.end()) {
      // A load and a failure can both arrive for one loader; the first one decides.
      if (found->second.completed) return;
      found->second.completed = true;
      args.navigation_id = found->second.id;
      args.http_status_code = found->second.status;
      top = found->second.top;
    } else if (top) {
      return;  // not a navigation this core announced
    }
    // The values needed from the record have been copied by now, because the clean-up further down
    // may erase this very record.
    args.is_success = success;
    args.web_error_status = success ? WebErrorStatus::kUnknown : status;
    // Finished navigations are forgotten, so a long-lived page holds a bounded record.
    if (navigations.size() > 64) std::erase_if(navigations, [](const auto& entry) { return entry.second.completed; });
    if (top) {
      // The commit's own history read may have run before the entry was in
      // the browser's list; a second read after the load settles it.
      if (success) refresh_history();
      navigation_completed.fire(args);
    } else {
      frame_navigation_completed.fire(args);
    }
  }

  // Navigates a frame to an address that the network never sees, once the
  // navigation start was raised and not cancelled.
  void navigate_frame(const std::string& frame, const std::string& uri, std::uint64_t id, bool top) {
    // The browser picks the loader id, and it is known only from the answer. Storing it under the
    // number already announced lets the later load event finish the same navigation. An answer
    // without a loader id, as for a move within the same document, leaves no record.
    DevToolsJson params{{"url", uri}};
    if (!frame.empty()) params["frameId"] = frame;
    page("Page.navigate", params, [weak = weak_from_this(), id, top](EngineResult<DevToolsJson> answer) {
      auto self = weak.lock();
      if (!self || !answer.ok()) return;
      auto loader = answer->value("loaderId", std::string());
      if (!loader.empty()) self->navigations[loader] = Navigation{id, top, 0, false};
    });
  }

  void on_request_paused(const DevToolsJson& params);
  void on_binding(const std::string& session, const DevToolsJson& params);
  void on_event(const std::string& session, const std::string& method, const DevToolsJson& params);
  void setup_child_session(const std::string& session, const std::string& type);
  void apply_fetch_patterns();
};

void Core::State::apply_fetch_patterns() {
  // The full list is sent on every change. The Document pattern is in it even without filters,
  // because the navigation events for network addresses are raised from paused document requests.
  DevToolsJson patterns = DevToolsJson::array();
  patterns.push_back(DevToolsJson{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  for (const auto& filter : filters) {
    DevToolsJson pattern{{"urlPattern", fetch_pattern(filter.uri)}, {"requestStage", "Request"}};
    // A filter with a star is sent as it stands, so a '?' in it matches any one character in the
    // browser. More requests than meant may be paused; on_request_paused checks again with
    // wildcard_match, where '?' stands for itself.
    if (filter.uri.find('*') != std::string::npos) pattern["urlPattern"] = filter.uri;
    // Without a resource type the pattern pauses matching requests of every type.
    if (filter.context == WebResourceContext::kDocument) pattern["resourceType"] = "Document";
    patterns.push_back(std::move(pattern));
  }
  page("Fetch.enable", DevToolsJson{{"patterns", patterns}});
}

// Takes a paused request through three stages: navigation start for documents, the first matching
// resource filter, then the answer. The request stays held in the browser until it is failed,
// fulfilled or continued.
void Core::State::on_request_paused(const DevToolsJson& params) {
  const auto request_id = params.value("requestId", std::string());
  const DevToolsJson request = params.value("request", DevToolsJson::object());
  // The protocol gives the fragment separately. It is joined on here so that handlers and the
  // comparison with request_override see the whole address.
  const auto url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  const auto frame = params.value("frameId", std::string());
  const bool document = params.value("resourceType", std::string()) == "Document";
  // For a document this id is also the loader id under which the load and failure events arrive.
  // Redirects keep it, which is how they are recognised below.
  const auto network_id = params.value("networkId", request_id);

  WebResourceRequest current;
  current.uri = url;
  current.method = request.value("method", std::string("GET"));
  if (auto headers = request.find("headers"); headers != request.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) current.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // The entries hold the body in base64 pieces that can carry any bytes, so they are preferred to
  // the plain postData text. With neither present the body stays unset, which is not the same as
  // empty.
  if (auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
    std::string body;
    for (const auto& entry : *entries) {
      auto bytes = base64_decode(entry.value("bytes", std::string()));
      if (bytes.ok()) body += std::string(bytes->begin(), bytes->end());
    }
    current.body = body;
  } else if (auto data = request.find("postData"); data != request.end() && data->is_string()) {
    current.body = data->get<std::string>();
  }
  bool changed = false;

  if (document) {
    const bool top = frame == main_frame_id;
    auto known = navigations.find(network_id);
    // A redirect pauses again under the same network id. If /a was announced as navigation 7 and
    // redirects to /b, the second pause finds the record and is raised as number 7 with
    // is_redirected set.
    const bool redirected = known != navigations.end();
    NavigationStartingArgs args;
    args.navigation_id = redirected ? known->second.id : begin_navigation(network_id, top);
    args.uri = url;
    args.is_redirected = redirected;
    if (top && request_override && request_override->uri == url) {
      // Taking the override out as it is applied keeps a later visit to the same address from
      // sending it again. changed must be set, or the request would go on with the browser's own
      // method and headers.
      auto override = std::exchange(request_override, std::nullopt);
      current.method = override->method;
      current.body = override->body;
      for (auto& [name, value] : override->headers) current.set_header(name, value);
      changed = true;
    }
    (top ? navigation_starting : frame_navigation_starting).fire(args);
    // Failing the request is its answer, so nothing below may run for it. The load failure that
    // the browser then reports is what completes the navigation.
    if (args.cancel) {
      page("Fetch.failRequest", DevToolsJson{{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
  }

  std::optional<WebResourceResponse> response;
  // Only the first matching filter raises the event, so a request covered by several filters
  // reaches the handlers once.
  for (const auto& filter : filters) {
    if (filter.context == WebResourceContext::kDocument && !document) continue;
    if (!wildcard_match(filter.uri, url)) continue;
    WebResourceRequestedArgs args;
    args.request = current;
    args.context = document ? WebResourceContext::kDocument : WebResourceContext::kAll;
    web_resource_requested.fire(args);
    response = std::move(args.response);
    // The handlers work on a copy, and comparing it with current shows whether they edited it. An
    // untouched request is later continued without any overrides.
    if (args.request.method != current.method || args.request.body != current.body ||
        args.request.headers != current.headers) {
      current = std::move(args.request);
      changed = true;
    }
    break;
  }

  // Handlers may have started cookie writes, and the request is held back until those are
  // answered. The lambda may run long after this function has returned, so it carries copies of
  // what it needs.
  when_cookies_written([weak = weak_from_this(), request_id, current, changed, response] {
    auto self = weak.lock();
    if (!self) return;
    if (response) {
      DevToolsJson headers = DevToolsJson::array();
      std::string_view text = response->headers;
      // Splits the header text at CRLF, with or without one at the end: "A: 1\r\nB:2" gives A with
      // "1" and B with "2". Lines without a colon are skipped, and spaces before the value are
      // dropped.
      while (!text.empty()) {
        auto end = text.find("\r\n");
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        headers.push_back(DevToolsJson{{"name", std::string(line.substr(0, colon))}, {"value", std::string(value)}});
      }
      DevToolsJson fulfil{{"requestId", request_id},
                          {"responseCode", response->status},
                          {"responseHeaders", headers},
                          {"body", base64_encode(response->body)}};
      // With no phrase given, the browser uses the standard one for the status code.
      if (!response->reason.empty()) fulfil["responsePhrase"] = response->reason;
      self->page("Fetch.fulfillRequest", fulfil);
      return;
    }
    DevToolsJson proceed{{"requestId", request_id}};
    // Fields left out of Fetch.continueRequest keep the browser's own values, so they are sent
    // only for a changed request.
    if (changed) {
      proceed["method"] = current.method;
      // An unset body is not sent, which leaves the original body of the request in place.
      if (current.body) proceed["postData"] = base64_encode(*current.body);
      DevToolsJson headers = DevToolsJson::array();
      for (const auto& [name, value] : current.headers) headers.push_back(DevToolsJson{{"name", name}, {"value", value}});
      proceed["headers"] = headers;
    }
    self->page("Fetch.continueRequest", proceed);
  });
}

// Handles what the document script posts: a title, a held navigation, or a message as text or
// JSON. Payloads of another shape are dropped.
void Core::State::on_binding(const std::string& session, const DevToolsJson& params) {
  if (params.value("name", std::string()) != kBinding) return;
  // The frame is derived from the execution context the browser names and not from the payload, so
  // a page cannot speak for another frame. Calls from contexts that are not recorded are ignored.
  auto context = contexts.find({session, params.value("executionContextId", std::int64_t{0})});
  if (context == contexts.end()) return;
  const auto frame = context->second;
  auto read = read_devtools_json(params.value("payload", std::string()));
  if (!read.ok() || !read->is_object()) return;
  const DevToolsJson payload = std::move(read).value();
  if (auto now = payload.find("title"); now != payload.end() && now->is_string()) {
    // Only the main frame's title counts, and a repeated report raises no second event.
    if (frame != main_frame_id || *now == title) return;
    title = now->get<std::string>();
    document_title_changed.fire();
    return;
  }
  // The script has already stopped this navigation in the page. It takes place only if
  // navigate_frame starts it again, which happens unless a handler cancels.
  if (auto nav = payload.find("nav"); nav != payload.end() && nav->is_string()) {
    const bool top = frame == main_frame_id;
    NavigationStartingArgs args;
    args.navigation_id = ++next_navigation;
    args.uri = nav->get<std::string>();
    (top ? navigation_starting : frame_navigation_starting).fire(args);
    if (!args.cancel) navigate_frame(frame, args.uri, args.navigation_id, top);
    return;
  }
  WebMessageReceivedArgs message;
  // The sender's address is the last one committed for its frame, or empty when none is known.
  message.source = frame_urls.count(frame) ? frame_urls[frame] : std::string();
  // postMessage("hi") arrives as {"s":"hi"} and gives the text hi and the JSON "hi" with its
  // quotes. postMessage({a:1}) arrives as {"j":"{\"a\":1}"} and gives only the JSON, with text
  // left unset.
  if (auto text = payload.find("s"); text != payload.end() && text->is_string()) {
    message.text = text->get<std::string>();
    // The replace mode puts a substitute character in place of invalid UTF-8, where the default
    // mode would throw.
    message.json = DevToolsJson(*message.text).dump(-1, ' ', false, DevToolsJson::error_handler_t::replace);
  } else if (auto json = payload.find("j"); json != payload.end() && json->is_string()) {
    message.json = json->get<std::string>();
  } else {
    return;
  }
  if (frame == main_frame_id) {
    web_message_received.fire(message);
    return;
  }
  auto child = frames.find(frame);
  if (child == frames.end()) return;  // deeper frames are not subscribed
  // The local pointer keeps the frame alive if a handler causes its removal. The handlers are
  // copied and looked up again for the same reason as in Handlers::fire.
  auto target = child->second;
  auto handlers = target->message_handlers_;
  for (auto& [token, handler] : handlers) {
    if (target->message_handlers_.contains(token)) handler(message);
  }
}

// Prepares a newly attached child target and then lets it run. Targets other than iframes get no
// script or binding and are only released.
void Core::State::setup_child_session(const std::string& session, const std::string& type) {
  if (type == "iframe") {
    child_sessions.insert(session);
    // These calls must go out before the target is released below; otherwise its first document
    // could run without the binding and the document scripts.
    call(session, "Runtime.addBinding", DevToolsJson{{"name", kBinding}});
    call(session, "Page.enable");
    call(session, "Page.setLifecycleEventsEnabled", DevToolsJson{{"enabled", true}});
    call(session, "Network.enable");
    call(session, "Runtime.enable");
    call(session, "Page.addScriptToEvaluateOnNewDocument", DevToolsJson{{"source", kDocumentScript}});
    for (const auto& script : document_scripts) {
      call(session, "Page.addScriptToEvaluateOnNewDocument", DevToolsJson{{"source", script}});
    }
  }
  // Auto-attach is set to hold new targets at their start, so targets of every type need this call
  // or they would stay stopped.
  call(session, "Runtime.runIfWaitingForDebugger");
}

// Receives events on the UI thread. An empty session means the browser's own events; the others
// come from the page or from one of its child targets.
void Core::State::on_event(const std::string& session, const std::string& method, const DevToolsJson& params) {
  if (closed) return;
  if (method == "Engine.browserExited") {
    if (browser_gone) return;
    browser_gone = true;
    process_failed.fire(ProcessFailedKind::kBrowserProcessExited);
    return;
  }
  if (session.empty()) {
    // The browser's own events: popups and downloads of this page.
    if (method == "Target.detachedFromTarget") {
      // This page's own session ended: its target was closed.
      if (!session_id.empty() && params.value("sessionId", std::string()) == session_id) closed = true;
    } else if (method == "Target.targetCreated") {
      const auto info = params.value("targetInfo", DevToolsJson::object());
      // Headless: a window the page opens is never shown; it is closed.
      const auto opener = info.value("openerId", std::string());
      if (!opener.empty() && opener == target_id && info.value("type", std::string()) == "page") {
        call("", "Target.closeTarget", DevToolsJson{{"targetId", info.value("targetId", std::string())}});
      }
    } else if (method == "Browser.downloadWillBegin") {
      // The browser's events are not limited to this page, so the frame id decides whether the
      // download belongs here.
      if (!owns_frame(params.value("frameId", std::string()))) return;
      DownloadStartingArgs args;
      args.uri = params.value("url", std::string());
      download_starting.fire(args);
      // The download is cancelled after the handlers have run, whatever they did; they receive its
      // address.
      call("", "Browser.cancelDownload", DevToolsJson{{"guid", params.value("guid", std::string())}});
    }
    return;
  }
  if (method == "Runtime.bindingCalled") return on_binding(session, params);
  if (method == "Runtime.executionContextCreated") {
    const auto context = params.value("context", DevToolsJson::object());
    const auto aux = context.value("auxData", DevToolsJson::object());
    // Only a frame's default context is recorded. Calls from isolated contexts therefore find no
    // frame in on_binding.
    if (aux.value("isDefault", false)) {
      // Context ids can repeat between sessions, so the session is part of the key.
      contexts[{session, context.value("id", std::int64_t{0})}] = aux.value("frameId", std::string());
    }
    return;
  }
  if (method == "Runtime.executionContextDestroyed") {
    contexts.erase({session, params.value("executionContextId", std::int64_t{0})});
    return;
  }
  if (method == "Runtime.executionContextsCleared") {
    // Only the contexts of the reporting session are gone; those of other sessions stay.
    std::erase_if(contexts, [&](const auto& entry) { return entry.first.first == session; });
    return;
  }
  if (method == "Fetch.requestPaused") return on_request_paused(params);
  if (method == "Target.attachedToTarget") {
    const auto info = params.value("targetInfo", DevToolsJson::object());
    const auto child = params.value("sessionId", std::string());
    // Listening begins before the child is set up and released, so its first events are not
    // missed. They come back through this same function under the child's session id.
    auto token = process->listen(child, [weak = weak_from_this(), post = ui.post](const std::string& s, const std::string& m,
                                                                                 const DevToolsJson& p) {
      post([weak, s, m, p] {
        if (auto self = weak.lock()) self->on_event(s, m, p);
      });
    });
    child_listeners[child] = token;
    setup_child_session(child, info.value("type", std::string()));
    return;
  }
  if (method == "Target.detachedFromTarget") {
    const auto child = params.value("sessionId", std::string());
    if (auto found = child_listeners.find(child); found != child_listeners.end()) {
      // Dropping the listener here keeps a long-lived page from gathering listeners for iframes
      // that have left.
      process->unlisten(found->second);
      child_listeners.erase(found);
    }
    child_sessions.erase(child);
    std::erase_if(contexts, [&](const auto& entry) { return entry.first.first == child; });
    return;
  }
  if (method == "Page.frameAttached") {
    const auto frame = params.value("frameId", std::string());
    const auto parent = params.value("parentFrameId", std::string());
    // A frame can be reported again, and a second Frame object would cut off the handlers
    // registered on the first.
    if (frame_parents.contains(frame)) return;
    frame_parents[frame] = parent;
    if (parent == main_frame_id) {
      auto created = std::make_shared<Frame>(frame);
      // The frame is stored before the event, so messages from it find the object that the
      // handlers subscribe to.
      frames[frame] = created;
      frame_created.fire(created);
    }
    return;
  }
  if (method == "Page.frameDetached") {
    // A swap moves the frame to another process and does not end it. Its records and its Frame
    // object have to survive.
    if (params.value("reason", std::string()) == "swap") return;
    const auto frame = params.value("frameId", std::string());
    frame_parents.erase(frame);
    frame_urls.erase(frame);
    auto found = frames.find(frame);
    if (found == frames.end()) return;
    auto gone = found->second;
    // The frame is out of the map and marked as not alive before the handlers run, so they see it
    // as already gone. The local pointer keeps the object itself until they are done.
    frames.erase(found);
    gone->alive_ = false;
    auto handlers = gone->destroyed_handlers_;
    for (auto& [token, handler] : handlers) {
      if (gone->destroyed_handlers_.contains(token)) handler();
    }
    return;
  }
  if (method == "Page.frameNavigated") {
    const auto frame = params.value("frame", DevToolsJson::object());
    const auto id = frame.value("id", std::string());
    const auto url = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
    frame_urls[id] = url;
    // A frame with a parent updates only its parent and name; the source and history below belong
    // to the main frame.
    if (auto parent = frame.find("parentId"); parent != frame.end() && parent->is_string()) {
      frame_parents[id] = parent->get<std::string>();
      if (auto found = frames.find(id); found != frames.end()) found->second->name_ = frame.value("name", std::string());
      return;
    }
    if (id != main_frame_id) return;
    // Reloading the same address raises no source event, but the history is read again either way.
    if (url != source) {
      source = url;
      source_changed.fire();
    }
    refresh_history();
    return;
  }
  // Covers moves without a new document, such as a fragment change or pushState. No load follows,
  // so source and history are updated here.
  if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) != main_frame_id) return;
    auto url = params.value("url", std::string());
    frame_urls[main_frame_id] = url;
    if (url != source) {
      source = url;
      source_changed.fire();
    }
    refresh_history();
    return;
  }
  if (method == "Page.lifecycleEvent") {
    const auto frame = params.value("frameId", std::string());
    const auto loader = params.value("loaderId", std::string());
    const auto name = params.value("name", std::string());
    if (name == "DOMContentLoaded" && frame == main_frame_id) {
      auto found = navigations.find(loader);
      // Number 0 tells the handlers that the document belongs to no recorded navigation.
      dom_content_loaded.fire(found != navigations.end() ? found->second.id : 0);
    } else if (name == "load") {
      if (frame == main_frame_id || frame_parents.contains(frame)) {
        // A child frame can load without a paused request, as about:blank does. A record with
        // number 0 lets complete report it once and ignore a repeated load event.
        if (frame != main_frame_id && !navigations.contains(loader)) {
          navigations[loader] = Navigation{0, false, 0, false};
        }
        complete(loader, true, WebErrorStatus::kUnknown, frame);
      }
    }
    return;
  }
  if (method == "Network.responseReceived") {
    const auto response = params.value("response", DevToolsJson::object());
    WebResourceResponseReceivedArgs args;
    args.uri = response.value("url", std::string());
    args.status = response.value("status", 0);
    if (params.value("type", std::string()) == "Document") {
      // A document's request id equals its loader id, so the status can be put on the record from
      // which complete later reads it.
      if (auto found = navigations.find(params.value("requestId", std::string())); found != navigations.end()) {
        found->second.status = args.status;
      }
    }
    web_resource_response_received.fire(args);
    return;
  }
  if (method == "Network.loadingFailed") {
    if (params.value("type", std::string()) != "Document") return;
    const auto loader = params.value("requestId", std::string());
    auto found = navigations.find(loader);
    if (found == navigations.end()) return;
    // A cancelled load gets its own status; other failures are translated from the browser's error
    // text.
    auto status = params.value("canceled", false) ? WebErrorStatus::kOperationCanceled
                                                  : web_error_status_from_net_error(params.value("errorText", std::string()));
    // complete takes top from the record it finds, so the frame name matters little here; "child"
    // merely has to differ from the main frame's id.
    complete(loader, false, status, found->second.top ? main_frame_id : std::string("child"));
    return;
  }
  if (method == "Page.windowOpen") {
    NewWindowRequestedArgs args;
    args.uri = params.value("url", std::string());
    new_window_requested.fire(args);
    return;
  }
  if (method == "Inspector.targetCrashed") {
    process_failed.fire(ProcessFailedKind::kRenderProcessExited);
    return;
  }

}

// Takes over a use of the process that the caller has already acquired; nothing is acquired here.
Core::Core(UiContext ui, std::shared_ptr<BrowserProcess> process, std::shared_ptr<Environment> environment)
    : state_(std::make_shared<State>()), environment_(std::move(environment)) {
  state_->ui = std::move(ui);
  state_->process = std::move(process);
}

// Closing the target and dropping the listeners need the process, so its use is released last.
// Events already posted find their weak pointer expired once the state is gone.
Core::~Core() {
  close();
  for (auto token : state_->listen_tokens) state_->process->unlisten(token);
  for (const auto& [session, token] : state_->child_listeners) state_->process->unlisten(token);
  state_->process->release();
}

namespace {

// Turns a callback call into something a coroutine can await. The state is held by reference, so
// the coroutine has to keep it alive until the answer.
asio::awaitable<EngineResult<DevToolsJson>> call_on(Core::State& state, const std::string& session,
                                                    const std::string& method, const DevToolsJson& params) {
  return engine_await<DevToolsJson>([&state, session, method, params](Completion<DevToolsJson> finished) {
    state.call(session, method, params, std::move(finished));
  });
}

// Events are posted to the UI thread with copies of their data, and the weak pointer lets the
// listener outlive the state.
std::uint64_t listen_on(Core::State& state, const std::string& session) {
  return state.process->listen(session, [weak = std::weak_ptr<Core::State>(state.shared_from_this()), post = state.ui.post](
                                            const std::string& s, const std::string& m, const DevToolsJson& p) {
    post([weak, s, m, p] {
      if (auto live = weak.lock()) live->on_event(s, m, p);
    });
  });
}

// self and shared keep the core and its state alive across the waits. When a step fails, done gets
// the error and the coroutine lets go of the core, whose destructor closes whatever had been
// opened.
asio::awaitable<void> start_core(std::shared_ptr<Core> self, std::shared_ptr<Core::State> shared,
                                 Completion<std::shared_ptr<Core>> done) {
  auto& state = *shared;
  const std::string browser;
  // The browser's events are listened to before the target exists, so that none about it are
  // missed.
  state.listen_tokens.push_back(listen_on(state, browser));
  // g++ 12 cannot keep literal temporaries across co_await: every argument is named.
  const std::string create_method = "Target.createTarget";
  const DevToolsJson create_params{{"url", "about:blank"}};
  auto created = co_await call_on(state, browser, create_method, create_params);
  if (!created.ok()) {
    done(created.error());
    co_return;
  }
  // Stored at once, because from here on a failing step relies on close() finding the id to end
  // the target.
  state.target_id = created->value("targetId", std::string());
  const std::string attach_method = "Target.attachToTarget";
  const DevToolsJson attach_params{{"targetId", state.target_id}, {"flatten", true}};
  auto attached = co_await call_on(state, browser, attach_method, attach_params);
  if (!attached.ok()) {
    done(attached.error());
    co_return;
  }
  state.session_id = attached->value("sessionId", std::string());
  // The enabling calls below start the flow of events, so the listener has to be in place first.
  state.listen_tokens.push_back(listen_on(state, state.session_id));
  // The steps are sent one at a time, and the first failure ends the start. waitForDebuggerOnStart
  // holds child targets until setup_child_session has prepared them.
  std::vector<std::pair<std::string, DevToolsJson>> setup;
  setup.emplace_back("Runtime.addBinding", DevToolsJson{{"name", kBinding}});
  setup.emplace_back("Page.enable", DevToolsJson::object());
  setup.emplace_back("Page.setLifecycleEventsEnabled", DevToolsJson{{"enabled", true}});
  setup.emplace_back("Network.enable", DevToolsJson::object());
  setup.emplace_back("Runtime.enable", DevToolsJson::object());
  setup.emplace_back("Page.addScriptToEvaluateOnNewDocument", DevToolsJson{{"source", kDocumentScript}});
  setup.emplace_back("Target.setAutoAttach",
                     DevToolsJson{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  for (const auto& step : setup) {
    auto answer = co_await call_on(state, state.session_id, step.first, step.second);
    if (!answer.ok()) {
      done(answer.error());
      co_return;
    }
  }
  const std::string tree_method = "Page.getFrameTree";
  const DevToolsJson no_params = DevToolsJson::object();
  auto tree = co_await call_on(state, state.session_id, tree_method, no_params);
  if (!tree.ok()) {
    done(tree.error());
    co_return;
  }
  // The id must be known before the core is handed out, since event handling compares frames with
  // it to tell the main frame from its children.
  state.main_frame_id =
      tree->value("frameTree", DevToolsJson::object()).value("frame", DevToolsJson::object()).value("id", std::string());
  // Sent before done is called, so it goes out on the session ahead of the caller's first
  // navigation.
  state.apply_fetch_patterns();
  done(std::move(self));
}

}  // namespace

void Core::start(Completion<std::shared_ptr<Core>> done) {
  // A fault inside the start answers the caller too, which would otherwise
  // wait for the core for ever.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The coroutine and the fault handler share this wrapper, and the first answer wins. If done
  // itself throws after an answer, the fault is logged but the caller is not answered again.
  Completion<std::shared_ptr<Core>> once = [done = std::move(done), answered](EngineResult<std::shared_ptr<Core>> result) {
    if (!answered->exchange(true)) done(std::move(result));
  };
  asio::co_spawn(state_->ui.executor, start_core(shared_from_this(), state_, once), [once](std::exception_ptr fault) {
    if (!fault) return;
    const std::string reason = exception_text(fault, "an exception that is not a standard one");
    log::error("webview", "the web view's start failed", {{"reason", reason}});
    once(engine_error(kEFail, "the web view could not be started: " + reason));
  });
}

EngineStatus Core::navigate(const std::string& uri) {
  auto& state = *state_;
  if (state.closed) return engine_error(kErrorInvalidState, "the web view is closed");
  if (!valid_uri(uri)) return engine_error(kEInvalidArg, "not a valid address: " + uri);
  // No start is raised here for a network address, because its paused document request raises it;
  // doing both would announce the navigation twice.
  if (is_network_scheme(uri)) {
    state.page("Page.navigate", DevToolsJson{{"url", uri}});
    return std::monostate{};
  }
  // Other addresses do not pass through the paused requests, so the start is raised by hand. A
  // cancel by a handler still returns success, since the call itself was valid.
  NavigationStartingArgs args;
  args.navigation_id = ++state.next_navigation;
  args.uri = uri;
  state.navigation_starting.fire(args);
  if (!args.cancel) state.navigate_frame(state.main_frame_id, uri, args.navigation_id, true);
  return std::monostate{};
}

// Base64 spares the markup any escaping in the address: "<p>" becomes "PHA+". The page goes
// through navigate like other data addresses, so handlers see it and may cancel it.
EngineStatus Core::navigate_to_string(const std::string& html) {
  return navigate("data:text/html;charset=utf-8;base64," + base64_encode(html));
}

EngineStatus Core::navigate_with_web_resource_request(WebResourceRequest request) {
  auto& state = *state_;
  if (state.closed) return engine_error(kErrorInvalidState, "the web view is closed");
  if (!valid_uri(request.uri)) return engine_error(kEInvalidArg, "not a valid address: " + request.uri);
  auto uri = request.uri;
  // Method, headers and body mean nothing without a network request, so only the address is used.
  if (!is_network_scheme(uri)) return navigate(uri);
  // Set before the navigation is sent, so that it is there when the document request is paused. A
  // newer request replaces one that has not been used yet.
  state.request_override = std::move(request);
  // Cookies written for this request are in the store before it leaves.
  state.when_cookies_written([weak = std::weak_ptr<State>(state_), uri] {
    if (auto self = weak.lock()) self->page("Page.navigate", DevToolsJson{{"url", uri}});
  });
  return std::monostate{};
}

EngineStatus Core::reload() { return state_->page_command("Page.reload"); }
EngineStatus Core::stop() { return state_->page_command("Page.stopLoading"); }
EngineStatus Core::go_back() {
  auto& state = *state_;
  // An empty method sends nothing but still reports a closed view; having no earlier entry is not
  // an error.
  if (!can_go_back()) return state.page_command({});
  return state.page_command("Page.navigateToHistoryEntry",
                            DevToolsJson{{"entryId", state.history_entries[state.history_index - 1]}});
}
EngineStatus Core::go_forward() {
  auto& state = *state_;
  if (!can_go_forward()) return state.page_command({});
  return state.page_command("Page.navigateToHistoryEntry",
                            DevToolsJson{{"entryId", state.history_entries[state.history_index + 1]}});
}
// Also makes sure that the entry before the index exists. With 3 entries and index 2, back leads
// to entry 1 and forward is refused because 2 + 1 is not below 3. Before the first history read
// both are refused.
bool Core::can_go_back() const {
  return state_->history_index > 0 && static_cast<std::size_t>(state_->history_index) <= state_->history_entries.size();
}
bool Core::can_go_forward() const {
  return state_->history_index >= 0 && static_cast<std::size_t>(state_->history_index) + 1 < state_->history_entries.size();
}
std::string Core::source() const { return state_->source; }
std::string Core::document_title() const { return state_->title; }
const std::string& Core::target_id() const { return state_->target_id; }
bool Core::closed() const { return state_->closed; }

// The script is kept for iframes still to come, sent to those already attached and then to the
// page. Only the page's answer reaches done, with the identifier the browser gave there.
void Core::add_script_to_execute_on_document_created(const std::string& script, Completion<std::string> done) {
  auto& state = *state_;
  state.document_scripts.push_back(script);
  for (const auto& child : state.child_sessions) {
    state.call(child, "Page.addScriptToEvaluateOnNewDocument", DevToolsJson{{"source", script}});
  }
  state.page("Page.addScriptToEvaluateOnNewDocument", DevToolsJson{{"source", script}},
             [done](EngineResult<DevToolsJson> answer) {
               if (!answer.ok()) return done(answer.error());
               done(answer->value("identifier", std::string()));
             });
}

void Core::execute_script(const std::string& script, Completion<std::string> done) {
  // returnByValue asks for the result itself and not a handle to it. done receives it as JSON: 1+1
  // gives 2 and 'a' gives "a" with quotes. A result without a value, such as undefined, gives
  // null.
  state_->page("Runtime.evaluate", DevToolsJson{{"expression", script}, {"returnByValue", true}},
               [done](EngineResult<DevToolsJson> answer) {
                 if (!answer.ok()) return done(answer.error());
                 // A script that throws still ran: its result is null.
                 if (answer->contains("exceptionDetails")) return done(std::string("null"));
                 const auto result = answer->value("result", DevToolsJson::object());
                 auto value = result.find("value");
                 done(value == result.end() ? std::string("null") : value->dump());
               });
}

void Core::call_devtools_protocol_method(const std::string& method, const std::string& parameters_json,
                                         Completion<std::string> done) {
  auto read = read_devtools_json(parameters_json);
  // Text that does not parse becomes a JSON null, so a single test for an object refuses it along
  // with arrays and plain values.
  DevToolsJson params = read.ok() ? std::move(read).value() : DevToolsJson();
  if (!params.is_object()) {
    state_->ui.post([done] { done(engine_error(kEInvalidArg, "the parameters are not a JSON object")); });
    return;
  }
  state_->page(method, params, [done](EngineResult<DevToolsJson> answer) {
    if (!answer.ok()) return done(answer.error());
    done(answer->dump());
  });
}

EngineStatus Core::post_web_message_as_string(const std::string& text) {
  if (state_->closed) return engine_error(kErrorInvalidState, "the web view is closed");
  // A JSON string is also a JavaScript string literal, so quotes and line breaks in the text
  // arrive escaped and cannot end the expression early.
  auto literal = DevToolsJson(text).dump(-1, ' ', false, DevToolsJson::error_handler_t::replace);
  // The test for the function makes the call do nothing in a document where the document script
  // has not defined it. The answer is not read, so success means only that the message was sent.
  state_->page("Runtime.evaluate",
               DevToolsJson{{"expression", "globalThis.__vxWebViewDeliver && globalThis.__vxWebViewDeliver(" + literal + ")"}});
  return std::monostate{};
}

void Core::add_web_resource_requested_filter(const std::string& uri, WebResourceContext context) {
  auto& state = *state_;
  // The same address with a different context counts as a separate filter. Order matters, because
  // on_request_paused stops at the first match.
  for (const auto& filter : state.filters) {
    if (filter.uri == uri && filter.context == context) return;
  }
  state.filters.push_back(State::Filter{uri, context});
  state.apply_fetch_patterns();
}

void Core::remove_web_resource_requested_filter(const std::string& uri, WebResourceContext context) {
  auto& state = *state_;
  auto before = state.filters.size();
  std::erase_if(state.filters, [&](const State::Filter& f) { return f.uri == uri && f.context == context; });
  // The patterns are sent again only if a filter was really removed.
  if (state.filters.size() != before) state.apply_fetch_patterns();
}

void Core::add_or_update_cookie(const std::string& name, const std::string& value, const std::string& domain,
                                const std::string& path, const std::string& url, Completion<std::monostate> done) {
  auto& state = *state_;
  if (name.empty() || (domain.empty() && url.empty())) {
    state.ui.post([done] { done(engine_error(kEInvalidArg, "a cookie needs a name and a domain or an address")); });
    return;
  }
  // The protocol makes every cookie given a domain a domain cookie; only one
  // given an address instead is kept for that host alone.
  DevToolsJson params{{"name", name}, {"value", value}, {"path", path.empty() ? std::string("/") : path}};
  if (!domain.empty()) {
    params["domain"] = domain;
  } else {
    params["url"] = url;
  }
  // Counted before the call goes out, so a navigation requested right after this one already waits
  // for the write. A closed view answers with an error as well, and the count comes down again.
  state.cookie_writes += 1;
  state.page("Network.setCookie", params, [weak = std::weak_ptr<State>(state_), done](EngineResult<DevToolsJson> answer) {
    // The count falls on failure too, or waiting requests would be held for good. Those requests
    // are let go before done hears of the outcome.
    if (auto self = weak.lock()) self->cookie_written();
    if (!answer.ok()) return done(answer.error());
    if (!answer->value("success", true)) return done(engine_error(kEInvalidArg, "the cookie was refused"));
    done(std::monostate{});
  });
}

void Core::delete_all_cookies() { state_->page("Network.clearBrowserCookies"); }

void Core::clear_disk_cache(Completion<std::monostate> done) {
  state_->page("Network.clearBrowserCache", DevToolsJson::object(), [done](EngineResult<DevToolsJson> answer) {
    if (!answer.ok()) return done(answer.error());
    done(std::monostate{});
  });
}

void Core::set_bounds(double width, double height, double scale) {
  // Written with a negation so that NaN is refused too; a plain test for width <= 0 would let it
  // through.
  if (!(width > 0) || !(height > 0)) return;
  // Fractions are cut off, so 800.9 becomes 800, and a scale that is not positive is replaced by
  // 1.
  state_->page("Emulation.setDeviceMetricsOverride",
               DevToolsJson{{"width", static_cast<int>(width)},
                            {"height", static_cast<int>(height)},
                            {"deviceScaleFactor", scale > 0 ? scale : 1.0},
                            {"mobile", false}});
}

void Core::focus() { state_->page("Page.bringToFront"); }

// May be called more than once, and the destructor calls it again. A core whose start failed
// before a target existed has nothing to end in the browser.
void Core::close() {
  auto& state = *state_;
  if (state.closed) return;
  if (!state.target_id.empty()) state.call("", "Target.closeTarget", DevToolsJson{{"targetId", state.target_id}});
  state.closed = true;
}

// Each use defines one registration method that takes the next token from the shared counter and
// adds the handler to its list.
#define VX_HANDLER(name, member, signature)                        \
  HandlerToken Core::name(std::function<signature> handler) {     \
    return state_->member.add(++state_->next_token, std::move(handler)); \
  }
VX_HANDLER(on_navigation_starting, navigation_starting, void(NavigationStartingArgs&))
VX_HANDLER(on_navigation_completed, navigation_completed, void(const NavigationCompletedArgs&))
VX_HANDLER(on_dom_content_loaded, dom_content_loaded, void(std::uint64_t))
VX_HANDLER(on_source_changed, source_changed, void())
VX_HANDLER(on_document_title_changed, document_title_changed, void())
VX_HANDLER(on_history_changed, history_changed, void())
VX_HANDLER(on_web_message_received, web_message_received, void(const WebMessageReceivedArgs&))
VX_HANDLER(on_frame_created, frame_created, void(const std::shared_ptr<Frame>&))
VX_HANDLER(on_frame_navigation_starting, frame_navigation_starting, void(NavigationStartingArgs&))
VX_HANDLER(on_frame_navigation_completed, frame_navigation_completed, void(const NavigationCompletedArgs&))
VX_HANDLER(on_web_resource_requested, web_resource_requested, void(WebResourceRequestedArgs&))
VX_HANDLER(on_web_resource_response_received, web_resource_response_received,
           void(const WebResourceResponseReceivedArgs&))
VX_HANDLER(on_new_window_requested, new_window_requested, void(NewWindowRequestedArgs&))
VX_HANDLER(on_download_starting, download_starting, void(DownloadStartingArgs&))
VX_HANDLER(on_process_failed, process_failed, void(ProcessFailedKind))
#undef VX_HANDLER

void Core::remove_handler(HandlerToken token) {
  auto& s = *state_;
  // The chain stops at the first list that held the token, which is enough because tokens are not
  // repeated between lists. An unknown token passes through them all without effect.
  s.navigation_starting.remove(token) || s.navigation_completed.remove(token) || s.dom_content_loaded.remove(token) ||
      s.source_changed.remove(token) || s.document_title_changed.remove(token) || s.history_changed.remove(token) ||
      s.web_message_received.remove(token) || s.frame_created.remove(token) ||
      s.frame_navigation_starting.remove(token) || s.frame_navigation_completed.remove(token) ||
      s.web_resource_requested.remove(token) || s.web_resource_response_received.remove(token) ||
      s.new_window_requested.remove(token) || s.download_starting.remove(token) || s.process_failed.remove(token);
}

}  // namespace vx::platform::webview
