#include "core/log.hpp"

#include "core/fd.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace logging {
namespace {

constexpr std::uintmax_t kMaxStartSize = 40000;
constexpr const char* kFileName = "orupa2-debug.log";
// The one file moved aside, by either rule: the previous session's log at start, or the first
// part of this session's once the file is full.
constexpr const char* kOlderFileName = "orupa2-debug.1.log";
// Where the running rule moved the file before both rules shared one name.
constexpr const char* kFormerOlderFileName = "orupa2-debug.log.1";

// A line for standard output, and how many were lost just before it.
struct QueuedLine {
  std::uint64_t lost_before = 0;
  std::string text;   // with its line end
  std::string record; // the record's description, for a failure report
};

// Standard output may stop taking lines (a pipe nobody reads, a terminal held by Ctrl+S): a
// caller only queues its line, and one writer thread, the only one that waits on standard
// output, writes them in order. fd 1's file description is shared with the parent, so its mode
// is never changed.
struct StdoutQueue {
  std::mutex mutex; // the fields below; never held across a write
  std::condition_variable queued, written;
  std::deque<QueuedLine> lines;
  std::size_t bytes = 0;
  std::uint64_t lost = 0; // lines dropped since the last one queued
  bool writing = false;   // the writer holds lines it took from the queue
  bool started = false;
};

struct Sinks {
  StdoutQueue out;
  std::mutex file_mutex;
  core::UniqueFd file_fd;
  std::filesystem::path file_path;
  std::uintmax_t file_size = 0; // what the file holds, as this process wrote it
  Settings settings;
  bool colour = false;
  std::atomic<bool> installed{false}; // set after settings and colour: readers see both
  std::mutex capture_mutex;
  Capture capture;
};

// What write_at_once() reads, from a signal handler too: the file, and local time's offset.
std::atomic<int> g_file_fd{-1};
std::atomic<long> g_utc_offset{0};

Sinks& sinks() {
  static Sinks* s = new Sinks; // outlives static destructors: threads may log during exit
  return *s;
}

// Cuts or pads to `width` code points (UTF-8), counting characters rather than bytes.
std::string fit(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < width) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    if (i + len > text.size()) len = text.size() - i;
    out.append(text.substr(i, len));
    i += len;
    ++count;
  }
  out.append(width - count, ' ');
  return out;
}

// Bytes of the UTF-8 sequence that starts at text[i]: its lead byte and the continuation bytes
// that follow it (a broken sequence is taken a byte at a time).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t want = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  std::size_t len = 1;
  while (len < want && i + len < text.size() &&
         (static_cast<unsigned char>(text[i + len]) & 0xc0) == 0x80)
    ++len;
  return len;
}

// The message as one line of plain text: a control character would let a page or a device name
// end the line and begin one that reads like a record of the program's own, or drive the terminal
// that shows it. Escaping and cutting go together, so that a cut never splits an escape or a
// character.
std::string printable(std::string_view text, std::string_view whole) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxMessageBytes));
  char escape[8];
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    std::size_t used = 1;
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
      case '\n':
        piece = "\\n";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\t':
        piece = "\\t";
        break;
      default:
        piece = std::string_view(
            escape, static_cast<std::size_t>(std::snprintf(escape, sizeof escape, "\\x%02x", c)));
      }
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls: some terminals take U+009B alone as the start of a sequence.
      const unsigned code = static_cast<unsigned char>(text[i + 1]);
      piece = std::string_view(
          escape, static_cast<std::size_t>(std::snprintf(escape, sizeof escape, "\\u%04x", code)));
      used = 2;
    } else {
      used = c < 0x80 ? 1 : sequence_length(text, i);
      piece = text.substr(i, used);
    }
    if (out.size() + piece.size() > kMaxMessageBytes) break;
    out.append(piece);
    i += used;
  }
  if (!whole.empty()) return out + fmt::format(" [cut from {}]", whole);
  if (i == text.size()) return out;
  return out + fmt::format(" [cut from {} bytes]", text.size());
}

std::string_view format_level_text(Level level) {
  switch (level) {
  case Level::Error:
    return "ERROR";
  case Level::Warn:
    return "WARN ";
  case Level::Info:
    return "INFO ";
  case Level::Debug:
    return "DEBUG";
  case Level::Trace:
    break;
  }
  return "TRACE";
}

