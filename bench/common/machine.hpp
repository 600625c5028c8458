#pragma once
// What the machine was doing when a benchmark ran, printed beside its figures.
#include <fstream>
#include <string>

namespace bench {

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

} // namespace bench
