#pragma once
// The pool of auxiliary windows "aux-1", "aux-2", ...: created hidden, kept for the run and used
// again. Opening takes a free window (creating one only when none is free), gives it a new id,
// tells its page what to show, sizes, places and shows it, and leaves one free window ready for
// the next opening; releasing hides it and makes it free again.
//
// Operations run on the pool's strand, one at a time in the order asked, each as one step on
// the UI thread, which answers the window calls at once: no worker waits for the UI thread. The
// pool's lock is held for a step, across its window calls and emits: what it may take is the
// README's "Threads and locks".
// No operation leaves a slot used that its caller did not get: a failed opening gives the slot
// back, and a release frees the slot whatever its emits meet.
#include "aux_windows/records.hpp"
#include "runtime/strand.hpp"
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
// A guard against a runaway opener, far above what any view of the web app opens at once; when
// it bites it is logged at warn and the opening meets an error.
inline constexpr std::size_t kMaxWindows = 64;

std::string label_of(std::uint8_t index);
// "aux_window_" and a version-4 UUID, lower case.
std::string new_window_id();

// The settings window n is created with.
shell::WindowConfig window_config(std::uint8_t index,
                                  const std::optional<std::filesystem::path>& app_data_dir);

// What the pool is given of the shell; shell_ports() (shell_ports.hpp) fills it over shell::App.
// All but the two runners are called from the pool's set-up and steps, on the UI thread, under
// its lock.
struct Ports {
  // Creates window n hidden with the auxiliary settings; the error is the shell's. Its events
  // reach the pool through the assembly's hooks.
  std::function<core::Status(std::uint8_t index)> create_window;
  // The window of `label`, or null when there is none.
  std::function<std::shared_ptr<shell::Window>(const std::string& label)> window;
  // Sends an event to every page, its payload as JSON text sent as written.
  std::function<core::Status(const std::string& name, const std::string& payload_text)> emit_text;
  // Whether the page of `label` listens for "aux_window_set" now (what it was not told while it
  // did not listen is lost to it).
  std::function<bool(const std::string& label)> page_listens;
  // Sends an event to the page of `label` alone.
  std::function<core::Status(const std::string& label, const std::string& name,
                             const std::string& payload_text)>
      deliver_text;
  // Starts a task on the run time (the strand's workers), from any thread; at once unless set.
  // The strand keeps its own copy, which must stay safe to call after the pool has gone: a
  // queued step dropped at exit ends its task late.
  runtime::Strand::Spawn spawn = [](std::function<void()> task) { task(); };
  // Runs a step on the UI thread without waiting for it, from a strand's task; at once unless
  // set.
  std::function<void(std::function<void()>)> on_ui = [](std::function<void()> step) { step(); };
};

using Answer = std::function<void(core::Status)>;

struct AuxWindowState {
  AuxWindowOptions options;
  std::string id;
  LogicalPoint relative_position; // the final position minus the calling window's
};

// Made with std::make_shared: event tasks keep it alive.
class AuxPool : public std::enable_shared_from_this<AuxPool> {
public:
  explicit AuxPool(Ports ports, std::function<std::string()> make_id = new_window_id);

  // Start-up: window 1, hidden and free. A failure is logged.
  void setup();

  // "open_aux_window", answered on the UI thread once done. `calling` is the window whose page
  // asked.
  void open(std::string variant, Json props, AuxWindowOptions options,
            std::shared_ptr<shell::Window> calling, Answer answer);
  // "close_aux_window_by_id", answered the same way.
  void close_by_id(std::string id, Answer answer);
  // One window event of "aux-{index}" (queued like an operation): focus loss releases the window
  // unless its options keep it open, destruction forgets the index without a word.
  void on_window_event(std::uint8_t index, const shell::WindowEvent& event);

  // The page of "aux-{index}" has begun to listen for "aux_window_set" (queued like an
  // operation): it gets the last set sent for its label, and a window in use is shown only now,
  // so that it is never on show empty.
  void on_page_listening(std::uint8_t index);

  // Operations queued and not yet ended, the running one included.
  std::size_t pending() const { return strand_->pending(); }

  // The last "aux_window_set" sent for a label, for a page that starts listening late.
  std::optional<std::string> last_set(const std::string& label) const;

  // Test view.
  std::set<std::uint8_t> available() const;
  std::map<std::uint8_t, AuxWindowState> used() const;
  std::map<std::string, std::uint8_t> ids() const;

private:
  // Runs `step` as the strand's next operation, on the UI thread.
  void queue(std::function<void()> step);
  core::Status open_step(const std::string& variant, const Json& props,
                         const AuxWindowOptions& options, shell::Window& calling);
  core::Status close_step(const std::string& id);
  void window_event_step(std::uint8_t index, const shell::WindowEvent& event);
  void page_listening_step(std::uint8_t index);
  core::Result<std::uint8_t> get_or_create();
  core::Status release(std::uint8_t index);
  void give_back(std::uint8_t index, bool page_told);
  core::Status emit_set(std::uint8_t index, std::string payload);
  std::string debug_text_locked() const;

  const Ports ports_;
  std::function<std::string()> make_id_;
  std::shared_ptr<runtime::Strand> strand_;
  mutable std::mutex mutex_;
  std::set<std::uint8_t> available_;
  std::map<std::uint8_t, AuxWindowState> used_;
  std::map<std::string, std::uint8_t> id_to_index_;
  std::uint8_t last_index_used_ = 0;
  std::map<std::string, std::string> last_set_;
};

} // namespace aux_windows
