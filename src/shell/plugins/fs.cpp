// The fs plugin: writes only to files the user chose in a save dialog of this session (the same
// absolute path, without "." or ".." parts). Symbolic links are never followed in the last part,
// the folder must still be the one chosen, and only a regular file is read or written: what else
// is put in the chosen place (a FIFO, a device) is refused without waiting on it. Every command
// waits for the disk, so each runs on the files strand, the lock held only to look up a choice or
// a descriptor.
#include "shell/plugins/plugin.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

constexpr std::size_t kMaxResources = 64;

std::string errno_only() {
  return core::errno_message(errno);
}

Result<ChosenFile> allowed(Context& s, const std::string& path) {
  auto where = locate(path);
  if (!where) return core::err("Path " + path + " was not chosen in a save dialog");
  std::lock_guard lock(s.mutex);
  auto it = s.chosen.find(canonical(*where));
  if (it == s.chosen.end()) return core::err("Path " + path + " was not chosen in a save dialog");
  return it->second;
}

Result<ChosenFile> allowed_arg(Context& s, const Args& r, const char* key) {
  ORU_TRY_ASSIGN(auto path, r.str(key));
  return allowed(s, path);
}

// Opens the chosen folder and checks it is still the one the user chose.
Result<core::UniqueFd> open_dir(const ChosenFile& c) {
  core::UniqueFd dir(::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return core::err(core::errno_text("folder " + c.dir));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino)
    return core::err("folder " + c.dir + " changed since it was chosen");
  return dir;
}

// How a chosen file is opened for a command.
enum class Open { Existing, CreateOrTruncate, CreateOrAppend };

// Why the chosen place cannot be opened: a link or anything but a regular file (a FIFO, a device)
// is named as such, anything else by the system's reason.
std::string open_refusal(const ChosenFile& c, int dir, int err) {
  struct stat st {};
  if (::fstatat(dir, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return canonical(c) + " is a symbolic link";
    if (!S_ISREG(st.st_mode)) return canonical(c) + " is not a regular file";
  }
  return canonical(c) + ": " + core::errno_message(err);
}

// Opens non-blocking, so that a FIFO or a device put in the chosen place answers at once instead
// of holding the files strand (and with it every later command and the program's end); a new
// file is created exclusively, so what is opened is always what was checked. Truncation waits
// until the file is known to be a regular one.
Result<core::UniqueFd> open_chosen(const ChosenFile& c, int access, Open how) {
  ORU_TRY_ASSIGN(auto dir, open_dir(c));
  const int flags = access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
                    (how == Open::CreateOrAppend ? O_APPEND : 0);
  core::UniqueFd fd;
  // Two rounds: a file that appears or goes between the two opens is looked at once more.
  for (int round = 0; round < 2 && !fd; ++round) {
    fd.reset(::openat(dir.get(), c.name.c_str(), flags));
    if (fd || errno != ENOENT || how == Open::Existing) break;
    fd.reset(::openat(dir.get(), c.name.c_str(), flags | O_CREAT | O_EXCL, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return core::err(open_refusal(c, dir.get(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::err(core::errno_text(canonical(c)));
  if (!S_ISREG(st.st_mode)) return core::err(canonical(c) + " is not a regular file");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return core::err(core::errno_text(canonical(c)));
  if (how == Open::CreateOrTruncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
    return core::err(core::errno_text(canonical(c)));
  return fd;
}

R write_contents(const ChosenFile& c, const std::string& contents, bool append) {
  ORU_TRY_ASSIGN(auto fd,
                 open_chosen(c, O_WRONLY, append ? Open::CreateOrAppend : Open::CreateOrTruncate));
  return done(core::write_all(fd.get(), contents));
}

R write_text_file(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto c, allowed_arg(s, r, "path"));
  ORU_TRY_ASSIGN(auto contents, r.str("contents"));
  ORU_TRY_ASSIGN(bool append, r.flag("append"));
  return write_contents(c, contents, append);
}

R write_file(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto c, allowed_arg(s, r, "path"));
  ORU_TRY_ASSIGN(auto contents, r.bytes("contents"));
  ORU_TRY_ASSIGN(bool append, r.flag("append"));
  return write_contents(c, contents, append);
}

R truncate(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto c, allowed_arg(s, r, "path"));
  ORU_TRY_ASSIGN(auto len, r.uint("len", false, 0, INT64_MAX));
  ORU_TRY_ASSIGN(auto fd, open_chosen(c, O_WRONLY, Open::Existing));
  if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) return core::err(errno_only());
  return Json(nullptr);
}

R remove(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto c, allowed_arg(s, r, "path"));
  ORU_TRY_ASSIGN(auto dir, open_dir(c));
  if (::unlinkat(dir.get(), c.name.c_str(), 0) != 0)
    return core::err(core::errno_text(canonical(c)));
  return Json(nullptr);
}

R rename(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto from, allowed_arg(s, r, "from"));
  ORU_TRY_ASSIGN(auto to, allowed_arg(s, r, "to"));
  ORU_TRY_ASSIGN(auto from_dir, open_dir(from));
  ORU_TRY_ASSIGN(auto to_dir, open_dir(to));
  if (::renameat(from_dir.get(), from.name.c_str(), to_dir.get(), to.name.c_str()) != 0)
    return core::err(core::errno_text(canonical(from)));
  return Json(nullptr);
}

R copy_file(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto from, allowed_arg(s, r, "from"));
  ORU_TRY_ASSIGN(auto to, allowed_arg(s, r, "to"));
  ORU_TRY_ASSIGN(auto in, open_chosen(from, O_RDONLY, Open::Existing));
  ORU_TRY_ASSIGN(auto out, open_chosen(to, O_WRONLY, Open::CreateOrTruncate));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::err(errno_only());
    if (n == 0) break;
    ORU_TRY(core::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))));
  }
  return Json(nullptr);
}

