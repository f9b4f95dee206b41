#pragma once
// Shared pieces of the files tests: nginx serving the download cases, a
// proxy, the test authority added to every download, and checks from outside.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/download_transfer.h"
#include "testing/peers/peers.h"

namespace vx::files::test {

namespace fs = std::filesystem;

// /files/ static files (Content-Length), /chunked/ the same files without a
// length, /slow/ the same at 64 KiB/s, /hopN redirects N times before landing
// on /files/small.txt, /status/ answers 404 with a page.
inline std::string download_locations() {
  std::string locations = R"(
    location /files/ { }
    location /chunked/ { sub_filter_types *; sub_filter 'never-present' 'x'; sub_filter_once off; }
    location /slow/ { limit_rate 64k; }
    location /status/ { return 404 "<html>nothing here</html>\n"; }
    location = /status/206 { return 206 "partial"; }
    location = /status/204 { return 204; }
    location = /echo-headers { return 200 "accept=$http_accept custom=$http_x_custom\n"; }
    location = /hop0 { return 302 /files/small.txt; }
    location = /loop { return 302 /loop; }
  )";
  for (int i = 1; i <= 12; ++i) {
    locations += "    location = /hop" + std::to_string(i) + " { return 302 /hop" + std::to_string(i - 1) + "; }\n";
  }
  return locations;
}

using vx::testing::read_text_file;

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// nginx with the download cases and files "small.txt" (text), "big.bin"
// (2 MiB of seeded bytes) and "installer.exe" (512 KiB) under /files/,
// /chunked/ and /slow/; the test authority is added to every download.
class DownloadServer {
 public:
  static constexpr std::size_t kBigSize = 2u << 20;
  static constexpr std::size_t kInstallerSize = 512u << 10;

  static Result<std::unique_ptr<DownloadServer>> start() {
    VX_ASSIGN_OR_RETURN(auto nginx, vx::testing::NginxPeer::start({download_locations()}));
    std::unique_ptr<DownloadServer> server(new DownloadServer());
    server->nginx_ = std::move(nginx);
    const fs::path files = server->nginx_->docroot() / "files";
    fs::create_directories(files);
    VX_TRY(vx::testing::write_text_file(files / "small.txt", "small file\n"));
    if (vx::testing::write_random_file(files / "big.bin", kBigSize, 7).size() != kBigSize ||
        vx::testing::write_random_file(files / "installer.exe", kInstallerSize, 11).size() != kInstallerSize) {
      return make_error("peer_setup_failed", "cannot write the served files");
    }
    VX_TRY(vx::testing::write_text_file(files / "empty.bin", ""));
    std::error_code ec;
    fs::create_directory_symlink(files, server->nginx_->docroot() / "chunked", ec);
    fs::create_directory_symlink(files, server->nginx_->docroot() / "slow", ec);
    set_download_trust_anchors(server->nginx_->authority_pem());
    return server;
  }
  ~DownloadServer() { set_download_trust_anchors({}); }

  const vx::testing::NginxPeer& nginx() const { return *nginx_; }
  std::string http(std::string_view path) const { return nginx_->http_url(path); }
  std::string https(std::string_view path) const { return nginx_->https_url(path); }
  std::string file(std::string_view name) const { return read_text_file(nginx_->docroot() / "files" / std::string(name)); }
  // The authority's certificate as a file, for curl.
  fs::path authority_file() const {
    const fs::path path = nginx_->docroot().parent_path() / "authority.pem";
    if (!fs::exists(path)) (void)vx::testing::write_text_file(path, nginx_->authority_pem());
    return path;
  }

 private:
  DownloadServer() = default;
  std::unique_ptr<vx::testing::NginxPeer> nginx_;
};

// A suite sharing one DownloadServer (started for the suite, stopped after
// it); each test gets a folder of its own.
class DownloadServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = DownloadServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  fs::path folder() const { return fs::canonical(dir_.path()); }
  // The staging files downloads leave in the folder (none once they end).
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".app-updater-") || name.starts_with(".vx-download-")) names.push_back(name);
    }
    return names;
  }

  static inline DownloadServer* server_ = nullptr;
  vx::testing::TempDir dir_{"vx-files"};
};

// Holds a transfer at its first progress report until released, so a test
// that runs it on a thread of its own meets it under way, and still running
// for as long as the test looks at it: a cancel made meanwhile is seen by the
// transfer only once it is let go.
class HeldProgress {
 public:
  ~HeldProgress() { release(); }
  void report() {
    std::unique_lock lock(mutex_);
    if (reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool reached(std::chrono::seconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace vx::files::test
