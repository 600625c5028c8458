/*
 * Runs `core::read_bounded` and `core::replace_file` against real files, links, sockets and
 * processes in temporary folders. The read tests check which kind is reported for whatever sits at
 * a path, and that text comes back just for content within the bound. The replace tests check the
 * route through a temporary file beside the target: after success or a reported failure no
 * temporary remains, and the old file survives until the rename. Some tests change process-wide
 * state such as the umask, a resource limit or a signal action, so they put it back or do it in a
 * child.
 */
#include "core/file.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// `bind` creates the socket's entry in the file system, and closing the descriptor does not remove
// it, so the path stays a socket with nobody behind it. A failed ASSERT leaves just this helper,
// not the calling test.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that one zero byte of `addr` is left to end the path; the copy below does
  // not bring a terminator.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::copy_n(path.c_str(), path.string().size(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// `make` sets up whatever should be at `file`, with `dir` for anything it needs beside it. `text`
// is empty for each kind other than `Content`.
struct ReadCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& file)> make;
  std::size_t max_bytes;
  core::Links links;
  core::FileKind kind;
  std::string text;
};

TEST(ReadBounded, ReadsOnlyARegularFileWithinTheBound) {
  const auto regular = [](std::string bytes) {
    return [bytes](const fs::path&, const fs::path& file) { write_bytes(file, bytes); };
  };
  // `target` is written whichever link is asked for, so `gone` gives a dangling link. An absolute
  // target is used as it is, which lets a row point at `/dev/zero` or `/proc`.
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& dir, const fs::path& file) {
      write_bytes(dir / "target", "linked");
      fs::create_symlink(target.is_absolute() ? target : dir / target, file);
    };
  };
  using core::FileKind;
  using core::Links;
  // The bound is inclusive: with 8, eight bytes are content, and nine are `TooLarge` with no part
  // of the text returned.
  const ReadCase cases[] = {
      {"absent", [](const fs::path&, const fs::path&) {}, 8, Links::Refuse, FileKind::Missing, ""},
      {"empty", regular(""), 8, Links::Refuse, FileKind::Content, ""},
      {"at the bound", regular("12345678"), 8, Links::Refuse, FileKind::Content, "12345678"},
      {"a byte over the bound", regular("123456789"), 8, Links::Refuse, FileKind::TooLarge, ""},
      {"a link refused", link_to("target"), 64, Links::Refuse, FileKind::Link, ""},
      {"a link followed", link_to("target"), 64, Links::Follow, FileKind::Content, "linked"},
      {"a dangling link followed", link_to("gone"), 64, Links::Follow, FileKind::Missing, ""},
      {"a device through a link", link_to("/dev/zero"), 64, Links::Follow, FileKind::NotRegular,
       ""},
      {"a folder", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, 64,
       Links::Refuse, FileKind::Folder, ""},
      // Opened without a writer: a blocking open would hang here.
      {"a FIFO", [](const fs::path&, const fs::path& file) { ::mkfifo(file.c_str(), 0600); }, 64,
       Links::Refuse, FileKind::NotRegular, ""},
      {"a socket", [](const fs::path&, const fs::path& file) { make_socket(file); }, 64,
       Links::Refuse, FileKind::Socket, ""},
      // Its size says 0, and it is far longer: the bound holds for what is read, not what fstat
      // says.
      {"a file longer than its size", link_to("/proc/self/status"), 16, Links::Follow,
       FileKind::TooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so `f` does not exist until `make` creates it.
    TempDir dir;
    const auto file = dir.path() / "f";
    c.make(dir.path(), file);
    auto read = core::read_bounded(file, c.max_bytes, c.links);
    // A missing file, a refused link or a folder is still a successful read with its own kind; the
    // error side is for paths that could not be examined.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->text, c.text);
  }
}

TEST(ReadBounded, AFileGrowingWithinTheBoundIsReadWhole) {
  // /proc files say 0 bytes: the read goes on past the size fstat gave.
  auto read = core::read_bounded("/proc/self/status", 1 << 20, core::Links::Follow);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->kind, core::FileKind::Content);
  EXPECT_NE(read->text.find("Name:"), std::string::npos);
  EXPECT_EQ(read->text.back(), '\n');
}

// A file used as a folder gives ENOTDIR, which is reported as an error, unlike a name that is
// simply absent, which is `Missing`.
TEST(ReadBounded, APathThatCannotBeOpenedIsAnError) {
  TempDir dir;
  write_bytes(dir.path() / "file", "x");
  const auto under_a_file = dir.path() / "file" / "f";
  auto read = core::read_bounded(under_a_file, 64);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "reading " + under_a_file.string() + ": Not a directory");
}

// `before` prepares the folder, and `mode` is the permission bits the finished file must have.
struct ReplaceCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& file)> before;
  core::ReplaceOptions options;
  mode_t mode;
};

