#pragma once
// Finds a stretch of the source in what the web app heard, whose start is unknown (the source
// plays in a loop with gaps, and the track starts whenever the capture does): first by the
// loudness envelopes (1 ms blocks) over every lag, then sample by sample around the best
// candidates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace e2e {

struct SpeechMatch {
  double envelope = 0; // Pearson correlation of the loudness contours (10 ms blocks) there
  double signal = 0;   // normalised cross-correlation of the samples
  std::size_t at = 0;  // where the stretch starts in what was heard
};

inline std::vector<double> envelope(const std::vector<float>& x, std::size_t block) {
  std::vector<double> out(x.size() / block);
  for (std::size_t b = 0; b < out.size(); ++b) {
    double s = 0;
    for (std::size_t i = b * block; i < (b + 1) * block; ++i)
      s += double(x[i]) * x[i];
    out[b] = std::sqrt(s / block);
  }
  return out;
}

inline double pearson(const std::vector<double>& a, const std::vector<double>& b, std::size_t at) {
  const std::size_t n = a.size();
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i)
    ma += a[i], mb += b[at + i];
  ma /= n, mb /= n;
  double aa = 0, bb = 0, ab = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i] - ma, y = b[at + i] - mb;
    aa += x * x, bb += y * y, ab += x * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline double ncc(const std::vector<float>& a, const std::vector<float>& b, std::size_t at) {
  double aa = 0, bb = 0, ab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += double(a[i]) * a[i], bb += double(b[at + i]) * b[at + i], ab += double(a[i]) * b[at + i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// `block` is 1 ms at the signals' rate.
inline SpeechMatch find_speech(const std::vector<float>& stretch, const std::vector<float>& heard,
                               std::size_t block) {
  SpeechMatch best;
  const auto es = envelope(stretch, block), eh = envelope(heard, block);
  if (es.empty() || eh.size() < es.size() || heard.size() < stretch.size()) return best;
  std::vector<std::pair<double, std::size_t>> lags;
  for (std::size_t lag = 0; lag + es.size() <= eh.size(); ++lag)
    lags.push_back({pearson(es, eh, lag), lag});
  std::sort(lags.rbegin(), lags.rend());
  // The best few envelope lags apart from each other; the samples decide among them.
  std::vector<std::pair<double, std::size_t>> picked;
  for (const auto& l : lags) {
    if (picked.size() == 5) break;
    bool near = std::any_of(picked.begin(), picked.end(), [&](const auto& p) {
      return (p.second > l.second ? p.second - l.second : l.second - p.second) < es.size() / 4;
    });
    if (!near) picked.push_back(l);
  }
  best = {0, -1.0, picked.front().second * block};
  for (const auto& l : picked) {
    const std::size_t centre = l.second * block, from = centre > 2 * block ? centre - 2 * block : 0;
    const std::size_t to = std::min(centre + 2 * block, heard.size() - stretch.size());
    for (std::size_t at = from; at <= to; ++at) {
      const double c = ncc(stretch, heard, at);
      if (c > best.signal) best.signal = c, best.at = at;
    }
  }
  // The 1 ms envelopes follow the voice's pitch pulses; the loudness contour is what a listener
  // would call the same words.
  const std::vector<float> there(heard.begin() + static_cast<std::ptrdiff_t>(best.at),
                                 heard.begin() +
                                     static_cast<std::ptrdiff_t>(best.at + stretch.size()));
  best.envelope = pearson(envelope(stretch, 10 * block), envelope(there, 10 * block), 0);
  return best;
}

} // namespace e2e
