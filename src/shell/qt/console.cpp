#include "shell/qt/console.hpp"

#include "core/log.hpp"

#include <QByteArray>
#include <QStringView>
#include <algorithm>

namespace shell::qt {

namespace {

constexpr auto kHead = static_cast<qsizetype>(logging::kMaxMessageHead);

// UTF-8 of the first kHead code units at most, never half of a surrogate pair. Where the text is
// longer that is kHead bytes at least, all the log looks at: no code unit takes less than a byte.
std::string head_of(const QString& text) {
  qsizetype n = std::min(text.size(), kHead);
  if (n < text.size() && n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  const QByteArray utf8 = QStringView(text).first(n).toUtf8();
  return {utf8.constData(), static_cast<std::size_t>(utf8.size())};
}

} // namespace

ConsoleRecord console_record(std::string_view label, const QString& message, int line,
                             const QString& source) {
  ConsoleRecord r;
  const std::string at = std::to_string(line);
  r.message = fmt::format("{} {}:{}: {}", label, head_of(source), at, head_of(message));
  if (message.size() > kHead || source.size() > kHead) {
    const auto characters = static_cast<std::uint64_t>(source.size()) +
                            static_cast<std::uint64_t>(message.size()) + label.size() + at.size() +
                            4; // the blank, the colons and the blank after them
    r.whole = fmt::format("{} characters", characters);
  }
  return r;
}

} // namespace shell::qt
