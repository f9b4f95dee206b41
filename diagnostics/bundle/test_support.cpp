#include "diagnostics/bundle/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "diagnostics/bundle/internal/codecs.h"
#include "platform/process.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::bundle::test {

// The returned function reads this object on each call, so it sees later moves of the clock and
// must not outlive it.
MonotonicClock FakeClock::function() {
  return [this]() -> BundleResult<MonoTime> { return now(); };
}

MonoTime FakeClock::now() const {
  // A single load keeps both fields from the same instant while another thread moves the clock.
  // 1500000000 ns becomes 1 s and 500000000 ns.
  const std::uint64_t n = nanos_.load();
  return MonoTime{n / 1000000000ull, static_cast<std::uint32_t>(n % 1000000000ull)};
}

BundleResult<std::size_t> MemoryStream::read(std::span<std::uint8_t> buffer) {
  // The hook gets the offset of the next unread byte. If it fails, the read ends before anything
  // is copied or the offset moves.
  if (on_read) VX_TRY(on_read(offset_));
  // At the end the third term is 0, and a read of 0 bytes marks the end. With 10000 bytes, a chunk
  // of 4096 and a larger buffer, the reads give 4096, 4096, 1808 and then 0.
  const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - offset_});
  std::copy_n(bytes_.data() + offset_, n, reinterpret_cast<char*>(buffer.data()));
  offset_ += n;
  return n;
}

BundleIdentity test_identity() {
  return BundleIdentity{"vantorix.desktop", "vantorix", "3.6.6", "20240611.1", "stable", "linux", "x86_64"};
}

BundleInput make_input(const std::vector<std::string>& sources, const std::vector<EntrySpec>& entries) {
  BundleInput input;
  input.identity = test_identity();
  for (const auto& id : sources) input.coverage.push_back(SourceStatus{id, SourceState::kOk, 0, std::nullopt});
  for (const auto& spec : entries) {
    DataEntry entry;
    entry.path = spec.path;
    entry.source_id = spec.source_id;
    // The stream holds its own copy of the text, so the specs may go away before the input is
    // read.
    entry.stream = std::make_unique<MemoryStream>(spec.text);
    input.entries.push_back(std::move(entry));
  }
  return input;
}

BundleInput session_log_input(const std::string& session) {
  auto input = make_input({"app.file-log", "vpn.flow"},
                          {{"sessions/app/" + session + "/app.jsonl", "app.file-log", log_text(20000)}});
  input.sessions = {{"app", session}};
  // Index 0 is "app.file-log" because make_input keeps the order of its sources. The count has to
  // match the length given to log_text above.
  input.coverage[0].bytes = 20000;
  return input;
}

std::string log_text(std::size_t bytes, unsigned seed) {
  std::string out;
  // The loop stops only after a whole line, so the text can run past `bytes` before it is cut. The
  // extra room avoids a reallocation for that last line.
  out.reserve(bytes + 256);
  // Unsigned arithmetic wraps, so a seed gives the same sequence on every platform. For one seed,
  // a shorter text is a prefix of a longer one.
  std::uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  const char* levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  const char* targets[] = {"rizav_service_client", "direct_egress", "config_compiler", "diagnostics_bundle"};
  for (std::uint64_t line = 0; out.size() < bytes; ++line) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out += "{\"ts\":\"2024-06-11T10:" + std::to_string(10 + (line / 60) % 50) + ":" + std::to_string(10 + line % 50) +
           "." + std::to_string(state % 1000) + "Z\",\"level\":\"" + levels[(state >> 8) % 4] + "\",\"target\":\"" +
           targets[(state >> 16) % 4] + "\",\"message\":\"request " + std::to_string(state % 100000) +
           " finished\",\"elapsedMs\":" + std::to_string((state >> 24) % 5000) + "}\n";
  }
  // The cut gives the exact size but can fall inside the last JSON line, so a test should not
  // expect each line to parse.
  out.resize(bytes);
  return out;
}

std::shared_ptr<const ArchivePassword> test_password() {
  static const auto password = ArchivePassword::built_in();
  return password;
}

