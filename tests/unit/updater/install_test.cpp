/*
 * Checks the updater's way from a private work folder to a running installer: which options are
 * passed on to it, when the folder may be removed, how the process is started and what is reported
 * when it cannot start. The tests run real shell scripts in temporary folders. Preparing comes
 * first and finds most faults while the caller still runs whole; launching then does the exec. The
 * folder's lock tells one in use from a leftover, and a launched installer must go on holding it
 * after its starter has let go. The scripts report through files, which the tests poll for.
 */
#include "support/eventually.hpp"
#include "support/update_packages.hpp"
#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(Install, ForwardsOnlyTheTwoOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
  };
  // An option is kept in each of its spellings: value in the next argument, after "=", or glued to
  // the short form as in "-elocal". The login link, "--other" and its "x" are dropped. "--updater"
  // at the end has no value and is dropped too, and "--environmentx" shows that a longer name
  // sharing the prefix does not match.
  const Case cases[] = {
      {{}, {}},
      {{"--environment", "local", "--updater", "none"},
       {"--environment", "local", "--updater", "none"}},
      {{"orupa://login-token/secret", "-e", "stage"}, {"-e", "stage"}},
      {{"--updater=test", "-elocal", "--other", "x"}, {"--updater=test", "-elocal"}},
      {{"--updater"}, {}},
      {{"--environmentx", "y", "orupa://login-token/t"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::forwarded_args(c.args), c.forwarded) << testing::PrintToString(c.args);
}

TEST(Install, WorkFoldersArePrivateAndLeftoversGo) {
  updater_test::TempDir base;
  const auto cache = base.path() / "cache" / "updates";
  // Neither "cache" nor "updates" exists yet, so the first call has to create both levels. The
  // later calls find them there and must still give a folder of their own.
  auto first = updater::make_work_dir(cache);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = updater::make_work_dir(cache);
  ASSERT_TRUE(second.ok()) << second.error();
  auto held = updater::make_work_dir(cache);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_NE(first->path, second->path);
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may do everything, group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file inside the folder makes the removal below prove that it works on folders with content,
  // not just empty ones.
  updater_test::write_bytes(first->path / "x.run", "x");
  updater_test::write_bytes(cache / "unrelated", "keep");
  // A folder of an older build, without a lock file, goes too.
  std::filesystem::create_directory(cache / "update-old");
  // Letting go of these two locks turns their folders into leftovers, while the third keeps its
  // lock. One cleaning pass must tell them apart.
  first->lock.reset();
  second->lock.reset();
  updater::remove_leftovers(cache);
  EXPECT_FALSE(std::filesystem::exists(first->path));
  EXPECT_FALSE(std::filesystem::exists(second->path));
  EXPECT_FALSE(std::filesystem::exists(cache / "update-old"));
  EXPECT_TRUE(std::filesystem::exists(cache / "unrelated"));
  // Still locked: in use, it stays; once let go of, it goes.
  EXPECT_TRUE(std::filesystem::exists(held->path));
  held->lock.reset();
  updater::remove_leftovers(cache);
  EXPECT_FALSE(std::filesystem::exists(held->path));
}

// An installer that still runs from its folder keeps it, whatever the program that started it
// did meanwhile; the next start after its end removes it.
TEST(Install, TheRunningInstallerKeepsItsFolder) {
  updater_test::TempDir base;
  const auto cache = base.path() / "updates";
  auto dir = updater::make_work_dir(cache);
  ASSERT_TRUE(dir.ok()) << dir.error();
  const auto installer = dir->path / "setup.run";
  // Two files steer the script: it creates "started" once it runs, then loops until the test
  // creates "release". Between the two the installer is known to be alive.
  const auto started = base.path() / "started", release = base.path() / "release";
  updater_test::write_bytes(installer, "#!/bin/sh\ntouch " + started.string() + "\nwhile [ ! -e " +
                                           release.string() + " ]; do sleep 0.01; done\n");
  ::chmod(installer.c_str(), 0700);
  // The lock goes along so that the launched process can keep it. Without that, the reset below
  // would free the folder while the script still runs from it.
  auto prepared = updater::PreparedInstaller::prepare(installer, {}, dir->lock.get());
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_TRUE(prepared->launch().ok());
  dir->lock.reset(); // the program has ended
  // Cleaning must wait for this file; before it appears, the script may not have begun to run.
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(started); }));
  updater::remove_leftovers(cache);
  EXPECT_TRUE(std::filesystem::exists(installer));
  updater_test::write_bytes(release, "");
  // The script sleeps between its looks at "release" and needs a moment to end, so its lock is not
  // free at once. Each round therefore cleans again instead of only looking.
  EXPECT_TRUE(test_support::eventually([&] {
    updater::remove_leftovers(cache);
    return !std::filesystem::exists(dir->path);
  }));
}

// Waits for a file the detached installer writes (it reports nothing else).
bool wait_for_file(const std::filesystem::path& p) {
  // The order of the tests matters: file_size throws for a missing file, and back() on an empty
  // string is undefined. The newline at the end shows that the last line has been written.
  return test_support::eventually([&] {
    return std::filesystem::exists(p) && std::filesystem::file_size(p) > 0 &&
           updater_test::read_bytes(p).back() == '\n';
  });
}

