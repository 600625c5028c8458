/*
 * Answers the commands pages send under the "plugin:" prefix: events, paths, windows, clipboard,
 * dialogs, links and files. A call enters through Plugins::handle, which asks the ACL, finds the
 * handler in one table, wraps the arguments in an ArgReader and turns the handler's Result into
 * one resolve or reject. The file commands depend on earlier calls: dialog|save records a picked
 * path, the path-based fs commands accept only recorded paths, and fs|create hands out an id for
 * fs|write, fs|ftruncate and resources|close. Those records, ids and open files live in Impl under
 * one mutex.
 */
#include "shell/plugins.hpp"

#include "core/log.hpp"
#include "shell/acl.hpp"
#include "shell/geometry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace shell {

// Names that event|emit and event|emit_to refuse to pages. An entry ending in '-' reserves every
// name that begins with it; the others must match in full. No entry may be empty, because
// reserved_event reads its last character.
const std::vector<std::string_view> kReservedEvents = {
    "aux_window_set",
    "aux-window-closed-",
    "audio-all-stopped",
    "login-token",
    "request_end_conversation",
    "request_sign_out",
    "request_start_conversation",
    "screen-capture-error",
    "store://change",
    "volume",
    "webrtc-connection-state-change",
    "webrtc-metadata",
    "webrtc-t2w",
};

// "aux-window-closed-main" is reserved through its prefix entry, while "volume2" is not, since
// "volume" has to match exactly.
bool reserved_event(std::string_view name) {
  return std::any_of(kReservedEvents.begin(), kReservedEvents.end(), [&](std::string_view r) {
    return r.back() == '-' ? name.starts_with(r) : name == r;
  });
}

namespace paths {

// Works on the text alone and never looks at the disk, so links are not resolved. "/a/../../b"
// becomes "/b", "a/../.." becomes "..", and an empty path becomes ".".
std::string normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive so that the part after the last slash is seen even when it is empty; i
  // then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // Empty parts come from a leading, doubled or trailing slash; like "." they add nothing.
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the folder before it, but never another "..", so "../.." keeps both. With
      // nothing left to cancel it is dropped at the root of an absolute path and kept in a
      // relative one.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {
// Stops at one character, so "/" and "///" both come out as "/" rather than as an empty path.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  return p;
}
} // namespace

// "/a/b.txt/" with ext ".txt" gives "b". The root has no name and gives an empty string.
std::string basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The name must be longer than ext, so a file called just ".txt" keeps its name instead of
  // becoming empty.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

