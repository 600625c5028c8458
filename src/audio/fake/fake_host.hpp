#pragma once
// An in-memory device layer for tests: devices with any ranges, streams fed from memory on a
// stream thread of their own, and failures on command.
#include "audio/host.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio::fake {

struct DeviceSpec {
  std::optional<std::string> name; // none: the name cannot be read
  std::vector<ConfigRange> inputs;
  std::vector<ConfigRange> outputs;
  std::optional<std::string> input_error;  // the input query fails with this text
  std::optional<std::string> output_error; // the output query fails with this text
  std::optional<std::string> build_error;  // building a stream fails with this text
  std::optional<std::string> play_error;   // play() fails with this text
  bool throw_on_build = false;             // building a stream throws (a defect in a backend)
};

// One stream built on a fake device; the test drives it.
class FakeStream {
public:
  ~FakeStream();
  const StreamConfig& config() const { return config_; }
  const std::string& device() const { return device_; }
  bool input() const { return input_; }
  bool playing() const;
  bool alive() const; // false once the stream was destroyed
  // Input streams: delivers `samples` in callback buffers of `per_callback` samples (the last
  // one shorter), on the stream thread, while playing.
  void feed(std::vector<float> samples, std::size_t per_callback);
  // Output streams: asks the data callback for `samples` samples and returns them.
  std::vector<float> pull(std::size_t samples);
  // Reports a stream error through the error callback (the device is gone, say).
  void fail(std::string error);
  // Waits until everything fed so far has been delivered (or the stream is gone).
  bool wait_delivered(std::chrono::milliseconds timeout);
  // Total samples handed to the data callback.
  std::size_t delivered() const;

private:
  friend class FakeDevice;
  class Handle;
  FakeStream(std::string device, bool input, StreamConfig config, InputCallback in,
             OutputCallback out, ErrorCallback err);
  void run();
  void destroy();

  std::string device_;
  bool input_;
  StreamConfig config_;
  InputCallback on_input_;
  OutputCallback on_output_;
  ErrorCallback on_error_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_; // data jobs wait for play
  std::deque<std::function<void()>> errors_;
  bool playing_ = false;
  bool alive_ = true;
  bool busy_ = false;
  std::size_t delivered_ = 0;
  std::thread thread_;
};

class FakeHost final : public Host {
public:
  void add(DeviceSpec spec);
  void remove(const std::string& name);
  void set_default_input(std::optional<std::string> name) { default_input_ = std::move(name); }
  void set_default_output(std::optional<std::string> name) { default_output_ = std::move(name); }
  void fail_enumeration(std::optional<std::string> error);
  void update(const std::string& name, const std::function<void(DeviceSpec&)>& change);

  Result<std::vector<std::unique_ptr<Device>>> devices() override;
  std::unique_ptr<Device> default_input_device() override;
  std::unique_ptr<Device> default_output_device() override;

  // Streams built so far, in build order (destroyed ones stay listed, not alive).
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> wait_stream(std::size_t index, std::chrono::milliseconds timeout);
  // The latest stream built on the named device, waiting for it.
  std::shared_ptr<FakeStream> wait_stream_on(const std::string& device,
                                             std::chrono::milliseconds timeout,
                                             std::size_t skip = 0);
  int enumerations() const;

private:
  friend class FakeDevice;
  void stream_built(std::shared_ptr<FakeStream> s);
  std::unique_ptr<Device> make(const DeviceSpec& spec);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeviceSpec> devices_;
  std::optional<std::string> default_input_, default_output_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int enumerations_ = 0;
};

// A range with an unspecified buffer size.
ConfigRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                  SampleFormat format = SampleFormat::F32,
                  std::optional<BufferSize> buffer = std::nullopt);

} // namespace audio::fake
