/*
 * Exercises validation, pruning and the publishing helpers against real files in a store made by
 * RuleStore. Most validation cases start from a record that fits its file, change the record or
 * the disk in one respect, and check the error's code or kind and the phase reached. The phase
 * matters because it shows which check refused: "cache" means the content was never inspected.
 * Pruning cases set file times by hand, since age decides what is deleted.
 */
#include "rules/resources/validation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "rules/resources/test_support.h"

namespace vx::rules {
namespace {

using test::RuleStore;

// Two rules, which is the count stored_resource() puts in its record.
const std::string kContent = "DOMAIN,a.test\nDOMAIN-SUFFIX,b.test\n";

// Writes the content and returns a record that agrees with it in digest, path, format and count.
// The count is fixed at 2, so other content needs its own count.
Resource stored_resource(const RuleStore& store, std::string_view content = kContent) {
  Resource r;
  r.url = "https://r.test/a.txt";
  r.format = RuleFormat::kText;
  r.behavior = RuleBehavior::kClassical;
  r.rule_count = 2;
  r.sha256 = sha256_hex(content);
  r.path = store.store(content, "txt");
  r.updated_at = 1234;
  return r;
}

// Gathers the return value and both out-parameters of one call, so that a test can check how far
// validation got as well as what it returned.
struct Validated {
  RuleResult<Json> result;
  std::string phase;
  std::vector<Json> probes;
};

// Cases that are not about the deadline get one no loaded machine reaches
// (a 64 MiB file under the sanitizers takes seconds).
Validated validate(const RuleStore& store, const Resource& r, const CancelToken& token = CancelToken(),
                   std::chrono::milliseconds budget = std::chrono::minutes(10)) {
  Validated v{Json(), "", {}};
  // The deadline is counted from the call, so a negative budget gives one that has already passed.
  v.result = validate_resource(store.data_dir(), r, token, std::chrono::steady_clock::now() + budget, v.phase, &v.probes);
  return v;
}

TEST(ValidateResource, SoundFileComesBackUnchanged) {
  RuleStore store;
  const Resource r = stored_resource(store);
  auto v = validate(store, r);
  ASSERT_TRUE(v.result.ok()) << build_error_details("", v.phase, {}, v.result.error()).dump();
  // The reply is the record itself as JSON; validation adds nothing to it.
  EXPECT_EQ(*v.result, write_resource(r).value());
  EXPECT_EQ(v.phase, "inspect");
  EXPECT_EQ(v.probes.size(), 1u);
}

// Each case spoils a copy of a sound record in one respect, so the expected error belongs to that
// check alone. Layout faults stop in "cache", while a wrong count or behaviour shows only once the
// content is read, in "inspect".
TEST(ValidateResource, RefusalsWithCodeKindAndPhase) {
  RuleStore store;
  const Resource good = stored_resource(store);
  struct Case {
    const char* name;
    std::function<void(Resource&)> change;
    std::string_view code;
    std::string_view kind;
    const char* phase;
  };
  const std::string root = store.data_dir() + "/smart-rule-resources";
  // In the case where the name is not the digest, `size() - 5` is the last hex digit, just before
  // the four characters of `.txt`.
  const Case cases[] = {
      {"uppercase digest", [](Resource& r) { for (auto& c : r.sha256) c = static_cast<char>(std::toupper(c)); },
       "INVALID_ARGUMENT", "invalid_argument", "cache"},
      {"one folder deeper", [&](Resource& r) { r.path = store.install_dir() + "/x/" + r.sha256 + ".txt"; },
       "INVALID_ARGUMENT", "invalid_argument", "cache"},
      {"directly in the store", [&](Resource& r) { r.path = root + "/" + r.sha256 + ".txt"; }, "INVALID_ARGUMENT",
       "invalid_argument", "cache"},
      {"dot-dot out of the store", [&](Resource& r) { r.path = root + "/../" + r.sha256 + "/" + r.sha256 + ".txt"; },
       "INVALID_ARGUMENT", "invalid_argument", "cache"},
      {"outside the data folder", [&](Resource& r) { r.path = "/tmp/" + r.sha256 + ".txt"; }, "INVALID_ARGUMENT",
       "invalid_argument", "cache"},
      {"name not the digest", [](Resource& r) { r.path.replace(r.path.size() - 5, 1, "0"); }, "INVALID_ARGUMENT",
       "invalid_argument", "cache"},
      {"extension of another format", [](Resource& r) { r.format = RuleFormat::kYaml; }, "INVALID_ARGUMENT",
       "invalid_argument", "cache"},
      {"missing file",
       [&](Resource& r) {
         // Digest and path agree with each other, so the layout checks pass and the lstat of the
         // absent file is what fails.
         r.sha256 = sha256_hex("absent");
         r.path = store.install_dir() + "/" + r.sha256 + ".txt";
       },
       "IO_FAILED", "io_failed", "cache"},
      {"other rule count", [](Resource& r) { r.rule_count = 3; }, "INVALID_CONTENT", "unknown", "inspect"},
      {"declared behaviour differs", [](Resource& r) { r.behavior = RuleBehavior::kDomain; }, "INVALID_CONTENT",
       "integrity", "inspect"},
  };
  for (const auto& c : cases) {
    Resource r = good;
    c.change(r);
    auto v = validate(store, r);
    ASSERT_FALSE(v.result.ok()) << c.name;
    EXPECT_EQ(v.result.error().code, c.code) << c.name;
    EXPECT_EQ(v.result.error().kind, c.kind) << c.name;
    EXPECT_EQ(v.phase, c.phase) << c.name;
  }
  // A data folder holding a NUL names no folder, even where the part before
  // the NUL is the stored file itself.
  const std::string cut = good.path + std::string(1, '\0') + "x";
  Resource beyond = good;
  // This path fits the layout under `cut`, so it gets past the text checks and reaches the NUL
  // check. Without that check, a C call would stop at the NUL and see the stored file.
  beyond.path = cut + "/smart-rule-resources/" + std::string(64, 'a') + "/" + good.sha256 + ".txt";
  std::string phase;
  // Also covers a call without a probe list.
  auto nul = validate_resource(cut, beyond, CancelToken(), std::chrono::steady_clock::now() + std::chrono::minutes(10),
                               phase, nullptr);
  ASSERT_FALSE(nul.ok()) << nul->dump();
  EXPECT_EQ(nul.error().code, "IO_FAILED");
  EXPECT_EQ(nul.error().io_kind, "invalid_input");
  EXPECT_EQ(phase, "cache");
}

TEST(ValidateResource, FileKindsAndSizes) {
  RuleStore store;
  const std::string dir = store.install_dir();
  // Builds a record whose layout is valid for the given content but writes nothing, so each case
  // decides what stands at that path.
  auto named = [&](std::string_view content) {
    Resource r;
    r.sha256 = sha256_hex(content);
    r.path = dir + "/" + r.sha256 + ".txt";
    r.format = RuleFormat::kText;
    r.behavior = RuleBehavior::kDomain;
    r.rule_count = 1;
    return r;
  };
  // A link to a sound file is refused: the entry itself is checked.
  const Resource target = stored_resource(store);
  Resource link = named("link");
  ASSERT_EQ(::symlink(target.path.c_str(), link.path.c_str()), 0);
  auto v = validate(store, link);
  EXPECT_EQ(v.result.error().code, "INVALID_CONTENT");
  EXPECT_EQ(v.result.error().kind, "unknown");

  Resource folder = named("folder");
  // A folder with a perfectly valid file name: only the entry's type gives it away.
  std::filesystem::create_directories(folder.path);
  EXPECT_EQ(validate(store, folder).result.error().kind, "unknown");

  const std::string empty;
  Resource empty_file = named(empty);
  ASSERT_TRUE(vx::testing::write_text_file(empty_file.path, "").ok());
  EXPECT_EQ(validate(store, empty_file).result.error().kind, "unknown");

  // Exactly 64 MiB passes the size check (then fails on content); one more byte does not.
  std::string big(kMaxStoredRuleFile, 'a');
  // Makes lines of 99 letters and a newline, so the file is a long list of short rules and not one
  // huge line.
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  Resource at_limit = named(big);
  // Rounds up to count the unfinished last line: 67108864 bytes are 671088 full lines and a tail
  // of 64 bytes, so 671089 rules. With the right count the file validates completely.
  at_limit.rule_count = (big.size() + 99) / 100;
  ASSERT_TRUE(vx::testing::write_text_file(at_limit.path, big).ok());
  auto limit = validate(store, at_limit);
  EXPECT_TRUE(limit.result.ok()) << limit.phase;
  big.push_back('a');
  // Digest and path are computed anew for the longer content. The count stays at 1, which does not
  // matter because the size is refused first.
  Resource over = named(big);
  ASSERT_TRUE(vx::testing::write_text_file(over.path, big).ok());
  auto too_big = validate(store, over);
  EXPECT_EQ(too_big.result.error().kind, "unknown");
  // Still "cache": the oversized file was refused without its content being inspected.
  EXPECT_EQ(too_big.phase, "cache");
}

// The entry is judged before it is opened: one that cannot be opened at all
// is still refused as empty or oversized, not reported as an I/O failure.
TEST(ValidateResource, AnEntryIsJudgedBeforeItIsOpened) {
  RuleStore store;
  const std::string dir = store.install_dir();
  std::filesystem::create_directories(dir);
  // A socket has no content and refuses every open.
  Resource socket_entry;
  socket_entry.sha256 = sha256_hex("socket");
  socket_entry.path = dir + "/" + socket_entry.sha256 + ".txt";
  socket_entry.format = RuleFormat::kText;
  socket_entry.behavior = RuleBehavior::kDomain;
  socket_entry.rule_count = 1;
  {
    // The full path is longer than a socket address holds: bound from its folder.
    const auto before = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is changed only around the bind.
    std::filesystem::current_path(dir);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = socket_entry.sha256 + ".txt";
    // The name is 64 + 4 = 68 characters, short enough for sun_path, and the zeroed address
    // supplies the terminating NUL.
    std::memcpy(address.sun_path, name.data(), name.size());
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Restored before the assertion, because a failed ASSERT leaves the test at once and later
    // tests would run in the wrong folder.
    std::filesystem::current_path(before);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    auto v = validate(store, socket_entry);
    ::close(fd);
    ASSERT_FALSE(v.result.ok());
    EXPECT_EQ(v.result.error().code, "INVALID_CONTENT");
    EXPECT_EQ(v.result.error().kind, "unknown");
    EXPECT_EQ(v.phase, "cache");
  }
  if (::geteuid() == 0) return;  // every file opens for root
  // Unreadable files: an empty and an oversized (sparse) one are refused by
  // their size; a readable-sized one fails on the open.
  struct Case {
    std::string name;
    off_t size;
    std::string_view code;
  };
  const Case cases[] = {
      {"empty", 0, "INVALID_CONTENT"},
      {"oversized", static_cast<off_t>(kMaxStoredRuleFile) + 1, "INVALID_CONTENT"},
      {"sized", 10, "IO_FAILED"},
  };
  for (const auto& c : cases) {
    // Takes format, behaviour and count from the socket's record; only digest and path differ.
    Resource r = socket_entry;
    r.sha256 = sha256_hex(c.name);
    r.path = dir + "/" + r.sha256 + ".txt";
    // The mode governs later opens. This descriptor stays writable, so the size can still be set
    // below.
    const int fd = ::open(r.path.c_str(), O_CREAT | O_WRONLY, 0000);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so the oversized file takes up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    auto v = validate(store, r);
    ASSERT_FALSE(v.result.ok()) << c.name;
    // The 10-byte file passes the lstat checks and fails only when opened, which makes it an I/O
    // error and not bad content.
    EXPECT_EQ(v.result.error().code, c.code) << c.name;
  }
}

TEST(ValidateResource, ChangedByteIsAnIntegrityFailureWithoutMessage) {
  RuleStore store;
  Resource r = stored_resource(store);
  // Still two well-formed rules of the same kinds, so only the digest can reveal the change.
  ASSERT_TRUE(vx::testing::write_text_file(r.path, "DOMAIN,a.test\nDOMAIN-SUFFIX,c.test\n").ok());
  auto v = validate(store, r);
  ASSERT_FALSE(v.result.ok());
  EXPECT_EQ(v.result.error().kind, "integrity");
  EXPECT_FALSE(v.result.error().message.has_value());
  EXPECT_EQ(v.probes.size(), 1u) << "the probe comes before the content check";
}

// The linked folder's name is 64 hex digits and the file in it has the right name and content.
// lstat follows links in the leading folders, so the entry looks regular too; only comparing
// resolved paths shows that it lies outside the store.
TEST(ValidateResource, FolderLinkOutOfTheStoreIsRefused) {
  RuleStore store;
  vx::testing::TempDir outside("vx-rules-outside");
  const std::string digest = sha256_hex(kContent);
  ASSERT_TRUE(vx::testing::write_text_file(outside.path() / (digest + ".txt"), kContent).ok());
  const std::string install = store.data_dir() + "/smart-rule-resources/" + std::string(64, 'e');
  std::filesystem::create_directories(store.data_dir() + "/smart-rule-resources");
  ASSERT_EQ(::symlink(outside.path().c_str(), install.c_str()), 0);
  // Used for its record fields; the path is replaced by the one through the link.
  Resource r = stored_resource(store);
  r.path = install + "/" + digest + ".txt";
  auto v = validate(store, r);
  ASSERT_FALSE(v.result.ok());
  EXPECT_EQ(v.result.error().code, "INVALID_ARGUMENT");

  // Another installation's real folder is fine.
  const std::string other = store.data_dir() + "/smart-rule-resources/" + std::string(64, 'f');
  std::filesystem::create_directories(other);
  ASSERT_TRUE(vx::testing::write_text_file(other + "/" + digest + ".txt", kContent).ok());
  r.path = other + "/" + digest + ".txt";
  // The same content passes here, so the refusal above came from the link and not from the
  // unfamiliar installation folder.
  EXPECT_TRUE(validate(store, r).result.ok());
}

TEST(ValidateResource, CancelledAndLate) {
  RuleStore store;
  const Resource r = stored_resource(store);
  CancelToken cancelled;
  cancelled.cancel();
  auto c = validate(store, r, cancelled);
  EXPECT_EQ(c.result.error().code, "CANCELLED");
  // Cancellation is noticed on entry, but the phase has already been set.
  EXPECT_EQ(c.phase, "cache");
  // The deadline lies one millisecond in the past at the call, so the first check reports the
  // time-out.
  auto late = validate(store, r, CancelToken(), std::chrono::milliseconds(-1));
  EXPECT_EQ(late.result.error().code, "TIMEOUT");
}

// Apart from the two doomed files, each entry has at least one reason to be kept: a reference, its
// age, its name, its type, its folder or the live set.
TEST(PruneRuleSetResources, DeletesOnlyOldUnreferencedStoreFiles) {
  RuleStore store;
  const std::string dir = store.install_dir();
  std::filesystem::create_directories(dir);
  // One hour over kPruneMinAge; the young file below is one hour under it.
  const auto old = std::chrono::hours(25);
  auto file = [&](const std::string& name, std::chrono::seconds age) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(vx::testing::write_text_file(path, "x").ok());
    test::age_file(path, age);
    return path;
  };
  const std::string hex(64, 'a');
  const std::string doomed = file(hex + ".txt", old);
  const std::string doomed_mrs = file(std::string(64, 'b') + ".mrs", old);
  const std::string referenced = file(std::string(64, 'c') + ".yaml", old);
  const std::string young = file(std::string(64, 'd') + ".txt", std::chrono::hours(23));
  // A negative age puts the modification time two hours ahead of now.
  const std::string future = file(std::string(64, '1') + ".txt", -std::chrono::hours(2));
  const std::string yml = file(hex + ".yml", old);
  const std::string upper = file(std::string(64, 'A') + ".txt", old);
  const std::string live = file(std::string(64, '2') + ".txt", old);
  std::filesystem::create_directories(dir + "/" + std::string(64, '3') + ".txt");
  // A link, and a pipe, named as a store file and as old: not the store's own.
  const std::string link = dir + "/" + std::string(64, '4') + ".txt";
  const std::string pipe = dir + "/" + std::string(64, '5') + ".txt";
  // The link's target ends in `.yml`, which is not a store extension, so pruning leaves it alone
  // and it cannot disturb the count.
  std::filesystem::create_symlink(file(std::string(64, '6') + ".yml", old), link);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const auto& special : {link, pipe}) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() - old).time_since_epoch());
    const timespec times[2] = {{static_cast<time_t>(since.count()), 0}, {static_cast<time_t>(since.count()), 0}};
    // Sets the time of the link itself, not of its target. Otherwise the link would be kept for
    // being new, and its type would go untested.
    ASSERT_EQ(::utimensat(AT_FDCWD, special.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << special;
  }
  const std::string other_install = store.data_dir() + "/smart-rule-resources/" + std::string(64, 'f');
  std::filesystem::create_directories(other_install);
  // Old and unreferenced, with a valid store name, but in another installation's folder, which
  // this prune does not list.
  ASSERT_TRUE(vx::testing::write_text_file(other_install + "/" + hex + ".txt", "x").ok());
  test::age_file(other_install + "/" + hex + ".txt", old);
  // The temporary is gone at the end of this statement, so prune can take the set itself.
  lock_live_resource_set().add(live);

  CancelToken token;
  // The trailing slash checks that references are normalized before comparison; the other path
  // matches nothing and must do no harm.
  auto pruned = prune_rule_set_resources(store.data_dir(), {referenced + "/", "/elsewhere"}, token);
  ASSERT_TRUE(pruned.ok());
  // Only the old `.txt` and `.mrs` files that nothing protects.
  EXPECT_EQ((*pruned)["removed"], 2);
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_FALSE(std::filesystem::exists(doomed_mrs));
  for (const auto& kept : {referenced, young, future, yml, upper, live, other_install + "/" + hex + ".txt", link, pipe}) {
    // symlink_status looks at the link itself, so this would notice if the link were deleted while
    // its target remained.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  }
}

TEST(PruneRuleSetResources, EmptyOrMissingFolderAndCancellation) {
  RuleStore store;
  CancelToken cancelled;
  cancelled.cancel();
  // The missing folder is answered before the loop, so even a cancelled token gives a success.
  auto missing = prune_rule_set_resources(store.data_dir(), {}, cancelled);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)["removed"], 0);
  std::filesystem::create_directories(store.install_dir());
  auto empty = prune_rule_set_resources(store.data_dir(), {}, cancelled);
  ASSERT_TRUE(empty.ok()) << "the token is looked at once per entry";
  // The file is new and would be kept anyway, but the token is checked before name and age, so one
  // entry is enough to stop.
  store.store("x", "txt");
  auto stopped = prune_rule_set_resources(store.data_dir(), {}, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, "CANCELLED");
}

}  // namespace
}  // namespace vx::rules

