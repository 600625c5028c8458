// A page's console text in a real window: what reaches the log from the main page and from a
// frame of another origin, short lines exactly as the engine formed them, huge lines and uncaught
// errors cut in the page with the length they were cut from.
#include "core/log.hpp"
#include "integration/shell/qt/harness.hpp"
#include "shell/qt/console.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using harness::h;

constexpr const char* kLabel = "console-page";

// The first of `records` that starts with `start`, or null.
const std::string* record_starting(const std::vector<std::string>& records,
                                   const std::string& start) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const std::string& r) { return r.rfind(start, 0) == 0; });
  return it == records.end() ? nullptr : &*it;
}

// The window's records, "<label> <source>:<line>: ...", until one starts with each of `starts`.
std::vector<std::string> records_until(const std::vector<std::string>& starts) {
  std::vector<std::string> records;
  const std::string mark = "] " + std::string(kLabel) + " ";
  auto seen = [&](const std::string& start) { return record_starting(records, start) != nullptr; };
  while (!std::all_of(starts.begin(), starts.end(), seen)) {
    auto line =
        h().log.until([&](const std::string& l) { return l.find(mark) != std::string::npos; });
    if (!line) break;
    records.push_back(line->substr(line->find(mark) + 2));
  }
  return records;
}

// The records until one starts with each case's `start`.
template <typename Case> std::vector<std::string> records_for(const std::vector<Case>& cases) {
  std::vector<std::string> starts;
  for (const auto& c : cases)
    starts.push_back(c.start);
  return records_until(starts);
}

// The note of a record the page cut: the length of the place and the text, in characters.
std::string cut_note(std::size_t place, std::size_t text) {
  return " [cut from " + std::to_string(place + text) + " characters]";
}
std::string cut_note(const std::string& place, std::size_t text) {
  return cut_note(place.size(), text);
}

// A record the log cut: the head up to the log's cut (ASCII here, so to the byte), then `note`.
void expect_cut(const std::string& record, const std::string& note) {
  EXPECT_EQ(record.size(), logging::kMaxMessageBytes + note.size());
  EXPECT_EQ(record.substr(logging::kMaxMessageBytes), note);
}

// The console messages the engine handed the window's thread since the page opened, of more than
// `most` characters.
std::vector<std::string> handed_over_past(std::size_t most) {
  std::vector<std::string> past;
  while (auto handed = h().console.next(std::chrono::milliseconds(0)))
    if (handed->characters > most)
      past.push_back(std::to_string(handed->characters) + " characters: " + handed->head);
  return past;
}

// Opens the test's window on a page of the local origin, with the log cleared before it.
bool open_page(const std::string& path) {
  h().log.clear();
  h().console.clear();
  return h().app->create_window(harness::local_window(kLabel, path)).ok();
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
  ASSERT_TRUE(open_page("/console"));

  const std::string main = std::string(kLabel) + " " + shell::kLocalOrigin + "/console";
  const std::string frame = std::string(kLabel) + " " + frame_url;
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
      {main + ":4: main-past-head", "", cut_note(main + ":4: ", 15 + 32768)},
      {main + ":5: main-big", "", cut_note(main + ":5: ", 9 + (20 << 20))},
      {main + ":6: Uncaught Error: main-uncaught", "", cut_note(main + ":6: ", 30 + (20 << 20))},
      {frame + ":2: frame-short", " 1 a,b, [object Object]", ""},
      {frame + ":3: frame-big", "", cut_note(frame + ":3: ", 10 + (20 << 20))},
      {main + ":10: blank-big", "", cut_note(main + ":10: ", 10 + (20 << 20))},
  };
  const auto records = records_for(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto* found = record_starting(records, c.start);
    ASSERT_NE(found, nullptr);
    const std::string& record = *found;
    if (c.note.empty()) {
      EXPECT_EQ(record, c.start + c.rest);
      continue;
    }
    expect_cut(record, c.note);
  }
  harness::close_window(kLabel);
}

