// The program installed by `cmake --install` into a temporary prefix:
// - the tree holds the program, its desktop entry, its icon in every hicolor size and as SVG, its
//   AppStream metadata, the licence, the third-party notices (the build's, of the program and its
//   pages) and the manual page, and nothing else (no development program, no tests);
// - the manual page says what --help says;
// - the installed program answers --version with no display;
// - desktop-file-validate and `appstreamcli validate --no-net` pass;
// - with the prefix's share folder in XDG_DATA_DIRS, xdg-mime and GIO's openers name the installed
//   entry as the orupa: link handler (an install in place refreshes the folder's mimeinfo.cache; a
//   staged one leaves that to the package);
// - the uninstall target removes what the install put in place;
// - a start of the installed program writes no desktop entry of its own, and its windows carry
//   the icon and the window class the entry names.
#include "support/program_sandbox.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::env_or;
using test_support::kProgramStartLimit;
using test_support::kProgramStepLimit;
using test_support::read_text;
using test_support::run_output;
using test_support::wait_until;

// A shell word for the command lines below.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the command printed (standard output and error) and its exit status.
struct Ran {
  std::string output;
  int status = -1;
};
Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    r.output.append(buffer, n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test_support::ProgramSandbox::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(test_support::ProgramSandbox::program())) << "the program is not built";
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-install");
    prefix_ = box_->dir() / "prefix";
    auto installed =
        run(quoted(env_or("ORU_CMAKE")) + " --install " + quoted(env_or("ORU_BINARY_DIR")) +
            " --prefix " + quoted(prefix_.string()));
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  void TearDown() override {
    if (HasFailure() && box_) std::cerr << box_->diagnostics();
    program_.reset();
    box_.reset();
  }

  fs::path entry() const { return prefix_ / "share/applications/app.orupa.desktop"; }

  // The environment of a desktop that knows only the prefix's share folder and empty user folders.
  std::string desktop_env() const {
    const fs::path home = box_->dir() / "xdg";
    for (const char* d : {"data", "config", "config-dirs"})
      fs::create_directories(home / d);
    return "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_DATA_DIRS=" +
           quoted((prefix_ / "share").string()) +
           " XDG_DATA_HOME=" + quoted((home / "data").string()) +
           " XDG_CONFIG_HOME=" + quoted((home / "config").string()) +
           " XDG_CONFIG_DIRS=" + quoted((home / "config-dirs").string());
  }

  std::unique_ptr<test_support::ProgramSandbox> box_;
  fs::path prefix_;
  std::unique_ptr<Process> program_;
};

TEST_F(Install, TheTreeHoldsWhatADesktopNeedsAndNothingElse) {
  std::set<std::string> expected = {
      "bin/orupa",
      "share/applications/app.orupa.desktop",
      "share/applications/mimeinfo.cache",
      "share/icons/hicolor/scalable/apps/app.orupa.svg",
      "share/metainfo/app.orupa.metainfo.xml",
      "share/doc/orupa/LICENSE",
      "share/doc/orupa/THIRD-PARTY-NOTICES",
      "share/man/man1/orupa.1",
  };
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string s = std::to_string(size);
    expected.insert("share/icons/hicolor/" + s + "x" + s + "/apps/app.orupa.png");
  }
  EXPECT_EQ(files_below(prefix_), expected);
  // Each PNG is of the size its folder names (the width and height in the header).
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string s = std::to_string(size);
    const std::string png =
        read_text(prefix_ / ("share/icons/hicolor/" + s + "x" + s + "/apps/app.orupa.png"));
    ASSERT_GE(png.size(), 24u) << s;
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) |
             (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) |
             static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(png.substr(1, 3), "PNG") << s;
    EXPECT_EQ(be32(16), static_cast<unsigned>(size)) << s;
    EXPECT_EQ(be32(20), static_cast<unsigned>(size)) << s;
  }
  EXPECT_NE(fs::status(prefix_ / "bin/orupa").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // The notices the build wrote, the program's with the pages' (program_notices_test reads them).
  EXPECT_EQ(read_text(prefix_ / "share/doc/orupa/THIRD-PARTY-NOTICES"),
            read_text(env_or("ORU_NOTICES")));
}

