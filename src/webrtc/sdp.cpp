#include "webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>

namespace webrtc {

namespace {

bool starts_with(const std::string& line, std::string_view prefix) {
  return line.rfind(prefix, 0) == 0;
}

// [begin, end) of each media section's lines.
std::vector<std::pair<std::size_t, std::size_t>>
media_sections(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "m=")) continue;
    if (!out.empty()) out.back().second = i;
    out.emplace_back(i, lines.size());
  }
  return out;
}

} // namespace

std::vector<std::string> sdp_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string line(sdp.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

std::string with_track_ids(std::string_view sdp, std::vector<TrackIdsAt> ids,
                           const std::set<std::size_t>& taken) {
  auto lines = sdp_lines(sdp);
  auto sections = media_sections(lines);
  // Before a description has been applied the new transceivers have no m-line yet: they take
  // the sections that no transceiver holds, in the order they were added.
  std::size_t next_free = 0;
  for (auto& id : ids) {
    if (id.mline) continue;
    while (next_free < sections.size() && taken.count(next_free))
      ++next_free;
    if (next_free < sections.size()) id.mline = next_free++;
  }
  std::vector<std::string> out(
      lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                         sections.empty() ? lines.size() : sections.front().first));
  for (std::size_t section = 0; section < sections.size(); ++section) {
    auto [begin, end] = sections[section];
    const TrackIdsAt* mine = nullptr;
    for (auto& id : ids)
      if (id.mline == section) mine = &id;
    bool has_media_msid = false;
    for (std::size_t k = begin; k < end; ++k) {
      if (starts_with(lines[k], "a=msid:")) has_media_msid = true;
      auto pos = lines[k].find(" msid:");
      if (!starts_with(lines[k], "a=ssrc:") || pos == std::string::npos) continue;
      // webrtcbin writes the stream id and the transceiver's name; the track id goes there.
      auto rest = lines[k].substr(pos + 6);
      auto stream = rest.substr(0, rest.find(' '));
      for (auto& id : ids)
        if (id.stream == stream) {
          mine = &id;
          lines[k] = lines[k].substr(0, pos) + " msid:" + id.stream + " " + id.track;
        }
    }
    for (std::size_t k = begin; k < end; ++k) {
      out.push_back(lines[k]);
      if (mine && !has_media_msid && starts_with(lines[k], "a=mid:")) {
        out.push_back("a=msid:" + mine->stream + " " + mine->track);
        has_media_msid = true;
      }
    }
  }
  std::string text;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k + 1 == out.size() && out[k].empty()) break;
    text += out[k] + "\r\n";
  }
  return text;
}

std::vector<MediaIdentity> media_identities(std::string_view sdp) {
  auto lines = sdp_lines(sdp);
  std::vector<MediaIdentity> out;
  for (auto [begin, end] : media_sections(lines)) {
    MediaIdentity m;
    const std::string& mline = lines[begin];
    m.media = mline.substr(2, mline.find(' ') == std::string::npos ? std::string::npos
                                                                   : mline.find(' ') - 2);
    for (std::size_t k = begin + 1; k < end; ++k) {
      const std::string& l = lines[k];
      if (starts_with(l, "a=mid:")) {
        m.mid = l.substr(6);
      } else if (starts_with(l, "a=msid:")) {
        m.msid = l.substr(7);
      } else if (starts_with(l, "a=ssrc:")) {
        std::uint32_t ssrc = 0;
        const char* first = l.data() + 7;
        auto [ptr, ec] = std::from_chars(first, l.data() + l.size(), ssrc);
        if (ec == std::errc() && ptr != first &&
            std::find(m.ssrcs.begin(), m.ssrcs.end(), ssrc) == m.ssrcs.end())
          m.ssrcs.push_back(ssrc);
      } else if (l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive") {
        m.direction = l.substr(2);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

} // namespace webrtc
