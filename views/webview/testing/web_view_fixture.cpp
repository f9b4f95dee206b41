/*
 * Builds the process-wide state that a test program's web view tests share, and takes it down
 * again. SetUp optionally enters a private network, then makes the temporary folder, starts two
 * nginx peers, writes the pages that link them, and opens a browser environment on a UI thread.
 * All of it lives in one Shared object, which the static accessors read. TearDown releases it in
 * an order that lets each part go before what it relies on.
 */
#include "views/webview/testing/web_view_fixture.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "common/log.h"

#include "platform/process.h"
#include "testing/peers/waits.h"
#include "views/webview/profile_folders.h"

namespace vx::views::webview::testing {

namespace {

// Enters a network namespace with only lo and one veth pair up (single-threaded callers only:
// unshare refuses a user namespace to a threaded process). Empty on success.
std::string enter_private_network() {
  // A network namespace alone needs privilege. Without it, the second try adds a user namespace,
  // in which the process holds the rights to set up the new network.
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the unshare: inside a new user namespace the ids read as the overflow id until
    // the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    auto write = [](const char* path, const std::string& text) {
      std::ofstream file(path);
      file << text;
      return static_cast<bool>(file);
    };
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
    // before the maps.
    write("/proc/self/setgroups", "deny");
    // Each map covers one id: user 1000 gives "0 1000 1", which makes that user 0 inside the
    // namespace.
    if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "cannot map the user into its namespace";
    }
  }
  const auto ip = vx::testing::find_program("ip");
  if (ip.empty()) return "no ip program";
  // The pages' address sits on a veth link, not on lo: browsers leave loopback
  // interfaces out of WebRTC, and the address must be one they would use.
  const std::vector<std::vector<std::string>> steps{
      {"link", "set", "lo", "up"},
      {"link", "add", "vxpages", "type", "veth", "peer", "name", "vxpeer"},
      {"addr", "add", std::string(kPrivatePageAddress) + "/24", "dev", "vxpages"},
      {"link", "set", "vxpages", "up"},
      {"link", "set", "vxpeer", "up"}};
  // The order matters: the address and the last two link steps name interfaces that the second
  // step creates. The first failure ends the setup with a text such as "ip link failed: " and the
  // program's error output.
  for (const auto& arguments : steps) {
    auto ran = platform::run_process(platform::ProcessSpec{ip, arguments, {}, {}, false, true}, std::chrono::seconds(120));
    if (!ran.ok() || !ran->exited || ran->exit_code != 0) {
      return "ip " + arguments[0] + " failed" + (ran.ok() ? ": " + ran->standard_error : "");
    }
  }
  return {};
}

// The initial refusal text stays in place when SetUp was not asked for a private network, so an
// empty text means that one was entered.
struct Shared {
  std::string namespace_refusal = "no private network was asked for";
  bool private_network = false;
  std::unique_ptr<vx::testing::TempDir> folder;
  std::unique_ptr<vx::testing::NginxPeer> pages;
  std::unique_ptr<vx::testing::NginxPeer> other_pages;
  std::unique_ptr<platform::UiThread> ui;
  std::shared_ptr<platform::webview::Environment> keeper;
};

// Built on the first call and kept until the program exits, so SetUp, TearDown and the static
// accessors all see the same object.
Shared& shared() {
  static Shared state;
  return state;
}

}  // namespace

// The browser asks for /favicon.ico whenever it likes; an empty answer keeps
// that request from showing up among a page's failed resources.
const char* const kTestLocations = R"(
  location = /favicon.ico { return 204; }
  location = /bad { return 400; }
  location = /teapot { return 418; }
  location = /echo { default_type text/plain; return 200 "$request_method|$http_x_probe|$http_cookie|$request_body"; }
  location = /download { add_header Content-Disposition "attachment; filename=x.bin"; default_type application/octet-stream; return 200 "data"; }
  location = /redirect { return 302 /page.html; }
)";

void write_test_pages(const std::filesystem::path& docroot, const std::string& other_origin) {
  auto write = [&](const std::string& name, const std::string& text) {
    // The assertion returns from this lambda only: a failed write is recorded as a test failure
    // and the next page is still tried.
    ASSERT_TRUE(vx::testing::write_text_file(docroot / name, text).ok());
  };
  write("page.html", "<html><head><title>Page One</title></head><body><p id=p>one</p></body></html>");
  write("second.html", "<html><head><title>Second</title></head><body>two</body></html>");
  write("message.html",
        "<html><body><script>window.ReactNativeWebView.postMessage('hello from top');</script></body></html>");
  // Frames: a first-level frame on the other origin, which holds a second level.
  write("frames.html", "<html><body><iframe src='" + other_origin + "/level1.html'></iframe></body></html>");
  // The relative frame address resolves against this page's own origin, so level 2 comes from the
  // same peer as level 1.
  write("level1.html",
        "<html><body><iframe src='level2.html'></iframe><script>"
        "window.ReactNativeWebView.postMessage('from level 1');</script></body></html>");
  // Posts once through each of the two message objects, with different texts, so a test can tell
  // which route delivered a message.
  write("level2.html",
        "<html><body><script>window.ReactNativeWebView.postMessage('from level 2');"
        "window.chrome.webview.postMessage('direct from level 2');</script></body></html>");
  // Three frames whose content comes from no server: a blank page, inline markup and a data
  // address.
  write("child-frames.html",
        "<html><body><iframe src='about:blank'></iframe><iframe srcdoc='<p>x</p>'></iframe>"
        "<iframe src='data:text/html,<p>d</p>'></iframe></body></html>");
  // Gathers ICE candidates against the STUN server named in the address's
  // query and posts their types.
  write("webrtc.html",
        "<html><body><script>(async () => {"
        "const stun = location.search.slice(1);"
        "const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:' + stun}]});"
        "const types = [];"
        "pc.onicecandidate = (e) => { if (e.candidate) types.push(e.candidate.type + ' ' + e.candidate.protocol); };"
        "pc.createDataChannel('x');"
        "await pc.setLocalDescription(await pc.createOffer());"
        "await new Promise((r) => setTimeout(r, 1500));"
        "window.ReactNativeWebView.postMessage(JSON.stringify({ice: types}));"
        "})();</script></body></html>");
  // The content is 5000 pixels wide and 10 high, so a narrower view can scroll sideways.
  write("scroll.html",
        "<html><body style='margin:0'><div style='width:5000px;height:10px'></div></body></html>");
}

