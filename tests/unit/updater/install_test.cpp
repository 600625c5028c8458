#include "unit/updater/support.hpp"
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
  auto first = updater::make_work_dir(cache);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = updater::make_work_dir(cache);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  updater_test::write_bytes(*first / "x.run", "x");
  updater_test::write_bytes(cache / "unrelated", "keep");
  updater::remove_leftovers(cache);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_FALSE(std::filesystem::exists(*second));
  EXPECT_TRUE(std::filesystem::exists(cache / "unrelated"));
}

// Waits for a file the detached installer writes (it reports nothing else).
bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 10000; ++i) {
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 0 &&
        updater_test::read_bytes(p).back() == '\n')
      return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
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
  auto started = updater::start_installer(installer, {"--passive", "--updater", "test"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(wait_for_file(marker));
  std::istringstream lines(updater_test::read_bytes(marker));
  std::string args, sid, parent, cwd, fds, in;
  std::getline(lines, args);
  std::getline(lines, sid);
  std::getline(lines, parent);
  std::getline(lines, cwd);
  std::getline(lines, fds);
  std::getline(lines, in);
  EXPECT_EQ(args, "--passive|--updater|test|");
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))); // a session of its own
  EXPECT_NE(std::stol(parent), static_cast<long>(::getpid()));
  EXPECT_EQ(cwd, dir.path().string());
  // The shell's own descriptor for the redirect aside, only the three standard streams.
  EXPECT_EQ(fds.substr(0, 6), "0 1 2 ") << fds;
  EXPECT_EQ(in, "/dev/null");
}

TEST(Install, ReportsAnInstallerThatCannotStart) {
  updater_test::TempDir dir;
  struct Case {
    const char* name;
    std::string content; // empty: no file
    mode_t mode;
    std::string error_end;
  };
  const Case cases[] = {
      {"missing", "", 0, "No such file or directory"},
      {"not executable", "#!/bin/sh\n", 0600, "Permission denied"},
      {"not a program",
       "\x7f"
       "ELFjunk",
       0700, "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".run");
    if (!c.content.empty()) {
      updater_test::write_bytes(path, c.content);
      ::chmod(path.c_str(), c.mode);
    }
    auto started = updater::start_installer(path, {"--passive"});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "cannot start the installer " + path.string() + ": " + c.error_end);
  }
}

} // namespace
