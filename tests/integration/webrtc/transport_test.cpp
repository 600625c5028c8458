// The transport under the call: the peer's certificate against its fingerprint, the RTCP sender
// reports' clock, the close as the peer sees it, and what a closed connection lets go of.
#include "support/webrtc_session.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

// A certificate and key of the peer's own, and its fingerprints as `openssl x509 -fingerprint`
// gives them.
const char* kPeerCertificate = "-----BEGIN CERTIFICATE-----\n"
                               "MIIBfzCCASWgAwIBAgIUMV829S8QxBZ1mXQDOOaaIRmgSRQwCgYIKoZIzj0EAwIw\n"
                               "FDESMBAGA1UEAwwJdGVzdC1wZWVyMCAXDTI2MTIxODAwNDI1OFoYDzIxMjYxMTI0\n"
                               "MDA0MjU4WjAUMRIwEAYDVQQDDAl0ZXN0LXBlZXIwWTATBgcqhkjOPQIBBggqhkjO\n"
                               "PQMBBwNCAATDJ0yiWKwO5vcaHfvVR/nkfeyBqoW+LsUf4dhhvYruJgxqrtI1c8LO\n"
                               "1J92A4ChGCCLCvUbGdBuRbOOpOQo7qhwo1MwUTAdBgNVHQ4EFgQUp4pA4fhm5bfw\n"
                               "isvWeP9Y6muZ8dUwHwYDVR0jBBgwFoAUp4pA4fhm5bfwisvWeP9Y6muZ8dUwDwYD\n"
                               "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAXa8Qw4JLgYycMgkrrGx7V\n"
                               "x49DfY1tYl+qp4lCzUx4swIhAMVJY8or6GK+83Ac1Zt5/hAabdvclAXVQzQGVmV5\n"
                               "Hdr2\n"
                               "-----END CERTIFICATE-----\n"
                               "-----BEGIN PRIVATE KEY-----\n"
                               "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgDDbSSczKcJ94rhkB\n"
                               "3iRaYvBL7UJY9ieC4dh5KKd5vnuhRANCAATDJ0yiWKwO5vcaHfvVR/nkfeyBqoW+\n"
                               "LsUf4dhhvYruJgxqrtI1c8LO1J92A4ChGCCLCvUbGdBuRbOOpOQo7qhw\n"
                               "-----END PRIVATE KEY-----\n";
const char* kPeerSha1 = "sha-1 23:D9:57:09:21:18:2B:DC:C6:0B:92:AF:EE:89:96:FA:1B:B6:B7:F6";
const char* kPeerSha256 = "sha-256 5D:50:BB:B8:B7:C7:4D:29:6A:96:DB:A6:0E:07:AF:69:13:2A:8A:ED:"
                          "4A:AE:C6:B8:DE:5A:C6:CA:E1:0E:E4:3B";
// The SHA-256 of unrelated bytes.
const char* kUnrelatedSha256 = "sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:"
                               "33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Every a=fingerprint line of a description replaced by one naming `value`.
std::string with_fingerprint(const std::string& sdp, const std::string& value) {
  std::string out;
  for (const auto& line : webrtc::sdp_lines(sdp))
    out += (line.rfind("a=fingerprint:", 0) == 0 ? "a=fingerprint:" + value : line) + "\r\n";
  return out;
}

std::uint32_t ssrc_in(const std::string& sdp) {
  for (const auto& m : webrtc::media_identities(sdp))
    if (!m.ssrcs.empty()) return m.ssrcs[0];
  return 0;
}

