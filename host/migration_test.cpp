#include "host/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "common/native_string.h"
#include "platform/process.h"
#include "storage/kv_c_api.h"
#include "storage/kv_store.h"
#include "testing/peers/address_room.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kIvHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

LegacySettingsKey test_key() {
  LegacySettingsKey key{};
  auto bytes = hex_decode(kKeyHex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The settings file as the legacy client wrote it, encrypted by openssl(1):
// a byte-order mark, then the Base64 of IV + ciphertext in 64-character lines.
std::string settings_file_text(std::string_view plaintext) {
  platform::ProcessSpec spec{"/usr/bin/openssl",
                             {"enc", "-aes-256-cfb", "-K", std::string(kKeyHex), "-iv", std::string(kIvHex), "-nosalt"}};
  spec.stdin_text = std::string(plaintext);
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.ok() && outcome->exit_code == 0);
  auto encoded = base64_encode(hex_decode(kIvHex).value() + outcome->standard_output);
  std::string text = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < encoded.size(); i += 64) text += encoded.substr(i, 64) + "\r\n";
  return text;
}

class LegacySettingsTest : public ::testing::Test {
 protected:
  Result<std::optional<LegacyEntries>, std::string> read(std::string_view file_text,
                                                        std::optional<LegacySettingsKey> key = test_key()) {
    write_file(folder_.path() / "data/settings.json", file_text);
    return read_legacy_settings(folder_.path(), key);
  }
  vx::testing::TempDir folder_{"vx-legacy-settings"};
};

TEST_F(LegacySettingsTest, NoFileIsNothingToMigrate) {
  auto outcome = read_legacy_settings(folder_.path(), test_key());
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->has_value());
}

TEST_F(LegacySettingsTest, EntriesFollowTheAccountAndLoginMembers) {
  struct Case {
    std::string plaintext;
    LegacyEntries entries;
  };
  const Case cases[] = {
      {R"( {"authUser":{"Token":"t0k","UserName":"ann"}} )", {{"token", "\"t0k\""}, {"user", R"({"username":"ann"})"}}},
      {R"({"authUser":{"Token":"t","Id":7,"Email":null,"UserName":"u","ExpiredIn":"2026-12-31"},"other":1})",
       {{"token", "\"t\""}, {"user", R"({"id":7,"username":"u","email":null})"}, {"expiredIn", "\"2026-12-31\""}}},
      {R"({"authUser":{"Token":"","UserName":"u","ExpiredIn":1}})", {}},
      {R"({"authUser":"not an object","userLoginData":{"isAccountLogin":false}})", {{"trialLogin", "true"}}},
      {R"({"userLoginData":{"isAccountLogin":true,"account":" ann ","password":"pw"}})",
       {{"trialLogin", "false"}, {"loginCredentials", R"({"version":1,"username":" ann ","password":"pw"})"}}},
      {R"({"userLoginData":{"isAccountLogin":true,"account":" \u3000 ","password":"pw"}})", {{"trialLogin", "false"}}},
      {R"({"userLoginData":{"isAccountLogin":true,"account":"ann","password":""}})", {{"trialLogin", "false"}}},
      {R"({"userLoginData":{"isAccountLogin":"yes"}})", {}},
      // Values are copied as they stand, numerals no number kind holds included.
      {R"({"authUser":{"Token":"t","Id":123456789012345678901234567890,"ExpiredIn":1e400}})",
       {{"token", "\"t\""}, {"user", R"({"id":123456789012345678901234567890})"}, {"expiredIn", "1e400"}}},
      {R"({"authUser":{"Token":"t","Id":-18446744073709551617,"UserName":["a",{"b":1.5}],"ExpiredIn":86400}})",
       {{"token", "\"t\""}, {"user", R"({"id":-18446744073709551617,"username":["a",{"b":1.5}]})"}, {"expiredIn", "86400"}}},
  };
  for (const auto& c : cases) {
    auto outcome = read(settings_file_text(c.plaintext));
    ASSERT_TRUE(outcome.ok()) << c.plaintext << ": " << outcome.error();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, c.entries) << c.plaintext;
  }
}

