#include "signin/registration.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace signin {
namespace {

constexpr const char* kTarget = "oru-custom-protocol";

core::Status write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return core::err(core::errno_text("creating " + tmp.string()));
  if (auto w = core::write_all(fd.get(), text); !w) {
    ::unlink(tmp.c_str());
    return core::err("writing " + tmp.string() + ": ", std::move(w).take_error());
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = core::err(core::errno_text("renaming to " + path.string()));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

} // namespace

core::Result<std::filesystem::path> program_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return core::err(core::errno_text("reading /proc/self/exe"));
  if (static_cast<std::size_t>(n) == buf.size()) return core::err("program path too long");
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(buf).ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return std::filesystem::path(buf);
}

std::string desktop_exec_quote(std::string_view path) {
  // A plain path goes unquoted: xdg-open without a desktop environment takes the Exec key's first
  // word as the program, quotes and all, and could not start a quoted one.
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-,@:=", c) != nullptr;
  });
  if (plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
    // Inside a quoted argument these take a backslash; the string escapes then double it.
    case '"':
    case '`':
    case '$':
      out += "\\\\";
      out += c;
      break;
    case '\\':
      out += "\\\\\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '%':
      out += "%%";
      break;
    default:
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_entry_text(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orupa\n"
         "Exec=" +
         desktop_exec_quote(program.string()) +
         " %u\n"
         "MimeType=x-scheme-handler/orupa;\n"
         "NoDisplay=true\n";
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

core::Status run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::err("no program to run");
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::err(argv[0] + ": " + core::errno_message(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::err(core::errno_text("waiting for " + argv[0]));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return core::err(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return core::err(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

core::Status register_scheme(const RegistrationOptions& options) {
  auto data = options.data_dir ? options.data_dir : core::user_data_dir();
  if (!data) return core::err("no data folder (neither XDG_DATA_HOME nor a home folder)");
  std::filesystem::path program;
  if (options.program) {
    program = *options.program;
  } else {
    ORU_TRY_ASSIGN(program, program_path());
  }
  std::filesystem::path apps = *data / "applications";
  // A folder made here is private; an existing one is left as the user has it.
  std::error_code ec;
  if (!std::filesystem::is_directory(apps, ec)) {
    if (auto e = core::make_private_dir(apps))
      return core::err("creating " + apps.string() + ": " + *e);
  }
  ORU_TRY(write_file_atomically(apps / kDesktopFileName, desktop_entry_text(program)));
  ORU_TRY(run_program({"xdg-mime", "default", kDesktopFileName, kSchemeMimeType}));
  if (find_in_path("update-desktop-database"))
    ORU_TRY(run_program({"update-desktop-database", apps.string()}));
  return {};
}

void register_deep_link_handler(const RegistrationOptions& options) {
  if (auto r = register_scheme(options); !r)
    ORU_ERROR(kTarget, "failed to register deep link handler: {}", r.error());
  else
    ORU_INFO(kTarget, "registered as the handler of orupa: links");
}

} // namespace signin
