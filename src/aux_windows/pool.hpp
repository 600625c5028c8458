#pragma once
// The pool of auxiliary windows "aux-1", "aux-2", ...: created hidden, kept for the run and used
// again. Opening takes a free window (creating one only when none is free), gives it a new id,
// tells its page what to show, sizes, places and shows it, and leaves one free window ready for
// the next opening; releasing hides it and makes it free again.
//
// The pool's lock is held for a whole operation, window calls and emits included, and never
// together with another of the program's locks. No operation leaves a slot used that its
// caller did not get: a failed opening gives the slot back.
#include "aux_windows/records.hpp"
#include "shell/window.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace aux_windows {

inline constexpr const char* kSetEvent = "aux_window_set";
inline constexpr const char* kClosedEventPrefix = "aux-window-closed-";
// More windows than any view of the web app opens at once; a runaway opener meets an error.
inline constexpr std::size_t kMaxWindows = 8;

std::string label_of(std::uint8_t index);
// "aux_window_" and a version-4 UUID, lower case.
std::string new_window_id();

// The settings window n is created with.
shell::WindowConfig window_config(std::uint8_t index,
                                  const std::optional<std::filesystem::path>& app_data_dir);

// What the pool needs of the shell. The shell side implements it over shell::App.
class Host {
public:
  virtual ~Host() = default;
  // Creates window n hidden with the auxiliary settings and has its events reach
  // AuxPool::on_window_event; the error is the shell's.
  virtual core::Status create_window(std::uint8_t index) = 0;
  virtual std::shared_ptr<shell::Window> window(const std::string& label) = 0;
  // Sends an event to every page, its payload as JSON text sent as written.
  virtual core::Status emit_text(const std::string& name, const std::string& payload_text) = 0;
  // Whether the page of `label` listens for "aux_window_set" now (what it was not told while it
  // did not listen is lost to it).
  virtual bool page_listens(const std::string& label) = 0;
  // Sends an event to the page of `label` alone.
  virtual core::Status deliver_text(const std::string& label, const std::string& name,
                                    const std::string& payload_text) = 0;
};

struct AuxWindowState {
  AuxWindowOptions options;
  std::string id;
  LogicalPoint relative_position; // the final position minus the calling window's
};

// Made with std::make_shared: event tasks keep it alive.
class AuxPool : public std::enable_shared_from_this<AuxPool> {
public:
  AuxPool(Host& host, std::function<std::string()> make_id = new_window_id);

  // Start-up: window 1, hidden and free. A failure is logged.
  void setup();

  // "open_aux_window". `calling` is the window whose page asked.
  core::Status open(const std::string& variant, const Json& props, const AuxWindowOptions& options,
                    shell::Window& calling);
  // "close_aux_window_by_id".
  core::Status close_by_id(const std::string& id);
  // One window event of "aux-{index}" (a task of its own): focus loss releases the window unless
  // its options keep it open, destruction forgets the index without a word.
  void on_window_event(std::uint8_t index, const shell::WindowEvent& event);

  // The page of "aux-{index}" has begun to listen for "aux_window_set" (a task of its own): it
  // gets the last set sent for its label, and a window in use is shown only now, so that it is
  // never on show empty.
  void on_page_listening(std::uint8_t index);

  // The last "aux_window_set" sent for a label, for a page that starts listening late.
  std::optional<std::string> last_set(const std::string& label) const;

  // Test view.
  std::set<std::uint8_t> available() const;
  std::map<std::uint8_t, AuxWindowState> used() const;
  std::map<std::string, std::uint8_t> ids() const;
  std::string debug_text() const;

private:
  core::Result<std::uint8_t> get_or_create();
  core::Status release(std::uint8_t index);
  void give_back(std::uint8_t index, bool page_told);
  core::Status emit_set(std::uint8_t index, std::string payload);
  std::string debug_text_locked() const;

  Host& host_;
  std::function<std::string()> make_id_;
  mutable std::mutex mutex_;
  std::set<std::uint8_t> available_;
  std::map<std::uint8_t, AuxWindowState> used_;
  std::map<std::string, std::uint8_t> id_to_index_;
  std::uint8_t last_index_used_ = 0;
  std::map<std::string, std::string> last_set_;
};

} // namespace aux_windows