namespace vx::rules {
namespace {

// Covers the two steps of publishing a file: comparing with what already stands at the target, and
// renaming a staging file into place without overwriting.
TEST(PublishingFiles, CompareExistingAndRenameWithoutReplacing) {
  RuleStore store;
  const std::string content = "DOMAIN,a.test\n";
  const std::string target = store.store(content, "txt");
  struct Case {
    const char* name;
    std::string on_disk;
    bool same;
  };
  // The second case has the same length and the third has the same beginning, so neither a length
  // check nor a prefix check alone would pass.
  const Case cases[] = {
      {"identical", content, true},
      {"one byte differs", "DOMAIN,b.test\n", false},
      {"one byte longer", content + "x", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vx::testing::write_text_file(target, c.on_disk).ok());
    auto same = compare_existing_resource_file(target, store.data_dir(), content);
    ASSERT_TRUE(same.ok()) << c.name;
    EXPECT_EQ(*same, c.same) << c.name;
  }
  // A link where the installation folder should be is refused before comparing.
  vx::testing::TempDir elsewhere("vx-rules-elsewhere");
  const std::string linked_install = store.data_dir() + "/smart-rule-resources/" + std::string(64, '9');
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), linked_install.c_str()), 0);
  // The content behind the link is identical, so a comparison would have answered true; the error
  // shows that the folder was judged first.
  ASSERT_TRUE(vx::testing::write_text_file(elsewhere.path() / "t.txt", content).ok());
  auto linked = compare_existing_resource_file(linked_install + "/t.txt", store.data_dir(), content);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, "INVALID_ARGUMENT");

  auto staging = StagingFile::create(store.install_dir(), ".staging-plain-");
  ASSERT_TRUE(staging.ok());
  ASSERT_TRUE(write_all(staging->fd(), "other").ok());
  // An occupied target is a normal outcome, not an error, and the staging file stays where it was,
  // so the next rename can still use it.
  EXPECT_EQ(rename_no_replace(staging->path(), target).value(), RenameOutcome::kTargetExists);
  EXPECT_EQ(vx::testing::write_text_file(target, content).ok(), true);
  const std::string fresh = store.install_dir() + "/fresh.txt";
  EXPECT_EQ(rename_no_replace(staging->path(), fresh).value(), RenameOutcome::kRenamed);
  // After the rename the staging path no longer names a file, so the object is told to let go of
  // it.
  staging->forget();
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace vx::rules