// "/a//b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Strips again because doubled slashes leave some behind: cutting "/a//b" at its last slash
  // leaves "/a/".
  std::string_view dir = strip_trailing_slashes(p.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

// Returns the extension without its dot: "a.tar.gz" gives "gz". A leading dot marks a hidden file,
// not an extension, so ".profile" gives an empty string.
std::string extname(std::string_view path) {
  std::string name = basename(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

} // namespace paths

namespace {

constexpr const char* kTarget = "oru-shell";
// Limit on files held open through fs|create at one time, counted over all windows together, as
// they share one resources map.
constexpr std::size_t kMaxResources = 64;

using Args = Json;

std::string arg_error(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// JSON integers read from script arrive signed or unsigned.
bool non_negative(const Json& v) {
  // The unsigned test comes first, as values above INT64_MAX would not survive the read as a
  // signed number. Floating-point numbers are refused, even whole ones such as 3.0.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Reads one command's arguments by key and turns a missing or wrongly typed one into an error that
// names the key and the command. It holds references only, so the command name and the arguments
// must outlive it; handle keeps both as locals during the call.
struct ArgReader {
  const std::string& command;
  const Json& args;

  // Returns a pointer into args, or a null pointer for an optional key that is absent or null. A
  // required key that is present but null is still returned, and the caller's type check then
  // refuses it.
  Result<const Json*> member(const char* key, bool required) const {
    auto it = args.find(key);
    if (it == args.end() || (it->is_null() && !required)) {
      if (required)
        return core::err(
            arg_error(command, key, "command " + command + " missing required key " + key));
      return static_cast<const Json*>(nullptr);
    }
    return &*it;
  }

  Result<std::string> str(const char* key) const {
    auto m = member(key, true);
    if (!m) return core::err(m.error());
    if (!(*m)->is_string()) return core::err(arg_error(command, key, "expected a string"));
    return (*m)->get<std::string>();
  }
  Result<std::optional<std::string>> opt_str(const char* key) const {
    auto m = member(key, false);
    if (!m) return core::err(m.error());
    // There are two levels here: m says whether the lookup succeeded, *m whether the key was there
    // at all.
    if (!*m) return std::optional<std::string>();
    if (!(*m)->is_string()) return core::err(arg_error(command, key, "expected a string"));
    return std::optional<std::string>((*m)->get<std::string>());
  }
  // An absent flag counts as false, so callers need no default of their own.
  Result<bool> flag(const char* key) const {
    auto m = member(key, false);
    if (!m) return core::err(m.error());
    if (!*m) return false;
    if (!(*m)->is_boolean()) return core::err(arg_error(command, key, "expected a boolean"));
    return (*m)->get<bool>();
  }
  // Reads an integer from 0 to max, both included; fallback is returned unchecked when an optional
  // key is absent.
  Result<std::uint64_t> uint(const char* key, bool required, std::uint64_t fallback,
                             std::uint64_t max) const {
    auto m = member(key, required);
    if (!m) return core::err(m.error());
    if (!*m) return fallback;
    // The sign is tested first: read as unsigned, -1 would turn into a huge number and the error
    // would rest on the max test alone.
    if (!non_negative(**m) || (*m)->get<std::uint64_t>() > max)
      return core::err(
          arg_error(command, key, "expected an integer from 0 to " + std::to_string(max)));
    return (*m)->get<std::uint64_t>();
  }
  Result<std::vector<std::string>> strings(const char* key) const {
    auto m = member(key, true);
    if (!m) return core::err(m.error());
    if (!(*m)->is_array()) return core::err(arg_error(command, key, "expected a list of strings"));
    std::vector<std::string> out;
    for (const auto& v : **m) {
      if (!v.is_string()) return core::err(arg_error(command, key, "expected a list of strings"));
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // Takes binary data as a JSON list of numbers and packs it into a string: [72, 105] becomes
  // "Hi". One element outside 0 to 255 refuses the whole list.
  Result<std::string> bytes(const char* key) const {
    auto m = member(key, true);
    if (!m) return core::err(m.error());
    if (!(*m)->is_array()) return core::err(arg_error(command, key, "expected a list of bytes"));
    std::string out;
    out.reserve((*m)->size());
    for (const auto& v : **m) {
      if (!non_negative(v) || v.get<std::uint64_t>() > 255)
        return core::err(arg_error(command, key, "expected a list of bytes"));
      // Values above 127 may become negative as a char, but the byte written to the file is the
      // same.
      out.push_back(static_cast<char>(v.get<std::uint64_t>()));
    }
    return out;
  }
};

bool valid_event_name(std::string_view name) {
  // all_of is true over an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// The braces build nested JSON objects, because each inner pair starts with a string key. The key
// names are what the page reads, so renaming one changes the answer's format.
Json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"scaleFactor", m.scale_factor}};
}

Json size_json(PhysicalSize s) {
  return {{"width", s.width}, {"height", s.height}};
}
Json position_json(PhysicalPosition p) {
  return {{"x", p.x}, {"y", p.y}};
}

std::string errno_text(int e) {
  return std::strerror(e);
}

// Takes the variable only when it holds an absolute path; unset, empty and relative values all
// give the fallback. An empty value is covered because its first character is the terminator, not
// '/'.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// A file the user chose in a save dialog: its folder (checked by identity on every use, so a
// folder swapped for a link afterwards is refused) and its name inside that folder.
struct Chosen {
  std::string dir;
  std::string name;
  // Device and inode number together identify the folder itself, whatever its path leads to later.
  // locate fills them in and open_dir compares them.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Owns one file descriptor and closes it when destroyed. The move operations rule out copying, so
// no descriptor has two owners; -1 means none is held.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so its destructor does not close the descriptor that has just moved.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes the descriptor held so far, which would otherwise leak. The self-assignment test
      // above keeps this from closing the very one being moved.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// Writes all of data, calling write again for the rest when it takes only a part. On an error the
// bytes already written stay in the file.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that interrupts the call before any byte was written is no failure; the same data
      // is tried again.
      if (errno == EINTR) continue;
      return core::err(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace

// The state behind the handlers. The mutex guards chosen, resources, next_rid and next_listener;
// settings are read without it and must not change after construction. app is a reference, so the
// App has to outlive this object.
struct Plugins::Impl {
  Impl(App& a, PluginSettings s) : app(a), settings(std::move(s)) {}
  App& app;
  PluginSettings settings;
  std::mutex mutex;
  // Entries are added by dialog|save and not taken out again, so a chosen path stays usable after
  // fs|remove or fs|rename.
  std::map<std::string, Chosen> chosen; // by canonical path
  // Files opened by fs|create, by the id the page was given. Erasing an entry closes its file
  // through Fd's destructor.
  std::map<std::uint64_t, Fd> resources;
  std::uint64_t next_rid = 1;
  std::uint64_t next_listener = 1;

  using Handler = std::function<Result<Json>(Impl&, const Invocation&, const ArgReader&)>;
  static const std::unordered_map<std::string, Handler>& handlers();

  // Splits a path into its real folder and name; refuses relative paths and "."/".." parts.
  static Result<Chosen> locate(const std::string& path) {
    // The system calls below read the path as a C string and would stop at an embedded NUL,
    // working on a shorter path than the one given.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
      return core::err("path " + path + " is not absolute");
    for (std::string_view part : {std::string_view("/./"), std::string_view("/../")}) {
      // The added slash lets a last part match too: "/a/.." becomes "/a/../", which contains
      // "/../".
      if ((path + "/").find(part) != std::string::npos)
        return core::err("path " + path + " has relative parts");
    }
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/')
      p.remove_suffix(1);
    auto slash = p.rfind('/');
    // "/home/u/a.txt/" splits into the folder "/home/u" and the name "a.txt". For "/" the name is
    // empty and is refused below.
    std::string name(p.substr(slash + 1));
    std::string parent(slash == 0 ? "/" : p.substr(0, slash));
    if (name.empty()) return core::err("path " + path + " names no file");
    // Only the folder is resolved, since the file itself need not exist yet. Given a null buffer,
    // realpath allocates the result, which has to be freed below.
    char* real = ::realpath(parent.c_str(), nullptr);
    if (!real) return core::err("folder " + parent + ": " + errno_text(errno));
    Chosen c{real, name};
    std::free(real);
    struct stat st {};
    if (::stat(c.dir.c_str(), &st) != 0)
      return core::err("folder " + c.dir + ": " + errno_text(errno));
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    return c;
  }

  // Builds the key used in chosen. The root folder is treated apart so that the key is "/name" and
  // not "//name".
  static std::string canonical(const Chosen& c) {
    return c.dir == "/" ? "/" + c.name : c.dir + "/" + c.name;
  }

  // Looks up a path among those picked in a save dialog. The path is located afresh, so another
  // spelling through a linked folder finds the same entry. Both failures give the same message.
  Result<Chosen> allowed(const std::string& path) {
    auto where = locate(path);
    if (!where) return core::err("Path " + path + " was not chosen in a save dialog");
    std::lock_guard lock(mutex);
    auto it = chosen.find(canonical(*where));
    if (it == chosen.end()) return core::err("Path " + path + " was not chosen in a save dialog");
    // Returns the stored record, not the one just located: it carries the folder identity from the
    // time of the choice, which open_dir needs for its comparison. It is a copy, as the lock ends
    // here.
    return it->second;
  }

  // Opens the chosen folder and checks it is still the one the user chose.
  static Result<Fd> open_dir(const Chosen& c) {
    Fd dir(::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return core::err("folder " + c.dir + ": " + errno_text(errno));
    struct stat st {};
    // Compares the folder that is actually open, not whatever its path names by now. Callers then
    // work relative to this descriptor, so a later swap of the path has no effect on them.
    if (::fstat(dir.get(), &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino)
      return core::err("folder " + c.dir + " changed since it was chosen");
    return dir;
  }

  // Opens the file relative to the verified folder. O_NOFOLLOW makes the open fail when the name
  // is a symbolic link. The mode 0666 matters only with O_CREAT and is narrowed by the umask.
  static Result<Fd> open_chosen(const Chosen& c, int flags) {
    auto dir = open_dir(c);
    if (!dir) return core::err(dir.error());
    Fd fd(::openat(dir->get(), c.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return core::err(canonical(c) + ": " + errno_text(errno));
    return fd;
  }

  Result<Chosen> allowed_arg(const ArgReader& r, const char* key) {
    auto path = r.str(key);
    if (!path) return core::err(path.error());
    return allowed(*path);
  }

  // Window commands reach their window through this, so a page can query or change only the window
  // it calls from. It fails when that window is already gone.
  Result<std::shared_ptr<Window>> own_window(const Invocation& inv) {
    auto w = app.window(inv.window_label);
    if (!w) return core::err("window " + inv.window_label + " not found");
    return w;
  }

  // Every monitor; the window's own when the backend cannot list them; none when neither is known.
  std::vector<Monitor> monitors(const Window& w) {
    auto all = app.backend().available_monitors();
    if (all.empty()) {
      // A failed query adds nothing, so the caller gets an empty list rather than an error.
      if (auto m = w.current_monitor()) all.push_back(*m);
    }
    return all;
  }

  // The environment is read on each call, so later changes to it count. With HOME unset, home is
  // "/" and config becomes "//.config"; path|resolve_directory normalizes that to "/.config".
  Result<std::string> base_directory(const std::string& name) {
    const std::string home = env_or("HOME", "/");
    const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
    const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
    const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
    const std::map<std::string, std::string> dirs = {
        {"home", home},
        {"desktop", env_or("XDG_DESKTOP_DIR", home + "/Desktop")},
        {"document", env_or("XDG_DOCUMENTS_DIR", home + "/Documents")},
        {"download", env_or("XDG_DOWNLOAD_DIR", home + "/Downloads")},
        {"config", config},
        {"data", data},
        {"cache", cache},
        {"temp", env_or("TMPDIR", "/tmp")},
        {"appConfig", config + "/" + settings.app_id},
        {"appData", data + "/" + settings.app_id},
        {"appCache", cache + "/" + settings.app_id},
        {"appLog", data + "/" + settings.app_id + "/logs"},
    };
    auto it = dirs.find(name);
    if (it == dirs.end()) return core::err("unknown directory " + name);
    return it->second;
  }
};

namespace {

using Impl = Plugins::Impl;
using R = Result<Json>;

template <class T> R json_of(const Result<T>& r) {
  if (!r) return core::err(r.error());
  return Json(r.value());
}

// Operations that return no value answer the page with null.
R done(const Status& s) {
  if (!s) return core::err(s.error());
  return Json(nullptr);
}

// Decides what shell|open may hand to the desktop: a mailto address that is not empty, or an http
// or https URL with a host.
bool url_allowed(const std::string& url) {
  if (url.size() > 8192) return false;
  // The unsigned type matters: as a signed char, each byte of a UTF-8 letter would be negative and
  // be refused as a control character. Spaces are refused too.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (!rest.starts_with("//")) return false;
  // The search starts behind the two slashes, which would otherwise count as the end of the host.
  auto host_end = rest.find_first_of("/?#", 2);
  std::string authority =
      rest.substr(2, host_end == std::string::npos ? std::string::npos : host_end - 2);
  // Drops a user part so that only the host is judged: "u@host:8" leaves "host:8", while "u@"
  // leaves nothing and "u@:80" leaves ":80", both refused.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority.front() != ':';
}

} // namespace

// The table from command key, without "plugin:", to handler. It is built once, on the first call,
// and shared, so the handlers capture nothing and get their state through Impl&. A handler only
// returns a value or an error; handle does the answering.
const std::unordered_map<std::string, Impl::Handler>& Impl::handlers() {
  using Inv = const Invocation&;
  using A = const ArgReader&;
  static const std::unordered_map<std::string, Handler> table = {
      // app
      {"app|name", [](Impl& s, Inv, A) -> R { return Json(s.settings.app_name); }},
      {"app|version", [](Impl& s, Inv, A) -> R { return Json(s.settings.app_version); }},
      {"app|shell_version", [](Impl& s, Inv, A) -> R { return Json(s.settings.shell_version); }},

      // event
      {"event|emit",
       [](Impl& s, Inv inv, A r) -> R {
         auto name = r.str("event");
         if (!name) return core::err(name.error());
         if (!valid_event_name(*name))
           return core::err(arg_error(r.command, "event", "invalid event name"));
         if (reserved_event(*name))
           return core::err("Event " + *name + " is reserved for the application");
         // A missing payload becomes null. value() needs an object, which handle has made sure of.
         Json payload = r.args.value("payload", Json());
         s.app.on_page_event(inv.window_label, inv.origin, *name, std::move(payload), std::nullopt);
         return Json(nullptr);
       }},
      {"event|emit_to",
       [](Impl& s, Inv inv, A r) -> R {
         auto target = r.str("target");
         if (!target) return core::err(target.error());
         auto name = r.str("event");
         if (!name) return core::err(name.error());
         if (!valid_event_name(*name))
           return core::err(arg_error(r.command, "event", "invalid event name"));
         if (reserved_event(*name))
           return core::err("Event " + *name + " is reserved for the application");
         // Checked before the event is passed on, so a wrong label comes back to the page as an
         // error.
         if (!s.app.window(*target)) return core::err("Window " + *target + " not found");
         Json payload = r.args.value("payload", Json());
         s.app.on_page_event(inv.window_label, inv.origin, *name, std::move(payload), *target);
         return Json(nullptr);
       }},
      {"event|listen",
       [](Impl& s, Inv, A r) -> R {
         auto name = r.str("event");
         if (!name) return core::err(name.error());
         if (!valid_event_name(*name))
           return core::err(arg_error(r.command, "event", "invalid event name"));
         std::lock_guard lock(s.mutex);
         // Only a fresh number is handed out, starting at 1; no listener is recorded here. That is
         // why event|unlisten below just checks its argument.
         return Json(s.next_listener++);
       }},
      {"event|unlisten",
       [](Impl&, Inv, A r) -> R {
         auto name = r.str("event");
         if (!name) return core::err(name.error());
         return Json(nullptr);
       }},

      // path
      {"path|basename",
       [](Impl&, Inv, A r) -> R {
         auto p = r.str("path");
         auto ext = r.opt_str("ext");
         if (!p) return core::err(p.error());
         if (!ext) return core::err(ext.error());
         // Without ext nothing is stripped from the name.
         return Json(paths::basename(*p, ext->value_or("")));
       }},
      {"path|dirname",
       [](Impl&, Inv, A r) -> R {
         auto p = r.str("path");
         if (!p) return core::err(p.error());
         return Json(paths::dirname(*p));
       }},
      {"path|extname",
       [](Impl&, Inv, A r) -> R {
         auto p = r.str("path");
         if (!p) return core::err(p.error());
         return Json(paths::extname(*p));
       }},
      {"path|is_absolute",
       [](Impl&, Inv, A r) -> R {
         auto p = r.str("path");
         if (!p) return core::err(p.error());
         return Json(!p->empty() && p->front() == '/');
       }},
      {"path|normalize",
       [](Impl&, Inv, A r) -> R {
         auto p = r.str("path");
         if (!p) return core::err(p.error());
         return Json(paths::normalize(*p));
       }},
      {"path|join",
       [](Impl&, Inv, A r) -> R {
         auto parts = r.strings("paths");
         if (!parts) return core::err(parts.error());
         // An absolute part does not start the path over, unlike in path|resolve: ["a", "", "/b"]
         // joins to "a//b" and normalizes to "a/b". An empty list gives ".".
         std::string joined;
         for (const auto& p : *parts) {
           if (p.empty()) continue;
           if (!joined.empty()) joined += '/';
           joined += p;
         }
         return Json(paths::normalize(joined));
       }},
      {"path|resolve",
       [](Impl&, Inv, A r) -> R {
         auto parts = r.strings("paths");
         if (!parts) return core::err(parts.error());
         std::string resolved;
         // Goes from right to left and stops at the first absolute part, as nothing before it
         // counts: ["/a", "b", "/c", "d"] gives "/c/d".
         for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
           if (it->empty()) continue;
           resolved = resolved.empty() ? *it : *it + "/" + resolved;
           if (it->front() == '/') break;
         }
         // No part was absolute, so the process's current folder goes in front. getcwd allocates
         // its result here, hence the free.
         if (resolved.empty() || resolved.front() != '/') {
           char* cwd = ::getcwd(nullptr, 0);
           if (!cwd) return core::err("current folder: " + errno_text(errno));
           resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
           std::free(cwd);
         }
         return Json(paths::normalize(resolved));
       }},
      {"path|resolve_directory",
       [](Impl& s, Inv, A r) -> R {
         auto dir = r.str("directory");
         if (!dir) return core::err(dir.error());
         auto sub = r.opt_str("path");
         if (!sub) return core::err(sub.error());
         auto base = s.base_directory(*dir);
         if (!base) return core::err(base.error());
         std::string path = *base;
         if (sub->has_value() && !(*sub)->empty()) {
           // The base folder has to stay in front, so an absolute path is refused rather than
           // appended or put in its place.
           if ((*sub)->front() == '/')
             return core::err(arg_error(r.command, "path", "expected a relative path"));
           path += "/" + **sub;
         }
         // The answer is only text and grants no access: the fs commands still demand a path
         // chosen in a save dialog.
         return Json(paths::normalize(path));
       }},

      // resources
      {"resources|close",
       [](Impl& s, Inv, A r) -> R {
         auto rid = r.uint("rid", true, 0, UINT32_MAX);
         if (!rid) return core::err(rid.error());
         std::lock_guard lock(s.mutex);
         // erase does the closing, and its count of 0 tells an unknown or already closed id.
         if (s.resources.erase(*rid) == 0)
           return core::err("resource id " + std::to_string(*rid) + " is invalid");
         return Json(nullptr);
       }},

      // window: queries
      {"window|available_monitors",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         Json list = Json::array();
         for (const auto& m : s.app.backend().available_monitors())
           list.push_back(monitor_json(m));
         // When the backend lists nothing, the window's own monitor stands in; if that is unknown
         // too, the page gets the error, not an empty list.
         if (list.empty()) {
           auto m = (*w)->current_monitor();
           if (!m) return core::err(m.error());
           list.push_back(monitor_json(*m));
         }
         return list;
       }},
      {"window|primary_monitor",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto all = s.app.backend().available_monitors();
         // The backend's first monitor is answered as the primary one; without a list the answer
         // is null, which is no error.
         if (!all.empty()) return monitor_json(all.front());
         return Json(nullptr);
       }},
      {"window|current_monitor",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto m = (*w)->current_monitor();
         if (!m) return core::err(m.error());
         return monitor_json(*m);
       }},
      {"window|inner_position",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto p = (*w)->inner_position();
         if (!p) return core::err(p.error());
         return position_json(*p);
       }},
      {"window|outer_position",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto p = (*w)->outer_position();
         if (!p) return core::err(p.error());
         return position_json(*p);
       }},
      {"window|inner_size",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto z = (*w)->inner_size();
         if (!z) return core::err(z.error());
         return size_json(*z);
       }},
      {"window|outer_size",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto z = (*w)->outer_size();
         if (!z) return core::err(z.error());
         return size_json(*z);
       }},
      {"window|scale_factor",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->scale_factor());
       }},
      {"window|title",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->title());
       }},
      {"window|theme", [](Impl&, Inv, A) -> R { return Json(nullptr); }},
      {"window|is_focused",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->is_focused());
       }},
      {"window|is_maximized",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->is_maximized());
       }},
      {"window|is_minimized",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->is_minimized());
       }},
      {"window|is_visible",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->is_visible());
       }},
      // No window of this program restricts closing, resizing or the title-bar buttons, and none
      // is ever full screen.
      {"window|is_closable", [](Impl&, Inv, A) -> R { return Json(true); }},
      {"window|is_maximizable", [](Impl&, Inv, A) -> R { return Json(true); }},
      {"window|is_minimizable", [](Impl&, Inv, A) -> R { return Json(true); }},
      {"window|is_resizable", [](Impl&, Inv, A) -> R { return Json(true); }},
      {"window|is_fullscreen", [](Impl&, Inv, A) -> R { return Json(false); }},
      {"window|is_decorated",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return json_of((*w)->is_decorated());
       }},

      // window: operations
      {"window|set_title",
       [](Impl& s, Inv inv, A r) -> R {
         auto title = r.str("title");
         if (!title) return core::err(title.error());
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return done((*w)->set_title(*title));
       }},
      {"window|set_size",
       [](Impl& s, Inv inv, A r) -> R {
         // The cap of 65535 keeps the later casts to int lossless. The fit against the monitors is
         // checked separately, before the window is touched.
         auto width = r.uint("width", true, 0, 65535);
         if (!width) return core::err(width.error());
         auto height = r.uint("height", true, 0, 65535);
         if (!height) return core::err(height.error());
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         const PhysicalSize size{static_cast<int>(*width), static_cast<int>(*height)};
         if (auto fits = check_window_size(size, s.monitors(**w)); !fits) return done(fits);
         return done((*w)->set_size(size));
       }},
      {"window|maximize",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return done((*w)->maximize());
       }},
      {"window|minimize",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return done((*w)->minimize());
       }},
      {"window|unminimize",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return done((*w)->unminimize());
       }},
      {"window|internal_toggle_maximize",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         auto maximized = (*w)->is_maximized();
         // Without a known state there is no telling which way to switch, so a failed query ends
         // the command and leaves the window alone.
         if (!maximized) return core::err(maximized.error());
         return done(*maximized ? (*w)->unmaximize() : (*w)->maximize());
       }},
      {"window|start_dragging",
       [](Impl& s, Inv inv, A) -> R {
         auto w = s.own_window(inv);
         if (!w) return core::err(w.error());
         return done((*w)->start_dragging());
       }},

      // clipboard, dialog, shell
      {"clipboard-manager|write_text",
       [](Impl& s, Inv, A r) -> R {
         auto text = r.str("text");
         if (!text) return core::err(text.error());
         return done(s.app.backend().write_clipboard_text(*text));
       }},
      {"dialog|save",
       [](Impl& s, Inv, A r) -> R {
         SaveDialog d;
         auto title = r.opt_str("title");
         if (!title) return core::err(title.error());
         d.title = title->value_or("");
         auto def = r.opt_str("defaultPath");
         if (!def) return core::err(def.error());
         d.default_path = *def;
         // Filters may be absent or null. One malformed filter refuses the whole command before a
         // dialog is shown.
         if (auto f = r.args.find("filters"); f != r.args.end() && !f->is_null()) {
           if (!f->is_array())
             return core::err(arg_error(r.command, "filters", "expected a list of filters"));
           for (const auto& filter : *f) {
             // is_object has to come first, since value() throws on anything else. A missing key
             // yields null and fails the type test, so the [] lookups below always find their
             // keys.
             if (!filter.is_object() || !filter.value("name", Json()).is_string() ||
                 !filter.value("extensions", Json()).is_array())
               return core::err(arg_error(r.command, "filters", "expected {name, extensions}"));
             std::vector<std::string> exts;
             for (const auto& e : filter["extensions"]) {
               if (!e.is_string())
                 return core::err(arg_error(r.command, "filters", "expected {name, extensions}"));
               exts.push_back(e.get<std::string>());
             }
             d.filters.emplace_back(filter["name"].get<std::string>(), std::move(exts));
           }
         }
         auto picked = s.app.backend().save_dialog(d);
         // No path picked answers null, not an error, and records nothing.
         if (!picked) return Json(nullptr);
         auto where = locate(picked->string());
         if (!where) return core::err(where.error());
         const std::string path = canonical(*where);
         // Locked only now: the dialog lasts as long as the person takes, and the commands that
         // need the mutex would wait all that time.
         std::lock_guard lock(s.mutex);
         // Choosing the same path again replaces the record, so a folder that was recreated since
         // then is accepted with its new identity.
         s.chosen[path] = *where;
         ORU_DEBUG(kTarget, "save dialog chose {}", path);
         return Json(path);
       }},
      {"shell|open",
       [](Impl& s, Inv, A r) -> R {
         auto url = r.str("path");
         if (!url) return core::err(url.error());
         // The URL comes in the argument called "path", yet local paths do not pass: "/etc/hosts"
         // has no scheme.
         if (!url_allowed(*url))
           return core::err("Refused to open " + *url +
                            ": only http, https and mailto URLs are opened");
         return done(s.app.backend().open_external(*url));
       }},

      // fs: only files chosen in a save dialog
      {"fs|write_text_file",
       [](Impl& s, Inv, A r) -> R {
         auto c = s.allowed_arg(r, "path");
         if (!c) return core::err(c.error());
         // All arguments are read before the file is opened, because O_TRUNC empties it at the
         // open; a bad argument leaves the old contents in place.
         auto contents = r.str("contents");
         if (!contents) return core::err(contents.error());
         auto append = r.flag("append");
         if (!append) return core::err(append.error());
         auto fd = open_chosen(*c, O_WRONLY | O_CREAT | (*append ? O_APPEND : O_TRUNC));
         if (!fd) return core::err(fd.error());
         return done(write_all(fd->get(), *contents));
       }},
      {"fs|write_file",
       [](Impl& s, Inv, A r) -> R {
         auto c = s.allowed_arg(r, "path");
         if (!c) return core::err(c.error());
         // Differs from write_text_file in the contents alone: a list of byte values, for data
         // that is not valid text.
         auto contents = r.bytes("contents");
         if (!contents) return core::err(contents.error());
         auto append = r.flag("append");
         if (!append) return core::err(append.error());
         auto fd = open_chosen(*c, O_WRONLY | O_CREAT | (*append ? O_APPEND : O_TRUNC));
         if (!fd) return core::err(fd.error());
         return done(write_all(fd->get(), *contents));
       }},
      {"fs|truncate",
       [](Impl& s, Inv, A r) -> R {
         auto c = s.allowed_arg(r, "path");
         if (!c) return core::err(c.error());
         // Without len the file is emptied. The cap keeps the value from turning negative as a
         // signed 64-bit length; a length past the end extends the file with zero bytes.
         auto len = r.uint("len", false, 0, INT64_MAX);
         if (!len) return core::err(len.error());
         // No O_CREAT here, so truncating a file that does not exist is an error.
         auto fd = open_chosen(*c, O_WRONLY);
         if (!fd) return core::err(fd.error());
         if (::ftruncate(fd->get(), static_cast<off_t>(*len)) != 0)
           return core::err(errno_text(errno));
         return Json(nullptr);
       }},
      {"fs|remove",
       [](Impl& s, Inv, A r) -> R {
         auto c = s.allowed_arg(r, "path");
         if (!c) return core::err(c.error());
         auto dir = open_dir(*c);
         if (!dir) return core::err(dir.error());
         // With flags 0 a file is removed but not a folder, and a symbolic link is removed itself
         // rather than its target.
         if (::unlinkat(dir->get(), c->name.c_str(), 0) != 0)
           return core::err(canonical(*c) + ": " + errno_text(errno));
         return Json(nullptr);
       }},
      {"fs|rename",
       [](Impl& s, Inv, A r) -> R {
         auto from = s.allowed_arg(r, "from");
         if (!from) return core::err(from.error());
         // The target must have been picked in a save dialog as well, since the rename replaces a
         // file already there.
         auto to = s.allowed_arg(r, "to");
         if (!to) return core::err(to.error());
         auto from_dir = open_dir(*from);
         if (!from_dir) return core::err(from_dir.error());
         auto to_dir = open_dir(*to);
         if (!to_dir) return core::err(to_dir.error());
         // Both folders are held open and verified by now, so the names are looked up in the
         // chosen folders themselves. A rename across file systems fails.
         if (::renameat(from_dir->get(), from->name.c_str(), to_dir->get(), to->name.c_str()) != 0)
           return core::err(canonical(*from) + ": " + errno_text(errno));
         return Json(nullptr);
       }},
      {"fs|copy_file",
       [](Impl& s, Inv, A r) -> R {
         auto from = s.allowed_arg(r, "from");
         if (!from) return core::err(from.error());
         auto to = s.allowed_arg(r, "to");
         if (!to) return core::err(to.error());
         // The source is opened first: if that fails, the target has not yet been created or
         // emptied.
         auto in = open_chosen(*from, O_RDONLY);
         if (!in) return core::err(in.error());
         auto out = open_chosen(*to, O_WRONLY | O_CREAT | O_TRUNC);
         if (!out) return core::err(out.error());
         char buf[65536];
         for (;;) {
           ssize_t n = ::read(in->get(), buf, sizeof buf);
           if (n < 0 && errno == EINTR) continue;
           if (n < 0) return core::err(errno_text(errno));
           if (n == 0) break;
           // n may be less than the buffer, so only the bytes just read are written. A failure
           // midway leaves a partial target.
           if (auto w = write_all(out->get(), std::string_view(buf, static_cast<std::size_t>(n)));
               !w)
             return core::err(w.error());
         }
         return Json(nullptr);
       }},
      {"fs|create",
       [](Impl& s, Inv, A r) -> R {
         auto c = s.allowed_arg(r, "path");
         if (!c) return core::err(c.error());
         {
           std::lock_guard lock(s.mutex);
           // Tested ahead of the open, because the open itself would already empty the file.
           if (s.resources.size() >= kMaxResources) return core::err("too many open files");
         }
         auto fd = open_chosen(*c, O_WRONLY | O_CREAT | O_TRUNC);
         if (!fd) return core::err(fd.error());
         std::lock_guard lock(s.mutex);
         // Ids only go up, so a closed id does not come to mean another file later.
         std::uint64_t rid = s.next_rid++;
         s.resources.emplace(rid, std::move(*fd));
         return Json(rid);
       }},
      {"fs|write",
       [](Impl& s, Inv, A r) -> R {
         auto rid = r.uint("rid", true, 0, UINT32_MAX);
         if (!rid) return core::err(rid.error());
         auto contents = r.bytes("contents");
         if (!contents) return core::err(contents.error());
         // The lock is held through the write, so resources|close cannot close the descriptor
         // meanwhile. The path is not checked again: the descriptor stays with the file opened by
         // fs|create.
         std::lock_guard lock(s.mutex);
         auto it = s.resources.find(*rid);
         if (it == s.resources.end())
           return core::err("resource id " + std::to_string(*rid) + " is invalid");
         if (auto w = write_all(it->second.get(), *contents); !w) return core::err(w.error());
         return Json(contents->size());
       }},
      {"fs|ftruncate",
       [](Impl& s, Inv, A r) -> R {
         auto rid = r.uint("rid", true, 0, UINT32_MAX);
         if (!rid) return core::err(rid.error());
         auto len = r.uint("len", false, 0, INT64_MAX);
         if (!len) return core::err(len.error());
         std::lock_guard lock(s.mutex);
         auto it = s.resources.find(*rid);
         if (it == s.resources.end())
           return core::err("resource id " + std::to_string(*rid) + " is invalid");
         // The write position does not move: after 10 bytes written and a cut to 0, the next
         // fs|write lands at offset 10, behind 10 zero bytes.
         if (::ftruncate(it->second.get(), static_cast<off_t>(*len)) != 0)
           return core::err(errno_text(errno));
         return Json(nullptr);
       }},
  };
  return table;
}

