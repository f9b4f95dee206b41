// The file manager and updater modules driven through their method tables as
// the module host calls them: a full worker queue, and the updater's codes,
// cancel, discard, release and teardown against nginx. The promises here are
// the test's: one whose settlement blocks holds the worker that settles it.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "files/file_manager_module.h"
#include "files/internal/module_support.h"
#include "files/test_support.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/temp_dir.h"
#include "testing/peers/waits.h"

namespace vx::files {
namespace {

using namespace std::chrono_literals;
using modules::Json;
namespace fs = std::filesystem;

// What a promise came to, waited for with a bound.
class Outcome {
 public:
  modules::Promise promise() {
    return modules::Promise([this](Result<Json> settled) {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(settled);
      changed_.notify_all();
    });
  }
  // The value's text, or "error:<message>"; "unsettled" when nothing came.
  std::string wait(std::chrono::seconds within = 120s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [this] { return outcome_.has_value(); })) return "unsettled";
    if (!outcome_->ok()) return "error:" + outcome_->error().message;
    return outcome_->value().is_string() ? outcome_->value().get<std::string>() : outcome_->value().dump();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<Json>> outcome_;
};

// Events the modules emit, waited for by name and task.
class Events final : public modules::EventEmitter {
 public:
  void emit(std::string_view, Json payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(payload));
    changed_.notify_all();
  }
  bool progress_of(const std::string& task_id, std::chrono::seconds within = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
      for (const auto& event : seen_) {
        if (event.value("taskId", "") == task_id) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> seen_;
};

void call(const modules::ModuleDefinition& module, std::string_view name, Json arguments, modules::Promise promise) {
  const modules::Method* method = module.find(name);
  ASSERT_NE(method, nullptr) << name;
  const modules::Arguments args(std::move(arguments), {});
  if (method->is_checked_promise()) {
    auto checked = std::get<modules::CheckedPromiseHandler>(method->handler)(args, promise);
    ASSERT_TRUE(checked.ok()) << name << ": " << checked.error().message;
  } else {
    std::get<modules::PromiseHandler>(method->handler)(args, promise);
  }
}

void fire(const modules::ModuleDefinition& module, std::string_view name, Json arguments) {
  const modules::Method* method = module.find(name);
  ASSERT_NE(method, nullptr) << name;
  std::get<modules::VoidHandler>(method->handler)(modules::Arguments(std::move(arguments), {}));
}

// Both workers of the file queue held, 128 calls waiting: the next call is
// refused at once with FM_E_BUSY, and the waiting ones all complete.
TEST(FileManagerModuleTest, AFullQueueRefusesAtOnceWhileTheWaitingCallsComplete) {
  const auto module = make_file_manager_module(modules::ModuleContext{std::make_shared<Events>()});
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  const auto held = [&] {
    return modules::Promise([&](Result<Json>) {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      vx::testing::wait_within_limit(changed, lock, [&] { return release; }, "`release`");
    });
  };
  // The workers are let go whatever happens below.
  struct Release {
    std::function<void()> go;
    ~Release() { go(); }
  } let_go{[&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }};
  for (int i = 0; i < 2; ++i) call(module, "exists", Json::array({"/", nullptr}), held());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return holding == 2; }));
  }
  std::vector<Outcome> waiting(128);
  for (auto& outcome : waiting) call(module, "exists", Json::array({"/", nullptr}), outcome.promise());
  Outcome refused;
  call(module, "readDir", Json::array({"/", nullptr}), refused.promise());
  EXPECT_EQ(refused.wait(120s), "error:FM_E_BUSY");
  let_go.go();
  for (auto& outcome : waiting) EXPECT_EQ(outcome.wait(), "true");
}

