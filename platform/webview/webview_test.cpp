// The engine against the real browser: one browser for the whole program
// (its start is the slow part), pages from nginx on loopback.

#include "platform/webview/webview.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/ui_thread.h"
#include "platform/webview/browser_process.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::platform::webview {
namespace {

using namespace std::chrono_literals;

// Waits (two minutes at most: far above what a busy machine needs) until
// `condition` holds, letting events run.
#define CO_UNTIL(condition)                                                                   \
  for (auto until_end = std::chrono::steady_clock::now() + 120s;                               \
       !(condition) && std::chrono::steady_clock::now() < until_end;) {                       \
    co_await tick();                                                                          \
  }

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(condition)                          \
  if (!(condition)) {                                 \
    ADD_FAILURE() << "assertion failed: " #condition; \
    co_return;                                        \
  }

TEST(WebEngineTables, BrowserArgumentsSplitLikeACommandLine) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"", {}},
      {R"(--proxy-server="http://127.0.0.1:8080" --disable-quic)", {"--proxy-server=http://127.0.0.1:8080", "--disable-quic"}},
      {"--proxy-server=http://127.0.0.1:7890 --proxy-bypass-list=<-loopback> --disable-quic",
       {"--proxy-server=http://127.0.0.1:7890", "--proxy-bypass-list=<-loopback>", "--disable-quic"}},
      {R"(  "a b"  c "" )", {"a b", "c", ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_browser_arguments(text), expected) << text;
}

TEST(WebEngineTables, HeadersThatWouldSplitARequestAreRefused) {
  WebResourceRequest request;
  EXPECT_TRUE(request.set_header("X-One", "1"));
  EXPECT_TRUE(request.set_header("x-one", "2"));
  EXPECT_FALSE(request.set_header("X-Two", "a\r\nInjected: yes"));
  EXPECT_FALSE(request.set_header("X-Three", std::string("a\0b", 3)));
  EXPECT_FALSE(request.set_header("Bad Name", "v"));
  EXPECT_FALSE(request.set_header("", "v"));
  EXPECT_FALSE(request.set_header("X\nY", "v"));
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"X-One", "2"}));
}

// The browser's messages are read by the one JSON reader: a repeated member
// keeps its later value, a byte-order mark or nesting past the reader's depth
// makes no message.
TEST(WebEngineTables, DevToolsMessagesAreReadByTheOneReader) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> reply_id;  // none: refused
  };
  const Case cases[] = {
      {R"({"id":4,"result":{}})", 4},
      {R"({"id":3,"id":4,"result":{"a":[1,"x"]}})", 4},
      {"\xEF\xBB\xBF" R"({"id":4,"result":{}})", std::nullopt},
      {R"({"id":4,"result":{"x":)" + std::string(1100, '[') + std::string(1100, ']') + "}}", std::nullopt},
      {R"({"id":4,"result":{}} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto message = parse_devtools_message(c.text);
    ASSERT_EQ(message.ok(), c.reply_id.has_value()) << c.text.substr(0, 40);
    if (!message.ok()) {
      EXPECT_EQ(message.error().message.rfind("message is not JSON: ", 0), 0u) << message.error().message;
      continue;
    }
    EXPECT_EQ(message->kind, DevToolsMessage::Kind::kReply);
    EXPECT_EQ(message->id, *c.reply_id);
  }
  auto event = parse_devtools_message(R"({"method":"Page.x","params":{"b":"\u00e9","a":[true,null,1.5]}})");
  ASSERT_TRUE(event.ok()) << event.error().message;
  EXPECT_EQ(event->params, DevToolsJson::parse(R"({"a":[true,null,1.5],"b":"é"})"));
}

