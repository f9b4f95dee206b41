#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "testing/peers/temp_dir.h"
#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryStore store() const { return RegistryStore(root_ / "HKCU", root_ / "HKLM"); }
  vx::testing::TempDir folder_{"vx-registry"};
  fs::path root_ = folder_.path();
};

TEST_F(RegistryTest, StoresTypedValuesThatOutliveTheStore) {
  const std::string key = "SOFTWARE\\Brand\\svc";
  {
    auto s = store();
    ASSERT_TRUE(s.create_key(RegistryHive::local_machine, key).ok());
    ASSERT_TRUE(s.set_value(RegistryHive::local_machine, key, "AllowedUserSid", std::string("S-1-5-21-0-0-0-1000")).ok());
    ASSERT_TRUE(s.set_value(RegistryHive::local_machine, key, "Count", std::uint32_t{0xFFFFFFFF}).ok());
    ASSERT_TRUE(s.set_value(RegistryHive::local_machine, key, "", std::string("")).ok());
    ASSERT_TRUE(s.set_value(RegistryHive::local_machine, key, "odd name\nwith line", std::string("a\nb c\td")).ok());
  }
  auto s = store();
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, key, "AllowedUserSid").value(),
            RegistryValue(std::string("S-1-5-21-0-0-0-1000")));
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, key, "Count").value(), RegistryValue(std::uint32_t{0xFFFFFFFF}));
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, key, "").value(), RegistryValue(std::string("")));
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, key, "odd name\nwith line").value(),
            RegistryValue(std::string("a\nb c\td")));
  // Key names ignore letter case; the other hive is separate.
  EXPECT_TRUE(s.get_value(RegistryHive::local_machine, "software\\BRAND\\Svc", "Count").value().has_value());
  EXPECT_FALSE(s.get_value(RegistryHive::current_user, key, "Count").value().has_value());
  EXPECT_FALSE(s.get_value(RegistryHive::local_machine, key, "Missing").value().has_value());
  ASSERT_TRUE(s.delete_value(RegistryHive::local_machine, key, "Count").ok());
  EXPECT_FALSE(s.get_value(RegistryHive::local_machine, key, "Count").value().has_value());
  // Replacement leaves no temporary files behind.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(RegistryTest, RefusesKeyPathsThatLeaveTheHive) {
  auto s = store();
  for (const char* bad : {"", "a\\..\\..\\x", "..", "a\\\\b", "a/b", "\\a", "a\\"}) {
    auto st = s.create_key(RegistryHive::local_machine, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().code, "invalid_key") << bad;
  }
  auto st = s.set_value(RegistryHive::local_machine, "Not\\Created", "v", std::uint32_t{1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "key_not_found");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  auto s = store();
  ASSERT_TRUE(s.create_key(RegistryHive::current_user, "Identity").ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto mine = store();
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(mine.set_value(RegistryHive::current_user, "Identity", "v" + std::to_string(t * 100 + i),
                                   std::uint32_t(i))
                        .ok());
      }
    });
  }
  for (auto& t : threads) vx::testing::join_within_limit(t, "the writing threads");
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(s.get_value(RegistryHive::current_user, "Identity", "v" + std::to_string(t * 100 + i))
                      .value()
                      .has_value());
    }
  }
}

TEST_F(RegistryTest, CorruptValueFileIsAnError) {
  auto s = store();
  ASSERT_TRUE(s.create_key(RegistryHive::local_machine, "K").ok());
  // A number is the whole field: digits before a NUL are no number either.
  for (const std::string& line : {std::string("dword x41 notanumber\n"), std::string("dword x41 12\0x\n", 15)}) {
    FILE* f = std::fopen((root_ / "HKLM" / "k" / "values").c_str(), "w");
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    auto v = s.get_value(RegistryHive::local_machine, "K", "A");
    ASSERT_FALSE(v.ok()) << line;
    EXPECT_EQ(v.error().code, "registry_corrupt");
  }
}

TEST_F(RegistryTest, KeysEnumerateInNameOrderWithTheirOwnCase) {
  auto s = store();
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  for (const char* name : {"zeta", "{B1-Guid}", "Alpha", "beta"}) {
    ASSERT_TRUE(s.create_key(RegistryHive::local_machine, uninstall + "\\" + name).ok()) << name;
  }
  RegistryKey key;
  ASSERT_EQ(RegistryKey::open(s, RegistryHive::local_machine, RegistryView::k64, uninstall, key), kRegistrySuccess);
  std::uint32_t count = 0;
  std::uint32_t longest = 0;
  ASSERT_EQ(key.query_info(count, longest), kRegistrySuccess);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(longest, 9u);
  std::vector<std::string> names;
  std::string name;
  for (std::uint32_t i = 0;; ++i) {
    auto status = key.enum_key(i, longest, name);
    if (status == kRegistryNoMoreItems) break;
    ASSERT_EQ(status, kRegistrySuccess);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta", "{B1-Guid}"}));
  EXPECT_EQ(key.enum_key(3, 8, name), kRegistryMoreData);

  RegistryKey sub;
  EXPECT_EQ(key.open_subkey("ALPHA", sub), kRegistrySuccess);
  EXPECT_EQ(key.open_subkey("gone", sub), kRegistryFileNotFound);
  EXPECT_EQ(key.open_subkey("..", sub), kRegistryFileNotFound);
  EXPECT_EQ(RegistryKey::open(s, RegistryHive::current_user, RegistryView::kDefault, uninstall, key),
            kRegistryFileNotFound);
}

TEST_F(RegistryTest, TheThirtyTwoBitViewReadsTheRedirectedMachineKeys) {
  auto s = store();
  ASSERT_TRUE(s.create_key(RegistryHive::local_machine, "SOFTWARE\\WOW6432Node\\Vendor\\Only32").ok());
  ASSERT_TRUE(s.create_key(RegistryHive::local_machine, "SOFTWARE\\Vendor\\Only64").ok());
  ASSERT_TRUE(s.create_key(RegistryHive::current_user, "Software\\Vendor\\User").ok());
  struct Case {
    RegistryHive hive;
    RegistryView view;
    const char* path;
    std::int32_t status;
  } cases[] = {
      {RegistryHive::local_machine, RegistryView::k32, "SOFTWARE\\Vendor\\Only32", kRegistrySuccess},
      {RegistryHive::local_machine, RegistryView::k32, "Software\\Vendor\\Only64", kRegistryFileNotFound},
      {RegistryHive::local_machine, RegistryView::k32, "SOFTWARE\\WOW6432Node\\Vendor\\Only32", kRegistrySuccess},
      {RegistryHive::local_machine, RegistryView::k64, "SOFTWARE\\Vendor\\Only64", kRegistrySuccess},
      {RegistryHive::local_machine, RegistryView::k64, "SOFTWARE\\Vendor\\Only32", kRegistryFileNotFound},
      {RegistryHive::local_machine, RegistryView::kDefault, "SOFTWARE\\Vendor\\Only64", kRegistrySuccess},
      {RegistryHive::current_user, RegistryView::k32, "Software\\Vendor\\User", kRegistrySuccess},
  };
  for (const auto& c : cases) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(s, c.hive, c.view, c.path, key), c.status) << c.path;
  }
}