TEST_F(LegacySettingsTest, MalformedFilesFailWithTheirText) {
  const std::string sixteen = base64_encode(std::string(16, 'x'));
  struct Case {
    std::string file_text;
    std::string failure;
  };
  const Case cases[] = {
      {"not*base64", "Invalid legacy settings encoding"},
      {"\xff\xfe", "Cannot read legacy settings"},
      {sixteen, "Truncated legacy settings"},
      {settings_file_text("[1,2]"), "Invalid legacy settings object"},
      {settings_file_text("{\"a\":1} x"), "Invalid decrypted legacy settings"},
      {settings_file_text(std::string(200, '[') + std::string(200, ']')), "Invalid decrypted legacy settings"},
      // 129 levels: one past what the file may nest.
      {settings_file_text("{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}"),
       "Invalid decrypted legacy settings"},
  };
  for (const auto& c : cases) {
    auto outcome = read(c.file_text);
    ASSERT_FALSE(outcome.ok()) << c.failure;
    EXPECT_EQ(outcome.error(), c.failure);
  }
  // 128 levels, the outer object included, still read.
  auto deepest = read(settings_file_text("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(**deepest, LegacyEntries{});
  // A wrong key reads no JSON.
  auto wrong = test_key();
  wrong[0] ^= 1;
  EXPECT_EQ(read(settings_file_text(R"({"authUser":{"Token":"t"}})"), wrong).error(), "Invalid decrypted legacy settings");
}

// The file is another program's, read whole as it stands: a FIFO at its
// name (which held the read until a writer came) and a file past the memory
// at hand (which ended in a fault) are reads that fail. The file of 1 GiB is
// sparse, read in a child whose address space may grow by 512 MiB.
TEST_F(LegacySettingsTest, AFileThatCannotBeReadWholeFailsItsRead) {
  const auto path = folder_.path() / "data/settings.json";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = read_legacy_settings(folder_.path(), test_key());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "Cannot read legacy settings") << "a FIFO";
  std::filesystem::remove(path);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves more address space than the limit leaves
  {
    std::ofstream big(path, std::ios::binary);
    big.seekp((1ll << 30) - 1);
    big.put('A');
  }
  const std::string seen = vx::testing::in_child_with_address_room(512u << 20, [&] {
    auto outcome = read_legacy_settings(folder_.path(), test_key());
    return outcome.ok() ? std::string("read") : outcome.error();
  });
  EXPECT_EQ(seen, "Cannot read legacy settings") << "a file past the memory";
#endif
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  std::string key_ = "Software\\Vantorix\\Identity";
  vx::testing::TempDir dir_{"vx-identity"};
  platform::RegistryStore registry_{dir_.path() / "user", dir_.path() / "machine"};
  DeviceIdentitySources sources_{[] { return HardwareFacts{}; }, dir_.path() / "machine-id"};
};

TEST_F(DeviceIdentityTest, StoredIdentifierWinsAndDerivedOnesAreStored) {
  write_file(dir_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(resolve_device_id(registry_, "Vantorix", false, sources_), "0123456789abcdef0123456789abcdef");
  auto stored = registry_.get_value(platform::RegistryHive::current_user, key_, "DeviceId");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(std::get<std::string>(**stored), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(resolve_device_id(registry_, "Vantorix", true, sources_), "0123456789abcdef0123456789abcdef")
      << "a stored identifier is returned whatever the derivation";
}

TEST_F(DeviceIdentityTest, LegacyHashIsTheMd5OfTheHardwareText) {
  // Digests from md5sum(1): printf 'unknowhidunknowcpu' | md5sum
  EXPECT_EQ(legacy_device_id(HardwareFacts{}), "3491ab8357921a9557b2843b68e0baf5");
  EXPECT_EQ(legacy_device_id(HardwareFacts{" UUID-1 \n", "", "CPU"}), "bcaf7f6ed4064c48beb3b3ed6ce219d9")
      << "a trimmed empty serial stays empty";
  // A fact that is not UTF-8 fails the conversion of the text, step 10, as
  // the machine identifier's file does.
  write_file(dir_.path() / "machine-id", "\xFF\n");
  const std::function<void()> derivations[] = {
      [] { (void)legacy_device_id(HardwareFacts{"UUID", std::string("\xC3"), "CPU"}); },
      [this] { (void)resolve_device_id(registry_, "Vantorix", false, sources_); },
  };
  for (const auto& derive : derivations) {
    try {
      derive();
      ADD_FAILURE() << "derived an identifier from a text that is not UTF-8";
    } catch (const StartupFailure& failure) {
      EXPECT_EQ(failure.step(), diagnostics::StartupStep::kPathEncoding);
      EXPECT_EQ(failure.kind(), FailureKind::kWin32);
      EXPECT_EQ(failure.code(), 1113u);
    }
  }
}

TEST_F(DeviceIdentityTest, StoredTextsAreReadAsThePlatformReadsThem) {
  using platform::RegistryData;
  const std::string cjk = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\xE6\xB1\x89";  // 600 bytes, 200 UTF-16 units
    return text;
  }();
  struct Case {
    const char* name;
    std::optional<RegistryData> stored;  // nothing: no value
    std::string values_file;             // written over the key's values when not empty
    std::string expected;                // the identifier, or empty for a failure
    int step = 0;
    FailureKind kind = FailureKind::kWin32;
    std::uint64_t code = 0;
    bool legacy_hash = true;
  };
  const Case cases[] = {
      {"255 characters fit the read", RegistryData::text(std::string(255, 'a')), "", std::string(255, 'a')},
      {"a text ends at its first zero", RegistryData::text(std::string("id\0rest", 7)), "", "id"},
      {"characters are counted in UTF-16 units", RegistryData::text(cjk), "", cjk},
      {"256 characters do not fit", RegistryData::text(std::string(256, 'a')), "", "", 11, FailureKind::kWin32, 234},
      {"a number is no text", RegistryData::dword(7), "", "", 11, FailureKind::kWin32, 1630},
      {"an expandable text is no plain text", RegistryData::text("id", platform::kRegExpandSz), "", "", 11,
       FailureKind::kWin32, 1630},
      {"an unpaired surrogate does not convert", RegistryData{platform::kRegSz, std::string("a\0\x00\xD8\0\0", 6)}, "",
       "", 10, FailureKind::kWin32, 1113},
      {"a damaged key is the registry's own failure", std::nullopt, "sz garbage\n", "", 11, FailureKind::kWin32, 13},
      {"no stored value and no machine identifier", std::nullopt, "", "", 11, FailureKind::kUnknown, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "user");
    ASSERT_TRUE(registry_.create_key(platform::RegistryHive::current_user, key_).ok());
    if (c.stored) {
      ASSERT_TRUE(registry_.set_data(platform::RegistryHive::current_user, key_, "DeviceId", *c.stored).ok());
    }
    if (!c.values_file.empty()) write_file(dir_.path() / "user/software/vantorix/identity/values", c.values_file);
    try {
      EXPECT_EQ(resolve_device_id(registry_, "Vantorix", c.legacy_hash, sources_), c.expected);
      EXPECT_EQ(c.step, 0);
    } catch (const StartupFailure& failure) {
      EXPECT_EQ(static_cast<int>(failure.step()), c.step);
      EXPECT_EQ(failure.kind(), c.kind);
      EXPECT_EQ(failure.code(), c.code);
    }
    if (c.stored && c.step != 0) {
      platform::RegistryKey key;
      ASSERT_EQ(platform::RegistryKey::open(registry_, platform::RegistryHive::current_user, platform::RegistryView::k64,
                                            key_, key),
                platform::kRegistrySuccess);
      platform::RegistryData kept;
      std::uint32_t size = 0;
      ASSERT_EQ(key.read_value("DeviceId", 1 << 16, kept.type, kept.bytes, size), platform::kRegistrySuccess);
      EXPECT_EQ(kept, *c.stored) << "not overwritten";
    }
  }
}

TEST_F(DeviceIdentityTest, MachineIdentifierFailuresAndWriteFailuresCarryTheRegistryStatus) {
  const std::string machine_key = "SOFTWARE\\Microsoft\\Cryptography";
  ASSERT_TRUE(registry_.create_key(platform::RegistryHive::local_machine, machine_key).ok());
  write_file(dir_.path() / "machine/software/microsoft/cryptography/values", "sz garbage\n");
  write_file(dir_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  try {
    resolve_device_id(registry_, "Vantorix", false, sources_);
    FAIL() << "a damaged machine key is not a missing value";
  } catch (const StartupFailure& failure) {
    EXPECT_EQ(failure.step(), diagnostics::StartupStep::kDeviceIdentityRead);
    EXPECT_EQ(failure.code(), 13u);
  }

  std::filesystem::remove(dir_.path() / "machine/software/microsoft/cryptography/values");
  ASSERT_TRUE(registry_.set_value(platform::RegistryHive::local_machine, machine_key, "MachineGuid", "guid-1").ok());
  ASSERT_TRUE(registry_.create_key(platform::RegistryHive::current_user, key_).ok());
  // The key's lock cannot be opened, so no value of it can be written.
  std::filesystem::create_directories(dir_.path() / "user/software/vantorix/identity/values.lock");
  try {
    resolve_device_id(registry_, "Vantorix", false, sources_);
    FAIL() << "the identifier cannot be stored";
  } catch (const StartupFailure& failure) {
    EXPECT_EQ(failure.step(), diagnostics::StartupStep::kIdentityPersist);
    EXPECT_EQ(failure.kind(), FailureKind::kWin32);
    EXPECT_EQ(failure.code(), static_cast<std::uint64_t>(platform::kRegistryIoFailure));
  }
  std::filesystem::remove(dir_.path() / "user/software/vantorix/identity/values.lock");
  EXPECT_EQ(resolve_device_id(registry_, "Vantorix", false, sources_), "guid-1") << "the machine's own value first";
}

// The whole step over real folders; the key-value store is process-wide, and
// each case points it at a folder of its own.
class MigrationTest : public ::testing::Test {
 protected:
  MigrationResult migrate() { return migrate_user_data({roaming_, install_}, registry_, sources_); }
  std::filesystem::path destination() const { return roaming_ / "com.vantorix.vip/Windows"; }
  nlohmann::ordered_json store() const { return nlohmann::ordered_json::parse(vx::testing::read_text_file(destination() / "manifest.json")); }

  vx::testing::TempDir dir_{"vx-migration"};
  std::filesystem::path roaming_ = dir_.path() / "roaming";
  std::filesystem::path install_ = dir_.path() / "install";
  platform::RegistryStore registry_{dir_.path() / "user", dir_.path() / "machine"};
  DeviceIdentitySources sources_{[] { return HardwareFacts{"U", "S", "C"}; }, dir_.path() / "machine-id"};
};

TEST_F(MigrationTest, FreshInstallationCommitsAnEmptyStoreOnce) {
  write_file(dir_.path() / "machine-id", "feedfacefeedfacefeedfacefeedface\n");
  auto result = migrate();
  EXPECT_EQ(result.storage_path, destination().string());
  EXPECT_EQ(result.device_id, "feedfacefeedfacefeedfacefeedface");
  EXPECT_TRUE(store().empty());
  // Later legacy data is not looked at again.
  write_file(roaming_ / "com.vantorix.vip/store.dat", R"({"late":"1"})");
  migrate();
  EXPECT_TRUE(store().empty());
}

TEST_F(MigrationTest, StorageFolderWinsOverTheSingleFileAndUsesTheLegacyIdentifier) {
  write_file(roaming_ / "com.vantorix.vip/Storage/manifest.json", R"({"theme":"dark","token":"abc"})");
  write_file(roaming_ / "com.vantorix.vip/store.dat", R"({"other":"x"})");
  auto result = migrate();
  EXPECT_EQ(result.device_id, legacy_device_id(HardwareFacts{"U", "S", "C"}));
  auto items = store();
  EXPECT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items["theme"], "dark");
  EXPECT_FALSE(items.contains("other"));
  EXPECT_EQ(items["__windowsAccountMigrationRequired"], "true");
}

TEST_F(MigrationTest, PreviousGenerationStoreOnlyMarksTheAccount) {
  write_file(dir_.path() / "machine-id", "m\n");
  const char* previous = kv_storage_detect_legacy();
  write_file(roaming_ / previous / "manifest.json", "{}");
  ASSERT_TRUE(registry_.create_key(platform::RegistryHive::local_machine,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix")
                  .ok());
  ASSERT_TRUE(registry_
                  .set_value(platform::RegistryHive::local_machine,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix",
                             "PreviousRnwStorage", std::uint32_t{1})
                  .ok());
  write_file(roaming_ / "com.vantorix.vip/store.dat", R"({"other":"x"})");
  auto result = migrate();
  EXPECT_EQ(result.device_id, "m") << "a previous generation keeps the machine identifier";
  EXPECT_EQ(store(), nlohmann::ordered_json::parse(R"({"__windowsAccountMigrationRequired":"true"})"));
}

TEST_F(MigrationTest, UnreadableLegacyDataFailsTheStepAndLeavesNoStore) {
  write_file(roaming_ / "com.vantorix.vip/store.dat", "{not json");
  try {
    migrate();
    FAIL() << "the migration must fail";
  } catch (const StartupFailure& failure) {
    EXPECT_EQ(failure.step(), diagnostics::StartupStep::kStorageMigration);
  }
  EXPECT_FALSE(std::filesystem::exists(destination() / "manifest.json"));
}

TEST_F(MigrationTest, StepFailuresCarryTheirStepAndTheSystemsNumber) {
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix";
  const auto uninstall_values = dir_.path() / "machine/software/microsoft/windows/currentversion/uninstall/vantorix/values";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::filesystem::path roaming;  // empty: the fixture's
    int step;
    std::uint64_t code;
    bool identifier_stored;  // whether the device identifier was written before the failure
  };
  const std::filesystem::path bad_roaming = dir_.path() / "roaming-\xFF";
  const Case cases[] = {
      {"a damaged uninstall entry", [&] { write_file(uninstall_values, "dword garbage\n"); }, {}, 9, 13, false},
      {"a flag that is no number",
       [&] { ASSERT_TRUE(registry_.set_value(platform::RegistryHive::local_machine, uninstall, "LegacyClientDetected", "1").ok()); },
       {}, 9, 1630, false},
      {"a storage path that is not UTF-8", [] {}, bad_roaming, 10, 1113, false},
  };
  write_file(dir_.path() / "machine-id", "m\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "user");
    std::filesystem::remove_all(dir_.path() / "machine");
    ASSERT_TRUE(registry_.create_key(platform::RegistryHive::local_machine, uninstall).ok());
    c.arrange();
    try {
      migrate_user_data({c.roaming.empty() ? roaming_ : c.roaming, install_}, registry_, sources_);
      ADD_FAILURE() << "the step must fail";
    } catch (const StartupFailure& failure) {
      EXPECT_EQ(static_cast<int>(failure.step()), c.step);
      EXPECT_EQ(failure.kind(), FailureKind::kWin32);
      EXPECT_EQ(failure.code(), c.code);
    }
    auto stored = registry_.get_value(platform::RegistryHive::current_user, "Software\\Vantorix\\Identity", "DeviceId");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->has_value(), c.identifier_stored);
  }
  EXPECT_FALSE(std::filesystem::exists(destination() / "manifest.json"));
}

// The native entry refuses its arguments in their order, before anything is looked at.
TEST_F(MigrationTest, TheEntryRefusesItsArgumentsInOrder) {
  struct Case {
    const char* legacy_root;
    const char* install_folder;
    const char* destination;
    const char* previous;
    const char* refusal;
  };
  const Case cases[] = {
      {"a", "b", "c", nullptr, "Missing migration path"},
      {nullptr, "\xff", "c", "", "Missing migration path"},
      {"\xff", "\xff", "\xff", "\xff", "Invalid app_data path"},
      {"a", "b\xc3", "\xff", "\xff", "Invalid install path"},
      {"a", "b", "\xed\xa0\x80", "\xff", "Invalid destination path"},
      {"a", "b", "c", "\xf4\x90\x80\x80", "Invalid previous storage path"},
  };
  for (const auto& c : cases) {
    char* refusal = windows_migration_run(c.legacy_root, c.install_folder, c.destination, c.previous);
    ASSERT_NE(refusal, nullptr) << c.refusal;
    EXPECT_STREQ(refusal, c.refusal);
    native_string_free(refusal);
  }
}

// An existence test that cannot tell (a link that loops, ELOOP) fails the
// migration with the text of what was being looked for, and no store is made.
TEST_F(MigrationTest, ExistenceTestsThatCannotTellFailWithTheirText) {
  const auto legacy = roaming_ / "com.vantorix.vip";
  const auto previous = dir_.path() / "previous";
  std::filesystem::create_directories(previous);
  struct Case {
    std::filesystem::path looping;
    std::string failure;
  };
  const Case cases[] = {
      {previous / storage::kKvManifestName, "Cannot inspect previous Windows storage"},
      {legacy / "Storage" / storage::kKvManifestName, "Cannot inspect legacy storage"},
      {legacy / "store.dat", "Cannot inspect legacy storage"},
      {install_ / "data/settings.json", "Cannot inspect legacy settings"},
  };
  LegacySettingsKey key{};
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.looping.parent_path());
    std::filesystem::create_symlink(c.looping, c.looping);
    auto outcome = migrate_legacy_storage(legacy, install_, destination(), previous, key);
    std::filesystem::remove(c.looping);
    ASSERT_FALSE(outcome.ok()) << c.failure;
    EXPECT_EQ(outcome.error(), c.failure);
    EXPECT_FALSE(std::filesystem::exists(destination() / storage::kKvManifestName)) << c.failure;
  }
}