TEST(ReplaceFile, LeavesTheNewBytesAndNoTemporary) {
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const ReplaceCase cases[] = {
      {"a new file", nothing, {}, 0600},
      {"an old file",
       [](const fs::path&, const fs::path& file) { write_bytes(file, "old"); },
       {},
       0600},
      {"a temporary a crash left",
       [](const fs::path&, const fs::path& file) { write_bytes(file.string() + ".tmp", "half"); },
       {},
       0600},
      // Written through, the link would let whoever planted it choose the file we overwrite.
      {"a link at the temporary's name",
       [](const fs::path& dir, const fs::path& file) {
         write_bytes(dir / "victim", "victim");
         fs::create_symlink(dir / "victim", file.string() + ".tmp");
       },
       {},
       0600},
      {"its own suffix and mode", nothing, {.temp_suffix = ".part", .mode = 0644}, 0644},
  };
  // Fixed so that the expected modes do not depend on who runs the suite: 022 takes nothing from
  // 0600 or 0644.
  const mode_t umask_was = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "f";
    c.before(dir.path(), file);
    auto failed = core::replace_file(file, "new bytes", c.options);
    // The returned optional holds a failure, so empty means success.
    ASSERT_FALSE(failed) << failed->text();
    EXPECT_EQ(read_bytes(file), "new bytes");
    struct stat st {};
    // `lstat` does not follow links, so a link left at `file` would show its own mode and not its
    // target's.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // `symlink_status` looks at the entry itself, so even a dangling link at the temporary's name
    // would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + c.options.temp_suffix)));
    if (fs::exists(dir.path() / "victim")) {
      EXPECT_EQ(read_bytes(dir.path() / "victim"), "victim");
    }
  }
  ::umask(umask_was);
}

// A write the file system refuses part way (EFBIG past RLIMIT_FSIZE).
struct FileSizeLimit {
  // Just the soft limit is lowered, so the destructor can raise it again. SIGXFSZ must be ignored,
  // as its default action would kill the test process before `write` could return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &was);
    rlimit lower = was;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit was{};
  void (*old_handler)(int) = nullptr;
};

// The failure text is built as verb, temporary's path, cause. The path is the temporary's even
// when the rename fails.
struct FailCase {
  const char* name;
  std::function<void(const fs::path& file)> before;
  core::ReplaceStep step;
  std::string verb;
  std::string cause;
  rlim_t size_limit = RLIM_INFINITY;
};

TEST(ReplaceFile, AFailedStepLeavesTheOldFileAndNoTemporary) {
  const auto old = [](const fs::path& file) { write_bytes(file, "old"); };
  // With a limit of 4, the 21 bytes to be written cannot fit, so the write fails after the
  // temporary was created. In the other row the write succeeds and the rename fails, as a file
  // cannot replace a folder.
  const FailCase cases[] = {
      {"an interrupted write", old, core::ReplaceStep::Write, "writing", "File too large", 4},
      {"a folder in the file's place",
       [](const fs::path& file) {
         fs::create_directory(file);
         write_bytes(file / "kept", "old");
       },
       core::ReplaceStep::Rename, "renaming", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "f";
    const auto tmp = file.string() + ".tmp";
    c.before(file);
    std::optional<core::ReplaceFailure> failed;
    {
      // The limit holds for the whole process, so its scope covers just the call under test. The
      // old file is written before it and the checks run after it.
      FileSizeLimit limit(c.size_limit);
      failed = core::replace_file(file, "longer than the limit", {});
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, c.step);
    EXPECT_EQ(failed->text(), c.verb + " " + tmp + ": " + c.cause);
    // In the folder row the old bytes are in `kept`, which shows that the folder was left with its
    // contents.
    EXPECT_EQ(read_bytes(fs::is_directory(file) ? file / "kept" : file), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

TEST(ReplaceFile, WithoutItsFolderNothingIsCreated) {
  TempDir dir;
  const auto file = dir.path() / "gone" / "f";
  auto failed = core::replace_file(file, "x");
  ASSERT_TRUE(failed);
  // The temporary is created in the target's own folder, so a missing folder already stops the
  // first step.
  EXPECT_EQ(failed->text(), "creating " + file.string() + ".tmp: No such file or directory");
}

TEST(ReplaceFile, AProcessKilledMidWriteLeavesTheOldFileForTheNextReplacement) {
  TempDir dir;
  const auto file = dir.path() / "f";
  write_bytes(file, "old");
  // A child is needed because the signal ends the whole process, and a lowered hard limit cannot
  // be raised again without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ's default action ends the process inside the write, as a crash would.
    rlimit lower{4, 4}, no_core{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &lower);
    ::setrlimit(RLIMIT_CORE, &no_core);
    // An ignored signal is inherited across `fork`, and the child would then get an error to clean
    // up after instead of dying.
    std::signal(SIGXFSZ, SIG_DFL);
    (void)core::replace_file(file, std::string(64, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the child outlived the write, it would have reached `_exit(0)` and failed here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(read_bytes(file), "old");
  // Four of the 64 bytes reached the temporary, so the child died part way and nothing removed the
  // leftover. The next replacement must cope with it.
  EXPECT_EQ(read_bytes(file.string() + ".tmp"), "nnnn");
  ASSERT_FALSE(core::replace_file(file, "new"));
  EXPECT_EQ(read_bytes(file), "new");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

} // namespace
