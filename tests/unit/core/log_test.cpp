#include "core/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using logging::Level;

TEST(LogLine, FormatTable) {
  struct Case {
    Level level;
    std::string target;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::string expected;
  } cases[] = {
      {Level::Info, "oru-main", "src/main", 275,
       "[09:05:31][INFO ][oru-main  ][src/main:275        ] msg"},
      {Level::Warn, "oru-webrtc", "a", 1,
       "[09:05:31][WARN ][oru-webrtc][a:1                 ] msg"},
      {Level::Error, "oru-positioner", "src/very/long/path/file.cpp", 12345,
       "[09:05:31][ERROR][oru-positi][src/very/long/path/f] msg"},
      {Level::Debug, "oru-custom-protocol", std::nullopt, std::nullopt,
       "[09:05:31][DEBUG][oru-custom][:0                  ] msg"},
      {Level::Trace, "é€x", "ü", 7, "[09:05:31][TRACE][é€x       ][ü:7                 ] msg"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> file;
    if (c.file) file = *c.file;
    logging::Record r{c.level, c.target, file, c.line, "msg"};
    EXPECT_EQ(logging::format_line(r, 9, 5, 31, false, true), c.expected) << c.target;
  }
}

// A message cannot end its line and begin one that reads like a record of the program's own, nor
// drive a terminal: control characters become escapes, and nothing else changes.
TEST(LogLine, EscapesControlCharacters) {
  const std::string prefix = "[09:05:31][INFO ][oru-webvie][a:1                 ] ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"x\n[09:05:31][INFO ][oru-main  ][src/main:1          ] forged",
       "x\\n[09:05:31][INFO ][oru-main  ][src/main:1          ] forged"},
      {"one\r\ntwo", "one\\r\\ntwo"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a\x1f del\x7f", 15), "nul\\x00bell\\x07\\x1f del\\x7f"},
      // C1 controls, such as a one-character CSI and a next-line.
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       "csi\\u009b2J nel\\u0085"},
      // Text as it is: backslashes, non-ASCII letters, a bad byte before a line end.
      {"a\\nb C:\\dir", "a\\nb C:\\dir"},
      {"\xc3\xa9\xe2\x82\xac \xe2\x9c\x93 \xc2\xa0", "\xc3\xa9\xe2\x82\xac \xe2\x9c\x93 \xc2\xa0"},
      {"bad\xc3\nline", "bad\xc3\\nline"},
  };
  for (const auto& [message, expected] : cases) {
    logging::Record r{Level::Info, "oru-webview", std::string_view("a"), 1u, message};
    EXPECT_EQ(logging::format_line(r, 9, 5, 31, false, false), prefix + expected) << expected;
  }
}

TEST(LogLine, CutsLongMessagesWithTheirLength) {
  const std::size_t most = logging::kMaxMessageBytes;
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"at the limit", std::string(most, 'x'), std::string(most, 'x')},
      {"one byte more", std::string(most + 1, 'x'),
       std::string(most, 'x') + " [cut from " + std::to_string(most + 1) + " bytes]"},
      {"a megabyte", std::string(1 << 20, 'x'),
       std::string(most, 'x') + " [cut from 1048576 bytes]"},
      // Never inside a character or an escape.
      {"two-byte letters", "x" + std::string(most, 'a') + "\xc3\xa9",
       "x" + std::string(most - 1, 'a') + " [cut from " + std::to_string(most + 3) + " bytes]"},
      {"a letter across the limit", std::string(most - 1, 'x') + "\xc3\xa9",
       std::string(most - 1, 'x') + " [cut from " + std::to_string(most + 1) + " bytes]"},
      {"an escape across the limit", std::string(most - 1, 'x') + "\n",
       std::string(most - 1, 'x') + " [cut from " + std::to_string(most) + " bytes]"},
      {"escapes up to the limit", std::string(most / 2, '\n'),
       [&] {
         std::string out;
         for (std::size_t i = 0; i < most / 2; ++i)
           out += "\\n";
         return out;
       }()},
  };
  const std::string prefix = "[00:00:00][DEBUG][oru-webvie][a:1                 ] ";
  for (const auto& c : cases) {
    logging::Record r{Level::Debug, "oru-webview", std::string_view("a"), 1u, c.message};
    EXPECT_EQ(logging::format_line(r, 0, 0, 0, false, false), prefix + c.expected) << c.name;
  }
}

