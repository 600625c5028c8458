#pragma once
// The key-value store file "<data dir>/orupa.store": one compact JSON object of keys to values,
// read once at start-up and written back whole. Memory is the truth while the program runs; the
// file is replaced atomically (a temporary beside it, flushed, renamed over it), so a crash at
// any moment leaves either the previous content or the new one.
//
// Locks (the README's "Threads and locks"): the values' lock is a leaf, held only to read or
// change the map or to copy it out as text, never across the file's I/O; an insert holds the
// change-order lock across its change event as well, so the page hears a key's changes in the
// order they were made. The file lock lets one load or save at a time at the file and is held
// across its read or write (fsyncs and rename included), taking the values' lock only around
// the copy in and out; insert, get and text never take it, so the UI thread never waits on
// the disk.
#include "core/file.hpp"
#include "core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace store {

using Json = nlohmann::json;

inline constexpr const char* kFileName = "orupa.store";
inline constexpr const char* kChangeEvent = "store://change";
inline constexpr std::chrono::seconds kAutosavePeriod{5};
// The program's own values are a few levels deep and a few KB: a file past these limits is
// damage (and a deeper one would take the stack with it when it is written out or freed).
inline constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
inline constexpr int kMaxNesting = 32;

class Store {
public:
  // Sends "store://change" with the payload as JSON text; called on the inserting thread under
  // the change-order lock (not the values' lock), so it must only hand the event on and never
  // insert. shell_change_sink() (setup.hpp) is the program's.
  using ChangeSink = std::function<core::Status(const std::string& payload_text)>;

  // The file's two operations: core::read_bounded (at most kMaxFileSize, links refused) and
  // core::replace_file unless a test holds one of them midway.
  struct FileOps {
    std::function<core::Result<core::FileRead>(const std::filesystem::path& file)> read;
    std::function<std::optional<core::ReplaceFailure>(const std::filesystem::path& file,
                                                      std::string_view text)>
        replace;
  };

  // `dir` is the application's data folder; without one the store lives in memory only and
  // every load and save answers an error.
  Store(std::optional<std::filesystem::path> dir, ChangeSink on_change, FileOps files = {});

  // Reads the file into memory. A missing file leaves the store empty. Content that is no JSON
  // object (or one nested past kMaxNesting), a file larger than kMaxFileSize, and anything but a
  // regular file (a symbolic link is not followed) leave it empty too, and are first moved aside to
  // "orupa.store.bad" so that the next save cannot destroy what may still be recovered by hand;
  // when even that fails, saves are refused rather than overwrite it. A key inserted while the
  // file is read keeps the inserted value. The error is the load warning's text.
  core::Status load();

  // The value under `key`; nullopt when absent. An error when the file gave that value with a
  // member twice in one of its objects: a record must then count as unreadable, although the
  // value itself is kept (and saved) as the last member of each pair.
  core::Result<std::optional<Json>> get(const std::string& key) const;
  // Replaces the value in memory and sends the change event {path, key, value}; the value stays
  // even when sending fails.
  core::Status insert(const std::string& key, Json value);
  // Writes the whole map to the file: the first time, then only after a change. Saves (and
  // loads) take their turn; a change made while one writes is written by the next.
  core::Status save();

  // The file's content as the next save would write it.
  std::string text() const;
  std::optional<std::filesystem::path> path() const;

private:
  std::string text_locked() const;

  std::optional<std::filesystem::path> dir_;
  ChangeSink on_change_;
  FileOps files_;
  std::mutex file_mutex_;         // one load or save at a time, held across its file I/O
  std::mutex change_order_mutex_; // held across one insert and its change event
  mutable std::mutex mutex_;      // the values' lock: a leaf, guarding what follows
  std::map<std::string, Json> values_;
  std::set<std::string> duplicated_;
  std::optional<std::set<std::string>> inserted_during_load_; // while a load reads the file
  std::optional<std::string> save_refused_;
  bool changed_ = true; // nothing saved yet, or a value changed since the last save
};

// Saves a store at once, then every `period`, on its own thread, until stopped.
class Autosave {
public:
  // `after_save` hears each save's outcome on the autosave thread (the log, and tests).
  // Throws std::system_error when the thread cannot be started.
  Autosave(std::shared_ptr<Store> store, std::chrono::milliseconds period,
           std::function<void(const core::Status&)> after_save);
  ~Autosave();
  Autosave(const Autosave&) = delete;
  Autosave& operator=(const Autosave&) = delete;

  // Stops the thread and joins it, then saves once more: the last save at exit can then never
  // race one of the thread's. Further calls only save.
  core::Status stop_and_save();
  bool running() const;

private:
  void stop();

  std::shared_ptr<Store> store_;
  std::chrono::milliseconds period_;
  std::function<void(const core::Status&)> after_save_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace store
