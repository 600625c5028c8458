#pragma once
// On-CPU time per thread of a process, from /proc/<pid>/task/<tid>/schedstat (nanoseconds, as
// the scheduler counts it) with the thread's name from comm; a thread that ended between two
// samples drops out of the difference.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

struct ThreadSample {
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t wakeups = 0; // voluntary context switches
};

using ProcessSample = std::map<pid_t, ThreadSample>; // by thread id

inline ProcessSample sample_threads(pid_t pid) {
  ProcessSample out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    ThreadSample t;
    std::ifstream comm(e.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(e.path() / "schedstat");
    if (!(sched >> t.cpu_ns)) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups = std::stoull(line.substr(24));
    }
    out[static_cast<pid_t>(std::stol(e.path().filename().string()))] = t;
  }
  return out;
}

// Per thread name: CPU nanoseconds and wake-ups between two samples (threads of one name summed).
struct ThreadCost {
  std::uint64_t cpu_ns = 0;
  std::uint64_t wakeups = 0;
  int threads = 0;
};

inline std::map<std::string, ThreadCost> cost_between(const ProcessSample& before,
                                                      const ProcessSample& after) {
  std::map<std::string, ThreadCost> out;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    ThreadCost& c = out[a.name];
    ++c.threads;
    c.cpu_ns += a.cpu_ns - (b != before.end() ? b->second.cpu_ns : 0);
    c.wakeups += a.wakeups - (b != before.end() ? b->second.wakeups : 0);
  }
  return out;
}

} // namespace bench
