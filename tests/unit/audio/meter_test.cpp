#include "audio/meter.hpp"
#include "support/audio_app.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <utility>

namespace audio {
namespace {

using namespace std::chrono_literals;

TEST(LevelWindow, LevelsOfWindows) {
  struct Step {
    runtime::Duration at; // since the window's creation
    float value;
    std::optional<float> level; // what add() reports
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"the first value after a pause closes the window at once", {{2s, 0.25f, 128.0f}}},
      {"silence only gives 0", {{1s, 0.0f, 0.0f}, {2s, 0.0f, 0.0f}}},
      {"a value at exactly 250 ms stays in the window",
       {{0ms, 0.5f, std::nullopt}, {250ms, 0.5f, std::nullopt}, {251ms, 0.5f, 128.0f}}},
      {"the mean against the running peak",
       {{0ms, 1.0f, std::nullopt},
        {300ms, 0.5f, 96.0f},
        {400ms, 0.25f, std::nullopt},
        {600ms, 0.25f, 32.0f}}},
      {"the peak is never reset", {{1s, 1.0f, 128.0f}, {2s, 0.1f, 12.8f}, {3s, 0.1f, 12.8f}}},
      {"the window restarts at its closing value's time",
       {{1s, 1.0f, 128.0f}, {1250ms, 1.0f, std::nullopt}, {1251ms, 1.0f, 128.0f}}},
  };
  for (const auto& c : cases) {
    const runtime::TimePoint t0{};
    LevelWindow w(t0);
    for (const auto& s : c.steps) {
      auto got = w.add(s.value, t0 + s.at);
      ASSERT_EQ(got.has_value(), s.level.has_value()) << c.name;
      if (got) {
        EXPECT_NEAR(*got, *s.level, 1e-4) << c.name;
      }
    }
  }
  // A value that is not a number spoils its window's level but not the peak.
  LevelWindow w(runtime::TimePoint{});
  EXPECT_EQ(w.add(nan, runtime::TimePoint{} + 1s), std::optional<float>(0.0f)); // peak still 0
  ASSERT_TRUE(w.add(1.0f, runtime::TimePoint{} + 2s).has_value());
  auto spoiled = w.add(nan, runtime::TimePoint{} + 3s);
  ASSERT_TRUE(spoiled.has_value());
  EXPECT_TRUE(std::isnan(*spoiled));
  EXPECT_EQ(w.peak(), 1.0f);
}

// The meter thread reads the run time's clock and emits "volume" (null for a level that is not
// a number).
TEST(LevelMeter, EmitsOneLevelPerWindowOnTheRunTimesClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  testing::AppFixture f(nullptr, clock);
  auto tx = f.table().level_sender.clone();
  clock->advance(1s);
  ASSERT_TRUE(tx.send(0.5f));
  ASSERT_TRUE(f.wait_events("volume", 1));
  clock->advance(300ms);
  ASSERT_TRUE(tx.send(std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(f.wait_events("volume", 2));
  auto events = f.events("volume");
  EXPECT_EQ(events[0].payload, shell::Json(128.0));
  EXPECT_TRUE(events[1].payload.is_null());
}

// Captures that run at once feed one window: one level per window for all of them, the mean over
// every capture's values against the peak of all, and the peak outlives a capture's end.
TEST(LevelMeter, CapturesAtOnceShareTheWindowAndThePeak) {
  auto clock = std::make_shared<runtime::ManualClock>();
  testing::AppFixture f(nullptr, clock);
  auto a = f.table().level_sender.clone();
  auto b = f.table().level_sender.clone();
  clock->advance(1s);
  ASSERT_TRUE(a.send(1.0f)); // closes the window left open since start-up: 128
  ASSERT_TRUE(f.wait_events("volume", 1));
  const std::pair<LevelFeed*, float> values[] = {{&b, 0.5f}, {&a, 0.25f}, {&b, 0.75f}};
  for (auto [feed, v] : values) {
    clock->advance(100ms);
    ASSERT_TRUE(feed->send(v));
  }
  // 300 ms after the window's start the third value closes it: (0.5 + 0.25 + 0.75) / 3 = 0.5.
  ASSERT_TRUE(f.wait_events("volume", 2));
  a = LevelFeed();
  clock->advance(1s);
  ASSERT_TRUE(b.send(0.25f)); // alone in its window, against the peak of the capture that ended
  ASSERT_TRUE(f.wait_events("volume", 3));
  auto events = f.events("volume");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, shell::Json(128.0));
  EXPECT_EQ(events[1].payload, shell::Json(64.0));
  EXPECT_EQ(events[2].payload, shell::Json(32.0));
}

} // namespace
} // namespace audio
