#include "core/file.hpp"
#include "core/json_reader.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

using store::Json;
using store::Store;

Json geometry(int n) {
  return Json::parse(fmt::format(R"({{"cc_mode_state":{{"position":null,"size":null}},
    "expanded_view_state":{{"position":{{"x":{0},"y":-{0}}},"size":{{"width":{0},"height":700}}}}}})",
                                 n));
}

TEST(Store, EmptyStoreIsWrittenAsTwoBraces) {
  TempDir dir;
  Store s(dir.path(), nullptr);
  EXPECT_FALSE(s.load().ok()); // no file yet
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "orupa.store.tmp"));
}

TEST(Store, FileIsCompactWithNestedKeysInOrderAndForeignKeysKept) {
  TempDir dir;
  write_bytes(dir.path() / "orupa.store",
              "{ \"zeta\" : {\"b\": [1, 2], \"a\": \"x\"},\n \"alpha\": 1.5 }");
  std::vector<std::string> changes;
  Store s(dir.path(), [&](const std::string& text) {
    changes.push_back(text);
    return core::Status{};
  });
  ASSERT_TRUE(s.load().ok());
  ASSERT_TRUE(s.insert("positioner_state", geometry(50)).ok());
  ASSERT_TRUE(s.save().ok());
  const std::string record =
      R"({"cc_mode_state":{"position":null,"size":null},)"
      R"("expanded_view_state":{"position":{"x":50,"y":-50},"size":{"height":700,"width":50}}})";
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"),
            R"({"alpha":1.5,"positioner_state":)" + record + R"(,"zeta":{"a":"x","b":[1,2]}})");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0],
            R"({"path":"orupa.store","key":"positioner_state","value":)" + record + "}");

  // What was saved reads back as it was.
  Store again(dir.path(), nullptr);
  ASSERT_TRUE(again.load().ok());
  EXPECT_EQ(again.text(), s.text());
}

TEST(Store, EveryInsertSendsTheChangeEventAndAFailedSendKeepsTheValue) {
  TempDir dir;
  int sent = 0;
  Store s(dir.path(), [&](const std::string&) {
    ++sent;
    return sent == 2 ? core::Status(core::err("no window")) : core::Status{};
  });
  EXPECT_TRUE(s.insert("k", 1).ok());
  auto failed = s.insert("k", 1); // unchanged value: still sent
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no window");
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(s.get("k")->value(), 1);
}

