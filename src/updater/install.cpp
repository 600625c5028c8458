#include "updater/install.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace updater {
namespace {

constexpr const char* kTarget = "oru-updater";
constexpr const char* kWorkPrefix = "update-";
constexpr const char* kLockName = ".lock";

// Closes [from, to] in a forked child (async-signal-safe).
void close_from_to(unsigned int from, unsigned int to) {
  if (::close_range(from, to, 0) == 0) return;
  for (unsigned int fd = from; fd <= to && fd < 65536; ++fd)
    ::close(static_cast<int>(fd));
}

// One int from `fd`, resuming after signals; the byte count read (0 at end of file).
ssize_t read_int(int fd, int& value) {
  ssize_t n;
  while ((n = ::read(fd, &value, sizeof value)) < 0 && errno == EINTR) {
  }
  return n;
}

// What the system reads of a file to choose how to run it; a "#!" line must name its
// interpreter within it.
constexpr std::size_t kExecHeadBytes = 256;

// An ELF header for this machine: its class, byte order and machine are this build's.
bool elf_for_this_machine(const std::array<char, kExecHeadBytes>& head, std::size_t n) {
  if (n < 20) return false; // e_ident, e_type, e_machine
  const unsigned char word_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  const unsigned char byte_order =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (static_cast<unsigned char>(head[EI_CLASS]) != word_class ||
      static_cast<unsigned char>(head[EI_DATA]) != byte_order)
    return false;
  std::uint16_t machine = 0;
  std::memcpy(&machine, head.data() + 18, sizeof machine); // in this machine's byte order
#if defined(__x86_64__)
  return machine == EM_X86_64;
#elif defined(__aarch64__)
  return machine == EM_AARCH64;
#elif defined(__i386__)
  return machine == EM_386;
#else
  (void)machine;
  return true;
#endif
}

// The interpreter a "#!" head names, read as the system reads it; nothing when it names none it
// could run (no name, or one cut off by the end of what is read).
std::optional<std::string> interpreter_of(const std::array<char, kExecHeadBytes>& head) {
  constexpr std::string_view kBlanks = " \t";
  constexpr std::string_view kEnds(" \t\0", 3);
  std::string_view text(head.data(), head.size()); // padded with NULs past the file's end
  auto end = text.find('\n');
  if (end == std::string_view::npos) {
    // Without the line's end, only a name followed by a blank or the file's end is whole.
    const auto start = text.find_first_not_of(kBlanks, 2);
    if (start == std::string_view::npos || start >= text.size() - 1) return std::nullopt;
    const auto after = text.find_first_of(kEnds, start);
    if (after == std::string_view::npos || after >= text.size() - 1) return std::nullopt;
    end = text.size() - 1;
  }
  auto line = text.substr(2, end - 2);
  const auto start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  auto name = line.substr(0, line.find_first_of(kEnds));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Why the system would refuse to run `path` from `folder`, or nothing: it must be a regular file
// we may run, and an ELF for this machine or a "#!" line naming an interpreter that is there to
// be run. What only the exec can find (an interpreter that is not a program itself) is left.
std::optional<std::string> unrunnable(const std::string& path, const std::string& folder) {
  const std::string cannot_run = core::errno_message(ENOEXEC);
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return core::errno_message(errno);
  if (!S_ISREG(st.st_mode)) return core::errno_message(EACCES);
  if (::access(path.c_str(), X_OK) != 0) return core::errno_message(errno);
  std::array<char, kExecHeadBytes> head{};
  std::size_t n = 0;
  while (n < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + n, head.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::errno_message(errno);
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  if (n >= 4 && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0)
    return elf_for_this_machine(head, n) ? std::nullopt : std::optional(cannot_run);
  if (n < 2 || head[0] != '#' || head[1] != '!') return cannot_run;
  const auto name = interpreter_of(head);
  if (!name) return cannot_run;
  // A relative name is found from the folder the installer runs in.
  std::filesystem::path interpreter(*name);
  if (interpreter.is_relative()) interpreter = std::filesystem::path(folder) / interpreter;
  const auto its = "its interpreter " + *name + ": ";
  if (::stat(interpreter.c_str(), &st) != 0) return its + core::errno_message(errno);
  if (!S_ISREG(st.st_mode)) return its + core::errno_message(EACCES);
  if (::access(interpreter.c_str(), X_OK) != 0) return its + core::errno_message(errno);
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> default_cache_dir(std::string_view identifier) {
  auto base = core::user_cache_dir();
  if (!base) return std::nullopt;
  return *base / std::string(identifier) / "updates";
}

core::Result<WorkDir> make_work_dir(const std::filesystem::path& cache_dir) {
  if (auto error = core::make_private_dir(cache_dir))
    return core::err("cannot create " + cache_dir.string() + ": " + *error);
  std::string pattern = (cache_dir / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return core::err(core::errno_text("mkdtemp " + pattern));
  WorkDir dir{std::filesystem::path(pattern), {}};
  const auto lock = dir.path / kLockName;
  dir.lock.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!dir.lock || ::flock(dir.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    auto error = core::errno_text("locking " + lock.string());
    std::error_code ignored;
    std::filesystem::remove_all(dir.path, ignored);
    return core::err(error);
  }
  return dir;
}

void remove_leftovers(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(cache_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(kWorkPrefix, 0) != 0) continue;
    // Held for the removal: an installer that still runs from the folder holds it, and so
    // does a folder this run is still making.
    core::UniqueFd lock(
        ::open((it->path() / kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      ORU_INFO(kTarget, "keeping {}: it is still in use", it->path().string());
      continue;
    }
    std::error_code remove_error;
    std::filesystem::remove_all(it->path(), remove_error);
    if (remove_error)
      ORU_WARN(kTarget, "cannot remove {}: {}", it->path().string(), remove_error.message());
  }
}

std::vector<std::string> forwarded_args(const std::vector<std::string>& args) {
  static constexpr std::string_view kKept[] = {"--environment", "-e", "--updater", "-u"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (auto kept : kKept) {
      if (a == kept) {
        if (i + 1 < args.size()) {
          out.push_back(a);
          out.push_back(args[++i]);
        }
        break;
      }
      // "--updater=test", "-utest"
      const std::string joined = std::string(kept) + (kept.size() > 2 ? "=" : "");
      if (a.size() > joined.size() && a.rfind(joined, 0) == 0) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

core::Result<PreparedInstaller> PreparedInstaller::prepare(const std::filesystem::path& installer,
                                                           const std::vector<std::string>& args,
                                                           int keep_fd) {
  // Everything the children use is made before the fork: after it, in a threaded program, only
  // async-signal-safe calls are allowed.
  std::string path = installer.string();
  const std::string folder = installer.parent_path().string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto cannot = [&path](int error) {
    return core::err("cannot start the installer " + path + ": " + core::errno_message(error));
  };
  // What the exec would refuse is refused now, while the program still runs whole.
  if (auto why = unrunnable(path, folder))
    return core::err("cannot start the installer " + path + ": " + *why);

  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return core::err(core::errno_text("opening /dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::err(core::errno_text("pipe"));
  core::UniqueFd report_read(report[0]), report_write(report[1]);
  // A socket, not a pipe: writing to a gate whose process is gone fails without a signal.
  int gate[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0)
    return core::err(core::errno_text("socketpair"));
  core::UniqueFd gate_write(gate[0]), gate_read(gate[1]);

  // The descriptors the installer's process keeps until its exec, in order; all others close.
  int kept[3] = {gate_read.get(), report_write.get(), keep_fd};
  std::sort(kept, kept + 3);

  // The middle child starts a session and the installer in it, then ends at once: the installer
  // is handed to init, outlives us, and holds no terminal of ours.
  const pid_t middle = ::fork();
  if (middle < 0) return core::err(core::errno_text("fork"));
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      const int report_fd = report_write.get(), gate_fd = gate_read.get();
      auto fail = [report_fd](int error) {
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
      };
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      // None of the program's descriptors stays open in the waiting process: a listening
      // socket held here would keep its port taken after the program let go of it.
      unsigned int from = 3;
      for (int fd : kept) {
        if (fd < static_cast<int>(from)) continue;
        if (static_cast<unsigned int>(fd) > from)
          close_from_to(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned int>(fd) + 1;
      }
      close_from_to(from, ~0U);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      if (::chdir(folder.c_str()) != 0) fail(errno);
      if (::access(argv[0], X_OK) != 0) fail(errno);
      int ready = 0;
      (void)!::write(report_fd, &ready, sizeof ready);
      char go = 0;
      ssize_t n;
      while ((n = ::read(gate_fd, &go, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) ::_exit(0); // dropped unlaunched
      // The report and gate descriptors close at the exec, which tells the parent it worked.
      ::execve(argv[0], argv.data(), environ);
      fail(errno);
    }
    if (child < 0) {
      int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  report_write.reset();
  gate_read.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int answer = 0;
  const ssize_t n = read_int(report_read.get(), answer);
  if (n < 0) return cannot(errno);
  if (n != sizeof answer)
    return core::err("cannot start the installer " + path + ": its process ended unready");
  if (answer != 0) return cannot(answer);
  return PreparedInstaller(std::move(path), std::move(gate_write), std::move(report_read));
}

core::Status PreparedInstaller::launch() {
  if (!gate_) return core::err("the installer " + path_ + " was launched already");
  auto sent = core::write_all(gate_.get(), "g");
  gate_.reset();
  int error = 0;
  const ssize_t n = read_int(report_.get(), error);
  report_.reset();
  if (n == sizeof error)
    return core::err("cannot start the installer " + path_ + ": " + core::errno_message(error));
  if (!sent) return core::err("cannot start the installer " + path_ + ": " + sent.error());
  return {};
}

core::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args) {
  ORU_TRY_ASSIGN(auto prepared, PreparedInstaller::prepare(installer, args));
  return prepared.launch();
}

} // namespace updater
