#pragma once
// libnice skips loopback addresses, so the WebRTC tests need a network namespace with a veth
// pair (198.18.0.1/24, 198.18.0.2/24) and a default route, where nothing leaves the machine.
// Under the test services (ORU_TEST_NETNS=1) the namespace exists already; otherwise the test
// binary runs itself again under `unshare -n`. Where that is not permitted, tests skip, and say
// so on stderr; where the run was to make one (ORU_REQUIRE_NETNS=1, as `make test` and `make tsan`
// set), they fail instead, so a run that could make none cannot pass having run none of them.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace webrtc_test {

inline bool in_netns() {
  const char* v = std::getenv("ORU_TEST_NETNS");
  return v && std::string(v) == "1";
}

inline bool netns_required() {
  const char* v = std::getenv("ORU_REQUIRE_NETNS");
  return v && std::string(v) == "1";
}

inline void warn_netns_skip(const char* why) {
  std::fprintf(stderr,
               "\n*** SKIPPED, NOT RUN: %s; set ORU_REQUIRE_NETNS=1 to make this a failure\n", why);
}

// Call first in main(). Returns only when this process should run the tests itself.
inline void enter_netns(int argc, char** argv) {
  if (in_netns() || std::getenv("ORU_NETNS_TRIED")) return;
  setenv("ORU_NETNS_TRIED", "1", 1);
  std::string script =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 198.18.0.1/24 dev v0 && ip addr add 198.18.0.2/24 dev v1 && "
      "ip link set v0 up && ip link set v1 up && ip route add default via 198.18.0.2 dev v0 && "
      "ORU_TEST_NETNS=1 exec \"$0\" \"$@\"";
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                             const_cast<char*>("sh"), const_cast<char*>("-c"), script.data()};
  for (int i = 0; i < argc; ++i)
    args.push_back(argv[i]);
  args.push_back(nullptr);
  if (std::system("unshare -n true >/dev/null 2>&1") == 0) {
    execvp("unshare", args.data());
  }
  // Not permitted: run here, and the fixtures skip.
}

} // namespace webrtc_test

// Fails the test where a namespace was required, else skips it loudly.
#define ORU_NETNS_MISSING(why)                                                                     \
  do {                                                                                             \
    if (::webrtc_test::netns_required()) GTEST_FAIL() << (why) << " (ORU_REQUIRE_NETNS=1)";        \
    ::webrtc_test::warn_netns_skip(why);                                                           \
    GTEST_SKIP() << (why);                                                                         \
  } while (0)

#define ORU_REQUIRE_NETNS()                                                                        \
  if (!::webrtc_test::in_netns())                                                                  \
  ORU_NETNS_MISSING("no network namespace (unshare -n not permitted)")
