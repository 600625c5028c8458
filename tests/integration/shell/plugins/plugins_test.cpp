// The plugin commands as web content invokes them: through shell::App on the fake backend, with
// the access-control check in front.
#include "shell/acl.hpp"
#include "shell/plugins.hpp"
#include "support/fake_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;

// Serves three purposes that must agree: an origin the shell accepts, the remote origin the ACL
// grants for, and the base of the URL the "orupa" window shows. The event test also expects it as
// the source origin of what that window emits.
constexpr const char* kWeb = "https://app.oru.test";

// A missing or unreadable file gives an empty string rather than an error, because the iterators
// of a stream that failed to open start at the end. Tests that must tell "absent" from "empty"
// therefore ask fs::exists as well. Binary mode keeps NUL and high bytes as they are.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// in the file before the caller goes on. Inside this namespace an unqualified write means this
// helper; the system call has to be spelled ::write.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own app, windows and temporary folder, so file choices, opened URLs and shown
// dialogs recorded in one test do not reach the next. Tests act as a page through invoke() and
// choose(), then look at the disk or at what the fake backend recorded.
class Plugins : public testing::Test, protected test_support::FakeApp {
protected:
  Plugins() : FakeApp(std::make_shared<runtime::ManualClock>()) {}

  void SetUp() override {
    // The shell lets these origins through; the ACL then decides per command.
    app->set_trusted_origins({shell::kLocalOrigin, kWeb, "https://evil.test"});
    shell::PluginSettings settings;
    settings.app_name = "Orupa";
    settings.app_version = "2.1.9";
    settings.shell_version = "2.1.9";
    settings.remote_origins = shell::acl::remote_origins(kWeb, false);
    settings.windows = test_support::program_windows();
    plugins = shell::install_plugins(*app, settings);
    start();
    // One window holds the remote web origin and three hold local content, since grants differ by
    // origin and by window: "quickstart" is refused commands that "orupa" may use, and the
    // reverse. Two aux windows let a test show that an event sent to one does not arrive at the
    // other.
    open("orupa", std::string(kWeb) + "/cc/conversation");
    open("quickstart", "app://local/quickstart");
    open("aux-1", "app://local/aux");
    open("aux-3", "app://local/aux");

    // Links in the temporary path are resolved once here, because tests compare whole path
    // strings, both in a dialog's answer and in error texts, with paths built from dir.
    dir = fs::canonical(folder.emplace("oru-plugins").path());
  }

  // The loop and the run time stop when the fixture goes (FakeApp), after the files.
  void TearDown() override { folder.reset(); }

  // This member hides the system call of the same name in the test bodies, which is why they write
  // ::open for a file descriptor.
  void open(const std::string& label, const std::string& url) { open_page(label, url); }

  // Waits for the answer: first tells whether the command succeeded, second holds its value or,
  // after a failure, the error. Args of nullopt stand for a payload of bytes instead of JSON,
  // which differs from a JSON null. A test that needs a command still pending calls
  // backend->invoke, which returns a future.
  std::pair<bool, Json> invoke(const std::string& label, const std::string& command,
                               std::optional<Json> args = Json::object(),
                               std::optional<std::string> origin = std::nullopt) {
    return FakeApp::invoke(command, std::move(args), label, std::move(origin));
  }

  // The user picks `path` in the save dialog that the web app opens.
  std::string choose(const fs::path& path) {
    // The answer has to be set before the command runs, as the fake dialog replies with it. Going
    // through the real command matters: the choice made there is what lets later fs commands touch
    // the path.
    backend->set_save_answer(path);
    auto [ok, value] = invoke("orupa", "plugin:dialog|save", Json{{"title", "Save transcript"}});
    EXPECT_TRUE(ok) << value;
    // Returns the path as the page receives it, which is the spelling later commands must use. An
    // answer that is not a string becomes "", so a failed choice shows up as a failed expectation
    // instead of an exception from get().
    return value.is_string() ? value.get<std::string>() : "";
  }

  // The qualification is needed: inside this fixture a bare Plugins names the fixture itself.
  std::shared_ptr<shell::Plugins> plugins;
  // Optional so that SetUp can create the folder and TearDown can delete it at a chosen moment,
  // ahead of the base class's destructor.
  std::optional<test_support::TempDir> folder;
  fs::path dir;
};

// Looked for as a part of the error text, so whatever stands before it in the message is not
// checked.
const std::string kNotChosen = " was not chosen in a save dialog";

// The cases share one file and run in order: "one" is written, "+two" is appended, and each later
// case must fail and leave "one+two" alone, including those that name the chosen file itself as
// source or target. The paths with "." and ".." lead to the chosen file too, yet are refused: a
// grant belongs to the path as the dialog returned it, not to other spellings of it.
TEST_F(Plugins, FsWritesOnlyToTheFileChosenInTheDialog) {
  const fs::path target = dir / "out.txt";
  EXPECT_EQ(choose(target), target.string());
  const std::string t = target.string();

  struct Case {
    const char* what;
    const char* command;
    // A brace list whose entries are all pairs led by a string becomes a JSON object; any other
    // list becomes an array. So {{"path", t}} is an object with one key, while {1, 256} is an
    // array whose second number is one past the largest byte.
    Json args;
    bool ok;
    std::string error; // a part of the error text
  };
  const Case cases[] = {
      {"text to the chosen file",
       "plugin:fs|write_text_file",
       {{"path", t}, {"contents", "one"}},
       true,
       ""},
      {"appended",
       "plugin:fs|write_text_file",
       {{"path", t}, {"contents", "+two"}, {"append", true}},
       true,
       ""},
      {"another file in the folder",
       "plugin:fs|write_text_file",
       {{"path", (dir / "other.txt").string()}, {"contents", "x"}},
       false,
       kNotChosen},
      {"a way round through ..",
       "plugin:fs|write_text_file",
       {{"path", (dir / ".." / dir.filename() / "out.txt").string()}, {"contents", "x"}},
       false,
       kNotChosen},
      {"a way round through .",
       "plugin:fs|write_text_file",
       {{"path", (dir / "." / "out.txt").string()}, {"contents", "x"}},
       false,
       kNotChosen},
      {"a relative path",
       "plugin:fs|write_text_file",
       {{"path", "out.txt"}, {"contents", "x"}},
       false,
       kNotChosen},
      {"bytes that are not bytes",
       "plugin:fs|write_file",
       {{"path", t}, {"contents", {1, 256}}},
       false,
       "invalid args `contents` for command `write_file`"},
      {"no contents",
       "plugin:fs|write_text_file",
       {{"path", t}},
       false,
       "command write_text_file missing required key contents"},
      {"a file outside",
       "plugin:fs|write_file",
       {{"path", "/etc/passwd"}, {"contents", {65}}},
       false,
       kNotChosen},
      {"truncate outside",
       "plugin:fs|truncate",
       {{"path", (dir / "other.txt").string()}},
       false,
       kNotChosen},
      {"remove outside",
       "plugin:fs|remove",
       {{"path", (dir / "other.txt").string()}},
       false,
       kNotChosen},
      {"rename onto an unchosen file",
       "plugin:fs|rename",
       {{"from", t}, {"to", (dir / "other.txt").string()}},
       false,
       kNotChosen},
      {"copy from outside",
       "plugin:fs|copy_file",
       {{"from", "/etc/passwd"}, {"to", t}},
       false,
       kNotChosen},
      {"create outside",
       "plugin:fs|create",
       {{"path", (dir / "other.txt").string()}},
       false,
       kNotChosen},
  };
  for (const auto& c : cases) {
    auto [ok, value] = invoke("orupa", c.command, c.args);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << value;
    if (!c.ok) {
      // Stops the test before get<std::string>() would throw on a value of another type.
      ASSERT_TRUE(value.is_string()) << c.what;
      EXPECT_NE(value.get<std::string>().find(c.error), std::string::npos)
          << c.what << ": " << value;
    }
  }
  EXPECT_EQ(read(target), "one+two");
  // Checked by existence, since read() would return the same empty string for an absent file as
  // for one wrongly created empty.
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
}

