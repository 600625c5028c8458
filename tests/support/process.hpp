#pragma once
// Child processes for the end-to-end tests: each in a process group of its own, so that a stop
// reaches everything it started (a shell loop and its player, the program and its browser
// helpers); and a look at the process table to find what a process left behind.
#include "support/eventually.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

inline Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Points everything a child keeps (its config, data and cache, its runtime sockets, the browser
// engine's profile, temporary files) below `dir`, and makes the folders.
inline void keep_below(const std::filesystem::path& dir, Env& env) {
  env["XDG_RUNTIME_DIR"] = dir.string();
  env["XDG_CONFIG_HOME"] = (dir / "config").string();
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["XDG_CACHE_HOME"] = (dir / "cache").string();
  env["HOME"] = dir.string();
  env["TMPDIR"] = dir.string();
  for (const char* d : {"config", "data", "cache"})
    std::filesystem::create_directories(dir / d);
}

class Process {
public:
  // Starts argv[0] (looked up in PATH) with `env` as its whole environment, standard input from
  // /dev/null and standard output and error appended to `log`. Check running() afterwards.
  Process(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log)
      : name_(argv.empty() ? "" : argv[0]) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
      env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (args[0] == nullptr ||
        posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill_group(SIGKILL); }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

  // False once the process has ended (it is reaped then; exit_status() tells how).
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return !status_;
  }

  // The wait status once it has ended, waiting at most `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    test_support::eventually([&] { return !running(); }, limit, std::chrono::milliseconds(20));
    return status_;
  }

  // Signals the whole group (what the process started stays in it unless it moved away).
  // Once the leader is reaped, only while the group still has members (its id may be reused
  // after that).
  void signal_group(int sig) {
    if (pid_ <= 0) return;
    if (status_ && !group_alive()) return;
    ::kill(-pid_, sig);
  }

  bool group_alive() const;

  // Ends the group and reaps the leader.
  void kill_group(int sig) {
    if (pid_ <= 0) return;
    signal_group(sig);
    if (!status_) {
      int st = 0;
      if (sig == SIGKILL) {
        if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
      } else if (!wait_for(std::chrono::seconds(5))) {
        signal_group(SIGKILL);
        if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
      }
    }
    pid_ = -1;
  }

private:
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string describe_status(std::optional<int> st) {
  if (!st) return "still running";
  if (WIFEXITED(*st)) return "exited with " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return std::string("killed by signal ") + strsignal(WTERMSIG(*st));
  return "ended with status " + std::to_string(*st);
}

// Runs a command to its end; its exit code, or -1.
inline int run_to_end(std::vector<std::string> argv, const Env& env,
                      const std::filesystem::path& log,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Process p(std::move(argv), env, log);
  if (!p.started()) return -1;
  auto st = p.wait_for(limit);
  if (!st) return -1;
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

struct ProcInfo {
  pid_t pid = 0, ppid = 0, pgid = 0;
  char state = '?';
  unsigned long long start_time = 0; // clock ticks after boot: tells a reused pid apart
  std::string comm;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt; // it ended while it was read (the read fails with ESRCH)
  }
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;)
    f.push_back(w);
  // Fields from the 3rd on: state ppid pgrp session ... starttime is the 22nd.
  if (f.size() < 20) return std::nullopt;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.ppid = std::stoi(f[1]);
  p.pgid = std::stoi(f[2]);
  p.start_time = std::stoull(f[19]);
  return p;
}

inline std::vector<ProcInfo> process_table() {
  std::vector<ProcInfo> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = proc_info(std::stoi(n))) out.push_back(*p);
  }
  return out;
}

// Every process below `root` (not `root` itself).
inline std::vector<ProcInfo> descendants(pid_t root) {
  auto table = process_table();
  std::set<pid_t> inside{root};
  std::vector<ProcInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (!inside.count(p.pid) && inside.count(p.ppid)) {
        inside.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

inline bool Process::group_alive() const {
  for (const auto& p : process_table())
    if (p.pgid == pid_ && p.state != 'Z') return true;
  return false;
}

// Orphans of the processes this one starts come back to it, so that they can be seen (and
// reaped) after their parent is gone.
inline void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Which of `earlier` still run (same pid and start time, not a zombie); zombies that came back
// to this process are reaped on the way.
inline std::vector<ProcInfo> still_running(const std::vector<ProcInfo>& earlier) {
  std::vector<ProcInfo> out;
  for (const auto& e : earlier) {
    auto now = proc_info(e.pid);
    if (!now || now->start_time != e.start_time) continue;
    if (now->state == 'Z') {
      if (now->ppid == ::getpid()) ::waitpid(e.pid, nullptr, WNOHANG);
      continue;
    }
    out.push_back(*now);
  }
  return out;
}

// Names of the threads of `pid` (as the kernel has them: at most 15 characters).
inline std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

} // namespace e2e
