#pragma once
// The audio device layer: hosts, devices, configuration ranges and streams. Backends live in
// pulse/ (the real one) and fake/ (tests). Callbacks of a stream run on the backend's own
// stream thread; they must only hand work on (copy, send on a channel, set a flag).
#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

using core::Result;
using core::Status;

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view short_name(SampleFormat format); // "I16", "F32", ...

struct BufferSize {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSize&) const = default;
};

// One supported configuration range of a device. No buffer size: unspecified.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferSize> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const ConfigRange&) const = default;
};
std::string describe(const ConfigRange& range);

// What a stream is opened with; samples are always interleaved 32-bit floats.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames; // none: the device's default
};
std::string describe(const StreamConfig& config);

using InputCallback = std::function<void(std::span<const float>)>;
using OutputCallback = std::function<void(std::span<float>)>; // fill completely
using ErrorCallback = std::function<void(const std::string&)>;

// Destroying a stream stops it; afterwards no callback runs and both callbacks are destroyed.
class Stream {
public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class Device {
public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  // Empty for an output device.
  virtual Result<std::vector<ConfigRange>> input_configs() const = 0;
  // Empty for an input device.
  virtual Result<std::vector<ConfigRange>> output_configs() const = 0;
  // On an output device this captures what the device plays (loopback).
  virtual Result<std::unique_ptr<Stream>>
  build_input_stream(const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              OutputCallback on_data,
                                                              ErrorCallback on_error) = 0;
};

class Host {
public:
  virtual ~Host() = default;
  // Every active endpoint, input and output alike, in the backend's order.
  virtual Result<std::vector<std::unique_ptr<Device>>> devices() = 0;
  virtual std::unique_ptr<Device> default_input_device() = 0;
  virtual std::unique_ptr<Device> default_output_device() = 0;
};

} // namespace audio