// Each step builds on the one before: a holds four bytes, is cut to two and copied to b, then a is
// removed and b renamed to a. The rights go with the chosen path, not with the file there: a may
// be a rename target after its removal, and b may be created again after it was renamed away.
TEST_F(Plugins, FsChosenFileOperations) {
  const std::string a = choose(dir / "a.bin"), b = choose(dir / "b.bin");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(
      invoke("orupa", "plugin:fs|write_file", Json{{"path", a}, {"contents", {0, 1, 2, 255}}})
          .first);
  // The length is given because the text starts with a NUL; without it the string would be built
  // empty.
  EXPECT_EQ(read(a), std::string("\0\1\2\xff", 4));
  EXPECT_TRUE(invoke("orupa", "plugin:fs|truncate", Json{{"path", a}, {"len", 2}}).first);
  EXPECT_EQ(read(a), std::string("\0\1", 2));
  EXPECT_TRUE(invoke("orupa", "plugin:fs|copy_file", Json{{"from", a}, {"to", b}}).first);
  EXPECT_EQ(read(b), std::string("\0\1", 2));
  EXPECT_TRUE(invoke("orupa", "plugin:fs|remove", Json{{"path", a}}).first);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(invoke("orupa", "plugin:fs|rename", Json{{"from", b}, {"to", a}}).first);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // A file opened by create, written through its resource id, and closed.
  auto [ok, rid] = invoke("orupa", "plugin:fs|create", Json{{"path", b}});
  // Both checks must stop the test, as the id is used in every step below and is read as an
  // unsigned number for the expected error text.
  ASSERT_TRUE(ok) << rid;
  ASSERT_TRUE(rid.is_number_unsigned());
  auto w = invoke("orupa", "plugin:fs|write", Json{{"rid", rid}, {"contents", {104, 105, 33}}});
  // The answer is the number of bytes written: 104, 105, 33 is "hi!", hence 3. Cutting the open
  // file to 2 then leaves the "hi" that is read after the close.
  EXPECT_EQ(w, std::make_pair(true, Json(3)));
  EXPECT_TRUE(invoke("orupa", "plugin:fs|ftruncate", Json{{"rid", rid}, {"len", 2}}).first);
  EXPECT_TRUE(invoke("orupa", "plugin:resources|close", Json{{"rid", rid}}).first);
  EXPECT_EQ(read(b), "hi");
  // Built from the id actually handed out, so the test does not depend on how ids are numbered.
  // Writing to a closed id and closing it a second time must fail with the same text.
  const std::string invalid =
      "resource id " + std::to_string(rid.get<std::uint64_t>()) + " is invalid";
  EXPECT_EQ(invoke("orupa", "plugin:fs|write", Json{{"rid", rid}, {"contents", {1}}}),
            std::make_pair(false, Json(invalid)));
  EXPECT_EQ(invoke("orupa", "plugin:resources|close", Json{{"rid", rid}}),
            std::make_pair(false, Json(invalid)));
}

// A regular file whose I/O waits until the test lets it go: a write of the test's own holds the
// file's inode lock while it faults on a page that only the test fills (userfaultfd), so every
// write or truncation of the file waits as on a slow disk or a network folder.
class HeldFile {
public:
  // Prepares the trap without springing it. The page is mapped but never touched here, because in
  // missing mode only the first access to an absent page faults; reading or writing area_ early
  // would use that up.
  explicit HeldFile(const fs::path& p) : path(p) {
    write(p, "");
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    area_ = ::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    uffdio_register reg{};
    reg.range = {.start = reinterpret_cast<std::uint64_t>(area_), .len = page_};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    // The chain stops at the first failure, and its order is required: the API handshake has to
    // come before a range can be registered. Systems may deny userfaultfd to unprivileged
    // processes; ready_ then stays false and hold() reports it, instead of the constructor
    // throwing.
    ready_ = uffd_ >= 0 && area_ != MAP_FAILED && ::ioctl(uffd_, UFFDIO_API, &api) == 0 &&
             ::ioctl(uffd_, UFFDIO_REGISTER, &reg) == 0;
  }
  ~HeldFile() {
    // Has to come first. It ends the holder's write, which reads from area_, before that memory is
    // unmapped, and it joins the thread, since destroying a joinable std::thread ends the program.
    // It also covers a test that stops early at a failed ASSERT.
    release();
    if (area_ != MAP_FAILED) ::munmap(area_, page_);
    if (uffd_ >= 0) ::close(uffd_);
  }
  // Returns once the holder's write has the file locked and waits on its page.
  bool hold() {
    if (!ready_) return false;
    // The write has to run on a thread of its own, as it blocks inside the kernel: copying from
    // area_ touches the absent page, and the thread sleeps there until release() supplies it.
    holder_ = std::thread([this] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      (void)::write(fd, area_, page_);
      ::close(fd);
    });
    pollfd p{.fd = uffd_, .events = POLLIN, .revents = 0};
    uffd_msg msg{};
    // The fault message is the proof that the holder is already inside its write. Returning as
    // soon as the thread had started would let the command under test reach the file first and
    // finish unhindered.
    return ::poll(&p, 1, 10000) == 1 && ::read(uffd_, &msg, sizeof msg) == sizeof msg &&
           msg.event == UFFD_EVENT_PAGEFAULT;
  }
  // Fills the page: the holder's write ends and the file is let go.
  void release() {
    // Makes a second call harmless: the thread is not joinable if hold() never started it or if an
    // earlier release() has joined it. The destructor relies on this after a test has released the
    // file itself.
    if (!holder_.joinable()) return;
    std::vector<char> fill(page_, 'h');
    uffdio_copy copy{.dst = reinterpret_cast<std::uint64_t>(area_),
                     .src = reinterpret_cast<std::uint64_t>(fill.data()),
                     .len = page_,
                     .mode = 0,
                     .copy = 0};
    // The copy makes the page present and wakes the thread waiting on it, so it must precede the
    // join; joining first would wait forever.
    EXPECT_EQ(::ioctl(uffd_, UFFDIO_COPY, &copy), 0) << std::strerror(errno);
    holder_.join();
  }
  fs::path path;

