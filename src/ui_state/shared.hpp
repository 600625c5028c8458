#pragma once
// The shared copy of the web app's UI state, made by the composition root and handed to those
// that read it. Only "redux_state_update" replaces it; the tray, the analytics client and the
// positioner read it.
//
// Lock order: the positioner's lock before this one; the sign-in hook runs under it and may take
// only leaf locks (the analytics sender's queue). Change hooks run after it is released. No
// reader waits for anything but this lock, which is held only to copy or swap a value.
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
  bool update(UiState next);
  UiState current() const;
  void add_change_hook(ChangeHook hook);

private:
  mutable std::mutex mutex_;
  UiState state_;
  SignInHook on_sign_in_;
  std::vector<ChangeHook> change_hooks_;
};

} // namespace ui_state
