/*
 * Simulates audio devices in memory, with a worker thread for each stream. FakeHost hands out
 * FakeDevice objects made from its specs. Building a stream creates a FakeStream, which the host
 * lists for the test, and a Handle to it, which the code under test owns. feed and fail queue jobs
 * for run(), which executes data jobs only while playing, whereas pull calls the output callback
 * directly.
 */
#include "audio/fake/fake_host.hpp"

#include <algorithm>
#include <stdexcept>

namespace audio::fake {

ConfigRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                  SampleFormat format, std::optional<BufferSize> buffer) {
  // ConfigRange takes the buffer before the format, the reverse of the parameter order here.
  return ConfigRange{channels, min_rate, max_rate, buffer, format};
}

FakeStream::FakeStream(std::string device, bool input, StreamConfig config, InputCallback in,
                       OutputCallback out, ErrorCallback err)
    : device_(std::move(device)), input_(input), config_(config), on_input_(std::move(in)),
      on_output_(std::move(out)), on_error_(std::move(err)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

FakeStream::~FakeStream() {
  destroy();
}

// Called by the Handle's destructor and again by ~FakeStream, so a repeat after the join returns
// early. Jobs still queued at this point never run.
void FakeStream::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (!alive_ && !thread_.joinable()) return;
    alive_ = false;
  }
  cv_.notify_all();
  // The join comes before the callbacks are cleared, because run() may still be inside one. A
  // thread cannot join itself, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The device layer releases the callbacks (and the channel ends they hold) with the stream.
  on_input_ = nullptr;
  on_output_ = nullptr;
  on_error_ = nullptr;
}

void FakeStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Errors need no play() and go ahead of queued data.
    cv_.wait(lock, [&] { return !alive_ || !errors_.empty() || (playing_ && !jobs_.empty()); });
    if (!alive_) break;
    std::function<void()> job;
    if (!errors_.empty()) {
      job = std::move(errors_.front());
      errors_.pop_front();
    } else {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // busy_ tells wait_delivered() that a job already off the queue is still running. The lock is
    // released around the job because those from feed() take mutex_ themselves and would deadlock.
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  cv_.notify_all();
}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool FakeStream::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void FakeStream::feed(std::vector<float> samples, std::size_t per_callback) {
  auto data = std::make_shared<std::vector<float>>(std::move(samples));
  std::lock_guard lock(mutex_);
  // The second condition lets an empty vector through once, for a single callback without samples.
  // Otherwise 5 samples with per_callback 2 go out as 2, 2 and 1; the step must be above zero to
  // advance.
  for (std::size_t off = 0; off < data->size() || (off == 0 && data->empty());
       off += per_callback) {
    std::size_t n = std::min(per_callback, data->size() - off);
    jobs_.push_back([this, data, off, n] {
      on_input_(std::span<const float>(data->data() + off, n));
      // Counted after the callback returns, so delivered() covers finished callbacks only.
      std::lock_guard l(mutex_);
      delivered_ += n;
    });
    if (data->empty()) break;
  }
  cv_.notify_all();
}

std::vector<float> FakeStream::pull(std::size_t samples) {
  // Samples that the callback leaves unwritten show up as -99.
  std::vector<float> out(samples, -99.0f);
  // Runs on the caller's thread, playing or not. destroy() empties on_output_, so the stream must
  // still be alive.
  on_output_(out);
  return out;
}

void FakeStream::fail(std::string error) {
  std::lock_guard lock(mutex_);
  errors_.push_back([this, error] { on_error_(error); });
  cv_.notify_all();
}

bool FakeStream::wait_delivered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Also true once the stream is destroyed with data left over. A paused stream with queued data
  // runs into the timeout and gives false.
  return cv_.wait_for(lock, timeout,
                      [&] { return !alive_ || (jobs_.empty() && errors_.empty() && !busy_); });
}

std::size_t FakeStream::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

