// The HTTP client against loopback servers that answer whatever each case needs.
#include "core/fd.hpp"
#include "core/http_status.hpp"
#include "net/curl_api.hpp"
#include "net/http.hpp"
#include "support/log_capture.hpp"
#include "support/program_sandbox.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RawServer;

// Ends a request that nothing else has ended by then: a fault under test fails rather than hangs.
constexpr auto kFailSafe = 30s;
net::Cancelled give_up_after(std::chrono::milliseconds bound) {
  return [deadline = std::chrono::steady_clock::now() + bound] {
    return std::chrono::steady_clock::now() > deadline;
  };
}

// An answer's head and then `body`, closing the connection after it.
std::string answer(const std::string& body, bool announce_length = true) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
         (announce_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
         "Connection: close\r\n\r\n" + body;
}

// The first requests of the process, from many threads at once: libcurl is set up once, whichever
// comes first (this test runs first).
TEST(HttpClient, RequestsFromManyThreadsAtOnce) {
  RawServer server(answer("same"));
  std::vector<std::future<std::optional<std::string>>> bodies;
  for (int i = 0; i < 8; ++i)
    bodies.push_back(std::async(std::launch::async, [&] {
      auto got = net::fetch({.url = server.base() + "/x", .allow_http = true}, {});
      return got ? std::optional(got->body) : std::nullopt;
    }));
  for (auto& body : bodies)
    EXPECT_EQ(body.get(), "same");
}

// Whatever the server says, the reason is the status's standard phrase, and a redirect is an
// answer unless the request follows it.
// The library is opened at run time: one that is missing or is not libcurl is a clear error.
TEST(HttpClient, TheLibraryIsFoundOrItsAbsenceSaid) {
  struct Row {
    const char* soname;
    const char* error; // empty: opened
  } rows[] = {
      {"libcurl.so.4", ""},
      {"libcurl-absent.so.4", "the HTTP library cannot be loaded: libcurl-absent.so.4"},
      {"libz.so.1", "the HTTP library cannot be loaded: libz.so.1 lacks an entry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    auto opened = net::open_curl(row.soname);
    if (*row.error == '\0') {
      EXPECT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().rfind(row.error, 0), 0u) << opened.error();
    }
  }
}

// A library that cannot be had is said once, at error, with the package that ships it, however
// often it is asked for; every request then fails to start, as a network that never answers would
// not say.
TEST(HttpClient, AMissingLibraryIsLoggedOnceWithItsPackage) {
  struct Row {
    const char* soname;
    const char* error;
  } rows[] = {
      {"libcurl-absent.so.4", "the HTTP library cannot be loaded: libcurl-absent.so.4"},
      {"libz.so.1", "the HTTP library cannot be loaded: libz.so.1 lacks an entry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    test_support::LogCapture logs;
    net::CurlLoader loader({.soname = row.soname, .package = "libcurl4"});
    for (int i = 0; i < 3; ++i) {
      auto got = loader.get();
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().rfind(row.error, 0), 0u) << got.error();
    }
    const auto said = logs.starting(row.error);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, logging::Level::Error);
    EXPECT_NE(
        said[0].message.find(std::string("; ") + row.soname + " comes with the package libcurl4"),
        std::string::npos)
        << said[0].message;
  }
}

// The package the log names is the one that ships the file the program opens.
TEST(HttpClient, TheLibrarysPackageShipsIt) {
  const std::string command = std::string("dpkg-query -S '*/") + net::kCurl.soname + "'";
  const std::string owners = test_support::run_output(command);
  EXPECT_NE(owners.find(std::string(net::kCurl.package) + ":"), std::string::npos) << owners;
}

