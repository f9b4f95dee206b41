// The diagnostic archive: what the writer produces (checked by 7z and
// py7zr), the writer's limits, the bounded reader's refusals (archives from
// the 7z program and archives of ours with edited headers), and the
// read-back verification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstring>

#include <fstream>
#include <map>
#include <regex>

#include "common/crypto.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/internal/codecs.h"
#include "diagnostics/bundle/internal/sevenz.h"
#include "diagnostics/bundle/test_support.h"

namespace vx::diagnostics::bundle {
namespace {

using test::ArchiveFile;
using test::open_bytes;
using test::write_archive;

// Passes at every call, for tests in which neither cancellation nor the time budget matters.
const ArchiveCheck kNoCheck = [] { return BundleStatus{}; };

// The order is part of the contract: other tests take index 2 as the large log, which needs
// several reads of the file, and index 3 as the entry of no bytes. The manifest's id is compared
// literally further down.
std::vector<std::pair<std::string, std::string>> sample_entries() {
  return {{"collection/status.json", R"([{"sourceId":"app.file-log","status":"ok","bytes":3}])"},
          {"summary.json", R"({"completeness":"complete","missing":[],"lastFailure":null})"},
          {"sessions/app/9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d/app.jsonl", test::log_text(300000)},
          {"empty.jsonl", ""},
          {"manifest.json", R"({"schemaVersion":1,"bundleId":"11112222-3333-4444-8555-666677778888"})"}};
}

[[maybe_unused]] // One archive of the sample entries per process: each write costs a key derivation.
const test::WrittenArchive& sample_archive() {
  // Shared by many tests, so it must stay unchanged; those that need a damaged archive copy the
  // bytes first.
  static const test::WrittenArchive written = write_archive(sample_entries());
  return written;
}

// The publishing check of a job: its 60-second budget on whatever clock
// `clock` holds when the check runs.
ArchiveCheck publish_check(const std::shared_ptr<const JobClock>& clock) {
  // The lambda keeps a reference to the caller's pointer and not a copy. A test can therefore put
  // a new clock in that variable and the same check follows it, but the variable must outlive the
  // check.
  return [&clock] {
    auto left = job_time_remaining(*clock, kPublishBudgetSeconds);
    return left.ok() ? BundleStatus{} : BundleStatus(left.error());
  };
}

BundleError expect_error(const BundleStatus& status) {
  EXPECT_FALSE(status.ok());
  // After recording the failure it returns a default error, so the test carries on to its next
  // expectation instead of reading an error that is not there.
  return status.ok() ? BundleError{} : status.error();
}
template <typename T>
BundleError expect_error(const BundleResult<T>& result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? BundleError{} : result.error();
}

// Reads every entry through the production consumer.
std::vector<std::string> read_all(BoundedArchive& archive) {
  std::vector<std::string> out;
  // Each entry goes through its own read_entry_stream call, so every block is seeked and decoded
  // separately. The cap of 1 GiB is far above the sample's sizes and plays no part.
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    std::string text;
    auto read = read_entry_stream(archive, i, read_metadata_entry(kNoCheck, text, 1u << 30));
    EXPECT_TRUE(read.ok()) << archive.entries()[i].name << ": " << (read.ok() ? "" : read.error().code);
    out.push_back(text);
  }
  return out;
}

// Follows the sample through the whole round trip: names, contents and digests by position, the
// read-back verification, and the manifest's id. The second half looks at the parsed header,
// because an archive can read back well and still not have the demanded shape.
TEST(BundleArchive, WrittenArchiveReadsBackWithItsDigests) {
  const auto entries = sample_entries();
  const auto& written = sample_archive();
  ASSERT_EQ(written.digests.size(), entries.size());
  ArchiveFile file(written.bytes);
  auto archive = open_bytes(file);
  ASSERT_TRUE(archive.ok()) << archive.error().code;
  ASSERT_EQ(archive->entries().size(), entries.size());
  const auto texts = read_all(archive.value());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(archive->entries()[i].name, entries[i].first);
    EXPECT_EQ(texts[i], entries[i].second);
    EXPECT_EQ(written.digests[i].sha256, sha256_hex(entries[i].second));
    EXPECT_EQ(written.digests[i].bytes, entries[i].second.size());
    EXPECT_EQ(written.digests[i].source_id, "collector");
  }
  EXPECT_TRUE(verify_archive_entries(archive.value(), written.digests, kBundleArchiveLimits, kNoCheck).ok());
  auto id = read_manifest_bundle_id(file.fd.get(), test::test_password(), kNoCheck);
  ASSERT_TRUE(id.ok()) << id.error().code;
  EXPECT_EQ(format_uuid(id.value()), "11112222-3333-4444-8555-666677778888");

  // The shape the bounded rules demand: one block of AES over Deflate per
  // entry, one salt, an encrypted LZMA header with a 256 KiB dictionary.
  const auto& parsed = archive->parsed();
  // One block for each entry, the empty one included; the reader's opening refuses any other
  // ratio.
  ASSERT_EQ(parsed.streams.folders.size(), entries.size());
  std::set<std::string> salts;
  std::set<std::string> ivs;
  for (const auto& folder : parsed.streams.folders) {
    EXPECT_EQ(folder.coders[1].method, sevenz::kDeflateMethod);
    // The low six bits hold the cycles power, 19, and the two high bits say that a salt and an IV
    // follow.
    EXPECT_EQ(folder.coders[0].properties[0], static_cast<char>(0xC0 | 19));
    // The AES properties are two leading bytes, 16 of salt from offset 2 and 16 of IV from offset
    // 18, 34 in all.
    salts.insert(folder.coders[0].properties.substr(2, 16));
    ivs.insert(folder.coders[0].properties.substr(18, 16));
  }
  // One salt means one key for all entries, which spares repeated derivations. Because the key is
  // shared, each entry needs an IV of its own, hence the count on the next line.
  EXPECT_EQ(salts.size(), 1u);
  EXPECT_EQ(ivs.size(), entries.size());
}