// The local ports this process has bound, of one kind of /proc/self/net ("udp", "tcp"), IPv4 and
// IPv6 alike.
std::set<unsigned> bound_ports(const std::string& kind) {
  std::set<unsigned> ports;
  for (const auto& table_name : {kind, kind + "6"}) {
    std::ifstream table("/proc/self/net/" + table_name);
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local; // "0100007F:9B87"
      if (auto colon = local.find(':'); colon != std::string::npos)
        ports.insert(static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

// The ports of the candidates the native side signalled, by transport ("udp", "tcp"); a TCP
// candidate of port 9 is an active one, which binds nothing of its own.
std::map<std::string, std::set<unsigned>> candidate_ports(const Session& s) {
  std::map<std::string, std::set<unsigned>> out;
  for (const auto& m : s.t2w_with("iceCandidate")) {
    std::istringstream fields(m["iceCandidate"]["candidate"].get<std::string>());
    std::string foundation, component, transport, priority, address;
    unsigned port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    for (auto& ch : transport)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (port != 9) out[transport].insert(port);
  }
  return out;
}

} // namespace

// The peer is the one its description names, by any hash, or the call stops before a packet of
// it reaches that peer or is played from it: "failed", then "closed", the captures stopped, the
// reason in the log.
TEST(Transport, ThePeerMustHoldTheCertificateItsDescriptionNames) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    bool peer_offers;        // the peer offers (with a track of its own), else it answers
    const char* own_cert;    // the peer's own certificate, else the one webrtcbin gives it
    const char* fingerprint; // what its description names instead of what webrtcbin wrote
    bool connects;
  } cases[] = {
      {"as written", false, nullptr, nullptr, true},
      {"its own certificate, by SHA-1", false, kPeerCertificate, kPeerSha1, true},
      {"its own certificate, by SHA-256", false, kPeerCertificate, kPeerSha256, true},
      {"an answer naming unrelated bytes", false, nullptr, kUnrelatedSha256, false},
      {"an answer naming another certificate", false, nullptr, kPeerSha1, false},
      {"an offer naming unrelated bytes", true, nullptr, kUnrelatedSha256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    WebPeer peer(*s.app);
    if (c.own_cert) peer.certificate = c.own_cert;
    if (c.fingerprint)
      peer.rewrite_sent = [v = std::string(c.fingerprint)](const std::string& sdp) {
        return with_fingerprint(sdp, v);
      };
    auto conn = s.connect();
    std::shared_ptr<webrtc::TrackSender> track;
    std::unique_ptr<Feeder> feed;
    if (c.peer_offers) {
      peer.offer_own_track();
    } else {
      track = s.add_track(conn);
      feed = std::make_unique<Feeder>(track);
    }
    if (c.connects) {
      ASSERT_TRUE(s.wait_state("connected")) << s.road() << [&] {
        std::string refusals;
        for (const auto& l : s.log.starting("Failing the WebRTC connection"))
          refusals += "\n" + l.message;
        return refusals;
      }();
      if (!c.peer_offers) {
        ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 5; })) << s.road();
      }
      EXPECT_EQ(s.log.count("DTLS certificate is refused"), 0u);
      continue;
    }
    ASSERT_TRUE(s.wait_state("closed")) << s.road();
    auto states = s.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 0)
        << ::testing::PrintToString(states);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], "failed");
    // The captures are stopped right after "closed" went out.
    EXPECT_TRUE(Session::wait([&] { return s.stop_all_calls.load() == 1; }));
    EXPECT_EQ(s.log.count("Failing the WebRTC connection: the peer's DTLS certificate is refused: "
                          "the peer's certificate (sha-"),
              1u);
    if (c.peer_offers) {
      EXPECT_TRUE(s.remote_tracks().empty()); // nothing of the peer's was played
    } else {
      ASSERT_TRUE(Session::wait([&] { return feed->refused(); }));
      EXPECT_GT(feed->written(), 0u); // the capture did write: none of it went out
      const auto offers = s.t2w_with("offer");
      ASSERT_FALSE(offers.empty());
      const auto ssrc = ssrc_in(offers.back()["offer"]["sdp"].get<std::string>());
      EXPECT_EQ(peer.wire_arrivals_of(ssrc).size(), 0u);
      EXPECT_EQ(peer.packets(), 0u);
    }
  }
}

