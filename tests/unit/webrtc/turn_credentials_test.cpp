/*
 * Follows TURN credentials from JSON text to the forms that use them. The parser yields entries
 * whose user name and credential may be absent; these are converted to ICE servers, stored in a
 * shared slot behind a default STUN server, and finally turned into the URLs that webrtcbin takes.
 * The tests also pin what each stage refuses, replaces, hides or ignores.
 */
#include "support/log_capture.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/options.hpp"

#include <gtest/gtest.h>

using namespace webrtc;

namespace {

// Keeps an absent user name or credential (nullopt) distinct from an empty one, a difference that
// decides the credential type later on.
IceServerV1 v1(std::vector<std::string> urls, std::optional<std::string> user,
               std::optional<std::string> cred) {
  return IceServerV1{std::move(urls), std::move(user), std::move(cred)};
}

} // namespace

// Objects go by key, arrays by position. In [[[["urls-only"],null,null]]] the outermost array is
// the message, the next its server list, the next one server as URLs, user name and credential,
// and the innermost the URLs. Both forms may be mixed, as an array-form server inside an
// object-form message shows.
TEST(TurnCredentialsReader, AcceptsTheSpecifiedShapes) {
  struct Case {
    std::string text;
    std::vector<IceServerV1> expected;
  } cases[] = {
      {R"({"turnCredentials":[]})", {}},
      {" \t\r\n{\"turnCredentials\":[]}\n ", {}},
      {R"({"turnCredentials":[{"urls":["turn:h:3478?transport=udp"],"username":"u","credential":"c"}]})",
       {v1({"turn:h:3478?transport=udp"}, "u", "c")}},
      {R"({"turnCredentials":[{"urls":[]}]})", {v1({}, std::nullopt, std::nullopt)}},
      {R"({"turnCredentials":[{"urls":["a"],"username":null,"credential":null}]})",
       {v1({"a"}, std::nullopt, std::nullopt)}},
      {R"({"turnCredentials":[{"urls":["a"],"username":""}]})", {v1({"a"}, "", std::nullopt)}},
      // Other keys are skipped whatever their values.
      {R"({"x":[1,{"y":null}],"turnCredentials":[{"credentialType":"password","urls":["a","b"],"z":{}}]})",
       {v1({"a", "b"}, std::nullopt, std::nullopt)}},
      // The array forms.
      {R"([[]])", {}},
      {R"([[[["urls-only"],null,null]]])", {v1({"urls-only"}, std::nullopt, std::nullopt)}},
      {R"({"turnCredentials":[[["t:1"],"u","c"],{"urls":["t:2"]}]})",
       {v1({"t:1"}, "u", "c"), v1({"t:2"}, std::nullopt, std::nullopt)}},
  };
  for (const auto& c : cases) {
    auto r = parse_turn_credentials(c.text);
    // Must be fatal, since the next line reads the parsed value, which a failed result does not
    // have.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->turn_credentials, c.expected) << c.text;
  }
}

// In objects a user name or credential may be left out or null, but urls must be there as an array
// of strings. The array forms are stricter about length: one element for the message and exactly
// three for a server, so null has to stand in for a missing value. Key case matters, and a
// repeated known key is an error rather than an override.
TEST(TurnCredentialsReader, RefusesEverythingElseWhole) {
  const char* cases[] = {
      "",
      "null",
      "[]",
      R"({"turnCredentials":null})",
      R"({})",
      R"({"TurnCredentials":[]})",
      R"({"turnCredentials":[]} x)",
      R"({"turnCredentials":[]}{})",
      R"({"turnCredentials":[],"turnCredentials":[]})",
      R"({"turnCredentials":[{"urls":["a"],"urls":["b"]}]})",
      R"({"turnCredentials":[{"username":"u","credential":"c"}]})",
      R"({"turnCredentials":[{"urls":null}]})",
      R"({"turnCredentials":[{"urls":"turn:h"}]})",
      R"({"turnCredentials":[{"urls":[1]}]})",
      R"({"turnCredentials":[{"urls":["a"],"username":5}]})",
      R"({"turnCredentials":[{"urls":["a"],"credential":false}]})",
      // One bad entry discards the good ones too.
      R"({"turnCredentials":[{"urls":["good"]},{"urls":["bad"],"username":[]}]})",
      R"([[],[]])",
      R"([[["a"],null]])",
      R"([[["a"],null,null,null]])",
      R"({"turnCredentials":[[["a"],"u"]]})",
      R"({"turnCredentials":{"urls":["a"]}})",
      R"({"turnCredentials":[null]})",
      "{\"turnCredentials\":[{\"urls\":[\"a\"]}]",
      "\"{\\\"turnCredentials\\\":[]}\"",
  };
  for (const char* text : cases)
    EXPECT_FALSE(parse_turn_credentials(text).ok()) << text;
  // Read only up to the NUL, this would pass for an empty list.
  auto nul = parse_turn_credentials(std::string("{\"turnCredentials\":[]}\0{}", 25));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "a NUL byte at offset 22, which no JSON text holds");
}