TEST(LogLine, Colours) {
  logging::Record r{Level::Error, "oru-main", std::string_view("f"), 1u, "m"};
  auto line = logging::format_line(r, 0, 0, 0, true, true);
  EXPECT_NE(line.find("[\x1b[31mERROR\x1b[0m]"), std::string::npos);
  EXPECT_NE(line.find("\x1b[44moru-main  \x1b[0m"), std::string::npos);
  EXPECT_EQ(logging::format_target("Orupa::audio", true), "Orupa::aud");
  EXPECT_EQ(logging::format_target("orupa-tray", true), "\x1b[44morupa-tray\x1b[0m");
  // Without the interactive flag, or with colour disallowed, no escape at all.
  EXPECT_EQ(logging::format_line(r, 0, 0, 0, false, true).find('\x1b'), std::string::npos);
  EXPECT_EQ(logging::format_line(r, 0, 0, 0, true, false).find('\x1b'), std::string::npos);
}

TEST(LogSettings, LevelAndColourRules) {
  EXPECT_EQ(logging::parse_level("warn"), Level::Warn);
  EXPECT_EQ(logging::parse_level("trace"), Level::Trace);
  for (const char* v : {"INFO", " info", "verbose", ""})
    EXPECT_EQ(logging::parse_level(v), Level::Debug) << v;
  EXPECT_EQ(logging::parse_level(std::nullopt), Level::Debug);

  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool tty;
    bool expected;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", "1"}}, true, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"NO_COLOR", ""}}, true, false},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(logging::colour_allowed(get, c.tty), c.expected);
  }
}

// At start a file over 40000 bytes is moved aside whole, replacing the one moved before, and the
// run begins a new one; one of 40000 bytes is appended to. A file left by the older rule (its
// number after the extension) goes.
TEST(LogFile, SizeRuleAtStart) {
  test_support::TempDir tmp;
  const auto& dir = tmp.path();
  const auto file = dir / "orupa2-debug.log";
  const auto older = dir / "orupa2-debug.1.log";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::size_t size;
    bool moved;
  } cases[] = {{40000, false}, {40001, true}, {90000, true}};
  std::string kept_before = "the one moved before\n";
  { std::ofstream(older) << kept_before; }
  { std::ofstream(dir / "orupa2-debug.log.1") << "older rule\n"; }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string before(c.size, c.moved ? 'm' : 'k');
    { std::ofstream(file, std::ios::trunc) << before; }
    ASSERT_FALSE(logging::install({Level::Error, false}, dir).has_value());
    ORU_INFO("oru-main", "after {}", c.size);
    const std::string now = read(file);
    if (c.moved) {
      // Compared whole, reported short: the files are tens of kilobytes.
      EXPECT_TRUE(read(older) == before) << read(older).size() << " bytes moved aside";
      EXPECT_LT(now.size(), 200u);
      kept_before = before;
    } else {
      EXPECT_TRUE(now.starts_with(before)) << now.size() << " bytes";
      EXPECT_GT(now.size(), before.size());
      EXPECT_TRUE(read(older) == kept_before) << read(older).size() << " bytes moved aside";
    }
    EXPECT_TRUE(now.ends_with(fmt::format("] after {}\n", c.size))) << now.substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(dir / "orupa2-debug.log.1"));
  }
}

