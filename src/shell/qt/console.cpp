#include "shell/qt/console.hpp"

#include "core/log.hpp"

#include <QByteArray>
#include <QFile>
#include <QStringView>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace shell::qt {

namespace {

constexpr auto kHead = static_cast<qsizetype>(logging::kMaxMessageHead);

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
  std::optional<qint64> length;        // the page's length of a text the script cut
  std::optional<qint64> source_length; // and of a source it cut
};

// One of the trailer's numbers up to its blank, taken from the front of `fields`; "-" where
// `dash` allows it is no number. False where it is not one.
bool take_number(QStringView& fields, bool dash, std::optional<qint64>& number) {
  const qsizetype blank =
      fields.first(std::min(fields.size(), qsizetype{kTrailerNumber + 1})).indexOf(u' ');
  if (blank <= 0) return false;
  const QStringView text = fields.first(blank);
  fields = fields.sliced(blank + 1);
  if (dash && text == u"-") return true;
  bool ok = false;
  number = text.toLongLong(&ok);
  return ok && *number >= 0;
}

// The script's trailer, "<marker><length or -> <line> <source length or -> <source>" at the very
// end; nullopt where there is none (a message the engine made, or a page's text that only looks
// like one).
std::optional<Call> read_trailer(QStringView message) {
  const QStringView marker(kConsoleTrailer, std::size(kConsoleTrailer) - 1);
  // The trailer ends the text: look only as far back as the longest one can reach.
  const QStringView tail = message.last(std::min(message.size(), qsizetype{kMaxTrailer}));
  const qsizetype at = tail.lastIndexOf(marker);
  if (at < 0) return std::nullopt;
  const qsizetype start = message.size() - tail.size() + at;
  QStringView fields = message.sliced(start + marker.size());
  Call call;
  std::optional<qint64> line;
  if (!take_number(fields, true, call.length) || !take_number(fields, false, line) ||
      !take_number(fields, true, call.source_length))
    return std::nullopt;
  call.line = *line;
  call.source = fields;
  if (call.source.size() > kHead || (call.source_length && *call.source_length < fields.size()))
    return std::nullopt;
  // The engine joins the trailer to the text with a blank.
  call.text = message.first(start);
  if (call.text.endsWith(u' ')) call.text.chop(1);
  return call;
}

} // namespace

ConsoleRecord console_record(std::string_view label, const QString& message, int line,
                             const QString& source) {
  Call call{message, source, line, std::nullopt, std::nullopt};
  if (source == QStringLiteral("userscript:") + kConsoleScriptName) {
    if (auto read = read_trailer(message)) call = *read;
  }
  ConsoleRecord r;
  const std::string at = std::to_string(call.line);
  r.message = fmt::format("{} {}:{}: {}", label, head_of(call.source), at, head_of(call.text));
  const auto length = static_cast<std::uint64_t>(call.length.value_or(call.text.size()));
  const auto place = static_cast<std::uint64_t>(call.source_length.value_or(call.source.size()));
  if (length > static_cast<std::uint64_t>(kHead) || place > static_cast<std::uint64_t>(kHead)) {
    const auto characters =
        place + length + label.size() + at.size() + 4; // the blank, the colons and the blank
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

namespace {
std::mutex seen_mutex;
ConsoleSeen seen_hook;
} // namespace

void set_console_seen(ConsoleSeen seen) {
  const std::lock_guard lock(seen_mutex);
  seen_hook = std::move(seen);
}

void console_seen(const QString& message, const QString& source) {
  const std::lock_guard lock(seen_mutex);
  if (seen_hook) seen_hook(message, source);
}

} // namespace shell::qt