private:
  // The starting values of the descriptor and the mapping mark "nothing to free" for the
  // destructor. A failed mmap returns MAP_FAILED, not null, so a null check would not do.
  int uffd_ = -1;
  std::size_t page_ = 0;
  void* area_ = MAP_FAILED;
  bool ready_ = false;
  std::thread holder_;
};

// Arguments and expected answer are functions because the held file's path and the resource id are
// not known until the loop reaches the case, and the answer may depend on the size written.
struct HeldIoCase {
  const char* what;
  const char* command;
  std::function<Json(const std::string& source, const std::string& pipe, const Json& rid)> args;
  bool created; // the pipe is opened by create first, and written through its rid
  std::function<Json(std::size_t size)> answer;
};

// File I/O that the file holds (a slow disk, a network folder) holds up neither the UI thread nor
// the plugins' lock: a save dialog's choice is answered while the I/O waits. Once the file is let
// go, the I/O answers as it always did.
TEST_F(Plugins, FsIoHeldByItsFileHoldsUpNoOtherCommand) {
  const std::string big(1 << 20, 'x'); // well past the holder's page
  // The same text as a list of numbers, the form in which the commands that write bytes take their
  // contents.
  const Json big_bytes(std::vector<std::uint8_t>(big.begin(), big.end()));
  const std::string source = choose(dir / "source.txt");
  ASSERT_TRUE(
      invoke("orupa", "plugin:fs|write_text_file", Json{{"path", source}, {"contents", big}})
          .first);
  const auto null = [](std::size_t) { return Json(nullptr); };
  const HeldIoCase cases[] = {
      {"write_text_file", "plugin:fs|write_text_file",
       [&](auto&, auto& held, auto&) {
         return Json{{"path", held}, {"contents", big}};
       },
       false, null},
      {"copy_file", "plugin:fs|copy_file",
       [&](auto& from, auto& held, auto&) {
         return Json{{"from", from}, {"to", held}};
       },
       false, null},
      {"write through a rid", "plugin:fs|write",
       [&](auto&, auto&, auto& rid) {
         return Json{{"rid", rid}, {"contents", big_bytes}};
       },
       true, [](std::size_t size) { return Json(size); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file for each case, let go at the end of the round even if an assertion leaves it
    // early. The choice and, where needed, the create come before hold(), so that the one command
    // under test is the one that meets the held file.
    HeldFile file(dir / ("held" + std::to_string(++n)));
    const std::string held = choose(file.path);
    Json rid;
    if (c.created) {
      auto [ok, value] = invoke("orupa", "plugin:fs|create", Json{{"path", held}});
      ASSERT_TRUE(ok) << value;
      rid = value;
    }
    ASSERT_TRUE(file.hold()) << "userfaultfd: " << std::strerror(errno);
    // Sent through the backend because the wrapper would wait for an answer that cannot come until
    // release().
    auto answer = backend->invoke("orupa", c.command, c.args(source, held, rid));

    // The wrapper waits for this dialog's answer while the I/O is stuck. Looking at the pending
    // future afterwards, with a wait of zero, shows that the dialog was answered first, and not
    // merely after quick I/O.
    EXPECT_EQ(choose(dir / "meanwhile.txt"), (dir / "meanwhile.txt").string());
    EXPECT_NE(answer.wait_for(0s), std::future_status::ready) << "answered before it was let go";

    file.release();
    // Must stop the test on a timeout, since get() below would otherwise wait without limit.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(true, c.answer(big.size())));
    if (c.created) {
      EXPECT_TRUE(invoke("orupa", "plugin:resources|close", Json{{"rid", rid}}).first);
    }
    // The holder's page of 'h' reaches the file first and the 1048576 'x' then cover it. Any 'h'
    // left over, or a write cut short, makes the contents differ.
    EXPECT_EQ(read(file.path), big);
  }
}

// What is put in the chosen place after the choice and is not a regular file (a FIFO nobody
// reads, one somebody reads, a link to one, a folder) is refused at once by every command that
// opens it, the source of a copy too; nothing waits on it, and the commands after it answer.
TEST_F(Plugins, FsRefusesWhatIsNotARegularFileAtOnce) {
  // plain is the healthy partner in both copy directions. It is filled directly, not through a
  // command, so its "keep" is known before the first use.
  const std::string plain = choose(dir / "plain.txt");
  write(dir / "plain.txt", "keep");
  // The error follows the path in the message. A link gets a text of its own although it leads to
  // a FIFO, so the link itself must be noticed and not just the kind of file behind it.
  struct Place {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Without a reader, a write-only open of a FIFO waits, or fails at once if it is non-blocking.
    // With one it succeeds, so the refusal then has to come from looking at what was opened.
    bool read_by_someone; // a reader keeps the FIFO open, so that a write-only open succeeds
    const char* error;
  };
  const Place places[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       " is not a regular file"},
      {"a FIFO somebody reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       true, " is not a regular file"},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       false, " is a symbolic link"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false,
       " is not a regular file"},
  };
  struct Use {
    const char* command;
    std::function<Json(const std::string& place)> args;
  };
  const Use uses[] = {
      {"plugin:fs|write_text_file",
       [](auto& place) {
         return Json{{"path", place}, {"contents", "x"}};
       }},
      {"plugin:fs|write_text_file",
       [](auto& place) {
         return Json{{"path", place}, {"contents", "x"}, {"append", true}};
       }},
      {"plugin:fs|write_file",
       [](auto& place) {
         return Json{{"path", place}, {"contents", {1}}};
       }},
      {"plugin:fs|truncate",
       [](auto& place) {
         return Json{{"path", place}, {"len", 0}};
       }},
      {"plugin:fs|create",
       [](auto& place) {
         return Json{{"path", place}};
       }},
      {"plugin:fs|copy_file",
       [&](auto& place) {
         return Json{{"from", place}, {"to", plain}};
       }},
      {"plugin:fs|copy_file",
       [&](auto& place) {
         return Json{{"from", plain}, {"to", place}};
       }},
  };
  int n = 0;
  for (const auto& place : places) {
    for (const auto& use : uses) {
      // What is made in the place stays there, so each pairing of a place and a use takes a new
      // number; four places with seven uses give place1 to place28.
      const fs::path path = dir / ("place" + std::to_string(++n));
      SCOPED_TRACE(std::string(place.what) + ", " + use.command + " " + use.args("p").dump());
      // The path is chosen while nothing is there and filled afterwards, which is the situation
      // under test: the grant is valid and only the file is of the wrong kind.
      const std::string chosen = choose(path);
      place.make(path);
      // Opening for reading with O_NONBLOCK returns at once even though no writer exists; without
      // the flag the test itself would wait here. -1 means no reader and is checked before the
      // close.
      const int reader =
          place.read_by_someone ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      auto answer = backend->invoke("orupa", use.command, use.args(chosen));
      const bool answered = answer.wait_for(10s) == std::future_status::ready;
      // Opening a FIFO with O_RDWR on Linux does not wait and counts as both ends, so a blocked
      // open on either side can go on. The failure is still reported below through answered.
      if (!answered) {
        // An open waits for the other end: be that end for a moment, so that the test ends (and a
        // write then meets a closed pipe, which must not end the test).
        std::signal(SIGPIPE, SIG_IGN);
        ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        answer.wait();
      }
      EXPECT_TRUE(answered) << "an open waited on it";
      auto [ok, value] = answer.get();
      EXPECT_FALSE(ok) << value;
      EXPECT_EQ(value, Json(path.string() + place.error));
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(read(dir / "plain.txt"), "keep");
      // A probe that commands are still answered after the refusal. Length 4 is exactly the length
      // of "keep", so the file is unchanged for the next round.
      EXPECT_EQ(invoke("orupa", "plugin:fs|truncate", Json{{"path", plain}, {"len", 4}}),
                std::make_pair(true, Json(nullptr)));
    }
  }
}

// Commands sent together, each without waiting for the one before, run in the order sent, as the
// page wrote them.
TEST_F(Plugins, FsCommandsSentTogetherRunInTheOrderSent) {
  // The result depends on the order: "one", then "one+two", cut to 5 characters as "one+t", copied
  // to b, and a removed last. A copy that overtook the truncation would carry "one+two", and a
  // removal that came early would leave the copy without a source.
  const std::string a = choose(dir / "a.txt"), b = choose(dir / "b.txt");
  std::vector<std::future<std::pair<bool, Json>>> answers;
  const std::pair<const char*, Json> sent[] = {
      {"plugin:fs|write_text_file", {{"path", a}, {"contents", "one"}}},
      {"plugin:fs|write_text_file", {{"path", a}, {"contents", "+two"}, {"append", true}}},
      {"plugin:fs|truncate", {{"path", a}, {"len", 5}}},
      {"plugin:fs|copy_file", {{"from", a}, {"to", b}}},
      {"plugin:fs|remove", {{"path", a}}},
  };
  // All five are sent before the first answer is looked at; waiting inside this loop would impose
  // the order that the test is meant to find.
  for (const auto& [command, args] : sent)
    answers.push_back(backend->invoke("orupa", command, args));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(true, Json(nullptr)));
  }
  EXPECT_EQ(read(dir / "b.txt"), "one+t");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// The paths given to the commands stay the same strings throughout; what changes is what the disk
