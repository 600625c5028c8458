// The loopback sign-in server over real sockets, on 127.0.0.1 and on [::1].
#include "core/fd.hpp"
#include "signin/server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/no_netlink.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace signin {
namespace {

constexpr const char* kWebOrigin = "https://app.example";

struct Reply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
};

// An IPv4 or IPv6 address and port, as the socket calls take it.
struct SocketAddress {
  SocketAddress(const std::string& address, int port) {
    const auto p = htons(static_cast<uint16_t>(port));
    if (address.find(':') != std::string::npos) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = p;
      ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(storage);
      a4.sin_family = AF_INET;
      a4.sin_port = p;
      ::inet_pton(AF_INET, address.c_str(), &a4.sin_addr);
      length = sizeof(sockaddr_in);
    }
  }
  bool v6() const { return storage.ss_family == AF_INET6; }
  int port() const {
    return ntohs(v6() ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                      : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }

  sockaddr_storage storage{};
  socklen_t length = 0;
};

core::UniqueFd connect_to(const std::string& address, int port) {
  SocketAddress a(address, port);
  core::UniqueFd fd(::socket(a.v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0}; // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd.get(), a.get(), a.length) != 0) fd.reset();
  return fd;
}

Reply parse_reply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end + 2); // every header line with its CR LF
  r.body = raw.substr(end + 4);
  return r;
}

