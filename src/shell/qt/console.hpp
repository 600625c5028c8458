#pragma once
// A page's console message as a log record. A page, or a frame of another origin inside it, may
// log hundreds of megabytes in one call. The engine would carry all of it to the UI thread, so a
// script in every frame (console_bound.js) hands the engine at most the head the log can use,
// with a trailer that names the page's own place of the call and the length it was cut from;
// here only the head that can reach the record is converted, whatever arrives.
#include <QString>
#include <string>
#include <string_view>

namespace shell::qt {

// The script's name; the engine names a message's source "userscript:<name>" when the script
// made the call, and only then is a trailer looked for.
inline constexpr const char* kConsoleScriptName = "oru-console";
// Starts the trailer the script appends as its last argument:
// "<marker><length or -> <line> <source>", joined to the text by the engine's blank.
inline constexpr char16_t kConsoleTrailer[] = u"\u0000oru:";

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

} // namespace shell::qt
