// The log redacts every record before it is cut, so a page's console line costs the redaction of
// its whole length. A size ladder per text: the time per byte stays flat where the pass is linear
// and doubles with each rung where it is not.
#include "core/redact.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes)
    out.append(piece);
  out.resize(bytes);
  return out;
}

double best_ms(const std::string& text, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto out = core::redact_secrets(text);
    auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (out.empty() && !text.empty()) std::puts("");
    best = std::min(best, ms);
  }
  return best;
}

} // namespace

// Argument: the largest rung in KiB (default 4096), for a build whose pass is not linear.
int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) << 10 : 4 << 20;
  struct Text {
    const char* name;
    std::string (*make)(std::size_t);
  };
  const std::vector<Text> texts = {
      {"plain text", [](std::size_t n) { return repeated("the quick brown fox ", n); }},
      {"\"turn:\" repeated", [](std::size_t n) { return repeated("turn:", n); }},
      {"\"stun:\" + '@' run", [](std::size_t n) { return "stun:" + repeated("@", n); }},
      {"\"turn:h\" + '?' run", [](std::size_t n) { return "turn:h" + repeated("?", n); }},
      {"\"turn:h?a=1\" repeated", [](std::size_t n) { return repeated("turn:h?a=1&", n); }},
      {"\"password:\" repeated", [](std::size_t n) { return repeated("password:", n); }},
      {"\"login-token/\" repeated", [](std::size_t n) { return repeated("login-token/", n); }},
      {"\"a=fingerprint:\" repeated", [](std::size_t n) { return repeated("a=fingerprint:", n); }},
  };
  std::vector<std::size_t> sizes;
  for (std::size_t s = 16 << 10; s <= largest; s *= 4)
    sizes.push_back(s);
  std::printf("%-26s", "text \\ size");
  for (auto s : sizes)
    std::printf(" %10zu KiB", s >> 10);
  std::printf("   (best of 3, ms; ns per byte at the largest)\n");
  for (const auto& t : texts) {
    std::printf("%-26s", t.name);
    double last = 0;
    for (auto s : sizes) {
      last = best_ms(t.make(s), 3);
      std::printf(" %14.2f", last);
    }
    std::printf("   %.2f ns/B\n", last * 1e6 / static_cast<double>(sizes.back()));
  }
  return 0;
}