// The change event goes to the shell's locks and the page's listeners: a reader or a save on
// another thread meanwhile is not held up by it, and sees the value the event announces.
TEST(Store, AChangeEventOnItsWayHoldsUpNoReaderOrSave) {
  TempDir dir;
  std::shared_ptr<Store> s;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> seen;
  bool saved = false;
  bool done = false;
  bool done_in_time = false;
  std::thread reader;
  s = std::make_shared<Store>(dir.path(), [&](const std::string&) {
    reader = std::thread([&] {
      auto got = s->get("k");
      bool ok = s->save().ok();
      std::lock_guard lock(m);
      if (got.ok()) seen = *got;
      saved = ok;
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    // Only a hang's bound: the reader needs no more than the values' lock.
    done_in_time = cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    return core::Status{};
  });
  ASSERT_TRUE(s->insert("k", 7).ok());
  reader.join();
  EXPECT_TRUE(done_in_time);
  EXPECT_EQ(seen, Json(7));
  EXPECT_TRUE(saved);
}

// Holds the file operation that passes it until released, and tells when one is held.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  int most_inside = 0;
  bool released = false;

  void pass() {
    std::unique_lock lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --inside;
  }
  void wait_held() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return inside > 0; });
  }
  bool held() {
    std::lock_guard lock(mutex);
    return inside > 0 && !released;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

struct HeldFileCase {
  const char* name;
  std::optional<std::string> file;              // the store file before
  std::vector<std::pair<std::string, int>> set; // inserted before the held operation
  bool hold_save;                               // else the load is held
  std::vector<std::string> written;             // by every save, the last one's included
};

// A load or save held in the file (a slow or busy disk) holds up no insert, get or text on the
// UI thread. The change made meanwhile is kept over what the held load read, and reaches the file
// with the next save; a second save meanwhile waits its turn rather than write beside the first.
TEST(Store, AFileOperationHeldOnTheDiskHoldsUpNoInsertOrGet) {
  const HeldFileCase cases[] = {
      {"save", std::nullopt, {{"j", 2}, {"k", 1}}, true, {R"({"j":2,"k":1})", R"({"j":2,"k":3})"}},
      {"load", R"({"j":2,"k":1})", {}, false, {R"({"j":2,"k":3})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "orupa.store";
    if (c.file) write_bytes(file, *c.file);
    Gate gate;
    std::vector<std::string> written;
    Store::FileOps files;
    files.read = [&](const std::filesystem::path& f) {
      if (!c.hold_save) gate.pass();
      return core::read_bounded(f, store::kMaxFileSize);
    };
    files.replace = [&](const std::filesystem::path& f, std::string_view text) {
      if (c.hold_save) gate.pass();
      written.emplace_back(text);
      return core::replace_file(f, text);
    };
    Store s(dir.path(), nullptr, files);
    for (const auto& [key, value] : c.set)
      ASSERT_TRUE(s.insert(key, value).ok());

    std::thread held([&] {
      if (c.hold_save)
        EXPECT_TRUE(s.save().ok());
      else
        EXPECT_TRUE(s.load().ok());
    });
    std::thread second_save;
    if (c.hold_save) second_save = std::thread([&] { EXPECT_TRUE(s.save().ok()); });
    gate.wait_held();

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Json> seen;
    std::thread ui([&] {
      EXPECT_TRUE(s.insert("k", 3).ok());
      auto got = s.get("k");
      (void)s.text();
      std::lock_guard lock(m);
      if (got.ok()) seen = *got;
      done = true;
      cv.notify_one();
    });
    {
      std::unique_lock lock(m);
      // Only a hang's bound: the UI thread needs the values' lock alone.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    }
    EXPECT_TRUE(gate.held()) << "the UI thread answered only once the file was let go";
    EXPECT_EQ(seen, Json(3));
    gate.release();
    held.join();
    ui.join();
    if (second_save.joinable()) second_save.join();
    EXPECT_EQ(gate.most_inside, 1);

    EXPECT_EQ(s.get("k")->value(), 3);
    EXPECT_EQ(s.get("j")->value(), 2);
    ASSERT_TRUE(s.save().ok());
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(read_bytes(file), R"({"j":2,"k":3})");
  }
}

struct DamagedCase {
  const char* name;
  std::string content;
  const char* warning; // a part of the load warning
};

// A store in `dir` whose file is refused: the load says `warning`, the store starts empty, and
// its save puts a regular file holding an empty object in the refused one's place.
void expect_refused_load(const std::filesystem::path& dir, const std::string& warning) {
  Store s(dir, nullptr);
  auto loaded = s.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find(warning), std::string::npos) << loaded.error();
  EXPECT_EQ(s.text(), "{}");
  ASSERT_TRUE(s.save().ok());
  const auto file = dir / "orupa.store";
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_EQ(read_bytes(file), "{}");
}

TEST(Store, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
  const DamagedCase cases[] = {
      {"plain text", "hello", "Failed to deserialize store. "},
      {"empty", "", "Failed to deserialize store. "},
      {"cut short", R"({"positioner_state":{"cc_mode)", "Failed to deserialize store. "},
      {"no object", "[1,2]", "Failed to deserialize store. invalid type: sequence, expected a map"},
      {"a NUL after the object", std::string("{}\0{\"a\":1}", 10),
       "Failed to deserialize store. [json.exception.parse_error.101] parse error at byte 3: a NUL "
       "byte at offset 2, which no JSON text holds"},
      // Written back or freed, such a value recursed once per level until the stack ran out.
      {"deep under a key it uses",
       R"({"positioner_state":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested more than 32 levels deep"},
      {"deep under a key it does not use",
       R"({"other":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
       "nested more than 32 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.path() / "orupa.store", c.content);
    ASSERT_NO_FATAL_FAILURE(expect_refused_load(dir.path(), c.warning));
    EXPECT_EQ(read_bytes(dir.path() / "orupa.store.bad"), c.content);
  }
}

struct NotAFileCase {
  const char* name;
  std::function<void(const std::filesystem::path& file)> make;
  const char* warning;
};

// Each is moved aside unread (a link is not followed: its target stays as it was) and the store
// starts empty; none hangs the load or fills the memory.
TEST(Store, AnythingButASmallRegularFileIsKeptAsideUnread) {
  namespace fs = std::filesystem;
  const std::string big = R"({"a":")" + std::string(store::kMaxFileSize, 'x') + R"("})";
  const NotAFileCase cases[] = {
      {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "is a symbolic link"},
      {"link to another file of the user's",
       [](const fs::path& f) {
         write_bytes(f.parent_path() / "other", R"({"positioner_state":1})");
         fs::create_symlink(f.parent_path() / "other", f);
       },
       "is a symbolic link"},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "is not a regular file"},
      {"oversized", [&](const fs::path& f) { write_bytes(f, big); },
       "is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "orupa.store";
    c.make(file);
    const auto type = fs::symlink_status(file).type();
    ASSERT_NO_FATAL_FAILURE(expect_refused_load(dir.path(), c.warning));
    EXPECT_EQ(fs::symlink_status(dir.path() / "orupa.store.bad").type(), type);
    if (fs::exists(dir.path() / "other")) {
      EXPECT_EQ(read_bytes(dir.path() / "other"), R"({"positioner_state":1})");
    }
  }
}

// Whatever sits under the temporary file's name, a link to another file included, is replaced
// and never written through.
TEST(Store, ASaveNeverWritesThroughWhatSitsAtTheTemporaryName) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_bytes(dir.path() / "other", "the user's");
  fs::create_symlink(dir.path() / "other", dir.path() / "orupa.store.tmp");
  Store s(dir.path(), nullptr);
  ASSERT_TRUE(s.insert("k", 1).ok());
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(dir.path() / "other"), "the user's");
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"), R"({"k":1})");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "orupa.store")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "orupa.store.tmp")));

  // A stale temporary of a killed run is no obstacle either.
  write_bytes(dir.path() / "orupa.store.tmp", "half");
  ASSERT_TRUE(s.insert("k", 2).ok());
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"), R"({"k":2})");
}

// After the first save of a run, only a change is written: a save without one leaves the file
// alone (its inode and content stay), an insert of the value already held is no change.
TEST(Store, SavesRewriteTheFileOnlyAfterAChange) {
  TempDir dir;
  const auto file = dir.path() / "orupa.store";
  write_bytes(file, R"({"k":1})");
  Store s(dir.path(), nullptr);
  ASSERT_TRUE(s.load().ok());
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(s.save().ok());
  const auto first = inode();
  write_bytes(file, "left alone"); // shows whether a later save writes
  ASSERT_TRUE(s.insert("k", 1).ok());
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(file), "left alone");
  EXPECT_EQ(inode(), first);
  ASSERT_TRUE(s.insert("k", 2).ok());
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(file), R"({"k":2})");
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(read_bytes(file), R"({"k":2})");
}

