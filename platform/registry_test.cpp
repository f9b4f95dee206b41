#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace vx::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-registry-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  RegistryStore store() const { return RegistryStore(root_ / "HKCU", root_ / "HKLM"); }
  fs::path root_;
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
  for (auto& t : threads) t.join();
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
  FILE* f = std::fopen((root_ / "HKLM" / "k" / "values").c_str(), "w");
  std::fputs("dword x41 notanumber\n", f);
  std::fclose(f);
  auto v = s.get_value(RegistryHive::local_machine, "K", "A");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code, "registry_corrupt");
}

}  // namespace
}  // namespace vx::platform
