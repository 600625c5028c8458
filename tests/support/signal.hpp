#pragma once
// Test signals that can be evaluated at any rate, Opus decoding, and the measures the tests
// compare with: normalised cross-correlation and the dominant frequency.
#include <cmath>
#include <cstdint>
#include <opus/opus.h>
#include <vector>

namespace audio::testing {

// Non-periodic within a few seconds, so that a correlation peak is unambiguous.
inline float voice_like(double t, int variant = 0) {
  const double pi = 3.14159265358979;
  double env = 0.5 + 0.4 * std::sin(2 * pi * (2.3 + variant) * t);
  // A chirp around 300 Hz (+97 Hz per variant), swept +-150 Hz at 0.7 Hz.
  double phase = 2 * pi * (300.0 + 97.0 * variant) * t - 150.0 / 0.7 * std::cos(2 * pi * 0.7 * t) +
                 150.0 / 0.7;
  return static_cast<float>(0.5 * env * (std::sin(phase) + 0.3 * std::sin(2.7 * phase + variant)));
}

inline std::vector<float> tone(double freq, std::uint32_t rate, std::uint16_t channels,
                               double seconds, float amplitude = 0.5f) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amplitude * static_cast<float>(std::sin(2 * 3.14159265358979 * freq * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] = v;
  }
  return out;
}

// Channel c carries voice_like(t, c) (silence from channel 2 on, unless `all_channels`).
inline std::vector<float> voice(std::uint32_t rate, std::uint16_t channels, double seconds,
                                bool all_channels = false) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * channels, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      if (c < 2 || all_channels)
        out[i * channels + c] = voice_like(static_cast<double>(i) / rate, c);
    }
  }
  return out;
}

inline std::vector<float> channel_of(const std::vector<float>& interleaved, std::uint16_t channels,
                                     std::uint16_t c) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = c; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

// Decodes stereo packets at `rate`; interleaved stereo out.
inline std::vector<float> decode(const std::vector<std::vector<std::uint8_t>>& packets,
                                 std::uint32_t rate, int channels = 2) {
  int error = 0;
  OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(rate), channels, &error);
  std::vector<float> out;
  std::vector<float> buf(static_cast<std::size_t>(rate) * 120 / 1000 * channels);
  for (const auto& p : packets) {
    int n = opus_decode_float(d, p.data(), static_cast<opus_int32>(p.size()), buf.data(),
                              static_cast<int>(buf.size() / channels), 0);
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n * channels);
  }
  opus_decoder_destroy(d);
  return out;
}

// The best normalised correlation of `got` against `ref` with `got` lagging by 0..max_lag.
inline double best_correlation(const std::vector<float>& ref, const std::vector<float>& got,
                               std::size_t max_lag, std::size_t* best_lag_out = nullptr) {
  double best = -1.0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag <= max_lag && lag < got.size(); ++lag) {
    const std::size_t n = std::min(ref.size(), got.size() - lag);
    double rr = 0, gg = 0, rg = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rr += double(ref[i]) * ref[i];
      gg += double(got[i + lag]) * got[i + lag];
      rg += double(ref[i]) * got[i + lag];
    }
    double c = (rr > 0 && gg > 0) ? rg / std::sqrt(rr * gg) : 0.0;
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  if (best_lag_out) *best_lag_out = best_lag;
  return best;
}

// The strongest frequency between `lo` and `hi` Hz in steps of `step` (Goertzel).
inline double dominant_frequency(const std::vector<float>& x, std::uint32_t rate, double lo = 50,
                                 double hi = 4000, double step = 5) {
  double best_f = 0, best_p = -1;
  for (double f = lo; f <= hi; f += step) {
    double w = 2 * 3.14159265358979 * f / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float v : x) {
      double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (p > best_p) {
      best_p = p;
      best_f = f;
    }
  }
  return best_f;
}

inline double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x)
    s += double(v) * v;
  return x.empty() ? 0 : std::sqrt(s / x.size());
}

} // namespace audio::testing
