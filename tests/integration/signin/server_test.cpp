// The loopback sign-in server over real sockets, on 127.0.0.1 and on [::1].
#include "core/fd.hpp"
#include "signin/server.hpp"
#include "support/log_capture.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace signin {
namespace {

constexpr const char* kWebOrigin = "https://app.example";

struct Reply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
};

core::UniqueFd connect_to(const std::string& address, int port) {
  bool v6 = address.find(':') != std::string::npos;
  core::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0}; // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) fd.reset();
  return fd;
}

// Sends the bytes as written and reads the reply until the server closes.
Reply exchange(const std::string& address, int port, const std::string& request) {
  Reply r;
  auto fd = connect_to(address, port);
  if (!fd) return r;
  (void)core::write_all(fd.get(), request); // a server that refuses early may close first
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end + 2); // every header line with its CR LF
  r.body = raw.substr(end + 4);
  return r;
}

std::string get(const std::string& target, const std::string& host, const std::string& extra = "",
                const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

bool has_ipv6_loopback() {
  core::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

class LoginServerTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    if (GetParam() == "::1" && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    start({});
  }

  void start(ServerOptions options) {
    server_.reset();
    options.port = 0;
    options.addresses = {GetParam()};
    options.web_origins = {kWebOrigin};
    server_ = std::make_unique<LoginServer>(options, [this](const LoginTokenPayload& p) {
      std::lock_guard lock(mutex_);
      tokens_.push_back(p.login_token);
      return core::Status{};
    });
    ASSERT_TRUE(server_->start().ok());
    port_ = server_->endpoints().at(0).port;
    host_ = (GetParam() == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }

  Reply send(const std::string& request) { return exchange(GetParam(), port_, request); }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

  test_support::LogCapture log_;
  std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::unique_ptr<LoginServer> server_;
  int port_ = 0;
  std::string host_;
};

TEST_P(LoginServerTest, AnswersEveryPathForm) {
  const std::string secret = "SECRETtok";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> token;
  };
  const std::string html = std::string(kInternalErrorBody);
  const Case cases[] = {
      {"GET", "/oru-velmo/login-token/" + secret, 200, "ok", secret},
      {"POST", "/oru-velmo/login-token/" + secret, 200, "ok", secret},
      {"PUT", "/oru-velmo/login-token/" + secret, 200, "ok", secret},
      {"GET", "/oru-velmo/login-token/", 200, "ok", ""},
      {"GET", "/oru-velmo/login-token/" + secret + "/more/parts", 200, "ok", secret},
      {"GET", "/oru-velmo/login-token/" + secret + "%2Fcut", 200, "ok", secret},
      {"GET", "/oru-velmo/login-token/" + secret + "%20%41%c3%a9", 200, "ok",
       secret + " A\xC3\xA9"},
      {"GET", "/oru-velmo/login-token/" + secret + "%zz%4", 200, "ok", secret + "%zz%4"},
      {"GET", "/oru-velmo/login-token/" + secret + "%u0041", 200, "ok", secret + "%u0041"},
      {"GET", "/oru-velmo/login-token/" + secret + "+x", 200, "ok", secret + "+x"},
      {"GET", "/oru-velmo/login-token/" + secret + "?q=1/2&t=x", 200, "ok", secret},
      {"GET", "/oru-velmo%2Flogin-token%2F" + secret, 200, "ok", secret},
      {"GET", "/oru-velmo/login-token", 500, html, std::nullopt},
      {"GET", "/oru-velmo/login-token?/" + secret, 500, html, std::nullopt},
      {"GET", "/oru-velmo/", 500, html, std::nullopt},
      {"GET", "/oru-velmo/logout/" + secret, 404, "invalid command", std::nullopt},
      {"GET", "/oru-velmo//" + secret, 404, "invalid command", std::nullopt},
      {"GET", "/other/login-token/" + secret, 404, "invalid url", std::nullopt},
      {"GET", "/ORU-VELMO/login-token/" + secret, 404, "invalid url", std::nullopt},
      {"GET", "/oru-velmo", 404, "invalid url", std::nullopt},
      {"GET", "/oru-velmo/login-token/" + secret + "%00", 403, "invalid token", std::nullopt},
      {"GET", "/oru-velmo/login-token/" + secret + "%FF", 403, "invalid token", std::nullopt},
      {"GET", "/oru-velmo/login-token/" + secret + "%C2%85", 403, "invalid token", std::nullopt},
      {"GET", "/oru-velmo/login-token/" + std::string(4096, 'a'), 200, "ok",
       std::string(4096, 'a')},
      {"GET", "/oru-velmo/login-token/" + secret + std::string(4096, 'a'), 403, "invalid token",
       std::nullopt},
  };
  for (const auto& c : cases) {
    tokens_.clear();
    Reply r = send(get(c.target, host_, "", c.method));
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    std::string type = c.status == 500 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    EXPECT_NE(r.head.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << r.head;
    EXPECT_EQ(tokens(), c.token ? std::vector<std::string>{*c.token} : std::vector<std::string>{});
  }
  EXPECT_FALSE(log_.any_contains(secret));
  EXPECT_EQ(log_.count("invalid command \"logout\" with arg0 of 9 bytes"), 1u);
}

TEST_P(LoginServerTest, RefusesForgedRequests) {
  const std::string target = "/oru-velmo/login-token/SECRETtok";
  const std::string port = std::to_string(port_);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {get(target, "evil.example:" + port), 403, "forbidden host"},
      {get(target, "localhost:" + std::to_string(port_ + 1)), 403, "forbidden host"},
      {get(target, "localhost"), 403, "forbidden host"},
      {"GET " + target + " HTTP/1.0\r\n\r\n", 403, "forbidden host"},
      {get(target, "localhost:" + port, "Origin: https://evil.example\r\n"), 403,
       "forbidden origin"},
      {get(target, "localhost:" + port, "Origin: null\r\n"), 403, "forbidden origin"},
      {get(target, "localhost:" + port, std::string("Origin: ") + kWebOrigin + "\r\n"), 200, "ok"},
      {get(target, "LOCALHOST:" + port), 200, "ok"},
      {get(target, host_), 200, "ok"},
  };
  for (const auto& c : cases) {
    tokens_.clear();
    Reply r = send(c.request);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos);
    EXPECT_EQ(tokens().size(), c.status == 200 ? 1u : 0u);
  }
  EXPECT_FALSE(log_.any_contains("SECRETtok"));
}