std::string paint(std::string_view text, int code) {
  // A reset inside the text would end our colour early: open it again right after.
  std::string open = fmt::format("\x1b[{}m", code);
  std::string body(text);
  for (std::size_t p = body.find("\x1b[0m"); p != std::string::npos;
       p = body.find("\x1b[0m", p + 4 + open.size()))
    body.insert(p + 4, open);
  return open + body + "\x1b[0m";
}

void report_failure(const std::string& line, const std::string& record, const char* what);
std::string describe(const Record& r);

// Moves a full log file aside and begins a new one; with the lock held. When that fails the file
// is emptied in place instead: either way it stays bounded.
void start_new_file(Sinks& s, const std::string& line, const Record& r) {
  const std::filesystem::path older = s.file_path.parent_path() / kOlderFileName;
  if (::rename(s.file_path.c_str(), older.c_str()) == 0) {
    g_file_fd = -1; // the descriptor may close below
    core::UniqueFd fd(::open(s.file_path.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                             0600));
    if (fd) {
      g_file_fd = fd.get();
      s.file_fd = std::move(fd);
      s.file_size = 0;
      return;
    }
    // The open file is the moved one now: no more lines for it.
    report_failure(line, describe(r), core::errno_message(errno).c_str());
    s.file_fd.reset();
    return;
  }
  if (::ftruncate(s.file_fd.get(), 0) == 0) {
    s.file_size = 0;
    return;
  }
  report_failure(line, describe(r), core::errno_message(errno).c_str());
  g_file_fd = -1;
  s.file_fd.reset();
}

std::string describe(const Record& r) {
  return fmt::format("level={} target={} file={} line={}", static_cast<int>(r.level), r.target,
                     r.file.value_or(""), r.line.value_or(0));
}

void report_failure(const std::string& line, const std::string& record, const char* what) {
  auto report = fmt::format("Error performing logging.\n\tattempted to log: {}\n\trecord: "
                            "{}\n\tlogging error: {}",
                            line, record, what);
  [[maybe_unused]] auto n = ::write(2, report.data(), report.size());
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) gmtime_r(&now, &tm);
  return tm;
}

// What standard output is told once it takes lines again after it lost some.
std::string lost_note(const Sinks& s, std::uint64_t lost) {
  const auto message = fmt::format("standard output did not take {} line{} (the log file has {})",
                                   lost, lost == 1 ? "" : "s", lost == 1 ? "it" : "them");
  const Record r{Level::Warn, "oru-main", std::nullopt, std::nullopt, message};
  const std::tm tm = local_now();
  return format_line(r, tm.tm_hour, tm.tm_min, tm.tm_sec, s.settings.interactive, s.colour) + "\n";
}

void write_stdout_line(const QueuedLine& line) {
  // Waits as long as standard output does: no other thread waits on it.
  if (auto written = core::write_all(1, line.text, /*wait_when_full=*/true); !written.ok()) {
    // No standard output (closed, or a reader that went away): those lines are lost quietly.
    if (errno != EPIPE && errno != EBADF) {
      std::string_view text(line.text);
      text.remove_suffix(1);
      report_failure(std::string(text), line.record, written.error().c_str());
    }
  }
}

[[noreturn]] void write_stdout_lines(Sinks& s) {
  auto& q = s.out;
  std::deque<QueuedLine> taken;
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.queued.wait(lock, [&q] { return !q.lines.empty() || q.lost > 0; });
    taken.swap(q.lines);
    q.bytes = 0;
    // Lost after the last line queued: said once standard output has taken the lines before.
    const std::uint64_t lost_after = taken.empty() ? std::exchange(q.lost, 0) : 0;
    q.writing = true;
    lock.unlock();
    for (const auto& line : taken) {
      if (line.lost_before > 0) write_stdout_line({0, lost_note(s, line.lost_before), {}});
      write_stdout_line(line);
    }
    if (lost_after > 0) write_stdout_line({0, lost_note(s, lost_after), {}});
    taken.clear();
    lock.lock();
    q.writing = false;
    if (q.lines.empty() && q.lost == 0) q.written.notify_all();
  }
}

