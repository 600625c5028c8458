// The scheme registration against the real xdg-mime, in temporary data and config folders.
#include "signin/registration.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace signin {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a mismatch with the expected text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command through the shell and returns its standard output with the final newline kept,
// which is why the expected values end in "\n". Error output is captured only where the command
// itself says 2>&1, and the exit status is dropped. If the pipe cannot be opened, the result is
// empty.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), f))
      out += buf;
    ::pclose(f);
  }
  return out;
}

// Googletest builds a new fixture object for each test, so each one starts with its own folder.
// The environment variables stay set after a test, and the next SetUp points them at its new
// folder.
class Registration : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown is still called. It then
    // resets an empty optional, which does nothing.
    if (!find_in_path("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
    root_ = folder_.emplace("oru-signin-reg").path();
    // Only the config folder is made in advance. The data folder is left out, so the permissions
    // checked in the first test are those of folders created during the registration.
    fs::create_directories(root_ / "config");
    // What xdg-mime reads and writes stays inside the test's folder.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
  }
  void TearDown() override { folder_.reset(); }
  // Optional so that the folder is made in SetUp after the skip check, not when the fixture is
  // constructed.
  std::optional<test_support::TempDir> folder_;
  fs::path root_;
};

// The expected entry comes from desktop_entry_text itself, so the comparison shows that this text
// reached the file unchanged. The format is judged separately by desktop-file-validate, where that
// is installed. The space in the program's path makes quoting part of what is validated.
TEST_F(Registration, WritesTheEntryAndMakesItTheSchemeHandler) {
  const fs::path program = "/opt/Orupa Desktop/bin/orupa";
  // Four bytes are enough, because the icon is compared byte for byte and never decoded here.
  const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  // Twice: the second start finds it all in place.
  for (int i = 0; i < 2; ++i) {
    auto r = register_scheme(RegistrationOptions{
        .program = program, .system_data_dirs = std::vector<fs::path>{}, .icon_png = png});
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty result means the program's own entry is in use. A path would name an installed
    // entry that already covers the program.
    EXPECT_EQ(*r, std::nullopt);
  }
  const fs::path icon = root_ / "data/icons/orupa.png";
  EXPECT_EQ(read_file(root_ / "data/applications/orupa.desktop"),
            desktop_entry_text(program, icon));
  // The hex escape ends at the P, which is not a hex digit, so this is the same four bytes as png.
  // A letter from A to F in that place would be read as part of the escape.
  EXPECT_EQ(read_file(icon), std::string("\x89PNG"));
  // The mask keeps the nine permission bits, so the folder must be exactly 0700, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(root_ / "data/applications").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(command_output("xdg-mime query default x-scheme-handler/orupa"), "orupa.desktop\n");
  // Empty output from both streams means the validator had neither errors nor warnings to print.
  if (find_in_path("desktop-file-validate")) {
    EXPECT_EQ(command_output("desktop-file-validate '" +
                             (root_ / "data/applications/orupa.desktop").string() + "' 2>&1"),
              "");
  }
}