// Two independent readers judge the archive, so that a mistake made alike in the writer and the
// reader here would still show.
TEST(BundleArchive, SevenZipAndPy7zrReadOurArchive) {
  const auto entries = sample_entries();
  const auto& written = sample_archive();
  ArchiveFile file(written.bytes);
  const std::string password = std::string(test::test_password()->text());
  const std::string pw = "-p" + password;

  auto tested = test::run_tool(test::seven_zip(), {"t", pw, file.path.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output << tested.standard_error;
  EXPECT_NE(tested.standard_output.find("Everything is Ok"), std::string::npos);

  // The technical listing states the number of blocks, whether the archive is solid, and each
  // entry's method.
  auto listed = test::run_tool(test::seven_zip(), {"l", "-slt", pw, file.path.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.standard_error;
  const std::string& slt = listed.standard_output;
  EXPECT_NE(slt.find("Blocks = " + std::to_string(entries.size())), std::string::npos) << slt;
  EXPECT_NE(slt.find("Solid = -"), std::string::npos);
  std::size_t methods = 0;
  // Counts the occurrences, as there should be one line with this method for each entry. The
  // search moves on by one character after each hit, so it ends at npos.
  for (std::size_t at = slt.find("Method = Deflate 7zAES:19"); at != std::string::npos;
       at = slt.find("Method = Deflate 7zAES:19", at + 1)) {
    ++methods;
  }
  EXPECT_EQ(methods, entries.size());
  // The header is encrypted: without the password nothing is listed.
  auto locked = test::run_tool(test::seven_zip(), {"l", "-pwrong", file.path.string()});
  EXPECT_NE(locked.exit_code, 0);

  // The large log and the empty entry, the two ends of the size range, are extracted to standard
  // output.
  for (std::size_t i : {2, 3}) {
    auto extracted = test::run_tool(test::seven_zip(), {"x", "-so", pw, file.path.string(), entries[i].first});
    EXPECT_EQ(extracted.exit_code, 0) << entries[i].first << extracted.standard_error;
    // sha256sum gets the extracted bytes on its standard input and prints the digest first, so the
    // first 64 characters are the hexadecimal SHA-256.
    auto digest = test::run_tool("/usr/bin/sha256sum", {}, extracted.standard_output);
    EXPECT_EQ(digest.standard_output.substr(0, 64), written.digests[i].sha256) << entries[i].first;
  }

  // py7zr (Debian 0.11.3) reads the encrypted header and every entry.
  auto py = test::run_tool(
      test::kPython,
      {"-c",
       "import sys, hashlib, py7zr\n"
       "with py7zr.SevenZipFile(sys.argv[1], 'r', password=sys.argv[2]) as z:\n"
       "    data = z.readall()\n"
       "    for name in z.getnames():\n"
       "        print(name, hashlib.sha256(data[name].read()).hexdigest())\n",
       file.path.string(), password});
  ASSERT_EQ(py.exit_code, 0) << py.standard_error;
  for (const auto& digest : written.digests) {
    // The script prints each name, a space and the digest, so a single search checks that both
    // belong together.
    EXPECT_NE(py.standard_output.find(digest.path + " " + digest.sha256), std::string::npos)
        << digest.path << "\n" << py.standard_output;
  }
}

}  // namespace
}  // namespace vx::diagnostics::bundle

namespace vx::diagnostics::bundle {
namespace {

// ---- Writer ----

class WriterTest : public ::testing::Test {
 protected:
  // Creates the candidate file in the fixture's work folder. That file may exist only once per
  // folder, so a test that needs a second writer takes a second ContextFixture or removes the file
  // first.
  BundleArchiveWriter open(const ArchiveLimits& limits = kBundleArchiveLimits) {
    return open_archive_writer(create_candidate_file(fixture_.context).value(), limits, test::test_password());
  }
  std::unique_ptr<ByteStream> stream(std::string text) { return std::make_unique<test::MemoryStream>(std::move(text)); }
  test::ContextFixture fixture_;
  // Runs on the real monotonic clock with a flag nobody sets, for finishing archives when time and
  // cancellation are not the subject.
  std::shared_ptr<const JobClock> clock_ = JobClock::make(system_monotonic_clock(), make_cancel_flag()).value();
};

// The first refusal is about the name, compared without regard to case. The two that follow show
// that the refusal sticks: a new and valid name fails too, and so does finishing, both with
// "archive_failed".
TEST_F(WriterTest, NamesAreUniqueInAnyCaseAndAFailedWriterStaysFailed) {
  auto writer = open();
  ASSERT_TRUE(writer.add_entry_bytes("summary.json", "{}", kNoCheck).ok());
  EXPECT_EQ(expect_error(writer.add_entry_stream("Summary.json", "app.file-log", stream("x"), kNoCheck)).code,
            "duplicate_entry_or_count_limit");
  EXPECT_EQ(expect_error(writer.add_entry_bytes("other.json", "{}", kNoCheck)).code, "archive_failed");
  EXPECT_EQ(expect_error(finish_archive(std::move(writer), *clock_)).code, "archive_failed");
}

// Three entries are taken and the fourth is refused. The entries are empty, so no size limit can
// be the cause.
TEST_F(WriterTest, EntryCountLimits) {
  ArchiveLimits three = kBundleArchiveLimits;
  three.max_entries = 3;
  auto writer = open(three);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.add_entry_bytes("e" + std::to_string(i), "", kNoCheck).ok());
  EXPECT_EQ(expect_error(writer.add_entry_bytes("e3", "", kNoCheck)).code, "duplicate_entry_or_count_limit");
}

// A caller's limit of 1000 does not lift the fixed ceiling: e0 to e255 are 256 entries, and e256
// is one too many. The reader has the same ceiling, so an archive from the writer stays readable.
TEST_F(WriterTest, At256EntriesWhateverMaxEntriesSays) {
  ArchiveLimits many = kBundleArchiveLimits;
  many.max_entries = 1000;
  auto writer = open(many);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(writer.add_entry_bytes("e" + std::to_string(i), "x", kNoCheck).ok());
  EXPECT_EQ(expect_error(writer.add_entry_bytes("e256", "x", kNoCheck)).code, "duplicate_entry_or_count_limit");
}

// Both limits are met exactly before they are passed: 10,000 bytes is the entry limit, and 10,000
// + 5000 is the total of 15,000. One more byte is then refused.
TEST_F(WriterTest, EntryAndTotalSizeLimits) {
  ArchiveLimits limits = kBundleArchiveLimits;
  limits.max_entry_bytes = 10000;
  limits.max_total_bytes = 15000;
  auto writer = open(limits);
  ASSERT_TRUE(writer.add_entry_stream("a", "s", stream(std::string(10000, 'a')), kNoCheck).ok());
  ASSERT_TRUE(writer.add_entry_stream("b", "s", stream(std::string(5000, 'b')), kNoCheck).ok());
  // The limit is found while the stream is being copied, so it comes back as archive_io_failed
  // with the category InvalidData and not under a code of its own.
  auto over = expect_error(writer.add_entry_stream("c", "s", stream("c"), kNoCheck));
  EXPECT_EQ(over.code, "archive_io_failed");
  EXPECT_EQ(over.category, ErrorCategory::kInvalidData);

  auto second = open_archive_writer(
      create_candidate_file(test::ContextFixture().context).value(), limits, test::test_password());
  // One byte over the entry limit in a new writer, where the total of 15,000 cannot be the reason.
  auto big = expect_error(second.add_entry_stream("a", "s", stream(std::string(10001, 'a')), kNoCheck));
  EXPECT_EQ(big.code, "archive_io_failed");
  EXPECT_EQ(big.category, ErrorCategory::kInvalidData);
}

// The writer owns the stream it is given even when it refuses the entry. The rows are a source id
// of 65 characters, an empty one, a path with a ".." part and one with an empty part.
TEST_F(WriterTest, BadPathsAndSourceIdsReleaseTheStream) {
  for (const auto& [path, source] : std::vector<std::pair<std::string, std::string>>{
           {"a", std::string(65, 's')}, {"a", ""}, {"../a", "s"}, {"a//b", "s"}}) {
    auto writer = open();
    // Shared between the test and the stream, so that the flag can still be read after the stream
    // has been destroyed.
    auto released = std::make_shared<bool>(false);
    struct Watched final : ByteStream {
      std::shared_ptr<bool> flag;
      // The destructor is the signal: it shows that the writer let go of the stream.
      ~Watched() override { *flag = true; }
      BundleResult<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
    };
    auto watched = std::make_unique<Watched>();
    watched->flag = released;
    EXPECT_EQ(expect_error(writer.add_entry_stream(path, source, std::move(watched), kNoCheck)).code, "invalid_entry")
        << path;
    // The writer is still in scope here, so the stream must have been released by the refused call
    // itself and not by the writer's destruction.
    EXPECT_TRUE(*released);
    // The next round opens a new writer in the same folder, and creating the candidate fails if
    // the file is still there.
    std::filesystem::remove(fixture_.context->work_folder() / "candidate.part");
  }
}

// The first candidate is left in place on purpose. The second creation must fail with EEXIST and
// not overwrite the file.
TEST_F(WriterTest, LeftoverCandidateIsTheFileExistsError) {
  auto first = create_candidate_file(fixture_.context);
  ASSERT_TRUE(first.ok());
  auto second = create_candidate_file(fixture_.context);
  EXPECT_EQ(expect_error(second).os_error, EEXIST);
}

// The same copy loop is stopped in two ways. A cancelled job reports "cancelled", while a spent
// time budget reports archive_io_failed with the category TimedOut.
TEST_F(WriterTest, CancelAndSpentBudgetWhileCopying) {
  test::FakeClock time;
  auto cancel_flag = make_cancel_flag();
  auto clock = JobClock::make(time.function(), cancel_flag).value();
  const ArchiveCheck check = [&] { return archive_writer_abort_check(*clock); };
  auto writer = open();
  auto cancelling = std::make_unique<test::MemoryStream>(std::string(20000, 'x'));
  // The flag goes up only from offset 8192 on, so the copy has begun before it is cancelled and
  // the check between reads has to notice it.
  cancelling->on_read = [&](std::size_t offset) {
    if (offset >= 8192) cancel_flag->store(true);
    return BundleStatus{};
  };
  auto cancelled = expect_error(writer.add_entry_stream("a", "s", std::move(cancelling), check));
  EXPECT_EQ(cancelled.code, "cancelled");
  EXPECT_EQ(cancelled.category, ErrorCategory::kInterrupted);

  // The first work folder still holds its candidate file, so the second writer needs a folder of
  // its own.
  test::ContextFixture other;
  auto timed = open_archive_writer(create_candidate_file(other.context).value(), kBundleArchiveLimits,
                                   test::test_password());
  auto fresh_flag = make_cancel_flag();
  auto fresh = JobClock::make(time.function(), fresh_flag).value();
  const ArchiveCheck budget = [&] { return archive_writer_abort_check(*fresh); };
  auto slow = std::make_unique<test::MemoryStream>(std::string(20000, 'y'));
  // Reads from offset 8192 on cost 45 seconds of fake time each, so the budget runs out part-way
  // through the copy without any real waiting.
  slow->on_read = [&](std::size_t offset) {
    if (offset >= 8192) time.advance(std::chrono::seconds(45));
    return BundleStatus{};
  };
  auto spent = expect_error(timed.add_entry_stream("a", "s", std::move(slow), budget));
  EXPECT_EQ(spent.code, "archive_io_failed");
  EXPECT_EQ(spent.category, ErrorCategory::kTimedOut);
}

// A failed read of the entry's stream keeps its category; only the job's own
// cancel, seen by the check, is "cancelled".
TEST_F(WriterTest, StreamReadFailuresKeepTheirCategory) {
  struct Row {
    const char* name;
    BundleError error;
    ErrorCategory category;
  };
  // The last row is the telling one: its error has the code and the category of a cancellation,
  // but it comes from the stream and not from the check. It must therefore come out as
  // archive_io_failed, with its category kept.
  const std::vector<Row> rows = {
      {"permission", os_error(EACCES), ErrorCategory::kPermissionDenied},
      {"disk", os_error(EIO), ErrorCategory::kOther},
      {"interrupted read", bundle_error(ErrorCategory::kInterrupted, "cancelled"), ErrorCategory::kInterrupted},
  };
  for (const auto& row : rows) {
    // A new fixture for each row, because the candidate file of the previous row would block the
    // creation of the next.
    test::ContextFixture fixture;
    auto writer = open_archive_writer(create_candidate_file(fixture.context).value(), kBundleArchiveLimits,
                                      test::test_password());
    auto failing = std::make_unique<test::MemoryStream>(std::string(20000, 'z'));
    // The first 8192 bytes are delivered, so the failure strikes in the middle of an entry and not
    // at its start.
    failing->on_read = [&](std::size_t offset) { return offset >= 8192 ? BundleStatus(row.error) : BundleStatus{}; };
    auto failed = expect_error(writer.add_entry_stream("a", "s", std::move(failing), kNoCheck));
    EXPECT_EQ(failed.code, "archive_io_failed") << row.name;
    EXPECT_EQ(failed.category, row.category) << row.name;
  }
}

// An archive without entries cannot be finished; the reader would refuse one as well, with
// "entry_count_mismatch".
TEST_F(WriterTest, FinishingWithoutEntriesFails) {
  EXPECT_EQ(expect_error(finish_archive(open(), *clock_)).code, "archive_failed");
}

TEST_F(WriterTest, ArchiveSizeCapIsNeverPassed) {
  ArchiveLimits small = kBundleArchiveLimits;
  // Smaller than the 4000 bytes written below, which keep their size when compressed, so the cap
  // is reached inside the entry.
  small.max_archive_bytes = 2000;
  auto writer = open(small);
  // Random bytes do not compress: the entry's own packed data passes the cap.
  auto noise = random_bytes(4000).value();
  auto refused = expect_error(writer.add_entry_stream("noise", "s", stream(noise), kNoCheck));
  EXPECT_EQ(refused.code, "archive_io_failed");
  EXPECT_EQ(refused.category, ErrorCategory::kInvalidData);
  // The file on disk is measured after the refusal: the cap holds for the bytes written, not just
  // for the result reported.
  EXPECT_LE(std::filesystem::file_size(fixture_.context->work_folder() / "candidate.part"), 2000u);

  // An entry that fits, then a header that does not.
  test::ContextFixture other;
  // An empty entry needs little room, but the header that describes it does not fit into 100
  // bytes. The limit is thus met by finish_archive, which reports "archive_limit".
  small.max_archive_bytes = 100;
  auto tight = open_archive_writer(create_candidate_file(other.context).value(), small, test::test_password());
  ASSERT_TRUE(tight.add_entry_bytes("a", "", kNoCheck).ok());
  EXPECT_EQ(expect_error(finish_archive(std::move(tight), *clock_)).code, "archive_limit");
  EXPECT_LE(std::filesystem::file_size(other.context->work_folder() / "candidate.part"), 100u);
}

// The digests are of the plain contents and must agree, while the salt and the IVs are drawn anew
// for each archive. Equal ones would make equal inputs recognisable from their packed data.
TEST(BundleArchiveWriter, TwoArchivesOfOneInputDifferInSaltAndIvs) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"a.json", "{}"}, {"b.json", "[1]"}};
  auto first = write_archive(entries);
  auto second = write_archive(entries);
  EXPECT_EQ(first.digests, second.digests);
  ArchiveFile a(first.bytes);
  ArchiveFile b(second.bytes);
  auto pa = open_bytes(a);
  auto pb = open_bytes(b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Offsets 2 and 18 are where the 16-byte salt and the 16-byte IV lie in the AES properties.
    const auto& fa = pa->parsed().streams.folders[i].coders[0].properties;
    const auto& fb = pb->parsed().streams.folders[i].coders[0].properties;
    EXPECT_NE(fa.substr(2, 16), fb.substr(2, 16));
    EXPECT_NE(fa.substr(18, 16), fb.substr(18, 16));
  }
}