// Queues `text` (with its line end) for standard output, or counts it lost when the queue is
// full; never waits for the writer.
void queue_stdout(Sinks& s, std::string text, const Record& r) {
  auto& q = s.out;
  std::lock_guard lock(q.mutex);
  if (!q.started) {
    // Made with the first line, and never ended: a process that ends takes it along.
    try {
      std::thread([&s] { write_stdout_lines(s); }).detach();
      q.started = true;
    } catch (const std::system_error&) {
      ++q.lost; // no thread now: tried again with the next line
      return;
    }
  }
  if (q.bytes + text.size() > kMaxQueuedStdoutBytes) {
    ++q.lost;
    return;
  }
  q.bytes += text.size();
  q.lines.push_back({std::exchange(q.lost, 0), std::move(text), describe(r)});
  q.queued.notify_one();
}

} // namespace

Level parse_level(std::optional<std::string_view> v) {
  if (!v) return Level::Debug;
  if (*v == "error") return Level::Error;
  if (*v == "warn") return Level::Warn;
  if (*v == "info") return Level::Info;
  if (*v == "debug") return Level::Debug;
  if (*v == "trace") return Level::Trace;
  return Level::Debug;
}

Settings settings_from_env() {
  Settings s;
  const char* level = std::getenv("ORUPA_LOG");
  s.stdout_level = parse_level(level ? std::optional<std::string_view>(level) : std::nullopt);
  const char* interactive = std::getenv("INTERACTIVE_LOGS");
  s.interactive = interactive && std::string_view(interactive) == "1";
  return s;
}

bool colour_allowed(const std::function<const char*(const char*)>& getenv, bool stdout_is_tty) {
  if (const char* force = getenv("CLICOLOR_FORCE"); force && std::string_view(force) != "0")
    return true;
  if (getenv("NO_COLOR")) return false;
  if (const char* c = getenv("CLICOLOR"); c && std::string_view(c) == "0") return false;
  return stdout_is_tty;
}

std::string format_level(Level level, bool interactive, bool colour) {
  int code = 37;
  switch (level) {
  case Level::Error:
    code = 31;
    break;
  case Level::Warn:
    code = 33;
    break;
  case Level::Info:
    code = 32;
    break;
  case Level::Debug:
  case Level::Trace:
    break;
  }
  const std::string_view text = format_level_text(level);
  return interactive && colour ? paint(text, code) : std::string(text);
}

std::string format_target(std::string_view target, bool interactive, bool colour) {
  std::string field = fit(target, 10);
  return interactive && colour && target.find("oru") != std::string_view::npos ? paint(field, 44)
                                                                               : field;
}

std::string format_line(const Record& r, int hour, int minute, int second, bool interactive,
                        bool colour) {
  std::string place = fmt::format("{}:{}", r.file.value_or(""), r.line.value_or(0));
  return fmt::format("[{:02}:{:02}:{:02}][{}][{}][{}] {}", hour, minute, second,
                     format_level(r.level, interactive, colour),
                     format_target(r.target, interactive, colour), fit(place, 20),
                     printable(r.message, r.whole));
}

std::filesystem::path default_log_dir() {
  // Without a home there is no log file (install fails and standard output goes on alone).
  auto base = core::user_data_dir();
  return base ? *base / "app.orupa" / "logs" : std::filesystem::path();
}

std::optional<std::string> install(const Settings& settings, const std::filesystem::path& dir) {
  auto& s = sinks();
  s.settings = settings;
  s.colour = settings.interactive &&
             colour_allowed([](const char* n) { return std::getenv(n); }, ::isatty(1) == 1);
  s.installed.store(true, std::memory_order_release);
  if (dir.empty()) return std::string("no folder for the log file");
  if (auto error = core::make_private_dir(dir))
    return "cannot create log folder " + dir.string() + ": " + *error;
  std::error_code ec;
  auto file = dir / kFileName;
  std::filesystem::remove(dir / kFormerOlderFileName, ec);
  // The last session's log stays for a report of what went wrong in it; this one starts afresh.
  if (auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxStartSize) {
    if (::rename(file.c_str(), (dir / kOlderFileName).c_str()) != 0)
      std::filesystem::remove(file, ec);
  }
  core::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::errno_text("cannot open log file " + file.string());
  struct stat st {};
  const std::uintmax_t size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  std::lock_guard lock(s.file_mutex);
  g_file_fd = -1;
  g_utc_offset = local_now().tm_gmtoff;
  s.file_fd = std::move(fd);
  g_file_fd = s.file_fd.get();
  s.file_path = file;
  s.file_size = size;
  return std::nullopt;
}

