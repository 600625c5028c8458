#pragma once
// A page's console message as a log record. A page, or a frame of another origin inside it, may
// log hundreds of megabytes in one call. The engine would carry all of it to the UI thread, so a
// script in every frame (console_bound.js) hands the engine at most the head the log can use,
// with a trailer that names the page's own place of the call and the length it was cut from;
// here only the head that can reach the record is converted, whatever arrives.
#include "core/log.hpp"

#include <QString>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace shell::qt {

// The script's name; the engine names a message's source "userscript:<name>" when the script
// made the call, and only then is a trailer looked for.
inline constexpr const char* kConsoleScriptName = "oru-console";
// Starts the trailer the script appends as its last argument:
// "<marker><length or -> <line> <source length or -> <source>", joined to the text by the
// engine's blank. The lengths are the page's where it cut the text or the source.
inline constexpr char16_t kConsoleTrailer[] = u"\u0000oru:";
// The page makes its source names as long as it likes: the script cuts each to the log's head,
// as it cuts the text, and gives no number longer than kTrailerNumber digits.
inline constexpr std::size_t kTrailerNumber = 20;
inline constexpr std::size_t kMaxTrailer =
    std::size(kConsoleTrailer) - 1 + 3 * (kTrailerNumber + 1) + logging::kMaxMessageHead;
// The most the script lets the engine carry to the window's thread for one call: the text's
// head, the engine's blank and the trailer, in characters (UTF-16 code units).
inline constexpr std::size_t kMaxScriptMessage = logging::kMaxMessageHead + 1 + kMaxTrailer;

struct ConsoleRecord {
  // "<label> <source>:<line>: <message>", of which the log keeps the head.
  std::string message;
  // Empty when `message` is whole; else what the record's cut names, in characters as the page
  // counts a string's length (UTF-16 code units): bytes would need the whole text converted.
  std::string whole;
};

ConsoleRecord console_record(std::string_view label, const QString& message, int line,
                             const QString& source);

// The script that bounds console text, for the main world of every frame.
QString console_script();

// Tests see every console message as the engine handed it to the window's thread, before
// anything is made of it; null stops it. Called on that thread.
using ConsoleSeen = std::function<void(const QString& message, const QString& source)>;
void set_console_seen(ConsoleSeen seen);
void console_seen(const QString& message, const QString& source);

} // namespace shell::qt
