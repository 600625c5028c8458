#include "shell/qt/console.hpp"

#include "core/log.hpp"

#include <QByteArray>
#include <QFile>
#include <QStringView>
#include <algorithm>
#include <cstdlib>
#include <optional>

namespace shell::qt {

namespace {

constexpr auto kHead = static_cast<qsizetype>(logging::kMaxMessageHead);
// The engine refuses longer URLs, so no source in a trailer is longer.
constexpr qsizetype kMaxUrl = qsizetype{2} << 20;

// UTF-8 of the first kHead code units at most, never half of a surrogate pair. Where the text is
// longer that is kHead bytes at least, all the log looks at: no code unit takes less than a byte.
std::string head_of(QStringView text) {
  qsizetype n = std::min(text.size(), kHead);
  if (n < text.size() && n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  const QByteArray utf8 = text.first(n).toUtf8();
  return {utf8.constData(), static_cast<std::size_t>(utf8.size())};
}

struct Call {
  QStringView text;
  QStringView source;
  qint64 line = 0;
  std::optional<qint64> length; // the page's length of a text the script cut
};

// The script's trailer, "<marker><length or -> <line> <source>" at the very end; nullopt where
// there is none (a message the engine made, or a page's text that only looks like one).
std::optional<Call> read_trailer(QStringView message) {
  const QStringView marker(kConsoleTrailer, std::size(kConsoleTrailer) - 1);
  // The trailer ends the text: look only as far back as the longest one can reach.
  const QStringView tail = message.last(std::min(message.size(), kHead + kMaxUrl + 64));
  const qsizetype at = tail.lastIndexOf(marker);
  if (at < 0) return std::nullopt;
  const qsizetype start = message.size() - tail.size() + at;
  const QStringView fields = message.sliced(start + marker.size());
  const qsizetype blank = fields.indexOf(u' ');
  const qsizetype blank2 = blank < 0 ? -1 : fields.indexOf(u' ', blank + 1);
  if (blank2 < 0) return std::nullopt;
  Call call;
  const QStringView length = fields.first(blank);
  if (length != u"-") {
    bool ok = false;
    call.length = length.toLongLong(&ok);
    if (!ok || *call.length < 0) return std::nullopt;
  }
  bool ok = false;
  call.line = fields.sliced(blank + 1, blank2 - blank - 1).toLongLong(&ok);
  if (!ok) return std::nullopt;
  call.source = fields.sliced(blank2 + 1);
  // The engine joins the trailer to the text with a blank.
  call.text = message.first(start);
  if (call.text.endsWith(u' ')) call.text.chop(1);
  return call;
}

} // namespace

ConsoleRecord console_record(std::string_view label, const QString& message, int line,
                             const QString& source) {
  Call call{message, source, line, std::nullopt};
  if (source == QStringLiteral("userscript:") + kConsoleScriptName) {
    if (auto read = read_trailer(message)) call = *read;
  }
  ConsoleRecord r;
  const std::string at = std::to_string(call.line);
  r.message = fmt::format("{} {}:{}: {}", label, head_of(call.source), at, head_of(call.text));
  const auto length = call.length ? static_cast<std::uint64_t>(*call.length)
                                  : static_cast<std::uint64_t>(call.text.size());
  if (length > static_cast<std::uint64_t>(kHead) || call.source.size() > kHead) {
    const auto characters = static_cast<std::uint64_t>(call.source.size()) + length + label.size() +
                            at.size() + 4; // the blank, the colons and the blank
    r.whole = fmt::format("{} characters", characters);
  }
  return r;
}

QString console_script() {
  // Read once: every window's page is given the same text.
  static const QString script = [] {
    QFile file(":/oru/console_bound.js");
    if (!file.open(QIODevice::ReadOnly)) std::abort(); // a build fault: the script is compiled in
    return QString::fromUtf8(file.readAll()) + QString("(%1, '\\u0000oru:');\n").arg(kHead);
  }();
  return script;
}

} // namespace shell::qt
