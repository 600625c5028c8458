#pragma once
// Reading and changing SDP texts in tests: one media section's lines, and the answer of a peer
// that refuses sections. Header only, over webrtc/sdp.hpp.
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace test_support {

// The lines of media section `index` of a description; -1: the session's.
inline std::vector<std::string> section_lines(const std::string& sdp, int index) {
  std::vector<std::string> out;
  int at = -1;
  for (auto& line : webrtc::sdp_lines(sdp)) {
    if (line.rfind("m=", 0) == 0) ++at;
    if (at == index) out.push_back(line);
  }
  return out;
}

// Whether one of `lines` is `line`, or begins with it when it ends in ':'.
inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  const bool prefix = !line.empty() && line.back() == ':';
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return prefix ? l.rfind(line, 0) == 0 : l == line;
  });
}

// An answer with every media section after the first refused: port zero, out of the bundle.
inline std::string refusing_all_but_the_first(const std::string& answer) {
  std::string out;
  int section = -1;
  for (auto line : webrtc::sdp_lines(answer)) {
    if (line.rfind("m=", 0) == 0 && ++section > 0) {
      const auto port = line.find(' ');
      const auto end = line.find(' ', port + 1);
      if (port != std::string::npos && end != std::string::npos)
        line = line.substr(0, port + 1) + "0" + line.substr(end);
    }
    if (line.rfind("a=group:BUNDLE ", 0) == 0) line = line.substr(0, line.find(' ', 15));
    out += line + "\r\n";
  }
  return out;
}

} // namespace test_support
