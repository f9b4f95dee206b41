#pragma once
// Shared fixtures of the bundle collector's tests: a driven monotonic clock,
// in-memory entry streams, bundle inputs, a scripted collector thread, the
// outside checkers (7z, py7zr, jq, flock) and archives written by the
// production writer, also with their headers edited.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/collector.h"
#include "diagnostics/bundle/internal/sevenz.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::bundle::test {

// A monotonic clock the test moves; it starts at 1000 s.
class FakeClock {
 public:
  MonotonicClock function();
  void advance(std::chrono::nanoseconds by) { nanos_ += static_cast<std::uint64_t>(by.count()); }
  void set(MonoTime t) { nanos_ = t.seconds * 1000000000ull + t.nanos; }
  MonoTime now() const;
  void go_back(std::chrono::nanoseconds by) { nanos_ -= static_cast<std::uint64_t>(by.count()); }

 private:
  std::atomic<std::uint64_t> nanos_{1000ull * 1000000000ull};
};

// Bytes handed out in reads of at most `chunk`; `on_read` runs before each read.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes, std::size_t chunk = 4096) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::function<BundleStatus(std::size_t offset)> on_read;
  BundleResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

BundleIdentity test_identity();
// Coverage with every source ok, and one data entry per (path, source, text).
struct EntrySpec {
  std::string path;
  std::string source_id;
  std::string text;
};
BundleInput make_input(const std::vector<std::string>& sources, const std::vector<EntrySpec>& entries);
// Log-like text of about `bytes` bytes (deterministic).
std::string log_text(std::size_t bytes, unsigned seed = 1);
// The app's log of `session` (20000 bytes of log_text) as the one entry, with
// "app.file-log" and "vpn.flow" covered.
BundleInput session_log_input(const std::string& session);

std::shared_ptr<const ArchivePassword> test_password();

// A collector of the tests: `root` and `sources`, the test password, the
// queue's sender and busy flag, and a disk that always has 1 TiB free.
BundleCollectorOptions test_collector_options(std::filesystem::path root, std::vector<std::string> sources,
                                              CollectorQueueSender queue, CollectorBusyFlag busy);

// A job context in a fresh root (its own temp folder).
struct ContextFixture {
  ContextFixture();
  testing::TempDir dir{"vx-bundle"};
  std::shared_ptr<const BundleRoot> root;
  std::shared_ptr<JobContext> context;
};

// An archive written by the production writer from (path, text) pairs.
struct WrittenArchive {
  std::string bytes;
  std::vector<EntryDigest> digests;
};
// `password` (null: test_password()) keeps the derived key, so reading the
// archive back through the same object derives nothing more.
WrittenArchive write_archive(const std::vector<std::pair<std::string, std::string>>& entries,
                             const ArchiveLimits& limits = kBundleArchiveLimits,
                             std::shared_ptr<const ArchivePassword> password = nullptr);

// Edits the header of a written archive and writes the archive again under
// the same key: the entries' packed data stay as they are.
struct HeaderEdit {
  std::function<void(sevenz::ArchiveHeader&)> header;
  std::function<void(sevenz::StreamsInfo&)> encoded;
  bool plain_header = false;    // store the header itself, not encoded
  std::size_t next_header_padding = 0;
};
std::string edit_archive(const std::string& archive, const HeaderEdit& edit);

// An archive whose data blocks the 7z program wrote from (path, text) pairs
// with its method switches ("-m0=LZMA2:d=1m", ...), each entry a block of
// its own under the test password, and whose header is ours (encoded, AES
// with a salt, LZMA), the entries in the pairs' order. The program's own
// header could not serve: its AES coder writes no salt, which the header
// rules refuse.
std::string seven_zip_blocks_archive(const std::vector<std::pair<std::string, std::string>>& entries,
                                     const std::vector<std::string>& methods);

// A file with these bytes, open for reading and writing.
struct ArchiveFile {
  explicit ArchiveFile(const std::string& bytes);
  testing::TempDir dir{"vx-archive"};
  std::filesystem::path path;
  UniqueFd fd;
};
BundleResult<BoundedArchive> open_bytes(ArchiveFile& file, const ArchiveLimits& limits = kBundleArchiveLimits,
                                        ArchiveCheck check = {});

// Runs a program and returns its outcome (60 s at most).
platform::ProcessOutcome run_tool(const std::filesystem::path& program, std::vector<std::string> arguments,
                                  std::optional<std::string> input = std::nullopt);
// `7z` and the Debian python3.
std::filesystem::path seven_zip();
inline const std::filesystem::path kPython = "/usr/bin/python3";

// A collector thread that answers each request with `script`'s outcome
// through `CollectorRequest::answer`, then clears the busy flag, as the
// collector runner does. No outcome drops the request unanswered (its reply
// channel closes); a script that never returns holds the collector.
class ScriptedCollector {
 public:
  using Script = std::function<std::optional<CollectorAnswer>(CollectorRequest& request)>;
  ScriptedCollector(CollectorQueueReceiver receiver, CollectorBusyFlag busy, Script script);
  // Joins the thread: every queue sender must be gone by then.
  ~ScriptedCollector();
  int served() const { return served_.load(); }

 private:
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace vx::diagnostics::bundle::test