void WebViewEnvironment::SetUp() {
  if (std::getenv("VX_WEBVIEW_TRACE") != nullptr) log::set_min_level(log::Level::kTrace);
  auto& state = shared();
  // This comes before the peers and the UI thread start: child processes inherit the namespace,
  // and a threaded process could not enter a user namespace.
  if (private_network_) {
    state.namespace_refusal = enter_private_network();
    state.private_network = state.namespace_refusal.empty();
  }
  state.folder = std::make_unique<vx::testing::TempDir>("vx-web-views");
  ::setenv("XDG_DATA_HOME", (state.folder->path() / "local").c_str(), 1);
  std::filesystem::create_directories(state.folder->path() / "local");
  std::filesystem::create_directories(state.folder->path() / "scratch");
  // A refused namespace does not stop the setup: the peers then listen on loopback.
  const std::string address = state.private_network ? kPrivatePageAddress : "127.0.0.1";
  // This peer starts first because its port becomes part of the page text written below.
  auto other = vx::testing::NginxPeer::start({kTestLocations, address});
  ASSERT_TRUE(other.ok()) << other.error().message;
  state.other_pages = std::move(other).value();
  auto pages = vx::testing::NginxPeer::start({kTestLocations, address});
  ASSERT_TRUE(pages.ok()) << pages.error().message;
  state.pages = std::move(pages).value();
  const auto other_origin = "http://" + address + ":" + std::to_string(state.other_pages->http_port());
  // Both peers get the same pages with the same frame address. The ports differ, so frames.html
  // holds a cross-origin frame when loaded from pages() and a same-origin one when loaded from
  // other_pages().
  write_test_pages(state.pages->docroot(), other_origin);
  write_test_pages(state.other_pages->docroot(), other_origin);

  // The system route's browser stays open between tests.
  state.ui = std::make_unique<platform::UiThread>();
  // Port 0 names the profile folder WebView2-direct-0, the same one direct_profile_folder(0)
  // names, so views on that route share the profile of the browser kept open here.
  auto folder = page_direct_profile_folder(0);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  // Creation answers through a callback, and the promise lets this thread wait for that answer.
  std::promise<platform::webview::EngineResult<std::shared_ptr<platform::webview::Environment>>> opened;
  platform::webview::Environment::create(platform::webview::UiContext{state.ui->executor(), state.ui->dispatcher()}, *folder, "",
                                         [&opened](auto result) {
    opened.set_value(std::move(result));
  });
  auto environment = vx::testing::get_within_limit(opened.get_future(), "the web view's open");
  ASSERT_TRUE(environment.ok()) << environment.error().message;
  state.keeper = *environment;
}

void WebViewEnvironment::TearDown() {
  auto& state = shared();
  // The environment is released on its UI thread while that thread still runs. The thread may be
  // missing, since a failed assertion in SetUp returns before making it.
  if (state.ui) state.ui->run_and_wait([&state] { state.keeper.reset(); });
  state.ui.reset();
  state.pages.reset();
  state.other_pages.reset();
  // The folder goes last because the browser's profile lies inside it.
  state.folder.reset();
}

const std::string& WebViewEnvironment::namespace_refusal() { return shared().namespace_refusal; }
bool WebViewEnvironment::in_private_network() { return shared().private_network; }

// Valid only after SetUp has started the peers and until TearDown, since the pointer is followed
// without a check.
vx::testing::NginxPeer& WebViewEnvironment::pages() { return *shared().pages; }
vx::testing::NginxPeer& WebViewEnvironment::other_pages() { return *shared().other_pages; }
// The path is worked out on the first call, which must come while the folder exists. Later calls
// return that same path, even after TearDown.
const std::filesystem::path& WebViewEnvironment::local_data() {
  static const std::filesystem::path path = shared().folder->path() / "local";
  return path;
}
const std::filesystem::path& WebViewEnvironment::scratch() {
  static const std::filesystem::path path = shared().folder->path() / "scratch";
  return path;
}

}  // namespace vx::views::webview::testing
