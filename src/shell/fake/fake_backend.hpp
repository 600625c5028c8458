#pragma once
// An in-process backend with no display: windows are records, pages are scripted by the test.
// `run()` processes posted work on the calling thread, like a main loop.
#include "shell/backend.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace shell::fake {

struct Delivered {
  std::string name;
  Json payload;
  std::string text; // the payload as the page was sent it
};

class FakeBackend;

class FakeWindow final : public Window {
public:
  FakeWindow(FakeBackend& backend, WindowConfig config);
  const std::string& label() const override { return config_.label; }
  std::string url() const override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status reload() override;
  Status navigate(const std::string& url) override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Status set_title(const std::string& title) override;
  Result<std::string> title() const override;
  Status set_size(PhysicalSize size) override;
  Status set_min_size(std::optional<PhysicalSize> size) override;
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<Monitor> current_monitor() const override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status unminimize() override;
  Status start_dragging() override;
  Status set_always_on_top(bool on) override;
  Status open_devtools() override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status set_shadow(bool on) override;
  Status request_attention() override;

  // Test view.
  const WindowConfig& config() const { return config_; }
  int reloads() const;
  bool closed() const;
  // Every call that changes how the window is presented, by name, in the order made.
  std::vector<std::string> presentation_calls() const;
  // Every size and move made, in the order made: "size WxH", "position X,Y".
  std::vector<std::string> geometry_calls() const;
  // Makes every later operation fail with `error` (empty: succeed again).
  void fail_with(std::string error);
  // What a window manager's frame adds around the window (none unless a test sets it).
  void set_frame(PhysicalSize frame);

private:
  friend class FakeBackend;
  Status check() const;
  FakeBackend& backend_;
  WindowConfig config_;
  mutable std::mutex mutex_;
  std::string url_;
  bool visible_ = true, focused_ = false, minimized_ = false, maximized_ = false, closed_ = false;
  int reloads_ = 0;
  std::vector<std::string> presentation_calls_;
  std::vector<std::string> geometry_calls_;
  PhysicalSize size_;
  PhysicalPosition position_;
  std::optional<PhysicalSize> min_size_;
  PhysicalSize frame_{0, 0};
  std::string fail_;
};

class FakeBackend final : public Backend {
public:
  FakeBackend();
  ~FakeBackend() override;