BundleCollectorOptions test_collector_options(std::filesystem::path root, std::vector<std::string> sources,
                                              CollectorQueueSender queue, CollectorBusyFlag busy) {
  BundleCollectorOptions options;
  options.root = std::move(root);
  options.source_ids = std::move(sources);
  options.password = test_password();
  options.collector_queue = std::move(queue);
  options.collector_busy = std::move(busy);
  // The value is 64 bits wide before the shift, as shifting a plain int by 40 is undefined.
  options.hooks.free_space = [](int) -> BundleResult<std::uint64_t> { return std::uint64_t{1} << 40; };
  return options;
}

// The constructor body relies on the member order: `dir` exists before `root` is prepared in it,
// and it is destroyed last, after the context and the root.
ContextFixture::ContextFixture() {
  root = BundleRoot::prepare(dir.path() / "bundle").value();
  auto uuid = random_uuid_v4().value();
  auto made = prepare_job_context(*root, kBundleArchiveLimits, uuid, test_password(),
                                  [](int) -> BundleResult<std::uint64_t> { return std::uint64_t{1} << 40; });
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().code);
  if (made.ok()) context = std::move(made).value();
}

WrittenArchive write_archive(const std::vector<std::pair<std::string, std::string>>& entries,
                             const ArchiveLimits& limits, std::shared_ptr<const ArchivePassword> password) {
  ContextFixture fixture;
  auto clock = JobClock::make(system_monotonic_clock(), make_cancel_flag()).value();
  auto writer = open_archive_writer(create_candidate_file(fixture.context).value(), limits,
                                    password ? std::move(password) : test_password());
  // A check that always succeeds, so adding entries is not interrupted.
  const ArchiveCheck check = [] { return BundleStatus{}; };
  for (const auto& [path, text] : entries) {
    auto added = writer.add_entry_bytes(path, text, check);
    EXPECT_TRUE(added.ok()) << path << ": " << (added.ok() ? "" : added.error().code);
  }
  // The writer is moved in here, so no entry can be added afterwards. On failure the caller gets
  // empty bytes and no digests.
  auto finished = finish_archive(std::move(writer), *clock);
  EXPECT_TRUE(finished.ok());
  WrittenArchive out;
  if (!finished.ok()) return out;
  out.digests = finished->digests;
  // The name must match the file that create_candidate_file made. It is read while `fixture`,
  // which owns the folder, is still alive.
  std::ifstream file(fixture.context->work_folder() / "candidate.part", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  out.bytes = content.str();
  return out;
}

ArchiveFile::ArchiveFile(const std::string& bytes) {
  path = dir.path() / "archive.7z";
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
  // the file before it is opened below.
  std::ofstream(path, std::ios::binary) << bytes;
  // O_CLOEXEC keeps the descriptor out of the programs that tests start.
  fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

BundleResult<BoundedArchive> open_bytes(ArchiveFile& file, const ArchiveLimits& limits, ArchiveCheck check) {
  return open_bounded_archive(file.fd.get(), limits, test_password(), std::move(check));
}

namespace {

// `out` (the start header's room and the packed data) with `raw`, the
// header, LZMA-packed and AES-encrypted under `salt` after it, and the start
// header that names it.
std::string finish_with_header(std::string out, const std::string& raw, const ArchivePassword::Salt& salt,
                               const HeaderEdit& edit) {
  std::string next;
  if (edit.plain_header) {
    next = raw;
  } else {
    const std::string compressed = internal::lzma_compress(raw).value();
    // The IV is stored in the coder properties below, where a reader finds it. A fixed one keeps
    // the output the same for the same input.
    internal::AesBlock iv{};
    iv[0] = 7;
    internal::AesCbc aes(test_password()->key(salt, 19), iv, internal::AesCbc::Direction::kEncrypt);
    std::string packed = compressed;
    // AES-CBC needs whole 16-byte blocks. 100 bytes get 12 zeros and become 112; the outer
    // remainder keeps 96 bytes from getting a needless 16.
    packed.append((16 - packed.size() % 16) % 16, '\0');
    aes.update(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size(),
               reinterpret_cast<std::uint8_t*>(packed.data()));
    sevenz::StreamsInfo encoded;
    // Positions count from the end of the start header. This must be taken before `packed` is
    // appended, while `out` still ends where the packed header will begin.
    encoded.pack_pos = out.size() - sevenz::kStartHeaderSize;
    encoded.pack_sizes = {packed.size()};
    sevenz::AesProperties props;
    props.salt = salt;
    props.iv = iv;
    sevenz::Folder folder;
    // Coder 0 decrypts and coder 1 decompresses. The bind pair feeds the input of coder 1 from the
    // output of coder 0, and the packed stream enters at coder 0.
    folder.coders = {sevenz::Coder{std::string(sevenz::kAesMethod), sevenz::encode_aes_properties(props)},
                     sevenz::Coder{std::string(sevenz::kLzmaMethod), sevenz::encode_lzma_properties(262144)}};
    folder.bind_pairs = {sevenz::BindPair{1, 0}};
    folder.packed_streams = {0};
    // Sizes follow the coder order. The first is the length before padding, so a reader drops the
    // zeros added above: 100 here for 112 stored bytes.
    folder.unpack_sizes = {compressed.size(), raw.size()};
    folder.unpack_crc = internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    encoded.folders = {folder};
    encoded.substream_sizes = {raw.size()};
    encoded.substream_crcs = {folder.unpack_crc};
    // Runs after all fields are set, so a test can override any of them. The packed bytes are
    // already made and do not follow the change.
    if (edit.encoded) edit.encoded(encoded);
    out += packed;
    next = sevenz::encode_encoded_header(encoded);
  }
  // Added before the size and CRC are taken, so the start header covers the padding and stays
  // consistent with it.
  next.append(edit.next_header_padding, '\0');
  const std::uint64_t next_offset = out.size() - sevenz::kStartHeaderSize;
  out += next;
  const std::string start = sevenz::encode_start_header(
      next_offset, next.size(),
      internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(next.data()), next.size()}));
  // Overwrites the room left at the front of `out`. The data must not shift, since the offsets
  // above were computed with that room in place.
  out.replace(0, start.size(), start);
  return out;
}

// Reads from the highest byte down: 2C 01 followed by six zeros gives 1, then 1 * 256 + 44 = 300.
// The cast stops a negative char from setting the upper bits, and at() throws past the end.
std::uint64_t le64_at(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

}  // namespace

std::string edit_archive(const std::string& archive, const HeaderEdit& edit) {
  ArchiveFile file(archive);
  auto opened = open_bytes(file);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().code);
  if (!opened.ok()) return archive;
  sevenz::ArchiveHeader header = opened->parsed();
  // Finds the end of the entries' packed data, so that the old header behind it is dropped. It is
  // computed before the edit runs, so changed sizes do not move the cut.
  std::uint64_t entries_end = sevenz::kStartHeaderSize + header.streams.pack_pos;
  for (auto size : header.streams.pack_sizes) entries_end += size;
  ArchivePassword::Salt salt{};
  const std::string& aes_props = header.streams.folders.at(0).coders.at(0).properties;
  // The salt is the 16 bytes after the first two property bytes, so the first folder must start
  // with a salted AES coder. The new header is encrypted with the key of this same salt.
  std::copy(aes_props.begin() + 2, aes_props.begin() + 18, salt.begin());

  if (edit.header) edit.header(header);
  return finish_with_header(archive.substr(0, static_cast<std::size_t>(entries_end)), sevenz::encode_header(header),
                            salt, edit);
}