// holds there. Choosing does not create the file, or create_symlink below would throw because the
// name is taken.
TEST_F(Plugins, FsRefusesLinksSwappedInAfterTheChoice) {
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "elsewhere");
  write(dir / "secret", "keep");
  const std::string file = choose(dir / "file.txt");
  const std::string nested = choose(dir / "sub" / "f.txt");

  // The chosen file becomes a link to another file.
  fs::create_symlink(dir / "secret", dir / "file.txt");
  auto [ok1, e1] =
      invoke("orupa", "plugin:fs|write_text_file", Json{{"path", file}, {"contents", "x"}});
  EXPECT_FALSE(ok1);
  // Had the write followed the link, the secret would now read "x".
  EXPECT_EQ(read(dir / "secret"), "keep");

  // The chosen folder is swapped for a link to another folder.
  fs::rename(dir / "sub", dir / "sub_old");
  fs::create_directory_symlink(dir / "elsewhere", dir / "sub");
  auto [ok2, e2] =
      invoke("orupa", "plugin:fs|write_text_file", Json{{"path", nested}, {"contents", "x"}});
  EXPECT_FALSE(ok2) << e2;
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "f.txt"));

  // The same folder again (same identity) works.
  fs::remove(dir / "sub");
  fs::rename(dir / "sub_old", dir / "sub");
  EXPECT_TRUE(
      invoke("orupa", "plugin:fs|write_text_file", Json{{"path", nested}, {"contents", "y"}})
          .first);
  EXPECT_EQ(read(dir / "sub" / "f.txt"), "y");
}

