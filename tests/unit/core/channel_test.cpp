#include "core/channel.hpp"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

TEST(Channel, EndsWhenSendersGoAndRefusesWhenReceiverGoes) {
  auto [tx, rx] = core::Channel<int>::make();
  std::thread t([tx = std::move(tx)] {
    for (int i = 0; i < 3; ++i)
      tx.send(i);
  });
  t.join();
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = core::Channel<int>::make();
  rx2.close();
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, BoundDropsOldest) {
  auto [tx, rx] = core::Channel<int>::make(2);
  for (int i = 0; i < 5; ++i)
    tx.send(i);
  EXPECT_EQ(rx.dropped(), 3u);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 4);
}

// Queued work often owns a sender of the channel it sits in (a task that can post the next
// task). Closing the receiver, or the bound dropping such an item, destroys it: that must not
// take the channel's lock a second time.
TEST(Channel, ItemsHoldingASenderOfTheirOwnChannelCanBeDiscarded) {
  using Task = std::function<void()>;
  struct Case {
    const char* what;
    std::size_t bound;
    std::function<void(core::Channel<Task>::Sender&, core::Channel<Task>::Receiver&)> discard;
  };
  const Case cases[] = {
      {"close with work queued", 0, [](auto&, auto& rx) { rx.close(); }},
      {"bound drops the oldest", 1, [](auto& tx, auto&) { tx.send([] {}); }},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = core::Channel<Task>::make(c.bound);
    tx.send([keep = tx] { (void)keep; });
    std::promise<void> done;
    auto finished = done.get_future();
    // A deadlock must fail the test, not hang the suite.
    std::thread([discard = c.discard, tx = std::move(tx), rx = std::move(rx),
                 done = std::move(done)]() mutable {
      discard(tx, rx);
      done.set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
  }
}
