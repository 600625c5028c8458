// Whose a socket is, read from tables written as the kernel writes /proc/net/tcp and tcp6, and
// the order in which the sources are asked.
#include "signin/socket_owner.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <bit>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace signin {
namespace {

TcpEnd end(const std::string& address, std::uint16_t port) {
  sockaddr_storage s{};
  if (address.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  }
  return *tcp_end(s);
}

const std::string kHead4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode                                    \n";
const std::string kHead6 = "  sl  local_address                         remote_address             "
                           "           st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                           "inode\n";

// A line as the kernel writes it (the addresses as this machine's 32-bit words, in hex).
std::string row(const std::string& local, const std::string& remote, const std::string& state,
                unsigned uid, unsigned long inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// 127.0.0.1, ::1, ::ffff:127.0.0.1 and the wildcards, with a port.
const std::string kV4Loop = "0100007F", kV4Any = "00000000";
const std::string kV6Loop = "00000000000000000000000001000000", kV6Any(32, '0');
const std::string kV6Mapped = "0000000000000000FFFF00000100007F";
std::string at(const std::string& address, const char* port) {
  return address + ":" + port;
}

// An answer as one text: the uid, "none", or the error.
std::string text(const OwnerAnswer& a) {
  if (!a) return "error " + a.error();
  return *a ? std::to_string(**a) : "none";
}

TEST(ProcNetTables, TellsTheOwnerOfEachKindOfSocket) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian tables";
  // Ports: 0x1F90 = 8080 (the server's), 0xB0F2 = 45298 (a client's).
  const TcpSocket client4{end("127.0.0.1", 45298), end("127.0.0.1", 8080)};
  const TcpSocket client6{end("::1", 45298), end("::1", 8080)};
  const TcpSocket listener4{end("127.0.0.1", 8080), {}}, listener6{end("::1", 8080), {}};
  struct Case {
    const char* name;
    std::optional<std::string> tcp, tcp6; // nullopt: no such file
    TcpSocket asked;
    std::optional<uid_t> owner;
    std::string error; // the start of the error expected, if one is
  };
  const auto client_row = [](const std::string& a, const std::string& b, unsigned long inode) {
    return row(at(a, "B0F2"), at(b, "1F90"), "01", 1000, inode);
  };
  const Case cases[] = {
      {"an IPv4 client", kHead4 + client_row(kV4Loop, kV4Loop, 77), kHead6, client4, 1000, ""},
      {"an IPv6 client", kHead4, kHead6 + client_row(kV6Loop, kV6Loop, 77), client6, 1000, ""},
      {"an IPv6 socket speaking IPv4", kHead4, kHead6 + client_row(kV6Mapped, kV6Mapped, 77),
       client4, 1000, ""},
      {"the server's own end is not the client's",
       kHead4 + row(at(kV4Loop, "1F90"), at(kV4Loop, "B0F2"), "01", 0, 78), kHead6, client4,
       std::nullopt, ""},
      {"a closed client (no inode)", kHead4 + client_row(kV4Loop, kV4Loop, 0), kHead6, client4,
       std::nullopt, ""},
      {"no such client", kHead4, kHead6, client4, std::nullopt, ""},
      {"a listener on the address, before the wildcard's",
       kHead4 + row(at(kV4Any, "1F90"), at(kV4Any, "0000"), "0A", 5, 1) +
           row(at(kV4Loop, "1F90"), at(kV4Any, "0000"), "0A", 6, 2),
       kHead6, listener4, 6, ""},
      {"the wildcard's listener", kHead4 + row(at(kV4Any, "1F90"), at(kV4Any, "0000"), "0A", 5, 1),
       kHead6, listener4, 5, ""},
      {"an IPv6 wildcard's listener takes IPv4", kHead4,
       kHead6 + row(at(kV6Any, "1F90"), at(kV6Any, "0000"), "0A", 5, 1), listener4, 5, ""},
      {"an IPv4 wildcard's listener takes no IPv6",
       kHead4 + row(at(kV4Any, "1F90"), at(kV4Any, "0000"), "0A", 5, 1), kHead6, listener6,
       std::nullopt, ""},
      {"a client is no listener",
       kHead4 + row(at(kV4Loop, "1F90"), at(kV4Loop, "B0F2"), "01", 5, 1), kHead6, listener4,
       std::nullopt, ""},
      {"a missing table", std::nullopt, kHead6, client4, std::nullopt, "DIR/tcp: "},
      {"an empty table", "", kHead6, client4, std::nullopt, "DIR/tcp: empty"},
      {"a line of another format", kHead4 + "   0: 0100007F:B0F2 garbage\n", kHead6, client4,
       std::nullopt, "DIR/tcp: line 2 is not a socket's"},
      {"a uid that is not a number",
       kHead4 + "   0: 0100007F:B0F2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  "
                "x 0 77\n",
       kHead6, client4, std::nullopt, "DIR/tcp: line 2 is not a socket's"},
      {"a line past its bound", kHead4 + client_row(kV4Loop, kV4Loop, 77).insert(5, 600, ' '),
       kHead6, client4, std::nullopt, "DIR/tcp: line 2 is not a socket's"},
      {"an endless line", kHead4 + std::string(100000, '0'), kHead6, client4, std::nullopt,
       "DIR/tcp: line 2 is not a socket's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.tcp) test_support::write_bytes(dir.path() / "tcp", *c.tcp);
    if (c.tcp6) test_support::write_bytes(dir.path() / "tcp6", *c.tcp6);
    auto answer = proc_net_tables(dir.path())->owner(c.asked);
    // Asked as an accepted connection's peer, answered from a reading of the whole tables, a
    // connection gets the same answer.
    if (c.asked.far.port != 0) {
      const auto peer = proc_net_tables(dir.path())->peer_owner({c.asked, 1, [] { return 0; }});
      EXPECT_EQ(text(peer), text(answer));
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.ok());
      std::string expected = c.error;
      expected.replace(0, 3, dir.path().string());
      EXPECT_EQ(answer.error().rfind(expected, 0), 0u) << answer.error();
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.owner);
  }
}

// One reading of the tables answers the accepted connections that waited when it was taken, and
// no later one: a later connection may have the end of a closed one, and another owner.
TEST(ProcNetTables, AnswerTheConnectionsThatWaitedFromOneReading) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian tables";
  // Clients at ports 0xB0F1..0xB0F3 of 127.0.0.1, to the server's 0x1F90 = 8080 or 0x1F91.
  const TcpSocket a{end("127.0.0.1", 0xB0F1), end("127.0.0.1", 8080)};
  const TcpSocket b{end("127.0.0.1", 0xB0F2), end("127.0.0.1", 8080)};
  const TcpSocket c{end("127.0.0.1", 0xB0F3), end("127.0.0.1", 8080)};
  const TcpSocket b_elsewhere{end("127.0.0.1", 0xB0F2), end("127.0.0.1", 8081)};
  // A table of the given clients ("B0F1"...), each of `uid`, to the server's port.
  const auto table = [](std::vector<const char*> ports, unsigned uid, const char* server = "1F90",
                        unsigned long inode = 77) {
    std::string t = kHead4;
    for (const auto* p : ports)
      t += row(at(kV4Loop, p), at(kV4Loop, server), "01", uid, inode);
    // The server's own ends, which are no client's.
    for (const auto* p : ports)
      t += row(at(kV4Loop, server), at(kV4Loop, p), "01", 1000, 78);
    return t;
  };
  struct Step {
    std::optional<std::string> tcp; // written before the question; nullopt: none written
    TcpSocket asked;
    std::uint64_t nth;
    std::size_t waiting;
    std::string answer; // as text(); an error's start
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto all = std::vector{"B0F1", "B0F2", "B0F3"};
  const Case cases[] = {
      {"the next accepts, which waited, are answered from the reading; the one after is not",
       {{table(all, 1000), a, 1, 1, "1000"},
        {table(all, 2000), b, 2, 0, "1000"},
        {std::nullopt, c, 3, 0, "2000"}}},
      {"a reading that counted none waiting answers the next from a new one",
       {{table(all, 1000), a, 1, 0, "1000"}, {table(all, 2000), b, 2, 0, "2000"}}},
      {"one the reading does not list is read for again",
       {{table({"B0F1"}, 1000), a, 1, 5, "1000"}, {table(all, 2000), b, 2, 5, "2000"}}},
      {"a peer listed nowhere has no owner", {{table({"B0F1"}, 1000), b, 1, 5, "none"}}},
      {"a peer that has closed has no owner",
       {{table(all, 1000, "1F90", 0), a, 1, 5, "none"}, {table(all, 2000), b, 2, 0, "none"}}},
      {"a connection to another end of ours is read for again",
       {{table(all, 1000), a, 1, 5, "1000"},
        {table(all, 2000, "1F91"), b_elsewhere, 2, 0, "2000"}}},
      {"a reading that fails is not kept",
       {{std::nullopt, a, 1, 5, "error DIR/tcp: "}, {table(all, 2000), b, 2, 0, "2000"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir;
    test_support::write_bytes(dir.path() / "tcp6", kHead6);
    auto source = proc_net_tables(dir.path());
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = k.steps[i];
      if (step.tcp) test_support::write_bytes(dir.path() / "tcp", *step.tcp);
      const std::size_t waiting = step.waiting;
      std::string got = text(source->peer_owner({step.asked, step.nth, [=] { return waiting; }}));
      if (const auto at = got.find(dir.path().string()); at != std::string::npos)
        got.replace(at, dir.path().string().size(), "DIR");
      if (step.answer.starts_with("error"))
        EXPECT_TRUE(got.starts_with(step.answer)) << got;
      else
        EXPECT_EQ(got, step.answer);
    }
  }
}

// A source that always says the same.
class Fixed : public OwnerSource {
public:
  Fixed(std::string name, OwnerAnswer answer, int* asked = nullptr)
      : name_(std::move(name)), answer_(std::move(answer)), asked_(asked) {}
  std::string name() const override { return name_; }
  OwnerAnswer owner(const TcpSocket&) override {
    if (asked_) ++*asked_;
    return answer_;
  }

private:
  std::string name_;
  OwnerAnswer answer_;
  int* asked_;
};

OwnerSources sources(std::vector<Fixed> fixed) {
  OwnerSources out;
  for (auto& f : fixed)
    out.push_back(std::make_unique<Fixed>(std::move(f)));
  return out;
}

// The check keeps the sources that tell the server's own socket rightly, and the later
// questions go to the first of them that answers.
TEST(SocketOwners, KeepOnlySourcesThatTellTheServersOwnSocket) {
  const uid_t own = 1000;
  const OwnerAnswer failing = core::err("a: refused"), nothing = std::optional<uid_t>{},
                    wrong = std::optional<uid_t>{7}, right = std::optional<uid_t>{own};
  struct Case {
    const char* name;
    std::vector<Fixed> sources;
    std::string check; // the check's error, or the troubles it reports
    bool check_ok;
    std::string names;
  };
  const Case cases[] = {
      {"all good", {{"a", right}, {"b", right}}, "", true, "a, b"},
      {"one refuses", {{"a", failing}, {"b", right}}, "a: refused", true, "b"},
      {"one lists nothing",
       {{"a", nothing}, {"b", right}},
       "a: does not list the server's own socket",
       true,
       "b"},
      {"none can",
       {{"a", failing}, {"b", wrong}},
       "a: refused; b: tells uid 7 for a socket of uid 1000",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketOwners owners(sources(c.sources));
    auto checked = owners.check({}, own);
    ASSERT_EQ(checked.ok(), c.check_ok);
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.check);
    EXPECT_EQ(owners.names(), c.names);
  }
}

// An accepted connection's peer, asked of the same sources, gets what a socket asked alone gets.
void expect_peer_owner_as_owner(SocketOwners& owners) {
  EXPECT_EQ(text(owners.peer_owner({{}, 1, [] { return 3; }})), text(owners.owner({})));
}

TEST(SocketOwners, AskTheNextSourceOnlyWhenOneCannotAnswer) {
  int asked_after = 0;
  {
    SocketOwners owners(sources({{"a", core::err("a: refused")}, {"b", std::optional<uid_t>{5}}}));
    auto answer = owners.owner({});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, std::optional<uid_t>{5});
    expect_peer_owner_as_owner(owners);
  }
  {
    SocketOwners owners(
        sources({{"a", std::optional<uid_t>{}}, {"b", std::optional<uid_t>{5}, &asked_after}}));
    auto answer = owners.owner({});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, std::nullopt); // "no such socket" is an answer
    EXPECT_EQ(asked_after, 0);
    // A socket known to be there: one that lists nothing does not end the search.
    EXPECT_EQ(owners.found_owner({}), std::optional<uid_t>{5});
  }
  {
    SocketOwners owners(sources({{"a", core::err("a: refused")}, {"b", core::err("b: gone")}}));
    auto answer = owners.owner({});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "a: refused; b: gone");
    EXPECT_EQ(owners.found_owner({}), std::nullopt);
    expect_peer_owner_as_owner(owners);
  }
}

} // namespace
} // namespace signin