TEST_F(Plugins, DismissedDialogChoosesNothingAndLocalPagesGetNoFileRights) {
  // A dismissed dialog is a success with a null value, not an error, so a page can tell "nothing
  // chosen" from "refused".
  backend->set_save_answer(std::nullopt);
  EXPECT_EQ(invoke("orupa", "plugin:dialog|save"), std::make_pair(true, Json(nullptr)));
  const std::string path = choose(dir / "t.txt");
  // The path has been chosen by now, so the refusal can only be about the calling window: the ACL
  // turns "quickstart" away whatever file it names.
  auto [ok, error] =
      invoke("quickstart", "plugin:fs|write_text_file", Json{{"path", path}, {"contents", "x"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Command plugin:fs|write_text_file not allowed by ACL");
  EXPECT_FALSE(invoke("quickstart", "plugin:dialog|save").first);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Plugins, ShellOpensOnlyWebAndMailUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app.oru.test/help", true},
      {"http://example.test/", true},
      {"HTTPS://EXAMPLE.TEST", true},
      {"https://user@example.test:8443/x?y#z", true},
      {"mailto:help@example.test", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"app://local/offline", false},
      {"orupa://login-token/abc", false},
      {"https://", false},
      {"https:///path", false},
      {"http:/example.test", false},
      {" https://example.test", false},
      {"https://example.test/\n--flag", false},
      {"mailto:", false},
      {"", false},
      {"example.test", false},
  };
  std::vector<std::string> expected;
  for (const auto& [url, allowed] : cases) {
    auto [ok, value] = invoke("orupa", "plugin:shell|open", Json{{"path", url}});
    EXPECT_EQ(ok, allowed) << url << ": " << value;
    if (allowed) expected.push_back(url);
  }
  EXPECT_EQ(backend->opened_urls(), expected);
}

TEST_F(Plugins, EventsReachNativeListenersWithTheirSource) {
  // Guards seen, as listeners may run on another thread than the test. The listener for
  // "aux_window_set" is there to catch a spoofed event: if one got through, seen would hold more
  // than the two expected entries.
  std::mutex m;
  std::vector<shell::Event> seen;
  for (const char* name : {"aux-window-message-aux_window_1", "aux_window_set", "webrtc-w2t"})
    app->listen(name, [&](const shell::Event& e) {
      std::lock_guard lock(m);
      seen.push_back(e);
    });

  EXPECT_EQ(invoke("aux-1", "plugin:event|emit",
                   Json{{"event", "aux-window-message-aux_window_1"},
                        {"payload", {{"msg", "setTheme"}}}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(invoke("orupa", "plugin:event|emit",
                     Json{{"event", "webrtc-w2t"}, {"payload", {{"offer", nullptr}}}})
                  .first);
  // Names the program itself sends cannot be spoofed by a page.
  for (const char* name : {"aux_window_set", "login-token", "webrtc-t2w", "webrtc-metadata",
                           "volume", "audio-all-stopped", "aux-window-closed-aux_window_1"}) {
    // The reservation is per name, not per window or prefix "aux-window-": the message event above
    // is accepted while the closed event is refused. The payload is valid, so the name is the sole
    // reason.
    auto [ok, error] = invoke("orupa", "plugin:event|emit", Json{{"event", name}, {"payload", 1}});
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(error, std::string("Event ") + name + " is reserved for the application");
  }
  // aux-1 may use emit_to as such, as the "Window aux-9 not found" answer in the next test shows;
  // here the reserved name has to be what stops it.
  EXPECT_FALSE(
      invoke("aux-1", "plugin:event|emit_to", Json{{"target", "orupa"}, {"event", "volume"}})
          .first);
  // Lets events still queued be delivered before the counts are read; without it a late event
  // could be missed.
  backend->drain();

  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "aux-window-message-aux_window_1");
  EXPECT_EQ(seen[0].source_label, "aux-1");
  EXPECT_EQ(seen[0].origin, "app://local");
  EXPECT_EQ(seen[0].payload, (Json{{"msg", "setTheme"}}));
  EXPECT_EQ(seen[1].source_label, "orupa");
  EXPECT_EQ(seen[1].origin, kWeb);
  // Emits go to every window's page too.
  EXPECT_EQ(backend->delivered_named("aux-3", "webrtc-w2t").size(), 1u);
  EXPECT_TRUE(backend->delivered_named("orupa", "volume").empty());
}

TEST_F(Plugins, EmitToReachesOneWindowFromLocalContentOnly) {
  EXPECT_TRUE(invoke("quickstart", "plugin:event|emit_to",
                     Json{{"target", "aux-1"}, {"event", "hello"}, {"payload", 7}})
                  .first);
  EXPECT_EQ(invoke("orupa", "plugin:event|emit_to", Json{{"target", "aux-1"}, {"event", "hello"}}),
            std::make_pair(false, Json("Command plugin:event|emit_to not allowed by ACL")));
  EXPECT_EQ(invoke("aux-1", "plugin:event|emit_to", Json{{"target", "aux-9"}, {"event", "hello"}}),
            std::make_pair(false, Json("Window aux-9 not found")));
  backend->drain();
  // Exactly one delivery also shows that the refused attempt from "orupa", which had the same
  // target and name, sent nothing.
  ASSERT_EQ(backend->delivered_named("aux-1", "hello").size(), 1u);
  EXPECT_EQ(backend->delivered_named("aux-1", "hello")[0].payload, Json(7));
  EXPECT_TRUE(backend->delivered_named("aux-3", "hello").empty());
  EXPECT_TRUE(backend->delivered_named("orupa", "hello").empty());
}

TEST_F(Plugins, ListenAnswersAnIdToEveryPermittedWindow) {
  // A name that pages may not emit can still be listened to. Ids must differ between windows too,
  // not only within one.
  auto [ok1, id1] = invoke("aux-3", "plugin:event|listen", Json{{"event", "aux_window_set"}});
  auto [ok2, id2] = invoke("orupa", "plugin:event|listen", Json{{"event", "speaker_id_toggled"}});
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_TRUE(id1.is_number_unsigned());
  EXPECT_NE(id1, id2);
  EXPECT_TRUE(
      invoke("aux-3", "plugin:event|unlisten", Json{{"event", "aux_window_set"}, {"eventId", id1}})
          .first);
  EXPECT_EQ(
      invoke("aux-3", "plugin:event|listen", Json{{"event", "bad name!"}}),
      std::make_pair(false, Json("invalid args `event` for command `listen`: invalid event name")));
  EXPECT_EQ(invoke("aux-3", "plugin:event|listen", Json::object()),
            std::make_pair(false, Json("invalid args `event` for command `listen`: command listen "
                                       "missing required key event")));
}

// None of these commands names a window: the one acted on is taken from the caller's label, so
// "orupa" is resized and retitled while "aux-1" keeps its own title.
TEST_F(Plugins, WindowCommandsActOnTheInvokingWindow) {
  auto w = backend->fake_window("orupa");
  EXPECT_TRUE(invoke("orupa", "plugin:window|start_dragging").first);
  EXPECT_TRUE(invoke("orupa", "plugin:window|set_title", Json{{"title", "Orupa!"}}).first);
  EXPECT_EQ(w->title().value(), "Orupa!");
  EXPECT_EQ(invoke("orupa", "plugin:window|title"), std::make_pair(true, Json("Orupa!")));
  EXPECT_TRUE(
      invoke("orupa", "plugin:window|set_size", Json{{"width", 640}, {"height", 480}}).first);
  EXPECT_EQ(invoke("orupa", "plugin:window|inner_size"),
            std::make_pair(true, Json{{"width", 640}, {"height", 480}}));
  // Refused for its value, a negative number; the next call is refused for its type, since the
  // string "640" is not converted to a number.
  EXPECT_FALSE(
      invoke("orupa", "plugin:window|set_size", Json{{"width", -1}, {"height", 480}}).first);
  EXPECT_FALSE(
      invoke("orupa", "plugin:window|set_size", Json{{"width", "640"}, {"height", 480}}).first);

  EXPECT_EQ(invoke("orupa", "plugin:window|is_maximized"), std::make_pair(true, Json(false)));
  EXPECT_TRUE(invoke("orupa", "plugin:window|internal_toggle_maximize").first);
  EXPECT_EQ(invoke("orupa", "plugin:window|is_maximized"), std::make_pair(true, Json(true)));
  EXPECT_TRUE(invoke("orupa", "plugin:window|internal_toggle_maximize").first);
  EXPECT_EQ(invoke("orupa", "plugin:window|is_maximized"), std::make_pair(true, Json(false)));
  // Another window is untouched by the caller's operations.
  EXPECT_NE(backend->fake_window("aux-1")->title().value_or(""), "Orupa!");

  auto monitors = invoke("aux-1", "plugin:window|available_monitors");
  ASSERT_TRUE(monitors.first) << monitors.second;
  ASSERT_EQ(monitors.second.size(), 1u);
  EXPECT_EQ(monitors.second[0].count("scaleFactor"), 1u);

  // The set-up page may query but not resize or drag.
  EXPECT_TRUE(invoke("quickstart", "plugin:window|scale_factor").first);
  EXPECT_FALSE(
      invoke("quickstart", "plugin:window|set_size", Json{{"width", 1}, {"height", 1}}).first);
  EXPECT_FALSE(invoke("quickstart", "plugin:window|start_dragging").first);
}

// A page's size, frame included, stays within the box of all monitors: one of several monitors
// may be exceeded, never all of them, and a refusal names the bound. A refused size leaves the
// window as it was.
TEST_F(Plugins, SetSizeStaysWithinTheScreens) {
  // The window's own monitor, which sets the box whenever the list of all monitors is empty. The
  // pair's box reaches from 0 to 1280 + 1920 = 3200 across and from 0 to 200 + 1080 = 1280 down.
  backend->monitor = shell::Monitor{"small", {0, 0}, {1280, 800}, 1.0};
  auto w = backend->fake_window("orupa");
  // Two monitors side by side, the right one lower: the box is 3200x1280.
  const std::vector<shell::Monitor> pair = {{"left", {0, 0}, {1280, 800}, 1.0},
                                            {"right", {1280, 200}, {1920, 1080}, 1.0}};
  const std::vector<shell::Monitor> one;
  struct Case {
    const std::vector<shell::Monitor>* monitors; // empty: the window's own monitor
    int width, height;
    std::optional<std::string> error; // nullopt: applied
    shell::PhysicalSize frame{0, 0};
  };
  // Builds the whole expected message. The bound is the box less the frame, while the box is named
  // in full: with a frame of 10x30 on 1280x800, width may reach 1270 and height 770, yet the text
  // still says 1280x800.
  auto past = [](const char* key, int most, const char* box) {
    return std::string("invalid args `") + key + "` for command `set_size`: expected an integer " +
           "from 0 to " + std::to_string(most) + " (the window with its frame fits the screens, " +
           box + ")";
  };
  // Where both sides are too large, as with 8192x8192, the width is the one reported, so it is
  // checked first. 65535 is the largest number the shape check lets through, so it still gets the
  // message about the screens.
  const std::vector<Case> cases = {
      {&one, 1, 1, std::nullopt},
      {&one, 1280, 800, std::nullopt},
      {&one, 1281, 800, past("width", 1280, "1280x800")},
      {&one, 1280, 801, past("height", 800, "1280x800")},
      {&one, 2000, 200, past("width", 1280, "1280x800")},
      {&one, 8192, 8192, past("width", 1280, "1280x800")},
      {&one, 16384, 16384, past("width", 1280, "1280x800")},
      {&one, 65535, 65535, past("width", 1280, "1280x800")},
      {&pair, 3000, 1000, std::nullopt}, // larger than either monitor
      {&pair, 3200, 1280, std::nullopt},
      {&pair, 3201, 1000, past("width", 3200, "3200x1280")},
      {&pair, 3000, 1281, past("height", 1280, "3200x1280")},
      // A window manager's frame counts: the whole window fits.
      {&one, 1270, 770, std::nullopt, {10, 30}},
      {&one, 1271, 770, past("width", 1270, "1280x800"), {10, 30}},
      {&one, 1270, 771, past("height", 770, "1280x800"), {10, 30}},
  };
  // The size the window should have at any moment. It moves on when a size is accepted, so after a
  // refusal the comparison is with the last good size.
  shell::PhysicalSize last{640, 480};
  ASSERT_TRUE(w->set_size(last).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " on " +
                 std::to_string(c.monitors->size()) + " listed monitors");
    backend->monitors = *c.monitors;
    w->set_frame(c.frame);
    auto [ok, value] =
        invoke("orupa", "plugin:window|set_size", Json{{"width", c.width}, {"height", c.height}});
    if (!c.error) {
      EXPECT_TRUE(ok) << value;
      last = {c.width, c.height};
    } else {
      EXPECT_EQ(std::make_pair(ok, value), std::make_pair(false, Json(*c.error)));
    }
    EXPECT_EQ(w->inner_size().value(), last);
  }
  // Puts the list and the frame back, so that the last check depends on the argument alone.
  backend->monitors.clear();
  w->set_frame({0, 0});
  // The shape check of the arguments comes first and keeps its text.
  EXPECT_EQ(invoke("orupa", "plugin:window|set_size", Json{{"width", 65536}, {"height", 1}}),
            std::make_pair(false, Json("invalid args `width` for command `set_size`: expected an "
                                       "integer from 0 to 65535")));
}

// Null arguments count as none, while an array or bytes are refused. join merges and then
// normalises: "/a", "b/" and "../c" give /a/b/../c, hence /a/c. resolve starts again at an
// absolute part, so "x" before "/root" is lost. In the last check the label is a window that holds
// the grant, so the foreign origin alone causes the refusal.
TEST_F(Plugins, AppPathAndArgumentShapes) {
  EXPECT_EQ(invoke("orupa", "plugin:app|name"), std::make_pair(true, Json("Orupa")));
  EXPECT_EQ(invoke("aux-1", "plugin:app|version"), std::make_pair(true, Json("2.1.9")));
  EXPECT_EQ(invoke("aux-1", "plugin:app|version", Json(nullptr)),
            std::make_pair(true, Json("2.1.9")));
  EXPECT_EQ(invoke("orupa", "plugin:path|join", Json{{"paths", {"/a", "b/", "../c"}}}),
            std::make_pair(true, Json("/a/c")));
  EXPECT_EQ(invoke("orupa", "plugin:path|resolve", Json{{"paths", {"x", "/root", "y"}}}),
            std::make_pair(true, Json("/root/y")));
  EXPECT_EQ(invoke("orupa", "plugin:path|is_absolute", Json{{"path", "/x"}}),
            std::make_pair(true, Json(true)));
  auto app_log = invoke("orupa", "plugin:path|resolve_directory", Json{{"directory", "appLog"}});
  ASSERT_TRUE(app_log.first);
  EXPECT_TRUE(app_log.second.get<std::string>().ends_with("/app.orupa/logs"));
  EXPECT_EQ(invoke("orupa", "plugin:path|resolve_directory", Json{{"directory", "system"}}),
            std::make_pair(false, Json("unknown directory system")));
  EXPECT_EQ(invoke("orupa", "plugin:path|basename", Json::array()),
            std::make_pair(false, Json("invalid args for command `basename`: expected an object")));
  EXPECT_FALSE(invoke("orupa", "plugin:path|basename", std::nullopt).first); // a byte payload
  EXPECT_EQ(
      invoke("orupa", "plugin:path|basename", Json{{"path", 3}}),
      std::make_pair(false, Json("invalid args `path` for command `basename`: expected a string")));
  // A foreign origin gets nothing once the shell lets it through.
  EXPECT_EQ(invoke("orupa", "plugin:app|name", Json::object(), "https://evil.test"),
            std::make_pair(false, Json("Command plugin:app|name not allowed by ACL")));
}

// Every key the ACL grants reaches its handler: an answer or an argument error, never "not
// found" and never a refusal for a window that holds the grant.
TEST_F(Plugins, EveryGrantedCommandIsAnswered) {
  // Empty arguments are enough: a command that needs some answers with an argument error, which
  // already shows that the call got past the ACL to its handler. Permissions not granted to local
  // pages are tried from "orupa", so a new kind of grant that this window does not hold needs its
  // own label here.
  for (const auto& p : shell::acl::permissions()) {
    const char* label = p.grant == shell::acl::Grant::LocalPages ? "quickstart" : "orupa";
    auto [ok, value] = invoke(label, std::string(p.key), Json::object());
    if (ok) continue;
    ASSERT_TRUE(value.is_string()) << p.key;
    const auto text = value.get<std::string>();
    EXPECT_EQ(text.find("not found"), std::string::npos) << p.key << ": " << text;
    EXPECT_EQ(text.find("not allowed"), std::string::npos) << p.key << ": " << text;
  }
}

using test_support::ScopedEnv;

// The page names the file only: the dialog opens in the user's documents folder whatever folder
// the page's path names, so one Enter cannot save into ~/.config/autostart.
TEST_F(Plugins, SaveDialogOpensInTheDocumentsFolderWithThePagesFileName) {
  // HOME points into the temporary folder, and with null for both XDG variables the user-dirs.dirs
  // file written below decides the folder. Papers has to exist, because a documents folder that is
  // missing gives way to home.
  const fs::path home = dir / "home", docs = dir / "home" / "Papers";
  fs::create_directories(home / ".config");
  fs::create_directories(docs);
  ScopedEnv h("HOME", home.c_str()), config("XDG_CONFIG_HOME", nullptr),
      documents("XDG_DOCUMENTS_DIR", nullptr);
  // The comment line and the desktop entry are there to be skipped; the documents entry needs its
  // quotes removed and $HOME replaced, which gives home/Papers.
  write(home / ".config" / "user-dirs.dirs",
        "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  const std::string d = docs.string();
  // Only the last component of the page's path survives: "../../etc/cron.d/job" becomes job, and
  // "/tmp/" becomes tmp despite its slash. "..", an empty string and null yield no name, so the
  // folder alone is proposed.
  const std::pair<Json, std::string> cases[] = {
      {"~/.config/autostart/notes.desktop", d + "/notes.desktop"},
      {"/home/someone/.bashrc", d + "/.bashrc"},
      {"../../etc/cron.d/job", d + "/job"},
      {"notes.txt", d + "/notes.txt"},
      {"/tmp/", d + "/tmp"},
      {"..", d},
      {"", d},
      {nullptr, d},
  };
  backend->set_save_answer(std::nullopt);
  for (const auto& [page_path, shown] : cases) {
    EXPECT_EQ(invoke("orupa", "plugin:dialog|save", Json{{"defaultPath", page_path}}),
              std::make_pair(true, Json(nullptr)));
    // Stops the test before back() would be called on an empty list.
    ASSERT_FALSE(backend->save_dialogs_shown().empty());
    EXPECT_EQ(backend->save_dialogs_shown().back().default_path, shown) << page_path;
  }

  // The user may still choose any folder, and fs then writes there.
  const std::string chosen = choose(dir / "elsewhere.txt");
  EXPECT_EQ(chosen, (dir / "elsewhere.txt").string());
  EXPECT_TRUE(
      invoke("orupa", "plugin:fs|write_text_file", Json{{"path", chosen}, {"contents", "x"}})
          .first);

  // The documents folder as the environment names it; home when the named one is missing.
  {
    // Desktop was never created, so the variable overrides the file but names a missing folder,
    // and home is used instead of Papers. The inner block limits the variable to this one check.
    ScopedEnv named("XDG_DOCUMENTS_DIR", (home / "Desktop").c_str());
    invoke("orupa", "plugin:dialog|save", Json{{"defaultPath", "/x/a.txt"}});
    EXPECT_EQ(backend->save_dialogs_shown().back().default_path, home.string() + "/a.txt");
  }
  // With neither the variable nor the file naming a folder, the dialog falls back to home.
  fs::remove(home / ".config" / "user-dirs.dirs");
  invoke("orupa", "plugin:dialog|save", Json{{"defaultPath", "/x/a.txt"}});
  EXPECT_EQ(backend->save_dialogs_shown().back().default_path, home.string() + "/a.txt");
}

// Optional arguments: missing and null both mean "not given"; given, they must have their shape.
TEST_F(Plugins, SaveDialogOptionalArguments) {
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // One text covers a missing extensions key, an extension that is not a string, and an entry that
  // is not an object.
  const std::string shape =
      "invalid args `filters` for command `save`: expected {name, extensions}";
  struct Case {
    Json args;
    std::optional<std::string> refusal; // nullopt: the dialog is shown
    std::string title;
    Filters filters;
  } cases[] = {
      {Json::object(), std::nullopt, "", {}},
      {Json(nullptr), std::nullopt, "", {}},
      {Json{{"title", nullptr}, {"filters", nullptr}}, std::nullopt, "", {}},
      {Json{{"title", "T"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}},
       std::nullopt,
       "T",
       {{"Text", {"txt", "md"}}}},
      {Json{{"title", 5}}, "invalid args `title` for command `save`: expected a string", "", {}},
      {Json{{"filters", "txt"}},
       "invalid args `filters` for command `save`: expected a list of filters",
       "",
       {}},
      {Json{{"filters", {{{"name", "Text"}}}}}, shape, "", {}},
      {Json{{"filters", {{{"name", "Text"}, {"extensions", {1}}}}}}, shape, "", {}},
      {Json{{"filters", {"Text"}}}, shape, "", {}},
  };
  backend->set_save_answer(std::nullopt);
  for (const auto& c : cases) {
    // Counting before and after shows that a refused call opened no dialog at all, which the
    // answer alone would not tell. It also ensures that back() below is this call's dialog and not
    // an earlier one.
    const auto shown_before = backend->save_dialogs_shown().size();
    auto [ok, value] = invoke("orupa", "plugin:dialog|save", c.args);
    if (c.refusal) {
      EXPECT_EQ(std::make_pair(ok, value), std::make_pair(false, Json(*c.refusal))) << c.args;
      EXPECT_EQ(backend->save_dialogs_shown().size(), shown_before) << c.args;
      continue;
    }
    EXPECT_EQ(std::make_pair(ok, value), std::make_pair(true, Json(nullptr))) << c.args;
    ASSERT_EQ(backend->save_dialogs_shown().size(), shown_before + 1) << c.args;
    EXPECT_EQ(backend->save_dialogs_shown().back().title, c.title) << c.args;
    EXPECT_EQ(backend->save_dialogs_shown().back().filters, c.filters) << c.args;
  }
}

// Mail links open with the standard fields only: an attachment or any other field a page adds is
// dropped before the mail program sees it.
TEST_F(Plugins, ShellOpensMailLinksWithTheStandardFieldsOnly) {
  // subject, body, to, cc and bcc stay, in their order and spelling, and their names match in any
  // letter case. "%61ttach" is "attach" with its first letter encoded and goes too, as do empty
  // fields and anything from "#" on. When no field is left the "?" goes as well.
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:help@example.test", "mailto:help@example.test"},
      {"mailto:help@example.test?subject=Hi&body=Hello%20there",
       "mailto:help@example.test?subject=Hi&body=Hello%20there"},
      {"mailto:a@example.test?to=b@example.test&cc=c@example.test&bcc=d@example.test",
       "mailto:a@example.test?to=b@example.test&cc=c@example.test&bcc=d@example.test"},
      {"mailto:help@example.test?attach=/etc/passwd", "mailto:help@example.test"},
      {"mailto:help@example.test?subject=x&attach=/etc/passwd&cc=c@example.test",
       "mailto:help@example.test?subject=x&cc=c@example.test"},
      {"MAILTO:help@example.test?ATTACHMENT=/etc/passwd&Subject=x",
       "MAILTO:help@example.test?Subject=x"},
      {"mailto:help@example.test?%61ttach=/etc/passwd&body=y", "mailto:help@example.test?body=y"},
      {"mailto:help@example.test?X-Mailer=1&in-reply-to=%3Cid%3E&&subject",
       "mailto:help@example.test?subject"},
      {"mailto:help@example.test?body=a#attach=/etc/passwd", "mailto:help@example.test?body=a"},
      {"mailto:?attach=/etc/passwd", "mailto:"},
  };
  std::vector<std::string> expected;
  for (const auto& [url, opened] : cases) {
    auto [ok, value] = invoke("orupa", "plugin:shell|open", Json{{"path", url}});
    EXPECT_TRUE(ok) << url << ": " << value;
    expected.push_back(opened);
  }
  // Every link is accepted, and what has to be right is the rewritten text passed on, so the
  // comparison is with the second column and not with the page's URL.
  EXPECT_EQ(backend->opened_urls(), expected);
}

// Called directly and without the fixture, since these functions work on the text of a path and
// need neither app nor files.
TEST(PluginPaths, LexicalOperations) {
  namespace p = shell::paths; // qualified: the C library has a basename() too
  // normalize drops ".." at the root but keeps it at the front of a relative path: "../x/../../y"
  // becomes "../../y". dirname cuts the text without normalising, so "/a//b/./c/.." keeps its odd
  // parts. extname gives what follows the last dot, without the dot, and a name that merely starts
  // with a dot has none.
  const std::tuple<const char*, const char*, const char*, const char*, const char*> cases[] = {
      // path, normalize, basename, dirname, extname
      {"/a/b/c.txt", "/a/b/c.txt", "c.txt", "/a/b", "txt"},
      {"/a//b/./c/../d/", "/a/b/d", "d", "/a//b/./c/..", ""},
      {"a/b", "a/b", "b", "a", ""},
      {"../x/../../y", "../../y", "y", "../x/../..", ""},
      {"/../x", "/x", "x", "/..", ""},
      {"/", "/", "", "/", ""},
      {"", ".", "", ".", ""},
      {".bashrc", ".bashrc", ".bashrc", ".", ""},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".", "gz"},
      {"/dir/", "/dir", "dir", "/", ""},
  };
  for (const auto& [path, norm, base, dir, ext] : cases) {
    EXPECT_EQ(p::normalize(path), norm) << path;
    EXPECT_EQ(p::basename(path), base) << path;
    EXPECT_EQ(p::dirname(path), dir) << path;
    EXPECT_EQ(p::extname(path), ext) << path;
  }
  // The suffix is cut off only if something remains: "report.txt" becomes "report", but a file
  // named just ".txt" keeps its name instead of becoming empty.
  EXPECT_EQ(p::basename("/x/report.txt", ".txt"), "report");
  EXPECT_EQ(p::basename("/x/.txt", ".txt"), ".txt");
}

} // namespace
