#include "modules/submit_owned.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/peers/waits.h"

namespace vx::modules {
namespace {

const SubmitTexts kTexts{"busy", "submit fault", "task fault"};

BoundedExecutor& one_worker_one_place() {
  static BoundedExecutor* executor = new BoundedExecutor(1, 1);
  return *executor;
}

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    vx::testing::wait_within_limit(changed, lock, [&] { return events.size() >= count; }, "`events.size() >= count`");
  }
};

TEST(SubmitOwnedTest, BusyQueueFailuresAndAGoneModule) {
  Recorder recorder;
  auto alive = make_alive_flag();
  auto fail = [&](const std::string& message) { recorder.add("failed: " + message); };

  // The one worker holds a task that waits on a gate; one more task fits in
  // the queue; a third is refused with the busy text.
  std::mutex gate;
  std::unique_lock hold(gate);
  submitOwned(&one_worker_one_place, alive, [&] {
    recorder.add("started");
    std::lock_guard pass(gate);
  }, fail, kTexts);
  recorder.wait_for(1);
  submitOwned(&one_worker_one_place, alive, [&] { throw std::runtime_error("inside"); }, fail, kTexts);
  submitOwned(&one_worker_one_place, alive, [&] { recorder.add("never"); }, fail, kTexts);
  recorder.wait_for(2);
  EXPECT_EQ(recorder.events[1], "failed: busy");
  hold.unlock();
  recorder.wait_for(3);
  EXPECT_EQ(recorder.events[2], "failed: inside");

  // A task of a module that has gone meanwhile is skipped; new ones are busy.
  std::unique_lock hold_again(gate);
  submitOwned(&one_worker_one_place, alive, [&] {
    recorder.add("started again");
    std::lock_guard pass(gate);
  }, fail, kTexts);
  recorder.wait_for(4);
  submitOwned(&one_worker_one_place, alive, [&] { recorder.add("skipped task ran"); }, fail, kTexts);
  alive->store(false);
  submitOwned(&one_worker_one_place, alive, [&] { recorder.add("never"); }, fail, kTexts);
  recorder.wait_for(5);
  EXPECT_EQ(recorder.events[4], "failed: busy");
  hold_again.unlock();
  // A last task of a live module runs after the skipped one (offered again
  // while the skipped one still takes the queue's place).
  auto other = make_alive_flag();
  bool refused = true;
  while (refused) {
    bool busy = false;
    submitOwned(&one_worker_one_place, other, [&] { recorder.add("last"); },
                [&](const std::string&) { busy = true; }, kTexts);
    refused = busy;
    if (refused) std::this_thread::yield();
  }
  recorder.wait_for(6);
  EXPECT_EQ(recorder.events[5], "last");
  EXPECT_EQ(recorder.events.size(), 6u);
}

TEST(SubmitOwnedTest, FailuresWithoutAMessageGetTheFixedText) {
  Recorder recorder;
  auto alive = make_alive_flag();
  submitOwned(&one_worker_one_place, alive, [] { throw 42; }, [&](const std::string& m) { recorder.add(m); }, kTexts);
  recorder.wait_for(1);
  EXPECT_EQ(recorder.events[0], "task fault");
}

}  // namespace
}  // namespace vx::modules