std::string seven_zip_blocks_archive(const std::vector<std::pair<std::string, std::string>>& entries,
                                     const std::vector<std::string>& methods) {
  testing::TempDir dir("vx-7z-blocks");
  const std::filesystem::path in = dir.path() / "in";
  platform::ProcessSpec spec;
  spec.program = seven_zip();
  // Entries are named relative to this folder, so the names in the archive equal those in
  // `entries`. The loop below creates it while writing the files.
  spec.working_dir = in;
  spec.capture_output = true;
  // The later steps depend on these switches: a plain, unpacked header can be parsed directly, and
  // without solid mode each file gets a block that can be moved alone.
  spec.arguments = {"a", "-t7z", "-bd", "-y", "-p" + std::string(test_password()->text()), "-mhe=off", "-mhc=off",
                    "-ms=off", "-mtm=off", "-mtc=off", "-mta=off"};
  spec.arguments.insert(spec.arguments.end(), methods.begin(), methods.end());
  // 7z takes the first name as the archive and the rest as files, so this goes in before the entry
  // paths.
  spec.arguments.push_back((dir.path() / "made.7z").string());
  for (const auto& [path, text] : entries) {
    std::filesystem::create_directories((in / path).parent_path());
    std::ofstream(in / path, std::ios::binary) << text;
    spec.arguments.push_back(path);
  }
  auto made = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(made.ok() && made->exited && made->exit_code == 0)
      << (made.ok() ? made->standard_output + made->standard_error : made.error().message);
  std::ifstream file(dir.path() / "made.7z", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string bytes = content.str();
  // Also catches a failed run that left no file, where `bytes` is empty.
  if (bytes.size() < sevenz::kStartHeaderSize) return {};

  // The program's own header, plain (-mhc=off): its blocks and entries.
  const auto next = bytes.substr(static_cast<std::size_t>(sevenz::kStartHeaderSize + le64_at(bytes, 12)),
                                 static_cast<std::size_t>(le64_at(bytes, 20)));
  sevenz::HeaderBounds bounds;
  // The coders depend on `methods`, so the bounds cannot insist on one chain.
  bounds.data_blocks = sevenz::DataBlocks::kAnyChain;
  auto parsed = sevenz::parse_header(next, bounds);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().what);
  if (!parsed.ok()) return {};
  const auto& theirs = parsed.value();

  // Every entry a block of its own with one packed stream: laid out again in
  // the order of `entries` (the program sorts them), under our header.
  std::vector<std::uint64_t> offsets;
  std::uint64_t at = sevenz::kStartHeaderSize + theirs.streams.pack_pos;
  for (auto size : theirs.streams.pack_sizes) {
    offsets.push_back(at);
    at += size;
  }
  sevenz::ArchiveHeader ours;
  std::string out(sevenz::kStartHeaderSize, '\0');
  for (const auto& [path, text] : entries) {
    // Files without data have no block, so only entries with a stream are counted. With a.txt, an
    // empty file and b.txt, the block of b.txt is number 1. Each pair therefore needs text that is
    // not empty.
    std::size_t stream = 0;
    for (const auto& entry : theirs.files) {
      if (entry.name == path) break;
      if (entry.has_stream) ++stream;
    }
    ours.files.push_back(sevenz::FileEntry{path});
    ours.streams.folders.push_back(theirs.streams.folders.at(stream));
    ours.streams.pack_sizes.push_back(theirs.streams.pack_sizes.at(stream));
    ours.streams.substream_sizes.push_back(theirs.streams.substream_sizes.at(stream));
    ours.streams.substream_crcs.push_back(theirs.streams.substream_crcs.at(stream));
    // The block is copied still encrypted. It stays readable because its folder, with the coder
    // properties, was copied along with it.
    out += bytes.substr(static_cast<std::size_t>(offsets.at(stream)),
                        static_cast<std::size_t>(theirs.streams.pack_sizes.at(stream)));
  }
  // This salt serves the header alone; the blocks keep the properties the program gave them.
  ArchivePassword::Salt salt{};
  salt[0] = 42;
  return finish_with_header(std::move(out), sevenz::encode_header(ours), salt, {});
}

