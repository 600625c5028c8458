// The scheme registration against the real xdg-mime, in temporary data and config folders.
#include "signin/registration.hpp"
#include "support/log_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace signin {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

class Registration : public ::testing::Test {
protected:
  void SetUp() override {
    if (!find_in_path("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
    char tmpl[] = "/tmp/oru-signin-reg.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "config");
    // What xdg-mime reads and writes stays inside the test's folder.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(Registration, WritesTheEntryAndMakesItTheSchemeHandler) {
  const fs::path program = "/opt/Orupa Desktop/bin/orupa";
  // Twice: the entry is rewritten at every start.
  for (int i = 0; i < 2; ++i) {
    auto r = register_scheme(RegistrationOptions{std::nullopt, program});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(read_file(root_ / "data/applications/orupa.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orupa\n"
            "Exec=\"/opt/Orupa Desktop/bin/orupa\" %u\n"
            "MimeType=x-scheme-handler/orupa;\n"
            "NoDisplay=true\n");
  EXPECT_EQ(fs::status(root_ / "data/applications").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(command_output("xdg-mime query default x-scheme-handler/orupa"), "orupa.desktop\n");
}

TEST_F(Registration, NamesTheRunningProgramByDefault) {
  ASSERT_TRUE(register_scheme().ok());
  auto self = program_path();
  ASSERT_TRUE(self.ok());
  std::string text = read_file(root_ / "data/applications/orupa.desktop");
  EXPECT_NE(text.find("Exec=" + desktop_exec_quote(self->string()) + " %u\n"), std::string::npos)
      << text;
}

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