TEST_P(LoginServerTest, ServesOthersWhileClientsSendNothing) {
  // Fewer silent clients than workers: the rest are served at once.
  std::vector<core::UniqueFd> silent;
  for (int i = 0; i < 3; ++i)
    silent.push_back(connect_to(GetParam(), port_));
  core::UniqueFd partial = connect_to(GetParam(), port_);
  ASSERT_TRUE(core::write_all(partial.get(), "GET /oru-velmo/login-token/x HTTP/1.1\r\n").ok());
  for (int i = 0; i < 3; ++i) {
    Reply r = send(get("/oru-velmo/login-token/t" + std::to_string(i), host_));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(tokens().size(), 3u);
}

TEST_P(LoginServerTest, DropsSilentClientsAfterTheReadTimeout) {
  ServerOptions options;
  options.workers = 2;
  options.read_timeout = std::chrono::milliseconds(200);
  start(options);
  // Every worker held by a silent client: the next request is served once they time out.
  std::vector<core::UniqueFd> silent;
  for (int i = 0; i < 4; ++i)
    silent.push_back(connect_to(GetParam(), port_));
  Reply r = send(get("/oru-velmo/login-token/late", host_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{"late"});
}

TEST_P(LoginServerTest, RefusesAHugePathAndGoesOn) {
  Reply huge = send(get("/oru-velmo/login-token/" + std::string(1 << 20, 'a'), host_));
  // Refused, or cut off while still being sent; never taken.
  if (huge.status != 0) {
    EXPECT_GE(huge.status, 400);
  }
  EXPECT_TRUE(tokens().empty());
  Reply next = send(get("/oru-velmo/login-token/next", host_));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{"next"});
}

INSTANTIATE_TEST_SUITE_P(Loopback, LoginServerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "v6" : "v4"; });

TEST(LoginServer, FailsToStartWhenNothingCanBeBound) {
  ServerOptions options;
  options.port = 0;
  options.addresses = {"192.0.2.1"}; // not an address of this machine
  LoginServer server(options, [](const LoginTokenPayload&) { return core::Status{}; });
  auto s = server.start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Failed to start server: 192.0.2.1 port 0: ", 0), 0u) << s.error();
}

// Runs only in a network namespace of its own (see CMakeLists.txt): the port is fixed there.
TEST(ProductionPort, ListensOnLoopbackAndASecondServerCannotShareThePort) {
  const char* own = std::getenv("ORU_SIGNIN_OWN_NETNS");
  if (!own || std::string(own) != "1") GTEST_SKIP() << "needs its own network namespace";
  auto emit = [](const LoginTokenPayload&) { return core::Status{}; };
  LoginServer first(ServerOptions{}, emit);
  ASSERT_TRUE(first.start().ok());
  std::vector<std::string> addresses;
  for (const auto& e : first.endpoints()) {
    EXPECT_EQ(e.port, kLoginPort);
    addresses.push_back(e.address);
  }
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0], "127.0.0.1");
  for (const auto& a : addresses) {
    Reply r = exchange(a, kLoginPort, get("/oru-velmo/login-token/x", "localhost:45362"));
    EXPECT_EQ(r.status, 200) << a;
  }
  LoginServer second(ServerOptions{}, emit);
  auto s = second.start();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Address already in use"), std::string::npos) << s.error();
}

} // namespace
} // namespace signin