platform::ProcessOutcome run_tool(const std::filesystem::path& program, std::vector<std::string> arguments,
                                  std::optional<std::string> input) {
  auto outcome = testing::run_tool(program, std::move(arguments), std::move(input));
  // Only a program that neither exited nor died of a signal fails here. The exit code is left to
  // the caller.
  EXPECT_TRUE(outcome.exited || outcome.signal != 0) << outcome.standard_error;
  return outcome;
}

std::filesystem::path seven_zip() {
  auto found = testing::find_program("7z");
  return found.empty() ? std::filesystem::path("/usr/bin/7z") : found;
}

ScriptedCollector::ScriptedCollector(CollectorQueueReceiver receiver, CollectorBusyFlag busy, Script script) {
  // The thread uses this object's members, so it starts in the body, after they are constructed,
  // and the destructor has to join it.
  thread_ = std::thread([this, receiver = std::move(receiver), busy = std::move(busy), script = std::move(script)]() mutable {
    while (auto request = receiver.receive()) {
      auto outcome = script(*request);
      if (outcome) {
        // Answering consumes the request, so the script must have read what it needs by then.
        std::move(*request).answer(std::move(*outcome));
      } else {
        request.reset();  // the reply channel closes unanswered
      }
      // Counted before the flag is cleared, so a test that sees the flag drop also sees this
      // request in served(). The answer goes out earlier, so having it proves neither.
      ++served_;
      busy->store(false);
    }
  });
}

ScriptedCollector::~ScriptedCollector() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) vx::testing::join_within_limit(thread_, "the collector thread");
}

}  // namespace vx::diagnostics::bundle::test
