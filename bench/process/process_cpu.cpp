// Samples a running process over a fixed window: the CPU of each of its threads (by name; the
// scheduler's on-CPU time) and its PSS. With --tree the process's descendants are counted too,
// one line per process. The last line is for scripts: "total <ms CPU per s> pss <kB>".
//   bench_process_cpu [--tree] PID SECONDS
#include "common/thread_cpu.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4));
  }
  return 0;
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The process and, with `tree`, every process below it (through each thread's children).
std::vector<pid_t> processes(pid_t root, bool tree) {
  std::vector<pid_t> out{root};
  if (!tree) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto tasks = bench::sample_threads(out[i]);
    for (const auto& [tid, t] : tasks) {
      std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(tid) +
                       "/children");
      for (pid_t child; in >> child;)
        out.push_back(child);
    }
  }
  return out;
}

// Where in the program a thread belongs, by its name: the captures' own threads, the
// volume meter, GStreamer's (webrtcbin and its elements' task threads), the threads that carry
// the process's own name (the main thread, the run time's workers, watchers) and the rest,
// which are the web engine's.
std::string group_of(const std::string& thread, const std::string& process) {
  if (thread == "oru-volume") return "meter";
  if (thread.rfind("oru-", 0) == 0) return "capture";
  if (thread.find(":src") != std::string::npos || thread.find(":sink") != std::string::npos ||
      thread.rfind("webrtcbin", 0) == 0 || thread.rfind("rtpsession", 0) == 0 ||
      thread == "GstSystemClock")
    return "gstreamer";
  if (thread == process) return "program";
  return "web engine";
}

} // namespace

int main(int argc, char** argv) {
  int at = 1;
  bool tree = false;
  if (at < argc && std::string(argv[at]) == "--tree") {
    tree = true;
    ++at;
  }
  if (argc - at != 2) {
    std::fprintf(stderr, "usage: bench_process_cpu [--tree] PID SECONDS\n");
    return 2;
  }
  const pid_t root = static_cast<pid_t>(std::atol(argv[at]));
  const double window = std::atof(argv[at + 1]);
  if (root <= 0 || window <= 0) {
    std::fprintf(stderr, "bench_process_cpu: PID and SECONDS must be positive numbers\n");
    return 2;
  }
  const auto pids = processes(root, tree);
  std::vector<bench::ProcessSample> before;
  for (pid_t p : pids)
    before.push_back(bench::sample_threads(p));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  std::vector<bench::ProcessSample> after;
  for (pid_t p : pids)
    after.push_back(bench::sample_threads(p));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  double total = 0;
  std::uint64_t pss = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (after[i].empty()) continue; // it ended meanwhile
    const auto costs = bench::cost_between(before[i], after[i]);
    double sum = 0;
    for (const auto& [name, c] : costs)
      sum += static_cast<double>(c.cpu_ns) / 1e6 / wall;
    const auto kb = pss_kb(pids[i]);
    pss += kb;
    total += sum;
    std::printf("process %d %s: %.2f ms CPU/s, PSS %llu kB\n", pids[i],
                process_name(pids[i]).c_str(), sum, static_cast<unsigned long long>(kb));
    if (tree && i > 0) continue;
    std::map<std::string, double> groups;
    for (const auto& [name, c] : costs)
      groups[group_of(name, process_name(pids[i]))] += static_cast<double>(c.cpu_ns) / 1e6 / wall;
    if (!tree) {
      for (const auto& [g, ms] : groups)
        std::printf("  group %s: %.2f ms/s\n", g.c_str(), ms);
    }
    for (const auto& [name, c] : costs) {
      const double ms = static_cast<double>(c.cpu_ns) / 1e6 / wall;
      if (ms < 0.05) continue;
      std::printf("  thread %-16s x%-3d %8.2f ms/s %7.0f wakes/s\n", name.c_str(), c.threads, ms,
                  static_cast<double>(c.wakeups) / wall);
    }
  }
  std::printf("total %.2f pss %llu\n", total, static_cast<unsigned long long>(pss));
  return 0;
}
