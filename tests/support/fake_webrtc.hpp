#pragma once
// Stand-ins for the WebRTC side: a connection that hands out counting send tracks, and a
// received track fed by the test.
#include "webrtc/api.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace audio::testing {

class FakeTrackSender final : public webrtc::TrackSender {
public:
  FakeTrackSender(std::string track_id, std::string stream_id)
      : track_id_(std::move(track_id)), stream_id_(std::move(stream_id)) {}

  webrtc::Status write_sample(std::span<const std::uint8_t> packet,
                              std::chrono::microseconds duration) override {
    std::unique_lock lock(mutex_);
    if (hold_until_removed_)
      (void)cv_.wait_for(lock, std::chrono::seconds(10), [&] { return removed_; });
    if (fail_) return core::err(*fail_);
    if (removed_) return core::err("connection closed", core::ErrorKind::Closed);
    if (attempts_++ < writes_before_live_) return {}; // not live yet: dropped, as a real track does
    if (hold_next_live_) {
      hold_next_live_ = false;
      holding_ = true;
      cv_.notify_all();
      const auto began = std::chrono::steady_clock::now();
      (void)cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !holding_; });
      cv_.wait_until(lock, began + std::chrono::milliseconds(30), [] { return false; });
    }
    packets_.emplace_back(packet.begin(), packet.end());
    durations_.push_back(duration);
    write_times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return {};
  }
  const std::string& track_id() const override { return track_id_; }
  const std::string& stream_id() const override { return stream_id_; }
  bool live() const override {
    std::lock_guard lock(mutex_);
    return attempts_ >= writes_before_live_;
  }
  // The track goes live once `n` writes have been dropped (its answer arrives meanwhile).
  void go_live_after_writes(std::size_t n) {
    std::lock_guard lock(mutex_);
    writes_before_live_ = attempts_ + n;
  }

  void fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
  }
  void mark_removed() {
    std::lock_guard lock(mutex_);
    removed_ = true;
    cv_.notify_all();
  }
  // From now on a write waits (up to 10 s) until the track is removed, then fails as a write to
  // a removed track does: what a stop meets when packets are still on their way.
  void hold_writes_until_removed() {
    std::lock_guard lock(mutex_);
    hold_until_removed_ = true;
  }
  // The next live write holds the writer until release_write(), and at least 30 ms: a first
  // packet that the connection is slow to take.
  void hold_next_live_write() {
    std::lock_guard lock(mutex_);
    hold_next_live_ = true;
  }
  bool wait_holding(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return holding_; });
  }
  void release_write() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    cv_.notify_all();
  }
  bool removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  std::vector<std::vector<std::uint8_t>> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<std::chrono::microseconds> durations() const {
    std::lock_guard lock(mutex_);
    return durations_;
  }
  std::vector<std::chrono::steady_clock::time_point> write_times() const {
    std::lock_guard lock(mutex_);
    return write_times_;
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
  }

private:
  std::string track_id_, stream_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::chrono::microseconds> durations_;
  std::vector<std::chrono::steady_clock::time_point> write_times_;
  std::optional<std::string> fail_;
  bool removed_ = false;
  bool hold_until_removed_ = false;
  bool hold_next_live_ = false, holding_ = false;
  std::size_t attempts_ = 0, writes_before_live_ = 0;
};

class FakePeerConnection final : public webrtc::PeerConnection {
public:
  webrtc::ConnectionState connection_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  webrtc::Result<std::shared_ptr<webrtc::TrackSender>>
  add_opus_track(const std::string& device_name) override {
    std::lock_guard lock(mutex_);
    if (add_error_) return core::err(*add_error_);
    ++next_;
    auto t = std::make_shared<FakeTrackSender>(fmt::format("{}:{:06}", device_name, next_),
                                               fmt::format("stream-{:06}", next_));
    tracks_.push_back(t);
    return std::shared_ptr<webrtc::TrackSender>(t);
  }
  webrtc::Status remove_track(const std::shared_ptr<webrtc::TrackSender>& sender) override {
    std::lock_guard lock(mutex_);
    ++removals_;
    if (state_ == webrtc::ConnectionState::Closed)
      return core::err("Failed to remove sender: ErrConnectionClosed");
    for (auto& t : tracks_) {
      if (t.get() == sender.get()) t->mark_removed();
    }
    return {};
  }
  // As a real close: every track refuses writes from now on.
  webrtc::Status close() override {
    set_state(webrtc::ConnectionState::Closed);
    for (auto& t : tracks())
      t->mark_removed();
    return {};
  }

  void set_state(webrtc::ConnectionState s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  void fail_add(std::optional<std::string> e) {
    std::lock_guard lock(mutex_);
    add_error_ = std::move(e);
  }
  std::vector<std::shared_ptr<FakeTrackSender>> tracks() const {
    std::lock_guard lock(mutex_);
    return tracks_;
  }
  // The latest track added for a device (its id starts with the device name).
  std::shared_ptr<FakeTrackSender> track_for(const std::string& device) const {
    std::lock_guard lock(mutex_);
    for (auto it = tracks_.rbegin(); it != tracks_.rend(); ++it) {
      if ((*it)->track_id().rfind(device + ":", 0) == 0) return *it;
    }
    return nullptr;
  }
  int removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
  }
  // Tracks added and not removed since: what the connection still carries.
  std::size_t live_tracks() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& t : tracks_)
      n += !t->removed();
    return n;
  }

private:
  mutable std::mutex mutex_;
  webrtc::ConnectionState state_ = webrtc::ConnectionState::New;
  std::optional<std::string> add_error_;
  std::vector<std::shared_ptr<FakeTrackSender>> tracks_;
  int next_ = 0;
  int removals_ = 0;
};

// A received track whose packets the test queues; an empty optional queued means a read
// time-out, end() makes every later read fail.
class FakeRemoteTrack final : public webrtc::RemoteTrack {
public:
  FakeRemoteTrack(std::string mime, std::uint32_t rate, std::uint16_t channels)
      : mime_(std::move(mime)), rate_(rate), channels_(channels) {}
  std::string mime_type() const override { return mime_; }
  std::uint32_t clock_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }
  webrtc::Result<std::optional<std::vector<std::uint8_t>>>
  read_payload(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return core::err("track ended");
    auto p = std::move(queue_.front());
    queue_.pop_front();
    ++reads_;
    cv_.notify_all();
    return p;
  }
  void push(std::optional<std::vector<std::uint8_t>> packet) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(packet));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the reader has taken everything queued.
  bool wait_consumed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return queue_.empty(); });
  }

private:
  std::string mime_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::optional<std::vector<std::uint8_t>>> queue_;
  bool ended_ = false;
  int reads_ = 0;
};

} // namespace audio::testing
