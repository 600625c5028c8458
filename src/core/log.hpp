#pragma once
// The process's one log. Every module logs through ORU_<LEVEL>(target, fmt, args...); the call
// site's file is recorded relative to the source root (the build maps the prefix away).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Record {
  Level level;
  std::string_view target;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;
  std::string_view message;
  // Set when `message` is only the head of a longer one: what the cut's note says it was cut
  // from ("52428800 bytes"). The note is written even where the head fits.
  std::string_view whole = {};
};

struct Settings {
  Level stdout_level = Level::Debug;
  bool interactive = false;
};

// Reads ORUPA_LOG (the standard-output level) and INTERACTIVE_LOGS.
Settings settings_from_env();
Level parse_level(std::optional<std::string_view> value);

// A message longer than this, once escaped, is cut, and its length in bytes noted.
inline constexpr std::size_t kMaxMessageBytes = 16384;
// The longest secret masked whole across the cut. Of a message longer than kMaxMessageHead only
// that head is redacted and escaped, so the cost of a record is bounded by the cut, not by what a
// page logs. A longer secret the head ends inside is masked to the head's end.
inline constexpr std::size_t kSecretReach = 16384;
inline constexpr std::size_t kMaxMessageHead = kMaxMessageBytes + kSecretReach;
// The most the log file holds while running; see install().
inline constexpr std::uintmax_t kMaxFileSize = std::uintmax_t{8} << 20;
// Lines waiting for standard output, in bytes: past it a line is lost for standard output (the
// file still has it), and once standard output takes lines again it is told how many it lost.
inline constexpr std::size_t kMaxQueuedStdoutBytes = std::size_t{1} << 20;

// The line without its line end: "[HH:MM:SS][LEVEL][target    ][file:line           ] message".
// `colour` says whether the environment allows colour sequences (decided once per process).
// Control characters of the message are written as escapes (\n, \r, \t, \xHH, \u00HH for C1),
// so that a message never spans lines nor drives a terminal; past kMaxMessageBytes it is cut
// with " [cut from N bytes]" (with `Record::whole` in place of "N bytes" where it is set).
std::string format_line(const Record& r, int hour, int minute, int second, bool interactive,
                        bool colour);
std::string format_level(Level level, bool interactive, bool colour = true);
std::string format_target(std::string_view target, bool interactive, bool colour = true);
// The colour decision from CLICOLOR_FORCE, NO_COLOR, CLICOLOR and whether stdout is a terminal.
bool colour_allowed(const std::function<const char*(const char*)>& getenv, bool stdout_is_tty);

// Installs the sinks: standard output (filtered by `settings.stdout_level`) and the log file in
// `log_dir` (every level but trace), "orupa2-debug.log". A file over 40000 bytes at start, the
// previous session's, is moved to "orupa2-debug.1.log" and a new one begins; while running, a
// line that would take the file past kMaxFileSize first moves it there too. Either move replaces
// the file moved before, so the log never holds more than two files. Missing folders are created
// private (0700), and so is `log_dir` made. When the file cannot be opened the error is returned
// and standard output still works.
std::optional<std::string> install(const Settings& settings, const std::filesystem::path& log_dir);

// <XDG_DATA_HOME or ~/.local/share>/app.orupa/logs; empty when there is no home folder.
std::filesystem::path default_log_dir();

// Waits at most `bound` until standard output has taken every line queued for it (a process's
// last lines before it exits); false when it did not. The log calls themselves never wait on it:
// one writer thread of the log's own does, and the file's line is written before the call
// returns.
bool stdout_written(std::chrono::milliseconds bound);
// How long a process's last lines may wait for standard output as it ends or starts again.
inline constexpr std::chrono::milliseconds kLastLinesWait{1000};

// Writes one line of `level`, `target` and `message` (plain text, at most a few hundred bytes) to
// the log file and to standard error with write(2) alone, waiting on none of the log's locks:
// async-signal-safe, for a signal handler or for the last line of a program that ends itself.
// Its time is local time with the offset install() found. Standard error gets it only when it
// can take it at once.
void write_at_once(Level level, std::string_view target, std::string_view message) noexcept;

// Tests observe records through a capture hook (called after formatting, for every record).
using Capture = std::function<void(const Record&, const std::string& line)>;
void set_capture(Capture capture);

// Sign-in tokens, TURN credentials and SDP secrets are redacted (core::redact_secrets) before
// the record reaches the capture hook or a sink.
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string message);
// The same for a message its caller cut before it could even be formatted whole (a page's
// console text): `head` is what it kept, kMaxMessageHead at least where there was more, and
// `whole` what the cut's note names ("52428800 characters").
void write_cut(Level level, std::string_view target, const char* file, std::uint32_t line,
               std::string head, std::string whole);

// Replaces secrets (sign-in tokens, TURN credentials) so that they never reach a sink.
std::string redact(std::string_view text, std::string_view secret);

} // namespace logging

#define ORU_LOG_(level, target, ...)                                                               \
  ::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define ORU_ERROR(target, ...) ORU_LOG_(::logging::Level::Error, target, __VA_ARGS__)
#define ORU_WARN(target, ...) ORU_LOG_(::logging::Level::Warn, target, __VA_ARGS__)
#define ORU_INFO(target, ...) ORU_LOG_(::logging::Level::Info, target, __VA_ARGS__)
#define ORU_DEBUG(target, ...) ORU_LOG_(::logging::Level::Debug, target, __VA_ARGS__)
#define ORU_TRACE(target, ...) ORU_LOG_(::logging::Level::Trace, target, __VA_ARGS__)