TEST(Store, AFileThatCannotBeReadIsNeverSavedOver) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "orupa.store"); // reading it fails: EISDIR
  write_bytes(dir.path() / "orupa.store" / "inside", "kept");
  Store s(dir.path(), nullptr);
  ASSERT_FALSE(s.load().ok());
  auto saved = s.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("not saving over a file that could not be read"), std::string::npos)
      << saved.error();
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store" / "inside"), "kept");
}

TEST(Store, WithoutADataFolderLoadAndSaveFailAndMemoryStillWorks) {
  Store s(std::nullopt, nullptr);
  EXPECT_EQ(s.load().error(), "no application data folder");
  EXPECT_EQ(s.save().error(), "no application data folder");
  ASSERT_TRUE(s.insert("k", "v").ok());
  EXPECT_EQ(s.get("k")->value(), "v");
}

TEST(Store, AMemberGivenTwiceInsideAValueMakesItUnreadableUntilReplaced) {
  TempDir dir;
  write_bytes(dir.path() / "orupa.store",
              R"({"positioner_state":{"cc_mode_state":1,"cc_mode_state":2},"a":{"x":1},)"
              R"("b":{"x":1,"x":2},"b":{"x":3}})");
  Store s(dir.path(), nullptr);
  ASSERT_TRUE(s.load().ok());
  auto twice = s.get("positioner_state");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "the stored `positioner_state` gives a member twice");
  EXPECT_EQ(s.get("a")->value(), Json::parse(R"({"x":1})"));
  // At the top a later member replaces an earlier one, damage and all.
  EXPECT_EQ(s.get("b")->value(), Json::parse(R"({"x":3})"));
  EXPECT_FALSE(s.get("missing")->has_value());
  ASSERT_TRUE(s.insert("positioner_state", 1).ok());
  EXPECT_EQ(s.get("positioner_state")->value(), 1);
}