// ---- Reader ----

TEST(BundleArchiveReader, BudgetIsChargedBeforeReading) {
  // Three bytes of file against a budget of 10, so that the size asked for, the size delivered and
  // the size left are all different numbers.
  ArchiveFile file("abc");
  BoundedArchiveReader reader(file.fd.get(), 10, kNoCheck);
  std::uint8_t buffer[16];
  // Asking for 11 is refused outright, though the file holds just 3, and the next line shows that
  // the refusal costs nothing.
  EXPECT_EQ(expect_error(reader.read(buffer, 11)).code, "archive_read_limit");
  EXPECT_EQ(reader.remaining(), 10u);
  auto got = reader.read(buffer, 10);
  ASSERT_TRUE(got.ok());
  // Ten bytes were asked for and three arrived. Only the three are charged, which leaves 7.
  EXPECT_EQ(got.value(), 3u);
  EXPECT_EQ(reader.remaining(), 7u);
  // The file is at its end, so a read that must be filled fails with UnexpectedEof, where the
  // plain read would return 0.
  EXPECT_EQ(expect_error(reader.read_exact(buffer, 1)).category, ErrorCategory::kUnexpectedEof);

  // A cancelled check becomes the marker, which maps back to "cancelled".
  BoundedArchiveReader cancelled(file.fd.get(), 10, [] { return BundleStatus(bundle_error(ErrorCategory::kInterrupted, "cancelled")); });
  // Any call that runs the check will do; a seek does so without touching the budget. The category
  // has to change from Interrupted to Other, or read_exact would retry the cancelled read
  // endlessly.
  auto marker = expect_error(cancelled.seek(0));
  EXPECT_TRUE(marker.read_cancelled);
  EXPECT_EQ(marker.category, ErrorCategory::kOther);
  EXPECT_EQ(archive_error_code(ArchiveFailure::io_failure(marker)).code, "cancelled");
  // Another error of category Other is no cancellation.
  EXPECT_EQ(archive_error_code(ArchiveFailure::io_failure(bundle_error(ErrorCategory::kOther, "archive_cancelled"))).code,
            "archive_io_failed");
  EXPECT_EQ(archive_error_code(ArchiveFailure::format("x")).code, "invalid_encrypted_archive");
}

// The archive's exact size is accepted and one byte less is refused, before any of its contents
// are read.
TEST(BundleArchiveReader, FileSizeAgainstTheLimit) {
  const auto& written = sample_archive();
  ArchiveLimits limits = kBundleArchiveLimits;
  limits.max_archive_bytes = written.bytes.size();
  ArchiveFile file(written.bytes);
  EXPECT_TRUE(open_bytes(file, limits).ok());
  limits.max_archive_bytes -= 1;
  EXPECT_EQ(expect_error(open_bytes(file, limits)).code, "archive_limit");
}

// The limits are set to what the sample really holds and then lowered by one byte, one limit at a
// time. The other is restored in between, so each refusal has a single cause.
TEST(BundleArchiveReader, EntryAndTotalSizesAgainstTheLimits) {
  const auto& written = sample_archive();
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  // The largest entry and the sum of all entries come from the writer's digests, so the test keeps
  // working when the sample changes.
  for (const auto& d : written.digests) {
    largest = std::max(largest, d.bytes);
    total += d.bytes;
  }
  ArchiveFile file(written.bytes);
  ArchiveLimits limits = kBundleArchiveLimits;
  limits.max_entry_bytes = largest;
  limits.max_total_bytes = total;
  auto exact = open_bytes(file, limits);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(verify_archive_entries(exact.value(), written.digests, limits, kNoCheck).ok());
  limits.max_entry_bytes = largest - 1;
  EXPECT_EQ(expect_error(open_bytes(file, limits)).code, "invalid_entry");
  limits.max_entry_bytes = largest;
  limits.max_total_bytes = total - 1;
  EXPECT_EQ(expect_error(open_bytes(file, limits)).code, "invalid_entry");
}

// The format has no separate password check. A wrong key still decrypts to bytes, and the failure
// shows when the decoder behind the AES step cannot make sense of them.
TEST(BundleArchiveReader, WrongPasswordFailsTheOpening) {
  ArchiveFile file(sample_archive().bytes);
  auto opened = open_bounded_archive(file.fd.get(), kBundleArchiveLimits, ArchivePassword::from_text("not it"), kNoCheck);
  // The header decodes to garbage: a decoder failure, an I/O failure of the reader.
  auto error = expect_error(opened);
  // Errors from the decoding streams count as I/O failures, so the code is not
  // invalid_encrypted_archive although the category is InvalidData.
  EXPECT_EQ(error.code, "archive_io_failed");
  EXPECT_EQ(error.category, ErrorCategory::kInvalidData);
}