TEST(Install, StartsTheInstallerDetached) {
  updater_test::TempDir dir;
  const auto marker = dir.path() / "marker";
  const auto installer = dir.path() / "setup.run";
  // Writes its arguments, session, parent, working folder and open descriptors, then ends.
  updater_test::write_bytes(installer,
                            "#!/bin/sh\n"
                            "{ printf '%s|' \"$@\"; echo; cut -d' ' -f6 /proc/$$/stat;\n"
                            "  cut -d' ' -f4 /proc/$$/stat; pwd; ls /proc/$$/fd | sort -n | tr "
                            "'\\n' ' '; echo; readlink /proc/$$/fd/0; } > " +
                                marker.string() + ".tmp && mv " + marker.string() + ".tmp " +
                                marker.string() + "\n");
  ::chmod(installer.c_str(), 0700);
  // The script writes to a ".tmp" name and then moves it into place, so the marker appears under
  // its final name with its content complete.
  auto started = updater::start_installer(installer, {"--passive", "--updater", "test"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(wait_for_file(marker));
  // One line for each fact, in the order the script prints them. Session and parent are fields 6
  // and 4 of /proc/<pid>/stat; cutting at blanks counts right because the process name in field 2
  // holds none here.
  std::istringstream lines(updater_test::read_bytes(marker));
  std::string args, sid, parent, cwd, fds, in;
  std::getline(lines, args);
  std::getline(lines, sid);
  std::getline(lines, parent);
  std::getline(lines, cwd);
  std::getline(lines, fds);
  std::getline(lines, in);
  // printf puts a bar after each argument, the last one included, so an argument split or joined
  // on the way would show.
  EXPECT_EQ(args, "--passive|--updater|test|");
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))); // a session of its own
  // The installer must not be a child of the test process.
  EXPECT_NE(std::stol(parent), static_cast<long>(::getpid()));
  // It runs in the folder that holds it, not in the one the test was started from.
  EXPECT_EQ(cwd, dir.path().string());
  // The shell's own descriptor for the redirect aside, only the three standard streams.
  EXPECT_EQ(fds.substr(0, 6), "0 1 2 ") << fds;
  EXPECT_EQ(in, "/dev/null");
}

// What the system runs passes the checks made while preparing, and starts.
TEST(Install, StartsWhatTheSystemRuns) {
  updater_test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // The system skips blanks and tabs after "#!", and the end of the file may stand for the end of
  // the line. A line too long to be read whole is accepted when just its argument is cut, since
  // the interpreter's name ends before that.
  const Case cases[] = {
      {"a program of this machine", updater_test::read_bytes("/bin/true")},
      {"a script", "#!/bin/sh\nexit 0\n"},
      {"blanks and an argument", "#! \t/bin/sh -e\n"},
      {"a line without its end", "#!/bin/sh"},
      {"a long argument", "#!/bin/sh -" + std::string(300, 'e') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".run");
    updater_test::write_bytes(path, c.content);
    ::chmod(path.c_str(), 0700);
    auto prepared = updater::PreparedInstaller::prepare(path, {"--passive"});
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    auto launched = prepared->launch();
    EXPECT_TRUE(launched.ok()) << launched.error();
  }
}

TEST(Install, ReportsAnInstallerThatCannotStart) {
  updater_test::TempDir dir;
  // Made before the table because its path becomes part of a script's first line there.
  const auto junk = updater_test::junk_interpreter(dir.path());
  struct Case {
    const char* name;
    std::string content; // empty: no file
    mode_t mode;
    std::string error_end;
    bool before_launch; // found while the program still runs whole
  };
  // The ELF signature is split into two literals because "E" is a hex digit: in one literal,
  // "\x7f" would take it into the escape. The overlong interpreter name differs from the long
  // argument accepted above: here the name itself is cut, so it is not known what to run.
  const Case cases[] = {
      {"missing", "", 0, "No such file or directory", true},
      {"not executable", "#!/bin/sh\n", 0600, "Permission denied", true},
      {"neither ELF nor script", "echo hello\n", 0700, "Exec format error", true},
      {"an ELF of no machine this runs",
       "\x7f"
       "ELFjunk",
       0700, "Exec format error", true},
      {"a missing interpreter", "#!/nonexistent/sh -e\n", 0700,
       "its interpreter /nonexistent/sh: No such file or directory", true},
      {"an interpreter that is a folder", "#! /tmp\n", 0700,
       "its interpreter /tmp: Permission denied", true},
      {"no interpreter named", "#!  \n", 0700, "Exec format error", true},
      {"an interpreter's name past the line the system reads", "#!/" + std::string(300, 'x'), 0700,
       "Exec format error", true},
      // What is left for the exec alone: the system may still refuse it after the stop.
      {"an interpreter the system cannot run", "#!" + junk.string() + "\n", 0700,
       "Exec format error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".run");
    if (!c.content.empty()) {
      updater_test::write_bytes(path, c.content);
      ::chmod(path.c_str(), c.mode);
    }
    // Both stages must word a failure alike, with the path and then the cause, so one expected
    // text serves for either.
    const std::string error = "cannot start the installer " + path.string() + ": " + c.error_end;
    auto prepared = updater::PreparedInstaller::prepare(path, {"--passive"});
    if (c.before_launch) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error(), error);
      continue;
    }
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // The exec fails in the process being started, yet its error has to come back through this
    // result.
    auto launched = prepared->launch();
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), error);
  }
}

} // namespace
