// A page's console message as the log records it: the same line as when the whole text was
// converted, at every size up to the head the log looks at, and past it the same head with the
// page's count of characters in the note.
#include "core/log.hpp"
#include "shell/qt/console.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using logging::Level;

// The message part of the line written by `log`.
std::string logged(const std::function<void()>& log) {
  std::vector<std::string> captured;
  logging::set_capture(
      [&](const logging::Record&, const std::string& line) { captured.push_back(line); });
  log();
  logging::set_capture(nullptr);
  EXPECT_EQ(captured.size(), 1u);
  return captured.empty() ? std::string() : captured[0].substr(52);
}

std::string by_console(const QString& message, const QString& source) {
  return logged([&] {
    auto r = shell::qt::console_record("main", message, 7, source);
    logging::write_cut(Level::Debug, "oru-webview", "a", 1, std::move(r.message),
                       std::move(r.whole));
  });
}

// The record as it was made with the whole text converted.
std::string converted_whole(const QString& message, const QString& source, int line = 7) {
  return logged([&] {
    logging::write(
        Level::Debug, "oru-webview", "a", 1,
        fmt::format("{} {}:{}: {}", "main", source.toStdString(), line, message.toStdString()));
  });
}

QString repeated(const char* piece, qsizetype times) {
  return QString::fromUtf8(piece).repeated(times);
}

TEST(ConsoleRecord, SameLineAsTheWholeTextUpToTheHead) {
  const QString source = "https://x/app.js";
  const qsizetype prefix = QString("main https://x/app.js:7: ").size();
  const auto most = static_cast<qsizetype>(logging::kMaxMessageBytes);
  const auto head = static_cast<qsizetype>(logging::kMaxMessageHead);
  struct Case {
    const char* name;
    QString message;
  };
  const std::vector<Case> cases = {
      {"short", "hello"},
      {"empty", ""},
      {"letters and an emoji", QString::fromUtf8("\xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80 done")},
      {"control characters", "one\ntwo\x1b[31m"},
      {"one short of the cut", repeated("x", most - prefix - 1)},
      {"at the cut", repeated("x", most - prefix)},
      {"one past the cut", repeated("x", most - prefix + 1)},
      {"a letter across the cut", repeated("x", most - prefix - 1) + QString::fromUtf8("\xc3\xa9")},
      {"an escape across the cut", repeated("x", most - prefix - 1) + "\n"},
      {"a secret across the cut",
       repeated("x", most - prefix - 20) + " turn:alice:pw-across-the-cut@h " + repeated("y", 99)},
      {"at the head", repeated("x", head)},
      {"letters up to the head", repeated("\xc3\xa9", head)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_console(c.message, source), converted_whole(c.message, source)) << c.name;
  }
  const auto line = by_console(cases[9].message, source);
  EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
}

