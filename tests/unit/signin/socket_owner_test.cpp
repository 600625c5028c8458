// Whose a socket is, read from tables written as the kernel writes /proc/net/tcp and tcp6, and
// the order in which the sources are asked.
#include "signin/socket_owner.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <bit>
#include <fmt/format.h>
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
    // Asked with others in one lookup (the same one twice, and another that is listed nowhere),
    // it gets the same answer.
    const TcpSocket nowhere{end("127.0.0.2", 1), end("127.0.0.2", 2)};
    const auto batch = proc_net_tables(dir.path())->owners(std::vector{c.asked, nowhere, c.asked});
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
      EXPECT_EQ(batch[i].ok(), answer.ok()) << i;
      if (batch[i].ok() && answer.ok()) {
        EXPECT_EQ(*batch[i], *answer) << i;
      } else if (!batch[i].ok() && !answer.ok()) {
        EXPECT_EQ(batch[i].error(), answer.error()) << i;
      }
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

// Several sockets asked at once get, each, what one asked alone gets.
void expect_owners_as_owner(SocketOwners& owners) {
  const auto alone = owners.owner({});
  const auto together = owners.owners(std::vector<TcpSocket>(3));
  ASSERT_EQ(together.size(), 3u);
  for (const auto& a : together) {
    ASSERT_EQ(a.ok(), alone.ok());
    EXPECT_EQ(a.ok() ? fmt::format("{}", a->value_or(0)) : a.error(),
              alone.ok() ? fmt::format("{}", alone->value_or(0)) : alone.error());
  }
}

TEST(SocketOwners, AskTheNextSourceOnlyWhenOneCannotAnswer) {
  int asked_after = 0;
  {
    SocketOwners owners(sources({{"a", core::err("a: refused")}, {"b", std::optional<uid_t>{5}}}));
    auto answer = owners.owner({});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, std::optional<uid_t>{5});
    expect_owners_as_owner(owners);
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
    expect_owners_as_owner(owners);
  }
}

} // namespace
} // namespace signin
