/*
 * Rewrites and reads SDP as a list of lines. A text is split by sdp_lines, media_sections turns
 * the list into index ranges, and the rewriting functions put the result together again with
 * joined. Nothing is kept between calls, so what an offer depends on from earlier rounds comes in
 * as OfferBasis. The largest rewrite, jsep_offer, builds on the others: rejected_sections tells it
 * what the last answer refused, and without_unusable_feedback has the final pass over its text.
 */
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace webrtc {

namespace {

// Searching backwards from position 0 can match at the very start alone, so the rest of the line
// is not scanned.
bool starts_with(const std::string& line, std::string_view prefix) {
  return line.rfind(prefix, 0) == 0;
}

// [begin, end) of each media section's lines.
std::vector<std::pair<std::size_t, std::size_t>>
media_sections(const std::vector<std::string>& lines) {
  // A new m= line closes the section before it, and the last one runs to the end: ten lines with
  // m= at 4 and 7 give [4, 7) and [7, 10). Lines before the first m= belong to the session and are
  // in no range.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "m=")) continue;
    if (!out.empty()) out.back().second = i;
    out.emplace_back(i, lines.size());
  }
  return out;
}

// Every line followed by CRLF; a last empty line (the text's final line end) is not repeated.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k + 1 == lines.size() && lines[k].empty()) break;
    text += lines[k] + "\r\n";
  }
  return text;
}

// The first a=mid wins. An empty result means the section has none, so callers must test for it
// before using it as a key.
std::string mid_in(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k)
    if (starts_with(lines[k], "a=mid:")) return lines[k].substr(6);
  return {};
}

// Compares whole lines, so a line that merely begins with the text does not count.
bool has_line(const std::vector<std::string>& lines, std::size_t begin, std::size_t end,
              std::string_view line) {
  for (std::size_t k = begin; k < end; ++k)
    if (lines[k] == line) return true;
  return false;
}

// The mids named by the session's a=group:BUNDLE lines.
std::set<std::string> bundled_mids(const std::vector<std::string>& lines, std::size_t session_end) {
  std::set<std::string> mids;
  for (std::size_t k = 0; k < session_end; ++k) {
    if (!starts_with(lines[k], "a=group:BUNDLE")) continue;
    std::string_view rest(lines[k]);
    rest.remove_prefix(std::string_view("a=group:BUNDLE").size());
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto word = rest.substr(0, space);
      // Doubled spaces and the one right after BUNDLE give empty words, which must not become
      // mids.
      if (!word.empty()) mids.emplace(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return mids;
}

// The port of an m= line ("m=audio 9 UDP/TLS/RTP/SAVPF 111"), without a "/<count>".
std::string_view port_of(std::string_view mline) {
  auto first = mline.find(' ');
  if (first == std::string_view::npos) return {};
  auto rest = mline.substr(first + 1);
  // The nearer of the two ends wins, and npos for both leaves the rest whole: "5000/2 RTP/AVP"
  // gives "5000". The view points into mline, which must outlive it.
  return rest.substr(0, std::min(rest.find(' '), rest.find('/')));
}

// Replaces all between the first and second space, a "/<count>" included. A line without a space
// has no port field and comes back unchanged.
std::string with_port(const std::string& mline, std::string_view port) {
  auto first = mline.find(' ');
  if (first == std::string::npos) return mline;
  auto end = mline.find(' ', first + 1);
  return mline.substr(0, first + 1) + std::string(port) +
         (end == std::string::npos ? std::string() : mline.substr(end));
}

bool is_ice_line(const std::string& line) {
  return starts_with(line, "a=ice-ufrag:") || starts_with(line, "a=ice-pwd:") ||
         starts_with(line, "a=ice-options:") || starts_with(line, "a=candidate:") ||
         line == "a=end-of-candidates";
}

// The lines that JSEP lets a subsequent offer keep only as the most recent answer has them.
bool kept_as_answered(const std::string& line) {
  return line == "a=rtcp-rsize" || starts_with(line, "a=rtcp-fb:") ||
         starts_with(line, "a=extmap:");
}

} // namespace

std::vector<std::string> sdp_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    // A last line without a line end still counts, as the text's end then closes it. After a final
    // "\n" pos equals the size, so no empty line is added.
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
  // The ids are a copy of the caller's, so the chosen index can be stored in them. With section 0
  // taken and three sections, two new tracks get 1 and 2. Sections already held must be in taken,
  // since indexes set in ids are not checked here. When sections run out, mline stays empty.
  for (auto& id : ids) {
    if (id.mline) continue;
    while (next_free < sections.size() && taken.count(next_free))
      ++next_free;
    if (next_free < sections.size()) id.mline = next_free++;
  }
  // The session's lines go first, or the whole text when it has no media section.
  std::vector<std::string> out(
      lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                         sections.empty() ? lines.size() : sections.front().first));
  for (std::size_t section = 0; section < sections.size(); ++section) {
    auto [begin, end] = sections[section];
    const TrackIdsAt* mine = nullptr;
    for (auto& id : ids)
      if (id.mline == section) mine = &id;
    bool has_media_msid = false;
    // This pass must finish before the section is copied: an a=msid or a=ssrc line may come after
    // a=mid, and both decide what is inserted there. A stream named by an a=ssrc line overrides
    // the choice made by index.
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
        // Set so that a second a=mid line would not bring a second a=msid.
        has_media_msid = true;
      }
    }
  }
  return joined(out);
}