TEST(WebEngineTables, NetworkErrorsAndSystemErrorsMapToPlatformNumbers) {
  EXPECT_EQ(web_error_status_from_net_error("net::ERR_CONNECTION_REFUSED"), WebErrorStatus::kCannotConnect);
  EXPECT_EQ(web_error_status_from_net_error("net::ERR_PROXY_CONNECTION_FAILED"), WebErrorStatus::kCannotConnect);
  EXPECT_EQ(web_error_status_from_net_error("net::ERR_NAME_NOT_RESOLVED"), WebErrorStatus::kHostNameNotResolved);
  EXPECT_EQ(web_error_status_from_net_error("net::ERR_CERT_AUTHORITY_INVALID"), WebErrorStatus::kCertificateIsInvalid);
  EXPECT_EQ(web_error_status_from_net_error("net::ERR_ABORTED"), WebErrorStatus::kOperationCanceled);
  EXPECT_EQ(web_error_status_from_net_error("something else"), WebErrorStatus::kUnknown);
  EXPECT_EQ(hresult_from_errno(EACCES), kEAccessDenied);
  EXPECT_EQ(hresult_from_errno(ENOENT), kErrorFileNotFound);
  EXPECT_EQ(hresult_from_errno(EDOM), kEFail);
  EXPECT_EQ(hresult_from_devtools_error(-32601), kEInvalidArg);
  EXPECT_EQ(kErrorTimeout, -2147023436);
  EXPECT_EQ(kErrorCancelled, -2147023673);
}

// One UI thread and one browser profile for the program.
class WebEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ui_ = new UiThread;
    folder_ = new vx::testing::TempDir("vx-webview-engine");
    auto nginx = vx::testing::NginxPeer::start({R"(
      location = /missing { return 404; }
      location = /echo { default_type text/plain; return 200 "$request_method $http_x_probe $http_cookie"; }
      location = /download { add_header Content-Disposition "attachment; filename=x.bin"; default_type application/octet-stream; return 200 "data"; }
    )"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = nginx->release();
    auto write = [](const std::string& name, const std::string& text) {
      ASSERT_TRUE(vx::testing::write_text_file(nginx_->docroot() / name, text).ok());
    };
    write("page.html", "<html><head><title>Page One</title></head><body>one</body></html>");
    write("frames.html",
          "<html><body><iframe id=f src='child.html'></iframe>"
          "<script>chrome.webview.postMessage('top says hi');</script></body></html>");
    write("child.html", "<html><body><script>chrome.webview.postMessage({from: 'child'});</script></body></html>");
    // A frame of another site runs in a process of its own.
    write("cross.html", "<html><body><iframe src='http://localhost:" + std::to_string(nginx_->http_port()) +
                            "/child.html'></iframe></body></html>");
  }
  static void TearDownTestSuite() {
    delete ui_;
    delete nginx_;
    delete folder_;
  }

  // Runs `body` on the UI thread and waits for it (and what it awaits).
  template <typename Body>
  static void on_ui(Body body) {
    auto done = boost::asio::co_spawn(ui_->executor(), std::move(body), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    vx::testing::get_within_limit(done, "the UI coroutine");
  }

  // g++ 12 mishandles non-trivial temporaries inside a co_await expression:
  // operations are made in statements of their own and then awaited.
  static boost::asio::awaitable<EngineResult<std::shared_ptr<Environment>>> open_environment(const char* arguments) {
    return webview::open_environment(UiContext{ui_->executor(), ui_->dispatcher()}, folder_->path() / "profile", arguments);
  }
  static boost::asio::awaitable<EngineResult<std::string>> run_script(const std::shared_ptr<Core>& core, const char* script) {
    return engine_await<std::string>([core, script](auto done) { core->execute_script(script, std::move(done)); });
  }

  static boost::asio::awaitable<std::shared_ptr<Core>> new_core() {
    auto opening = open_environment("");
    auto environment = co_await std::move(opening);
    EXPECT_TRUE(environment.ok()) << (environment.ok() ? "" : environment.error().message);
    if (!environment.ok()) co_return nullptr;
    auto env = *environment;
    auto creating = webview::open_core(env);
    auto core = co_await std::move(creating);
    EXPECT_TRUE(core.ok());
    co_return core.ok() ? *core : nullptr;
  }

  // One short wait on the UI thread, letting events run.
  static boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(ui_->executor());
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  static inline UiThread* ui_ = nullptr;
  static inline vx::testing::TempDir* folder_ = nullptr;
  static inline vx::testing::NginxPeer* nginx_ = nullptr;
};