TEST_F(Install, TheInstalledProgramAnswersVersionWithoutADisplay) {
  auto version = run("env -u DISPLAY -u WAYLAND_DISPLAY " +
                     quoted((prefix_ / "bin/orupa").string()) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "orupa " + env_or("ORU_PROJECT_VERSION") + "\n");
}

// Whitespace of any kind and length as one blank: the page is justified and wrapped by man.
std::string squashed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every paragraph of --help (the usage line as the synopsis, the options without their
// heading) is in the installed manual page as man shows it, and the page names the version.
TEST_F(Install, TheManualPageSaysWhatHelpSays) {
  const std::string program = quoted((prefix_ / "bin/orupa").string());
  auto help = run("env -u DISPLAY -u WAYLAND_DISPLAY " + program + " --help");
  ASSERT_EQ(help.status, 0) << help.output;
  auto page = run("MANWIDTH=1000 man -l " + quoted((prefix_ / "share/man/man1/orupa.1").string()) +
                  " | cat");
  ASSERT_EQ(page.status, 0) << page.output;
  const std::string shown = squashed(page.output);
  EXPECT_NE(shown.find("orupa " + env_or("ORU_PROJECT_VERSION")), std::string::npos) << shown;

  std::vector<std::string> paragraphs{""};
  for (std::size_t at = 0; at < help.output.size();) {
    const std::size_t end = std::min(help.output.find('\n', at), help.output.size());
    const std::string line = help.output.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      paragraphs.emplace_back();
    } else if (line != "Options:") {
      paragraphs.back() += (line.starts_with("Usage: ") ? line.substr(7) : line) + "\n";
    }
  }
  std::erase(paragraphs, std::string());
  ASSERT_GE(paragraphs.size(), 4u) << help.output;
  for (const auto& p : paragraphs)
    EXPECT_NE(shown.find(squashed(p)), std::string::npos) << squashed(p) << "\n--- page:\n"
                                                          << shown;
}

TEST_F(Install, TheEntryAndTheMetadataValidate) {
  auto desktop = run("desktop-file-validate " + quoted(entry().string()));
  EXPECT_EQ(desktop.status, 0) << desktop.output;
  EXPECT_EQ(desktop.output, "") << "hints and warnings count too";
  auto metainfo = run("appstreamcli validate --no-net " +
                      quoted((prefix_ / "share/metainfo/app.orupa.metainfo.xml").string()));
  EXPECT_EQ(metainfo.status, 0) << metainfo.output;

  const std::string text = read_text(entry());
  for (const auto& line : std::vector<std::string>{
           "Exec=" + (prefix_ / "bin/orupa").string() + " %u", "Icon=app.orupa",
           "MimeType=x-scheme-handler/orupa;", "StartupWMClass=Orupa"})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
  const std::string metainfo_text = read_text(prefix_ / "share/metainfo/app.orupa.metainfo.xml");
  EXPECT_NE(metainfo_text.find("<release version=\"" + env_or("ORU_PROJECT_VERSION") + "\""),
            std::string::npos);
}

TEST_F(Install, TheDesktopFindsTheInstalledEntryAsTheLinkHandler) {
  auto handler = run(desktop_env() + " xdg-mime query default x-scheme-handler/orupa");
  EXPECT_EQ(handler.status, 0) << handler.output;
  EXPECT_EQ(handler.output, "app.orupa.desktop\n");
  // GIO reads only the folder's cache: without it `gio open` answers "Operation not supported".
  auto gio = run(desktop_env() + " gio mime x-scheme-handler/orupa");
  EXPECT_EQ(gio.status, 0) << gio.output;
  // Its first line: Default application for "x-scheme-handler/orupa": app.orupa.desktop (the
  // quotes are the locale's).
  const std::string first = gio.output.substr(0, gio.output.find('\n'));
  EXPECT_TRUE(first.starts_with("Default application for ") &&
              first.ends_with(": app.orupa.desktop"))
      << gio.output;
}

