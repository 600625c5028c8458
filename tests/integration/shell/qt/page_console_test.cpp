// A page's console text in a real window: what reaches the log from the main page and from a
// frame of another origin, short lines exactly as the engine formed them, huge lines and uncaught
// errors cut in the page with the length they were cut from.
#include "core/log.hpp"
#include "integration/shell/qt/harness.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using harness::h;

constexpr const char* kLabel = "console-page";

// The window's records, "<label> <source>:<line>: ...", until one starts with each of `starts`.
std::vector<std::string> records_until(const std::vector<std::string>& starts) {
  std::vector<std::string> records;
  const std::string mark = "] " + std::string(kLabel) + " ";
  auto seen = [&](const std::string& start) {
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& r) { return r.rfind(start, 0) == 0; });
  };
  while (!std::all_of(starts.begin(), starts.end(), seen)) {
    auto line =
        h().log.until([&](const std::string& l) { return l.find(mark) != std::string::npos; });
    if (!line) break;
    records.push_back(line->substr(line->find(mark) + 2));
  }
  return records;
}

TEST(PageConsole, ShortLinesAsTheEngineFormsThemLongOnesCutWithTheirLength) {
  const std::string frame_url = h().http_origin() + "/console-frame";
  // Each case's call stands on the line given, so that the record's place can be checked.
  h().remote("/console-frame", "<!doctype html><script>\n"
                               "console.log('frame-short', 1, ['a', ['b', null]], {});\n"
                               "console.log('frame-big ' + 'x'.repeat(20 << 20));\n"
                               "parent.postMessage('logged', '*');\n"
                               "</script>");
  h().local("/console", "<!doctype html><meta charset='utf-8'><body><script>\n"
                        "console.log('main-short', 42, [1, [2, null]], {a: 1}, 'é😀');\n"
                        "console.warn('main-middle ' + 'm'.repeat(20000));\n"
                        "console.error('main-past-head ' + 'p'.repeat(32768));\n"
                        "console.log('main-big ' + 'x'.repeat(20 << 20));\n"
                        "setTimeout(() => { throw new Error('main-uncaught ' + 'y'.repeat(20 << "
                        "20)); });\n"
                        "const frame = document.createElement('iframe');\n"
                        "frame.src = '" +
                            frame_url +
                            "';\n"
                            "document.body.appendChild(frame);\n"
                            // Reached before the new frame's own copy of the script ran.
                            "const blank = document.body.appendChild(document.createElement("
                            "'iframe')); blank.contentWindow.console.log('blank-big ' + "
                            "'x'.repeat(20 << 20));\n"
                            "</script>");
  h().log.clear();
  shell::WindowConfig config;
  config.label = kLabel;
  config.url = std::string(shell::kLocalOrigin) + "/console";
  config.title = kLabel;
  config.width = 320;
  config.height = 240;
  ASSERT_TRUE(h().app->create_window(config).ok());

  const std::string main = std::string(kLabel) + " " + shell::kLocalOrigin + "/console";
  const std::string frame = std::string(kLabel) + " " + frame_url;
  auto characters = [](const std::string& place, std::size_t text) {
    return " [cut from " + std::to_string(place.size() + text) + " characters]";
  };
  struct Case {
    std::string start; // up to the text's first word
    std::string rest;  // of a short record, the rest of it
    std::string note;  // of a record the log cut
  };
  const std::vector<Case> cases = {
      {main + ":2: main-short", " 42 1,2, [object Object] é😀", ""},
      // Past the log's cut but within the head the script lets go: the log counts its bytes.
      {main + ":3: main-middle", "",
       " [cut from " + std::to_string(main.size() + 4 + 12 + 20000) + " bytes]"},
      {main + ":4: main-past-head", "", characters(main + ":4: ", 15 + 32768)},
      {main + ":5: main-big", "", characters(main + ":5: ", 9 + (20 << 20))},
      {main + ":6: Uncaught Error: main-uncaught", "", characters(main + ":6: ", 30 + (20 << 20))},
      {frame + ":2: frame-short", " 1 a,b, [object Object]", ""},
      {frame + ":3: frame-big", "", characters(frame + ":3: ", 10 + (20 << 20))},
      {main + ":10: blank-big", "", characters(main + ":10: ", 10 + (20 << 20))},
  };
  std::vector<std::string> starts;
  for (const auto& c : cases)
    starts.push_back(c.start);
  const auto records = records_until(starts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const std::string& r) { return r.rfind(c.start, 0) == 0; });
    ASSERT_NE(it, records.end());
    const std::string& record = *it;
    if (c.note.empty()) {
      EXPECT_EQ(record, c.start + c.rest);
      continue;
    }
    // The head up to the log's cut (ASCII here, so to the byte), then the note.
    EXPECT_EQ(record.size(), logging::kMaxMessageBytes + c.note.size());
    EXPECT_EQ(record.substr(logging::kMaxMessageBytes), c.note);
  }
  harness::close_window(kLabel);
}

} // namespace