// The settings file through the native migration, with the build's key and without one.
class LegacySettingsMigrationTest : public MigrationTest {
 protected:
  void SetUp() override {
    sink_ = log::add_sink([this](const log::Record& record) {
      if (record.message.find("legacy settings") != std::string::npos) {
        std::lock_guard lock(mutex_);
        logged_.emplace_back(record.message);
      }
    });
  }
  void TearDown() override { log::remove_sink(sink_); }
  Result<void, std::string> run(const std::optional<LegacySettingsKey>& key) {
    return migrate_legacy_storage(roaming_ / "com.vantorix.vip", install_, destination(), std::nullopt, key);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

  int sink_ = 0;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(LegacySettingsMigrationTest, WithTheKeyTheSettingsAreImported) {
  write_file(install_ / "data/settings.json", settings_file_text(R"({"authUser":{"Token":"t0k"}})"));
  auto outcome = run(test_key());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(store(), nlohmann::ordered_json::parse(
                         R"({"token":"\"t0k\"","user":"{}","__windowsAccountMigrationRequired":"true"})"));
  EXPECT_TRUE(logged().empty());
}

TEST_F(LegacySettingsMigrationTest, WithTheKeyAFileThatCannotBeReadFailsAndLeavesNoStore) {
  write_file(install_ / "data/settings.json", "*** not base64 ***");
  auto outcome = run(test_key());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Invalid legacy settings encoding");
  EXPECT_FALSE(std::filesystem::exists(destination() / "manifest.json"));
}

// Without the key the file cannot be read: it stays as it is, start-up goes
// on, and the one log line says that it was not migrated.
TEST_F(LegacySettingsMigrationTest, WithoutAKeyTheFileIsLeftAndStartUpGoesOn) {
  const std::string text = settings_file_text(R"({"authUser":{"Token":"t0k"}})");
  write_file(install_ / "data/settings.json", text);
  auto outcome = run(std::nullopt);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(store().empty());
  EXPECT_EQ(vx::testing::read_text_file(install_ / "data/settings.json"), text);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "legacy settings file not migrated: this build has no legacy settings key");
  // The new store exists now: a later start migrates nothing and says nothing.
  ASSERT_TRUE(run(std::nullopt).ok());
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(vx::testing::read_text_file(install_ / "data/settings.json"), text);
}

}  // namespace
}  // namespace vx::host