TEST_F(WebEngineTest, NavigationEventsStatusesAndMessages) {
  on_ui([]() -> boost::asio::awaitable<void> {
    auto core = co_await new_core();
    if (!core) co_return;
    std::vector<std::string> seen;
    std::vector<NavigationCompletedArgs> completed;
    std::vector<std::string> messages;
    std::map<std::string, std::uint64_t> started;
    core->on_navigation_starting([&](NavigationStartingArgs& args) {
      seen.push_back("start " + args.uri);
      started[args.uri] = args.navigation_id;
    });
    core->on_navigation_completed([&](const NavigationCompletedArgs& args) { completed.push_back(args); });
    core->on_dom_content_loaded([&](std::uint64_t) { seen.push_back("dom"); });
    core->on_web_message_received([&](const WebMessageReceivedArgs& args) {
      messages.push_back((args.text ? "text:" + *args.text : "json:" + args.json) + " from " + args.source);
    });
    std::vector<std::string> frame_messages;
    core->on_frame_created([&](const std::shared_ptr<Frame>& frame) {
      frame->on_web_message_received([&](const WebMessageReceivedArgs& args) { frame_messages.push_back(args.json); });
    });

    auto page = nginx_->http_url("/page.html");
    EXPECT_TRUE(core->navigate(page).ok());
    CO_UNTIL(completed.size() == 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"start " + page, "dom"}));
    CO_ASSERT(completed.size() == 1u);
    EXPECT_TRUE(completed[0].is_success);
    EXPECT_EQ(completed[0].http_status_code, 200);
    EXPECT_EQ(core->source(), page);
    CO_UNTIL(core->document_title() == "Page One");
    EXPECT_EQ(core->document_title(), "Page One");

    EXPECT_TRUE(core->navigate(nginx_->http_url("/missing")).ok());
    CO_UNTIL(completed.size() == 2);
    CO_ASSERT(completed.size() == 2u);
    EXPECT_TRUE(completed[1].is_success);
    EXPECT_EQ(completed[1].http_status_code, 404);
    CO_UNTIL(core->can_go_back());
    EXPECT_TRUE(core->can_go_back());

    auto frames = nginx_->http_url("/frames.html");
    EXPECT_TRUE(core->navigate(frames).ok());
    CO_UNTIL(messages.size() == 1 && frame_messages.size() == 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"text:top says hi from " + frames}));
    EXPECT_EQ(frame_messages, (std::vector<std::string>{R"({"from":"child"})"}));

    // A frame of another site (its own process, its own session) still talks.
    frame_messages.clear();
    EXPECT_TRUE(core->navigate(nginx_->http_url("/cross.html")).ok());
    CO_UNTIL(frame_messages.size() == 1);
    EXPECT_EQ(frame_messages, (std::vector<std::string>{R"({"from":"child"})"}));
    EXPECT_FALSE(core->closed());

    auto result = co_await run_script(core, "6 * 7");
    EXPECT_EQ(result.value_or("?"), "42");
    auto thrown = co_await run_script(core, "throw new Error('x')");
    EXPECT_EQ(thrown.value_or("?"), "null");

    // A message to the page arrives as a "message" event on chrome.webview.
    auto armed = co_await run_script(core, "window.got = []; chrome.webview.addEventListener('message', e => window.got.push(e.data)); 1");
    EXPECT_TRUE(armed.ok());
    EXPECT_TRUE(core->post_web_message_as_string("hello \"page\"").ok());
    std::string got;
    for (auto until_end = std::chrono::steady_clock::now() + 120s;
         got != R"(["hello \"page\""])" && std::chrono::steady_clock::now() < until_end;) {
      auto read = co_await run_script(core, "JSON.stringify(window.got)");
      if (read.ok()) read = nlohmann::json::parse(*read).get<std::string>();
      got = read.value_or("");
    }
    EXPECT_EQ(got, R"(["hello \"page\""])");

    // A refused port fails the navigation with a web error status.
    vx::testing::ClosedTcpPort closed;
    auto refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    EXPECT_TRUE(core->navigate(refused).ok());
    // The pages before may still be completing; the refused one is known by its id.
    auto refused_completion = [&]() -> const NavigationCompletedArgs* {
      auto id = started.find(refused);
      if (id == started.end()) return nullptr;
      for (const auto& args : completed) {
        if (args.navigation_id == id->second) return &args;
      }
      return nullptr;
    };
    CO_UNTIL(refused_completion() != nullptr);
    CO_ASSERT(refused_completion() != nullptr);
    EXPECT_FALSE(refused_completion()->is_success);
    EXPECT_EQ(refused_completion()->web_error_status, WebErrorStatus::kCannotConnect);
    EXPECT_FALSE(core->navigate("http://").ok());
  });
}