// However much is written, the file stays bounded while running: past its size it is moved aside
// (replacing an older one) and a new one begins, at a line's end.
TEST(LogFile, StaysBoundedWhileRunning) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "logs";
  ASSERT_FALSE(logging::install({Level::Error, false}, dir).has_value());
  const auto file = dir / "orupa2-debug.log";
  const auto older = dir / "orupa2-debug.1.log";
  // Three files' worth of long messages, as a page's console can send them.
  const std::string big(2 * logging::kMaxMessageBytes, 'x');
  const std::size_t lines = 3 * logging::kMaxFileSize / logging::kMaxMessageBytes;
  for (std::size_t i = 0; i < lines; ++i)
    ORU_DEBUG("oru-webview", "{} {}", i, big);
  ORU_INFO("oru-main", "the last\nline");

  ASSERT_TRUE(std::filesystem::exists(older));
  EXPECT_LE(std::filesystem::file_size(file), logging::kMaxFileSize);
  EXPECT_LE(std::filesystem::file_size(older), logging::kMaxFileSize);
  // Whole records in both, and the newest one last, on one line.
  std::string last;
  for (const auto& path : {older, file}) {
    std::ifstream in(path);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.rfind("[", 0), 0u) << path << " line " << count;
      ASSERT_NE(line.find("] "), std::string::npos) << path << " line " << count;
      last = line;
      ++count;
    }
    EXPECT_GT(count, 0u) << path;
  }
  EXPECT_TRUE(last.ends_with("] the last\\nline")) << last;
}

TEST(LogSettings, FromEnvironment) {
  struct Case {
    const char* level;       // ORUPA_LOG, nullptr: unset
    const char* interactive; // INTERACTIVE_LOGS, nullptr: unset
    Level stdout_level;
    bool coloured;
  } cases[] = {
      {nullptr, nullptr, Level::Debug, false}, {"warn", "1", Level::Warn, true},
      {"trace", "0", Level::Trace, false},     {"INFO", "true", Level::Debug, false},
      {"error", "yes", Level::Error, false},   {"info", " 1", Level::Info, false},
  };
  for (const auto& c : cases) {
    c.level ? ::setenv("ORUPA_LOG", c.level, 1) : ::unsetenv("ORUPA_LOG");
    c.interactive ? ::setenv("INTERACTIVE_LOGS", c.interactive, 1) : ::unsetenv("INTERACTIVE_LOGS");
    auto s = logging::settings_from_env();
    EXPECT_EQ(s.stdout_level, c.stdout_level) << (c.level ? c.level : "unset");
    EXPECT_EQ(s.interactive, c.coloured) << (c.interactive ? c.interactive : "unset");
  }
  ::unsetenv("ORUPA_LOG");
  ::unsetenv("INTERACTIVE_LOGS");
}

// The folders the log makes are the user's alone, the application's folder above it included.
TEST(LogFile, FoldersItMakesArePrivate) {
  test_support::TempDir tmp;
  const auto base = tmp.path() / "home";
  const mode_t saved = ::umask(022);
  auto error = logging::install({Level::Error, false}, base / "app.orupa" / "logs");
  ::umask(saved);
  ASSERT_FALSE(error.has_value()) << *error;
  for (const auto& dir : {base, base / "app.orupa", base / "app.orupa" / "logs"})
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all) << dir;
}

// Standard output keeps its own level; the file takes everything but trace.
TEST(LogFile, SinkFilters) {
  test_support::TempDir tmp;
  const auto base = tmp.path() / "home";
  auto dir = base / "app.orupa" / "logs"; // missing: created at install
  auto out_path = base.string() + ".stdout";

  std::fflush(stdout);
  int saved = ::dup(1);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ::dup2(out, 1);
  ::close(out);
  auto error = logging::install({Level::Warn, false}, dir);
  ORU_ERROR("oru-main", "e");
  ORU_WARN("oru-main", "w");
  ORU_INFO("oru-main", "i");
  ORU_DEBUG("oru-main", "d");
  ORU_TRACE("oru-main", "t");
  ASSERT_TRUE(logging::stdout_written(std::chrono::seconds(20)));
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_FALSE(error.has_value()) << *error;

  auto levels = [](const std::string& path) {
    std::ifstream in(path);
    std::string line, seen;
    while (std::getline(in, line))
      seen += line.substr(11, 5) + "|";
    return seen;
  };
  EXPECT_EQ(levels(out_path), "ERROR|WARN |");
  EXPECT_EQ(levels((dir / "orupa2-debug.log").string()), "ERROR|WARN |INFO |DEBUG|");
}

