#include "core/channel.hpp"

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