// A sender report's RTP time is the packets' clock at the report's time (RFC 3550 6.4.1): the
// far end maps RTP time to wall-clock time by it. Each report is held against the last packet
// that reached the peer before it, moved on by the time between the two.
TEST(Transport, SenderReportsKeepThePacketsClock) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected")) << s.road();
  const auto ssrc = ssrc_in(s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>());
  ASSERT_NE(ssrc, 0u);
  auto reports_of_track = [&] {
    auto all = peer.sender_reports();
    std::erase_if(all, [&](const WebPeer::Arrival& r) { return r.ssrc != ssrc; });
    return all;
  };
  ASSERT_TRUE(peer.wait_for([&] { return reports_of_track().size() >= 3; }, 60s));
  const auto packets = peer.wire_arrivals_of(ssrc);
  for (const auto& report : reports_of_track()) {
    auto before = std::find_if(packets.rbegin(), packets.rend(),
                               [&](const WebPeer::Arrival& p) { return p.at <= report.at; });
    ASSERT_NE(before, packets.rend());
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(report.at - before->at);
    const auto expected =
        before->timestamp + static_cast<std::uint32_t>(since.count() * 48000 / 1000000);
    const auto ahead_ms = static_cast<std::int32_t>(report.timestamp - expected) / 48;
    EXPECT_LT(std::abs(ahead_ms), 50)
        << "a sender report " << ahead_ms << " ms off the packets' clock";
  }
}

// A close tells the peer (a DTLS close_notify), so that it learns of it at once rather than when
// its consent runs out: a close by the command, and one after "failed" (here: the peer's
// certificate refused once the handshake was done).
TEST(Transport, TheFarEndHearsTheClose) {
  ORU_REQUIRE_NETNS();
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "closed after failed" : "closed by the command");
    Session s;
    WebPeer peer(*s.app);
    if (failed)
      peer.rewrite_sent = [](const std::string& sdp) {
        return with_fingerprint(sdp, kUnrelatedSha256);
      };
    auto c = s.connect();
    auto track = s.add_track(c);
    Feeder feed(track);
    if (!failed) {
      ASSERT_TRUE(s.wait_state("connected")) << s.road();
      ASSERT_TRUE(peer.wait_for([&] { return peer.dtls_state() == "connected"; }));
      ASSERT_TRUE(s.conversation->close().ok());
    }
    ASSERT_TRUE(s.wait_state("closed")) << s.road();
    EXPECT_TRUE(peer.wait_for([&] { return peer.dtls_state() == "closed"; }, 5s))
        << "the peer's DTLS is " << peer.dtls_state();
  }
}

// A connection closed after "failed", or because the document that negotiated it went, lets go
// at its close of what it bound on the network, as one closed by the command does, not at the
// next start: every port its candidates named is free, and no consent check is answered from it.
TEST(Transport, AClosedConnectionLetsGoOfItsSocketsAtTheClose) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    bool fails; // else the main window reloads to a page that never listens
  } cases[] = {
      {"failed", true},
      {"its document gone", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Session s;
    if (!k.fails) {
      s.start(); // the page's calls are answered by the main loop
      for (const char* event : {"webrtc-t2w", "webrtc-connection-state-change"}) {
        auto [ok, value] = s.invoke("plugin:event|listen",
                                    shell::Json{{"event", event}, {"document", "first"}}, "orupa");
        ASSERT_TRUE(ok) << value.dump();
      }
    }
    std::map<std::string, std::set<unsigned>> ports;
    {
      WebPeer peer(*s.app);
      if (k.fails)
        peer.rewrite_sent = [](const std::string& sdp) {
          return with_fingerprint(sdp, kUnrelatedSha256);
        };
      auto c = s.connect();
      auto track = s.add_track(c);
      if (!k.fails) {
        ASSERT_TRUE(s.wait_state("connected")) << s.road();
        auto w = s.app->window("orupa");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->reload().ok());
        s.backend->drain(); // the window's report is handled
      }
      ASSERT_TRUE(s.wait_state("closed")) << s.road();
      ports = candidate_ports(s);
    }
    ASSERT_FALSE(ports["udp"].empty());
    for (const auto& [kind, used] : ports) {
      SCOPED_TRACE(kind);
      auto still_bound = [&, &used = used, &kind = kind] {
        std::set<unsigned> out;
        for (auto p : bound_ports(kind))
          if (used.contains(p)) out.insert(p);
        return out;
      };
      EXPECT_TRUE(Session::wait([&] { return still_bound().empty(); }))
          << "still bound: " << ::testing::PrintToString(still_bound());
    }
    // The next start makes a new connection.
    auto fresh = s.connect();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->connection_state(), webrtc::ConnectionState::Closed);
  }
}