// Refusals: each row an archive and the code its opening must fail with.
TEST(BundleArchiveReader, RefusedArchives) {
  const std::string& good = sample_archive().bytes;
  // Rebuilds the good archive with one change to its headers, so that the tested fault is what the
  // reader meets and not a CRC that no longer matches.
  auto with = [&](test::HeaderEdit edit) { return test::edit_archive(good, edit); };
  auto folder0 = [](sevenz::ArchiveHeader& h) -> sevenz::Folder& { return h.streams.folders[0]; };
  struct Row {
    const char* name;
    std::string bytes;
    const char* code;
  };
  std::string unfinished = good;
  // Bytes 8 to 31 are the start header's CRC and the 20 bytes it covers. All zero, they take the
  // reader's branch for an unfinished archive.
  std::fill(unfinished.begin() + 8, unfinished.begin() + 32, '\0');
  std::string bad_start_crc = good;
  // One flipped bit in the stored CRC, with the header itself untouched.
  bad_start_crc[8] = static_cast<char>(bad_start_crc[8] ^ 1);
  std::string bad_signature = good;
  bad_signature[0] = 'Z';
  std::string major_one = good;
  major_one[6] = 1;
  std::uint64_t next_header_size = 0;
  // The next header's size is a little-endian number at bytes 20 to 27. The loop starts with the
  // highest byte and shifts the others in below it. The rows use it to pad the next header to
  // exactly 1024 and 1025 bytes.
  for (int i = 7; i >= 0; --i) next_header_size = (next_header_size << 8) | static_cast<std::uint8_t>(good.at(20 + i));

  const std::vector<Row> rows = {
      {"unchanged edit", with({}), ""},
      {"unfinished start header", unfinished, "invalid_encrypted_archive"},
      {"start header CRC", bad_start_crc, "invalid_encrypted_archive"},
      {"signature", bad_signature, "invalid_encrypted_archive"},
      {"major version 1", major_one, "invalid_encrypted_archive"},
      {"plain header", with({.plain_header = true}), "invalid_encrypted_archive"},
      {"next header of 1024 bytes", with({.next_header_padding = 1024 - next_header_size}), ""},
      {"next header over 1024 bytes", with({.next_header_padding = 1100}), "invalid_encrypted_archive"},
      {"next header of 1025 bytes", with({.next_header_padding = 1025 - next_header_size}), "invalid_encrypted_archive"},
      {"third coder in the header block",
       with({.encoded = [](sevenz::StreamsInfo& s) { s.folders[0].coders.push_back(s.folders[0].coders[1]); }}),
       "invalid_encrypted_archive"},
      {"header LZMA dictionary 1 MiB",
       with({.encoded = [](sevenz::StreamsInfo& s) { s.folders[0].coders[1].properties = sevenz::encode_lzma_properties(1 << 20); }}),
       "invalid_encrypted_archive"},
      {"header AES cycles 20",
       with({.encoded = [](sevenz::StreamsInfo& s) { s.folders[0].coders[0].properties[0] = static_cast<char>(0xC0 | 20); }}),
       "invalid_encrypted_archive"},
      {"entry AES cycles 20",
       with({.header = [&](sevenz::ArchiveHeader& h) { folder0(h).coders[0].properties[0] = static_cast<char>(0xC0 | 20); }}),
       "invalid_encrypted_archive"},
      {"entry LZMA2", with({.header = [&](sevenz::ArchiveHeader& h) { folder0(h).coders[1].method = "\x21"; }}),
       "invalid_encrypted_archive"},
      {"coders in the other order",
       with({.header = [&](sevenz::ArchiveHeader& h) {
         // Only the two coders change places; the bind pairs and the packed stream still name the
         // old positions.
         std::swap(folder0(h).coders[0], folder0(h).coders[1]);
       }}),
       "invalid_encrypted_archive"},
      {"AES without salt",
       with({.header = [&](sevenz::ArchiveHeader& h) {
         // The new properties have the IV flag without the salt flag. The second byte, 0x0f, gives
         // the IV 15 + 1 = 16 bytes, and substr(18) keeps the old IV, so 18 bytes remain of the
         // 34.
         auto& p = folder0(h).coders[0].properties;
         p = std::string(1, static_cast<char>(0x40 | 19)) + std::string(1, '\x0f') + p.substr(18);
       }}),
       "invalid_encrypted_archive"},
      {"solid: two entries in one block",
       with({.header = [](sevenz::ArchiveHeader& h) {
         // Merges the first two blocks: two sub-streams, the unpacked and the packed sizes added
         // up, and the second block removed. The header stays consistent in itself, so the
         // reader's rule against solid blocks has to refuse it.
         auto& s = h.streams;
         s.folders[0].substreams = 2;
         s.folders[0].unpack_sizes[1] += s.substream_sizes[1];
         s.folders.erase(s.folders.begin() + 1);
         s.pack_sizes[0] += s.pack_sizes[1];
         s.pack_sizes.erase(s.pack_sizes.begin() + 1);
       }}),
       "entry_count_mismatch"},
      {"no entries",
       with({.header = [](sevenz::ArchiveHeader& h) {
         h.streams = {};
         h.files.clear();
       }}),
       "entry_count_mismatch"},
      {"257 entries",
       with({.header = [](sevenz::ArchiveHeader& h) {
         // One entry over the ceiling of 256. The parser is given that ceiling and refuses first,
         // so the code is invalid_encrypted_archive and not the entry_count_mismatch of the later
         // test.
         auto& s = h.streams;
         while (h.files.size() < 257) {
           h.files.push_back({"extra" + std::to_string(h.files.size()), true, false, false});
           s.folders.push_back(s.folders[0]);
           s.pack_sizes.push_back(0);
           s.substream_sizes.push_back(s.substream_sizes[0]);
           s.substream_crcs.push_back(s.substream_crcs[0]);
         }
       }}),
       "invalid_encrypted_archive"},
      {"names differing in case",
       with({.header = [](sevenz::ArchiveHeader& h) {
         h.files[0].name = "Logs/a.json";
         h.files[1].name = "logs/A.json";
       }}),
       "invalid_entry"},
      {"name with ..", with({.header = [](sevenz::ArchiveHeader& h) { h.files[0].name = "a/../b"; }}), "invalid_entry"},
      {"entry without data stream",
       with({.header = [](sevenz::ArchiveHeader& h) {
         // A block without sub-streams is added along with the file, so that the number of blocks
         // still equals the number of files. Without it the archive would fail the count rule and
         // not reach the rule for entries.
         h.files.push_back({"no-stream.json", false, false, false});
         auto folder = h.streams.folders[0];
         folder.substreams = 0;
         h.streams.folders.push_back(folder);
         h.streams.pack_sizes.push_back(0);
       }}),
       "invalid_entry"},
      {"directory entry",
       with({.header = [](sevenz::ArchiveHeader& h) {
         // The same extra block as in the row above, here so that the directory flag is reached
         // past the count rule.
         h.files.push_back({"folder", false, true, false});
         auto folder = h.streams.folders[0];
         folder.substreams = 0;
         h.streams.folders.push_back(folder);
         h.streams.pack_sizes.push_back(0);
       }}),
       "invalid_entry"},
  };
  // Blocks the writer's shape refuses at the header that any chain lets
  // through to their read, where their data no longer decodes (or, for
  // LZMA2 without its property byte, the block is refused then).
  const std::map<std::string, std::string> data_block_rows = {{"entry AES cycles 20", "archive_io_failed"},
                                                              {"entry LZMA2", "invalid_encrypted_archive"},
                                                              {"coders in the other order", "archive_io_failed"},
                                                              {"AES without salt", "archive_io_failed"}};
  for (const auto blocks : {ArchiveBlocks::kWriterShape, ArchiveBlocks::kAnyChain}) {
    // Every row runs under both block rules, since the start header, the encoded header and the
    // entry list must be judged alike in either case.
    for (const auto& row : rows) {
      SCOPED_TRACE(blocks == ArchiveBlocks::kAnyChain ? "any chain" : "writer's shape");
      ArchiveFile file(row.bytes);
      auto opened = open_bounded_archive(file.fd.get(), kBundleArchiveLimits, test::test_password(), {}, blocks);
      if (std::string(row.code).empty()) {
        EXPECT_TRUE(opened.ok()) << row.name << ": " << (opened.ok() ? "" : opened.error().code);
        continue;
      }
      if (blocks == ArchiveBlocks::kAnyChain && data_block_rows.contains(row.name)) {
        // These archives must open, because their headers are well formed, and then fail on entry
        // 0, the one whose block was edited.
        ASSERT_TRUE(opened.ok()) << row.name << ": " << opened.error().code;
        std::string text;
        auto read = read_entry_stream(opened.value(), 0, read_metadata_entry(kNoCheck, text, 1u << 30));
        ASSERT_FALSE(read.ok()) << row.name;
        EXPECT_EQ(read.error().code, data_block_rows.at(row.name)) << row.name;
        continue;
      }
      ASSERT_FALSE(opened.ok()) << row.name;
      EXPECT_EQ(opened.error().code, row.code) << row.name;
      // Whatever the code, a refused archive counts as invalid data and not as a failure of the
      // system.
      EXPECT_EQ(opened.error().category, ErrorCategory::kInvalidData) << row.name;
    }
  }
}