TEST(HttpClient, StatusAndReasonComeFromTheStatusCode) {
  struct Case {
    const char* name;
    std::string raw;
    long status;
    std::string reason;
    std::string text; // status_text
    std::string body;
  };
  const Case cases[] = {
      {"ok", answer("hi"), 200, "OK", "200 OK", "hi"},
      {"no phrase", "HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 404,
       "Not Found", "404 Not Found", ""},
      {"a phrase that is not UTF-8",
       "HTTP/1.1 500 Bad \xff\xfe reason\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 500,
       "Internal Server Error", "500 Internal Server Error", ""},
      {"a wrong phrase", "HTTP/1.1 429 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 429,
       "Too Many Requests", "429 Too Many Requests", ""},
      {"a status without a standard phrase",
       "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 599, "", "599",
       ""},
      {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, "No Content",
       "204 No Content", ""},
      {"a redirect not followed",
       "HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "Found",
       "302 Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.raw);
    auto got = net::fetch({.url = server.base() + "/x", .allow_http = true}, {});
    ASSERT_TRUE(got) << got.failure().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(core::status_text(got->status), c.text);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(HttpClient, RedirectsAreFollowedUpToTheBound) {
  struct Case {
    const char* name;
    int redirects; // the server's, before it answers 200 (-1: for ever)
    long max_redirects;
    std::optional<long> status; // none: a failure
    std::size_t requests;
  };
  const Case cases[] = {
      {"one, followed", 1, 5, 200, 2},
      {"one, not followed", 1, 0, 302, 1},
      {"five, the bound", 5, 5, 200, 6},
      {"for ever", -1, 5, std::nullopt, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    RawServer server([&](int fd) {
      const bool redirect = c.redirects < 0 || served++ < c.redirects;
      (void)core::write_all(fd, redirect ? "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-"
                                           "Length: 0\r\nConnection: close\r\n\r\n"
                                         : answer("end"));
    });
    auto got = net::fetch(
        {.url = server.base() + "/x", .allow_http = true, .max_redirects = c.max_redirects}, {});
    if (c.status) {
      ASSERT_TRUE(got) << got.failure().text;
      EXPECT_EQ(got->status, *c.status);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.failure().fault, net::Fault::Transfer);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// What leaves is what the request says: method, headers (one dropped by "Name:"), body, the basic
// authentication and the user agent; plain http is refused before any connection unless allowed.
TEST(HttpClient, TheRequestIsSentAsGiven) {
  struct Case {
    const char* name;
    net::Request request; // its url is the path below the server
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string body;
  };
  const Case cases[] = {
      {"a GET",
       {.url = "/check?a=1",
        .headers = {"Accept: application/json"},
        .user_agent = "velmo-updater"},
       {"GET /check?a=1 HTTP/1.1\r\n", "\r\nAccept: application/json\r\n",
        "\r\nUser-Agent: velmo-updater\r\n"},
       {"Authorization:", "Content-Length:"},
       ""},
      {"a POST with basic authentication",
       {.method = net::Method::Post,
        .url = "/v1/track",
        .headers = {"Content-Type: application/json", "Expect:"},
        .body = R"({"type":"track"})",
        .basic_user = "key"},
       {"POST /v1/track HTTP/1.1\r\n", "\r\nContent-Type: application/json\r\n",
        "\r\nAuthorization: Basic a2V5Og==\r\n", "\r\nContent-Length: 16\r\n"},
       {"User-Agent:", "Expect:"},
       R"({"type":"track"})"},
      {"a POST of a body large enough for libcurl's 100-continue, which Expect: drops",
       {.method = net::Method::Post,
        .url = "/big",
        .headers = {"Expect:"},
        .body = std::string(2 << 20, 'b')},
       {"POST /big HTTP/1.1\r\n", "\r\nContent-Length: 2097152\r\n"},
       {"Expect:"},
       std::string(2 << 20, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(answer("{}"));
    auto request = c.request;
    request.url = server.base() + request.url;
    request.allow_http = true;
    auto got = net::fetch(request, {});
    ASSERT_TRUE(got) << got.failure().text;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    const auto head_end = sent.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const auto head = sent.substr(0, head_end + 2);
    for (const auto& line : c.present)
      EXPECT_NE(head.find(line), std::string::npos) << line << " in\n" << head;
    for (const auto& name : c.absent)
      EXPECT_EQ(head.find("\r\n" + name), std::string::npos) << name << " in\n" << head;
    EXPECT_TRUE(sent.substr(head_end + 4) == c.body) << "body of " << sent.size() - head_end - 4;
  }
  {
    SCOPED_TRACE("plain http, not allowed");
    RawServer server(answer("{}"));
    auto got = net::fetch({.url = server.base() + "/x"}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().fault, net::Fault::Url);
    EXPECT_EQ(got.failure().text, "refusing a URL that is not https: " + server.base() + "/x");
    EXPECT_TRUE(server.requests().empty());
  }
}

// A kept body, in memory or in a file, is refused past the cap whether the server announces its
// length or only sends the bytes; a discarded body is never refused, as nothing of it is held.
TEST(HttpClient, ABodyPastTheCapIsRefused) {
  constexpr std::size_t kCap = 1000;
  struct Case {
    const char* name;
    std::string raw;
    net::Body mode;
    bool to_file;
    std::optional<std::size_t> kept; // the body's size when accepted; none: refused
  };
  const std::string over(kCap + 1, 'o'), at(kCap, 'a');
  const Case cases[] = {
      {"announced past the cap", answer(over), net::Body::Keep, false, std::nullopt},
      {"counted past the cap", answer(over, false), net::Body::Keep, false, std::nullopt},
      {"counted, at the cap", answer(at, false), net::Body::Keep, false, kCap},
      {"to a file, announced past the cap", answer(over), net::Body::Keep, true, std::nullopt},
      {"to a file, counted past the cap", answer(over, false), net::Body::Keep, true, std::nullopt},
      {"to a file, at the cap", answer(at), net::Body::Keep, true, kCap},
      {"discarded", answer(std::string(50 * kCap, 'd'), false), net::Body::Discard, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.raw);
    test_support::TempDir dir;
    const auto file = dir.path() / "download";
    const net::Request request{
        .url = server.base() + "/x", .allow_http = true, .body_mode = c.mode};
    const net::Limits limits{.max_body_bytes = kCap};
    auto got = c.to_file ? net::fetch_to_file(request, limits, file) : net::fetch(request, limits);
    if (!c.kept) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.failure().fault, net::Fault::TooLarge);
      EXPECT_EQ(got.failure().text, "the answer is larger than 1000 bytes");
      if (c.to_file) {
        EXPECT_LE(std::filesystem::file_size(file), kCap);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.failure().text;
    EXPECT_EQ(got->status, 200);
    if (c.to_file) {
      EXPECT_EQ(got->body, "");
      EXPECT_EQ(test_support::read_bytes(file), at);
    } else {
      EXPECT_EQ(got->body.size(), *c.kept);
    }
  }
}

// A download never goes through a link or over a file that is there already.
TEST(HttpClient, ADownloadMakesANewFile) {
  RawServer server(answer("package"));
  test_support::TempDir dir;
  test_support::write_bytes(dir.path() / "there", "kept");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  for (const char* name : {"there", "link"}) {
    SCOPED_TRACE(name);
    auto got = net::fetch_to_file({.url = server.base() + "/x", .allow_http = true}, {},
                                  dir.path() / name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().fault, net::Fault::Write);
    EXPECT_EQ(got.failure().text.rfind("creating " + (dir.path() / name).string() + ": ", 0), 0u)
        << got.failure().text;
  }
  EXPECT_EQ(test_support::read_bytes(dir.path() / "there"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(server.requests().empty());
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// client's connect waits until its own deadline.
class FullListener {
public:
  FullListener() {
    fd_ = test_support::listen_on_loopback(0, port_);
    // A backlog of 0 holds one connection never accepted.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

// Each deadline ends a request on its own: the connect deadline a connection never made, the
// total one a trickle that the low-speed bound lets through, the low-speed bound a stall.
TEST(HttpClient, EachDeadlineEndsTheRequest) {
  FullListener full;
  RawServer trickle([](int c) {
    (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 600; ++i) {
      if (!core::write_all(c, "x")) return; // the client is gone
      std::this_thread::sleep_for(100ms);   // paces the server: 10 bytes a second
    }
  });
  RawServer stall([](int c) {
    (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome");
    RawServer::wait_closed(c);
  });
  struct Case {
    const char* name;
    std::string base;
    net::Limits limits;
    net::Deadline deadline; // the one named as having ended it
  };
  const Case cases[] = {
      {"connect", full.base(), {.connect_timeout = 300ms}, net::Deadline::Connect},
      {"connect, before a later total",
       full.base(),
       {.connect_timeout = 300ms, .total_timeout = 60s},
       net::Deadline::Connect},
      {"total",
       trickle.base(),
       {.total_timeout = 500ms, .low_speed_time = 2s, .low_speed_bytes = 1},
       net::Deadline::Total},
      {"total, on a connection never made",
       full.base(),
       {.connect_timeout = 60s, .total_timeout = 300ms},
       net::Deadline::Total},
      {"low speed",
       stall.base(),
       {.low_speed_time = 1s, .low_speed_bytes = 1},
       net::Deadline::LowSpeed},
      {"low speed, before a later total",
       stall.base(),
       {.total_timeout = 60s, .low_speed_time = 1s, .low_speed_bytes = 1},
       net::Deadline::LowSpeed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        net::fetch({.url = c.base + "/x", .allow_http = true}, c.limits, give_up_after(kFailSafe));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().fault, net::Fault::TimedOut);
    EXPECT_EQ(got.failure().text, "Timeout was reached");
    EXPECT_EQ(got.failure().deadline, c.deadline);
  }
}

// Cancellation ends a request under way, long before its deadline: before the answer, in the
// middle of a body and of a download.
TEST(HttpClient, CancellationEndsATransferUnderWay) {
  struct Case {
    const char* name;
    bool head; // the server sends a head and part of the body before it stalls
    bool to_file;
  };
  const Case cases[] = {
      {"waiting for the answer", false, false},
      {"in the body", true, false},
      {"in a download", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> sent{false};
    RawServer server([&](int fd) {
      if (c.head)
        (void)core::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" +
                                      std::string(64 << 10, 'p'));
      sent = true;
      RawServer::wait_closed(fd);
    });
    test_support::TempDir dir;
    const net::Request request{.url = server.base() + "/x", .allow_http = true};
    const net::Limits limits{.total_timeout = kFailSafe, .max_body_bytes = 2 << 20};
    const net::Cancelled cancelled = [&] { return sent.load(); };
    auto got = c.to_file ? net::fetch_to_file(request, limits, dir.path() / "d", cancelled)
                         : net::fetch(request, limits, cancelled);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().fault, net::Fault::Cancelled);
  }
}

// The head alone is the answer: the body and a server that stalls after the head are not waited
// for, and an interim head is passed over for the final one.
TEST(HttpClient, HeadOnlyEndsWithTheFinalHead) {
  struct Case {
    const char* name;
    std::string head;
    long status;
  };
  const Case cases[] = {
      {"a head, then a stall", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\nx",
       503},
      {"an interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd) {
      (void)core::write_all(fd, c.head);
      RawServer::wait_closed(fd);
    });
    auto got = net::fetch(
        {.url = server.base() + "/x", .allow_http = true, .body_mode = net::Body::HeadOnly},
        {.total_timeout = kFailSafe});
    ASSERT_TRUE(got) << got.failure().text;
    EXPECT_EQ(got->status, c.status);
  }
}

} // namespace
