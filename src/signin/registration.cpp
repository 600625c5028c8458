#include "signin/registration.hpp"

#include "core/fd.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace signin {
namespace {

constexpr const char* kTarget = "oru-custom-protocol";
constexpr const char* kIconFileName = "orupa.png";

// The [Desktop Entry] group's keys an installed entry is judged by.
struct EntryKeys {
  std::string exec, mime_types, hidden;
};

// Reads the file only when it is a regular file within the size bound. An installed entry may
// be a link into the package's own folder, so links are followed.
std::optional<std::string> read_bounded(const std::filesystem::path& path) {
  auto read = core::read_bounded(path, kMaxDesktopEntryBytes, core::Links::Follow);
  if (!read || read->kind != core::FileKind::Content) return std::nullopt;
  return std::move(read->text);
}

// Each key and value of the key file's group `header` ("[Desktop Entry]"), in file order.
template <class Visit>
void for_each_key(std::string_view text, std::string_view header, const Visit& visit) {
  bool in_group = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = core::trim_blanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == header;
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    visit(core::trim_blanks(line.substr(0, eq)), core::trim_blanks(line.substr(eq + 1)));
  }
}

EntryKeys entry_keys(std::string_view text) {
  EntryKeys keys;
  for_each_key(text, "[Desktop Entry]", [&keys](std::string_view key, std::string_view value) {
    if (key == "Exec")
      keys.exec = value;
    else if (key == "MimeType")
      keys.mime_types = value;
    else if (key == "Hidden")
      keys.hidden = value;
  });
  return keys;
}

bool lists_scheme(std::string_view mime_types) {
  while (!mime_types.empty()) {
    std::size_t semi = mime_types.find(';');
    if (core::trim_blanks(mime_types.substr(0, semi)) == kSchemeMimeType) return true;
    if (semi == std::string_view::npos) break;
    mime_types.remove_prefix(semi + 1);
  }
  return false;
}

bool starts_program(std::string_view exec, const std::filesystem::path& program) {
  auto word = exec_program(exec);
  if (!word || word->empty()) return false;
  if (word->find('/') != std::string::npos) return core::same_file(*word, program);
  auto found = find_in_path(*word);
  return found && core::same_file(*found, program);
}

core::Status write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  auto failed = core::replace_file(
      path, text, {.temp_suffix = ".tmp-" + std::to_string(::getpid()), .mode = 0644});
  if (!failed) return {};
  if (failed->step == core::ReplaceStep::Rename)
    return core::err("renaming to " + path.string() + ": " + failed->cause);
  return core::err(failed->text());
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

std::string desktop_entry_text(const std::filesystem::path& program,
                               const std::optional<std::filesystem::path>& icon) {
  // The same keys as the installed entry, so that the program looks the same in the menus.
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Orupa\n"
                     "Comment=Live captions of your conversations\n"
                     "Exec=" +
                     desktop_exec_quote(program.string()) + " %u\n";
  if (icon) {
    // A desktop-entry string: the escapes that a path could need.
    std::string value;
    for (char c : icon->string()) {
      if (c == '\\')
        value += "\\\\";
      else if (c == '\n')
        value += "\\n";
      else if (c == '\t')
        value += "\\t";
      else if (c == '\r')
        value += "\\r";
      else
        value += c;
    }
    text += "Icon=" + value + "\n";
  }
  text += "Terminal=false\n"
          "Categories=Utility;Accessibility;\n"
          "MimeType=x-scheme-handler/orupa;\n"
          "StartupWMClass=Orupa\n";
  return text;
}

std::optional<std::string> exec_program(std::string_view exec) {
  // The string escapes first (an unknown one stays as it is), then the command line's quoting.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    switch (char n = exec[++i]) {
    case 's':
      value += ' ';
      break;
    case 'n':
      value += '\n';
      break;
    case 't':
      value += '\t';
      break;
    case 'r':
      value += '\r';
      break;
    case '\\':
      value += '\\';
      break;
    default:
      value += '\\';
      value += n;
    }
  }
  std::string_view v = core::trim_blanks(value);
  if (v.empty()) return std::nullopt;
  std::string word;
  bool closed = v.front() != '"';
  if (closed) {
    word = v.substr(0, v.find_first_of(" \t"));
  } else {
    for (std::size_t i = 1; i < v.size() && !closed; ++i) {
      if (v[i] == '"') {
        closed = true;
        continue;
      }
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      word += v[i];
    }
  }
  if (!closed) return std::nullopt;
  // "%%" is a literal percent sign; a field code cannot stand in the program's name.
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return out;
}

std::optional<std::filesystem::path>
covering_entry(const std::filesystem::path& program,
               const std::vector<std::filesystem::path>& application_dirs, std::string_view skip) {
  for (const auto& dir : application_dirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    std::vector<std::filesystem::path> entries;
    for (std::size_t seen = 0; !ec && it != end && seen < kMaxEntriesPerFolder;
         it.increment(ec), ++seen) {
      const auto& path = it->path();
      if (path.extension() == ".desktop" && path.filename() != skip) entries.push_back(path);
    }
    // The same answer whatever order the folder lists its files in.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      auto text = read_bounded(path);
      if (!text) continue;
      auto keys = entry_keys(*text);
      if (keys.hidden == "true" || !lists_scheme(keys.mime_types)) continue;
      if (starts_program(keys.exec, program)) return path;
    }
  }
  return std::nullopt;
}

