#pragma once
// The shared copy of the web app's UI state, registered with the shell as managed state. Only
// "redux_state_update" replaces it; the tray, the analytics client and the positioner read it.
//
// Lock order: the positioner's lock before this one; the sign-in hook runs under it and may take
// only leaf locks (the analytics sender's queue). Change hooks run after it is released. No
// reader waits for anything but this lock, which is held only to copy or swap a value.
#include "shell/app.hpp"
#include "ui_state/state.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace ui_state {

class SharedUiState {
public:
  // Called with the new user's id, under the lock, when a state with a user replaces one
  // without: it must only hand the id on (it may not wait for the network).
  using SignInHook = std::function<void(const std::string& user_id)>;
  // Called after a replacement, once the lock is released, on the replacing thread.
  using ChangeHook = std::function<void()>;

  explicit SharedUiState(SignInHook on_sign_in = {}) : on_sign_in_(std::move(on_sign_in)) {}

  // Replaces the state when `next` differs from it; true when it did.
  bool update(ReduxState next);
  ReduxState current() const;
  void add_change_hook(ChangeHook hook);

private:
  mutable std::mutex mutex_;
  ReduxState state_;
  SignInHook on_sign_in_;
  std::vector<ChangeHook> change_hooks_;
};

// Readers by the application handle: nothing (or false) while no state is registered.
std::optional<bool> current_in_conversation(shell::App& app);
std::optional<std::string> current_user_id(shell::App& app);
std::optional<std::map<std::string, bool>> current_features(shell::App& app);
// The flag "desktop-v2" is on.
bool desktop_v2_enabled(shell::App& app);

} // namespace ui_state