// A native value reaches the bundle as the one reader reads it: every number
// a double (a numeral past the double range an infinity, as JSON.parse makes
// it), members sorted, as deep as the channel carries and no deeper.
TEST(FileManagerModuleTest, NativeJsonValuesReachTheBundleAsItsDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string deepest = std::string(1024, '[') + std::string(1024, ']');
  const std::string too_deep = std::string(1025, '[') + std::string(1025, ']');
  const struct {
    std::string text;
    std::optional<Json> value;  // none: refused "JSON parse error"
  } cases[] = {
      {"1e400", Json(inf)},
      {R"({"size":-1e400})", Json{{"size", -inf}}},
      {"[18446744073709551616]", Json::array({18446744073709551616.0})},
      {R"({"b":[1,{"d":0,"c":2.5}],"a":"x"})", Json::parse(R"({"a":"x","b":[1,{"c":2.5,"d":0}]})")},
      {deepest, Json::parse(deepest)},
      {too_deep, std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40);
    auto value = internal::bundle_json_value(c.text);
    if (!c.value) {
      ASSERT_FALSE(value.ok()) << shown;
      EXPECT_EQ(value.error().message, "JSON parse error") << shown;
      continue;
    }
    ASSERT_TRUE(value.ok()) << shown << ": " << value.error().message;
    EXPECT_EQ(*value, *c.value) << shown;
    // The member order is what the bundle builds its objects in.
    EXPECT_EQ(value->dump(), c.value->dump()) << shown;
  }
  const std::pair<const char*, double> numbers[] = {{"12", 12}, {"2.5", 2.5}, {"1e400", inf}, {"null", 0}, {"\"3\"", 0}};
  for (const auto& [text, number] : numbers) EXPECT_EQ(internal::bundle_number_value(text), number) << text;
}