R create(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto c, allowed_arg(s, r, "path"));
  {
    std::lock_guard lock(s.mutex);
    if (s.resources.size() >= kMaxResources) return core::err("too many open files");
  }
  ORU_TRY_ASSIGN(auto fd, open_chosen(c, O_WRONLY, Open::CreateOrTruncate));
  auto held = std::make_shared<core::UniqueFd>(std::move(fd));
  std::lock_guard lock(s.mutex);
  std::uint64_t rid = s.next_rid++;
  s.resources.emplace(rid, std::move(held));
  return Json(rid);
}

Result<std::shared_ptr<core::UniqueFd>> resource(Context& s, std::uint64_t rid) {
  std::lock_guard lock(s.mutex);
  auto it = s.resources.find(rid);
  if (it == s.resources.end())
    return core::err("resource id " + std::to_string(rid) + " is invalid");
  return it->second;
}

R write(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto rid, r.uint("rid", true, 0, UINT32_MAX));
  ORU_TRY_ASSIGN(auto contents, r.bytes("contents"));
  ORU_TRY_ASSIGN(auto fd, resource(s, rid));
  ORU_TRY(core::write_all(fd->get(), contents));
  return Json(contents.size());
}

R ftruncate(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto rid, r.uint("rid", true, 0, UINT32_MAX));
  ORU_TRY_ASSIGN(auto len, r.uint("len", false, 0, INT64_MAX));
  ORU_TRY_ASSIGN(auto fd, resource(s, rid));
  if (::ftruncate(fd->get(), static_cast<off_t>(len)) != 0) return core::err(errno_only());
  return Json(nullptr);
}

constexpr Command kCommands[] = {
    {"plugin:fs|copy_file", WebApp, copy_file, Runs::OnFiles},
    {"plugin:fs|create", WebApp, create, Runs::OnFiles},
    {"plugin:fs|ftruncate", WebApp, ftruncate, Runs::OnFiles},
    {"plugin:fs|remove", WebApp, remove, Runs::OnFiles},
    {"plugin:fs|rename", WebApp, rename, Runs::OnFiles},
    {"plugin:fs|truncate", WebApp, truncate, Runs::OnFiles},
    {"plugin:fs|write", WebApp, write, Runs::OnFiles},
    {"plugin:fs|write_file", WebApp, write_file, Runs::OnFiles},
    {"plugin:fs|write_text_file", WebApp, write_text_file, Runs::OnFiles},
};

} // namespace

Result<ChosenFile> locate(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return core::err("path " + path + " is not absolute");
  for (std::string_view part : {std::string_view("/./"), std::string_view("/../")}) {
    if ((path + "/").find(part) != std::string::npos)
      return core::err("path " + path + " has relative parts");
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string name(p.substr(slash + 1));
  std::string parent(slash == 0 ? "/" : p.substr(0, slash));
  if (name.empty()) return core::err("path " + path + " names no file");
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) return core::err(core::errno_text("folder " + parent));
  ChosenFile c{real, name};
  std::free(real);
  struct stat st {};
  if (::stat(c.dir.c_str(), &st) != 0) return core::err(core::errno_text("folder " + c.dir));
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  return c;
}

std::string canonical(const ChosenFile& c) {
  return c.dir == "/" ? "/" + c.name : c.dir + "/" + c.name;
}

std::span<const Command> fs_commands() {
  return kCommands;
}

} // namespace shell::plugins
