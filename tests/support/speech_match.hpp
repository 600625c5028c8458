#pragma once
// Finds a stretch of the source in what the web app heard, whose start is unknown (the source
// plays in a loop with gaps, and the track starts whenever the capture does): first by the
// loudness envelopes (1 ms blocks) over every lag, then sample by sample around the best
// candidates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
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

// Raw 32-bit float samples from sample `from` on: what the web app wrote of a track so far.
inline std::vector<float> read_f32(const std::filesystem::path& p, std::size_t from = 0) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  const auto size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  const auto n = static_cast<std::size_t>(std::max<std::streamoff>(size, 0)) / sizeof(float);
  if (from >= n) return {};
  std::vector<float> out(n - from);
  in.seekg(static_cast<std::streamoff>(from * sizeof(float)));
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(float)));
  out.resize(static_cast<std::size_t>(in.gcount()) / sizeof(float));
  return out;
}

// The sentence in half-second parts (the quiet ones left out), each looked for in what was heard,
// in rounds over newer audio. What arrives has glitches now and then: the first track of a
// connection starts with a backlog (the page's playout starts late, and packets sent before the
// connection was up arrive at once) that the page's jitter buffer removes by playing faster for
// several seconds, and on a loaded machine a late packet makes it stretch or squeeze the sound
// again. So each part may be found in any of the rounds, and the search goes on over newer audio
// until every part is found or 45 s have arrived.
class SpeechSearch {
public:
  struct Part {
    std::size_t from = 0; // in the source
    std::vector<float> samples;
    SpeechMatch best;
  };

  SpeechSearch(const std::vector<float>& source, int rate)
      : rate_(static_cast<std::size_t>(rate)), length_(rate_ / 2) {
    auto loud = [](float v) { return std::abs(v) > 0.02f; };
    const auto first =
        static_cast<std::size_t>(std::find_if(source.begin(), source.end(), loud) - source.begin());
    const auto last = static_cast<std::size_t>(source.rend() -
                                               std::find_if(source.rbegin(), source.rend(), loud));
    for (std::size_t from = first; from + length_ <= last; from += length_) {
      std::vector<float> samples(source.begin() + static_cast<std::ptrdiff_t>(from),
                                 source.begin() + static_cast<std::ptrdiff_t>(from + length_));
      if (rms(samples) > 0.02) parts_.push_back({from, std::move(samples), {}});
    }
  }

  // `arrived(seconds)` waits until that much audio has arrived and is false once no more will;
  // `read(from)` gives what arrived from sample `from` on. The first second is left out (the
  // track and the player start at unknown times); each round searches the audio that is new
  // since the last, with a part's length of overlap. Returns the samples searched.
  std::size_t run(const std::function<bool(double)>& arrived,
                  const std::function<std::vector<float>(std::size_t)>& read) {
    std::size_t searched = rate_;
    double seconds = 9.0;
    for (;;) {
      const bool more = arrived(seconds);
      const std::size_t from = searched - length_;
      const auto heard = read(from);
      if (heard.size() > length_) {
        for (auto& p : parts_) {
          if (found(p)) continue;
          auto m = find_speech(p.samples, heard, rate_ / 1000);
          if (m.signal > p.best.signal) p.best = m;
        }
        searched = from + heard.size();
      }
      if (!more || all_found() || seconds >= 45) return searched;
      seconds = static_cast<double>(searched) / static_cast<double>(rate_) + 3;
    }
  }

  static bool found(const Part& p) { return p.best.signal >= 0.9 && p.best.envelope >= 0.9; }
  bool all_found() const { return std::all_of(parts_.begin(), parts_.end(), found); }
  const std::vector<Part>& parts() const { return parts_; }

private:
  static double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x)
      sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
  }

  std::size_t rate_, length_;
  std::vector<Part> parts_;
};

// What was lost on the way to the page, to read beside a part of the speech that was not found:
// the program's own drops (its capture threads fell behind and said so in its log), the page's
// jitter buffer (packets lost; samples concealed, or stretched and squeezed around late packets)
// and the page's recorder (blocks its late main thread skipped). With the program's drops at
// zero and the page's counters up, lag on the way changed the sound after the program captured it
// whole; with them at zero too, the program sent something else.
struct AudioLosses {
  std::size_t device_buffers = 0, audio_chunks = 0; // dropped by the program
  std::int64_t packets_lost = 0, concealed = 0, stretched = 0, squeezed = 0, skipped = 0;

  static AudioLosses of(const nlohmann::json& track, const std::string& program_log) {
    AudioLosses l;
    // "dropped N <what> so far: ...": the count is the total so far, so the last one holds.
    auto last_count = [&](const std::string& what) {
      const std::string tail = " " + what + " so far";
      std::size_t n = 0;
      for (auto at = program_log.find(tail); at != std::string::npos;
           at = program_log.find(tail, at + 1)) {
        const auto from = program_log.rfind("dropped ", at);
        if (from != std::string::npos && from + 8 < at)
          n = std::max<std::size_t>(n, std::strtoull(program_log.c_str() + from + 8, nullptr, 10));
      }
      return n;
    };
    l.device_buffers = last_count("device buffers");
    l.audio_chunks = last_count("audio chunks");
    if (!track.is_object()) return l;
    const auto playout = track.value("playout", nlohmann::json::object());
    l.packets_lost = playout.value("packetsLost", std::int64_t{0});
    l.concealed = playout.value("concealedSamples", std::int64_t{0});
    l.stretched = playout.value("insertedSamplesForDeceleration", std::int64_t{0});
    l.squeezed = playout.value("removedSamplesForAcceleration", std::int64_t{0});
    l.skipped = track.value("tapSkipped", std::int64_t{0});
    return l;
  }

  bool by_program() const { return device_buffers > 0 || audio_chunks > 0; }
  bool by_machine() const {
    return packets_lost > 0 || concealed > 0 || stretched > 0 || squeezed > 0 || skipped > 0;
  }

  std::string describe() const {
    return "the program dropped " + std::to_string(device_buffers) + " device buffers and " +
           std::to_string(audio_chunks) + " audio chunks; the page lost " +
           std::to_string(packets_lost) + " packets, concealed " + std::to_string(concealed) +
           " samples, stretched " + std::to_string(stretched) + ", squeezed " +
           std::to_string(squeezed) + " and its recorder skipped " + std::to_string(skipped) +
           (by_program() ? " (the program's capture fell behind)"
            : by_machine()
                ? " (the program dropped nothing; the page made up for late or lost packets)"
                : " (nothing was dropped nor made up for: the program sent other audio)");
  }
};

} // namespace e2e