void set_capture(Capture capture) {
  auto& s = sinks();
  std::lock_guard lock(s.capture_mutex);
  s.capture = std::move(capture);
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string message) {
  write_cut(level, target, file, line, std::move(message), {});
}

void write_cut(Level level, std::string_view target, const char* file, std::uint32_t line,
               std::string message, std::string whole) {
  auto& s = sinks();
  // Every record, whoever wrote it (a page's console included), loses its secrets here; of a
  // long one, only the head that can reach the line is looked at.
  if (message.size() > kMaxMessageHead) {
    std::size_t keep = kMaxMessageHead;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xc0) == 0x80)
      --keep; // never inside a character
    std::string head = core::redact_secrets_of_head(std::string_view(message).substr(0, keep));
    // Secrets past the head are not looked for: their bytes count as they are.
    if (whole.empty()) whole = fmt::format("{} bytes", message.size() - keep + head.size());
    message = std::move(head);
  } else {
    message = whole.empty() ? core::redact_secrets(message) : core::redact_secrets_of_head(message);
  }
  Record r{level,
           target,
           file ? std::optional<std::string_view>(file) : std::nullopt,
           file ? std::optional<std::uint32_t>(line) : std::nullopt,
           message,
           whole};
  const std::tm tm = local_now();
  bool installed = s.installed.load(std::memory_order_acquire);
  std::string text = format_line(r, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 installed && s.settings.interactive, installed && s.colour);
  {
    std::lock_guard lock(s.capture_mutex);
    if (s.capture) s.capture(r, text);
  }
  if (!installed) return;
  std::string out = text + "\n";
  // A log call never fails its caller: a line that cannot be written is reported or dropped.
  if (level <= s.settings.stdout_level) queue_stdout(s, out, r);
  if (level != Level::Trace) {
    std::lock_guard lock(s.file_mutex);
    if (s.file_fd && s.file_size > 0 && s.file_size + out.size() > kMaxFileSize)
      start_new_file(s, text, r);
    if (s.file_fd) {
      if (auto written = core::write_all(s.file_fd.get(), out); written.ok())
        s.file_size += out.size();
      else
        report_failure(text, describe(r), written.error().c_str());
    }
  }
}

namespace {

// Appends to a buffer of the caller's: no allocation, nothing a signal handler may not do.
struct FixedLine {
  char text[512];
  std::size_t size = 0;
  void add(std::string_view part) {
    for (char c : part)
      if (size < sizeof text - 1) text[size++] = c;
  }
  void two_digits(long n) {
    const char d[2] = {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
    add(std::string_view(d, 2));
  }
  void padded(std::string_view part, std::size_t width) {
    add(part.substr(0, width));
    for (std::size_t i = part.size(); i < width; ++i)
      add(" ");
  }
};

} // namespace

void write_at_once(Level level, std::string_view target, std::string_view message) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long day = 24 * 3600;
  const long at = ((now.tv_sec + g_utc_offset.load()) % day + day) % day;
  FixedLine line;
  line.add("[");
  line.two_digits(at / 3600);
  line.add(":");
  line.two_digits(at / 60 % 60);
  line.add(":");
  line.two_digits(at % 60);
  line.add("][");
  line.add(format_level_text(level));
  line.add("][");
  line.padded(target, 10);
  line.add("][");
  line.padded(":0", 20);
  line.add("] ");
  line.add(message);
  line.add("\n");
  if (const int fd = g_file_fd.load(); fd >= 0) (void)!::write(fd, line.text, line.size);
  pollfd err{2, POLLOUT, 0};
  if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT)) (void)!::write(2, line.text, line.size);
}

bool stdout_written(std::chrono::milliseconds bound) {
  auto& q = sinks().out;
  std::unique_lock lock(q.mutex);
  return q.written.wait_for(lock, bound,
                            [&q] { return q.lines.empty() && q.lost == 0 && !q.writing; });
}

std::string redact(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (auto p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 10))
    out.replace(p, secret.size(), "[redacted]");
  return out;
}

} // namespace logging