  void set_sink(BackendSink* sink) override { sink_ = sink; }
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status deliver(const std::string& label, const std::string& name,
                 const std::string& payload_text) override;
  Status set_tray(const std::string& icon, const std::string& tooltip) override;
  Status set_tray_menu(const std::vector<TrayMenuItem>& items) override;
  bool tray_available() const override { return true; }
  std::optional<std::string> message_dialog(const MessageDialog& dialog) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialog& dialog) override;
  Status write_clipboard_text(const std::string& text) override;
  Status open_external(const std::string& url) override;
  std::vector<Monitor> available_monitors() const override { return monitors; }
  // Noted among the window's presentation calls: "answer_launch <startup id> <token>".
  void answer_launch(const std::string& label, const LaunchNotice& launch) override;

  // Test driving. Everything below is posted to the main thread as a page or user would.
  // Starts run() on a thread of its own; stop() exits and joins it.
  void start(std::function<void()> on_ready = {});
  int stop(int code = 0);
  int wait_exit();
  // Invokes a command as the page of `label` would; the future holds {ok, value}.
  std::future<std::pair<bool, Json>> invoke(const std::string& label, const std::string& command,
                                            std::optional<Json> payload,
                                            std::optional<std::string> origin = std::nullopt);
  // A page's event as its bridge sends it: "plugin:event|emit" (emit_to with a target), through
  // the same checks as any command, so it arrives only where plugins are installed and the ACL
  // allows it. Waits for the answer {ok, value}.
  std::pair<bool, Json> page_emit(const std::string& label, const std::string& name, Json payload,
                                  std::optional<std::string> target = std::nullopt,
                                  std::optional<std::string> origin = std::nullopt);
  // The user asks to close a window: a close request, then the window goes.
  void request_close(const std::string& label);
  void user_moved(const std::string& label, PhysicalPosition position);
  void user_resized(const std::string& label, PhysicalSize size);
  void click_tray(const std::string& item_id);
  // Waits until posted work so far has run.
  void drain();

  std::vector<Delivered> delivered(const std::string& label) const;
  std::vector<Delivered> delivered_named(const std::string& label, const std::string& name) const;
  // Forgets what was delivered so far (a long run's history would otherwise grow without end).
  void clear_delivered();
  // Waits until an event of that name reached `label`, at most `timeout`.
  bool wait_delivered(const std::string& label, const std::string& name,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until `done` holds over what reached `label` so far, at most `timeout`. It is asked
  // again at each delivery, under the backend's lock: it must not call back into the backend.
  bool wait_deliveries(const std::string& label,
                       const std::function<bool(const std::vector<Delivered>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;
  // Waits until the window `label` was made and has closed, at most `timeout`.
  bool wait_closed(const std::string& label,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<std::string> created_labels() const;
  std::vector<TrayMenuItem> tray_menu() const;
  std::size_t tray_menus_set() const; // successful set_tray_menu calls
  // As on the desktop: the icon shows once it has both its image and a menu.
  bool tray_visible() const;
  // set_tray_menu fails with `error` from now on (empty: succeeds again).
  void fail_tray_menu(std::string error);
  std::vector<std::string> opened_urls() const;
  std::string clipboard() const;
  std::vector<MessageDialog> dialogs_shown() const;
  std::vector<SaveDialog> save_dialogs_shown() const;

  void set_dialog_answer(std::optional<std::string> answer) { dialog_answer_ = std::move(answer); }
  void set_save_answer(std::optional<std::filesystem::path> p) { save_answer_ = std::move(p); }
  void fail_window_creation(std::string error) { create_error_ = std::move(error); }
  // From now on a creation off the main thread is made there and waited for, as the real
  // backend's is (without a deadline).
  void create_on_main_thread(bool on) { create_on_main_ = on; }
  // Posted work not yet begun.
  std::size_t queued() const;
  // Every delivery to a page fails with `error` from now on, as when the event loop has ended.
  void fail_deliveries(std::string error);
  // Runs on the delivering thread before each delivery to a page is recorded, with no lock of
  // the backend's held (empty: none), as a page that is slow to take an event.
  using DeliveryHook =
      std::function<void(const std::string& label, const std::string& name, const Json& payload)>;
  void before_delivery(DeliveryHook hook);
  Monitor monitor;               // what every window reports as its monitor
  std::vector<Monitor> monitors; // what available_monitors lists (none unless a test sets it)
  std::optional<int> exit_code() const;

private:
  friend class FakeWindow;
  void window_closed(const std::string& label);
  void document_replaced(const std::string& label);
  std::string origin_of(const std::string& label, const std::optional<std::string>& origin) const;

  BackendSink* sink_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::optional<int> exit_code_;
  std::thread::id main_id_;
  std::thread loop_thread_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::string> created_;
  std::map<std::string, std::vector<Delivered>> delivered_;
  std::vector<TrayMenuItem> tray_menu_;
  std::size_t tray_menus_set_ = 0;
  std::string tray_menu_error_;
  bool tray_icon_set_ = false;
  std::vector<std::string> opened_;
  std::string clipboard_;
  std::vector<MessageDialog> dialogs_;
  std::vector<SaveDialog> save_dialogs_;
  std::optional<std::string> dialog_answer_;
  std::optional<std::filesystem::path> save_answer_;
  std::string create_error_;
  std::atomic<bool> create_on_main_{false};
  std::string deliver_error_;
  std::shared_ptr<const DeliveryHook> before_delivery_;
};

} // namespace shell::fake