// Data blocks the 7z program wrote, each read back byte for byte when any
// chain of the format's coders is allowed: LZMA2, LZMA with a 1 MiB
// dictionary, a chain of three coders (Delta, LZMA2, AES), Deflate and Copy,
// all under the program's AES coder, which writes no salt. The writer's
// shape refuses every one of them at the header, whose own block stays the
// writer's either way (the rows above).
TEST(BundleArchiveReader, AnyChainOfTheFormatsCodersIsReadWhenAllowed) {
  // The log of 1.5 million characters is larger than the 1 MiB dictionary, so the decoders have to
  // work across its whole width. The small second entry shows that the next block is found and
  // read as well.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"sessions/app/log.jsonl", test::log_text(1500000, 3)}, {"summary.json", R"({"completeness":"complete"})"}};
  struct Row {
    const char* name;
    std::vector<std::string> methods;
    std::vector<std::string> chain;  // the first entry's coders, first to last as the bytes pass them
  };
  const std::string aes(sevenz::kAesMethod);
  const std::string lzma2(sevenz::kLzma2Method);
  const Row rows[] = {
      {"LZMA2", {"-m0=LZMA2:d=1m"}, {aes, lzma2}},
      {"LZMA of 1 MiB", {"-m0=LZMA:d=1m"}, {aes, std::string(sevenz::kLzmaMethod)}},
      {"three coders", {"-m0=Delta:4", "-m1=LZMA2:d=1m"}, {aes, lzma2, std::string(sevenz::kDeltaMethod)}},
      {"Deflate", {"-m0=Deflate"}, {aes, std::string(sevenz::kDeflateMethod)}},
      {"Copy", {"-m0=Copy"}, {aes, std::string(sevenz::kCopyMethod)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ArchiveFile file(test::seven_zip_blocks_archive(entries, row.methods));
    // Opened without naming the block rule, which means the writer's shape, and refused.
    auto writer_shape = open_bounded_archive(file.fd.get(), kBundleArchiveLimits, test::test_password(), kNoCheck);
    EXPECT_EQ(expect_error(writer_shape).code, "invalid_encrypted_archive");

    auto opened = open_bounded_archive(file.fd.get(), kBundleArchiveLimits, test::test_password(), kNoCheck,
                                       ArchiveBlocks::kAnyChain);
    ASSERT_TRUE(opened.ok()) << opened.error().code;
    const auto& folder = opened->parsed().streams.folders.at(0);
    // The coders may be stored in any order, so the order in which the bytes pass them is taken
    // from simple_chain and not from their positions.
    auto order = sevenz::simple_chain(folder);
    ASSERT_TRUE(order.ok());
    std::vector<std::string> chain;
    for (auto index : order.value()) chain.push_back(folder.coders[index].method);
    EXPECT_EQ(chain, row.chain);
    for (const auto& coder : folder.coders) {
      if (coder.method == sevenz::kLzmaMethod) {
        // Confirms that 7z did write the 1 MiB dictionary asked for, which is larger than the 256
        // KiB the writer's shape allows.
        EXPECT_EQ(sevenz::lzma_dictionary(coder), 1u << 20);
      }
    }
    ASSERT_EQ(opened->entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string text;
      auto read = read_entry_stream(opened.value(), i, read_metadata_entry(kNoCheck, text, 1u << 22));
      ASSERT_TRUE(read.ok()) << entries[i].first << ": " << read.error().code;
      // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not 1.5 million
      // characters.
      EXPECT_TRUE(text == entries[i].second) << entries[i].first << ": " << text.size() << " bytes";
    }
  }
}

// Header bytes the writer never produces, refused by the parser itself.
TEST(BundleArchiveReader, HeaderShapesTheWriterNeverMakes) {
  const sevenz::HeaderBounds bounds;
  const std::string aes_props_65(65, '\0');
  std::string big_props = "\x01\x04\x06\x00\x01\x09\x10\x00\x07\x0b\x01\x00\x01\x24\x06\xf1\x07\x01\x41";
  big_props += aes_props_65;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"additional streams", std::string("\x01\x03\x00\x00", 4)},
           {"coder properties over 64 bytes", big_props},
           {"external folders", std::string("\x01\x04\x06\x00\x01\x09\x10\x00\x07\x0b\x01\x01", 12)},
           {"bytes after the end", std::string("\x01\x00\x00", 3)},
           {"not a header", std::string("\x17\x00", 2)}}) {
    EXPECT_FALSE(sevenz::parse_header(bytes, bounds).ok()) << name;
  }
  // The smallest header, opened and closed at once, is accepted. It shows that the refusals above
  // are due to what the rows add.
  EXPECT_TRUE(sevenz::parse_header(std::string("\x01\x00", 2), bounds).ok());
}

// The coder rules and the encoded header's bounds, each at its edge: one
// step inside is taken, one step beyond is refused.
TEST(BundleArchiveReader, BlockRulesAtTheirBounds) {
  const sevenz::HeaderBounds bounds;
  const auto block = [](std::string aes_properties, sevenz::Coder codec) {
    sevenz::Folder folder;
    // Coder 0 is AES and coder 1 the codec. The bind pair feeds input 1 from output 0, and the
    // packed stream enters at input 0, so bytes pass AES first. The rows below depart from this
    // block in one point each.
    folder.coders = {{std::string(sevenz::kAesMethod), std::move(aes_properties)}, std::move(codec)};
    folder.bind_pairs = {{1, 0}};
    folder.packed_streams = {0};
    folder.unpack_sizes = {32, 16};
    return folder;
  };
  const std::string aes = sevenz::encode_aes_properties({});
  // Replaces one property byte. Byte 0 holds the flags and the cycles power. Byte 1 holds the
  // sizes less one: 0x7F means 7 + 1 = 8 bytes of salt and 15 + 1 = 16 of IV.
  const auto with_aes_byte = [&](std::size_t at, std::uint8_t value) {
    std::string p = aes;
    p[at] = static_cast<char>(value);
    return p;
  };
  const sevenz::Coder lzma{std::string(sevenz::kLzmaMethod), sevenz::encode_lzma_properties(262144)};
  const sevenz::Coder deflate{std::string(sevenz::kDeflateMethod), ""};
  std::string lzma_5e = lzma.properties;
  // 0x5E is 94, which unpacks to lc 4, lp 0 and pb 2. That is valid LZMA, so the row is refused
  // for not being the writer's shape and not for being malformed.
  lzma_5e[0] = 0x5E;
  sevenz::Folder swapped_pair = block(aes, lzma);
  // Input 0 from output 1 would send the bytes through the codec before AES.
  swapped_pair.bind_pairs = {{0, 1}};
  sevenz::Folder one_coder = block(aes, lzma);
  one_coder.coders.pop_back();
  const std::vector<std::tuple<const char*, sevenz::Folder, bool>> rows = {
      {"AES and LZMA of 256 KiB", block(aes, lzma), true},
      {"AES and Deflate", block(aes, deflate), true},
      {"cycles power 19", block(with_aes_byte(0, 0xC0 | 19), lzma), true},
      {"cycles power 20", block(with_aes_byte(0, 0xC0 | 20), lzma), false},
      {"an 8-byte salt", block(with_aes_byte(1, 0x7F), lzma), false},
      {"no IV flag", block(with_aes_byte(0, 0x80 | 19), lzma), false},
      {"AES properties of 33 bytes", block(aes.substr(0, 33), lzma), false},
      {"LZMA dictionary 262145",
       block(aes, {std::string(sevenz::kLzmaMethod), sevenz::encode_lzma_properties(262145)}), false},
      {"LZMA first byte 0x5E", block(aes, {std::string(sevenz::kLzmaMethod), lzma_5e}), false},
      {"LZMA2", block(aes, {std::string(sevenz::kLzma2Method), std::string(1, '\x10')}), false},
      {"Deflate with a property byte", block(aes, {std::string(sevenz::kDeflateMethod), std::string(1, '\0')}), false},
      {"bind pair input 0 output 1", swapped_pair, false},
      {"one coder", one_coder, false},
  };
  for (const auto& [name, folder, taken] : rows) {
    // The name of the row is printed on failure, as a bare true or false would not tell which rule
    // gave way.
    EXPECT_EQ(sevenz::check_block_coders(folder, bounds).ok(), taken) << name;
  }

  // The encoded header: one packed stream, one block, each size at most 256 KiB.
  const auto encoded = [&](std::uint64_t packed, std::uint64_t unpacked, std::size_t blocks) {
    sevenz::StreamsInfo info;
    for (std::size_t i = 0; i < blocks; ++i) {
      sevenz::Folder folder = block(aes, lzma);
      // Both coders get the same output size, so the bound is tested on the block's output
      // whichever coder is taken to be the last.
      folder.unpack_sizes = {unpacked, unpacked};
      info.folders.push_back(folder);
      info.pack_sizes.push_back(packed);
    }
    return sevenz::encode_encoded_header(info);
  };
  // 262144 is 256 KiB. The rows put the unpacked size, then the packed size, one byte over, and
  // then ask for two blocks of harmless size.
  EXPECT_TRUE(sevenz::parse_encoded_header(encoded(262144, 262144, 1), bounds).ok());
  EXPECT_FALSE(sevenz::parse_encoded_header(encoded(262144, 262145, 1), bounds).ok());
  EXPECT_FALSE(sevenz::parse_encoded_header(encoded(262145, 262144, 1), bounds).ok());
  EXPECT_FALSE(sevenz::parse_encoded_header(encoded(100, 100, 2), bounds).ok());
  sevenz::StreamsInfo two_packed;
  two_packed.folders.push_back(block(aes, lzma));
  // Two packed sizes for a single block, which is a different fault from the two blocks above.
  two_packed.pack_sizes = {50, 50};
  EXPECT_FALSE(sevenz::parse_encoded_header(sevenz::encode_encoded_header(two_packed), bounds).ok());
}