TEST_F(WebEngineTest, APageWhoseTargetClosedRefusesTheCallsThatNeedIt) {
  on_ui([]() -> boost::asio::awaitable<void> {
    auto core = co_await new_core();
    if (!core) co_return;
    std::vector<NavigationCompletedArgs> completed;
    core->on_navigation_completed([&](const NavigationCompletedArgs& args) { completed.push_back(args); });
    EXPECT_TRUE(core->navigate(nginx_->http_url("/page.html")).ok());
    CO_UNTIL(completed.size() == 1);
    // The page's target closed under it, as its browser window would be.
    auto info_op = engine_await<std::string>([core](auto done) {
      core->call_devtools_protocol_method("Target.getTargetInfo", "{}", std::move(done));
    });
    auto info = co_await std::move(info_op);
    CO_ASSERT(info.ok());
    const auto target = nlohmann::json::parse(*info)["targetInfo"]["targetId"].get<std::string>();
    auto close_op = engine_await<std::string>([core, target](auto done) {
      core->call_devtools_protocol_method("Target.closeTarget", nlohmann::json{{"targetId", target}}.dump(), std::move(done));
    });
    auto closing = co_await std::move(close_op);
    EXPECT_TRUE(closing.ok());
    CO_UNTIL(core->closed());
    CO_ASSERT(core->closed());
    for (auto status : {core->reload(), core->stop(), core->navigate(nginx_->http_url("/page.html"))}) {
      CO_ASSERT(!status.ok());
      EXPECT_EQ(status.error().hresult, kErrorInvalidState);
    }
    EXPECT_FALSE(core->go_back().ok());
  });
}

TEST_F(WebEngineTest, InterceptionCancellationCookiesPopupsDownloadsAndCrashes) {
  on_ui([]() -> boost::asio::awaitable<void> {
    auto core = co_await new_core();
    if (!core) co_return;
    std::vector<std::string> starts;
    std::vector<NavigationCompletedArgs> completed;
    std::vector<std::string> popups, downloads;
    std::vector<ProcessFailedKind> failures;
    core->on_navigation_starting([&](NavigationStartingArgs& args) {
      starts.push_back(args.uri);
      args.cancel = args.uri.find("blocked") != std::string::npos || args.uri.starts_with("mailto:");
    });
    core->on_navigation_completed([&](const NavigationCompletedArgs& args) { completed.push_back(args); });
    core->on_new_window_requested([&](NewWindowRequestedArgs& args) {
      popups.push_back(args.uri);
      args.handled = true;
    });
    core->on_download_starting([&](DownloadStartingArgs& args) { downloads.push_back(args.uri); });
    core->on_process_failed([&](ProcessFailedKind kind) { failures.push_back(kind); });
    // A filtered address is answered without the network.
    const std::string virtual_page = nginx_->http_url("/virtual.html");
    core->add_web_resource_requested_filter(virtual_page, WebResourceContext::kDocument);
    core->on_web_resource_requested([&](WebResourceRequestedArgs& args) {
      if (args.request.uri == virtual_page) {
        args.response = WebResourceResponse{200, "OK", "Content-Type: text/html", "<title>Virtual</title>"};
      }
    });
    EXPECT_TRUE(core->navigate(virtual_page).ok());
    CO_UNTIL(core->document_title() == "Virtual");
    EXPECT_EQ(core->document_title(), "Virtual");

    // A cancelled start never loads; a page's own address that never
    // reaches the network is held until the start is not cancelled.
    const auto before = completed.size();
    EXPECT_TRUE(core->navigate(nginx_->http_url("/blocked.html")).ok());
    auto mail = co_await run_script(core, "location.href = 'mailto:someone@example.invalid'; 1");
    EXPECT_TRUE(mail.ok());
    CO_UNTIL(starts.size() >= 3);
    EXPECT_EQ(core->source(), virtual_page);
    EXPECT_TRUE(std::find(starts.begin(), starts.end(), "mailto:someone@example.invalid") != starts.end());
    (void)before;

    // Cookies written to the profile are sent; a cookie without a domain or an address is refused.
    auto written_op = engine_await<std::monostate>([core](auto done) {
      core->add_or_update_cookie("probe", "1", "127.0.0.1", "/", "", std::move(done));
    });
    auto written = co_await std::move(written_op);
    EXPECT_TRUE(written.ok());
    auto refused_op = engine_await<std::monostate>([core](auto done) {
      core->add_or_update_cookie("probe", "1", "", "/", "", std::move(done));
    });
    auto refused = co_await std::move(refused_op);
    EXPECT_FALSE(refused.ok());
    // The echo's own completion, not an earlier one: its source changes before its body is there.
    const auto before_echo = completed.size();
    EXPECT_TRUE(core->navigate(nginx_->http_url("/echo")).ok());
    CO_UNTIL(completed.size() > before_echo && completed.back().is_success);
    EXPECT_EQ(core->source(), nginx_->http_url("/echo"));
    auto body = co_await run_script(core, "document.body.innerText");
    EXPECT_NE(body.value_or("").find("probe=1"), std::string::npos) << body.value_or("");

    auto popup = co_await run_script(core, "window.open('http://127.0.0.1:1/popup'); 1");
    EXPECT_TRUE(popup.ok());
    auto download = co_await run_script(core, "location.href = '/download'; 1");
    EXPECT_TRUE(download.ok());
    CO_UNTIL(popups.size() == 1 && downloads.size() == 1);
    EXPECT_EQ(popups, (std::vector<std::string>{"http://127.0.0.1:1/popup"}));
    EXPECT_EQ(downloads, (std::vector<std::string>{nginx_->http_url("/download")}));

auto bad_op = engine_await<std::string>([core](auto done) {
      core->call_devtools_protocol_method("No.suchMethod", "{}", std::move(done));
    });
    auto bad = co_await std::move(bad_op);
    EXPECT_FALSE(bad.ok());
    // The bundle's parameters are read by the one JSON reader: after a
    // byte-order mark they are no object.
    auto marked_op = engine_await<std::string>([core](auto done) {
      core->call_devtools_protocol_method("Target.getTargetInfo", "\xEF\xBB\xBF{}", std::move(done));
    });
    auto marked = co_await std::move(marked_op);
    CO_ASSERT(!marked.ok());
    EXPECT_EQ(marked.error().message, "the parameters are not a JSON object");
    // A crashed page answers nothing: the call is not awaited.
    core->call_devtools_protocol_method("Page.crash", "{}", [](EngineResult<std::string>) {});
    CO_UNTIL(!failures.empty());
    EXPECT_EQ(failures, (std::vector<ProcessFailedKind>{ProcessFailedKind::kRenderProcessExited}));

  });
}