// A secret that starts before the message's cut and ends after it is masked before the cut, so
// no part of it reaches the line.
TEST(LogLine, SecretAcrossTheCutIsMasked) {
  struct Case {
    std::string before, secret, after;
  };
  const std::vector<Case> cases = {
      {"turn:alice:", "pw-across-the-cut", "@turn.example:3478"},
      {"turn:h?transport=udp&pass=", "pw-across-the-cut", " end"},
      {"\"credential\":\"", "pw-across-the-cut", "\""},
      {"orupa://login-token/", "tok-across-the-cut", " end"},
  };
  for (const auto& c : cases) {
    // The secret's first half lies before the cut, the rest after it.
    const std::size_t head = logging::kMaxMessageBytes - c.before.size() - c.secret.size() / 2;
    const std::string message =
        std::string(head - 1, 'x') + " " + c.before + c.secret + c.after + std::string(100, 'y');
    std::vector<std::string> captured;
    logging::set_capture(
        [&](const logging::Record&, const std::string& line) { captured.push_back(line); });
    ORU_DEBUG("oru-webview", "{}", message);
    logging::set_capture(nullptr);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find("[cut from"), std::string::npos);
    EXPECT_EQ(captured[0].find(c.secret.substr(0, 4)), std::string::npos) << c.before;
  }
}

namespace {

// The message part of the one line `log` writes, captured.
std::string logged(const std::function<void()>& log) {
  std::vector<std::string> captured;
  logging::set_capture(
      [&](const logging::Record&, const std::string& line) { captured.push_back(line); });
  log();
  logging::set_capture(nullptr);
  EXPECT_EQ(captured.size(), 1u);
  // Without colours the message begins after the first 52 characters.
  return captured.empty() ? std::string() : captured[0].substr(52);
}

std::string cut_note(std::size_t bytes) {
  return " [cut from " + std::to_string(bytes) + " bytes]";
}

} // namespace

// Of a long message only the head that can reach the line is redacted and escaped: the line is
// the same as for the head alone, and secrets past the head are not looked for (their bytes count
// in the note as they are). Up to the head's size nothing changes.
TEST(LogLine, OnlyTheHeadOfALongMessageIsLookedAt) {
  const std::size_t most = logging::kMaxMessageBytes, head = logging::kMaxMessageHead;
  const std::string secret = "password=" + std::string(5000, 'p') + " ";
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a secret within the head is masked and counted so", secret + std::string(head, 'x'),
       "password=*** " + std::string(most - 13, 'x') + cut_note(head + secret.size() - 4997)},
      {"the head's size, a secret in it", secret + std::string(head - secret.size(), 'x'),
       "password=*** " + std::string(most - 13, 'x') + cut_note(head - 4997)},
      {"a secret past the head is not looked for", std::string(head, 'x') + " " + secret,
       std::string(most, 'x') + cut_note(head + 1 + secret.size())},
      {"a hundred megabytes", std::string(100 << 20, 'x'),
       std::string(most, 'x') + cut_note(100 << 20)},
      // The head never ends inside a character: its lead byte goes too.
      {"a letter across the head's end",
       "password=" + std::string(head - 10, 'p') + "\xc3\xa9" + std::string(10, 'x'),
       "password=***" + cut_note(12 + 12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logged([&] { ORU_DEBUG("oru-webview", "{}", c.message); }), c.expected) << c.name;
  }
}

