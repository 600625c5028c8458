#include "audio/threads.hpp"
#include "core/log.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A thread still running when the wait runs out is joined, not left to outlive what it uses.
TEST(ThreadRegistry, JoinAllJoinsALateThread) {
  audio::ThreadRegistry threads;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The warning about the late thread is the moment the wait has run out: let it end then.
  logging::set_capture([&](const logging::Record& r, const std::string&) {
    if (std::string(r.message).find("did not end in time") != std::string::npos)
      release.set_value();
  });
  ASSERT_TRUE(threads
                  .spawn("late",
                         [released, &finished] {
                           released.wait();
                           finished = true;
                         })
                  .ok());
  EXPECT_FALSE(threads.join_all(10ms));
  logging::set_capture(nullptr);
  EXPECT_TRUE(finished);
  EXPECT_EQ(threads.running(), 0u);
}

} // namespace