// Host names, not addresses: an address has no hosts below it, so only names
// show which cookies reach a subdomain. The browser maps the names to
// loopback itself; nothing is resolved.
TEST_F(WebEngineTest, AHostOnlyCookieStaysWithItsHostAndADomainIsTakenAsWritten) {
  on_ui([]() -> boost::asio::awaitable<void> {
    auto opening = engine_await<std::shared_ptr<Environment>>([](auto done) {
      Environment::create(UiContext{ui_->executor(), ui_->dispatcher()}, folder_->path() / "named-hosts",
                          "\"--host-resolver-rules=MAP *.example.com 127.0.0.1\"", std::move(done));
    });
    auto environment = co_await std::move(opening);
    CO_ASSERT(environment.ok());
    auto env = *environment;
    auto creating = webview::open_core(env);
    auto created = co_await std::move(creating);
    CO_ASSERT(created.ok());
    auto core = *created;
    std::vector<NavigationCompletedArgs> completed;
    core->on_navigation_completed([&](const NavigationCompletedArgs& args) { completed.push_back(args); });
    const std::string port = std::to_string(nginx_->http_port());
    const std::string app = "http://app.example.com:" + port;
    const std::string sub = "http://sub.app.example.com:" + port;
    // name, domain, address
    const std::vector<std::array<std::string, 3>> cookies{
        {"hostonly", "", app + "/first/page"}, {"named", "app.example.com", ""}, {"dotted", ".app.example.com", ""}};
    for (const auto& [name, domain, url] : cookies) {
      auto written_op = engine_await<std::monostate>([core, name, domain, url](auto done) {
        core->add_or_update_cookie(name, "1", domain, "", url, std::move(done));
      });
      auto written = co_await std::move(written_op);
      EXPECT_TRUE(written.ok()) << name << ": " << (written.ok() ? "" : written.error().message);
    }
    std::map<std::string, std::string> sent;
    for (const auto& origin : {app, sub}) {
      const auto before = completed.size();
      EXPECT_TRUE(core->navigate(origin + "/echo").ok());
      CO_UNTIL(completed.size() > before);
      CO_ASSERT(completed.size() > before && completed.back().is_success);
      auto body = co_await run_script(core, "document.body.innerText");
      sent[origin] = body.value_or("");
    }
    // An empty path is every path of the host, not the address's folder.
    for (const char* cookie : {"hostonly=1", "named=1", "dotted=1"}) {
      EXPECT_NE(sent[app].find(cookie), std::string::npos) << cookie << " " << sent[app];
    }
    EXPECT_EQ(sent[sub].find("hostonly=1"), std::string::npos) << "a subdomain got the host-only cookie: " << sent[sub];
    EXPECT_EQ(sent[sub].find("named=1"), std::string::npos) << sent[sub];
    EXPECT_NE(sent[sub].find("dotted=1"), std::string::npos) << sent[sub];
  });
}