// A secret that the head's end cuts short is masked as far as it goes, even where the secrets
// before it shrank the head enough for its end to reach the line.
TEST(LogLine, SecretAcrossTheHeadsEndIsMasked) {
  struct Case {
    std::string before, secret, after;
  };
  const std::vector<Case> cases = {
      {"turn:", "alice:pw-across-the-end", "@turn.example:3478"},
      {"turn:", "al@ice:pw-across-the-end", "@turn.example:3478"},
      {"stun:h?transport=udp&", "pass=pw-across-the-end", " end"},
      {"\"credential\":\"", "pw-across-the-end", "\""},
      {"orupa://login-token/", "tok-across-the-end", " end"},
      {"a=ice-pwd:", "pwdacrosstheend", "\\r\\n"},
  };
  const std::string shrinks = "password=" + std::string(1000, 'p') + " ";
  for (const auto& c : cases) {
    std::string message;
    while (message.size() < 20000)
      message += shrinks; // masked to 13 bytes each: the head shrinks under the cut
    // The head's end falls in the middle of the secret.
    const std::size_t head = logging::kMaxMessageHead;
    message += std::string(head - message.size() - 1 - c.before.size() - c.secret.size() / 2, 'x');
    message += " " + c.before + c.secret + c.after + std::string(100, 'y');
    const std::string line = logged([&] { ORU_DEBUG("oru-webview", "{}", message); });
    EXPECT_NE(line.find(" [cut from "), std::string::npos) << c.before;
    EXPECT_NE(line.find(c.before.substr(0, 5)), std::string::npos) << "the head's end shows";
    for (const std::string part : {"alice", "ice:", "pw-", "tok-", "pwdacross"})
      EXPECT_EQ(line.find(part), std::string::npos) << c.before << c.secret << ": " << part;
  }
}

// A page's console message goes through the same redaction as the program's own lines: no sink
// and no capture sees a sign-in token, a TURN credential or an SDP secret.
TEST(LogFile, SecretsNeverReachASink) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "logs";
  ASSERT_FALSE(logging::install({Level::Error, false}, dir).has_value());
  std::vector<std::string> captured;
  logging::set_capture(
      [&](const logging::Record&, const std::string& line) { captured.push_back(line); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"go ORUPA://LOGIN-TOKEN/tok1 now", "go ORUPA://LOGIN-TOKEN/[redacted] now"},
      {"orupa://login-token%2Ftok2", "orupa://login-token%2F[redacted]"},
      {R"({"urls":["turn:h"],"username":"alice3","credential":"pw4"})",
       R"({"urls":["turn:h"],"username":"***","credential":"***"})"},
      {"answer a=ice-ufrag:ufr5\na=ice-pwd:pwd6", "answer a=ice-ufrag:***\\na=ice-pwd:***"},
  };
  for (const auto& [message, _] : cases)
    ORU_DEBUG("oru-webview", "main https://x/app.js:1: {}", message);
  logging::set_capture(nullptr);

  std::ifstream in(dir / "orupa2-debug.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), cases.size());
  ASSERT_EQ(captured.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("main https://x/app.js:1: " + cases[i].second)) << lines[i];
    EXPECT_EQ(captured[i], lines[i]);
  }
}

// A line that cannot be written costs that line only: the log call returns, standard output gone
// (closed, or its reader went away) is quiet, and the file still gets the line.
TEST(LogFile, LostStandardOutputNeverFailsTheCaller) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "logs";
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_FALSE(logging::install({Level::Info, false}, dir).has_value());
  for (const char* lost : {"reader gone", "closed"}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (std::string_view(lost) == "closed") ::close(1);
    EXPECT_NO_THROW(ORU_WARN("oru-main", "stdout {}", lost));
    EXPECT_TRUE(logging::stdout_written(std::chrono::seconds(20))) << lost;
  }
  ::dup2(saved, 1);
  ::close(saved);
  std::signal(SIGPIPE, old_pipe);
  std::ifstream in(dir / "orupa2-debug.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("stdout reader gone"), std::string::npos);
  EXPECT_NE(all.find("stdout closed"), std::string::npos);
}