// Past the head only the head is converted: the line up to the note is the same as the whole
// text's, and the note counts characters as the page does (UTF-16 code units).
TEST(ConsoleRecord, PastTheHeadTheNoteCountsCharacters) {
  const QString source = "https://x/app.js";
  const auto head = static_cast<qsizetype>(logging::kMaxMessageHead);
  const std::size_t prefix = std::string("main https://x/app.js:7: ").size();
  struct Case {
    const char* name;
    QString message;
    QString source;
  };
  const std::vector<Case> cases = {
      {"one past the head", repeated("x", head + 1), source},
      {"eight megabytes", repeated("x", 8 << 20), source},
      {"two-byte letters", repeated("\xc3\xa9", head + 10), source},
      // An emoji is two code units: the head never holds half of one.
      {"an emoji across the head's end",
       repeated("x", head - 1) + QString::fromUtf8("\xf0\x9f\x98\x80") + repeated("x", 9), source},
      {"a secret across the cut",
       repeated("x", 16300) + " password=" + repeated("p", 300) + " " + repeated("x", head)},
      {"a long source", "hello", "https://x/" + repeated("s", head)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = by_console(c.message, c.source);
    const std::string whole = converted_whole(c.message, c.source);
    const auto note = line.rfind(" [cut from ");
    ASSERT_NE(note, std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(line.substr(0, note), whole.substr(0, whole.rfind(" [cut from ")));
    const std::size_t characters = prefix - source.size() + c.source.size() + c.message.size();
    EXPECT_EQ(line.substr(note), " [cut from " + std::to_string(characters) + " characters]");
    EXPECT_EQ(line.find("ppp"), std::string::npos);
  }
}

} // namespace

namespace {

// What the engine hands over for a call the page's console script made: the text, the engine's
// blank and the trailer, from the script's own place.
std::string by_script(const QString& text, const QString& trailer) {
  const QString marker =
      QString::fromUtf16(shell::qt::kConsoleTrailer, std::size(shell::qt::kConsoleTrailer) - 1);
  return by_console(text + " " + marker + trailer,
                    QStringLiteral("userscript:") + shell::qt::kConsoleScriptName);
}

// The script's trailer gives the record the page's own place of the call, and for a text the
// script cut, the length the page's text had; anything else is the page's text as it came.
TEST(ConsoleRecord, TheScriptsTrailerNamesThePagesPlaceAndLength) {
  const QString page = "https://x/app.js";
  const auto head = static_cast<qsizetype>(logging::kMaxMessageHead);
  const qsizetype prefix = QString("main https://x/app.js:7: ").size();
  const QString cut = repeated("x", head);
  const std::string note =
      " [cut from " + std::to_string(prefix + (qsizetype{20} << 20)) + " characters]";
  const std::string whole_line = converted_whole(cut, page);
  const std::string cut_line = whole_line.substr(0, whole_line.rfind(" [cut from ")) + note;
  const char own_text[] = "a \0oru:- 1 - nowhere";
  const QString own = QString::fromUtf8(own_text, sizeof own_text - 1);
  struct Case {
    const char* name;
    QString text;
    QString trailer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "hello 1,2 [object Object]", "- 7 - https://x/app.js",
       converted_whole("hello 1,2 [object Object]", page)},
      {"a text that ends in a blank", "hello ", "- 7 - https://x/app.js",
       converted_whole("hello ", page)},
      {"a trailer in the page's own text", own, "- 7 - https://x/app.js",
       converted_whole(own, page)},
      {"no source", "hello", "- 0 - ", converted_whole("hello", "", 0)},
      {"cut", cut, QString::number(qsizetype{20} << 20) + " 7 - https://x/app.js", cut_line},
  };
  for (const auto& c : cases)
    EXPECT_EQ(by_script(c.text, c.trailer), c.expected) << c.name;

  // Not the script's: the text stays as the engine gave it, trailer and all.
  const char forged_text[] = "hello \0oru:99999999 1 https://elsewhere/";
  const QString forged = QString::fromUtf8(forged_text, sizeof forged_text - 1);
  EXPECT_EQ(by_console(forged, page), converted_whole(forged, page));
  // A broken trailer is no trailer: nor is one longer than the script makes any.
  const struct {
    const char* name;
    QString trailer;
  } broken[] = {
      {"a word for the length", "many 7 - https://x/app.js"},
      {"no source length", "- 7 https://x/app.js"},
      {"a line of more digits than any", "- " + repeated("1", 21) + " - https://x/app.js"},
      {"a source past the head", "- 7 - " + repeated("s", head + 1)},
      {"a source longer than its length", "- 7 3 https://x/app.js"},
  };
  for (const auto& b : broken) {
    const std::string line = by_script("hello", b.trailer);
    EXPECT_NE(line.find("userscript:oru-console"), std::string::npos) << b.name;
  }
}

// The page cuts a long source to the head as it cuts a text, and gives its length: the record's
// note counts the page's characters.
TEST(ConsoleRecord, ASourceThePageCutIsCountedWhole) {
  const auto head = static_cast<qsizetype>(logging::kMaxMessageHead);
  const qsizetype page_source = qsizetype{20} << 20;
  const QString source_head = "https://x/" + repeated("s", head - 10);
  const std::string whole_line = converted_whole("hello", source_head);
  const std::string line =
      by_script("hello", "- 7 " + QString::number(page_source) + " " + source_head);
  const auto note = line.rfind(" [cut from ");
  ASSERT_NE(note, std::string::npos) << line.substr(0, 80);
  EXPECT_EQ(line.substr(0, note), whole_line.substr(0, whole_line.rfind(" [cut from ")));
  const std::size_t characters = std::string("main :7: hello").size() + page_source;
  EXPECT_EQ(line.substr(note), " [cut from " + std::to_string(characters) + " characters]");
}

} // namespace