// The ways around the cut a page has: the counters' and timers' labels, a value whose text the
// engine would form again (a toString that throws once, then gives 20 MB), a named context's
// console, a frame reached through window[i] before its own copy of the script ran (added by a
// script, and by the parser), and an unhandled rejection of a DOMException. The cut itself shows
// in each record; that the engine's own functions are out of the page's reach shows in the page.
TEST(PageConsole, RoutesAroundTheCutAreCutToo) {
  h().local(
      "/console-routes",
      "<!doctype html><meta charset='utf-8'><body><script>\n"
      "const big = (c) => c.repeat(20 << 20);\n"
      "console.count(big('c'));\n"
      "console.countReset(big('r'));\n"
      "console.time(big('t')); console.time(big('t'));\n"
      "console.timeLog(big('l')); console.timeEnd(big('t'));\n"
      "let calls = 0; const thrower = function () {}; thrower.toString = () => calls++ ? "
      "big('T') : null.x;\n"
      "console.log(thrower, 'thrower-after');\n"
      "console.context('named').log(big('n'));\n"
      "const own = (w) => ['log', 'count', 'countReset', 'time', 'timeLog', 'timeEnd'].filter("
      "(n) => Function.prototype.toString.call(w.console[n]).includes('[native code]'))"
      ".join(',');\n"
      "document.body.appendChild(document.createElement('iframe'));\n"
      "window[0].console.log('index-big ' + big('x')); console.log('engine-own main:' + "
      "own(window) + ' index:' + own(window[0]));\n"
      "addEventListener('unhandledrejection', (e) => console.log('rejection-prevented ' + "
      "e.defaultPrevented));\n"
      "Promise.reject(new DOMException(big('d'), 'AbortError'));\n"
      "</script><iframe></iframe><script>\n"
      "window[1].console.log('parsed-big ' + big('x')); console.log('engine-own parsed:' + "
      "own(window[1]));\n"
      "</script>");
  ASSERT_TRUE(open_page("/console-routes"));

  const std::string main = std::string(kLabel) + " " + shell::kLocalOrigin + "/console-routes";
  // A rejection's report has no place of its own.
  const std::string nowhere = std::string(kLabel) + " :0: ";
  const std::size_t mb20 = 20 << 20;
  const std::string any_cut = "*"; // a cut whose length the record may give as it likes
  struct Case {
    std::string start; // up to the text's first word
    std::string note;  // of a record the log cut; empty: the record is `start` exactly
  };
  const std::vector<Case> cases = {
      {main + ":3: cccccccc", cut_note(main + ":3: ", mb20 + 3)},
      {main + ":4: Count for 'rrrrrrrr", cut_note(main + ":4: ", mb20 + 27)},
      {main + ":5: Timer 'tttttttt", cut_note(main + ":5: ", mb20 + 23)},
      {main + ":6: Timer 'llllllll", cut_note(main + ":6: ", mb20 + 23)},
      {main + ":6: tttttttt", any_cut}, // "<label>: <elapsed> ms"
      // The engine makes nothing of a value whose text cannot be had, and is never asked again.
      {main + ":8:  thrower-after", ""},
      {main + ":9: nnnnnnnn", cut_note(main + ":9: ", mb20)},
      {main + ":12: index-big", cut_note(main + ":12: ", 10 + mb20)},
      {main + ":12: engine-own main: index:", ""},
      {nowhere + "Uncaught (in promise) AbortError: dddddddd", cut_note(nowhere, 22 + 12 + mb20)},
      {main + ":13: rejection-prevented true", ""},
      {main + ":16: parsed-big", cut_note(main + ":16: ", 11 + mb20)},
      {main + ":16: engine-own parsed:", ""},
  };
  const auto records = records_for(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto* found = record_starting(records, c.start);
    ASSERT_NE(found, nullptr);
    const std::string& record = *found;
    if (c.note.empty()) {
      EXPECT_EQ(record, c.start);
    } else if (c.note == any_cut) {
      ASSERT_GT(record.size(), logging::kMaxMessageBytes);
      const std::string note = record.substr(logging::kMaxMessageBytes);
      EXPECT_EQ(note.rfind(" [cut from ", 0), 0u) << note;
      EXPECT_TRUE(note.ends_with(" characters]")) << note;
    } else {
      expect_cut(record, c.note);
    }
  }
  harness::close_window(kLabel);
}