// Waits for saves of the autosave thread.
struct SaveCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int saves = 0;
  void heard(const core::Status& s) {
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    std::lock_guard lock(mutex);
    ++saves;
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return saves >= n; });
  }
};

TEST(Autosave, SavesAtOnceAndLastAfterTheThreadIsJoined) {
  TempDir dir;
  auto shared = std::make_shared<Store>(dir.path(), nullptr);
  Store& s = *shared;
  SaveCounter counter;
  store::Autosave autosave(shared, std::chrono::hours(1),
                           [&](const core::Status& st) { counter.heard(st); });
  counter.wait_for(1); // the first save does not wait for the period
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"), "{}");
  ASSERT_TRUE(s.insert("positioner_state", geometry(7)).ok());
  ASSERT_TRUE(autosave.stop_and_save().ok());
  EXPECT_FALSE(autosave.running());
  EXPECT_EQ(Json::parse(read_bytes(dir.path() / "orupa.store"))["positioner_state"], geometry(7));
}

// A child saves geometry n, n+1, ... (by hand and by a fast autosave at once) and reports each
// completed save of its own; killed at any moment, it leaves a file that holds the last geometry
// it reported or the one after it.
TEST(Autosave, AKillDuringSavesLeavesTheLastOrThePreviousGeometry) {
  for (int round = 0; round < 25; ++round) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto shared = std::make_shared<Store>(dir.path(), nullptr);
      Store& s = *shared;
      store::Autosave autosave(shared, std::chrono::milliseconds(0), nullptr);
      for (int n = 1; n < 1000000; ++n) {
        (void)s.insert("positioner_state", geometry(n));
        if (!s.save().ok()) ::_exit(2);
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int n = 0;
    int last = 0;
    // Kill after a varying number of saves.
    for (int heard = 0; heard < 1 + round % 9; ++heard)
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    last = n;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
      last = n;
    ::close(fds[0]);

    auto parsed = core::json::parse_strict(read_bytes(dir.path() / "orupa.store"));
    ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error();
    auto held = (*parsed)["positioner_state"];
    EXPECT_TRUE(held == geometry(last) || held == geometry(last + 1))
        << "round " << round << ": last reported " << last << ", file holds " << held.dump();
  }
}

} // namespace
