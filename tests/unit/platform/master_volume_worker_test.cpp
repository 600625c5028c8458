#include "platform/master_volume.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A master control that holds every call at a gate until the test opens it, and notes the
// threads that called it, how many called at once and the order of the calls.
class GateControl final : public platform::MasterVolume {
public:
  core::Result<platform::MasterVolumeState> read() override {
    auto n = enter();
    std::lock_guard lock(mutex_);
    if (!available) return core::err(platform::kNoMasterSession);
    return platform::MasterVolumeState{static_cast<float>(n) / 1e6f, false}; // the call's number
  }
  core::Status write(std::optional<bool>, float) override {
    enter();
    std::lock_guard lock(mutex_);
    if (!available) return core::err(platform::kNoMasterSession);
    return {};
  }

  // Returns once a call is waiting at the gate.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_ > 0; }));
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  bool available = true; // set before the first submit, then only by jobs

private:
  int enter() {
    std::unique_lock lock(mutex_);
    const int n = calls_++;
    threads_.insert(std::this_thread::get_id());
    most_at_once_ = std::max(most_at_once_, ++inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  int inside_ = 0;
  int most_at_once_ = 0;
  std::set<std::thread::id> threads_;
};

// What the jobs answered, in the order they answered.
struct Answers {
  void add(std::string a) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(a));
    cv.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    return got;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got;
};

platform::MasterVolumeWorker::Job read_job(Answers& answers, int id) {
  return [&answers, id](platform::MasterVolume* control) {
    if (!control) return answers.add(std::to_string(id) + " closing");
    auto v = platform::get_master_volume(*control);
    answers.add(std::to_string(id) + " " +
                (v.ok() ? std::to_string(std::lround(v.value() * 1e6f)) : v.error()));
  };
}

// The run time's workers, as the assembly hands them.
runtime::Strand::Spawn on(runtime::Runtime& rt) {
  return [&rt](std::function<void()> task) { rt.spawn(std::move(task)); };
}

// A burst waits at the sound server without holding the submitting thread, runs one call at a
// time off it, and is answered in the order it was asked.
TEST(MasterVolumeWorker, BurstRunsOffTheCallerInOrder) {
  runtime::Runtime rt;
  auto control = std::make_shared<GateControl>();
  Answers answers;
  {
    platform::MasterVolumeWorker worker(control, on(rt));
    constexpr int kBurst = 500;
    // All submitted while the first is held at the gate: submitting never waits on the server.
    for (int i = 0; i < kBurst; ++i)
      ASSERT_TRUE(worker.submit(read_job(answers, i)));
    control->wait_entered();
    control->open();
    auto got = answers.wait_for(kBurst);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) // job i made the i-th call and answered i-th
      EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i) + " " + std::to_string(i));
  }
  EXPECT_EQ(control->most_at_once(), 1);
  EXPECT_FALSE(control->threads().contains(std::this_thread::get_id()));
}

// A failing server costs each request a clear answer, and the worker goes on.
TEST(MasterVolumeWorker, FailuresAreAnsweredAndTheWorkerGoesOn) {
  runtime::Runtime rt;
  auto control = std::make_shared<GateControl>();
  control->open();
  control->available = false;
  Answers answers;
  platform::MasterVolumeWorker worker(control, on(rt));
  ASSERT_TRUE(worker.submit(read_job(answers, 0)));
  ASSERT_TRUE(worker.submit([](platform::MasterVolume*) { throw std::runtime_error("bad"); }));
  // The server is back from here on (jobs, this one too, run on the worker).
  ASSERT_TRUE(worker.submit([&](platform::MasterVolume*) { control->available = true; }));
  ASSERT_TRUE(worker.submit(read_job(answers, 1)));
  EXPECT_EQ(answers.wait_for(2), (std::vector<std::string>{"0 no master session found", "1 1"}));
}

// Closing answers what still waits instead of dropping it; a full queue refuses at once.
TEST(MasterVolumeWorker, ClosingAndAFullQueueStillAnswerEveryRequest) {
  runtime::Runtime rt;
  auto control = std::make_shared<GateControl>();
  Answers answers;
  auto worker = std::make_unique<platform::MasterVolumeWorker>(control, on(rt));
  ASSERT_TRUE(worker->submit(read_job(answers, 0)));
  control->wait_entered(); // the first is running: the queue is empty again
  std::size_t queued = 0;
  while (queued < platform::MasterVolumeWorker::kMaxQueued &&
         worker->submit(read_job(answers, static_cast<int>(queued) + 1)))
    ++queued;
  EXPECT_EQ(queued, platform::MasterVolumeWorker::kMaxQueued);
  EXPECT_FALSE(worker->submit([&](platform::MasterVolume*) { answers.add("ran"); }));

  std::thread closing([&] { worker.reset(); });
  control->open();
  closing.join();
  auto got = answers.wait_for(queued + 1);
  ASSERT_EQ(got.size(), queued + 1);
  EXPECT_EQ(got[0], "0 0");
  // Those that ran before the close came first and in order; all others were told it closed.
  std::size_t i = 1;
  for (; i < got.size() && got[i] == std::to_string(i) + " " + std::to_string(i); ++i) {
  }
  for (; i < got.size(); ++i)
    ASSERT_EQ(got[i], std::to_string(i) + " closing");
}

} // namespace