namespace {

// Standard output's two ends for a test: what the program writes to and what a reader reads.
struct StdoutKind {
  const char* name;
  bool (*make)(int& write_end, int& read_end);
};

bool make_pipe(int& w, int& r) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = p[0];
  w = p[1];
  return true;
}
bool make_socket(int& w, int& r) {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return false;
  r = p[0];
  w = p[1];
  return true;
}
// A terminal whose output nobody reads, as a terminal held by Ctrl+S.
bool make_terminal(int& w, int& r) {
  termios raw{};
  ::cfmakeraw(&raw);
  return ::openpty(&r, &w, nullptr, &raw, nullptr) == 0;
}

// Reads everything `fd` gives until `until` has come, for at most `bound`.
std::string read_until(int fd, const std::string& until, std::chrono::milliseconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

} // namespace

// Standard output that stops taking lines (a pipe or a socket nobody reads, a terminal held)
// never holds a caller: every log call returns, the file has every line, fd 1 keeps its mode,
// and once standard output is read again it gets whole lines, in order, and a count of those
// it lost that adds up.
TEST(LogFile, StandardOutputThatStopsTakingLinesHoldsNobody) {
  const StdoutKind kinds[] = {
      {"pipe", make_pipe}, {"socket", make_socket}, {"terminal", make_terminal}};
  // Longer than PIPE_BUF, and more than standard output and the queue hold together.
  const std::string body(6000, 'x');
  const int lines = static_cast<int>(3 * logging::kMaxQueuedStdoutBytes / body.size());
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = ::dup(1);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    test_support::TempDir tmp;
    int w = -1, r = -1;
    ASSERT_TRUE(kind.make(w, r));
    ASSERT_FALSE(logging::install({Level::Info, false}, tmp.path()).has_value());
    // Nothing may report while fd 1 is the stalled one: a report would stall too.
    ::dup2(w, 1);
    ::close(w);
    const int mode = ::fcntl(1, F_GETFL);
    std::atomic<bool> done{false};
    std::thread logger([&] {
      for (int i = 0; i < lines; ++i)
        ORU_INFO("oru-main", "line {} {}", i, body);
      done = true;
    });
    const bool returned =
        test_support::eventually([&] { return done.load(); }, std::chrono::seconds(20));
    if (!returned) read_until(r, "\x01never", std::chrono::seconds(20)); // let it finish
    logger.join();
    const int mode_after = ::fcntl(1, F_GETFL);
    ORU_INFO("oru-main", "after the stall");
    const std::string out = read_until(r, "after the stall\n", std::chrono::seconds(20));
    ::dup2(saved, 1);
    ::close(r);
    EXPECT_TRUE(returned) << "a log call waited for standard output";
    EXPECT_EQ(mode_after, mode);

    std::ifstream in(tmp.path() / "orupa2-debug.log");
    int in_file = 0;
    for (std::string line; std::getline(in, line);)
      in_file += line.find(body) != std::string::npos;
    EXPECT_EQ(in_file, lines);

    int seen = 0, next = 0;
    long lost = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a line was cut: " << out.substr(at, 80);
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      ASSERT_TRUE(line.size() > 52 && line[0] == '[' && line.substr(50, 2) == "] ") << line;
      const std::string message = line.substr(52);
      if (int i = 0; std::sscanf(message.c_str(), "line %d ", &i) == 1) {
        EXPECT_EQ(message, "line " + std::to_string(i) + " " + body);
        EXPECT_GE(i, next) << "out of order";
        next = i + 1;
        ++seen;
      } else if (long n = 0;
                 std::sscanf(message.c_str(), "standard output did not take %ld line", &n) == 1) {
        EXPECT_NE(line.find("[WARN ]"), std::string::npos) << line;
        lost += n;
      } else {
        EXPECT_EQ(message, "after the stall");
      }
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(seen + lost, lines);
    EXPECT_TRUE(out.ends_with("after the stall\n")) << out.substr(out.size() - 200);
  }
  ::close(saved);
  std::signal(SIGPIPE, old_pipe);
}
