/*
 * Desktop registration is tested here from text to process: a program path is quoted for an Exec
 * value, placed in an entry, and read back from such a value. Quoting and reading must stay
 * inverse, which the round trip over awkward paths checks. The remaining tests use the real
 * system: the path of the running binary and the outcome of started programs.
 */
#include "signin/registration.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace signin {
namespace {

TEST(DesktopExecQuote, QuotesOneArgumentAndEscapesWhatTheEntryReads) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // Two layers of escaping add up. Quoting turns /a"b into /a\"b, and the entry's string escaping
  // doubles that backslash, giving /a\\"b; a backslash in the path therefore ends up as four. A
  // newline or tab needs only the string layer, and "%" is doubled so that it is not read as a
  // field code.
  const Case cases[] = {
      // Plain paths stay unquoted (xdg-open's own reading of the entry cannot unquote).
      {"/usr/bin/orupa", "/usr/bin/orupa"},
      {"/tmp/b-1/build_2/orupa.bin+x,y@z:w=v", "/tmp/b-1/build_2/orupa.bin+x,y@z:w=v"},
      {"orupa", "orupa"},
      {"", R"("")"},
      {"/opt/it's/orupa", R"("/opt/it's/orupa")"},
      {"/opt/My Apps/orupa", R"("/opt/My Apps/orupa")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/orupa", R"("/100%%/orupa")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
      {"/h\xC3\xA9/orupa", "\"/h\xC3\xA9/orupa\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
}

TEST(DesktopEntryText, IsAVisibleHandlerEntry) {
  EXPECT_EQ(desktop_entry_text("/opt/Orupa Desktop/orupa", "/home/u/.local/share/icons/orupa.png"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orupa\n"
            "Comment=Live captions of your conversations\n"
            "Exec=\"/opt/Orupa Desktop/orupa\" %u\n"
            "Icon=/home/u/.local/share/icons/orupa.png\n"
            "Terminal=false\n"
            "Categories=Utility;Accessibility;\n"
            "MimeType=x-scheme-handler/orupa;\n"
            "StartupWMClass=Orupa\n");
  // Without an icon argument the whole line is left out, not written with an empty value.
  EXPECT_EQ(desktop_entry_text("/usr/bin/orupa").find("Icon="), std::string::npos);
}

// What the quoting writes, the reading gives back; and the forms installed entries use.
TEST(ExecProgram, ReadsTheFirstWordOfAnExecValue) {
  for (std::string path : {"/usr/bin/orupa", "/opt/My Apps/orupa", "/a\"b", "/a$b`c", "/a\\b",
                           "/100%/orupa", "/a\nb\tc", "/opt/it's/orupa"})
    EXPECT_EQ(exec_program(desktop_exec_quote(path) + " %u"), path) << path;
  // String escapes are undone before the value is split into words, so "\s" becomes a space that
  // ends the word at "/opt/My". An unclosed quote gives no program at all.
  struct Case {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {"orupa %u", "orupa"},
      {"  /usr/bin/orupa\t--environment local %u", "/usr/bin/orupa"},
      {"/opt/My\\sApps/orupa %u", "/opt/My"},
      {"\"/opt/My Apps/orupa\"", "/opt/My Apps/orupa"},
      {"env FOO=1 orupa %u", "env"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"/opt/unclosed %u", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exec_program(c.exec), c.program) << c.exec;
}

TEST(ProgramPath, IsThisTestBinary) {
  auto path = program_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  // This is tied to the name of the test executable and must change with it.
  EXPECT_EQ(path->filename(), "test_signin_unit");
}

// The programs true, false and test must be found on the machine that runs this. A shell would
// split "$HOME; false" at the semicolon and end with status 1, whereas test compares two equal
// words and succeeds.
TEST(RunProgram, ReportsStartFailuresAndExitStatus) {
  EXPECT_TRUE(run_program({"true"}).ok());
  auto failed = run_program({"false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "false exited with status 1");
  auto missing = run_program({"oru-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "oru-no-such-program: No such file or directory");
  // No shell in between: the argument reaches the program as one word, unexpanded.
  EXPECT_TRUE(run_program({"test", "$HOME; false", "=", "$HOME; false"}).ok());
  EXPECT_FALSE(run_program({}).ok());
}

} // namespace
} // namespace signin