// A package's own trigger writes the cache of the system's folder, so a staged tree holds none.
TEST_F(Install, AStagedInstallLeavesTheCacheToThePackage) {
  const fs::path stage = box_->dir() / "stage";
  auto staged = run("DESTDIR=" + quoted(stage.string()) + " " + quoted(env_or("ORU_CMAKE")) +
                    " --install " + quoted(env_or("ORU_BINARY_DIR")) + " --prefix /usr");
  ASSERT_EQ(staged.status, 0) << staged.output;
  EXPECT_TRUE(fs::exists(stage / "usr/share/applications/app.orupa.desktop"));
  EXPECT_FALSE(fs::exists(stage / "usr/share/applications/mimeinfo.cache"));
}

TEST_F(Install, TheUninstallRemovesWhatTheInstallPutInPlace) {
  auto removed = run(quoted(env_or("ORU_CMAKE")) + " --build " + quoted(env_or("ORU_BINARY_DIR")) +
                     " --target uninstall");
  ASSERT_EQ(removed.status, 0) << removed.output;
  // The folders' shared cache stays, refreshed: it names the entry no more.
  EXPECT_EQ(files_below(prefix_), std::set<std::string>{"share/applications/mimeinfo.cache"});
  EXPECT_EQ(read_text(prefix_ / "share/applications/mimeinfo.cache").find("app.orupa"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(prefix_ / "share/doc/orupa"));
  auto handler = run(desktop_env() + " xdg-mime query default x-scheme-handler/orupa");
  EXPECT_EQ(handler.output, "");
}

// The installed entry covers the installed program: it writes no entry, icon or default handler
// of its own; its main window has the icon and the class that the entry's StartupWMClass names.
TEST_F(Install, AStartOfTheInstalledProgramWritesNoUserEntry) {
  ASSERT_EQ(box_->start_web_app(), "");
  box_->env()["XDG_DATA_DIRS"] = (prefix_ / "share").string() + ":/usr/share";
  box_->env()["ORUPA_LOG"] = "debug";
  program_ = box_->launch(
      {(prefix_ / "bin/orupa").string(), "--environment", "local", "--updater", "none"});
  const std::string covered =
      "orupa: links go to this program through its installed entry " + entry().string();
  ASSERT_TRUE(wait_until(
      [&] {
        return !program_->running() ||
               box_->program_output().find("deep link handler") != std::string::npos ||
               box_->program_output().find("orupa: links") != std::string::npos;
      },
      kProgramStartLimit));
  ASSERT_TRUE(program_->running()) << "the installed program ended";
  EXPECT_NE(box_->program_output().find(covered), std::string::npos);
  EXPECT_EQ(box_->program_output().find("registered as the handler of orupa: links"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(box_->dir() / "data/applications"));
  EXPECT_FALSE(fs::exists(box_->dir() / "data/icons"));
  EXPECT_FALSE(fs::exists(box_->dir() / "config/mimeapps.list"));

  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        id = test_support::visible_window("Orupa");
        return !id.empty();
      },
      kProgramStartLimit));
  EXPECT_EQ(run_output("xprop -id " + id + " WM_CLASS"), "WM_CLASS(STRING) = \"orupa\", \"Orupa\"");
  // The window icon's sizes, from the title bar's up to the 128 px that X is handed at most.
  const std::string sizes = run_output("xprop -id " + id +
                                       " -notype _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'"
                                       " | sort -u | tr '\\n' ,");
  for (int size : {16, 32, 48, 128}) {
    const std::string s = std::to_string(size);
    EXPECT_NE(sizes.find("Icon (" + s + " x " + s + ")"), std::string::npos) << sizes;
  }
}

} // namespace
} // namespace e2e