Plugins::Plugins(App& app, PluginSettings settings)
    : impl_(std::make_unique<Impl>(app, std::move(settings))) {}

// Defined here, where Impl is a complete type, which destroying it requires.
Plugins::~Plugins() = default;

// Each path through here answers the responder once, with a resolve or a reject, so the responder
// has to be set.
void Plugins::handle(Invocation&& inv) {
  auto& responder = *inv.responder;
  // The ACL comes before the lookup and the arguments, so a refused page does not learn whether a
  // command exists or what it takes.
  if (auto s =
          acl::check(inv.command, inv.window_label, inv.origin, impl_->settings.remote_origins);
      !s) {
    ORU_WARN(kTarget, "{} (window {}, origin {})", s.error(), inv.window_label, inv.origin);
    responder.reject(s.error());
    return;
  }
  // The prefix is cut by its length alone, so the command must carry it at this point.
  // "plugin:fs|write" gives the key "fs|write" and the name "write", which error messages use.
  const std::string key = inv.command.substr(std::string_view("plugin:").size());
  const std::string name = key.substr(key.find('|') + 1);
  auto it = Impl::handlers().find(key);
  if (it == Impl::handlers().end()) {
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  if (!inv.payload) {
    responder.reject("Command " + name + " takes JSON arguments");
    return;
  }
  static const Json kEmpty = Json::object();
  // A null payload counts as no arguments. The empty object is static so that args can refer to it
  // without a copy.
  const Json& args = inv.payload->is_null() ? kEmpty : *inv.payload;
  if (!args.is_object()) {
    responder.reject("invalid args for command `" + name + "`: expected an object");
    return;
  }
  Result<Json> answer = it->second(*impl_, inv, ArgReader{name, args});
  if (answer)
    responder.resolve(std::move(answer.value()));
  else
    responder.reject(answer.error());
}

std::shared_ptr<Plugins> install_plugins(App& app, PluginSettings settings) {
  auto plugins = std::make_shared<Plugins>(app, std::move(settings));
  // The handler shares ownership, so the plugins live as long as the app keeps it, even if the
  // caller drops the returned pointer.
  app.set_plugin_handler([plugins](Invocation&& inv) { plugins->handle(std::move(inv)); });
  return plugins;
}

} // namespace shell
