#pragma once
// Two devices captured on one connection, each with its real chunk queue in front of its encoder,
// on the fake device layer. The devices deliver audio in real time, from their first buffer on,
// as a sound server does. The page is the test's: the in-process peer or a browser.
// Links oru_audio_fake.
#include "analytics/analytics.hpp"
#include "audio/api.hpp"
#include "audio/fake/fake_host.hpp"
#include "audio/recorder.hpp"
#include "audio/stream_table.hpp"
#include "support/webrtc_session.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

namespace webrtc_test {

class TwoDeviceCall {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint16_t kChannels = 2;
  static constexpr auto kPeriod = std::chrono::milliseconds(10); // the device's callback period

  TwoDeviceCall() {
    for (const char* name : {"Speakers A", "Speakers B"})
      host->add({.name = name, .inputs = {audio::fake::range(kChannels, kRate, kRate)}});
    recorder = std::make_shared<audio::Recorder>(audio::with_shell(
        *s.app, audio::Ports{.host = host,
                             .tracks = s.conversation,
                             .analytics = std::make_shared<analytics::LogTracker>()}));
    EXPECT_TRUE(recorder->setup().ok());
    s.on_stop_all = [r = recorder.get()] { r->stop_all(); };
  }
  ~TwoDeviceCall() { end(); }
  TwoDeviceCall(const TwoDeviceCall&) = delete;
  TwoDeviceCall& operator=(const TwoDeviceCall&) = delete;

  // The connection's close stops the captures through the recorder, which must still be there.
  // A fixture that adds a peer of its own calls this first in its destructor, so that the call
  // ends before its peer goes.
  void end() {
    if (ended_) return;
    ended_ = true;
    stop_feeding();
    (void)s.conversation->close();
    recorder->shutdown();
  }

  void start(const std::string& device) {
    auto started = recorder->start(device);
    ASSERT_TRUE(started.ok()) << started.error();
    auto stream = host->wait_stream_on(device, std::chrono::seconds(5));
    ASSERT_TRUE(stream);
    std::lock_guard lock(mutex_);
    streams_.emplace_back(device, stream);
    if (!feeder_.joinable()) feeder_ = std::thread([this] { feed(); });
  }

  // The device delivers silence until `t`, the tone from then on: what the page gets of it tells
  // audio captured before `t` from audio captured after.
  void silent_until(const std::string& device, Clock::time_point t) {
    std::lock_guard lock(mutex_);
    silent_until_[device] = t;
  }

  void stop_feeding() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
  }
  // Every capture's recording, bufferer, encoder and watcher thread has ended: only the level
  // meter's is left.
  bool captures_over(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return recorder->table().threads->wait_until_only(1, timeout);
  }

  Session s;
  std::shared_ptr<audio::fake::FakeHost> host = std::make_shared<audio::fake::FakeHost>();
  std::shared_ptr<audio::Recorder> recorder;

private:
  // A 440 Hz tone, one callback buffer per period on a fixed schedule. A period that came late
  // is not made up: the devices never deliver more than real time, even over a short span.
  void feed() {
    const std::size_t frames = kRate * kPeriod.count() / 1000;
    std::vector<float> buffer(frames * kChannels);
    const std::vector<float> silence(frames * kChannels, 0.0f);
    std::size_t n = 0;
    auto next = Clock::now();
    while (!stop_) {
      for (std::size_t f = 0; f < frames; ++f, ++n) {
        const auto v = static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / kRate));
        for (std::size_t c = 0; c < kChannels; ++c)
          buffer[f * kChannels + c] = v;
      }
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [device, stream] : streams_) {
          if (!stream->alive()) continue;
          const auto quiet = silent_until_.find(device);
          stream->feed(quiet != silent_until_.end() && now < quiet->second ? silence : buffer,
                       buffer.size());
        }
      }
      next = std::max(next + kPeriod, Clock::now() + kPeriod);
      std::this_thread::sleep_until(next);
    }
  }

  bool ended_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<audio::fake::FakeStream>>> streams_;
  std::map<std::string, Clock::time_point> silent_until_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
};

} // namespace webrtc_test