// A later start writes and runs nothing while the entry, the icon and the handler are as it left
// them; any one of them changed, it registers again.
TEST_F(Registration, ALaterStartRegistersAgainOnlyWhatChanged) {
  const fs::path program = "/opt/orupa/bin/orupa";
  const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  const RegistrationOptions options{
      .program = program, .system_data_dirs = std::vector<fs::path>{}, .icon_png = png};
  const fs::path entry = root_ / "data/applications/orupa.desktop";
  const fs::path icon = root_ / "data/icons/orupa.png";
  const fs::path list = root_ / "config/mimeapps.list";
  // Sets the starting state that the first case must find unchanged.
  ASSERT_TRUE(register_scheme(options).ok());
  // Tells a replaced file from an untouched one even when the text is the same, which comparing
  // contents would miss. It relies on a rewrite putting a new file in place of the old one. A
  // missing file counts as 0.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The cases run in order on the same folders, each starting from what the previous one left. The
  // flag covers the entry and the handler list together: with only the icon gone, both are still
  // expected to be replaced.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool registered;
  } cases[] = {
      {"nothing changed", [] {}, false},
      {"another handler chosen",
       [] { command_output("xdg-mime default other.desktop x-scheme-handler/orupa"); }, true},
      {"the entry edited", [&] { std::ofstream(entry, std::ios::app) << "X-Edited=true\n"; }, true},
      {"the icon gone", [&] { fs::remove(icon); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change, so that what the change itself did to mimeapps.list is not counted
    // as the work of register_scheme.
    const auto entry_before = inode(entry), list_before = inode(list);
    auto r = register_scheme(options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(inode(entry) != entry_before, c.registered);
    EXPECT_EQ(inode(list) != list_before, c.registered);
    // Whatever was changed, the end state is the same, and the next case depends on that.
    EXPECT_EQ(read_file(entry), desktop_entry_text(program, icon));
    EXPECT_EQ(read_file(icon), std::string("\x89PNG"));
    EXPECT_EQ(command_output("xdg-mime query default x-scheme-handler/orupa"), "orupa.desktop\n");
  }
}

// Written only where no installed entry starts this very program for the scheme.
TEST_F(Registration, WritesNothingWhereAnInstalledEntryCoversTheProgram) {
  const fs::path prefix = root_ / "prefix", program = prefix / "bin/orupa";
  const fs::path other = root_ / "other/orupa";
  // Both programs exist as executable files, so an entry that points elsewhere is turned down for
  // naming a different program, not a missing one.
  for (const auto& p : {program, other}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The link's path differs from the program's but leads to the same file, so comparing the paths
  // as text would not be enough to match it.
  fs::create_symlink(program, root_ / "link-to-orupa");
  const std::string handler = "MimeType=x-scheme-handler/orupa;\n";
  // Most uncovered cases differ from a matching entry in one respect. For "another scheme", orupax
  // begins with orupa, so a prefix match would wrongly accept it. For "past the size bound", the
  // keys at the top would match by themselves, and the kMaxDesktopEntryBytes characters added
  // after them always push the file over the bound.
  struct Case {
    std::string name;
    std::string folder; // below the test's folder: "system/applications" or "data/applications"
    // Empty when the case has no entry file; the folder is still created.
    std::string file;
    std::string text;
    bool covered;
    bool own_entry_before = false; // an earlier run from elsewhere registered its own entry
  } cases[] = {
      {"no entry", "system/applications", "", "", false},
      {"installed entry", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler, true},
      {"named through PATH", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=orupa %u\n" + handler, true},
      {"through a link", "system/applications", "pkg.desktop",
       "[Desktop Entry]\nExec=\"" + (root_ / "link-to-orupa").string() + "\" %u\n" + handler, true},
      // The earlier run's entry and icon go: the installed entry is the handler from now on.
      {"installed entry, and the entry of a run from a build tree", "system/applications",
       "app.orupa.desktop", "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler, true,
       true},
      {"no installed entry, and the entry of a run from a build tree", "system/applications", "",
       "", false, true},
      {"user-level install", "data/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler, true},
      {"pointing elsewhere", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + other.string() + " %u\n" + handler, false},
      {"another scheme", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\nMimeType=x-scheme-handler/orupax;\n",
       false},
      {"hidden", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\nHidden=true\n" + handler, false},
      {"keys of another group", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nName=x\n[Desktop Action new]\nExec=" + program.string() + "\n" + handler,
       false},
      {"not a desktop entry file", "system/applications", "app.orupa.txt",
       "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler, false},
      // The user's own registration is rewritten, not taken for an installed entry.
      {"the program's own entry", "data/applications", "orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler + "NoDisplay=true\n", false},
      {"past the size bound", "system/applications", "app.orupa.desktop",
       "[Desktop Entry]\nExec=" + program.string() + " %u\n" + handler +
           std::string(kMaxDesktopEntryBytes, '#'),
       false},
  };
  // The program's folder comes first, so a bare "orupa" in Exec resolves to this program. The
  // system folders stay listed for the shell and the xdg tools.
  test_support::ScopedEnv path("PATH", (prefix / "bin").string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, since an entry or handler list left by the previous one
    // would change the result.
    fs::remove_all(root_ / "data");
    fs::remove_all(root_ / "system");
    fs::remove_all(root_ / "config");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / c.folder);
    if (!c.file.empty()) std::ofstream(root_ / c.folder / c.file) << c.text;
    if (c.own_entry_before) {
      fs::create_directories(root_ / "data/applications");
      fs::create_directories(root_ / "data/icons");
      // This entry names the other program, so it stands for a registration made by a copy in a
      // different place.
      std::ofstream(root_ / "data/applications/orupa.desktop")
          << desktop_entry_text(other, root_ / "data/icons/orupa.png");
      std::ofstream(root_ / "data/icons/orupa.png") << "png";
    }
    // No icon is passed, so the entry expected below has none either, even where an earlier entry
    // named one.
    auto r = register_scheme(RegistrationOptions{
        .program = program, .system_data_dirs = std::vector<fs::path>{root_ / "system"}});
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path own = root_ / "data/applications/orupa.desktop";
    if (c.covered) {
      EXPECT_EQ(*r, root_ / c.folder / c.file);
      EXPECT_FALSE(fs::exists(own));
      EXPECT_FALSE(fs::exists(root_ / "data/icons/orupa.png"));
      // No handler was recorded before the call, so there is nothing to hand over and the list
      // must not appear.
      EXPECT_FALSE(fs::exists(root_ / "config/mimeapps.list"));
    } else {
      EXPECT_EQ(*r, std::nullopt);
      EXPECT_EQ(read_file(own), desktop_entry_text(program));
    }
  }
}

// A run from a build tree named its own entry the link handler, as xdg-mime records it; the
// installed program then removes that entry and hands the links to the installed one, so that the
// desktop's own xdg-open starts it. A handler the user chose since is left alone.
TEST_F(Registration, AnInstallAfterARunFromElsewhereTakesOverTheLinks) {
  if (!find_in_path("xdg-open")) GTEST_SKIP() << "xdg-open is not installed";
  const fs::path opened = root_ / "opened";
  auto make_program = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    // What xdg-open starts leaves its arguments behind.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << opened.string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  const fs::path built = root_ / "build/orupa", installed = root_ / "prefix/bin/orupa";
  make_program(built);
  make_program(installed);
  const fs::path system = root_ / "system";
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Orupa\nExec=" + installed.string() +
      " %u\nMimeType=x-scheme-handler/orupa;\n";
  // Lets the xdg tools see the same system folder that register_scheme is given through its
  // options; SetUp had pointed them at an empty place.
  test_support::ScopedEnv dirs("XDG_DATA_DIRS", system.string());
  const std::string link = "orupa://login-token/abc%20def";

  struct Case {
    const char* name;
    const char* chosen_since; // a handler the user picked after the run from the build tree
    std::string handler;      // what xdg-mime names afterwards
    bool installed_opens;
  } cases[] = {
      {"the build tree's entry the handler", nullptr, "app.orupa.desktop", true},
      {"another handler chosen since", "other.desktop", "other.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::remove_all(root_ / "config");
    fs::remove_all(system);
    fs::remove(opened);
    fs::create_directories(root_ / "config");
    fs::create_directories(system / "applications");
    // The entry lists no MimeType, so it becomes the handler only through the explicit xdg-mime
    // default call below.
    if (c.chosen_since)
      std::ofstream(system / "applications" / c.chosen_since)
          << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n";
    // Must run before the package's entry is written, so that no installed entry exists yet and
    // the build tree's program registers its own.
    auto before = register_scheme(
        RegistrationOptions{.program = built, .system_data_dirs = std::vector<fs::path>{system}});
    ASSERT_TRUE(before.ok()) << before.error();
    // Without this starting point, the handler found at the end would not prove that anything was
    // taken over.
    ASSERT_EQ(command_output("xdg-mime query default x-scheme-handler/orupa"), "orupa.desktop\n");
    if (c.chosen_since)
      command_output(std::string("xdg-mime default ") + c.chosen_since + " x-scheme-handler/orupa");

    // Then the package.
    std::ofstream(system / "applications/app.orupa.desktop") << entry;
    auto after = register_scheme(RegistrationOptions{
        .program = installed, .system_data_dirs = std::vector<fs::path>{system}});
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(*after, system / "applications/app.orupa.desktop");
    EXPECT_FALSE(fs::exists(root_ / "data/applications/orupa.desktop"));
    EXPECT_EQ(command_output("xdg-mime query default x-scheme-handler/orupa"), c.handler + "\n");
    if (c.installed_opens) {
      EXPECT_EQ(std::system(("xdg-open '" + link + "' >/dev/null 2>&1").c_str()), 0);
      // Both scripts write to the same file, so the first line, the script's own path, shows which
      // one was started. The second shows that the link arrived as one argument with its %20 still
      // encoded.
      EXPECT_EQ(read_file(opened), installed.string() + "\n" + link + "\n");
    }
    // A later start finds it all in place and writes nothing.
    const auto list = read_file(root_ / "config/mimeapps.list");
    ASSERT_TRUE(
        register_scheme(RegistrationOptions{.program = installed,
                                            .system_data_dirs = std::vector<fs::path>{system}})
            .ok());
    EXPECT_EQ(read_file(root_ / "config/mimeapps.list"), list);
  }
}

// No program is given, so the path in Exec has to come from APPIMAGE and not from the running test
// binary.
TEST_F(Registration, AnAppImageIsRegisteredByTheImage) {
  test_support::ScopedEnv appimage("APPIMAGE", "/home/u/Apps/Orupa.AppImage");
  auto r = register_scheme(RegistrationOptions{.system_data_dirs = std::vector<fs::path>{}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(read_file(root_ / "data/applications/orupa.desktop")
                .find("Exec=/home/u/Apps/Orupa.AppImage %u\n"),
            std::string::npos);
}

TEST_F(Registration, NamesTheRunningProgramByDefault) {
  test_support::ScopedEnv appimage("APPIMAGE", nullptr);
  ASSERT_TRUE(register_scheme().ok());
  auto self = program_path();
  ASSERT_TRUE(self.ok());
  std::string text = read_file(root_ / "data/applications/orupa.desktop");
  // The expected path goes through desktop_exec_quote because the test binary may lie in a folder
  // whose name needs quoting.
  EXPECT_NE(text.find("Exec=" + desktop_exec_quote(self->string()) + " %u\n"), std::string::npos)
      << text;
}

// A regular file in the folder's place makes creation fail whatever rights the test runs with. The
// call returns nothing to check, so the single log line is the evidence, and the blocking file
// must keep its content.
TEST_F(Registration, AFailureIsLoggedAndNothingElse) {
  test_support::LogCapture log;
  // A file where the applications folder should be.
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data/applications") << "x";
  register_deep_link_handler();
  EXPECT_EQ(log.count("failed to register deep link handler: "), 1u);
  EXPECT_EQ(read_file(root_ / "data/applications"), "x");
}

} // namespace
} // namespace signin