// The page makes the places a trailer names (a source's name, its own stack text, an error's file
// and stack) and can reach a frame's console from code that runs inside the call adding the frame.
// None of it makes the engine carry more than the script's bound to the window's thread, and the
// records name the page's place and length as before. A script inserted with its frame, a load
// event inside appendChild, another realm's appendChild and a frame written into a document still
// parsing each reach a frame on its first empty document; the rejections' reasons hide their text
// from anything but the engine (a proxy) or name a place of megabytes.
TEST(PageConsole, NothingHandsTheWindowMoreThanTheBound) {
  h().local("/console-far", "<!doctype html><p>far</p>");
  h().local(
      "/console-trailer",
      "<!doctype html><meta charset='utf-8'><body><script>\n"
      "const big = (c) => c.repeat(20 << 20);\n"
      "eval(\"console.log('named-long')\\n//# sourceURL=\" + big('s'));\n"
      "Error.prepareStackTrace = () => 'Error\\n    at f (' + big('p') + ':4:1)'; "
      "console.log('prepared-long'); Error.prepareStackTrace = undefined;\n"
      "dispatchEvent(new ErrorEvent('error', {message: 'm'.repeat(40000), filename: big('f')}));\n"
      "const staged = new Error('x'.repeat(40000)); staged.stack = 'Error\\n    at g (' + "
      "big('k') + ':6:1)'; Promise.reject(staged);\n"
      "Promise.reject(new Proxy(new Error(big('h')), {get: () => 'hidden', "
      "getOwnPropertyDescriptor: () => undefined}));\n"
      "const inserted = document.createElement('script'); inserted.textContent = "
      "\"window[window.length - 1].console.log('inserted-with ' + big('a'))\";\n"
      "document.body.append(document.createElement('iframe'), inserted);\n"
      "const loaded = document.createElement('iframe'); loaded.onload = () => "
      "window[window.length - 1].console.log('loaded-inside ' + big('l')); "
      "document.body.appendChild(loaded);\n"
      "const far = document.createElement('iframe'); far.src = '/console-far'; "
      "window[0].Node.prototype.appendChild.call(document.body, far); "
      "window[window.length - 1].console.log('other-realm ' + big('o'));\n"
      "document.write(\"<iframe></iframe><script>window[window.length - 1].console.log("
      "'written ' + big('w'))</scr\" + \"ipt>\");\n"
      "setTimeout(() => eval(\"throw new Error('named-uncaught')\\n//# sourceURL=\" + "
      "big('u')));\n"
      "console.log('trailer-done');\n"
      "</script>");
  ASSERT_TRUE(open_page("/console-trailer"));

  const std::string main = std::string(kLabel) + " " + shell::kLocalOrigin + "/console-trailer";
  const std::string label = std::string(kLabel) + " ";
  const std::size_t mb20 = 20 << 20;
  struct Case {
    std::string start; // up to the text's first word, or the place's
    std::string note;  // of a record the log cut; empty: the record is `start` exactly
  };
  const std::vector<Case> cases = {
      {label + "ssssssss", cut_note(label.size() + mb20 + 4, 10)},
      {label + "pppppppp", cut_note(label.size() + mb20 + 4, 13)},
      {label + "kkkkkkkk", cut_note(label.size() + mb20 + 4, 22 + 7 + 40000)},
      // Its text as the page lets it be read: what the engine would make of it is not known.
      {label + ":0: Uncaught (in promise) #<Error>", ""},
      // A script that a script inserted or wrote has no source of its own.
      {label + ":1: inserted-with", cut_note(label + ":1: ", 14 + mb20)},
      {main + ":10: loaded-inside", cut_note(main + ":10: ", 14 + mb20)},
      {main + ":11: other-realm", cut_note(main + ":11: ", 12 + mb20)},
      {label + ":1: written", cut_note(label + ":1: ", 8 + mb20)},
      {label + "uuuuuuuu", cut_note(label.size() + mb20 + 4, 30)},
      {main + ":14: trailer-done", ""},
  };
  const auto records = records_for(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto* found = record_starting(records, c.start);
    EXPECT_NE(found, nullptr);
    if (!found) continue;
    if (c.note.empty())
      EXPECT_EQ(*found, c.start);
    else
      expect_cut(*found, c.note);
  }
  // An event the page made is no error of the engine's: it reports nothing.
  EXPECT_EQ(record_starting(records, label + "ffffffff"), nullptr);
  // The script's calls, and the engine's own short ones ("userscript:oru-console" and the like).
  EXPECT_EQ(handed_over_past(shell::qt::kMaxScriptMessage + 64), std::vector<std::string>{});
  harness::close_window(kLabel);
}

} // namespace