TEST_F(RegistryTest, ValuesOfEveryTypeAndSizeReadBackExactly) {
  auto s = store();
  ASSERT_TRUE(s.create_key(RegistryHive::local_machine, "K").ok());
  ASSERT_TRUE(s.set_value(RegistryHive::local_machine, "K", "Plain", std::string("h\xc3\xa9")).ok());
  ASSERT_TRUE(s.set_value(RegistryHive::local_machine, "K", "Number", std::uint32_t{7}).ok());
  const RegistryData expand = RegistryData::text("%SystemRoot%\\app.exe", kRegExpandSz);
  const RegistryData odd{kRegSz, std::string("a\0b", 3)};
  const RegistryData wide{kRegBinary, std::string(8, '\x01')};
  ASSERT_TRUE(s.set_data(RegistryHive::local_machine, "K", "Expand", expand).ok());
  ASSERT_TRUE(s.set_data(RegistryHive::local_machine, "K", "Odd", odd).ok());
  ASSERT_TRUE(s.set_data(RegistryHive::local_machine, "K", "Wide", wide).ok());

  RegistryKey key;
  ASSERT_EQ(RegistryKey::open(s, RegistryHive::local_machine, RegistryView::kDefault, "k", key), kRegistrySuccess);
  struct Case {
    const char* name;
    RegistryData expected;
  } cases[] = {
      {"Plain", RegistryData{kRegSz, std::string("h\0\xe9\0\0\0", 6)}},
      {"Number", RegistryData{kRegDword, std::string("\x07\0\0\0", 4)}},
      {"Expand", expand},
      {"Odd", odd},
      {"Wide", wide},
  };
  for (const auto& c : cases) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    ASSERT_EQ(key.query_value(c.name, type, size), kRegistrySuccess) << c.name;
    EXPECT_EQ(type, c.expected.type) << c.name;
    EXPECT_EQ(size, c.expected.bytes.size()) << c.name;
    std::string data;
    ASSERT_EQ(key.read_value(c.name, size, type, data, size), kRegistrySuccess) << c.name;
    EXPECT_EQ((RegistryData{type, data}), c.expected) << c.name;
  }
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::string data;
  EXPECT_EQ(key.read_value("Wide", 4, type, data, size), kRegistryMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(key.query_value("Missing", type, size), kRegistryFileNotFound);

  // The typed reader still reads texts and numbers, however they were stored.
  ASSERT_TRUE(s.set_data(RegistryHive::local_machine, "K", "RawNumber", RegistryData::dword(9)).ok());
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, "K", "RawNumber").value(), RegistryValue(std::uint32_t{9}));
  EXPECT_EQ(s.get_value(RegistryHive::local_machine, "K", "Plain").value(), RegistryValue(std::string("h\xc3\xa9")));
  auto expanded = s.get_value(RegistryHive::local_machine, "K", "Expand");
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().code, "registry_type");

  // A damaged values file is the platform's invalid-data status.
  FILE* f = std::fopen((root_ / "HKLM" / "k" / "values").c_str(), "w");
  std::fputs("raw x41 1 notahexfield\n", f);
  std::fclose(f);
  EXPECT_EQ(key.query_value("A", type, size), kRegistryInvalidData);
}

// A values file of any size is read whole: a value of 9 MiB is written as
// 18 MiB of hexadecimal text.
TEST_F(RegistryTest, ALargeValueReadsBack) {
  auto s = store();
  ASSERT_TRUE(s.create_key(RegistryHive::local_machine, "L").ok());
  const RegistryData large{kRegBinary, std::string(9u << 20, 'Z')};
  ASSERT_TRUE(s.set_data(RegistryHive::local_machine, "L", "Large", large).ok());
  ASSERT_GT(std::filesystem::file_size(root_ / "HKLM" / "l" / "values"), 17u << 20);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::open(s, RegistryHive::local_machine, RegistryView::kDefault, "L", key), kRegistrySuccess);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(key.query_value("Large", type, size), kRegistrySuccess);
  ASSERT_EQ(size, large.bytes.size());
  std::string data;
  ASSERT_EQ(key.read_value("Large", size, type, data, size), kRegistrySuccess);
  EXPECT_EQ((RegistryData{type, data}), large);
}

}  // namespace
}  // namespace vx::platform
