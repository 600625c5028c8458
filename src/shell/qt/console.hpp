#pragma once
// A page's console message as a log record. A page, or a frame of another origin inside it, may
// log hundreds of megabytes in one call, on the UI thread: only the head that can reach the
// record is converted, so a message costs what the cut allows, whatever its size.
#include <QString>
#include <string>
#include <string_view>

namespace shell::qt {

struct ConsoleRecord {
  // "<label> <source>:<line>: <message>", of which the log keeps the head.
  std::string message;
  // Empty when `message` is whole; else what the record's cut names, in characters as the page
  // counts a string's length (UTF-16 code units): bytes would need the whole text converted.
  std::string whole;
};

ConsoleRecord console_record(std::string_view label, const QString& message, int line,
                             const QString& source);

} // namespace shell::qt
