/*
 * Converts float samples and regroups them into fixed chunks. Bufferer copies its input into one
 * reused chunk and emits that when it is full. Gatherer mirrors Bufferer's fill arithmetic to
 * decide when to hand buffers on, so a change to either push needs a matching change in the other.
 */
#include "audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

float chunk_level(std::span<const float> samples) {
  float sum = 0.0f;
  for (float x : samples)
    sum += x * x;
  // An empty span divides zero by zero and gives NaN.
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void to_stereo(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out) {
  out.clear();
  if (channels == 1) {
    for (float x : samples) {
      out.push_back(x);
      out.push_back(x);
    }
    return;
  }
  if (channels < 3 || samples.empty()) return;
  // With 3 channels, 7 samples give min(3, 2) = 2 frames and 8 give min(3, 3) = 3, so k * channels
  // + 1 stays in range.
  const std::size_t len = samples.size();
  // A trailing part-frame of two or more samples still yields its first pair.
  const std::size_t frames =
      std::min((len + channels - 1) / channels, (len - 1 + channels - 1) / channels);
  for (std::size_t k = 0; k < frames; ++k) {
    out.push_back(samples[k * channels]);
    out.push_back(samples[k * channels + 1]);
  }
}

std::int16_t dump_sample(float x) {
  float p = x * 32767.0f;
  // std::clamp lets NaN through and casting it to an integer is undefined, so it leaves first.
  if (std::isnan(p)) return 0;
  p = std::clamp(p, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(p));
}

void append_dump_bytes(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + samples.size() * 2);
  for (float x : samples) {
    auto v = static_cast<std::uint16_t>(dump_sample(x));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

Bufferer::Bufferer(std::size_t chunk_samples) : chunk_(chunk_samples, 0.0f) {}

void Bufferer::push(std::span<const float> buffer, const Emit& emit) {
  const std::size_t n = chunk_.size();
  const std::size_t m = buffer.size();
  std::size_t t = std::min(m, n - held_);
  std::copy_n(buffer.begin(), t, chunk_.begin() + static_cast<std::ptrdiff_t>(held_));
  if (held_ + t < n) {
    held_ += t;
    return;
  }
  emit(chunk_);
  // A remainder of exactly n stays held until the next push. With n = 4 and 3 held, 6 samples emit
  // two chunks and leave 1.
  while (m - t > n) {
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(t), n, chunk_.begin());
    emit(chunk_);
    t += n;
  }
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(t), m - t, chunk_.begin());
  held_ = m - t;
}

bool Gatherer::push(std::span<const float> buffer, std::vector<float>& gathered) {
  gathered.insert(gathered.end(), buffer.begin(), buffer.end());
  const std::size_t m = gathered.size();
  // The bufferer emits on a buffer that fills its chunk, or on any buffer while it holds a full
  // one.
  if (held_ + m < n_) return false;
  const std::size_t t = n_ - held_;
  std::size_t rest = m - t;
  // Stops at n_ and not below it, to match Bufferer: with n_ = 4, none held and 8 gathered, 4 stay
  // held.
  while (rest > n_)
    rest -= n_;
  held_ = rest;
  return true;
}

} // namespace audio