std::vector<MediaIdentity> media_identities(std::string_view sdp) {
  auto lines = sdp_lines(sdp);
  std::vector<MediaIdentity> out;
  for (auto [begin, end] : media_sections(lines)) {
    MediaIdentity m;
    const std::string& mline = lines[begin];
    // In "m=audio 9 ..." the space is at 7, so 7 - 2 = 5 characters after "m=" are taken.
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
        // Parsing stops at the first non-digit, so "a=ssrc:1234 cname:x" gives 1234. A number too
        // big for 32 bits sets ec and is skipped. One SSRC often has several lines, hence the
        // search for repeats.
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

std::map<std::size_t, std::string> rejected_sections(std::string_view answer) {
  auto lines = sdp_lines(answer);
  auto sections = media_sections(lines);
  const auto group = bundled_mids(lines, sections.empty() ? lines.size() : sections[0].first);
  std::map<std::size_t, std::string> out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto [begin, end] = sections[i];
    auto mid = mid_in(lines, begin, end);
    // Port zero alone is no rejection, because a bundled section may carry it while using another
    // section's transport. The group and a=bundle-only tell the two apart.
    if (port_of(lines[begin]) != "0") continue;
    if (has_line(lines, begin, end, "a=bundle-only") || (!mid.empty() && group.count(mid)))
      continue;
    // A rejected section without a mid is listed with an empty one, which callers have to skip.
    out.emplace(i, std::move(mid));
  }
  return out;
}

std::string without_unusable_feedback(std::string_view sdp) {
  auto lines = sdp_lines(sdp);
  auto sections = media_sections(lines);
  // Lines are marked first and removed afterwards, so the section ranges stay valid during the
  // loop.
  std::vector<bool> dropped(lines.size(), false);
  for (auto [begin, end] : sections) {
    bool has_extension = false;
    for (std::size_t k = begin; k < end; ++k)
      if (starts_with(lines[k], "a=extmap:") &&
          lines[k].find("transport-wide-cc") != std::string::npos)
        has_extension = true;
    if (has_extension) continue;
    for (std::size_t k = begin; k < end; ++k) {
      const auto& l = lines[k];
      // The leading space makes this match a whole last word. The size test before the compare
      // keeps the subtraction from wrapping below zero on short lines.
      constexpr std::string_view kFeedback = " transport-cc";
      dropped[k] = starts_with(l, "a=rtcp-fb:") && l.size() > kFeedback.size() &&
                   l.compare(l.size() - kFeedback.size(), kFeedback.size(), kFeedback) == 0;
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (!dropped[k]) out.push_back(std::move(lines[k]));
  return joined(out);
}

std::string jsep_offer(std::string_view offer, const OfferBasis& basis) {
  auto lines = sdp_lines(offer);
  auto sections = media_sections(lines);
  const std::size_t session_end = sections.empty() ? lines.size() : sections[0].first;

  // The lines of the answer's sections by mid, and the mids it rejected.
  std::map<std::string, std::set<std::string>> answered;
  // Holds the mids to be offered as rejected: those already stopped and those the last answer
  // refused.
  std::set<std::string> gone = basis.stopped;
  if (basis.last_answer) {
    auto answer_lines = sdp_lines(*basis.last_answer);
    for (auto [begin, end] : media_sections(answer_lines)) {
      auto& kept = answered[mid_in(answer_lines, begin, end)];
      for (std::size_t k = begin; k < end; ++k)
        kept.insert(answer_lines[k]);
    }
    // Sections without a mid all landed under the empty key, which would otherwise match any
    // offered section that has no mid either.
    answered.erase("");
    for (auto& [mline, mid] : rejected_sections(*basis.last_answer))
      if (!mid.empty()) gone.insert(mid);
  }

  // The bundle's transport is on its first section that is not bundle-only.
  std::string bundle_port = "9";
  for (auto [begin, end] : sections)
    if (!has_line(lines, begin, end, "a=bundle-only") && port_of(lines[begin]) != "0") {
      bundle_port = std::string(port_of(lines[begin]));
      break;
    }

  // The credentials of the bundle's transport move to the session level: a bundle-only section
  // has none of its own, and webrtcbin takes a section without any for a broken one.
  std::vector<std::string> shared_credentials;
  bool any_bundle_only = false;
  for (auto [begin, end] : sections) {
    const auto mid = mid_in(lines, begin, end);
    // True for a bundle-only section that the last answer does not know. One it took, or one that
    // is gone, loses its a=bundle-only line below.
    const bool stays_bundle_only =
        has_line(lines, begin, end, "a=bundle-only") && !gone.count(mid) && !answered.count(mid);
    any_bundle_only = any_bundle_only || stays_bundle_only;
    if (stays_bundle_only || !shared_credentials.empty()) continue;
    for (std::size_t k = begin; k < end; ++k)
      if (starts_with(lines[k], "a=ice-ufrag:") || starts_with(lines[k], "a=ice-pwd:"))
        shared_credentials.push_back(lines[k]);
  }
  // Credentials move only when a bundle-only section needs them and exactly two lines were found.
  // Otherwise the list is emptied, is_shared matches nothing, and sections keep their own lines.
  if (!any_bundle_only || shared_credentials.size() != 2) shared_credentials.clear();
  const auto is_shared = [&](const std::string& l) {
    return std::find(shared_credentials.begin(), shared_credentials.end(), l) !=
           shared_credentials.end();
  };

  const auto offered_group = bundled_mids(lines, session_end);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < session_end; ++k) {
    if (!starts_with(lines[k], "a=group:BUNDLE")) {
      out.push_back(lines[k]);
      continue;
    }
    std::string group = "a=group:BUNDLE";
    for (auto [begin, end] : sections) {
      auto mid = mid_in(lines, begin, end);
      // The group is rebuilt in section order without the gone mids: "0 1 2" with 1 gone becomes
      // "a=group:BUNDLE 0 2".
      if (!mid.empty() && !gone.count(mid) && offered_group.count(mid)) group += " " + mid;
    }
    out.push_back(group);
  }
  // These must come before the first m= line to count as session-level attributes.
  out.insert(out.end(), shared_credentials.begin(), shared_credentials.end());
  for (auto [begin, end] : sections) {
    const auto mid = mid_in(lines, begin, end);
    const bool stopped = !mid.empty() && gone.count(mid);
    // A refused section is also in answered, so stopped is tested first and its old lines are not
    // used as a filter.
    const auto found = stopped ? answered.end() : answered.find(mid);
    const std::set<std::string>* in_answer = found == answered.end() ? nullptr : &found->second;
    const bool bundle_only = !stopped && !in_answer && has_line(lines, begin, end, "a=bundle-only");
    for (std::size_t k = begin; k < end; ++k) {
      const auto& l = lines[k];
      // The m= line depends on the section's state: stopped gets port 0, an answered one at port 0
      // gets the bundle's port, and a new bundle-only one keeps its 0.
      if (k == begin) {
        if (stopped)
          out.push_back(with_port(l, "0"));
        else if (in_answer && port_of(l) == "0")
          out.push_back(with_port(l, bundle_port));
        else
          out.push_back(l);
        continue;
      }
      if (l == "a=bundle-only" && !bundle_only) continue;
      // Lines equal to the shared credentials go from whichever section repeats them, as the
      // session level now has them.
      if ((bundle_only && is_ice_line(l)) || is_shared(l)) continue;
      if (starts_with(l, "a=setup:")) {
        out.emplace_back("a=setup:actpass");
        continue;
      }
      // The comparison is by full text, so the same extension under another number in the answer
      // does not keep the line.
      if (in_answer && kept_as_answered(l) && !in_answer->count(l)) continue;
      out.push_back(l);
    }
  }
  // Has to run last: the filter above may have removed the a=extmap line that a transport-cc
  // feedback relied on.
  return without_unusable_feedback(joined(out));
}

// Session lines are left out, so signal_offer, which compares this text with that of its last
// offer, sees no change when they alone differ. Sections without a mid stay unless left_out holds
// an empty string.
std::string media_part(std::string_view sdp, const std::set<std::string>& left_out) {
  auto lines = sdp_lines(sdp);
  std::vector<std::string> out;
  for (auto [begin, end] : media_sections(lines)) {
    if (left_out.count(mid_in(lines, begin, end))) continue;
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(begin),
               lines.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return joined(out);
}

} // namespace webrtc