// The bytes to write are taken out of the call, not copied: with no memory
// left for a second copy of them, writeFile and writeToHandle still write
// them whole.
TEST(FileManagerModuleTest, BytesToWriteAreHeldOnce) {
  constexpr std::size_t kBytes = 8u << 20;
  const vx::testing::TempDir dir("vx-files-once");
  const auto module = make_file_manager_module(modules::ModuleContext{std::make_shared<Events>()});
  std::vector<std::uint8_t> bytes(kBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const fs::path whole = dir.path() / "whole.bin";
  const fs::path handled = dir.path() / "handled.bin";
  Outcome opened;
  call(module, "openFile",
       Json::array({handled.string(), false, true, false, true, true, false, nullptr}), opened.promise());
  const std::string handle = opened.wait();
  ASSERT_EQ(handle.find("error:"), std::string::npos) << handle;

  Json file_call = Json::array({whole.string(), modules::array_buffer(bytes), nullptr, false, true});
  Json handle_call = Json::array({std::stod(handle), modules::array_buffer(bytes)});
  Outcome written;
  Outcome written_to_handle;
  {
    vx::testing::LargeAllocationsFail short_of_memory(kBytes, vx::testing::LargeAllocationsFail::Kind::kNew);
    call(module, "writeFile", std::move(file_call), written.promise());
    call(module, "writeToHandle", std::move(handle_call), written_to_handle.promise());
    EXPECT_EQ(written.wait(), "<discarded>");  // undefined
    EXPECT_EQ(written_to_handle.wait(), std::to_string(kBytes) + ".0");
  }
  Outcome closed;
  call(module, "closeFile", Json::array({std::stod(handle)}), closed.promise());
  EXPECT_EQ(closed.wait(), "<discarded>");
  const std::string expected(bytes.begin(), bytes.end());
  EXPECT_TRUE(test::read_text_file(whole) == expected) << "writeFile";
  EXPECT_TRUE(test::read_text_file(handled) == expected) << "writeToHandle";
}

// Bytes read, with each block of their size failing in turn on the threads
// of the test's name (the queue's workers took it from the thread that made
// them): the call fails, with the copy's text where the module's copy for
// the bundle could not be had, and the native buffer is released all the
// same (a copy that threw left it held for good); for readFile and
// readFromHandle.
TEST(FileManagerModuleTest, BytesThatCannotBeCopiedAreReleased) {
  constexpr std::size_t kBytes = 8u << 20;
  const vx::testing::TempDir dir("vx-files-copy");
  const auto module = make_file_manager_module(modules::ModuleContext{std::make_shared<Events>()});
  const fs::path file = dir.path() / "bytes.bin";
  ASSERT_TRUE(vx::testing::write_text_file(file, std::string(kBytes, 'b')).ok());
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
#if !defined(__SANITIZE_ADDRESS__)
  // Blocks this large are mapped, and counted, for good: the C library's own
  // threshold would move up past them once one is released.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
#endif
  Outcome opened;
  call(module, "openFile", Json::array({file.string(), true, false, false, false, false, false, nullptr}),
       opened.promise());
  const std::string handle = opened.wait();
  ASSERT_EQ(handle.find("error:"), std::string::npos) << handle;
  for (const std::string method : {"readFile", "readFromHandle"}) {
    std::map<std::string, int> outcomes;
    vx::testing::fail_each_allocation_of(name, kBytes, [&] {
      const Json arguments = method == "readFile" ? Json::array({file.string(), nullptr})
                                                  : Json::array({std::stod(handle), static_cast<double>(kBytes)});
      [[maybe_unused]] const auto held = mallinfo2().hblkhd;
      // The outcome's text, the bytes only counted (their text would be a block of their size).
      std::promise<std::string> settled;
      auto future = settled.get_future();
      call(module, method, arguments, modules::Promise([&settled](Result<Json> outcome) {
             const std::string text = !outcome.ok()         ? "error:" + outcome.error().message
                                      : outcome->is_binary() ? std::to_string(outcome->get_binary().size()) + " bytes"
                                                             : "?";
             if (outcome.ok()) *outcome = nullptr;  // the bytes go before the count below
             settled.set_value(text);
           }));
      ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << method;
      const std::string outcome = future.get();
      ++outcomes[outcome];
#if !defined(__SANITIZE_ADDRESS__)
      // The blocks mapped for large ones (the sanitizer's leak check stands
      // in for this under its allocator).
      EXPECT_LT(mallinfo2().hblkhd, held + kBytes / 2) << method << " " << outcome;
#endif
      if (method == "readFromHandle") {
        Outcome rewound;
        call(module, "seekHandle", Json::array({std::stod(handle), 0.0, 0.0}), rewound.promise());
        EXPECT_EQ(rewound.wait(), "0.0") << method;
      }
    });
    EXPECT_EQ(outcomes[std::to_string(kBytes) + " bytes"], 1) << method;
    EXPECT_GT(outcomes["error:std::bad_alloc"], 0) << method;
  }
  Outcome closed;
  call(module, "closeFile", Json::array({std::stod(handle)}), closed.promise());
  EXPECT_EQ(closed.wait(), "<discarded>");
}

class UpdaterModuleTest : public test::DownloadServerTest {
 protected:
  std::string options() const { return R"({"sha256":")" + sha256_hex(server_->file("installer.exe")) + "\"}"; }
  std::string create(const modules::ModuleDefinition& module, const std::string& url, const fs::path& destination) {
    Outcome created;
    call(module, "createDownload", Json::array({url, destination.string(), options()}), created.promise());
    return created.wait();
  }
  // A task's slot comes back when the last holder of the task lets go, which
  // for a finished run is its worker just after it settled: wait for it.
  std::string create_when_free(const modules::ModuleDefinition& module, const std::string& url,
                               const fs::path& destination) {
    for (;;) {
      const std::string id = create(module, url, destination);
      if (id != "error:AU_E_BUSY") return id;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(UpdaterModuleTest, RunsAreAdmittedOnceAndCancelDiscardAndReleaseReachTheTask) {
  const auto module = make_updater_download_module(modules::ModuleContext{events_});
  const fs::path destination = folder() / "setup.exe";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "previous installer").ok());

  // A second run of a running task is refused; a cancel ends the first.
  const std::string slow = create(module, server_->http("/slow/installer.exe"), destination);
  ASSERT_FALSE(slow.starts_with("error:")) << slow;
  Outcome running;
  call(module, "runDownload", Json::array({slow}), running.promise());
  ASSERT_TRUE(events_->progress_of(slow));
  Outcome again;
  call(module, "runDownload", Json::array({slow}), again.promise());
  EXPECT_EQ(again.wait(), "error:AU_E_TASK_RUNNING");
  fire(module, "cancelDownload", Json::array({slow}));
  EXPECT_EQ(running.wait(), R"({"status":"cancelled"})");
  Outcome finished;
  call(module, "runDownload", Json::array({slow}), finished.promise());
  EXPECT_EQ(finished.wait(), "error:AU_E_TASK_UNKNOWN");

  // A discard lets the transfer end and publishes nothing.
  const std::string discarded = create_when_free(module, server_->http("/slow/installer.exe"), destination);
  Outcome discarding;
  call(module, "runDownload", Json::array({discarded}), discarding.promise());
  ASSERT_TRUE(events_->progress_of(discarded));
  fire(module, "discardDownload", Json::array({discarded}));
  EXPECT_EQ(discarding.wait(60s), R"({"status":"discarded"})");
  EXPECT_EQ(test::read_text_file(destination), "previous installer");

  // Two live tasks per process: a third is refused until one is released,
  // and a released task is gone from the module and the native side.
  const std::string first = create_when_free(module, server_->http("/files/installer.exe"), destination);
  const std::string second = create_when_free(module, server_->http("/files/installer.exe"), folder() / "other.exe");
  ASSERT_FALSE(first.starts_with("error:") || second.starts_with("error:")) << first << " " << second;
  EXPECT_EQ(create(module, server_->http("/files/installer.exe"), folder() / "third.exe"), "error:AU_E_BUSY");
  fire(module, "releaseDownload", Json::array({first}));
  Outcome released;
  call(module, "runDownload", Json::array({first}), released.promise());
  EXPECT_EQ(released.wait(), "error:AU_E_TASK_UNKNOWN");
  const std::string third = create_when_free(module, server_->http("/files/installer.exe"), folder() / "third.exe");
  EXPECT_FALSE(third.starts_with("error:")) << third;
  fire(module, "releaseDownload", Json::array({second}));
  fire(module, "releaseDownload", Json::array({third}));
  EXPECT_TRUE(staged().empty());
}

// The module going while a run is under way: the run is cancelled, nothing
// reaches the promise any more, and the destination keeps its bytes.
TEST_F(UpdaterModuleTest, TeardownCancelsARunAndSettlesNothing) {
  const fs::path destination = folder() / "setup.exe";
  ASSERT_TRUE(vx::testing::write_text_file(destination, "previous installer").ok());
  Outcome running;
  Outcome idle_created;
  {
    const auto module = make_updater_download_module(modules::ModuleContext{events_});
    const std::string id = create_when_free(module, server_->http("/slow/installer.exe"), destination);
    ASSERT_FALSE(id.starts_with("error:")) << id;
    call(module, "runDownload", Json::array({id}), running.promise());
    ASSERT_TRUE(events_->progress_of(id));
    ASSERT_FALSE(create_when_free(module, server_->http("/files/installer.exe"), folder() / "idle.exe").starts_with("error:"));
  }
  EXPECT_EQ(running.wait(3s), "unsettled");
  // The cancelled run and the released idle task give their staged files back.
  vx::testing::wait_until_within_limit([&] { return staged().empty(); }, "`staged().empty()`");
  EXPECT_EQ(test::read_text_file(destination), "previous installer");
  // Both slots are free again for a new module.
  const auto next = make_updater_download_module(modules::ModuleContext{events_});
  const std::string one = create_when_free(next, server_->http("/files/installer.exe"), destination);
  const std::string two = create_when_free(next, server_->http("/files/installer.exe"), folder() / "idle.exe");
  EXPECT_FALSE(one.starts_with("error:") || two.starts_with("error:")) << one << " " << two;
}

}  // namespace
}  // namespace vx::files