// Sends the bytes as written and reads the reply until the server closes.
Reply exchange(const std::string& address, int port, const std::string& request) {
  auto fd = connect_to(address, port);
  if (!fd) return {};
  (void)core::write_all(fd.get(), request); // a server that refuses early may close first
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  return parse_reply(raw);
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

// Idle connections a reconnect loop keeps open (more than the server's slots), and the sign-ins
// made beside it.
constexpr std::size_t kIdleLoopConnections = 40;
constexpr std::size_t kSignIns = 24;
constexpr uid_t kOtherUid = 65534;

// Whether the server can ask the kernel's socket diagnostics whose a connection is.
enum class Diagnostics { Available, Refused };

// The server started with its socket diagnostics refused, as in a sandbox that filters netlink
// sockets out: on a thread of its own, whose refusal the server's threads inherit.
core::Status start_server(LoginServer& server, Diagnostics diagnostics) {
  if (diagnostics == Diagnostics::Available) return server.start();
  core::Status status = core::err("the netlink filter could not be installed");
  std::thread([&] {
    if (test_support::refuse_netlink_on_this_thread()) status = server.start();
  }).join();
  return status;
}

// Makes this (child) process another user's, for good.
bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// A forked process, as `uid` when given, that never outlives the test and is killed and waited
// for with its owner. `body` runs in it, never returns, and writes to the descriptor it is given
// once it is set up; the owner reads that from `ready()`.
class Child {
public:
  Child(std::optional<uid_t> uid, const std::function<void(int ready)>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that crashed
      if (uid && !become(*uid)) ::_exit(3);
      body(ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    if (pid_ > 0)
      ready_.reset(ends[0]);
    else
      ::close(ends[0]);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // -1 where no process was started.
  int ready() const { return ready_.get(); }

private:
  pid_t pid_ = -1;
  core::UniqueFd ready_;
};

// A process that keeps kIdleLoopConnections idle connections open, reopening each as soon as the
// server closes it, until it is killed; as `uid` when given.
class ReconnectLoop {
public:
  ReconnectLoop(const std::string& address, int port, std::optional<uid_t> uid)
      : child_(uid, [&](int ready) {
          std::vector<core::UniqueFd> idle(kIdleLoopConnections);
          std::vector<pollfd> fds(idle.size());
          for (std::size_t reopened = 0;;) {
            bool missing = false;
            for (std::size_t i = 0; i < idle.size(); ++i) {
              if (!idle[i]) idle[i] = connect_to(address, port);
              missing = missing || !idle[i];
              fds[i] = {idle[i].get(), POLLIN, 0};
            }
            ::poll(fds.data(), fds.size(), missing ? 10 : -1);
            for (std::size_t i = 0; i < idle.size(); ++i) {
              if (!fds[i].revents) continue;
              idle[i] = connect_to(address, port); // closed by the server: at once again
              char b = 1;
              if (++reopened == idle.size()) (void)!::write(ready, &b, 1); // the loop is on
            }
          }
        }) {
    char b = 0;
    started_ = child_.ready() >= 0 && ::read(child_.ready(), &b, 1) == 1;
  }
  bool started() const { return started_; }

private:
  Child child_;
  bool started_ = false;
};

class LoginServerTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    if (GetParam() == "::1" && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    start({});
  }

  void start(ServerOptions options, Diagnostics diagnostics = Diagnostics::Available) {
    server_.reset();
    options.port = 0;
    options.addresses = {GetParam()};
    options.web_origins = {kWebOrigin};
    server_ = std::make_unique<LoginServer>(options, [this](const LoginTokenPayload& p) {
      if (on_emit_) on_emit_();
      std::lock_guard lock(mutex_);
      tokens_.push_back(p.login_token);
      return core::Status{};
    });
    const auto started = start_server(*server_, diagnostics);
    ASSERT_TRUE(started.ok()) << started.error();
    port_ = server_->endpoints().at(0).port;
    host_ = (GetParam() == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }

  Reply send(const std::string& request) { return exchange(GetParam(), port_, request); }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  // kSignIns sign-ins one after another, each answered "ok" and its token taken.
  void expect_sign_ins_served() {
    for (std::size_t i = 0; i < kSignIns; ++i) {
      Reply r = send(get("/oru-velmo/login-token/real" + std::to_string(i), host_));
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "ok") << i;
    }
    EXPECT_EQ(tokens().size(), kSignIns);
  }

  test_support::LogCapture log_;
  // Runs on the server's thread before a token is taken; set before the server sees a request.
  std::function<void()> on_emit_;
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

// Silent and half-sent clients hold no server: while they stay (their deadline is far off), the
// others are served.
TEST_P(LoginServerTest, ServesOthersWhileClientsSendNothing) {
  ServerOptions options;
  options.request_timeout = std::chrono::hours(1);
  options.first_byte_timeout = std::chrono::hours(1);
  start(options);
  std::vector<core::UniqueFd> silent;
  for (std::size_t i = 0; i + 4 < options.max_connections; ++i)
    silent.push_back(connect_to(GetParam(), port_));
  core::UniqueFd partial = connect_to(GetParam(), port_);
  ASSERT_TRUE(core::write_all(partial.get(), "GET /oru-velmo/login-token/x HTTP/1.1\r\n").ok());
  for (int i = 0; i < 3; ++i) {
    Reply r = send(get("/oru-velmo/login-token/t" + std::to_string(i), host_));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(tokens().size(), 3u);
}

// The server closes its end: the client reads the end of the stream (or a reset).
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false; // the 10 s receive time-out: still open
  }
}

// Past the cap a new connection takes the slot of the oldest one that has sent nothing: however
// many silent clients come, the newest are the ones held, the descriptors the server holds stay at
// the cap, and a sign-in goes through at once.
TEST_P(LoginServerTest, ManyClientsPastTheCapEvictTheOldestSilentOnes) {
  ServerOptions options;
  options.max_connections = 4;
  options.request_timeout = std::chrono::hours(1);
  options.first_byte_timeout = std::chrono::hours(1);
  start(options);
  auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  const auto before = open_fds();
  std::vector<core::UniqueFd> clients;
  for (int i = 0; i < 200; ++i)
    clients.push_back(connect_to(GetParam(), port_));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]) << i;
  }
  const std::size_t held = options.max_connections;
  std::size_t evicted = 0;
  for (std::size_t i = 0; i + held < clients.size(); ++i)
    evicted += closed_by_server(clients[i].get()) ? 1 : 0;
  EXPECT_EQ(evicted, clients.size() - held);
  EXPECT_LE(open_fds(), before + clients.size() + held);
  // The last one was evicted when the last client came: the newest stay.
  for (std::size_t i = clients.size() - held; i < clients.size(); ++i) {
    pollfd p{clients[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
  Reply r = send(get("/oru-velmo/login-token/late", host_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{"late"});
}

// Slots held by requests that have begun are never taken: a newcomer is closed at once, and the
// begun requests are answered.
TEST_P(LoginServerTest, ANewcomerIsClosedWhenEverySlotHoldsABegunRequest) {
  ServerOptions options;
  options.max_connections = 4;
  options.request_timeout = std::chrono::hours(1);
  options.first_byte_timeout = std::chrono::hours(1);
  start(options);
  std::vector<core::UniqueFd> begun;
  std::vector<std::string> heads, expected;
  for (std::size_t i = 0; i < options.max_connections; ++i) {
    begun.push_back(connect_to(GetParam(), port_));
    heads.push_back(get("/oru-velmo/login-token/b" + std::to_string(i), host_));
    expected.push_back("b" + std::to_string(i));
    ASSERT_TRUE(core::write_all(begun.back().get(), heads.back().substr(0, 10)).ok());
  }
  core::UniqueFd newcomer = connect_to(GetParam(), port_);
  EXPECT_TRUE(closed_by_server(newcomer.get()));
  for (std::size_t i = 0; i < begun.size(); ++i) {
    ASSERT_TRUE(core::write_all(begun[i].get(), heads[i].substr(10)).ok());
    char buf[256];
    const auto n = ::recv(begun[i].get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << i;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  EXPECT_EQ(tokens(), expected);
}

// A process of the user's own that keeps reopening idle connections, more than the server has
// slots, keeps no sign-in out.
TEST_P(LoginServerTest, SignInsGoThroughBesideAReconnectLoopOfIdleConnections) {
  ReconnectLoop loop(GetParam(), port_, std::nullopt);
  ASSERT_TRUE(loop.started());
  expect_sign_ins_served();
}

// Where the kernel's socket diagnostics cannot be had, whose a connection is comes from the
// kernel's tables in /proc/net: the user's own browser still signs in, beside a reconnect loop
// whose every connection is looked up there too.
TEST_P(LoginServerTest, SignsInWithTheSocketDiagnosticsRefused) {
  start({}, Diagnostics::Refused);
  Reply r = send(get("/oru-velmo/login-token/own", host_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(tokens(), std::vector<std::string>{"own"});
  tokens_.clear();
  ReconnectLoop loop(GetParam(), port_, std::nullopt);
  ASSERT_TRUE(loop.started());
  expect_sign_ins_served();
}

// A source that always says the same: a sandbox's refusal, or a kernel's diagnostics without
// their TCP part, which list no socket at all.
class FixedSource : public OwnerSource {
public:
  FixedSource(std::string name, OwnerAnswer answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  OwnerAnswer owner(const TcpSocket&) override { return answer_; }

private:
  std::string name_;
  OwnerAnswer answer_;
};

// Whichever source cannot tell, the server keeps to those that can, and refuses every
// connection when none can: then it says once, at error, that loopback sign-in is off and why.
TEST_P(LoginServerTest, RefusesEveryConnectionWhenNoSourceTellsTheOwner) {
  const auto refusing = [] {
    return std::make_unique<FixedSource>("socket diagnostics",
                                         core::err("socket diagnostics: refused"));
  };
  const auto listing_nothing = [] {
    return std::make_unique<FixedSource>("socket diagnostics", std::optional<uid_t>{});
  };
  struct Case {
    const char* name;
    std::function<OwnerSources()> sources;
    int status;
    std::string said; // the one line about the sources
  };
  const Case cases[] = {
      {"the diagnostics refused",
       [&] {
         OwnerSources s;
         s.push_back(refusing());
         s.push_back(proc_net_tables());
         return s;
       },
       200, "sign-in server asks /proc/net whose a connection is (socket diagnostics: refused)"},
      {"the diagnostics list nothing",
       [&] {
         OwnerSources s;
         s.push_back(listing_nothing());
         s.push_back(proc_net_tables());
         return s;
       },
       200,
       "sign-in server asks /proc/net whose a connection is (socket diagnostics: does not list "
       "the server's own socket)"},
      {"no source",
       [&] {
         OwnerSources s;
         s.push_back(refusing());
         s.push_back(proc_net_tables("/nonexistent"));
         return s;
       },
       403,
       "loopback sign-in is off: the owner of a connection cannot be told (socket diagnostics: "
       "refused; /nonexistent/tcp" +
           std::string(GetParam() == "::1" ? "6" : "") +
           ": No such file or directory); signing in by the deep link only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    tokens_.clear();
    ServerOptions options;
    options.owner_sources = c.sources;
    start(options);
    for (int i = 0; i < 3; ++i) {
      Reply r = send(get("/oru-velmo/login-token/t" + std::to_string(i), host_));
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(tokens().size(), c.status == 200 ? 3u : 0u);
    EXPECT_EQ(log_.count_exact(c.said), 1u) << ::testing::PrintToString(log_.messages());
    const auto off = log_.starting("loopback sign-in is off");
    EXPECT_EQ(off.size(), c.status == 200 ? 0u : 1u);
    for (const auto& line : off)
      EXPECT_EQ(line.level, logging::Level::Error);
  }
}

// A request whose sender has closed its socket before the server takes the connection has no
// owner left to check: refused, even though its bytes are all there.
TEST_P(LoginServerTest, ARequestWhoseSenderIsGoneIsRefused) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, go_on = false;
  // The first sign-in holds the server's thread while the second client comes and goes.
  on_emit_ = [&] {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  Reply first;
  std::thread client([&] { first = send(get("/oru-velmo/login-token/first", host_)); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  {
    core::UniqueFd gone = connect_to(GetParam(), port_);
    ASSERT_TRUE(core::write_all(gone.get(), get("/oru-velmo/login-token/gone", host_)).ok());
  }
  {
    std::lock_guard lock(m);
    go_on = true;
  }
  cv.notify_all();
  client.join();
  EXPECT_EQ(first.status, 200);
  Reply after = send(get("/oru-velmo/login-token/after", host_));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"first", "after"}));
}

// The program's file limit is never shared with the server's clients: with the process held to
// 32 descriptors more than it has open, a flood of 500 connections from another process leaves the
// rest of the program free to open its files (a store save, the engine's shared memory), and a
// sign-in goes through once the flood's held connections reach their deadline.
TEST_P(LoginServerTest, AFloodLeavesTheProcesssDescriptorsToTheRestOfTheProgram) {
  ServerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  start(options);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
      auto fd = connect_to(GetParam(), port_);
      if (fd) fds.push_back(fd.release());
    }
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(hold[0], &b, 1); // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open_now;
  rlimit low = old;
  low.rlim_cur = open_now + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  char b = 0;
  EXPECT_EQ(::read(ready[0], &b, 1), 1);
  // The flood is on: the rest of the program still opens what it needs.
  std::vector<core::UniqueFd> files;
  for (int i = 0; i < 16; ++i)
    files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (const auto& f : files)
    EXPECT_TRUE(f);
  files.clear();
  // Refused while the flood's first connections hold every slot, served once they leave.
  EXPECT_TRUE(test_support::eventually(
      [&] { return send(get("/oru-velmo/login-token/during", host_)).status == 200; }));
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A connection that has sent nothing leaves at the first-byte deadline; one that has begun its
// request keeps the whole request's deadline and is answered.
TEST_P(LoginServerTest, ASilentConnectionLeavesBeforeOneThatHasBegun) {
  ServerOptions options;
  options.first_byte_timeout = std::chrono::milliseconds(200);
  options.request_timeout = std::chrono::hours(1);
  start(options);
  core::UniqueFd silent = connect_to(GetParam(), port_);
  core::UniqueFd begun = connect_to(GetParam(), port_);
  const std::string head = get("/oru-velmo/login-token/begun", host_);
  ASSERT_TRUE(core::write_all(begun.get(), head.substr(0, 10)).ok());
  EXPECT_TRUE(closed_by_server(silent.get()));
  ASSERT_TRUE(core::write_all(begun.get(), head.substr(10)).ok());
  char buf[256];
  const auto n = ::recv(begun.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(tokens(), std::vector<std::string>{"begun"});
}

// A server that has waited idle longer than a client's deadlines times the next client from its
// arrival, not from before the wait: the request is answered.
TEST_P(LoginServerTest, AClientAfterALongIdleWaitIsServed) {
  ServerOptions options;
  options.first_byte_timeout = std::chrono::milliseconds(100);
  options.request_timeout = std::chrono::milliseconds(100);
  start(options);
  // Idle for several deadlines: nothing connects meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Reply r = send(get("/oru-velmo/login-token/after-idle", host_));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tokens(), std::vector<std::string>{"after-idle"});
}

// A client that keeps sending a byte now and then is still closed at the deadline of its whole
// request.
TEST_P(LoginServerTest, ADribblingClientIsClosedAtItsDeadline) {
  ServerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  start(options);
  core::UniqueFd slow = connect_to(GetParam(), port_);
  const std::string head = get("/oru-velmo/login-token/slow", host_);
  bool closed = false;
  // Paces the client, far slower than the whole head would need.
  for (std::size_t i = 0; i < head.size() - 1 && !closed; ++i) {
    closed = ::send(slow.get(), &head[i], 1, MSG_NOSIGNAL) != 1;
    pollfd p{slow.get(), POLLIN, 0};
    closed = closed || ::poll(&p, 1, 50) > 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed_by_server(slow.get()));
  EXPECT_TRUE(tokens().empty());
}

// Header lines past their count or their bytes are refused before more is read; the server
// then serves the next request as before.
TEST_P(LoginServerTest, RefusesOversizedHeadsAndGoesOn) {
  const std::string target = "/oru-velmo/login-token/big";
  struct Case {
    const char* name;
    std::string extra;
  } cases[] = {
      {"too many lines",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i)
           s += "X-" + std::to_string(i) + ": 1\r\n";
         return s;
       }()},
      {"too many bytes", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"},
      {"hundreds of megabytes", "X-Big: " + std::string(32 << 20, 'a') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(get(target, host_, c.extra));
    // Refused, or cut off while still being sent; never taken.
    if (r.status != 0) {
      EXPECT_EQ(r.status, 431);
    }
    EXPECT_TRUE(tokens().empty());
  }
  Reply next =
      send(get("/oru-velmo/login-token/next", host_,
               "User-Agent: a browser\r\nAccept: text/html\r\nSec-Fetch-Dest: document\r\n"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{"next"});
}

// Another site's page can make the browser request the sign-in address by an image, a no-cors
// fetch, a script, a style sheet or a frame; none of them delivers the token.
TEST_P(LoginServerTest, RefusesSubresourceRequests) {
  for (const char* dest : {"image", "empty", "script", "style", "iframe"}) {
    SCOPED_TRACE(dest);
    Reply r =
        send(get("/oru-velmo/login-token/SECRETtok", host_,
                 "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: " + std::string(dest) + "\r\n"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden destination");
  }
  EXPECT_TRUE(tokens().empty());
  Reply r = send(get("/oru-velmo/login-token/SECRETtok", host_, "Sec-Fetch-Dest: document\r\n"));
  EXPECT_EQ(r.status, 200);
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

// Runs `argv` to its end; what it wrote on its standard output.
std::string output_of(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

std::vector<std::string> as_other_user(std::vector<std::string> argv) {
  const std::string id = std::to_string(kOtherUid);
  std::vector<std::string> out = {
      "timeout", "20", "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Why no client can be run as another user here, or nullopt.
std::optional<std::string> why_no_other_user() {
  if (::geteuid() != 0)
    return "the suite runs unprivileged (euid " + std::to_string(::geteuid()) +
           "), so no client can be started as uid " + std::to_string(kOtherUid);
  if (output_of(as_other_user({"id", "-u"})) != std::to_string(kOtherUid) + "\n")
    return "setpriv cannot run a process as uid " + std::to_string(kOtherUid) +
           " here (not mapped in this user namespace?)";
  return std::nullopt;
}

// Runs in test_signin_other_user only (see CMakeLists.txt), where ctest reports a skip as one.
class OtherUserTest : public LoginServerTest {
protected:
  void SetUp() override {
    const char* on = std::getenv("ORU_SIGNIN_OTHER_USER");
    if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as test_signin_other_user";
    if (auto why = why_no_other_user()) {
      std::fprintf(stderr, "SKIPPING the other user's clients: %s\n", why->c_str());
      GTEST_SKIP() << *why;
    }
    LoginServerTest::SetUp();
  }

  // The request sent by a shell of another user or of this one; the reply as it came.
  Reply send_from(bool other_user, const std::string& request) {
    std::vector<std::string> client = {
        "bash",
        "-c",
        "exec 3<>\"/dev/tcp/$0/$1\" || exit 1; printf %s \"$2\" >&3; cat <&3",
        GetParam(),
        std::to_string(port_),
        request};
    return parse_reply(output_of(other_user ? as_other_user(client) : client));
  }
};

// Another user's browser or program is answered as a refused peer, whatever it asks, and hands
// nothing on; the same request from this user's own is served.
TEST_P(OtherUserTest, AnotherUsersRequestsAreRefused) {
  struct Case {
    bool other_user;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {true, "/oru-velmo/login-token/SECRETtok", 403, "only loopback allowed"},
      {true, "/oru-velmo/logout/x", 403, "only loopback allowed"},
      {true, "/other/x", 403, "only loopback allowed"},
      {false, "/oru-velmo/login-token/SECRETtok", 200, "ok"},
  };
  // Told by the socket diagnostics, and by /proc/net's tables where those are refused.
  for (const auto diagnostics : {Diagnostics::Available, Diagnostics::Refused}) {
    start({}, diagnostics);
    for (const auto& c : cases) {
      SCOPED_TRACE((diagnostics == Diagnostics::Refused ? "diagnostics refused, " : "") +
                   std::string(c.other_user ? "other user: " : "own user: ") + c.target);
      tokens_.clear();
      Reply r = send_from(c.other_user, get(c.target, host_));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(tokens().size(), c.status == 200 ? 1u : 0u);
    }
  }
  EXPECT_FALSE(log_.any_contains("SECRETtok"));
}

// Another user's reconnect loop takes no slot at all: every sign-in beside it is served.
TEST_P(OtherUserTest, SignInsGoThroughBesideAnotherUsersReconnectLoop) {
  ReconnectLoop loop(GetParam(), port_, kOtherUid);
  ASSERT_TRUE(loop.started());
  expect_sign_ins_served();
}

// Connected pairs on loopback, in this process, that the kernel's socket tables list: the sockets
// of a busy machine, which a lookup in /proc/net reads a line of each.
class Crowd {
public:
  Crowd(const std::string& address, std::size_t pairs) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    SocketAddress a(address, 0);
    listener_.reset(::socket(a.v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), a.get(), a.length) != 0 || ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), a.get(), &a.length) != 0)
      return;
    for (std::size_t i = 0; i < pairs; ++i) {
      auto near = connect_to(address, a.port());
      core::UniqueFd far(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!near || !far) return;
      ends_.push_back(std::move(near));
      ends_.push_back(std::move(far));
    }
  }
  std::size_t sockets() const { return ends_.size(); }

private:
  core::UniqueFd listener_;
  std::vector<core::UniqueFd> ends_;
};

// On a machine of many sockets and with the socket diagnostics refused, another user's bursts of
// connections, each to be looked up in /proc/net, keep none of this user's sign-ins out: a round
// of newcomers reads the tables once, and each newcomer's time runs from its own accept.
TEST_P(OtherUserTest, SignInsGoThroughAnotherUsersBurstsWithTheDiagnosticsRefused) {
  constexpr std::size_t kPairs = 6000, kBurst = 256, kBurstSignIns = 8;
  Crowd crowd(GetParam(), kPairs);
  ASSERT_EQ(crowd.sockets(), 2 * kPairs) << "descriptors: raise the limit of open files";
  ServerOptions options;
  options.first_byte_timeout = std::chrono::milliseconds(500);
  start(options, Diagnostics::Refused);
  const std::string address = GetParam();
  const int port = port_;
  Child bursts(kOtherUid, [&](int ready) {
    SocketAddress a(address, port);
    for (bool told = false;;) {
      std::vector<core::UniqueFd> wave;
      std::vector<pollfd> fds;
      for (std::size_t i = 0; i < kBurst; ++i) {
        core::UniqueFd fd(::socket(a.v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(fd.get(), a.get(), a.length);
        fds.push_back({fd.get(), POLLIN, 0});
        wave.push_back(std::move(fd));
      }
      if (!told) told = ::write(ready, "b", 1) == 1;
      ::poll(fds.data(), fds.size(), 100); // the first refusal, or a moment
    }
  });
  char b = 0;
  ASSERT_EQ(::read(bursts.ready(), &b, 1), 1);
  for (std::size_t i = 0; i < kBurstSignIns; ++i) {
    Reply r = send(get("/oru-velmo/login-token/real" + std::to_string(i), host_));
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "ok") << i;
  }
  EXPECT_EQ(tokens().size(), kBurstSignIns);
}

// A process that listens on `address`, on a port the kernel picks, as `uid` when given, until it
// is destroyed: the sign-in port taken before the program starts.
class PortHolder {
public:
  PortHolder(const std::string& address, std::optional<uid_t> uid)
      : child_(uid, [&](int ready) {
          SocketAddress a(address, 0);
          const int fd = ::socket(a.v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
          if (::bind(fd, a.get(), a.length) != 0 || ::listen(fd, 8) != 0 ||
              ::getsockname(fd, a.get(), &a.length) != 0)
            ::_exit(4);
          const int port = a.port();
          (void)!::write(ready, &port, sizeof port);
          for (;;)
            ::pause();
        }) {
    if (child_.ready() < 0 || ::read(child_.ready(), &port_, sizeof port_) != sizeof port_)
      port_ = 0;
  }
  int port() const { return port_; }

private:
  Child child_;
  int port_ = 0;
};

// Another user who holds the sign-in port first would be handed the browser's sign-in: the log
// says so at error and names the uid, whichever source tells the port's owner. A port held by
// this user's own process (a second instance) is only a failure to start.
TEST_P(OtherUserTest, SaysWhenAnotherUserHoldsThePort) {
  struct Case {
    std::optional<uid_t> holder;
    Diagnostics diagnostics;
  };
  const Case cases[] = {
      {kOtherUid, Diagnostics::Available},
      {kOtherUid, Diagnostics::Refused},
      {std::nullopt, Diagnostics::Available},
      {std::nullopt, Diagnostics::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holder ? "other user" : "own user") +
                 (c.diagnostics == Diagnostics::Refused ? ", diagnostics refused" : ""));
    log_.clear();
    PortHolder holder(GetParam(), c.holder);
    ASSERT_GT(holder.port(), 0);
    ServerOptions options;
    options.port = holder.port();
    options.addresses = {GetParam()};
    LoginServer server(options, [](const LoginTokenPayload&) { return core::Status{}; });
    EXPECT_FALSE(start_server(server, c.diagnostics).ok());
    const auto said = log_.starting("loopback sign-in is off on " + GetParam() + " port " +
                                    std::to_string(holder.port()) + ": another user (uid " +
                                    std::to_string(kOtherUid) + ") holds the port");
    ASSERT_EQ(said.size(), c.holder ? 1u : 0u);
    if (c.holder) {
      EXPECT_EQ(said[0].level, logging::Level::Error);
    } else {
      EXPECT_FALSE(log_.any_contains("another user"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, OtherUserTest, ::testing::Values("127.0.0.1", "::1"),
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

// Said once for the server, not once per address it listens on.
TEST(LoginServer, SaysOnceThatNoSourceTellsTheOwner) {
  test_support::LogCapture log;
  ServerOptions options;
  options.port = 0;
  options.owner_sources = [] {
    OwnerSources s;
    s.push_back(proc_net_tables("/nonexistent"));
    return s;
  };
  LoginServer server(options, [](const LoginTokenPayload&) { return core::Status{}; });
  ASSERT_TRUE(server.start().ok());
  EXPECT_EQ(server.endpoints().size(), has_ipv6_loopback() ? 2u : 1u);
  EXPECT_EQ(log.count("loopback sign-in is off: the owner of a connection cannot be told"), 1u);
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