TEST_F(WebEngineTest, AFolderOpenWithOtherArgumentsRefusesASecondEnvironment) {
  on_ui([]() -> boost::asio::awaitable<void> {
    auto core = co_await new_core();
    if (!core) co_return;
    auto other = co_await open_environment("--disable-quic");
    CO_ASSERT(!other.ok());
    EXPECT_EQ(other.error().hresult, kErrorInvalidState);
  });
}

std::string proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Its temporary folder (its TMPDIR) goes with it, with whatever a browser
// killed at the end of its grace left there. The folders of this program's
// own browsers (its children) alone: tests run beside it start browsers with
// folders in the same temporary folder.
std::set<std::filesystem::path> browser_temp_folders() {
  std::set<std::filesystem::path> folders;
  const std::string self = std::to_string(::getpid());
  std::error_code unlisted;
  for (std::filesystem::directory_iterator it("/proc", unlisted), end; !unlisted && it != end; it.increment(unlisted)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the second field after the name, which ends at the last ')'.
    const std::string stat = proc_file(it->path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state, parent;
    if (!(fields >> state >> parent) || parent != self) continue;
    const std::string environment = proc_file(it->path() / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const auto next = environment.find('\0', at);
      const std::string entry = environment.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (entry.starts_with("TMPDIR=")) {
        const std::filesystem::path folder = entry.substr(7);
        if (folder.filename().string().starts_with("vx-browser-")) folders.insert(folder);
      }
      if (next == std::string::npos) break;
      at = next + 1;
    }
  }
  return folders;
}

TEST_F(WebEngineTest, ABrowserEndsAfterItsLastEnvironmentAndCore) {
  // An earlier test's browser may still be closing: the count then tells of
  // this test's browser alone.
  vx::testing::wait_until_within_limit([&] { return running_browser_count() <= 0; }, "`running_browser_count() <= 0`");
  const auto folders_before = browser_temp_folders();
  std::vector<std::filesystem::path> made;
  on_ui([&folders_before, &made]() -> boost::asio::awaitable<void> {
    auto opening = engine_await<std::shared_ptr<Environment>>([](auto done) {
      Environment::create(UiContext{ui_->executor(), ui_->dispatcher()}, folder_->path() / "short-lived", "", std::move(done));
    });
    auto environment = co_await std::move(opening);
    CO_ASSERT(environment.ok());
    auto env = *environment;
    auto creating = webview::open_core(env);
    auto core = co_await std::move(creating);
    CO_ASSERT(core.ok());
    EXPECT_GE(running_browser_count(), 1u);
    std::ranges::set_difference(browser_temp_folders(), folders_before, std::back_inserter(made));
    CO_ASSERT(made.size() == 1u);
    EXPECT_TRUE(vx::testing::write_text_file(made[0] / "left-behind", "a killed browser's entry").ok());
  });
  vx::testing::wait_until_within_limit([&] { return running_browser_count() <= 0; }, "`running_browser_count() <= 0`");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(made[0])) << made[0];
}