class FakeStream::Handle final : public Stream {
public:
  explicit Handle(std::shared_ptr<FakeStream> s, std::optional<std::string> play_error)
      : s_(std::move(s)), play_error_(std::move(play_error)) {}
  // The host still shares the FakeStream, so dropping s_ alone would neither stop the thread nor
  // release the callbacks.
  ~Handle() override { s_->destroy(); }
  Status play() override {
    if (play_error_) return core::err(*play_error_);
    {
      std::lock_guard lock(s_->mutex_);
      s_->playing_ = true;
    }
    // run() may be asleep on data that was fed before play().
    s_->cv_.notify_all();
    return {};
  }
  Status pause() override {
    std::lock_guard lock(s_->mutex_);
    // A data job that run() has already taken still completes; the others wait for the next
    // play().
    s_->playing_ = false;
    return {};
  }

private:
  std::shared_ptr<FakeStream> s_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public Device {
public:
  // The spec is this device's own copy, so a later FakeHost::update() does not reach it. The host
  // is held by reference and must outlive the device.
  FakeDevice(FakeHost& host, DeviceSpec spec) : host_(host), spec_(std::move(spec)) {}
  Result<std::string> name() const override {
    if (!spec_.name) return core::err("fake: name unavailable");
    return *spec_.name;
  }
  Result<std::vector<ConfigRange>> input_configs() const override {
    if (spec_.input_error) return core::err(*spec_.input_error);
    return spec_.inputs;
  }
  Result<std::vector<ConfigRange>> output_configs() const override {
    if (spec_.output_error) return core::err(*spec_.output_error);
    return spec_.outputs;
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     InputCallback on_data,
                                                     ErrorCallback on_error) override {
    return build(true, config, std::move(on_data), nullptr, std::move(on_error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      OutputCallback on_data,
                                                      ErrorCallback on_error) override {
    return build(false, config, nullptr, std::move(on_data), std::move(on_error));
  }

private:
  Result<std::unique_ptr<Stream>> build(bool input, const StreamConfig& config, InputCallback in,
                                        OutputCallback out, ErrorCallback err) {
    if (spec_.throw_on_build) throw std::runtime_error("fake: build threw");
    if (spec_.build_error) return core::err(*spec_.build_error);
    if (config.channels == 0 || config.sample_rate == 0)
      return core::err("fake: invalid stream config");
    std::shared_ptr<FakeStream> s(new FakeStream(spec_.name.value_or(""), input, config,
                                                 std::move(in), std::move(out), std::move(err)));
    // Registered before the handle is returned, so a waiting test can get the stream before play()
    // is called.
    host_.stream_built(s);
    return std::unique_ptr<Stream>(new FakeStream::Handle(s, spec_.play_error));
  }
  FakeHost& host_;
  DeviceSpec spec_;
};

void FakeHost::add(DeviceSpec spec) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(spec));
}

void FakeHost::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  // A spec without a name never equals the string and stays. Streams already built on a removed
  // device keep running.
  std::erase_if(devices_, [&](const DeviceSpec& d) { return d.name == name; });
}

void FakeHost::fail_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeHost::update(const std::string& name, const std::function<void(DeviceSpec&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    // Runs under the host's mutex, so the change must not call host methods that lock it.
    if (d.name == name) change(d);
  }
}

std::unique_ptr<Device> FakeHost::make(const DeviceSpec& spec) {
  return std::make_unique<FakeDevice>(*this, spec);
}

Result<std::vector<std::unique_ptr<Device>>> FakeHost::devices() {
  std::lock_guard lock(mutex_);
  // Failed enumerations count too.
  ++enumerations_;
  if (enumeration_error_) return core::err(*enumeration_error_);
  std::vector<std::unique_ptr<Device>> out;
  for (const auto& d : devices_)
    out.push_back(make(d));
  return out;
}

std::unique_ptr<Device> FakeHost::default_input_device() {
  std::lock_guard lock(mutex_);
  // Without this check an unset default would match a device without a name, since two empty
  // optionals compare equal.
  if (!default_input_) return nullptr;
  for (const auto& d : devices_) {
    if (d.name == default_input_) return make(d);
  }
  return nullptr;
}

std::unique_ptr<Device> FakeHost::default_output_device() {
  std::lock_guard lock(mutex_);
  // Guards against a nameless match, as for the input default.
  if (!default_output_) return nullptr;
  for (const auto& d : devices_) {
    if (d.name == default_output_) return make(d);
  }
  return nullptr;
}

void FakeHost::stream_built(std::shared_ptr<FakeStream> s) {
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(s));
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<FakeStream>> FakeHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeHost::wait_stream(std::size_t index,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Streams are never taken off the list, so an index keeps naming the same stream after its
  // destruction.
  if (!cv_.wait_for(lock, timeout, [&] { return streams_.size() > index; })) return nullptr;
  return streams_[index];
}

std::shared_ptr<FakeStream> FakeHost::wait_stream_on(const std::string& device,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t skip) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<FakeStream> found;
  cv_.wait_for(lock, timeout, [&] {
    // Restarts on each check and counts only streams on this device: skip 0 picks the first one
    // built there, skip 1 the second.
    std::size_t seen = 0;
    for (const auto& s : streams_) {
      if (s->device() == device && seen++ == skip) {
        found = s;
        return true;
      }
    }
    return false;
  });
  // Still null if the wait timed out.
  return found;
}

int FakeHost::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

} // namespace audio::fake