// The header may claim more packed data than the file holds. The claim is tested at its edge:
// ending exactly with the file is accepted, one byte further is "archive_limit".
TEST(BundleArchiveReader, PackedDataPastTheEndOfTheFile) {
  const std::string& good = sample_archive().bytes;
  auto past = [&](std::uint64_t extra) {
    return test::edit_archive(good, {.header = [&](sevenz::ArchiveHeader& h) {
      // The edited header is written right after the entries' packed data.
      std::uint64_t end = sevenz::kStartHeaderSize + h.streams.pack_pos;
      for (auto size : h.streams.pack_sizes) end += size;
      // Only the last packed size grows, so the offsets of the blocks before it stay as they were.
      h.streams.pack_sizes.back() += extra;
      (void)end;
    }});
  };
  // Find how far the file goes beyond the packed data, then claim one byte more.
  const std::string unchanged = past(0);
  ArchiveFile probe(unchanged);
  auto opened = open_bytes(probe);
  ASSERT_TRUE(opened.ok());
  std::uint64_t end = sevenz::kStartHeaderSize + opened->parsed().streams.pack_pos;
  for (auto size : opened->parsed().streams.pack_sizes) end += size;
  // The packed data is followed by the headers, so the file goes on beyond it. This is how many
  // bytes the last block can claim before its end leaves the file.
  const std::uint64_t slack = unchanged.size() - end;
  ArchiveFile at_end(past(slack));
  // Opening succeeds although the claim now covers the headers too, because the opening compares
  // sizes and does not decode entries.
  EXPECT_TRUE(open_bytes(at_end).ok());
  ArchiveFile beyond(past(slack + 1));
  EXPECT_EQ(expect_error(open_bytes(beyond)).code, "archive_limit");
}

// Archives of the 7z program are never the collector's shape.
TEST(BundleArchiveReader, SevenZipProgramArchivesAreRefused) {
  testing::TempDir dir("vx-7z-fixtures");
  std::ofstream(dir.path() / "a.jsonl") << test::log_text(5000);
  std::ofstream(dir.path() / "b.jsonl") << test::log_text(7000, 2);
  const std::string pw = "-p" + std::string(test::test_password()->text());
  struct Row {
    const char* name;
    std::vector<std::string> switches;
  };
  // Three departures from the shape: Deflate blocks and an encrypted header as 7z itself writes
  // them, a solid LZMA2 block, and a header that is neither encrypted nor compressed. All use the
  // right password, so the refusal is not about the key.
  for (const Row& row : std::vector<Row>{{"deflate encrypted header", {"-mhe=on", "-m0=Deflate", "-ms=off"}},
                                         {"lzma2 solid", {"-mhe=on", "-m0=LZMA2", "-ms=on"}},
                                         {"plain header", {"-mhe=off", "-mhc=off", "-m0=Deflate"}}}) {
    const auto archive = dir.path() / (std::string(row.name) + ".7z");
    std::vector<std::string> args = {"a", "-bd", pw};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.push_back(archive.string());
    args.push_back((dir.path() / "a.jsonl").string());
    args.push_back((dir.path() / "b.jsonl").string());
    auto made = test::run_tool(test::seven_zip(), args);
    ASSERT_EQ(made.exit_code, 0) << row.name << made.standard_error;
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    auto opened = open_bounded_archive(fd.get(), kBundleArchiveLimits, test::test_password(), kNoCheck);
    EXPECT_EQ(expect_error(opened).code, "invalid_encrypted_archive") << row.name;
  }
}

// The same interruption gives different codes depending on who notices it. The reader marks a
// cancellation seen by its own check, while an error returned by the consumer is merely wrapped.
TEST(BundleArchiveReader, CancelAndBudgetWhileDecoding) {
  ArchiveFile file(sample_archive().bytes);
  test::FakeClock time;
  auto flag = make_cancel_flag();
  auto clock = JobClock::make(time.function(), flag).value();
  const ArchiveCheck check = publish_check(clock);
  const std::size_t log_entry = 2;  // 300 KB: several reads of the file
  // `between_reads` is called with the number of reads done so far, so acting at 1 means that one
  // buffer has already been delivered. `consumer_checks` decides whether the consumer looks at the
  // job before the reader can.
  auto decode = [&](std::function<BundleStatus(std::size_t)> between_reads, bool consumer_checks) {
    // Opened with the check while the job is still in good order, so the interruption can only
    // come during decoding.
    auto archive = open_bytes(file, kBundleArchiveLimits, check);
    EXPECT_TRUE(archive.ok());
    if (!archive.ok()) return BundleError{};
    std::size_t reads = 0;
    auto status = read_entry_stream(archive.value(), log_entry, [&](const ArchiveEntry&, ByteStream& stream) -> BundleStatus {
      std::uint8_t buffer[32768];
      for (;;) {
        VX_TRY(between_reads(reads++));
        if (consumer_checks) VX_TRY(check());
        auto got = stream.read(buffer);
        if (!got.ok()) return got.error();
        if (got.value() == 0) return {};
      }
    });
    EXPECT_FALSE(status.ok());
    return status.ok() ? BundleError{} : status.error();
  };
  // The file read notices the cancellation: "cancelled".
  auto by_read = decode([&](std::size_t n) { if (n == 1) flag->store(true); return BundleStatus{}; }, false);
  EXPECT_EQ(by_read.code, "cancelled");
  EXPECT_EQ(by_read.category, ErrorCategory::kInterrupted);
  // The consumer's own check notices it: archive_io_failed, Interrupted.
  flag = make_cancel_flag();
  // The old clock is tied to a flag that is already set, so it is replaced. `check` refers to the
  // variable and picks up the new clock.
  clock = JobClock::make(time.function(), flag).value();
  auto by_consumer = decode([&](std::size_t n) { if (n == 1) flag->store(true); return BundleStatus{}; }, true);
  // The consumer returns the check's error as it is, without the reader's marker. It is therefore
  // wrapped as an I/O failure, and only the category still tells of the interruption.
  EXPECT_EQ(by_consumer.code, "archive_io_failed");
  EXPECT_EQ(by_consumer.category, ErrorCategory::kInterrupted);
  // A spent 60-second budget during decoding.
  flag = make_cancel_flag();
  clock = JobClock::make(time.function(), flag).value();
  // 60 seconds is the whole budget, so time is up exactly when the limit is reached and not only
  // beyond it.
  auto spent = decode([&](std::size_t n) { if (n == 1) time.advance(std::chrono::seconds(60)); return BundleStatus{}; }, false);
  EXPECT_EQ(spent.code, "archive_io_failed");
  EXPECT_EQ(spent.category, ErrorCategory::kTimedOut);
}

