#pragma once
// libnice skips loopback addresses, so the WebRTC tests need a network namespace with a veth
// pair (198.18.0.1/24, 198.18.0.2/24) and a default route, where nothing leaves the machine.
// Under the test services (ORU_TEST_NETNS=1) the namespace exists already; otherwise the test
// binary runs itself again under `unshare -n`. Where that is not permitted, tests skip.
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace webrtc_test {

inline bool in_netns() {
  const char* v = std::getenv("ORU_TEST_NETNS");
  return v && std::string(v) == "1";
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