// The user name alone picks the type: present, even if empty, it gives Password; absent, it gives
// Unspecified, even when there is a credential. Absent strings become empty ones.
TEST(IceServerList, ConversionAndCredentialType) {
  struct Case {
    IceServerV1 in;
    IceServer out;
  } cases[] = {
      {v1({"turn:a", "turn:b"}, "u", "c"),
       {{"turn:a", "turn:b"}, "u", "c", CredentialType::Password}},
      {v1({"a"}, "", std::nullopt), {{"a"}, "", "", CredentialType::Password}},
      {v1({"a"}, std::nullopt, "c"), {{"a"}, "", "c", CredentialType::Unspecified}},
      {v1({}, std::nullopt, std::nullopt), {{}, "", "", CredentialType::Unspecified}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ice_server_from_v1(c.in), c.out);
}

TEST(IceServerList, StoredDefaultFirstReplacedWholeAndWakesWaiters) {
  Options o;
  o.stun_server = "stun:stun.example.invalid:19302";
  IceServerSlot slot;
  bool woke = false;
  std::thread waiter([&] {
    std::unique_lock lock(slot.mutex);
    // The predicate covers both orders: if the store runs before this thread gets the lock, the
    // wait returns at once instead of missing the notification.
    slot.cv.wait(lock, [&] { return slot.servers.has_value(); });
    woke = true;
  });
  store_ice_servers(slot, o,
                    {v1({"turn:1"}, "u", "c"), v1({"turn:2"}, std::nullopt, std::nullopt)});
  // Joining makes the write to woke visible here and leaves no other thread using the slot, so the
  // checks below read it without the mutex.
  waiter.join();
  EXPECT_TRUE(woke);
  ASSERT_EQ(slot.servers->size(), 3u);
  EXPECT_EQ((*slot.servers)[0], (IceServer{{o.stun_server}, "", "", CredentialType::Unspecified}));
  EXPECT_EQ((*slot.servers)[1].urls, std::vector<std::string>{"turn:1"});
  EXPECT_EQ((*slot.servers)[2].urls, std::vector<std::string>{"turn:2"});
  // An empty list still stores the default server. Appending instead of replacing would leave four
  // entries here.
  store_ice_servers(slot, o, {});
  ASSERT_EQ(slot.servers->size(), 1u); // never two default servers
  EXPECT_EQ((*slot.servers)[0].urls, std::vector<std::string>{o.stun_server});

  o.stun_server.clear(); // "none": the default list is empty
  EXPECT_TRUE(default_ice_servers(o).empty());
}

// The message rendering may show user names but no credentials, nor a password embedded in a URL.
// The log is stricter and hides user names too. The capture has to exist before the store call,
// which writes the one log line counted at the end.
TEST(IceServerList, RenderingsNeverShowCredentials) {
  test_support::LogCapture log;
  TurnCredentialsMessage m{
      {v1({"turn:h:1?transport=udp", "turns:user:pw@h:2"}, "alice", "s3cr:et@/%"),
       v1({"a"}, std::nullopt, std::nullopt)}};
  auto rm = render_message(m);
  EXPECT_EQ(rm.find("s3cr"), std::string::npos) << rm;
  EXPECT_EQ(rm.find("pw@"), std::string::npos) << rm;
  EXPECT_NE(rm.find("alice"), std::string::npos);
  EXPECT_NE(rm.find("username: None"), std::string::npos);
  Options o;
  IceServerSlot slot;
  store_ice_servers(slot, o, m.turn_credentials);
  auto rs = render_servers(*slot.servers);
  EXPECT_EQ(rs.find("s3cr"), std::string::npos) << rs;
  EXPECT_NE(rs.find("credential_type: Password"), std::string::npos);
  EXPECT_FALSE(log.any_contains("s3cr"));
  EXPECT_FALSE(log.any_contains("alice")); // user names are masked in the log like passwords
  EXPECT_EQ(log.count("new default servers: "), 1u);
}

// The first STUN URL becomes the single STUN server, and each usable TURN URL gets its user name
// and credential written in before the host. These are percent-encoded byte by byte, so that a
// colon, at sign or slash in them cannot pass for a URL delimiter: é is two UTF-8 bytes and
// becomes %C3%A9. A TURN URL without a port gets 3478, as the [::1] case shows.
TEST(IceServerList, WebrtcbinForms) {
  std::vector<IceServer> servers = {
      {{"stun:stun.one:19302", "stun:stun.two:3478"}, "", "", CredentialType::Unspecified},
      {{"turn:127.0.0.1:3478?transport=udp", "turn:[::1]?transport=tcp", "turns:t.example:5349",
        "http://x"},
       "us:er@x",
       "p@ss:w/rd%#+ é",
       CredentialType::Password},
      {{"turn:no-user:3478"}, "", "c", CredentialType::Unspecified},
  };
  auto cfg = gst_ice_config(servers);
  EXPECT_EQ(cfg.stun_server, "stun://stun.one:19302");
  std::string user = "us%3Aer%40x", pass = "p%40ss%3Aw%2Frd%25%23%2B%20%C3%A9";
  std::vector<std::string> turn = {
      "turn://" + user + ":" + pass + "@127.0.0.1:3478?transport=udp",
      "turn://" + user + ":" + pass + "@[::1]:3478?transport=tcp",
      "turns://" + user + ":" + pass + "@t.example:5349",
  };
  EXPECT_EQ(cfg.turn_servers, turn);
  EXPECT_EQ(cfg.ignored, 3u); // the second STUN server, the http URL, the TURN URL without user
}