// An open that joins a running browser counts as one of its users until
// its environment is made on the UI thread. When that thread has ended and
// refuses the task, the use goes with it: the browser still ends after the
// last environment that was made.
TEST_F(WebEngineTest, AnOpenWhoseUiThreadHasEndedGivesItsUseBack) {
  vx::testing::wait_until_within_limit([&] { return running_browser_count() <= 0; }, "`running_browser_count() <= 0`");
  const auto folder = folder_->path() / "joined-late";
  std::shared_ptr<Environment> kept;
  on_ui([&]() -> boost::asio::awaitable<void> {
    auto opening = engine_await<std::shared_ptr<Environment>>([&folder](auto done) {
      Environment::create(UiContext{ui_->executor(), ui_->dispatcher()}, folder, "", std::move(done));
    });
    auto environment = co_await std::move(opening);
    CO_ASSERT(environment.ok());
    kept = *environment;
  });
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(running_browser_count(), 1u);
  // The refused task drops the open's completion: its going says the open
  // has been counted and its environment will never be made.
  std::promise<void> dropped;
  auto gone = dropped.get_future();
  auto marker = std::shared_ptr<void>(nullptr, [&dropped](void*) { dropped.set_value(); });
  bool answered = false;
  Environment::create(UiContext{boost::asio::any_io_executor(), [](std::function<void()>) { return false; }}, folder, "",
                      [marker, &answered](EngineResult<std::shared_ptr<Environment>>) { answered = true; });
  marker.reset();
  ASSERT_EQ(gone.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(answered);
  on_ui([&]() -> boost::asio::awaitable<void> {
    kept.reset();
    co_return;
  });
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (running_browser_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running_browser_count(), 0u) << "the browser outlived its last environment";
}

// A browser still running when the program ends dies with it, before it
// removes what it made: the program's end kills it and removes its folder.
TEST_F(WebEngineTest, TheProgramsEndRemovesTheTemporaryFolderOfABrowserStillRunning) {
  vx::testing::wait_until_within_limit([&] { return running_browser_count() <= 0; }, "`running_browser_count() <= 0`");
  const auto folders_before = browser_temp_folders();
  std::shared_ptr<Core> core;
  std::vector<std::filesystem::path> made;
  on_ui([&]() -> boost::asio::awaitable<void> {
    core = co_await new_core();
    std::ranges::set_difference(browser_temp_folders(), folders_before, std::back_inserter(made));
    if (made.size() == 1u) {
      EXPECT_TRUE(vx::testing::write_text_file(made[0] / "left-behind", "a killed browser's entry").ok());
    }
  });
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(made.size(), 1u);
  end_running_browsers();
  ASSERT_FALSE(std::filesystem::exists(made[0])) << made[0];
  vx::testing::wait_until_within_limit([&] { return running_browser_count() <= 0; }, "`running_browser_count() <= 0`");
  on_ui([&]() -> boost::asio::awaitable<void> {
    core.reset();
    co_return;
  });
}

// A browser's message that memory cannot hold or read, at each block sized
// by a script's answer of 2 MiB failing in turn on the engine's thread, is
// dropped: its call ends at its time limit, the engine reads on and the next
// call is answered (before, the fault ended the engine's thread and with it
// the program).
TEST_F(WebEngineTest, AnAnswerMemoryCannotHoldIsDroppedAndTheEngineGoesOn) {
  std::shared_ptr<Core> core;
  on_ui([&]() -> boost::asio::awaitable<void> { core = co_await new_core(); });
  ASSERT_NE(core, nullptr);
  const auto options = engine_options();
  auto short_calls = options;
  short_calls.call_timeout = std::chrono::milliseconds(2000);  // a dropped answer's call ends soon
  set_engine_options(short_calls);
  const char* script = "'x'.repeat(2097152)";
  std::map<std::string, int> outcomes;
  const std::size_t reached = vx::testing::fail_each_allocation_of("vx-webview-io", 1u << 20, [&] {
    on_ui([&]() -> boost::asio::awaitable<void> {
      auto answer = co_await run_script(core, script);
      ++outcomes[answer.ok() ? "answered" : std::to_string(answer.error().hresult)];
    });
  });
  set_engine_options(options);
  EXPECT_GT(reached, 0u) << "the answer's blocks were met";
  EXPECT_GT(outcomes[std::to_string(kErrorTimeout)], 0) << "a dropped answer ends at its time limit";
  on_ui([&]() -> boost::asio::awaitable<void> {
    auto answer = co_await run_script(core, script);
    CO_ASSERT(answer.ok());
    EXPECT_EQ(answer->size(), (2u << 20) + 2);
  });
  on_ui([&]() -> boost::asio::awaitable<void> {
    core.reset();
    co_return;
  });
}

}  // namespace
}  // namespace vx::platform::webview
