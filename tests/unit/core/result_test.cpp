/*
 * Checks the result type, the descriptor helpers and the quoting of text by what a caller sees.
 * Three small helpers pass errors up through the try macros, and a table then compares the value
 * or the error text that comes out. The descriptor tests write to real sockets and pipes, because
 * the outcomes of interest come from the kernel: a closed peer, a full pipe and a pipe with room.
 * The errno tests set errno themselves before each call, so a changed value shows.
 */
#include "core/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

core::Result<int> parse_digit(const std::string& s) {
  // The length is tested first, so text of several characters is refused whole: "10" gives "not a
  // digit: 10", not the digit 1.
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return core::err("not a digit: " + s);
  return s[0] - '0';
}

// The second text is parsed only after the first succeeded, so "x" with "y" reports x alone.
core::Result<int> sum_of_two(const std::string& a, const std::string& b) {
  ORU_TRY_ASSIGN(int x, parse_digit(a));
  ORU_TRY_ASSIGN(int y, parse_digit(b));
  return x + y;
}

core::Status check_both(const std::string& a, const std::string& b) {
  ORU_TRY(parse_digit(a));
  // The prefix goes onto an error of the second text only: "3" with "yy" gives "second: not a
  // digit: yy", while a bad first text keeps its plain message.
  ORU_TRY_PREFIX("second: ", parse_digit(b));
  return {};
}

TEST(Result, PropagationReturnsTheFirstErrorAndOtherwiseTheValue) {
  struct Case {
    std::string a, b;
    std::string sum_error; // empty: the sum is ok
    int sum;
    std::string check_error;
  } cases[] = {
      {"3", "4", "", 7, ""},
      {"x", "4", "not a digit: x", 0, "not a digit: x"},
      {"3", "yy", "not a digit: yy", 0, "second: not a digit: yy"},
      {"x", "y", "not a digit: x", 0, "not a digit: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "," + c.b);
    auto sum = sum_of_two(c.a, c.b);
    // A fatal check, since the branch below reads the value or the error according to the same
    // state.
    ASSERT_EQ(sum.ok(), c.sum_error.empty());
    if (sum) {
      EXPECT_EQ(*sum, c.sum);
    } else {
      EXPECT_EQ(sum.error(), c.sum_error);
    }
    auto check = check_both(c.a, c.b);
    ASSERT_EQ(check.ok(), c.check_error.empty());
    if (!check) {
      EXPECT_EQ(check.error(), c.check_error);
    }
  }
}

TEST(Result, AndThenAndTransformChainOnValuesOnly) {
  auto twice = [](int v) { return v * 2; };
  EXPECT_EQ(*parse_digit("4").transform(twice), 8);
  EXPECT_EQ(parse_digit("q").transform(twice).error(), "not a digit: q");
  auto next = [](int v) { return parse_digit(std::to_string(v + 1)); };
  EXPECT_EQ(*parse_digit("4").and_then(next), 5);
  EXPECT_EQ(parse_digit("9").and_then(next).error(), "not a digit: 10");
  // A move-only value goes through without a copy.
  core::Result<std::unique_ptr<int>> boxed = std::make_unique<int>(3);
  // The move is required: a unique_ptr cannot be copied, so the chain has to take it out of the
  // result.
  auto unboxed = std::move(boxed).transform([](std::unique_ptr<int> p) { return *p; });
  EXPECT_EQ(*unboxed, 3);
}

TEST(Fd, WriteAllReportsAFullOrClosedPeerInsteadOfHangingOrDying) {
  // A socket whose reader is gone: an error, and no SIGPIPE ends the test.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  core::UniqueFd writer(sv[0]);
  ::close(sv[1]);
  auto closed = core::write_all(writer.get(), "hello");
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().find("pipe"), std::string::npos) << closed.error();

  // A non-blocking pipe nobody reads: fills, then says so.
  int p[2];
  // The read end stays open in its owner, so the write meets a full pipe and not a closed one.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  core::UniqueFd in(p[0]), out(p[1]);
  // 1 MiB is well above the 64 KiB a Linux pipe holds by default.
  std::string big(1 << 20, 'x');
  auto full = core::write_all(out.get(), big);
  EXPECT_FALSE(full.ok());

  // A regular pipe with room: every byte arrives.
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  core::UniqueFd qin(q[0]), qout(q[1]);
  ASSERT_TRUE(core::write_all(qout.get(), "abc").ok());
  // One byte more than the three sent, all zero, so the text read is terminated for the string
  // comparison.
  char buf[4] = {};
  EXPECT_EQ(::read(qin.get(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(Fd, ErrnoMessageGivesStrerrorsTextAndLeavesErrnoAlone) {
  // Callers compare these texts with what strerror gives, so they must match it exactly.
  for (int known :
       {0, EPERM, ENOENT, EINTR, EACCES, EEXIST, ENOTDIR, EPIPE, EAGAIN, ECONNREFUSED}) {
    SCOPED_TRACE(known);
    // A value that is not among the codes tried, so any errno left behind by the call differs from
    // it.
    errno = EBADF;
    EXPECT_EQ(core::errno_message(known), std::strerror(known));
    EXPECT_EQ(errno, EBADF);
  }
  struct Case {
    int err;
    std::string text;
  } unknown[] = {{123456, "Unknown error 123456"}, {-1, "Unknown error -1"}};
  for (const auto& c : unknown)
    EXPECT_EQ(core::errno_message(c.err), c.text);

  errno = ENOENT;
  EXPECT_EQ(core::errno_text("open x"), std::string("open x: ") + std::strerror(ENOENT));
  EXPECT_EQ(errno, ENOENT);
}

TEST(Text, DebugQuoteEscapesWhatWouldBreakALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\t\r\n\x1b\x7f", "\"\\t\\r\\n\\u{1b}\\u{7f}\""},
      {"m\xc3\xa4ki", "\"m\xc3\xa4ki\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::debug_quote(c.in), c.out);
}

} // namespace