namespace {

// True when the user's list of default applications (the one xdg-mime writes) names `entry`
// first for the scheme; an unreadable or oversized list counts as naming another.
bool scheme_handler_is(std::string_view entry) {
  auto config = core::user_config_dir();
  if (!config) return false;
  auto text = read_bounded(*config / "mimeapps.list");
  if (!text) return false;
  std::optional<std::string_view> first; // the first entry of the scheme's first line
  for_each_key(*text, "[Default Applications]",
               [&first](std::string_view key, std::string_view value) {
                 if (!first && key == kSchemeMimeType)
                   first = core::trim_blanks(value.substr(0, value.find(';')));
               });
  return first == entry;
}

bool holds(const std::filesystem::path& path, std::string_view content) {
  auto text = read_bounded(path);
  return text && *text == content;
}

} // namespace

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

core::Result<std::optional<std::filesystem::path>>
register_scheme(const RegistrationOptions& options) {
  auto data = options.data_dir ? options.data_dir : core::user_data_dir();
  if (!data) return core::err("no data folder (neither XDG_DATA_HOME nor a home folder)");
  std::filesystem::path program;
  const char* appimage = std::getenv("APPIMAGE");
  if (options.program) {
    program = *options.program;
  } else if (appimage && appimage[0] == '/') {
    // The mounted image's files move at every start; the image itself stays.
    program = appimage;
  } else {
    ORU_TRY_ASSIGN(program, program_path());
  }
  std::filesystem::path apps = *data / "applications";

  std::vector<std::filesystem::path> application_dirs{apps};
  for (const auto& dir : options.system_data_dirs ? *options.system_data_dirs : system_data_dirs())
    application_dirs.push_back(dir / "applications");
  if (auto installed = covering_entry(program, application_dirs)) {
    // What this program wrote when it ran from elsewhere (a build tree, an unpacked package)
    // would list it twice in the menus and could send links to that other copy: it goes, and
    // the installed entry becomes the handler.
    const auto own = apps / kDesktopFileName;
    if (auto text = read_bounded(own); text && lists_scheme(entry_keys(*text).mime_types)) {
      std::error_code rm;
      std::filesystem::remove(own, rm);
      std::filesystem::remove(*data / "icons" / kIconFileName, rm);
    }
    // The default-applications list would still name the entry just removed (or removed by an
    // earlier start), and xdg-open then finds no handler at all. A handler the user chose since
    // is theirs. The installed entry's name is its desktop-file id: covering_entry looks at no
    // sub-folder.
    std::error_code ec;
    if (!std::filesystem::exists(own, ec) && scheme_handler_is(kDesktopFileName))
      ORU_TRY(
          run_program({"xdg-mime", "default", installed->filename().string(), kSchemeMimeType}));
    return installed;
  }

  // A folder made here is private; an existing one is left as the user has it.
  std::error_code ec;
  if (!std::filesystem::is_directory(apps, ec)) {
    if (auto e = core::make_private_dir(apps))
      return core::err("creating " + apps.string() + ": " + *e);
  }
  const std::string_view icon_bytes(reinterpret_cast<const char*>(options.icon_png.data()),
                                    options.icon_png.size());
  std::optional<std::filesystem::path> icon;
  if (!icon_bytes.empty()) icon = *data / "icons" / kIconFileName;
  const std::string entry = desktop_entry_text(program, icon);
  // What an earlier start left, unchanged and still the handler: nothing to write or run (the
  // two programs run otherwise are scripts that start a dozen more).
  if (holds(apps / kDesktopFileName, entry) && (!icon || holds(*icon, icon_bytes)) &&
      scheme_handler_is(kDesktopFileName))
    return std::optional<std::filesystem::path>();

  if (icon) {
    const std::filesystem::path icons = icon->parent_path();
    if (!std::filesystem::is_directory(icons, ec)) {
      if (auto e = core::make_private_dir(icons))
        return core::err("creating " + icons.string() + ": " + *e);
    }
    ORU_TRY(write_file_atomically(*icon, icon_bytes));
  }
  ORU_TRY(write_file_atomically(apps / kDesktopFileName, entry));
  ORU_TRY(run_program({"xdg-mime", "default", kDesktopFileName, kSchemeMimeType}));
  if (find_in_path("update-desktop-database"))
    ORU_TRY(run_program({"update-desktop-database", apps.string()}));
  return std::optional<std::filesystem::path>();
}

std::vector<std::filesystem::path> system_data_dirs() {
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = env && *env ? env : "/usr/local/share:/usr/share";
  std::vector<std::filesystem::path> out;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries are not allowed there and are passed over.
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    if (colon == std::string_view::npos) return out;
    dirs.remove_prefix(colon + 1);
  }
}

void register_deep_link_handler(const RegistrationOptions& options) {
  auto r = register_scheme(options);
  if (!r)
    ORU_ERROR(kTarget, "failed to register deep link handler: {}", r.error());
  else if (*r)
    ORU_INFO(kTarget, "orupa: links go to this program through its installed entry {}",
             (*r)->string());
  else
    ORU_INFO(kTarget, "registered as the handler of orupa: links");
}

} // namespace signin