// An entry of no bytes is read as every other entry is, up to its stream:
// the time check and seek at its block's packed data and the block's coders
// come first, so a cancelled job reads "cancelled" there and a coder the
// reader cannot build refuses the block.
TEST(BundleArchiveReader, AnEntryOfNoBytesGetsItsCheckSeekAndBlock) {
  const std::string& good = sample_archive().bytes;
  std::size_t empty_entry = 0;
  {
    ArchiveFile probe(good);
    auto opened = open_bytes(probe);
    ASSERT_TRUE(opened.ok());
    const auto& entries = opened->entries();
    // Looked up by name, so that this test does not depend on the order of the sample entries.
    empty_entry = static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.name == "empty.jsonl"; }) -
        entries.begin());
    ASSERT_LT(empty_entry, entries.size());
    ASSERT_EQ(entries[empty_entry].size, 0u);
  }
  const auto with_codec = [&](std::string method) {
    return test::edit_archive(good, {.header = [&](sevenz::ArchiveHeader& h) {
      // Only the method name changes. The Deflate coder has no properties, so turning it into
      // LZMA2 also gives an LZMA2 coder without the byte it needs.
      h.streams.folders.at(empty_entry).coders.at(1).method = method;
    }});
  };
  struct Row {
    const char* name;
    std::string bytes;
    ArchiveBlocks blocks;
    bool cancel;
    const char* code;  // empty: read, with no bytes
    ErrorCategory category;
  };
  // The last row combines two faults to fix their order: the seek and its check come before the
  // coders are built, so the cancellation is reported and not the unknown coder.
  const Row rows[] = {
      {"read", good, ArchiveBlocks::kWriterShape, false, "", ErrorCategory::kOther},
      {"read, any chain", good, ArchiveBlocks::kAnyChain, false, "", ErrorCategory::kOther},
      {"cancelled", good, ArchiveBlocks::kWriterShape, true, "cancelled", ErrorCategory::kInterrupted},
      {"cancelled, any chain", good, ArchiveBlocks::kAnyChain, true, "cancelled", ErrorCategory::kInterrupted},
      {"unknown coder", with_codec("\x7f"), ArchiveBlocks::kAnyChain, false, "invalid_encrypted_archive",
       ErrorCategory::kInvalidData},
      {"LZMA2 without its property byte", with_codec(std::string(sevenz::kLzma2Method)), ArchiveBlocks::kAnyChain,
       false, "invalid_encrypted_archive", ErrorCategory::kInvalidData},
      {"unknown coder, cancelled", with_codec("\x7f"), ArchiveBlocks::kAnyChain, true, "cancelled",
       ErrorCategory::kInterrupted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakeClock time;
    auto flag = make_cancel_flag();
    auto clock = JobClock::make(time.function(), flag).value();
    const ArchiveCheck check = publish_check(clock);
    ArchiveFile file(row.bytes);
    auto archive = open_bounded_archive(file.fd.get(), kBundleArchiveLimits, test::test_password(), check, row.blocks);
    ASSERT_TRUE(archive.ok()) << archive.error().code;
    // Set after the opening has succeeded, so that the read is what meets the cancelled job.
    if (row.cancel) flag->store(true);
    std::string text = "untouched";
    bool consumed = false;
    // Wraps the production consumer to learn whether it was called at all. The text is cleared
    // here, so an entry of no bytes still leaves a visible trace.
    auto read = read_entry_stream(archive.value(), empty_entry, [&](const ArchiveEntry& entry, ByteStream& stream) {
      consumed = true;
      text.clear();
      return read_metadata_entry(check, text, 1u << 20)(entry, stream);
    });
    if (std::string(row.code).empty()) {
      ASSERT_TRUE(read.ok()) << read.error().code;
      EXPECT_TRUE(consumed);
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, row.code);
    EXPECT_EQ(read.error().category, row.category);
    EXPECT_FALSE(consumed) << "the entry never reaches its consumer";
  }
}

// Exactly 262144 bytes pass and one byte more fails, on two entries of one archive, so that the
// size alone makes the difference.
TEST(BundleArchiveReader, MetadataConsumerCap) {
  const std::string text(262144, 'm');
  auto written = write_archive({{"manifest.json", text}, {"big.json", text + "x"}});
  ArchiveFile file(written.bytes);
  auto archive = open_bytes(file);
  ASSERT_TRUE(archive.ok());
  std::string exact;
  EXPECT_TRUE(read_entry_stream(archive.value(), 0, read_metadata_entry(kNoCheck, exact, 262144)).ok());
  EXPECT_EQ(exact, text);
  std::string over;
  auto failed = expect_error(read_entry_stream(archive.value(), 1, read_metadata_entry(kNoCheck, over, 262144)));
  // The consumer's "metadata_limit" is wrapped by read_entry_stream, so what is left of it here is
  // the category.
  EXPECT_EQ(failed.code, "archive_io_failed");
  EXPECT_EQ(failed.category, ErrorCategory::kInvalidData);
  // A manifest of exactly the cap is read whole (and is no JSON here).
  auto whole = read_manifest_bundle_id(file.fd.get(), test::test_password(), kNoCheck);
  // The error comes from the JSON reader, at the first letter, which proves that the size check
  // let the manifest through.
  EXPECT_EQ(expect_error(whole).code, "expected value at line 1 column 1");
}

TEST(BundleArchiveReader, ManifestBundleId) {
  // An archive without a manifest, and one whose manifest is a byte too long. The second keeps the
  // code "metadata_limit" because the recorded size is tested before any stream is opened.
  for (const auto& [entries, code] : std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>{
           {{{"summary.json", "{}"}}, "entry_missing"},
           {{{"manifest.json", std::string(262145, ' ')}}, "metadata_limit"},
       }) {
    auto written = write_archive(entries);
    ArchiveFile file(written.bytes);
    EXPECT_EQ(expect_error(read_manifest_bundle_id(file.fd.get(), test::test_password(), kNoCheck)).code, code);
  }
  // The first four are valid JSON without a usable id and share one code. The last two are not
  // JSON, and there the reader's own message is the code, position included.
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"jobId":"x"})", "bundle_id_missing"},
           {R"({"bundleId":5})", "bundle_id_missing"},
           {R"({"bundleId":"nope"})", "bundle_id_missing"},
           {R"(["11112222-3333-4444-8555-666677778888"])", "bundle_id_missing"},
           // What the JSON reader says, not a word of our own.
           {"not json", "expected ident at line 1 column 2"},
           {R"({"bundleId":)", "EOF while parsing a value at line 1 column 12"},
       }) {
    EXPECT_EQ(expect_error(bundle_id_from_manifest_json(text)).code, code) << text;
  }
  // As deep as the module channel carries, the manifest's own object the
  // first level; the next is refused, the depth named.
  auto manifest_at = [](std::size_t levels) {
    // The manifest's object is one level, so levels - 1 brackets bring the nesting to `levels`.
    // The id comes after the nested value, so it is found only if that value was read to its end.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"bundleId":"11112222-3333-4444-8555-666677778888"})";
  };
  // For 1025 levels there are 1024 opening brackets after the five characters {"x": and the last
  // of them stands at column 5 + 1024 = 1029.
  for (const auto& [levels, outcome] : std::vector<std::pair<std::size_t, std::string>>{
           {1024, "11112222-3333-4444-8555-666677778888"},
           {1025, "recursion limit exceeded: nesting deeper than 1024 levels at line 1 column 1029"},
       }) {
    auto written = write_archive({{"manifest.json", manifest_at(levels)}});
    ArchiveFile file(written.bytes);
    auto id = read_manifest_bundle_id(file.fd.get(), test::test_password(), kNoCheck);
    EXPECT_EQ(id.ok() ? format_uuid(id.value()) : id.error().code, outcome) << levels;
  }
  // The id may be written in braces, or without hyphens as further below; it is compared in its
  // usual hyphenated form.
  auto braced = bundle_id_from_manifest_json(R"({"bundleId":"{11112222-3333-4444-8555-666677778888}"})");
  ASSERT_TRUE(braced.ok());
  EXPECT_EQ(format_uuid(braced.value()), "11112222-3333-4444-8555-666677778888");
  // A repeated member is no fault of a JSON document: the later value counts.
  EXPECT_EQ(expect_error(bundle_id_from_manifest_json(R"({"bundleId":"11112222333344448555666677778888","bundleId":"x"})")).code,
            "bundle_id_missing");
  // The mirror image of the case before: a useless value first and a good one after it. Together
  // they show that the position decides, not which value happens to be valid.
  auto later = bundle_id_from_manifest_json(R"({"bundleId":"x","bundleId":"11112222333344448555666677778888"})");
  ASSERT_TRUE(later.ok()) << later.error().code;
  EXPECT_EQ(format_uuid(later.value()), "11112222-3333-4444-8555-666677778888");
  // The same rule through a whole archive. Both ids are well formed here, so the result tells
  // which of them was taken.
  auto written = write_archive({{"manifest.json", R"({"bundleId":"{00000000-0000-4000-8000-000000000000}",)"
                                                  R"("bundleId":"11112222-3333-4444-8555-666677778888"})"}});
  ArchiveFile file(written.bytes);
  auto read = read_manifest_bundle_id(file.fd.get(), test::test_password(), kNoCheck);
  ASSERT_TRUE(read.ok()) << read.error().code;
  EXPECT_EQ(format_uuid(read.value()), "11112222-3333-4444-8555-666677778888");
}

TEST(BundleArchiveReader, EntryPathRule) {
  // Two dots within a name are allowed, as only a part that is exactly "." or ".." is refused. 192
  // characters is the longest path.
  for (const std::string& ok : std::vector<std::string>{"collection/status.json", "a..b", ".a", std::string(192, 'a')}) {
    EXPECT_TRUE(is_valid_bundle_entry_path(ok)) << ok;
  }
  // 193 characters is one too many. A slash at either end or doubled leaves an empty part, and the
  // space, the backslash and the accented letter are outside the permitted characters.
  for (const std::string& bad : std::vector<std::string>{"", std::string(193, 'a'), "/a", "a/", "a//b", "./a", "a/../b", "a b", "a\\b", "é"}) {
    EXPECT_FALSE(is_valid_bundle_entry_path(bad)) << bad;
  }
}

TEST(BundleArchiveReader, PublishElapsed) {
  test::FakeClock time;
  auto clock = JobClock::make(time.function(), make_cancel_flag()).value();
  time.advance(std::chrono::milliseconds(2500));
  auto elapsed = publish_elapsed(*clock, MonoTime{1, 0});
  ASSERT_TRUE(elapsed.ok());
  // 2.5 s elapsed less a mark of 1 s leaves 1.5 s, kept as whole seconds and nanoseconds.
  EXPECT_EQ(elapsed.value(), (MonoTime{1, 500000000}));
  // The mark of 3 s lies after the 2.5 s elapsed, so the difference would be negative.
  EXPECT_EQ(expect_error(publish_elapsed(*clock, MonoTime{3, 0})).code, "clock_regressed");
  // The time now stands half a second before the moment the clock was made, so even a mark of zero
  // must be refused.
  time.go_back(std::chrono::seconds(3));
  EXPECT_EQ(expect_error(publish_elapsed(*clock, MonoTime{0, 0})).code, "clock_regressed");
}

// ---- Password ----

TEST(BundleArchivePassword, BuiltInPasswordIsNotInTheProgramFile) {
  auto password = ArchivePassword::built_in();
  // The search below uses the first 12 characters as well, and this makes sure that there are that
  // many.
  ASSERT_GE(password->text().size(), 12u);
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<std::size_t>(::lseek(self.get(), 0, SEEK_END));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, self.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // The whole text is searched for in both encodings. Its first 12 characters are searched for
  // too, in case only part of it had been left in the program.
  for (std::string_view needle : {password->text(), password->utf16le(), password->text().substr(0, 12)}) {
    EXPECT_EQ(::memmem(mapped, size, needle.data(), needle.size()), nullptr);
  }
  ::munmap(mapped, size);
  // And as `strings` sees the program: no run holds the text's first 8 characters.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The program's resolved path is passed because /proc/self/exe would mean another program once a
  // child process opens it. Path and text are passed as arguments, not pasted into the command, so
  // the shell does not interpret them.
  auto found = test::run_tool("/bin/sh", {"-c", "strings -n 6 \"$0\" | grep -c -F -e \"$1\"", program,
                                          std::string(password->text().substr(0, 8))});
  // The printed count is compared, because grep exits with 1 when it finds nothing.
  EXPECT_EQ(found.standard_output, "0\n");
  // A control run: this test's own name is certain to be in the program, so the same pipeline must
  // find it. Without this, a missing tool or a wrong path could pass for success.
  auto control = test::run_tool("/bin/sh", {"-c", "strings -n 6 \"$0\" | grep -c -F -e \"$1\"", program,
                                            "BuiltInPasswordIsNotInTheProgramFile"});
  EXPECT_NE(control.standard_output, "0\n");
}

TEST(BundleArchivePassword, KeysAreDerivedOncePerSaltAndMatchTheDerivation) {
  auto password = ArchivePassword::from_text("p\xc3\xa4ss");
  // The four characters become eight bytes, and ä changes from C3 A4 to E4 00. The length is given
  // because the literal contains zero bytes.
  EXPECT_EQ(password->utf16le(), std::string("p\0\xe4\0s\0s\0", 8));
  ArchivePassword::Salt salt{};
  salt[0] = 1;
  // A power of 6 means 2^6 = 64 rounds, which keeps the test fast while going through the same
  // derivation.
  const auto key = password->key(salt, 6);
  EXPECT_EQ(key, internal::derive_7z_aes_key(password->utf16le(), salt, 6));
  // A second request for the same salt and power must return the same key, whether kept or derived
  // anew.
  EXPECT_EQ(password->key(salt, 6), key);
  // The power is part of what identifies a kept key; if the salt alone were compared, this would
  // return the key for 6.
  EXPECT_NE(password->key(salt, 5), key);
  salt[0] = 2;
  EXPECT_NE(password->key(salt, 6), key);
}

// ---- Read-back verification ----

TEST(BundleArchiveVerify, ComparesNameSizeAndDigestByPosition) {
  const auto& written = sample_archive();
  ArchiveFile file(written.bytes);
  struct Row {
    const char* name;
    std::function<void(std::vector<EntryDigest>&)> change;
    const char* code;
  };
  for (const Row& row : std::vector<Row>{
           {"one fewer", [](auto& d) { d.pop_back(); }, "entry_count_mismatch"},
           {"one more", [](auto& d) { d.push_back(d[0]); }, "entry_count_mismatch"},
           {"order swapped", [](auto& d) { std::swap(d[0], d[1]); }, "archive_io_failed"},
           {"name case", [](auto& d) { d[0].path = "Collection/status.json"; }, "archive_io_failed"},
           {"digest of one other byte", [](auto& d) { d[2].sha256[10] = d[2].sha256[10] == 'a' ? 'b' : 'a'; }, "archive_io_failed"},
           {"upper-case digest",
            [](auto& d) {
              for (char& c : d[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            },
            "archive_io_failed"},
       }) {
    // Opened anew for each row, so that each verification starts with a full read budget.
    auto archive = open_bytes(file);
    ASSERT_TRUE(archive.ok());
    auto expected = written.digests;
    row.change(expected);
    auto verified = verify_archive_entries(archive.value(), expected, kBundleArchiveLimits, kNoCheck);
    ASSERT_FALSE(verified.ok()) << row.name;
    EXPECT_EQ(verified.error().code, row.code) << row.name;
    EXPECT_EQ(verified.error().category, ErrorCategory::kInvalidData) << row.name;
  }
}

// SHA-256 that cannot be set up (no provider offers it on this thread) is an
// internal failure, not a digest that differs: the archive is not judged
// damaged.
TEST(BundleArchiveVerify, ADigestThatCannotBeSetUpIsNoMismatch) {
  // One empty entry is enough, as the digest has to be set up even for no bytes. The archive is
  // written and opened before the library context changes, because deriving the key needs SHA-256
  // too.
  const auto written = write_archive({{"empty.jsonl", ""}});
  ArchiveFile file(written.bytes);
  auto archive = open_bytes(file);
  ASSERT_TRUE(archive.ok());
  OSSL_LIB_CTX* without_digests = OSSL_LIB_CTX_new();
  // The null provider offers no algorithms. Loading it explicitly also keeps OpenSSL from falling
  // back to its default provider in this context.
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(without_digests, "null");
  // The default context is set for the calling thread, and the previous one is returned so that it
  // can be put back.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(without_digests);
  auto verified = verify_archive_entries(archive.value(), written.digests, kBundleArchiveLimits, kNoCheck);
  // Put back before anything is asserted, so a failed expectation cannot leave the thread without
  // digests. The provider is then unloaded before the context it belongs to is freed.
  OSSL_LIB_CTX_set0_default(previous);
  OSSL_PROVIDER_unload(null_provider);
  OSSL_LIB_CTX_free(without_digests);
  const BundleError error = expect_error(verified);
  EXPECT_EQ(error.code, "archive_io_failed");
  EXPECT_EQ(error.category, ErrorCategory::kOther) << "not InvalidData: the archive is sound";
  // The same opened archive verifies once digests are available again, so the failed attempt has
  // left it usable.
  EXPECT_TRUE(verify_archive_entries(archive.value(), written.digests, kBundleArchiveLimits, kNoCheck).ok());
}

// The lower limit is given to the verification and not to the opening, so it is the verification's
// own count of decoded bytes that must refuse. The exact total passes and one byte less fails.
TEST(BundleArchiveVerify, DecodedBytesAgainstTheLimits) {
  const auto& written = sample_archive();
  ArchiveFile file(written.bytes);
  std::uint64_t total = 0;
  for (const auto& d : written.digests) total += d.bytes;
  auto archive = open_bytes(file);
  ASSERT_TRUE(archive.ok());
  ArchiveLimits limits = kBundleArchiveLimits;
  limits.max_total_bytes = total;
  EXPECT_TRUE(verify_archive_entries(archive.value(), written.digests, limits, kNoCheck).ok());
  limits.max_total_bytes = total - 1;
  // A second opening, so that the reads of the successful verification do not count against the
  // budget of this one.
  auto again = open_bytes(file);
  auto over = expect_error(verify_archive_entries(again.value(), written.digests, limits, kNoCheck));
  EXPECT_EQ(over.code, "archive_io_failed");
  EXPECT_EQ(over.category, ErrorCategory::kInvalidData);
}

TEST(BundleArchiveVerify, CancelBetweenReadsOfOneEntry) {
  const auto& written = sample_archive();
  ArchiveFile file(written.bytes);
  auto flag = make_cancel_flag();
  auto clock = JobClock::make(system_monotonic_clock(), flag).value();
  int checks = 0;
  const ArchiveCheck check = [&] {
    // Entry 2 is read in several blocks; cancel part-way through it.
    if (++checks == 12) flag->store(true);
    auto left = job_time_remaining(*clock, kPublishBudgetSeconds);
    return left.ok() ? BundleStatus{} : BundleStatus(left.error());
  };
  auto archive = open_bytes(file, kBundleArchiveLimits, check);
  ASSERT_TRUE(archive.ok());
  auto cancelled = expect_error(verify_archive_entries(archive.value(), written.digests, kBundleArchiveLimits, check));
  // Only the category is compared, because the code depends on whether the reader or the
  // verification itself sees the flag first.
  EXPECT_EQ(cancelled.category, ErrorCategory::kInterrupted);
}

}  // namespace
}  // namespace vx::diagnostics::bundle
